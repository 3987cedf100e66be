/*
 * Keeps the last measured rates per peer and channel and moves them between the book and a path.
 * channelLink names the connection in use; rememberChannelRate writes the path's rates under it,
 * and seedRememberedChannel and keepLastChannelRate read them back under a looser and a stricter
 * match. Lookups return copies, so no caller holds a reference into the locked map.
 */
#include "client/channels/rate_book.h"

#include <fmt/format.h>

#include <cstdint>

#include "client/dialer/path_channel.h"

namespace zv::channels {

void zvRateBook::note(const std::string& peer, const std::string& channel, const std::string& route,
                      const std::string& conn, double up, double down) {
  // An empty conn is let through: such a note can still serve recall, which goes by route, but
  // never recallSameLink.
  if (peer.empty() || channel.empty() || route.empty()) return;
  if (up <= 0 && down <= 0) return;
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  // Only a new peer can push another out, and that one goes with the notes of all its channels.
  if (!book_.count(peer) && book_.size() >= kMaxPeers) {
    auto oldest = book_.begin();
    for (auto it = book_.begin(); it != book_.end(); ++it) {
      if (it->second.lastNoted < oldest->second.lastNoted) oldest = it;
    }
    book_.erase(oldest);
  }
  auto& notes = book_[peer];
  // One time serves the whole peer, so a note on one channel also keeps its other channels in the
  // book. Lookups do not refresh it.
  notes.lastNoted = now;
  notes.byChannel[channel] = zvRateNote{up, down, now, route, conn};
}

std::optional<zvRateNote> zvRateBook::recall(const std::string& peer, const std::string& channel,
                                             const std::string& route) const {
  if (peer.empty() || channel.empty() || route.empty()) return std::nullopt;
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  auto p = book_.find(peer);
  if (p == book_.end()) return std::nullopt;
  auto n = p->second.byChannel.find(channel);
  if (n == p->second.byChannel.end()) return std::nullopt;
  // A note of exactly 15 minutes still counts. An older one is not erased, because recallSameLink
  // may use it for up to 30 minutes.
  if (n->second.Route != route || now - n->second.At > kRecallFor) return std::nullopt;
  return n->second;
}

std::optional<zvRateNote> zvRateBook::recallSameLink(const std::string& peer,
                                                     const std::string& channel,
                                                     const std::string& route,
                                                     const std::string& conn) const {
  // Without this check, a note stored with an empty conn would match a path that has no connection
  // id either.
  if (conn.empty()) return std::nullopt;
  if (peer.empty() || channel.empty() || route.empty()) return std::nullopt;
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  auto p = book_.find(peer);
  if (p == book_.end()) return std::nullopt;
  auto n = p->second.byChannel.find(channel);
  if (n == p->second.byChannel.end()) return std::nullopt;
  const zvRateNote& note = n->second;
  // A 20-minute-old note fails recall but passes here, provided that both the route and the
  // connection are unchanged.
  if (note.Route != route || note.Conn != conn || now - note.At > kKeepSameLinkFor) {
    return std::nullopt;
  }
  return note;
}

ChannelLink channelLink(const dialer::pathChannel& path, const libp2p::PeerId& peer) {
  if (!path.host()) return {};
  auto conns = path.host()->connectionsToPeer(peer);
  if (conns.empty() || !conns.front()) return {};
  // Only the first connection counts, for noting and for looking up alike. Its object's address
  // could be reused after it is freed, which is why the id also carries the opening time.
  const auto& c = conns.front();
  // The stack gives connections no number of their own: the object and its opening time
  // tell one connection from a later one to the same address.
  return {c->remoteAddr().toString(),
          fmt::format("{:x}-{}", reinterpret_cast<std::uintptr_t>(c.get()),
                      c->openedAt().time_since_epoch().count())};
}

bool seedRememberedChannel(dialer::pathChannel& path, const zvRateBook& book,
                           const std::string& peer, const ChannelLink& link) {
  const auto m = path.measured();
  if (m.up > 0 || m.down > 0) return false;  // a live measurement is never overwritten
  auto note = book.recall(peer, path.name(), link.route);
  if (!note) return false;
  // The note's own time goes along, so the rate's age counts from the real measurement and not
  // from this call.
  path.setRememberedMeasure(note->At, note->Up, note->Down);
  return true;
}

std::optional<zvRateNote> keepLastChannelRate(dialer::pathChannel& path, const zvRateBook& book,
                                              const std::string& peer, const ChannelLink& link) {
  if (peer.empty() || link.conn.empty()) return std::nullopt;
  auto note = book.recallSameLink(peer, path.name(), link.route, link.conn);
  // Unlike seeding, this does not look at what the path shows; a match replaces it.
  if (note) path.setRememberedMeasure(note->At, note->Up, note->Down);
  return note;
}

void rememberChannelRate(const dialer::pathChannel& path, zvRateBook& book, const std::string& peer,
                         const ChannelLink& link) {
  const auto m = path.measured();
  // The book stamps the note with its own present time, not with m.at, so this belongs right after
  // a measurement. With both rates zero, or no route, note stores nothing.
  book.note(peer, path.name(), link.route, link.conn, m.up, m.down);
}

std::int64_t channelMeasuredAgo(const dialer::pathChannel& path, WallTime now) {
  const auto m = path.measured();
  if (m.at == WallTime{} || (m.up <= 0 && m.down <= 0)) return 0;
  // A clock set back gives 0, not a negative age. Since the division below truncates, 0 can also
  // mean a measurement less than a second old.
  if (now <= m.at) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - m.at).count();
}

}  // namespace zv::channels
