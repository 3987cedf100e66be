#!/usr/bin/env bash
# Memory soak of a QUIC listener: COUNT connections (10000 by default) opened and closed
# against one listening process, in rounds of ROUND. Prints the listener's resident memory
# (VmRSS) before any connection, after the first one (the figure the rest is held to: the
# first connection loads what every later one shares, about 0.7 MB), its peak and its end;
# fails when the end is more than 10% above the figure after the first connection.
#   scripts/soak-quic.sh [build dir] [COUNT] [ROUND]
set -euo pipefail
dir=${1:-build}
count=${2:-10000}
round=${3:-1000}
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
  "$bin" dial "$addr" "$n"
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
limit=$((start + start / 10))
if ((end > limit)); then
  echo "FAIL: the end is more than 10% above the start ($limit kB)"
  exit 1
fi
echo "ok: within 10% of the start"
