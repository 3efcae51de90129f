#!/usr/bin/env bash
# run-fuzz.sh [SECONDS]: builds the storage layer's libFuzzer targets with
# clang (AddressSanitizer, UndefinedBehaviorSanitizer, coverage through the
# whole library) and runs each for SECONDS (default 20) from seeds made the
# way the tests make their fixtures. Without clang's fuzzer runtime it says
# so and does nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-20}
dir="$root/build-fuzz"
targets=(storage_zip_read_fuzz storage_decoders_fuzz)

if ! command -v clang++ >/dev/null 2>&1; then
  echo "run-fuzz: clang++ not installed, fuzzing skipped"
  exit 0
fi
# Shared libraries leave the sanitizer and coverage symbols to the program
# that loads them: the project's no-undefined rule is lifted for this build.
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKT7_SANITIZE=ON \
  -DKT7_BUILD_BENCH=OFF -DKT7_BUILD_EXAMPLES=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_STANDARD_LIBRARIES=-Wl,-z,undefs -DCMAKE_C_STANDARD_LIBRARIES=-Wl,-z,undefs >/dev/null
if ! grep -q '^KT7_HAVE_LIBFUZZER:INTERNAL=1' "$dir/CMakeCache.txt"; then
  echo "run-fuzz: clang's fuzzer runtime is missing, fuzzing skipped"
  exit 0
fi
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

# Seeds: the zip fixtures of the tests, an archive of Info-ZIP, and one
# input per decoder.
seeds="$dir/fuzz-seeds"
rm -rf "$seeds"
mkdir -p "$seeds/storage_zip_read_fuzz" "$seeds/storage_decoders_fuzz"
for kind in cp437 utf8 upath upath2 modes dirs duplicate crc truncated zip64end liar-stored overlap-inside \
  outside through-link dos-utf8 unix-utf8 dates; do
  python3 "$root/tests/storage/zip_fixtures.py" make "$kind" "$seeds/storage_zip_read_fuzz/$kind.zip"
done
tree=$(mktemp -d)
mkdir -p "$tree/d/e" && printf 'alpha\n' >"$tree/a.txt" && head -c 3000 /dev/zero >"$tree/d/e/z.bin"
(cd "$tree" && zip -q -r "$seeds/storage_zip_read_fuzz/infozip.zip" .)
rm -rf "$tree"
python3 - "$seeds/storage_decoders_fuzz" <<'PY'
import sys, zlib, struct
out = sys.argv[1]
data = b"the quick brown fox jumps over the lazy dog " * 40
raw = zlib.compressobj(6, zlib.DEFLATED, -15)
raw = raw.compress(data) + raw.flush()
seeds = {
    "zbuffer": b"\x00" + b"Z" + struct.pack(">I", len(data)) + b"Z" + zlib.compress(data),
    "zlib": b"\x01" + zlib.compress(data),
    "raw": b"\x02" + raw,
    "wrapped": b"\x82" + zlib.compress(data),
    "lz4": b"\x03" + struct.pack("<H", 12) + b"\xc0" + b"hello world!",
    "stat": b"\x04" + bytes(range(68)),
}
for name, blob in seeds.items():
    open(f"{out}/{name}", "wb").write(blob)
PY

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  corpus="$dir/fuzz-corpus/$t"
  mkdir -p "$corpus"
  log="$dir/$t.log"
  echo "run-fuzz: $t for ${secs}s"
  # A finding leaves its input in the build folder (crash-*, leak-*, ...).
  if (cd "$dir" && "$dir/bin/$t" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" "$seeds/$t" >"$log" 2>&1); then
    grep '^stat::' "$log" || true
  else
    grep -v 'with zipfile in' "$log" | tail -n 100
    status=1
  fi
done
exit $status
