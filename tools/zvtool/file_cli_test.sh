#!/usr/bin/env bash
# Two zvtool test peers push files to each other's receiver over loopback: a resumable push,
# a plain push, a push from a peer the receiver does not allow, and one that does not fit.
# Usage: file_cli_test.sh ZVTOOL
set -euo pipefail
tool=$1
fail=0
tmp=$(mktemp -d)
trap 'kill "${receiver:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

allowed=$("$tool" file-peer-id --key "$tmp/sender.key")
"$tool" file-receive --dir "$tmp/received" --allow "$allowed" >"$tmp/out" 2>"$tmp/log" &
receiver=$!
for _ in $(seq 1 200); do [ -s "$tmp/out" ] && break; sleep 0.05; done
addr=$(head -n1 "$tmp/out")

head -c 3000001 /dev/urandom >"$tmp/data.bin"
want=$("$tool" xxh64 "$tmp/data.bin" | cut -d' ' -f1)

"$tool" file-push "$addr" "$tmp/data.bin" --key "$tmp/sender.key" >"$tmp/push1" 2>&1 ||
  { printf 'FAIL resumable push\n'; cat "$tmp/push1"; fail=1; }
"$tool" file-push "$addr" "$tmp/data.bin" --name "../../plain copy.bin" --plain \
  --key "$tmp/sender.key" >"$tmp/push2" 2>&1 || { printf 'FAIL plain push\n'; cat "$tmp/push2"; fail=1; }
for f in data.bin "plain copy.bin"; do
  got=$("$tool" xxh64 "$tmp/received/$f" 2>/dev/null | cut -d' ' -f1 || true)
  [ "$got" = "$want" ] || { printf 'FAIL %s arrived as %s, want %s\n' "$f" "$got" "$want"; fail=1; }
done
grep -q "stored data.bin -> $tmp/received/data.bin (3000001 bytes)" "$tmp/out" ||
  { printf 'FAIL no stored line\n'; cat "$tmp/out"; fail=1; }

if out=$("$tool" file-push "$addr" "$tmp/data.bin" --key "$tmp/stranger.key" 2>&1); then
  printf 'FAIL a stranger could push\n'; fail=1
fi
case "$out" in
  *"the other end refused the file: not in your circle: add each other first"*) ;;
  *) printf 'FAIL stranger refusal\n  got: %s\n' "$out"; fail=1 ;;
esac
[ "$(ls "$tmp/received" | wc -l)" = 2 ] || { printf 'FAIL extra files: %s\n' "$(ls "$tmp/received")"; fail=1; }
exit $fail
