#!/usr/bin/env bash
# Two machines on one computer: starts the test services (zv-testnet: signal, relay, registry
# web service, log endpoint, account service) and two program instances, each with its own
# state folder and management port, joined in one circle. Ctrl-C stops everything.
#
#   scripts/demo.sh [BUILD_DIR]      (make demo)
set -euo pipefail

BUILD=$(realpath "${1:-build}")
TESTNET=$BUILD/tests/doubles/zv-testnet
PROGRAM=$BUILD/zarvane
for bin in "$TESTNET" "$PROGRAM"; do
  [[ -x $bin ]] || { echo "demo: $bin is missing; run make build first" >&2; exit 1; }
done

DEMO=$(mktemp -d "${TMPDIR:-/tmp}/zarvane-demo.XXXXXX")
pids=()
stopped=
stop() {
  [[ -n $stopped ]] && return
  stopped=1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo: stopped; logs and state are kept in $DEMO"
}
trap stop EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -p "$DEMO/testnet/releases"
"$TESTNET" all --dir "$DEMO/testnet" --releases "$DEMO/testnet/releases" \
  >"$DEMO/testnet/stdout.log" 2>"$DEMO/testnet/stderr.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $DEMO/testnet/ready.json ]] && break; sleep 0.1; done
[[ -s $DEMO/testnet/ready.json ]] || { echo "demo: zv-testnet did not start:" >&2; cat "$DEMO/testnet/stderr.log" >&2; exit 1; }

field() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; print(v[0] if isinstance(v, list) else v)' "$DEMO/testnet/ready.json" "$1"; }
SIGNAL=$(field signal_addrs)
WEB=http://$(field web)
LOGS=http://$(field logs)
ACCOUNT=http://$(field account)
CONTROL=http://$(field control)
ROOM=demo-circle-$RANDOM$RANDOM

echo "signal:   $SIGNAL"
echo "relay:    $(field relays)"
echo "web:      $WEB/api/info"
echo "control:  $CONTROL/state   (switches: POST $CONTROL/switches)"
echo "journal:  $DEMO/testnet/requests.jsonl   codes: $DEMO/testnet/mailcodes.jsonl"

for name in alpha beta; do
  mkdir -p "$DEMO/$name"
  admin=127.0.0.1:$(free_port)
  # Each instance runs in its own folder, where it also writes its logs/.
  (cd "$DEMO/$name" && exec env HALVIK_STATE_DIR="$DEMO/$name" "$PROGRAM" -ui webui -adminaddr "$admin" -port 0 -wsport 0 \
    -signal "$SIGNAL" -web "$WEB" -logweb "$LOGS" -account "$ACCOUNT" -room "$ROOM" \
    >"$DEMO/$name/stdout.log" 2>"$DEMO/$name/stderr.log") &
  pids+=($!)
  echo "$name:    http://$admin   (state in $DEMO/$name)"
done

echo "demo: running; watch the machines register with: curl -s $CONTROL/state"
wait -n "${pids[@]}" || true
echo "demo: a process ended; see the logs in $DEMO" >&2
