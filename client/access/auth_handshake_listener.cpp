/*
 * Turns a dialer's proof of identity into the listener's answer. checkProof or checkAssert fills a
 * ProvenUser, which decide relies on without verifying it again. decide asks the manager for an
 * admission and either finishes in conclude or returns a Step with no result when the owner must
 * be asked. decideApproved picks up from there with the owner's answer and ends in the same
 * conclude, so both routes grant sessions, log and report events alike.
 */
#include "client/access/auth_handshake_listener.h"

#include <fmt/format.h>

#include "client/access/access_log.h"
#include "client/access/auth_proof.h"
#include "client/access/auth_user.h"
#include "client/access/machine_kind.h"
#include "client/access/time_labels.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::access {

AuthDecider::AuthDecider(Deps deps) : deps_(std::move(deps)) {}

void AuthDecider::log(const std::string& line) const {
  if (deps_.log) {
    deps_.log(line);
  } else {
    detail::logLine(line);
  }
}

void AuthDecider::event(RunEvent e) const {
  if (deps_.event) deps_.event(e);
}

// Returns nullopt on success and the refusal to send otherwise; user is written only on success.
// The dialer gets a fixed text, while the log names the peer.
std::optional<AuthResult> AuthDecider::checkProof(const AuthStreamInfo& stream,
                                                  std::string_view nonceBytes,
                                                  const AuthProof& proof, ProvenUser& user) const {
  auto check = verifyAuthProof(nonceBytes, proof.pubkey, proof.sig);
  if (!check.ok) {
    log(fmt::format("[auth] {}: invalid identity proof", stream.remotePeer));
    return AuthResult::refused(std::string(kInvalidProofText));
  }
  user = {check.userId, check.shortLabel};
  return std::nullopt;
}

std::optional<AuthResult> AuthDecider::checkAssert(const AuthStreamInfo& stream,
                                                   std::string_view selfPeer, const AuthAssert& a,
                                                   ProvenUser& user) const {
  // The assertion is checked against both peer ids and the manager's clock. Unlike checkProof,
  // this passes the verifier's own error text on to the dialer.
  auto proven = verifyAuthAssert(selfPeer, stream.remotePeer, deps_.manager->now(), a);
  if (!proven) {
    log(fmt::format("[auth] {}: {}", stream.remotePeer, proven.error().text));
    return AuthResult::refused(proven.error().text);
  }
  user = *proven;
  return std::nullopt;
}

namespace {

// A hostname of nothing but spaces counts as missing and falls back to the label from the proof.
std::string deviceName(const ProvenUser& user, const AuthExtras& extras) {
  std::string host(text::trimAsciiSpace(extras.hostname));
  return host.empty() ? user.shortLabel : host;
}

}  // namespace

AuthDecider::Step AuthDecider::decide(const AuthStreamInfo& stream, const ProvenUser& user,
                                      const AuthExtras& extras) const {
  AuthManager& m = *deps_.manager;
  const std::string device = deviceName(user, extras);
  Admission verdict;
  // The order matters: the hook is called only when it is set and a code was sent. A code it turns
  // down is not yet a failure, since the other branch passes the same code to the manager.
  if (!extras.code.empty() && deps_.redeemEmailCode &&
      deps_.redeemEmailCode(user.userId, extras.code)) {
    m.enrolAccountDevice(user.userId, device);
    log(fmt::format("[auth] {} enrolled by email confirmation (device {})", stream.remotePeer,
                    text::goQuote(device)));
    verdict = {true, "account", {}};
  } else {
    // The last argument permits the manager to answer kAskOwner. It is false for a dialer that
    // wants an emailed code, so that dialer is not put before the owner.
    verdict = m.authorizeUserUntil(user.userId, device, extras.code,
                                   deps_.ownerCanBeAsked && !extras.wantEmailCode);
    // Nothing is granted, logged or reported yet; the step carries only the device name.
    if (verdict.reason == kAskOwner) return {std::nullopt, device};
  }
  return {conclude(stream, user, extras, device, verdict), {}};
}

