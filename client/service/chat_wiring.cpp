/*
 * Adapts access control, machine facts, stream dialing and the signal presence to the interfaces
 * the chat area calls. The presence comes and goes at run time, so look-ups reach it through a
 * slot holding a borrowed pointer under a shared mutex, and answer with empty values while it is
 * unset. The other adapters forward to references given at construction, which must outlive the
 * service. ChatService builds the adapters first and then hands them to the chat area.
 */
#include "client/service/chat_wiring.h"

#include <unistd.h>

#include <cstdlib>

#include "core/text/space.h"

namespace zv::service {

void PresenceSlot::attach(presence::SignalPresence* p) {
  // The exclusive lock waits for look-ups already running, since each holds the shared lock
  // through its call into the presence. Once detach returns, none of them is still inside the old
  // object.
  std::unique_lock lock(mu_);
  presence_ = p;
}

presence::SignalAsk PresenceSlot::asker() const {
  // The lock covers fetching the ask, not running it, so a slow exchange does not hold up attach
  // or detach.
  std::shared_lock lock(mu_);
  return presence_ ? presence_->asker() : presence::SignalAsk();
}

std::optional<libp2p::PeerId> PresenceSlot::signalPeer() const {
  std::shared_lock lock(mu_);
  return presence_ ? presence_->signalPeer() : std::nullopt;
}

void PresenceSlot::wake() const {
  std::shared_lock lock(mu_);
  if (presence_) presence_->wake();
}

std::map<std::string, std::string> PresenceSlot::relayNames() const {
  std::map<std::string, std::string> out;
  std::shared_lock lock(mu_);
  if (!presence_) return out;
  for (const auto& row : presence_->holds().uiRows(nullptr)) {
    std::string name(text::trimSpace(row.name));
    // A row without a peer id or with a blank name is left out: "  relay-a " is stored as
    // "relay-a", while "   " gives no entry. If a peer appears twice, the later row's name wins.
    if (!row.peer.empty() && !name.empty()) out[row.peer] = std::move(name);
  }
  return out;
}

std::vector<presence::PeerAddrs> PresenceSlot::heldRelays() const {
  std::shared_lock lock(mu_);
  return presence_ ? presence_->holds().heldRelayInfos() : std::vector<presence::PeerAddrs>();
}

std::string ChatAccess::userIdForConn(std::string_view peer) const {
  return auth_.enabled() ? auth_.UserIDForConn(peer) : std::string();
}

chat::Grant ChatAccess::chatGrant(std::string_view user) const {
  // With access control off there are no grants to consult, so everybody gets an unlimited one.
  if (!auth_.enabled()) return {"forever", 0};
  const auto g = auth_.UserGrant(user, "chat");
  return {g.mode, g.until};
}

void ChatAccess::ensureChat(std::string_view user, std::string_view label) {
  (void)auth_.EnsureCapability(user, label, "chat", access::Requester::kPeer);
}

void ChatAccess::markVia(std::string_view user, std::string_view source) {
  auth_.MarkVia(user, source);
}

std::vector<chat::AllowedUser> ChatAccess::users() const {
  std::vector<chat::AllowedUser> out;
  for (const auto& u : auth_.AuthorizedUsers()) {
    // Asked straight from the manager, so unlike chatGrant this does not turn into "forever" when
    // access control is off.
    const auto g = auth_.UserGrant(u.userId, "chat");
    out.push_back({.id = u.userId, .label = u.label, .chat = {g.mode, g.until}});
  }
  return out;
}

std::vector<std::string> ChatAccess::connsForUser(std::string_view user) const {
  return auth_.ConnsForUser(user);
}

std::string ChatAccess::labelForConn(std::string_view peer) const {
  return auth_.LabelForConn(peer);
}

std::string ChatMachine::hostName() const {
  // The zeroed buffer and the length of 255 keep the last byte zero, so even a name cut short by
  // gethostname is terminated.
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

void ChatMachine::setRecentPeer(std::string_view peer, std::string_view label) {
  std::lock_guard lock(mu_);
  recentPeer_ = peer;
  recentLabel_ = label;
}

std::string ChatMachine::botReplySetting() const {
  const char* v = std::getenv("HALVIK_BOTREPLY");
  // An unset variable and an empty one both come back as "".
  return v ? std::string(v) : std::string();
}

std::map<std::string, bool> ChatMachine::connectedUsers() const {
  std::map<std::string, bool> out;
  // Users who are known but offline are included with false; a missing key means the statistics
  // have no entry.
  for (const auto& [user, s] : peers_.Snapshot()) out[user] = s.Connected;
  return out;
}

libp2p::Task<Result<chat::OpenedStream>> ChatStreams::openStream(
    const libp2p::PeerId& peer, std::string_view direction, std::vector<std::string> protocols,
    std::string_view limitedReason, libp2p::Clock::time_point deadline) {
  // Only whether limitedReason is empty matters here: any text sets the dialer's flag, and the
  // text itself goes no further.
  auto opening = dialer_.zvDialToDir(peer, std::string(direction), std::move(protocols),
                                     !limitedReason.empty(), deadline);
  auto s = co_await std::move(opening);
  if (!s) co_return std::move(s).error();
  co_return chat::OpenedStream{
      .stream = std::move(s->stream), .channel = std::move(s->channel), .identity = identity_};
}

// The own peer id is copied into two adapters, while paths and shown have a single user and are
// moved.
ChatService::ChatService(Deps d)
    : access_(d.auth),
      machine_(d.ownPeerId, d.presence, d.peers),
      streams_(d.dialer, d.ownPeerId),
      area_(chat::ChatArea::Deps{.access = access_,
                                 .account = d.account,
                                 .machine = machine_,
                                 .streams = streams_,
                                 .tasks = d.tasks,
                                 .blocking = d.blocking,
                                 .taskbar = taskbar_,
                                 .clock = d.clock,
                                 .paths = std::move(d.paths),
                                 .shown = std::move(d.shown)}) {}

}  // namespace zv::service
