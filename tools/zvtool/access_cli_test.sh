#!/bin/sh
# Shell checks of the access commands: invite codes round-trip, and allowlist-resave rewrites an
# unsorted file sorted, owner-only, and decides a mis-cased grant as "deny".
set -eu
tool=$1
fixture=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

code=$("$tool" invite-encode mfrggzdfmztwq2lknnwg23tpobyxe43u 0102030405060708090a)
[ ${#code} -eq 54 ] || fail "compact code is ${#code} characters: $code"
upper=$(echo "$code" | tr a-z A-Z)
"$tool" invite-decode "$upper" | grep -qx 'token mfrggzdfmztwq2lknnwg23tpobyxe43u' || fail "decode"
"$tool" invite-decode "$code" | grep -qx 'nonce 0102030405060708090a' || fail "nonce"
long=$("$tool" invite-encode 'not a base32 token' ffffffffffffffffffff)
"$tool" invite-decode "$long" | grep -qx 'token not a base32 token' || fail "long layout"
if "$tool" invite-decode qfi1aaaa >/dev/null 2>&1; then fail "accepted a bad code"; fi

"$tool" allowlist-resave "$fixture" "$work/out.json" > "$work/decisions"
[ "$(stat -c %a "$work/out.json")" = 600 ] || fail "mode $(stat -c %a "$work/out.json")"
ids=$(grep -o '"user_id": "[^"]*"' "$work/out.json" | cut -d'"' -f4 | tr '\n' ' ')
[ "$ids" = "12D3KooWalpha 12D3KooWmike 12D3KooWzulu " ] || fail "order: $ids"
grep -q '"label": "second copy wins"' "$work/out.json" || fail "the later duplicate did not win"
grep -q 'an entry without a user id' "$work/out.json" && fail "kept the entry without an id"
grep -qx '12D3KooWzulu files=ask desktop=deny control=deny proxy=deny shell=deny chat=deny admin=deny' \
  "$work/decisions" || fail "decisions: $(cat "$work/decisions")"
grep -qx '12D3KooWalpha files=deny desktop=deny control=deny proxy=deny shell=forever chat=forever admin=deny' \
  "$work/decisions" || fail "legacy flags: $(cat "$work/decisions")"
echo ok
