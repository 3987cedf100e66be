// Byte counting on a stream: countBytes() returns a stream that behaves as the one it wraps
// and tells a sink how many bytes were read from it and written to it. The sink is called
// with what piled up since its last call once a pile reaches kByteCountFlush (so a long
// transfer shows up while it runs), and with the rest when the counting stream is closed,
// reset or destroyed; never with two zeros. The sink is called on the reading or writing task
// or the closing thread; it must not block and may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libp2p/host/host.h"
#include "libp2p/net/stream.h"

namespace zv::p2p {

inline constexpr std::uint64_t kByteCountFlush = 1 << 20;

// `read`: bytes that came from the peer; `written`: bytes sent to it.
using ByteSink = std::function<void(std::uint64_t read, std::uint64_t written)>;

// The stream itself when `sink` is empty.
libp2p::StreamPtr countBytes(libp2p::StreamPtr s, ByteSink sink);

// Byte counts of a peer's streams: `channel` is the outbound path that carried the stream, or
// "relay" / "direct" (connChannel) for one of the listener host.
using PeerBytes = std::function<void(const libp2p::PeerId& peer, std::string_view channel,
                                     std::uint64_t read, std::uint64_t written)>;

// "relay" for a stream over a relayed connection, else "direct".
std::string connChannel(const libp2p::Stream& s);
// countBytes() for the stream's remote peer; the stream itself when `count` is empty or the
// stream has no connection.
libp2p::StreamPtr countPeerStream(libp2p::StreamPtr s, std::string channel, const PeerBytes& count);

}  // namespace zv::p2p
