// Standing permissions: a peer on the allowlist asks which capabilities this machine offers it
// and how each stands, and may ask for one to be granted for ever. A missing grant goes to the
// owner through the owner-approval function (installed by the local management API); a yes is
// stored in the allowlist as "forever".
//
// PermitService holds no state beyond whether the owner can be asked (an atomic switch); the
// allowlist and the switches are read through the manager and the OfferFacts callback.
// A request that needs the owner comes in two steps: answer() gives the question to put to
// the owner, the stream glue waits for the owner's answer (without a thread), and
// answerOwner() finishes with it. Both may write the allowlist, so the glue runs them away
// from network threads. Any thread may call any method.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/access/auth_handshake_listener.h"
#include "client/access/auth_manager.h"
#include "core/base/result.h"

namespace zv::access {

inline constexpr std::string_view kPermitProtocol = "/halvik/permit/1.0.0";

struct PermitRequest {
  std::string op;
  std::string capability;
  std::string note;
};

struct PermitState {
  bool offered = false;
  bool permitted = false;
  bool canRequest = false;
  std::string mode;
  std::string reason;
  bool operator==(const PermitState&) const = default;
};

struct PermitResponse {
  std::string status;  // "ok" or "error"
  std::string message;
  std::map<std::string, PermitState> caps;  // written in the fixed capability order
  bool granted = false;

  static PermitResponse ok(std::string message = {}, bool granted = false) {
    PermitResponse r;
    r.status = "ok";
    r.message = std::move(message);
    r.granted = granted;
    return r;
  }
  static PermitResponse error(std::string message) {
    PermitResponse r;
    r.status = "error";
    r.message = std::move(message);
    return r;
  }
};

std::string encodePermitRequest(const PermitRequest& r);
Result<PermitRequest> decodePermitRequest(std::string_view text);
std::string encodePermitResponse(const PermitResponse& r);  // ends with "\n"
Result<PermitResponse> decodePermitResponse(std::string_view text);

// What this machine offers right now, gathered by the listener from its switches and policies.
struct OfferFacts {
  std::function<bool(std::string_view cap)> featureEnabled;  // absent: every switch on
  bool proxyOn = false;            // a proxy policy exists and its mode is not "off"
  bool proxyProfileOn = false;     // some proxy profile is switched on
  bool terminalOn = false;         // a terminal policy exists and its mode is not "off"
  bool terminalSupported = false;  // the system can make a pseudo terminal
  bool adminPublished = false;     // the management interface is published through the signal
  bool filesOn = false;            // the file service switch
  bool controlOn = false;          // a remote-control policy exists and its mode is not "off"
  bool rdpTarget = false;          // a switched-on remote-control target named "rdp"
  bool vncTarget = false;          // ... named "vnc"
  bool chatOff = false;
  // Consent hooks of the remote-control, proxy and terminal services.
  bool controlConsent = false;
  bool proxyConsent = false;
  bool shellConsent = false;
};

// Whether this system can open a pseudo terminal at all.
bool terminalSupportedHere();

// The note as the owner sees it: one line, control characters dropped, at most 200 characters.
std::string cleanPermitNote(std::string_view note);

// A question for the owner: may this user have this capability for ever?
struct PermitAsk {
  std::string userId;
  std::string label;
  std::string capability;
  std::string note;  // cleaned
};
// The answer to a request, or, with no answer, the question to put to the owner.
struct PermitStep {
  std::optional<PermitResponse> answer;
  PermitAsk ask;
};

class PermitService {
 public:
  struct Deps {
    AuthManager* manager = nullptr;  // required
    std::function<OfferFacts()> facts;
    RunEventHook event;
    LogHook log;  // the process log when empty
    // The listener's own offer check, (offered, reason not offered); when set it replaces the
    // check built from facts (which then only answer who can be asked).
    std::function<std::pair<bool, std::string>(std::string_view cap)> offered;
  };
  explicit PermitService(Deps deps);

  // Whether requests may be put to the owner (the owner's permit queue is there).
  void setOwnerAsks(bool on) { ownerAsks_.store(on); }
  bool ownerAsks() const { return ownerAsks_.load(); }

  // "" when offered, else the reason it is not.
  std::optional<std::string> capabilityOffered(std::string_view cap) const;
  bool capabilityRequestable(std::string_view cap) const;
  PermitState capabilityStanding(std::string_view userId, std::string_view cap) const;

  // The refusal for a connection whose peer may not be served at all, else nullopt.
  std::optional<PermitResponse> rejectConn(std::string_view connPeer) const;
  // The answer to one stream's request text from the connection's remote peer, or the
  // question for the owner.
  PermitStep answer(std::string_view connPeer, std::string_view requestText) const;
  // The answer once the owner said yes or no (or nobody answered: no). A grant is kept only
  // once the allowlist file holds it; `stored` (may be empty) is told how that went, and a
  // grant that could not be saved is refused to the peer.
  PermitResponse answerOwner(const PermitAsk& ask, bool granted,
                             const std::function<void(const Status&)>& stored = {}) const;

 private:
  std::optional<std::string> offeredWith(const OfferFacts& f, std::string_view cap) const;
  bool requestableWith(const OfferFacts& f, bool ownerAsks, std::string_view cap) const;
  PermitState standingWith(const OfferFacts& f, bool ownerAsks, std::string_view userId,
                           std::string_view cap) const;
  void log(const std::string& line) const;

  Deps deps_;  // constant after construction
  std::atomic<bool> ownerAsks_{false};
};

}  // namespace zv::access
