#!/usr/bin/env bash
# Shell checks of zvtool's commands, as a developer would run them. Usage: zvtool_cli_test.sh ZVTOOL
set -euo pipefail
tool=$1
fail=0
expect() {  # expect NAME WANT GOT
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$3"
    fail=1
  fi
}

expect "readframe empty" "empty json frame" "$(printf '\0\0\0\0' | "$tool" readframe || true)"
expect "readframe too large" "json frame too large: 16777217 bytes" \
  "$(printf '\001\0\0\001' | "$tool" readframe || true)"
expect "readframe short" "unexpected EOF" "$(printf '\0\0' | "$tool" readframe || true)"
expect "readframe value" '{"b":[1,2],"a":"\u003cx\u003e"}' \
  "$(printf '\0\0\0\025{"b":[1,2],"a":"<x>"}' | "$tool" readframe)"
if printf '\0\0\0\0' | "$tool" readframe >/dev/null; then
  expect "readframe exit code" "non-zero" "0"
fi

want=$(python3 -c 'import hashlib; print(hashlib.sha256(b"halvik-room\x00abc").hexdigest())')
expect "roomid" "$want" "$("$tool" roomid '  abc ')"

tmp=$(mktemp -d)
trap 'kill "${server:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
: >"$tmp/empty"
expect "xxh64 empty" "ef46db3751d8e999  $tmp/empty" "$("$tool" xxh64 "$tmp/empty")"

# A loopback listener on a free port; the server writes its port once it listens.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1])); time.sleep(60)' "$tmp/port" &
server=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(cat "$tmp/port")
expect "portcheck loopback" "listening: true
exposed: false
addrs: 127.0.0.1
port $port is listening on this machine only (127.0.0.1)" "$("$tool" portcheck "$port")"
kill "$server"; wait "$server" 2>/dev/null || true
expect "portcheck nothing" "nothing is listening on $port" "$("$tool" portcheck "$port" | tail -n 1)"

exit $fail
