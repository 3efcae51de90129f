#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build
# first, then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

# Tests that need a proxy set one themselves.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY || true
export GTEST_COLOR=no

jobs=$(nproc)
status=0

bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKT7_WERROR=ON
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1

bash "$root/scripts/build.sh" "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DKT7_SANITIZE=ON -DKT7_BUILD_BENCH=OFF -DKT7_BUILD_EXAMPLES=OFF -DKT7_WERROR=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$root/build-sanitize" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1

exit $status
