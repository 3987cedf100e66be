#!/bin/sh
# scripts/setup.sh against stand-ins for dpkg-query, apt-get, sudo and id: what it installs,
# what it prints before it asks for root, and when it stays silent.
#
#   sh setup_script_test.sh PATH/TO/scripts/setup.sh
set -u
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fails=0

# A copy of the script in a tree of its own, so that no test-peer folder is found next to it.
mkdir -p "$scratch/tree/scripts" "$scratch/bin"
cp "$script" "$scratch/tree/scripts/setup.sh"

# Only these tools are on the PATH: the stand-ins below, and the real ones the script uses.
for tool in awk sed tr find dirname cat env grep; do
  ln -s "$(command -v "$tool")" "$scratch/bin/$tool"
done
# dpkg-query: every package named is installed except those listed in $scratch/missing.
cat >"$scratch/bin/dpkg-query" <<'EOF'
#!/bin/sh
shift 2
for p in "$@"; do
  if grep -qx "$p" "$STUB_DIR/missing"; then echo "dpkg-query: no packages found matching $p" >&2
  else echo "$p installed"; fi
done
EOF
# apt-get: logs its arguments; a simulated install prints the upgrades in $scratch/upgrades.
cat >"$scratch/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $* [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}]" >>"$STUB_DIR/calls"
case $1 in -s) sed 's/^/Inst /; s/$/ [1.0] (1.1 Debian:12 [amd64])/' "$STUB_DIR/upgrades" ;; esac
EOF
cat >"$scratch/bin/sudo" <<'EOF'
#!/bin/sh
echo "[sudo asks for a password]"
echo "sudo" >>"$STUB_DIR/calls"
exec "$@"
EOF
cat >"$scratch/bin/id" <<'EOF'
#!/bin/sh
echo "$STUB_UID"
EOF
printf '#!/bin/sh\n' >"$scratch/bin/npm"
chmod +x "$scratch/bin/"*

# run NAME UID TOOLS MISSING UPGRADES ARGS: runs the script; out, err, calls and status are kept.
# TOOLS: "sudo", "npm", both or none.
run() {
  name=$1 uid=$2 tools=$3
  # shellcheck disable=SC2086 # lists of names
  printf '%s\n' $4 >"$scratch/missing"
  # shellcheck disable=SC2086
  printf '%s\n' $5 | grep . >"$scratch/upgrades"
  shift 5
  : >"$scratch/calls"
  rm -rf "$scratch/path" && mkdir "$scratch/path"
  for t in "$scratch/bin/"*; do
    case $(basename "$t") in sudo | npm) case " $tools " in *" $(basename "$t") "*) ;; *) continue ;; esac ;; esac
    ln -s "$t" "$scratch/path/"
  done
  STUB_DIR=$scratch STUB_UID=$uid PATH=$scratch/path /bin/sh "$scratch/tree/scripts/setup.sh" "$@" \
    >"$scratch/out" 2>"$scratch/err"
  status=$?
}
fail() {
  echo "FAIL $name: $1"
  sed 's/^/  out: /' "$scratch/out"
  sed 's/^/  err: /' "$scratch/err"
  sed 's/^/  calls: /' "$scratch/calls"
  fails=$((fails + 1))
}
expect_status() { [ "$status" -eq "$1" ] || fail "exit $status, want $1"; }
expect_out() { grep -qF -- "$1" "$scratch/out" || fail "no '$1' in the output"; }
expect_calls() { grep -qF -- "$1" "$scratch/calls" || fail "no call '$1'"; }
expect_silent() {
  if [ -s "$scratch/out" ] || [ -s "$scratch/err" ]; then fail "printed something"; fi
  [ ! -s "$scratch/calls" ] || fail "called apt-get or sudo"
}

run "all there" 1000 "sudo npm" "" "" all
expect_status 0
expect_silent

run "a test tool missing is no concern of run" 1000 "sudo npm" "curl miniupnpd clang" "" run
expect_status 0
expect_silent

run "a normal user gets the reasons, then sudo" 1000 "sudo" "cmake curl nodejs npm" "" test
expect_status 0
expect_out "to compile and link the program:"
expect_out "shell checks of the developer tool:"
expect_out "Node.js, which builds the web page the program serves and runs the js-libp2p peers the interop tests talk to:"
expect_calls "apt-get install -y -q --no-install-recommends --no-remove --no-upgrade cmake nodejs npm curl [DEBIAN_FRONTEND=noninteractive]"
expect_calls "apt-get update -qq [DEBIAN_FRONTEND=noninteractive]"
reasons=$(grep -n 'to compile and link' "$scratch/out" | cut -d: -f1)
asked=$(grep -n 'sudo asks' "$scratch/out" | head -1 | cut -d: -f1)
if [ -z "$asked" ] || [ "${reasons:-99}" -gt "$asked" ]; then fail "sudo was asked before the reasons"; fi
grep -q 'clang' "$scratch/calls" && fail "installed the fuzz group for tests"

run "Node.js is needed to run: it builds the web page" 0 "" "nodejs npm" "" run
expect_status 0
expect_calls "--no-remove --no-upgrade nodejs npm"

run "root goes without sudo" 0 "" "libsodium-dev" "" run
expect_status 0
expect_out "libraries the program is built on:"
grep -q '^sudo' "$scratch/calls" && fail "root went through sudo"
expect_calls "--no-remove --no-upgrade libsodium-dev"

run "upgrades apt needs are named before they happen" 0 "npm" "libssl-dev" "libssl3 openssl" run
expect_out "apt also brings these installed packages to the version the new ones require: libssl3 openssl"

run "no root and no sudo" 1000 "npm" "cmake" "" run
expect_status 1
grep -qF 'cmake' "$scratch/err" || fail "the missing package is not named"
grep -qF 'as root, or install sudo' "$scratch/err" || fail "no way out is given"
[ ! -s "$scratch/calls" ] || fail "called apt-get without root"

run "unknown use" 0 "npm" "" "" everything
expect_status 2

[ "$fails" -eq 0 ] && echo "setup script checks passed"
exit "$fails"
