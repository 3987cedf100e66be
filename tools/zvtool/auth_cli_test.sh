#!/bin/sh
# End to end: zvtool as a peer with its own key against zvtool auth-listener, a listener with
# the handshake, standing permissions and the owner's permit routes.
set -u
tool=$1
dir=$(mktemp -d)
lpid=""
cleanup() {
  [ -n "$lpid" ] && kill "$lpid" 2>/dev/null && wait "$lpid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fails=0
check() {  # check NAME WANT GOT
  case "$3" in
    *"$2"*) ;;
    *) echo "FAIL $1: want '$2' in: $3"; fails=$((fails + 1)) ;;
  esac
}

start() {  # start [listener options]: the allowlist must be written before
  [ -n "$lpid" ] && kill "$lpid" 2>/dev/null && wait "$lpid" 2>/dev/null
  : >"$dir/out"
  "$tool" auth-listener --state "$dir" "$@" >"$dir/out" 2>"$dir/err" &
  lpid=$!
  i=0
  while ! grep -q '^api ' "$dir/out"; do
    i=$((i + 1))
    [ $i -gt 200 ] && { echo "FAIL listener did not start"; cat "$dir/err"; exit 1; }
    sleep 0.05
  done
  peer=$(sed -n 's/^peer //p' "$dir/out")
  addr=$(sed -n 's/^addr //p' "$dir/out")
  api=$(sed -n 's/^api //p' "$dir/out")
}

me=$("$tool" auth-id --key "$dir/tool.key")
allow() {  # allow CHATMODE
  printf '[{"user_id":"%s","label":"tool","grants":{"chat":{"mode":"%s"}}}]' "$me" "$1" \
    >"$dir/authorized-users.json"
}

allow forever
start --admin-on
check "listed tool is accepted" '"ok":true' "$("$tool" auth2 --addr "$addr" --key "$dir/tool.key" 2>/dev/null)"
check "clock 121 s off" 'clock too far off' \
  "$("$tool" auth2 --addr "$addr" --key "$dir/tool.key" --clock-offset 121)"
check "clock 119 s off passes" '"ok":true' \
  "$("$tool" auth2 --addr "$addr" --key "$dir/tool.key" --clock-offset -119)"
other=$("$tool" auth-id --key "$dir/other.key")
check "made out to another machine" 'this proof was made out to another machine' \
  "$("$tool" auth2 --addr "$addr" --key "$dir/tool.key" --target "$other")"
check "v1 proof over the wrong bytes" 'invalid proof' \
  "$("$tool" auth1 --addr "$addr" --key "$dir/tool.key" --sign-text)"
check "v1 still accepted" '"ok":true' "$("$tool" auth1 --addr "$addr" --key "$dir/tool.key" 2>/dev/null)"

list=$("$tool" permit list --addr "$addr" --key "$dir/tool.key" 2>/dev/null)
n=$(printf '%s' "$list" | grep -o '"offered"' | wc -l)
[ "$n" -eq 7 ] || { echo "FAIL permit list shows $n capabilities: $list"; fails=$((fails + 1)); }
check "chat permitted" '"chat":{"offered":true,"permitted":true' "$list"
check "shell while the terminal is off" 'that machine does not offer this' \
  "$("$tool" permit request shell --addr "$addr" --key "$dir/tool.key" 2>/dev/null)"
check "admin cannot be requested" 'cannot request' \
  "$("$tool" permit request admin --addr "$addr" --key "$dir/tool.key" 2>/dev/null)"

# A denied chat grant: the request waits for the owner, who answers through the API.
allow deny
start --owner-wait 30
"$tool" permit request chat --note "let me write" --addr "$addr" --key "$dir/tool.key" \
  >"$dir/asked" 2>&1 &
asker=$!
i=0
while ! curl -s "http://$api/api/permits/pending" | grep -q '"cap":"chat"'; do
  i=$((i + 1))
  [ $i -gt 200 ] && { echo "FAIL the request never appeared"; fails=$((fails + 1)); break; }
  sleep 0.05
done
pending=$(curl -s "http://$api/api/permits/pending")
check "pending row" '"label":"zvtool","cap":"chat","note":"let me write"' "$pending"
id=$(printf '%s' "$pending" | sed -n 's/.*"id":"\([0-9]*\)".*/\1/p')
check "GET changes nothing" 'use POST' "$(curl -s "http://$api/api/permits/resolve?id=$id&allow=1")"
check "still pending" '"cap":"chat"' "$(curl -s "http://$api/api/permits/pending")"
check "POST answers" '"ok":true' "$(curl -s -X POST "http://$api/api/permits/resolve?id=$id&allow=1")"
wait $asker
check "tool sees it granted" '"granted":true' "$(cat "$dir/asked")"
check "allowlist says forever" '"mode": "forever"' "$(tr -d '\n' <"$dir/authorized-users.json" | sed 's/  */ /g')"

# Nobody answers: refused when the wait runs out (shortened here; 90 s in the program).
allow deny
start --owner-wait 2
check "silent owner" 'the owner of that machine did not grant it' \
  "$("$tool" permit request chat --addr "$addr" --key "$dir/tool.key" 2>/dev/null)"

# A device nobody listed waits for the owner, who lets it in through the API.
"$tool" auth2 --addr "$addr" --key "$dir/new.key" >"$dir/admitted" 2>&1 &
newcomer=$!
i=0
while ! curl -s "http://$api/api/pending" | grep -q '"id"'; do
  i=$((i + 1))
  [ $i -gt 200 ] && { echo "FAIL the device never appeared"; fails=$((fails + 1)); break; }
  sleep 0.05
done
id=$(curl -s "http://$api/api/pending" | sed -n 's/.*"id":"\([0-9]*\)".*/\1/p')
check "admitted" '"status":"ok"' \
  "$(curl -s -X POST "http://$api/api/pending/resolve?id=$id&allow=1&dur=perm")"
wait $newcomer
check "device let in" '"ok":true' "$(cat "$dir/admitted")"

[ $fails -eq 0 ] && echo "auth checks passed"
exit $fails
