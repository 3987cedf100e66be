/*
 * Holds the dialer's decisions around a handshake: whether a protocol skips it, whether an earlier
 * outcome still counts, and what a listener's answer means for the caller. AuthCache keeps
 * successes and refusals in two maps under the same keys, each entry with its end time, so expiry
 * is judged on reading and needs no timer. interpretAuthResult touches no cache; its verdict tells
 * the caller what to report and whether to drop the invite.
 */
#include "client/access/auth_handshake_dialer.h"

#include <algorithm>

#include "client/access/text_util.h"
#include "core/text/gofmt.h"

namespace zv::access {

// The count is part of the type and is repeated in the header, so both change with a new row. A
// count larger than the rows would add an entry with an empty protocol, and authExempt would then
// match an empty name.
const std::array<AuthExemption, 13> kAuthExemptions = {{
    {"/halvik/auth/1.0.0",
     "the handshake that creates the session; proving before it would be proving before proving"},
    {"/halvik/auth/2.0.0", "the same handshake, second version"},
    {"/halvik/knock/1.0.0", "a stranger asking to be added has no identity anyone has granted yet"},
    {"/halvik/data/1.0.0", "link probe: measures the path itself, before any identity exists"},
    {"/halvik/data/1.1.0", "link probe, second version"},
    {"/halvik/speedtest/1.0.0",
     "speed test: open on the listener, and a handshake - on a private halvik listener an "
     "approval prompt - has no place in measuring a link"},
    {"/halvik/speedtest/2.0.0", "the timed speed test; same reason"},
    {"/halvik/pperf/1.0.0", "bare-link comparison against a relay, not a service of the peer"},
    {"/halvik/registry/1.0.0",
     "the signal's; the signal speaks no AuthProto, so a proof there can only fail"},
    {"/halvik/release/1.0.0", "the signal's; same reason"},
    {"/halvik/rosterpush/1.0.0", "sent BY the signal, never opened on a path"},
    {"/halvik/admin/1.0.0",
     "carried by the signal's published pages; each request is checked by the page's own "
     "password"},
    {"/halvik/share/1.0.0",
     "carried by the signal's published pages; each request is checked by its share token"},
}};

// The whole id is compared, version included: "/halvik/data/1.1.0" is exempt, while
// "/halvik/data/1.2.0" would need its own row.
bool authExempt(std::string_view protocol) {
  return std::any_of(kAuthExemptions.begin(), kAuthExemptions.end(),
                     [&](const AuthExemption& e) { return e.protocol == protocol; });
}

// Recognises the case by wording alone, in any letter case. A message phrased differently counts
// as an ordinary failure.
bool isProtocolUnsupported(const Error& err) {
  const std::string t = detail::toLowerAscii(err.text);
  return t.find("protocol not supported") != std::string::npos ||
         t.find("failed to negotiate protocol") != std::string::npos ||
         t.find("no protocols could be negotiated") != std::string::npos;
}

// The path is part of the key, so a refusal over "relay|P" does not block "direct|P".
std::string authCacheKey(std::string_view pathName, std::string_view listenerPeer) {
  std::string k(pathName);
  k.push_back('|');
  k.append(listenerPeer);
  return k;
}

std::optional<Status> AuthCache::lookup(const std::string& key) const {
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  // Successes are looked up first, so a live one hides a refusal under the same key. The
  // comparison is strict: a success cached at second 1000 counts through 1719 and is over at 1720.
  if (auto it = authed_.find(key); it != authed_.end() && now < it->second) return Status{};
  if (auto it = refused_.find(key); it != refused_.end() && now < it->second.until) {
    return Status{it->second.err};
  }
  return std::nullopt;
}

bool AuthCache::authed(const std::string& key) const {
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = authed_.find(key);
  return it != authed_.end() && now < it->second;
}

void AuthCache::cacheAuthed(const std::string& key) {
  const WallTime until = clock_.now() + kAuthedFor;
  std::lock_guard lock(mu_);
  // Overwrites an earlier end time, so each success starts a full period again.
  authed_[key] = until;
}

// Hands the error back after storing a copy, so a caller can cache and return it in one
// expression.
Error AuthCache::cacheRefused(const std::string& key, Error err) {
  const WallTime until = clock_.now() + kRefusedFor;
  std::lock_guard lock(mu_);
  refused_[key] = Refusal{until, err};
  return err;
}

// Uses the same order and time limits as lookup, so the text agrees with what lookup would answer
// at that moment.
std::string AuthCache::note(const std::string& key) const {
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  if (auto it = authed_.find(key); it != authed_.end() && now < it->second) {
    return "authed until " + text::formatRFC3339(it->second);
  }
  if (auto it = refused_.find(key); it != refused_.end() && now < it->second.until) {
    return "refused: " + it->second.err.text;
  }
  return "no session";
}

DialerVerdict interpretAuthResult(const AuthResult& r, std::string_view label) {
  DialerVerdict v;
  if (r.ok) {
    v.ok = true;
    v.event = "ok";
    if (r.code == "invited") {
      v.dropEnrolCode = true;
      v.dropReason = "redeemed by " + std::string(label);
    }
    return v;
  }
  // Handled before the general denial because the caller should see the listener's message without
  // the advice to paste a new invite.
  if (r.code == "emailed") {
    v.event = "emailed";
    v.eventDetail = r.err;
    v.err = makeError(Errc::kDenied, r.err.empty()
                                         ? "a sign-in code has been emailed to this machine's owner"
                                         : r.err);
    return v;
  }
  // These two codes only set flags and then share the denial below. With code "spent" and no text,
  // dropReason becomes "spent" and the error ends in "denied".
  if (r.code == "removed") v.removed = true;
  if (r.code == "spent") {
    v.dropEnrolCode = true;
    v.dropReason = r.err.empty() ? "spent" : r.err;
  }
  v.event = "denied";
  v.eventDetail = r.err;
  v.err = makeError(Errc::kDenied,
                    "not allowed to use this machine - paste a fresh invite, or ask its owner to "
                    "approve you: " +
                        (r.err.empty() ? std::string("denied") : r.err));
  return v;
}

}  // namespace zv::access
