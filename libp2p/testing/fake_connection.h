// A Connection whose facts a test sets by hand (addresses, direction, limits, the stack's
// names, the stream count), for code that only describes connections. It carries no data:
// start() does nothing, openStream() fails and close() only marks it closed.
#pragma once

#include <atomic>

#include "libp2p/net/connection.h"

namespace libp2p::test {

class FakeConnection final : public Connection {
 public:
  PeerId peer;
  Multiaddr local, remote;
  Direction dir = Direction::kOutbound;
  bool isLimited = false;
  ConnectionState stack;
  std::size_t streams = 0;
  std::chrono::system_clock::time_point opened{};

  const PeerId& remotePeer() const override { return peer; }
  std::optional<PublicKey> remotePublicKey() const override { return std::nullopt; }
  const Multiaddr& localAddr() const override { return local; }
  const Multiaddr& remoteAddr() const override { return remote; }
  Direction direction() const override { return dir; }
  std::chrono::system_clock::time_point openedAt() const override { return opened; }
  bool limited() const override { return isLimited; }
  ConnectionState state() const override { return stack; }
  void start(StreamAcceptor, ClosedCallback) override {}
  Task<zv::Result<StreamPtr>> openStream(Clock::time_point) override {
    co_return zv::makeError(zv::Errc::kClosed, "a fake connection carries no streams");
  }
  void close() override { closed_ = true; }
  bool isClosed() const override { return closed_; }
  std::size_t streamCount() const override { return streams; }
  boost::asio::any_io_executor executor() const override { return {}; }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace libp2p::test
