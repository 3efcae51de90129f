#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build
# first, then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer; then the WinInet layer built with clang's lock
# checker, the threaded suites built with ThreadSanitizer, and a short run
# of the storage layer's libFuzzer targets.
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

# The WinInet layer, the threading library (locks, events, threads, queues,
# consumer), the driver base and its workers, the 'W' driver and its handle
# caches, the WebSocket drivers, the clients' driver switch, the
# communication services and the cookie store and URL tools with clang's
# lock checker: every field guarded by an annotated lock is touched with it
# held, or the build fails. (-Wno-pragmas: clang warns where a member
# function shares the name of a Win32 call that KT7Win32Names.h renames.)
cmake -S "$root" -B "$root/build-clang" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKT7_BUILD_TESTS=OFF -DKT7_BUILD_BENCH=OFF -DKT7_BUILD_EXAMPLES=OFF "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror -Wno-pragmas" >/dev/null
cmake --build "$root/build-clang" -j "$jobs" --target KT7WinInet ZEPSysMultiThreading kt7_http_core kt7_http_wininet \
  kt7_http_workers kt7_http_websocket kt7_http_clients kt7_http_communication kt7_http_cookies kt7_http_urls || status=1

# ThreadSanitizer over the threaded suites: the WinInet layer, both HTTP
# drivers over it and beside it, both WebSocket drivers (with their workers
# and the handshake's watch), the clients' driver switch, the communication
# object with its asynchronous adapter, and the threading library.
tsan_programs='^(wininet_.*|http_wdriver_test|http_qvdriver_test|http_ws_driver_test|http_wwsdriver_test|http_ws_handshake_bound_test|http_ws_handshake_bound_sockets_test|http_ws_load_test|http_record_bound_test|http_pools_1_test|http_client_test|comm_object_test|zepmt_.*)$'
tsan_targets=(wininet_http_test wininet_drive_test wininet_tls_test wininet_websocket_test wininet_many_threads_test
  wininet_exit_test http_wdriver_test http_qvdriver_test http_ws_driver_test http_wwsdriver_test
  http_ws_handshake_bound_test http_ws_handshake_bound_sockets_test
  http_ws_load_test http_record_bound_test http_pools_1_test http_client_test comm_object_test zepmt_mutex_test zepmt_event_test zepmt_threads_test zepmt_queue_test
  zepmt_consumer_test zepmt_timer_test zepmt_list_test zepmt_lifecycle_test zepmt_sockets_test zepmt_blockcache_test)
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKT7_BUILD_BENCH=OFF -DKT7_BUILD_EXAMPLES=OFF \
  "-DCMAKE_C_FLAGS=-fsanitize=thread" "-DCMAKE_CXX_FLAGS=-fsanitize=thread -Wno-tsan" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" >/dev/null
if cmake --build "$root/build-tsan" -j "$jobs" --target "${tsan_targets[@]}"; then
  # The cases of those programs only (the others are not built here).
  tsan_cases=$(cd "$root/build-tsan" && ctest --show-only=json-v1 | python3 -c '
import json, re, sys
tests = json.load(sys.stdin)["tests"]
pick = re.compile(sys.argv[1])
print(",".join(str(i) for i, t in enumerate(tests, 1)
               if any(pick.match(c.rsplit("/", 1)[-1]) for c in t.get("command", []) if "/bin/" in c)))
' "$tsan_programs")
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  # The runtime cannot map its shadow memory under the strongest address
  # randomisation of some kernels: it then runs without.
  tsan_run=()
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then tsan_run=(setarch "$(uname -m)" -R); fi
  (cd "$root/build-tsan" && "${tsan_run[@]}" ctest --output-on-failure -j "$jobs" --timeout 900 -I "0,0,0,$tsan_cases") || status=1
else
  status=1
fi

# The storage layer's libFuzzer targets, a short run each (clang builds).
bash "$root/scripts/run-fuzz.sh" 20 || status=1

exit $status
