#!/bin/sh
# Tries the README's two commands the way a new user would: on a bare Debian 12 (debootstrap's
# default variant with ca-certificates added, so no make and no compiler) holding a clone of
# this repository. In that root, as root:
#   ./run.sh   must install what is missing, build and start the program, so that
#              http://127.0.0.1:34120/api/ready answers {"ready":true};
#   ./test.sh  must install the rest and run the whole suite to green.
# Not part of the suite: it takes a while (a full build and every test) and needs root.
#
#   sudo sh scripts/bare-debian-check.sh [--ref REF] [--keep]
#
# --ref REF  the commit to clone (default HEAD; uncommitted changes are not included)
# --keep     leave the root (and its build) in place for a look, instead of removing it
# JOBS=N is handed to both commands; BARE_DEBIAN_MIRROR picks the Debian mirror. The root is
# made below ${TMPDIR:-/var/tmp}; the logs of a run stay in the folder it prints.
set -eu

mirror=${BARE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${BARE_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}
ref=HEAD
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --ref) ref=$2 && shift 2 ;;
    --keep) keep=1 && shift ;;
    *) echo "usage: sh scripts/bare-debian-check.sh [--ref REF] [--keep]" >&2 && exit 2 ;;
  esac
done

[ "$(id -u)" -eq 0 ] || { echo "bare-debian-check: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
command -v curl >/dev/null || { echo "bare-debian-check: needs curl on this machine" >&2; exit 1; }
src=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
commit=$(git -C "$src" rev-parse --verify "$ref^{commit}")

started=$(date +%s)
say() { printf '[%4ss] %s\n' "$(($(date +%s) - started))" "$*"; }

if ! command -v debootstrap >/dev/null 2>&1; then
  say "installing debootstrap (to make the bare root)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/zv-bare-debian.XXXXXX")
root=$work/root
logs=$work.logs
log=$logs/setup.log
mkdir -p "$root" "$logs"
say "logs in $logs"

