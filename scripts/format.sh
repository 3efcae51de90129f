#!/usr/bin/env bash
# format.sh [--check] [PATH...]: applies the house style (.clang-format at
# the top of the tree) to the C++ sources and headers under the given paths
# (default: the whole tree), in place. With --check nothing is changed: the
# files that would change are listed and the exit status is 1 if any would.
# Only files git knows are touched (build trees and fetched code stay out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format is missing: apt-get install clang-format (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
mapfile -d '' files < <(git ls-files -z -- "${@:-.}" | grep -zE '\.(c|cc|cpp|h|hpp)$' || true)
[ ${#files[@]} -gt 0 ] || exit 0
if [ $check -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format -i --style=file
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    status=1
  fi
done
exit $status
