#include "libp2p/dcutr/surplus.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace libp2p::dcutr {
namespace {

// Only what findSurplus looks at: limited, closed and the number of streams.
class FakeConnection final : public Connection {
 public:
  FakeConnection(bool limited, bool closed, std::size_t streams)
      : limited_(limited), closed_(closed), streams_(streams) {}

  const PeerId& remotePeer() const override { return peer_; }
  std::optional<PublicKey> remotePublicKey() const override { return std::nullopt; }
  const Multiaddr& localAddr() const override { return addr_; }
  const Multiaddr& remoteAddr() const override { return addr_; }
  Direction direction() const override { return Direction::kOutbound; }
  std::chrono::system_clock::time_point openedAt() const override { return {}; }
  bool limited() const override { return limited_; }
  void start(StreamAcceptor, ClosedCallback) override {}
  Task<zv::Result<StreamPtr>> openStream(Clock::time_point) override {
    co_return zv::makeError(zv::Errc::kClosed, "fake");
  }
  void close() override { closed_ = true; }
  bool isClosed() const override { return closed_; }
  std::size_t streamCount() const override { return streams_; }
  boost::asio::any_io_executor executor() const override { return ioc_.get_executor(); }

 private:
  mutable boost::asio::io_context ioc_;
  PeerId peer_;
  Multiaddr addr_;
  bool limited_, closed_;
  std::size_t streams_;
};

// One letter per connection, in the order the host added them: D direct, R relayed, then
// 0 for no stream, 1 for a stream open, x for closed.
std::vector<ConnectionPtr> make(const std::vector<std::string>& spec) {
  std::vector<ConnectionPtr> out;
  for (const auto& s : spec)
    out.push_back(std::make_shared<FakeConnection>(s[0] == 'R', s[1] == 'x', s[1] == '1' ? 1 : 0));
  return out;
}

TEST(FindSurplus, KeepsTheFirstOpenDirectConnectionAndClosesOnlyIdleSurplus) {
  struct Case {
    std::vector<std::string> conns;
    bool extraDirect;
    int kept;  // index, -1 for none
    std::vector<int> closable;
    std::size_t busy;
  };
  const Case cases[] = {
      // Relayed only, or the direct connection closed: the relayed one is all there is.
      {{"R0"}, true, -1, {}, 0},
      {{"Dx", "R0"}, true, -1, {}, 0},
      // Relayed connections go once a direct one is up, wherever they sit in the list...
      {{"D0", "R0"}, false, 0, {1}, 0},
      {{"R0", "D0", "R0"}, false, 1, {0, 2}, 0},
      // ...but not while a stream uses them; closed ones are no longer anyone's business.
      {{"D0", "R1", "R0"}, false, 0, {2}, 1},
      {{"D0", "Rx"}, true, 0, {}, 0},
      // Further direct connections are surplus only when asked; the first one is kept even
      // while busy, and a closed first one hands its place to the next.
      {{"D0", "D0"}, false, 0, {}, 0},
      {{"D0", "D0"}, true, 0, {1}, 0},
      {{"D1", "D0", "D1"}, true, 0, {1}, 1},
      {{"Dx", "R1", "D0", "D0"}, true, 2, {3}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.conns) + (c.extraDirect ? " extra" : ""));
    auto conns = make(c.conns);
    auto s = findSurplus(conns, c.extraDirect);
    EXPECT_EQ(s.kept, c.kept < 0 ? nullptr : conns[c.kept]);
    std::vector<ConnectionPtr> want;
    for (int i : c.closable) want.push_back(conns[i]);
    EXPECT_EQ(s.closable, want);
    EXPECT_EQ(s.busy, c.busy);
  }
}

}  // namespace
}  // namespace libp2p::dcutr