# Every mount below the root, deepest first.
mounts_below() {
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

cleanup() {
  status=$?
  trap - EXIT INT TERM
  # Processes left inside the root (the program, test peers, a UPnP daemon) hold its mounts.
  for p in /proc/[0-9]*; do
    case $(readlink "$p/root" 2>/dev/null) in
      "$root" | "$root"/*) kill -9 "${p#/proc/}" 2>/dev/null || true ;;
    esac
  done
  sleep 1
  # Deepest first; a second pass takes what a busy mount held up in the first.
  for _ in 1 2 3; do
    for m in $(mounts_below); do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
    [ -n "$(mounts_below)" ] || break
  done
  if [ -n "$(mounts_below)" ]; then
    echo "bare-debian-check: could not unmount everything below $root; left in place:" >&2
    mounts_below >&2
  elif [ "$keep" -eq 1 ]; then
    echo "bare-debian-check: kept $root"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command in the root as root, with the environment a fresh login would have.
login_env="HOME=/root LANG=C.UTF-8 TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin${JOBS:+ JOBS=$JOBS}"
in_root() {
  # shellcheck disable=SC2086 # the settings are words
  chroot "$root" /usr/bin/env -i $login_env "$@"
}

say "making a bare Debian 12 root in $root (debootstrap, default variant, + ca-certificates)"
debootstrap --include=ca-certificates bookworm "$root" "$mirror" >"$log" 2>&1 ||
  { tail -20 "$log" >&2; exit 1; }

# As an installed system has them: the update and security archives, current packages, a
# resolver, and the certificate authorities this machine added locally (the root reaches the
# network through this machine, so it has to trust what this machine trusts).
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi

# The root is a mount point of its own: "ip netns exec" turns / into a slave mount in a mount
# namespace of its own, which fails on a plain folder (the tests that need it would fail).
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys" 2>/dev/null || mount --bind /sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs shm "$root/dev/shm"
# Network namespaces made by the tests are mounted below /run/netns; a run folder of its own
# keeps them apart from this machine's and goes away with it.
mount -t tmpfs run "$root/run"
mkdir -p "$root/run/lock"

in_root update-ca-certificates >>"$log" 2>&1
say "bringing the root's packages up to date, as an installed system is"
in_root sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -qq' \
  >>"$log" 2>&1 || { tail -20 "$log" >&2; exit 1; }
for tool in make gcc g++ cmake node; do
  if in_root sh -c "command -v $tool" >/dev/null; then
    echo "bare-debian-check: $tool is already in the bare root; it is not bare" >&2
    exit 1
  fi
done

say "cloning $commit"
git clone -q --no-hardlinks "$src" "$root/root/zarvane"
git -C "$root/root/zarvane" checkout -q "$commit"

# The run command: it installs, builds and starts the program; the check waits until the
# management API answers, then stops it.
# The root shares this machine's network, so the port must be free here (curl's 7: refused).
if curl -s -o /dev/null -m 2 http://127.0.0.1:34120/ || [ $? -ne 7 ]; then
  echo "bare-debian-check: 127.0.0.1:34120 is taken on this machine; stop what listens there" >&2
  exit 1
fi
say "run command: ./run.sh (output in $logs/run.log)"
t0=$(date +%s)
# exec all the way down, so that the process started here ends up as the program itself.
# shellcheck disable=SC2086
(exec chroot "$root" /usr/bin/env -i $login_env sh -c 'cd /root/zarvane && exec ./run.sh') \
  >"$logs/run.log" 2>&1 </dev/null &
run_pid=$!
ready=''
while kill -0 "$run_pid" 2>/dev/null; do
  ready=$(curl -s -m 2 http://127.0.0.1:34120/api/ready || true)
  [ -z "$ready" ] || break
  sleep 2
done
run_secs=$(($(date +%s) - t0))
if [ "$ready" != '{"ready":true}' ]; then
  tail -30 "$logs/run.log" >&2
  echo "bare-debian-check: FAIL: the run command ended or never answered /api/ready (after ${run_secs}s)" >&2
  exit 1
fi
say "run command: /api/ready answered $ready after ${run_secs}s"
kill -TERM "$run_pid" 2>/dev/null || true
(sleep 15 && kill -9 "$run_pid" 2>/dev/null) &
timer=$!
run_status=0
wait "$run_pid" || run_status=$?
kill "$timer" 2>/dev/null || true
if [ "$run_status" -eq 137 ]; then
  echo "bare-debian-check: FAIL: the program did not stop within 15 s of SIGTERM" >&2
  exit 1
fi
say "run command: stopped on SIGTERM (exit $run_status)"

say "test command: ./test.sh (output in $logs/test.log)"
t0=$(date +%s)
set +e
in_root sh -c 'cd /root/zarvane && exec ./test.sh' >"$logs/test.log" 2>&1 </dev/null
test_status=$?
set -e
test_secs=$(($(date +%s) - t0))

summary=$(grep -E 'tests passed|tests failed out of' "$logs/test.log" | tail -1)
say "test command: exit $test_status after ${test_secs}s: ${summary:-no ctest summary}"
# Tests that skipped themselves, with the reason they gave (for example when network
# namespaces cannot be made in this root).
skipped=$(sed -n '/The following tests did not run:/,/^$/p' "$logs/test.log")
if [ -n "$skipped" ]; then
  echo "$skipped"
  echo "the reasons they gave:"
  grep -A1 ': Skipped$' "$logs/test.log" | grep -v -e ': Skipped$' -e '^--$' | sort -u | head -20
fi
if [ "$test_status" -ne 0 ]; then
  grep -E '^\s*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess|Exception)' "$logs/test.log" || tail -40 "$logs/test.log"
  say "FAIL"
  exit 1
fi
say "PASS: both README commands work on a bare Debian 12"
