/*
 * Turns the manager's records and the owner's live answer into a yes or a refusal text. The
 * look-ups at the top accept a null manager, and filesRefusal builds on them for the shared
 * folder. authorizeCapability touches no manager: it works from the grant and callbacks in the
 * request, so the caller decides how consent is stored. resolveUserID and newAuthNonce stand apart
 * from that path.
 */
#include "client/access/decisions.h"

#include <sodium.h>

#include "core/text/space.h"

namespace zv::access {

AuthGrant userGrantOf(const AuthManager* m, std::string_view userId, std::string_view capability) {
  if (!m) return AuthGrant{std::string(kDeny), 0};
  return m->UserGrant(userId, capability);
}

bool connAllowedBy(AuthManager* m, std::string_view connPeer) {
  return m != nullptr && m->connAllowed(connPeer);
}

FileScope userFileScopeOf(const AuthManager* m, std::string_view userId) {
  if (!m) return FileScope{"", std::string(kWriteRead)};
  return m->UserFileScope(userId);
}

bool folderShared(const AuthGrant& filesGrant, std::int64_t now) {
  return filesGrant.live(now) || filesGrant.mode == kAsk;
}

std::string filesRefusal(AuthManager* m, std::string_view connPeer, bool filesEnabled) {
  // This comes first for two reasons: it refuses a null manager, so m can be used below, and an
  // unapproved peer does not learn whether the file service is on.
  if (!connAllowedBy(m, connPeer)) return std::string(kUnauthorizedText);
  auto grant = m->UserGrant(m->UserIDForConn(connPeer), kFiles);
  bool shared = folderShared(grant, unixSeconds(m->now()));
  if (!filesEnabled) return std::string(kFilesOffText);
  if (!shared) return std::string(kNotSharingText);
  return {};
}

// The order matters: the off switch beats even a "forever" grant, a live grant passes without
// asking, and just "ask" goes on to consent. An earlier consent that still holds spares the owner
// a second question. The call to ask may wait as long as the owner takes, while now stays as it
// was passed in.
CapabilityDecision authorizeCapability(const CapabilityRequest& req, std::int64_t now) {
  if (!req.enabled) return {false, req.offText};
  if (req.grant.live(now)) {
    return {true, req.grant.mode == kForever ? "permitted" : "permitted for now"};
  }
  if (req.grant.mode != kAsk) {
    // An "until" grant that gets here was not live, so it has run out or has no valid end.
    if (req.grant.mode == kUntil) return {false, "that permission has expired on this machine"};
    return {false, "this machine has not granted that to you"};
  }
  if (req.consentValid && req.consentValid()) return {true, "consented"};
  if (!req.ask) return {false, "nobody is available to approve that on this machine"};
  OwnerAnswer a = req.ask();
  if (!a.approved) return {false, "the owner of this machine did not allow it"};
  // Remembering passes on "forever", not a one-hour grant. The live consent is recorded as well,
  // whether or not the answer is remembered.
  if (a.remember && req.remember) req.remember(kForever);
  if (req.grantConsent) req.grantConsent();
  return {true, "approved"};
}

std::string resolveUserID(const AuthManager& m, std::string_view id) {
  const std::string_view want = text::trimAsciiSpace(id);
  if (want.empty()) return {};
  for (const auto& u : m.AuthorizedUsers()) {  // sorted by id
    // The length test skips a needless second comparison, since shortId returns an id of up to 12
    // characters unchanged.
    if (u.userId == want || (u.userId.size() > 12 && shortId(u.userId) == want)) return u.userId;
  }
  return {};
}

Result<AuthNonce> newAuthNonce() {
  // sodium_init returns 1 when the library is already set up, so just a negative result is a
  // failure.
  if (sodium_init() < 0) return makeError(Errc::kFailed, "the secure random source is unavailable");
  AuthNonce n;
  n.bytes.resize(32);
  randombytes_buf(n.bytes.data(), n.bytes.size());
  // The length libsodium gives includes the terminating NUL: 32 bytes make 44 characters, so 45
  // here, cut back to 44 after encoding.
  n.text.resize(sodium_base64_encoded_len(32, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(n.text.data(), n.text.size(),
                    reinterpret_cast<const unsigned char*>(n.bytes.data()), n.bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  n.text.resize(n.text.size() - 1);  // the terminating NUL
  return n;
}

}  // namespace zv::access
