#!/usr/bin/env bash
# sanitize-one.sh [--thread|--address] PROGRAM [ctest -R regex]
# Builds one test program under a sanitizer and runs its cases through
# CTest (one process per case, as the suite does):
#   --address (default)  AddressSanitizer + UndefinedBehaviorSanitizer,
#                        in build-sanitize/ (the test command's build)
#   --thread             ThreadSanitizer, in build-tsan/
# PROGRAM is a test target (http_ws_driver_test, ...); the optional regex
# narrows the cases (default: every case of the program).
#   bash scripts/sanitize-one.sh http_driver_test
#   bash scripts/sanitize-one.sh --thread zepmt_queue_test 'QVNBwkDataQueue\.'
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=address
case "${1:-}" in
  --address) kind=address; shift ;;
  --thread) kind=thread; shift ;;
esac
if [ $# -lt 1 ]; then
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
program=$1
regex=${2:-}

jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
common=(-DCMAKE_BUILD_TYPE=Debug -DKT7_BUILD_BENCH=OFF -DKT7_BUILD_EXAMPLES=OFF -DKT7_WERROR=ON)
if [ "$kind" = address ]; then
  dir="$root/build-sanitize"
  cmake -S "$root" -B "$dir" "${common[@]}" -DKT7_SANITIZE=ON >/dev/null
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir="$root/build-tsan"
  # g++ warns that ThreadSanitizer does not model atomic_thread_fence (the
  # handle table's fast path uses one): known, and no error here.
  flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
  cmake -S "$root" -B "$dir" "${common[@]}" -DKT7_SANITIZE=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
fi
cmake --build "$dir" -j "$jobs" --target "$program"

# Tests that need a proxy set one themselves.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY || true
export GTEST_COLOR=no

# The program's cases: CTest names them as the program lists them.
if [ -z "$regex" ]; then
  names=$("$dir/bin/$program" --gtest_list_tests | awk '
    /^[^ ]/ { suite = $1; next }
    /^  [^ ]/ { print suite $1 }' | sed 's/\./\\./g' | paste -sd'|')
  [ -n "$names" ] || { echo "$program lists no cases" >&2; exit 1; }
  regex="^($names)\$"
fi
cd "$dir" && ctest --output-on-failure -j "$jobs" -R "$regex" --timeout 900
