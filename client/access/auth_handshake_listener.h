// The listener's verdict in the authorisation handshake: once a device has proved its key,
// AuthDecider turns it into an admitted device (filing the session for the connection it came
// on) or a refusal, and produces the AuthResult the handshake answers with.
//
// A decision that needs the owner comes in two steps: decide() answers "ask the owner" for
// a device, the stream glue waits for the owner's answer (without a thread), and
// decideApproved() finishes with it. Both steps write state files, so the glue runs them away
// from network threads. Any thread may call them; the decider holds no lock of its own and
// touches shared state only through the manager and the hooks.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "client/access/auth_manager.h"
#include "client/access/auth_records.h"
#include "core/base/context.h"
#include "core/base/logger.h"

namespace zv::access {

// One structured run-log event (role, scope, event name, message, fields).
struct RunEvent {
  std::string role;
  std::string scope;
  std::string event;
  std::string message;
  std::map<std::string, std::string> fields;
};
using RunEventHook = std::function<void(const RunEvent&)>;

// What the listener knows of the stream the proof arrived on.
struct AuthStreamInfo {
  std::string remotePeer;  // base58 peer id of the connection's remote host
  std::string remoteAddr;  // the connection's remote multiaddr text
  ContextPtr gone;         // cancelled when the dialer closes or resets the stream
};

class AuthDecider {
 public:
  struct Deps {
    AuthManager* manager = nullptr;  // required
    // Redeems an e-mailed sign-in code for the user now; true when it was valid.
    std::function<bool(const std::string& userId, const std::string& code)> redeemEmailCode;
    // Mails a sign-in code for the device to the owner; true when one went out.
    std::function<bool(const std::string& userId, const std::string& device)> offerEmailCode;
    // Tells the peer statistics which user the remote peer is.
    std::function<void(const std::string& remotePeer, const std::string& userId)> resolveConn;
    RunEventHook event;
    LogHook log;  // the process log when empty
    // Whether a device that is neither listed nor invited may wait for the owner's answer.
    bool ownerCanBeAsked = false;
  };
  explicit AuthDecider(Deps deps);

  // The verdict for a proven user (extras are what the proof carried beside it), or, with no
  // result, the device name under which the owner is to be asked.
  struct Step {
    std::optional<AuthResult> result;
    std::string askAs;
  };
  Step decide(const AuthStreamInfo& stream, const ProvenUser& user, const AuthExtras& extras) const;
  // The verdict after the owner answered a Step without result.
  AuthResult decideApproved(const AuthStreamInfo& stream, const ProvenUser& user,
                            const AuthExtras& extras, const Approval& answer) const;

  // The answer to a version 1 proof over the nonce's raw bytes; nullopt when it verified (the
  // caller then asks decide()). Logs the failure.
  std::optional<AuthResult> checkProof(const AuthStreamInfo& stream, std::string_view nonceBytes,
                                       const AuthProof& proof, ProvenUser& user) const;
  // The same for a version 2 statement against this listener's own peer id and the clock.
  std::optional<AuthResult> checkAssert(const AuthStreamInfo& stream, std::string_view selfPeer,
                                        const AuthAssert& a, ProvenUser& user) const;

 private:
  void log(const std::string& line) const;
  void event(RunEvent e) const;
  // Files the session and logs an admission, or answers and logs a refusal.
  AuthResult conclude(const AuthStreamInfo& stream, const ProvenUser& user,
                      const AuthExtras& extras, const std::string& device,
                      const Admission& verdict) const;

  Deps deps_;  // constant after construction
};

}  // namespace zv::access
