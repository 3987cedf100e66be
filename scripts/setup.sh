#!/bin/sh
# Installs what building, running or testing Zarvane needs on Debian 12 and says nothing
# when it is all there. Safe to run again.
#
#   sh scripts/setup.sh [run|test|fuzz|all]      (default: all)
#
# run   what building and starting the program needs, its web page's build tools included
# test  that, and the tools, js-libp2p peers and browser the test suite drives
# fuzz  that, and clang for the libFuzzer targets
#
# Before it asks for root (sudo, unless it runs as root) it prints each missing Debian
# package with the reason it is needed. It only installs: it never removes a package and never
# upgrades one on its own; apt brings an installed library up to the version a new package
# requires, and the list printed before names those too.
set -eu
cd "$(dirname "$0")/.."

usage='usage: sh scripts/setup.sh [run|test|fuzz|all]'
for_what=${1:-all}
case $for_what in
  run | test | fuzz | all) ;;
  *) echo "$usage" >&2 && exit 2 ;;
esac

# The groups of Debian packages, each with why it is needed and for which use. A group applies
# when its use is "run" (everything builds on it), or the one asked for, or "all" was asked.
groups='
run|to compile and link the program|build-essential cmake ninja-build pkg-config ccache mold
run|libraries the program is built on|libboost1.81-dev libssl-dev libsodium-dev libargon2-dev libxxhash-dev nlohmann-json3-dev libfmt-dev libprotobuf-dev protobuf-compiler libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libminiupnpc-dev libnatpmp-dev zlib1g-dev libzip-dev libpng-dev libjpeg62-turbo-dev libgif-dev libncurses-dev
run|unit tests and benchmarks, built with the program|libgtest-dev libgmock-dev libbenchmark-dev
run|Node.js, which builds the web page the program serves and runs the js-libp2p peers the interop tests talk to|nodejs npm
test|shell checks of the developer tool|python3 curl
test|xxhsum, which the file push tests check received files with|xxhash
test|network tests between test hosts, NAT routers and a UPnP gateway on this machine|iproute2 nftables miniupnpd
test|Chromium, which the browser tests drive headless through playwright-core|chromium
fuzz|clang with libFuzzer, for the fuzz targets|clang libclang-rt-14-dev
'

applies() {
  [ "$1" = run ] || [ "$for_what" = all ] || [ "$1" = "$for_what" ]
}

# Packages of the wanted groups that dpkg does not list as installed.
# shellcheck disable=SC2046 # the package names are words
installed=" $(dpkg-query -W -f='${Package} ${db:Status-Status}\n' \
  $(printf '%s\n' "$groups" | awk -F'|' 'NF == 3 { print $3 }') 2>/dev/null |
  awk '$2 == "installed" { printf "%s ", $1 }') "

missing=''
report=''
newline='
'
while IFS='|' read -r use why pkgs; do
  if [ -z "$use" ] || ! applies "$use"; then continue; fi
  lacking=''
  for p in $pkgs; do
    # A Node.js that came with the machine (with its own npm) serves as well as Debian's.
    case $p in nodejs | npm) command -v npm >/dev/null 2>&1 && continue ;; esac
    case $installed in *" $p "*) ;; *) lacking="$lacking $p" ;; esac
  done
  [ -n "$lacking" ] || continue
  missing="$missing$lacking"
  report="$report  $why:$newline   $lacking$newline"
done <<EOF
$groups
EOF

if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    as_root=''
  elif command -v sudo >/dev/null 2>&1; then
    as_root='sudo'
  else
    echo "setup: these Debian packages are missing and need root to install:$newline$report" >&2
    echo "setup: run this again as root, or install sudo first" >&2
    exit 1
  fi
  printf 'Zarvane needs these Debian packages, which are not installed yet:\n%s' "$report"
  echo "Installing them with apt-get${as_root:+ (through sudo, which may ask for your password)}."
  # sudo drops the environment, so the setting that takes each package's default answer
  # instead of asking (miniupnpd asks whether to start at boot: no) goes through env.
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # shellcheck disable=SC2086 # the package names are words
  upgrades=$(apt-get -s install --no-remove $missing 2>/dev/null |
    sed -n 's/^Inst \([^ ]*\) \[.*/\1/p' | tr '\n' ' ')
  if [ -n "$upgrades" ]; then
    echo "apt also brings these installed packages to the version the new ones require: $upgrades"
  fi
  # shellcheck disable=SC2086
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --no-remove --no-upgrade $missing
  echo "Installed."
fi

# The web page's build tools (Vite, Preact, Vitest), then the js-libp2p peers the tests drive
# and playwright-core for the browser tests, each folder with its own lock file. npm ci installs
# exactly what the lock names, and only the native package for this platform of the QUIC peer;
# playwright-core downloads no browser.
npm_dirs=webui
if applies test; then npm_dirs="$npm_dirs tests/interop tests/doubles/js tests/browser"; fi
for dir in $npm_dirs; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.stamp"
  if [ ! -f "$stamp" ] || [ -n "$(find "$dir/package-lock.json" -newer "$stamp")" ]; then
    echo "Fetching the packages of $dir from the npm registry (npm ci)."
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null && touch node_modules/.stamp)
  fi
done
