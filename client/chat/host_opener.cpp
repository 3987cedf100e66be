/*
 * Opens the stream on the given host, allows a limited connection only when limitedReason is
 * non-empty, and returns that host's own peer id in base58 as the identity; a failed open passes
 * the host's error on.
 */
#include "client/chat/host_opener.h"

namespace zv::chat {

libp2p::Task<Result<OpenedStream>> HostStreamOpener::openStream(
    const libp2p::PeerId& peer, std::string_view /*direction*/, std::vector<std::string> protocols,
    std::string_view limitedReason, libp2p::Clock::time_point deadline) {
  const libp2p::NewStreamOptions options{.deadline = deadline,
                                         .allowLimited = !limitedReason.empty()};
  auto s = co_await host_.newStream(peer, std::move(protocols), options);
  if (!s) co_return std::move(s).error();
  co_return OpenedStream{.stream = std::move(*s), .identity = host_.id().toBase58()};
}

}  // namespace zv::chat
