// Contact codes and knocks: the area object. It owns this machine's contact codes, the knocks
// waiting for the owner and the knock outbox, and runs both sides of the knock protocol:
//
//   knocking:  resolveCardCode (the signal names the machine behind a code), knockWith
//              (resolve, allow the target to chat, knock), knockAt (one direct knock),
//              runOutboxPass (the retries), mailKnock (a signed copy left at the signal);
//   answering: handleKnockStream / answerKnock, acceptKnock, refuseKnock, fileMailedKnocks
//              (the knocks a registration reply brings).
//
// A refusal by the other machine is final: it is neither queued nor retried nor mailed; only
// failures to reach the machine go to the outbox.
//
// Everything from other areas comes through Deps, implemented by the composition root. The
// coroutines run on the shared runtime (the handler table, the local API's requests, the
// outbox's ticker); the rest may be called from any thread. Contact codes and knock codes
// reach the log only as their last three characters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/contacts/cards.h"
#include "client/contacts/knock_outbox.h"
#include "client/contacts/knocks.h"
#include "core/base/result.h"
#include "core/wire/peer_records.h"
#include "core/wire/signal_records.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiaddr/multiaddr.h"
#include "libp2p/net/stream.h"

namespace zv::contacts {

inline constexpr std::chrono::seconds kKnockLimit{25};        // opening and the exchange
inline constexpr std::chrono::seconds kKnockStreamLimit{20};  // the stream's deadline
inline constexpr std::chrono::hours kResolvedAddrsTTL{1};

inline constexpr std::string_view kNoSuchCode = "no such contact code";
inline constexpr std::string_view kOwnCode = "that is this machine's own code";
inline constexpr std::string_view kSignalTooOld = "this signal is too old to look up contact codes";
inline constexpr std::string_view kNoMachineAtCode = "no machine at that code";
inline constexpr std::string_view kNoSignalYet = "not connected to a signal yet";
inline constexpr std::string_view kNoSignal = "not connected to a signal";
inline constexpr std::string_view kNoIdentityKey = "no identity key to sign with";
inline constexpr std::string_view kCouldNotSign = "could not sign the request";
inline constexpr std::string_view kSignalWouldNotTake = "the signal would not take the request";

// The outcome of a knock: the target (empty when the code did not resolve), the name to show
// for it, the answered status ("accepted", "pending", "refused"; empty when no answer came)
// and the error (a refusal is an error too, kDenied, carrying the target's reason).
struct KnockOutcome {
  std::string peer;
  std::string name;
  std::string status;
  Status err;

  bool refused() const { return status == "refused"; }
};

struct Resolved {
  libp2p::PeerId peer;
  std::string claimedName;
};

class Contacts {
 public:
  class Deps {
   public:
    virtual ~Deps() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
    // This machine's identity key; null when there is none.
    virtual const libp2p::PrivateKey* identityKey() const = 0;
    virtual std::string machineName() const = 0;   // currentServerName
    virtual std::string osLabel() const = 0;       // describeOS
    virtual std::string accountEmail() const = 0;  // "" when not signed in
    // Whether the allowlist decides who may do what; without it capability checks and
    // grants are skipped.
    virtual bool accessControl() const = 0;
    // Whether the peer's user holds a chat grant in force ("forever", or "until" later than
    // now).
    virtual bool mayChat(const std::string& peer) const = 0;
    // Grants the peer chat for ever under `label` (EnsureCapability). byOwner: the owner's
    // own action, which may lift a refusal the owner stored; else the peer's.
    virtual void allowChat(const std::string& peer, const std::string& label, bool byOwner) = 0;
    // One registry exchange with the current signal: stamps the tenant and the app name,
    // connects first when needed, 15 s in all. Errors: kNotFound when no signal is known (the
    // callers word it), else connection, stream and decoding errors. The reply comes back
    // whatever its ok.
    virtual libp2p::Task<Result<wire::RegistryResp>> askSignal(wire::RegistryReq req) = 0;
    // Adds addresses for the peer to the listener host's peer store for `ttl`.
    virtual void learnAddrs(const libp2p::PeerId& peer, const std::vector<libp2p::Multiaddr>& addrs,
                            std::chrono::seconds ttl) = 0;
    // Opens a stream to the peer for kKnockProtocol on the listener host, also over a relayed
    // connection, by `deadline`.
    virtual libp2p::Task<Result<libp2p::StreamPtr>> openKnockStream(
        libp2p::PeerId peer, libp2p::Clock::time_point deadline) = 0;
    // Tells the user interface that the knocks changed.
    virtual void requestUIRefresh() = 0;
    // This machine's codes changed: register with the signal now rather than at the next
    // period, so a code just made can be looked up at once.
    virtual void publishCodes() = 0;
    virtual void log(std::string_view line) = 0;
  };

  explicit Contacts(Deps& deps) : deps_(deps) {}

  // Start-up: the contact codes (a first code is made when none is held) and the knock
  // outbox. A path that could not be found is logged: no contact codes at all, or an outbox
  // kept in memory only.
  void start(const Result<std::string>& cardsPath, const Result<std::string>& outboxPath);

  // --- the registration ---
  // The "cards" every registration carries.
  std::vector<std::string> registrationCards() const;
  // A registration reply with ok true: codes reported taken are replaced, then the knocks
  // left for this machine are filed.
  void onRegisterReply(const wire::RegistryResp& resp);
  void replaceTakenCards(const std::vector<std::string>& taken);
  // Files the mailed knocks that verify; returns how many were recorded.
  int fileMailedKnocks(const std::vector<wire::KnockMail>& mail);

  // --- answering ---
  // Serves one incoming knock stream and closes it.
  libp2p::Task<void> handleKnockStream(libp2p::StreamPtr s);
  // The answer to a knock request from `peer` (base58), recording it when it is to wait.
  wire::KnockAck answerKnock(const std::string& peer, const wire::KnockReq& req);
  bool acceptKnock(std::string_view peer);
  bool refuseKnock(std::string_view peer);

  // --- knocking ---
  libp2p::Task<Result<Resolved>> resolveCardCode(std::string code);
  libp2p::Task<KnockOutcome> knockWith(std::string code);
  // One direct knock. byOwner: asked for by the owner now (not an outbox retry).
  libp2p::Task<KnockOutcome> knockAt(libp2p::PeerId peer, std::string code, bool byOwner);
  libp2p::Task<Status> mailKnock(libp2p::PeerId peer, std::string code);
  // One pass of the outbox's retries over the requests due now. The caller runs it every
  // kOutboxTick, never two at once.
  libp2p::Task<void> runOutboxPass();

  // The stores; cards() is null when there is nowhere to keep contact codes.
  CardStore* cards() { return cards_.get(); }
  const CardStore* cards() const { return cards_.get(); }
  KnockStore& knocks() { return knocks_; }
  const KnockStore& knocks() const { return knocks_; }
  KnockOutbox& outbox() { return *outbox_; }
  const KnockOutbox& outbox() const { return *outbox_; }

  std::int64_t nowSeconds() const;
  void log(std::string_view line) { deps_.log(line); }
  void publishCodes() { deps_.publishCodes(); }
  std::string accountEmail() const { return deps_.accountEmail(); }

 private:
  std::string selfId() const;

  Deps& deps_;
  std::unique_ptr<CardStore> cards_;  // set by start() when a state folder was found
  KnockStore knocks_;
  std::unique_ptr<KnockOutbox> outbox_ = std::make_unique<KnockOutbox>("", LogHook{});
};

}  // namespace zv::contacts
