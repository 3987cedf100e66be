// The dialer's side of the authorisation handshake. Before a stream of a protected protocol is
// opened toward a listener over one outbound path (a host of its own), ensureAuthed proves this
// machine's dialer identity on that path with the signed statement, which names the listener
// and the connection, and caches the outcome per path and
// listener: 720 s for a success, 60 s for a refusal.
//
// A dialer without an identity key cannot prove anything: ensureAuthed then fails with a clear
// error instead of letting the caller open its stream unproven. The challenge version is never
// answered: its nonce names neither side, so a listener that speaks only that version could
// pass along another machine's nonce and be admitted there as us. Such a listener is refused
// with a clear error (listeners still answer that version for older dialers).
//
// Any thread may call any method; several handshakes may run at once (the last to finish
// writes the cache). The cache has its own lock, never held across the network.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/access/auth_handshake_dialer.h"
#include "client/access/auth_handshake_listener.h"
#include "client/access/auth_records.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/logger.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/host/host.h"

namespace zv::authnet {

// One outbound path: its name, the host that dials over it, and whether its streams may run
// over a relayed (limited) connection (the relay paths).
struct AuthPath {
  std::string name;
  libp2p::HostPtr host;
  bool allowLimited = false;
};

struct RoundTrip {
  bool unsupported = false;    // the listener speaks neither handshake protocol
  bool challengeOnly = false;  // it speaks only the challenge version: nothing was sent
  access::AuthResult result;
};

class AuthDialer {
 public:
  using NotifyFn = std::function<void(const std::string& event, const std::string& label,
                                      const std::string& detail)>;
  struct Options {
    std::optional<libp2p::PrivateKey> identity;  // none: every handshake fails
    std::string identityError;                   // why it could not be loaded, for the error
    zv::Clock* clock = nullptr;                  // the system clock when null
    // The listener's display label ("" when unknown: the peer id is used).
    std::function<std::string(const std::string& listenerPeer)> labelFor;
    // Records that a listener removed this device; true when that is new.
    std::function<bool(const std::string& listenerPeer, const std::string& reason)> noteRemoved;
    std::function<void()> persistPrefs;
    std::function<bool()> wantEmailCode;  // an account session exists
    std::string hostname;                 // sent as the host name; the system's when empty
    std::string os;                       // the platform text; describeOS() when empty
    access::RunEventHook event;
    LogHook log;  // the process log when empty
    std::chrono::steady_clock::duration limit = std::chrono::seconds(120);
    std::chrono::steady_clock::duration waitingNotice = std::chrono::milliseconds(2500);
    // Shifts the time put into statements (a test seam for a dialer with a wrong clock).
    std::chrono::seconds statementSkew{0};
  };
  explicit AuthDialer(Options opts);

  // Ok when the caller may open its stream toward the listener over the path.
  libp2p::Task<Status> ensureAuthed(ContextPtr ctx, AuthPath path, libp2p::PeerId listener);
  // One handshake on one new stream, in the statement version only.
  libp2p::Task<Result<RoundTrip>> authRoundTrip(ContextPtr limit, AuthPath path,
                                                libp2p::PeerId listener, std::string label);
  // Opens a stream for the first protocol the listener accepts, proving first unless the
  // first protocol is exempt.
  libp2p::Task<Result<libp2p::StreamPtr>> openPathStream(ContextPtr ctx, AuthPath path,
                                                         libp2p::PeerId listener,
                                                         std::vector<std::string> protocols);

  bool alreadyAuthed(const std::string& pathName, const libp2p::PeerId& listener) const;
  std::string authCacheNote(const std::string& pathName, const libp2p::PeerId& listener) const;

  // The invite code to present, and the listener it was made for: it is presented to that
  // listener only (a code for no listener is presented to none).
  void setEnrolCode(std::string_view pasted, std::string forListener);
  void dropEnrolCode(const std::string& reason);
  std::string enrolCode() const;
  // The code to present to `listener`: the enrol code when it was made for that listener.
  std::string enrolCodeFor(const std::string& listener) const;
  void setAuthNotify(NotifyFn fn);
  bool hasIdentity() const { return opts_.identity.has_value(); }
  std::string userId() const;  // "" without a key

 private:
  void log(const std::string& line) const;
  void emitAuth(const std::string& event, const std::string& label,
                const std::string& detail) const;

  // Constant after construction.
  const Options opts_;
  zv::Clock& clock_;
  const std::string os_;

  access::AuthCache cache_;
  mutable std::mutex enrolMu_;
  std::string enrolCode_;    // guarded by enrolMu_
  std::string enrolTarget_;  // guarded by enrolMu_: the listener the code was made for
  mutable std::mutex notifyMu_;
  NotifyFn notify_;  // guarded by notifyMu_
};

}  // namespace zv::authnet
