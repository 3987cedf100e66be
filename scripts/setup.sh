#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine. Safe to run again:
# it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache mold pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev
  libssl-dev libsodium-dev libargon2-dev libxxhash-dev
  nlohmann-json3-dev libfmt-dev
  libprotobuf-dev protobuf-compiler
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libminiupnpc-dev libnatpmp-dev
  zlib1g-dev libzip-dev libpng-dev libjpeg62-turbo-dev libgif-dev libncurses-dev
  python3 curl iproute2
  nftables miniupnpd
)
# Node.js runs the interop test peers and builds the web application; the image may bring its
# own build, so take Debian's (18) only when none is there.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# JavaScript test peers (an independent libp2p implementation) for the interop tests.
if [ -f tests/interop/package-lock.json ]; then
  if [ ! -d tests/interop/node_modules ] || [ tests/interop/package-lock.json -nt tests/interop/node_modules/.stamp ]; then
    # The lock file names every platform's native package of the QUIC peer; npm ci fetches
    # only the one for this platform.
    (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.stamp)
  fi
fi
# The js-libp2p peer that reserves on the test relays (zv-testnet's tests).
if [ -f tests/doubles/js/package-lock.json ]; then
  if [ ! -d tests/doubles/js/node_modules ] || [ tests/doubles/js/package-lock.json -nt tests/doubles/js/node_modules/.stamp ]; then
    (cd tests/doubles/js && npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.stamp)
  fi
fi
# The web application's build tools (Vite) and unit-test runner (Vitest); the normal build
# makes the page from webui/ with them.
if [ -f webui/package-lock.json ]; then
  if [ ! -d webui/node_modules ] || [ webui/package-lock.json -nt webui/node_modules/.stamp ]; then
    (cd webui && npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.stamp)
  fi
fi
