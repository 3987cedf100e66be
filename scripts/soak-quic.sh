#!/usr/bin/env bash
# Memory soak of a QUIC listener: COUNT connections (10000 by default) opened and closed
# against one listening process, in rounds of ROUND. Prints the listener's resident memory
# before any connection, after the first one (the figure the rest is held to: the first
# connection loads what every later one shares, about 0.7 MB), its peak and its end, each as
# VmRSS (all resident memory), RssAnon (heap, stacks: what growth would show in) and RssFile
# (pages of the program and its libraries, touched once and kept); fails when the end's
# VmRSS is more than 10% above the start's. RssAnon is also compared over the second half of
# the run: allocator caches settle early, memory that grows with connections keeps rising.
# With "fresh", every connection comes from a new peer instead of one per round (what the
# listener keeps per peer, not only per connection).
#   scripts/soak-quic.sh [build dir] [COUNT] [ROUND] [fresh]
set -euo pipefail
dir=${1:-build}
count=${2:-10000}
round=${3:-1000}
fresh=${4:-}
[[ -z $fresh || $fresh == fresh ]] || { echo "the fourth argument is \"fresh\" or nothing" >&2; exit 2; }
bin=$dir/bench/quic_soak
[[ -x $bin ]] || { echo "no $bin: build it first (make bench, or cmake --build build --target quic_soak)" >&2; exit 1; }

# "VmRSS RssAnon RssFile" of a process, in kB.
mem() { awk '/^(VmRSS|RssAnon|RssFile):/ { v[$1] = $2 } END { print v["VmRSS:"], v["RssAnon:"], v["RssFile:"] }' "/proc/$1/status"; }
show() { local r a f; read -r r a f <<<"$1"; echo "VmRSS $r kB, RssAnon $a kB, RssFile $f kB"; }
above() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (a - b) * 100 / b }'; }

coproc LISTENER { exec "$bin" listen; }
pid=$LISTENER_PID
trap 'kill "$pid" 2>/dev/null || true' EXIT
read -r addr <&"${LISTENER[0]}"
before=$(mem "$pid")
"$bin" dial "$addr" 1
sleep 1
start=$(mem "$pid")
read -r _ peak _ <<<"$start"
half=$peak half_count=1 half_set=
done_count=1
while ((done_count < count)); do
  n=$((count - done_count < round ? count - done_count : round))
  "$bin" dial "$addr" "$n" $fresh
  done_count=$((done_count + n))
  now=$(mem "$pid")
  read -r _ anon _ <<<"$now"
  ((anon > peak)) && peak=$anon
  if [[ -z $half_set ]] && ((done_count * 2 >= count)); then
    half=$anon half_count=$done_count half_set=1
  fi
  echo "$done_count connections: $(show "$now")"
done
sleep 1
end=$(mem "$pid")
read -r _ anon _ <<<"$end"
((anon > peak)) && peak=$anon
echo "listener, before any connection:           $(show "$before")"
echo "listener, after the first connection:      $(show "$start")"
echo "listener, end after $done_count connections: $(show "$end")"
read -r br ba bf <<<"$before"
read -r sr sa sf <<<"$start"
read -r er ea ef <<<"$end"
echo "end against the start:  VmRSS $(above "$er" "$sr"), RssAnon $(above "$ea" "$sa"), RssFile $(above "$ef" "$sf")"
echo "end against before any: VmRSS $(above "$er" "$br"), RssAnon $(above "$ea" "$ba"), RssFile $(above "$ef" "$bf")"
echo "RssAnon: peak $peak kB; from $half_count connections to the end $(above "$ea" "$half")"
limit=$((sr + sr / 10))
if ((er > limit)); then
  echo "FAIL: VmRSS at the end is more than 10% above the start ($limit kB)"
  exit 1
fi
echo "ok: VmRSS within 10% of the start"
