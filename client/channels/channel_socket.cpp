/*
 * Queues JSON frames for the connected windows, decides which window owns the engine's aim, and
 * acts on the messages windows send. A focus updates the viewer set, aims the engine again and
 * refreshes that window; a pick from the owner refreshes every window. Direct pushes and the
 * watcher build their frames the same way, but only the watcher compares them with sent_, its own
 * record, which direct pushes leave alone. Frames are built from copies of the viewers taken
 * outside the set's lock, and each copy shares its window's queue, so an offer through a copy
 * reaches the live window.
 */
#include "client/channels/channel_socket.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "client/channels/channel_api.h"
#include "client/channels/channel_engine.h"
#include "core/runtime/ticker.h"
#include "core/text/space.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::channels {

using json::Json;

// --- FrameQueue --------------------------------------------------------------------------

bool FrameQueue::offer(std::string frame) {
  // The callback is copied under the lock and run after it is released, so it may call take() at
  // once; with the mutex still held that would deadlock.
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // A full queue keeps its older frames and refuses the new one: with eight waiting, the ninth
    // only sets the flag and wakes nobody.
    if (frames_.size() >= kQueueRoom) {
      dropped_ = true;
      return false;
    }
    frames_.push_back(std::move(frame));
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

std::optional<std::string> FrameQueue::take() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  std::string f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

bool FrameQueue::takeDropped() {
  std::lock_guard lock(mu_);
  // Reading and clearing happen under one lock, so a drop that comes in right after is kept for
  // the next call.
  return std::exchange(dropped_, false);
}

// Frames already queued do not trigger the callback. zvChannelSocket::open() pushes the first
// frames before it returns the viewer, so a writer that registers afterwards must take those
// without waiting for a wake.
void FrameQueue::onFrame(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// --- zvViewerSet -------------------------------------------------------------------------

zvViewer zvViewerSet::add() {
  std::lock_guard lock(mu_);
  zvViewer v;
  // Ids start at 1 because 0 stands for "no owner", and a removed window's id is not handed out
  // again.
  v.id = ++last_;
  v.out = std::make_shared<FrameQueue>();
  viewers_[v.id] = v;
  return v;
}

void zvViewerSet::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  viewers_.erase(id);
}

std::size_t zvViewerSet::count() const {
  std::lock_guard lock(mu_);
  return viewers_.size();
}

Owner zvViewerSet::setFocus(std::uint64_t id, std::string peer, WallTime at) {
  std::lock_guard lock(mu_);
  // An id that has already been removed changes nothing, so a late message cannot bring a closed
  // window back.
  if (auto it = viewers_.find(id); it != viewers_.end()) {
    it->second.peerID = std::move(peer);
    it->second.at = at;
  }
  return ownerLocked();
}

Owner zvViewerSet::owner() const {
  std::lock_guard lock(mu_);
  return ownerLocked();
}

// Call with mu_ held. Focus times 5, 9 and 9 for windows 1, 2 and 3 make 3 the owner, since the
// map runs in id order; if 3 then clears its peer it is skipped and 2 takes over.
Owner zvViewerSet::ownerLocked() const {
  Owner o;
  WallTime latest{};
  for (const auto& [id, v] : viewers_) {
    if (v.peerID.empty()) continue;
    // On equal times the later window wins, so the choice is stable between looks.
    if (o.id == 0 || v.at >= latest) {
      o = {id, v.peerID};
      latest = v.at;
    }
  }
  return o;
}

std::vector<zvViewer> zvViewerSet::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<zvViewer> out;
  out.reserve(viewers_.size());
  for (const auto& [id, v] : viewers_) out.push_back(v);
  return out;
}

// --- TicketBook --------------------------------------------------------------------------