// The device name is worked out again, so it matches the earlier step when the same user and
// extras are passed. An owner's refusal also arrives as an Admission and takes the denial path in
// conclude.
AuthResult AuthDecider::decideApproved(const AuthStreamInfo& stream, const ProvenUser& user,
                                       const AuthExtras& extras, const Approval& answer) const {
  const std::string device = deviceName(user, extras);
  return conclude(stream, user, extras, device,
                  deps_.manager->admitApproved(user.userId, device, answer));
}

AuthResult AuthDecider::conclude(const AuthStreamInfo& stream, const ProvenUser& user,
                                 const AuthExtras& extras, const std::string& device,
                                 const Admission& verdict) const {
  AuthManager& m = *deps_.manager;
  const std::string shortUser = shortId(user.userId);
  if (verdict.ok) {
    const std::int64_t until = timeToUnixAuth(verdict.until);
    // Granted before the result is returned, so the session exists by the time the dialer can
    // learn of it.
    m.grantSession(stream.remotePeer, user.userId, device, verdict.until);
    m.NoteVisit(user.userId, kindFromOS(extras.os), remoteAddrOfMultiaddr(stream.remoteAddr));
    if (deps_.resolveConn) deps_.resolveConn(stream.remotePeer, user.userId);
    AuthResult r;
    r.ok = true;
    r.userId = user.userId;
    r.expiresAt = until;
    // Only this reason is sent back as a code; it makes interpretAuthResult drop the redeemed
    // invite. The others appear only in the log and the event.
    if (verdict.reason == "invited") r.code = "invited";
    log(fmt::format("[auth] {} authorized as {} ({}, valid {})", stream.remotePeer, shortUser,
                    verdict.reason, expiryLabel(until)));
    event({"listener",
           "auth",
           "authorized",
           "dialer authorized",
           {{"remote", stream.remotePeer},
            {"user", user.userId},
            {"reason", verdict.reason},
            {"expires", std::to_string(until)}}});
    return r;
  }

  // An empty reason and a bare "denied" both become "not authorized"; a more specific reason
  // reaches the dialer word for word.
  const std::string err =
      verdict.reason.empty() || verdict.reason == "denied" ? "not authorized" : verdict.reason;
  // Only a bare "denied" leads to an offer, so an expired invite keeps its own message. The hook
  // comes last, so it runs only when the other conditions hold, and if it returns false the normal
  // denial follows.
  if (extras.wantEmailCode && verdict.reason == "denied" && deps_.offerEmailCode &&
      deps_.offerEmailCode(user.userId, device)) {
    log(fmt::format("[auth] {} offered email confirmation (device {})", stream.remotePeer,
                    text::goQuote(device)));
    // A code that was sent and still led here was not accepted, so the dialer is told it is wrong;
    // without one this is the first request.
    return AuthResult::refused(extras.code.empty()
                                   ? "a sign-in code has been emailed to this machine's owner"
                                   : "that code is not right - check the newest mail",
                               "emailed");
  }
  AuthResult r = AuthResult::refused(err);
  // These texts are compared exactly and must stay equal to the reasons in the admission. If one
  // were reworded, the dialer would get the text without its code and would not drop the invite or
  // note the removal.
  if (verdict.reason == "that invite has expired" ||
      verdict.reason == "that invite has already been used by another device") {
    r.code = "spent";
  } else if (verdict.reason == "the owner of that machine removed this device") {
    r.code = "removed";
  }
  log(fmt::format("[auth] {} denied (user {}): {}", stream.remotePeer, shortUser, err));
  event({"listener",
         "auth",
         "denied",
         "dialer access denied",
         {{"remote", stream.remotePeer}, {"user", user.userId}, {"reason", err}}});
  return r;
}

}  // namespace zv::access
