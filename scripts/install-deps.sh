#!/usr/bin/env bash
# Installs whatever Debian packages the build, the tests and the example need
# and are missing. Run as root on Debian 12; does nothing when all are there.
set -euo pipefail

PACKAGES=(
  # build (clang: the lock checker's build of the WinInet layer)
  build-essential cmake pkg-config git clang
  # libraries
  zlib1g-dev libminizip-dev liblz4-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev uuid-dev libacl1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the runtime of the libFuzzer targets (scripts/run-fuzz.sh)
  libclang-rt-14-dev
  # real peers of the integration tests
  nginx-light tinyproxy openssl python3 python3-websockets
  zip unzip gzip lz4 iproute2 procps
  # time zones that the level-record tests pin
  tzdata
  # the house style (scripts/format.sh)
  clang-format
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Installing nginx may start its default site; the tests start their own
# servers on loopback and need none running.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet nginx 2>/dev/null; then
  systemctl stop nginx || true
fi
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet tinyproxy 2>/dev/null; then
  systemctl stop tinyproxy || true
fi
exit 0