Result<std::string> TicketBook::issue() {
  // sodium_init() returns 1 when the library is already set up, so only a negative value is a
  // failure and calling it for each ticket is fine.
  if (sodium_init() < 0) return makeError("the secure random source is unavailable");
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length libsodium reports includes the closing NUL: 32 bytes need 43 characters, so 44 are
  // reserved and the resize below cuts the string back to 43.
  std::string ticket(sodium_base64_encoded_len(raw.size(), variant), '\0');
  sodium_bin2base64(ticket.data(), ticket.size(), raw.data(), raw.size(), variant);
  ticket.resize(std::strlen(ticket.c_str()));
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  // Expired tickets go first, so they do not cost a live one its place. A ticket whose time is
  // exactly now stays, in line with the `<=` in spend().
  std::erase_if(until_, [now](const auto& kv) { return kv.second < now; });
  while (until_.size() >= kMaxTickets) {
    auto oldest = until_.begin();
    for (auto it = until_.begin(); it != until_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    until_.erase(oldest);
  }
  until_[ticket] = now + kTicketLife;
  return ticket;
}

bool TicketBook::spend(std::string_view ticket) {
  if (ticket.empty()) return false;
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = until_.find(ticket);
  if (it == until_.end()) return false;
  // The verdict is taken before the erase, which invalidates the iterator. The ticket is erased
  // either way, so an expired one is used up too.
  const bool valid = now <= it->second;
  until_.erase(it);
  return valid;
}

// --- zvChannelSocket ---------------------------------------------------------------------

zvChannelSocket::zvChannelSocket(SocketDeps deps)
    : d_(std::move(deps)),
      clock_(d_.clock ? *d_.clock : systemClock()),
      tickets_(clock_),
      lastFull_(clock_.now()) {}

zvViewer zvChannelSocket::open() {
  zvViewer v = viewers_.add();
  if (d_.log) {
    d_.log("[zarvane] channel socket open (" + std::to_string(viewers_.count()) + " window(s))");
  }
  pushOne(v.id);
  return v;
}

void zvChannelSocket::close(std::uint64_t id) {
  viewers_.remove(id);
  // The window must be out of the set before this, or it could still be picked as the owner. With
  // no owner left, the engine is given an empty peer.
  aim();
  if (d_.log) {
    d_.log("[zarvane] channel socket closed (" + std::to_string(viewers_.count()) +
           " window(s) left)");
  }
}

void zvChannelSocket::aim() {
  const Owner o = viewers_.owner();
  d_.withEngine([&](zarvaneChannels* e) {
    if (e) e->focus(o.peer);
  });
}

void zvChannelSocket::onMessage(std::uint64_t id, std::string_view text) {
  auto msg = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object()) return;
  // A missing field and one that is not a string both read as "", so {"type":7} matches no branch
  // and is ignored.
  auto field = [&msg](const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string type = field("type");
  if (type == "focus") {
    const std::string peer(text::trimSpace(field("peer")));
    // An empty peer is let through, as that is how a window says it shows no one; any other text
    // must parse as a peer id before it reaches the set.
    if (!peer.empty() && !libp2p::PeerId::parse(peer)) return;
    viewers_.setFocus(id, peer, clock_.now());
    aim();
    pushOne(id);
  } else if (type == "pick") {
    bool picked = false;
    d_.withEngine([&](zarvaneChannels* e) {
      // Ownership is checked inside the callback, just before the pick is applied. `picked` means
      // that the owner asked while an engine ran, not that applyPick() accepted the names.
      if (!e || viewers_.owner().id != id) return;
      (void)e->applyPick(field("name"), field("dir"));
      picked = true;
    });
    // Pushing waits until withEngine() has returned, because building the channels frame calls
    // withEngine() again.
    if (picked) pushAll();
  }
}

Json zvChannelSocket::channelsFrame(const zvViewer& v, const Owner& owner) {
  Json f = Json::object();
  f["type"] = "channels";
  d_.withEngine([&](zarvaneChannels* e) {
    if (!e) {
      f["off"] = true;
    } else if (v.peerID.empty()) {
      f["idle"] = true;
    } else if (v.id != owner.id) {
      f["aimed_elsewhere"] = true;
      f["aimed_at"] = owner.peer;
    } else {
      Json listing = channelListing(*e, d_.measuring ? d_.measuring() : "");
      f["peer"] = v.peerID;
      f["owner"] = true;
      f["channels"] = std::move(listing["channels"]);
      f["selected"] = std::move(listing["selected"]);
      f["mode"] = std::move(listing["mode"]);
      f["measuring"] = std::move(listing["measuring"]);
      // Leaves only the lambda, skipping the empty "channels" array that the other three cases
      // share.
      return;
    }
    f["channels"] = Json::array();
  });
  return f;
}

std::map<std::string, Json> zvChannelSocket::framesFor(const zvViewer& v, const Owner& owner) {
  std::map<std::string, Json> out;
  out["channels"] = channelsFrame(v, owner);
  Json knocks = d_.knocks ? d_.knocks() : Json::object();
  // The type, and for the next two topics the peer, is set after the builder has run, so it
  // replaces any value the builder gave under that key.
  knocks["type"] = "knocks";
  out["knocks"] = std::move(knocks);
  Json transfers = d_.transfers ? d_.transfers(v.peerID) : Json::object();
  transfers["type"] = "transfers";
  transfers["peer"] = v.peerID;
  out["transfers"] = std::move(transfers);
  Json conversation = d_.conversation ? d_.conversation(v.peerID) : Json::object();
  conversation["type"] = "conversation";
  conversation["peer"] = v.peerID;
  out["conversation"] = std::move(conversation);
  return out;
}

void zvChannelSocket::push(const std::vector<zvViewer>& which) {
  // The owner is read once, so the windows in one push agree on who holds the aim.
  const Owner owner = viewers_.owner();
  for (const auto& v : which) {
    for (auto& [topic, frame] : framesFor(v, owner)) {
      // Invalid UTF-8 is written as the replacement character; the default handler would throw and
      // end the push. A refused offer needs no handling here, as the queue's flag tells the
      // watcher.
      v.out->offer(frame.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
}

void zvChannelSocket::pushOne(std::uint64_t id) {
  for (const auto& v : viewers_.snapshot()) {
    if (v.id == id) push({v});
  }
}

void zvChannelSocket::pushAll() { push(viewers_.snapshot()); }

void zvChannelSocket::watchOnce() {
  std::lock_guard lock(watchMu_);
  const auto viewers = viewers_.snapshot();
  if (viewers.empty()) {
    sent_.clear();
    return;
  }
  const WallTime now = clock_.now();
  // Counted from construction at first: with looks at 0.7, 1.4 and so on, the one at 9.8 s is
  // still partial and the one at 10.5 s is full.
  const bool full = now - lastFull_ >= kFullPushEvery;
  if (full) lastFull_ = now;
  const Owner owner = viewers_.owner();
  // Built anew on each look, so the entries of closed windows fall away when it replaces sent_.
  std::map<std::pair<std::uint64_t, std::string>, std::string> sent;
  for (const auto& v : viewers) {
    // A window that lost a frame to its full queue gets everything now.
    const bool all = full || v.out->takeDropped();
    for (auto& [topic, frame] : framesFor(v, owner)) {
      std::string text = frame.dump(-1, ' ', false, Json::error_handler_t::replace);
      auto key = std::make_pair(v.id, topic);
      auto old = sent_.find(key);
      if (all || old == sent_.end() || old->second != text) v.out->offer(text);
      // Recorded even if the offer was refused. The text would then pass as unchanged on the next
      // look, were it not for the queue's dropped flag, which forces every frame out.
      sent[key] = std::move(text);
    }
  }
  sent_ = std::move(sent);
}

void zvChannelSocket::startWatcher(TaskGroup& tasks) {
  // The task captures `this`, so the socket must outlive the watcher running in `tasks`.
  Ticker::start(tasks, "channel socket watcher", {.period = kWatchEvery}, [this] { watchOnce(); });
}

}  // namespace zv::channels
