#!/usr/bin/env bash
# build.sh BUILD_DIR [cmake options...]: configures and builds with all cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
