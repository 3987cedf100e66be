// Stream fixtures shared by the stack's tests: an echo handler, a byte pattern that shows
// lost, repeated or reordered chunks, an echo round trip through a host, and pairs of
// connected pipes that stand in for a relayed circuit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libp2p/host/host.h"
#include "libp2p/transport/pipe.h"

namespace libp2p::test {

inline constexpr std::string_view kEchoProtocol = "/test/echo/1.0.0";

// Sends back every byte it reads, then closes the stream at end of stream (or on an error).
Task<void> echo(StreamPtr s);

// `n` bytes that differ from stream to stream (`seed`) and do not repeat every 256 bytes:
// byte i is (i*31 + seed) ^ (i >> 9), truncated to 8 bits.
Bytes pattern(std::size_t n, unsigned seed);

struct EchoOptions {
  std::string protocol = std::string(kEchoProtocol);
  std::chrono::milliseconds timeout{20000};  // opening the stream: dial and negotiation
  bool allowLimited = false;                 // may use a relayed connection
  std::size_t writeChunk = 0;                // write in pieces of this size; 0: at once
};

// Opens an echo stream from `from` to `to`, writes `data` and ends its side while reading
// the echo at the same time (a large payload would otherwise fill both windows); the bytes
// that came back before the end of the stream.
Task<zv::Result<Bytes>> echoRoundTrip(HostPtr from, PeerId to, Bytes data, EchoOptions o = {});

// echoRoundTrip() of `data`, as one text: "ok" when the same bytes came back, "bytes differ",
// or the error's text.
Task<std::string> echoOutcome(HostPtr from, PeerId to, Bytes data, EchoOptions o = {});

// Two pipes over the ends of a local socket pair: what one writes, the other reads; close()
// gives the other end the end of the stream.
std::pair<std::unique_ptr<Pipe>, std::unique_ptr<Pipe>> localPipePair(
    boost::asio::any_io_executor ex);

}  // namespace libp2p::test
