// Access decisions that the stream handlers, the local API and the guest page ask before they
// serve a peer. Where no manager is at hand the answer is a refusal: access fails closed.
// Plain functions; they take the manager's lock only through its own methods, and
// authorizeCapability holds no lock at all while it waits for the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/access/auth_manager.h"
#include "client/access/grants.h"
#include "core/base/result.h"

namespace zv::access {

inline constexpr std::string_view kUnauthorizedText = "unauthorized: pair or get approved first";
inline constexpr std::string_view kFilesOffText =
    "the file service is switched off on that machine - its owner can turn it back on from the "
    "file service page";
inline constexpr std::string_view kNotSharingText =
    "that machine is not sharing a folder with you - ask its owner to share one";

// The nullable forms of the manager's look-ups: no manager grants nothing.
AuthGrant userGrantOf(const AuthManager* m, std::string_view userId, std::string_view capability);
bool connAllowedBy(AuthManager* m, std::string_view connPeer);
FileScope userFileScopeOf(const AuthManager* m, std::string_view userId);

// Whether a files grant lets the user reach the shared folder: in force, or "ask" (which for the
// shared folder carries no consent step and counts as granted).
bool folderShared(const AuthGrant& filesGrant, std::int64_t now);

// "" when a shared-folder request from this connection may go on, else the refusal text.
// filesEnabled is the file service switch.
std::string filesRefusal(AuthManager* m, std::string_view connPeer, bool filesEnabled);

// The common decision for remote control, the proxy and the terminal.
struct OwnerAnswer {
  bool approved = false;
  bool remember = false;
};
struct CapabilityRequest {
  bool enabled = false;                // false when the service's policy is "off"
  std::string offText;                 // the refusal for that case
  AuthGrant grant;                     // the user's grant for the capability
  std::function<bool()> consentValid;  // an earlier live consent still holds
  std::function<void()> grantConsent;  // record a live consent for its period
  std::function<OwnerAnswer()> ask;    // the owner's live consent; absent when nobody can ask
  std::function<void(std::string_view mode)> remember;  // store the grant for the user
};
struct CapabilityDecision {
  bool ok = false;
  std::string reason;
};
CapabilityDecision authorizeCapability(const CapabilityRequest& req, std::int64_t now);

// The full id of an authorised user from its full id or its short form ("…" and the last 10
// characters of an id longer than 12), surrounding blanks ignored; "" when none matches. Of
// two ids with the same short form the lower one is chosen.
std::string resolveUserID(const AuthManager& m, std::string_view id);

// 32 bytes from the secure random source and their standard base64 text.
struct AuthNonce {
  std::string bytes;
  std::string text;
};
Result<AuthNonce> newAuthNonce();

}  // namespace zv::access
