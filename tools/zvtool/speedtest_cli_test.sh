#!/usr/bin/env bash
# Shell checks of the speed-test commands against zvtool's own measurement server.
# Usage: speedtest_cli_test.sh ZVTOOL
set -euo pipefail
tool=$1
fail=0
tmp=$(mktemp -d)
trap 'kill "${server:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT

"$tool" measure-server >"$tmp/addrs" 2>"$tmp/log" &
server=$!
for _ in $(seq 1 200); do [ -s "$tmp/addrs" ] && break; sleep 0.05; done
addr=$(head -n1 "$tmp/addrs")

out=$("$tool" speedtest1 "$addr" 10 1048576)
case "$out" in
  *"upload: 1048576 bytes acknowledged"*"download: 1048576 bytes received"*) ;;
  *) printf 'FAIL speedtest1\n  got: %s\n' "$out"; fail=1 ;;
esac
out=$("$tool" speedtest2 "$addr" 1)
case "$out" in
  "upload: "*"download: "*) ;;
  *) printf 'FAIL speedtest2\n  got: %s\n' "$out"; fail=1 ;;
esac
for v in v1 v2; do
  out=$("$tool" dataprobe "$addr" 4096 "$v")
  want="up 4096 bytes"; [ "$v" = v2 ] && want="up 2048 bytes"
  case "$out" in
    *"$want"*) ;;
    *) printf 'FAIL dataprobe %s\n  got: %s\n' "$v" "$out"; fail=1 ;;
  esac
done
if "$tool" speedtest1 "$addr" 10 268435457 2>/dev/null; then
  printf 'FAIL speedtest1 over the largest count: exit 0\n'; fail=1
fi
exit $fail
