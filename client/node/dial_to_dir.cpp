/*
 * A stream comes from the channel road if it yields one, otherwise from the listener host with at
 * most two dials. Either way it is wrapped by countPeerStream before the caller gets it.
 */
#include "client/node/dial_to_dir.h"

namespace zv::node {

libp2p::Task<Result<DialedStream>> DialToDir::zvDialToDir(libp2p::PeerId peer,
                                                          std::string direction,
                                                          std::vector<std::string> protocols,
                                                          bool allowLimited,
                                                          libp2p::Clock::time_point deadline) {
  if (channels_ && !protocols.empty()) {
    auto road = channels_(peer, std::move(direction), protocols);
    if (auto viaChannel = co_await std::move(road)) {
      viaChannel->stream =
          p2p::countPeerStream(std::move(viaChannel->stream), viaChannel->channel, count_);
      co_return std::move(*viaChannel);
    }
  }
  if (lookups_.ensureAddrs) {
    auto ensuring = lookups_.ensureAddrs(peer);
    co_await std::move(ensuring);
  }
  const libp2p::NewStreamOptions options{.deadline = deadline, .allowLimited = allowLimited};
  // The protocols are copied here and moved only in the second dial, which is their last use.
  auto first = host_->newStream(peer, protocols, options);
  auto s = co_await std::move(first);
  // No second look-up starts once the deadline has passed.
  if (!s && lookups_.lookAgain && host_->connectionsToPeer(peer).empty() &&
      libp2p::Clock::now() < deadline) {
    auto looking = lookups_.lookAgain(peer);
    if (co_await std::move(looking)) {
      auto again = host_->newStream(peer, std::move(protocols), options);
      s = co_await std::move(again);
    }
  }
  if (!s) co_return std::move(s).error();
  // The name is read before the stream is moved into the wrapper; it serves the byte count only,
  // and the returned channel stays empty.
  const std::string channel = p2p::connChannel(**s);
  co_return DialedStream{.stream = p2p::countPeerStream(std::move(*s), channel, count_)};
}

}  // namespace zv::node
