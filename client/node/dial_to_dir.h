// Stream opening by direction (`zvDialToDir`): every feature that talks to another machine on
// the user's behalf (chat, file pushes, shared folders, tunnels, speed tests) opens its stream
// here, naming the direction of its bulk: "up" (this machine sends it), "down" (it receives
// it) or "" (short exchanges). The channel road is asked first: the channel engine gives a
// stream to the peer it is aimed at over the channel for that direction. When it gives none
// (no engine, another peer, no usable channel, or the channel refused the stream) the stream
// opens on the listener host and its channel name is empty; the only error a caller sees is
// the listener host's.
//
// Addresses: before dialing, the peer's addresses are made sure of (`ensureAddrs`). When the
// dial fails while the host holds no connection to the peer, the signal is asked once more
// and the dial is tried again if the answer gave an address the first try did not have, so a
// machine that came back on another port is found without waiting for its old addresses to
// expire.
//
// Byte counts: every stream it hands out counts its bytes to the peer counter it was given,
// under the channel that carried it ("relay" or "direct" for the listener host's).
//
// Any thread may call it; each call opens its own stream.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "libp2p/host/host.h"
#include "p2p/base/byte_count.h"

namespace zv::node {

inline constexpr std::string_view kDirectionUp = "up";
inline constexpr std::string_view kDirectionDown = "down";

struct DialedStream {
  libp2p::StreamPtr stream;
  std::string channel;  // the outbound channel that carries it; "" for the listener host
};

struct AddrLookups {
  // Asks the signal about a peer the host has no address for and no connection to.
  std::function<libp2p::Task<void>(libp2p::PeerId)> ensureAddrs;
  // Asks the signal again; true when it gave an address the host did not hold.
  std::function<libp2p::Task<bool>(libp2p::PeerId)> lookAgain;
};

// A stream over the channel engine's channel for the direction, or nullopt to use the
// listener host; never an error. Empty: every stream opens on the listener host.
using ChannelRoad = std::function<libp2p::Task<std::optional<DialedStream>>(
    libp2p::PeerId peer, std::string direction, std::vector<std::string> protocols)>;

class DialToDir {
 public:
  DialToDir(libp2p::HostPtr host, AddrLookups lookups, ChannelRoad channels = {},
            p2p::PeerBytes count = {})
      : host_(std::move(host)),
        lookups_(std::move(lookups)),
        channels_(std::move(channels)),
        count_(std::move(count)) {}

  // `allowLimited` lets the stream run over a relayed connection (the caller's reason);
  // `deadline` covers the look-ups, dialing and negotiation. The error is the listener
  // host's.
  libp2p::Task<Result<DialedStream>> zvDialToDir(libp2p::PeerId peer, std::string direction,
                                                 std::vector<std::string> protocols,
                                                 bool allowLimited,
                                                 libp2p::Clock::time_point deadline);

 private:
  libp2p::HostPtr host_;
  AddrLookups lookups_;
  ChannelRoad channels_;
  p2p::PeerBytes count_;
};

}  // namespace zv::node
