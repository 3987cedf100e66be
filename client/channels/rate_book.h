// Remembered channel rates (`zvRateBook`): the last measured up and down rate of each channel
// to each peer, with the route and the connection that carried the measurement. Memory only;
// a restart forgets everything.
//
// A note answers two questions:
//  - recall: may a channel without a live measurement show last time's rate? Yes while the
//    route is the same and the note is at most 15 minutes old;
//  - recallSameLink: may a new speed test be skipped? Yes while route and connection are both
//    the same and the note is at most 30 minutes old.
//
// The book has at most kMaxPeers peers (the least recently noted one goes first), so a run
// that meets many machines keeps a bounded table. Any thread may call any method.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"

namespace zv::dialer {
class pathChannel;
}
namespace libp2p {
class PeerId;
}

namespace zv::channels {

inline constexpr std::chrono::minutes kRecallFor{15};
inline constexpr std::chrono::minutes kKeepSameLinkFor{30};

struct zvRateNote {
  double Up = 0, Down = 0;  // MiB/s
  WallTime At{};
  std::string Route;  // the remote address of the channel's connection
  std::string Conn;   // that connection's id
};

class zvRateBook {
 public:
  static constexpr std::size_t kMaxPeers = 512;

  explicit zvRateBook(Clock& clock) : clock_(clock) {}

  // Nothing is noted for an empty peer, channel or route, or when both rates are 0 or less.
  void note(const std::string& peer, const std::string& channel, const std::string& route,
            const std::string& conn, double up, double down);
  std::optional<zvRateNote> recall(const std::string& peer, const std::string& channel,
                                   const std::string& route) const;
  std::optional<zvRateNote> recallSameLink(const std::string& peer, const std::string& channel,
                                           const std::string& route, const std::string& conn) const;

 private:
  struct PeerNotes {
    std::map<std::string, zvRateNote, std::less<>> byChannel;
    WallTime lastNoted{};
  };
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, PeerNotes, std::less<>> book_;  // guarded by mu_
};

// The connection of a path's host to a peer that a channel is measured over: its remote
// address and an id of that connection. Both empty without a connection.
struct ChannelLink {
  std::string route, conn;
};
ChannelLink channelLink(const dialer::pathChannel& path, const libp2p::PeerId& peer);

// Puts the remembered rate for `link.route` on the path, unless the path shows a live rate.
// True when it did.
bool seedRememberedChannel(dialer::pathChannel& path, const zvRateBook& book,
                           const std::string& peer, const ChannelLink& link);
// The note kept for the very same connection, put on the path as remembered; nullopt when a
// new measurement is needed.
std::optional<zvRateNote> keepLastChannelRate(dialer::pathChannel& path, const zvRateBook& book,
                                              const std::string& peer, const ChannelLink& link);
// Notes the path's shown rates for `peer` over `link`.
void rememberChannelRate(const dialer::pathChannel& path, zvRateBook& book, const std::string& peer,
                         const ChannelLink& link);
// Whole seconds since the path's shown rate was measured; 0 without a measurement.
std::int64_t channelMeasuredAgo(const dialer::pathChannel& path, WallTime now);

}  // namespace zv::channels
