#!/usr/bin/env bash
# Memory soak of a QUIC listener: COUNT connections (10000 by default) opened and closed
# against one listening process, in rounds of ROUND. Prints the listener's resident memory
# (VmRSS) before any connection, after the first one (the figure the rest is held to: the
# first connection loads what every later one shares, about 0.7 MB), its peak and its end;
# fails when the end is more than 10% above the figure after the first connection.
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
[[ -x $bin ]] || { echo "no $bin: build first (make build)" >&2; exit 1; }

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

coproc LISTENER { exec "$bin" listen; }
pid=$LISTENER_PID
trap 'kill "$pid" 2>/dev/null || true' EXIT
read -r addr <&"${LISTENER[0]}"
before=$(rss "$pid")
"$bin" dial "$addr" 1
sleep 1
start=$(rss "$pid")
peak=$start
done_count=1
while ((done_count < count)); do
  n=$((count - done_count < round ? count - done_count : round))
  "$bin" dial "$addr" "$n" $fresh
  done_count=$((done_count + n))
  now=$(rss "$pid")
  ((now > peak)) && peak=$now
  echo "$done_count connections: VmRSS $now kB"
done
sleep 1
end=$(rss "$pid")
((end > peak)) && peak=$end
echo "listener VmRSS: before $before kB, after the first connection (start) $start kB," \
  "peak $peak kB, end $end kB after $done_count connections"
above() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (a - b) * 100 / b }'; }
echo "end against the start $(above "$end" "$start"), against before any connection $(above "$end" "$before")"
limit=$((start + start / 10))
if ((end > limit)); then
  echo "FAIL: the end is more than 10% above the start ($limit kB)"
  exit 1
fi
echo "ok: within 10% of the start"
