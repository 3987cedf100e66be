// The chat area's neighbours as the composition root gives them: access control over the
// allowlist manager, this machine's facts, stream opening by direction over the listener host,
// and the signal presence, which starts after the application object and is attached to it
// then (the look-ups answer "not connected to a signal yet" until it is).
//
// Any thread may call any method.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "client/access/auth_manager.h"
#include "client/chat/chat_area.h"
#include "client/chat/deps.h"
#include "client/node/dial_to_dir.h"
#include "client/presence/signal_presence.h"
#include "client/stats/peer_stats.h"

namespace zv::service {

// The signal presence once runListener has started it; detached before it goes away.
class PresenceSlot {
 public:
  void attach(presence::SignalPresence* p);
  void detach() { attach(nullptr); }
  // The current `askSignal`; empty while no presence is attached.
  presence::SignalAsk asker() const;
  // The signal peer the presence found; nullopt before that.
  std::optional<libp2p::PeerId> signalPeer() const;
  // Registers again at once; nothing without a presence.
  void wake() const;
  // The display names of the relays the listener holds a reservation on, by peer id.
  std::map<std::string, std::string> relayNames() const;
  // The relays the listener holds a reservation on, with their addresses; none while no
  // presence is attached.
  std::vector<presence::PeerAddrs> heldRelays() const;

 private:
  mutable std::shared_mutex mu_;
  presence::SignalPresence* presence_ = nullptr;  // guarded by mu_
};

class ChatAccess final : public chat::Access {
 public:
  explicit ChatAccess(access::AuthManager& auth) : auth_(auth) {}
  bool enabled() const override { return auth_.enabled(); }
  bool connAllowed(std::string_view peer) override { return auth_.connAllowed(peer); }
  std::string userIdForConn(std::string_view peer) const override;
  chat::Grant chatGrant(std::string_view user) const override;
  void ensureChat(std::string_view user, std::string_view label) override;
  void markVia(std::string_view user, std::string_view source) override;
  std::vector<chat::AllowedUser> users() const override;
  std::vector<std::string> connsForUser(std::string_view user) const override;
  std::string labelForConn(std::string_view peer) const override;

 private:
  access::AuthManager& auth_;
};

class ChatMachine final : public chat::Machine {
 public:
  ChatMachine(std::string ownPeerId, const PresenceSlot& presence, const stats::peerStats& peers)
      : ownPeerId_(std::move(ownPeerId)), presence_(presence), peers_(peers) {}
  std::string ownPeerId() const override { return ownPeerId_; }
  std::string hostName() const override;
  std::map<std::string, std::string> relayNames() const override { return presence_.relayNames(); }
  // Only the text console reads it, which this program does not run.
  void setRecentPeer(std::string_view peer, std::string_view label) override;
  std::string botReplySetting() const override;
  std::map<std::string, bool> connectedUsers() const override;

 private:
  const std::string ownPeerId_;
  const PresenceSlot& presence_;
  const stats::peerStats& peers_;
  std::mutex mu_;
  std::string recentPeer_, recentLabel_;  // guarded by mu_
};

class ChatStreams final : public chat::StreamOpener {
 public:
  ChatStreams(node::DialToDir& dialer, std::string identity)
      : dialer_(dialer), identity_(std::move(identity)) {}
  libp2p::Task<Result<chat::OpenedStream>> openStream(const libp2p::PeerId& peer,
                                                      std::string_view direction,
                                                      std::vector<std::string> protocols,
                                                      std::string_view limitedReason,
                                                      libp2p::Clock::time_point deadline) override;

 private:
  node::DialToDir& dialer_;
  const std::string identity_;
};

// The chat area with its neighbours, as the application object holds it.
class ChatService {
 public:
  struct Deps {
    access::AuthManager& auth;
    chat::Account& account;  // the own machines of the own-account circle
    const PresenceSlot& presence;
    const stats::peerStats& peers;
    node::DialToDir& dialer;
    std::string ownPeerId;
    TaskGroup& tasks;
    BlockingPool& blocking;
    const Clock& clock;
    StatePaths paths;
    // The conversation the user's window shows (see chat::ChatArea::Deps::shown).
    std::function<void(std::string_view peer)> shown = {};
  };
  explicit ChatService(Deps d);

  chat::ChatArea& area() { return area_; }
  // This machine's facts as the chat area sees them (the file receivers note the recent peer).
  ChatMachine& machine() { return machine_; }

 private:
  ChatAccess access_;
  ChatMachine machine_;
  ChatStreams streams_;
  chat::NoTaskbar taskbar_;
  chat::ChatArea area_;  // uses the members above: declared after them
};

}  // namespace zv::service
