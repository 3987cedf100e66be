// Inbound handshake slots under a flood from one address: a listener in one namespace is
// hit by hundreds of TCP connections from its own loopback address that never start the
// handshake, while a peer in a second namespace (another address) dials it. The flood keeps
// only its per-address share of slots, and the peer gets in on its first attempt. Needs
// root (it creates namespaces); skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "core/testing/eventually.h"
#include "libp2p/host/host.h"
#include "tests/netns/netns_util.h"

namespace libp2p {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListenerIp = "203.0.113.1";
constexpr const char* kPeerIp = "203.0.113.2";

zv::Result<HostPtr> newHost(boost::asio::any_io_executor ex) {
  HostOptions o;
  o.identity = PrivateKey::generateEd25519().value();
  return Host::create(std::move(ex), std::move(o));
}

TEST(HandshakeSlots, APeerFromAnotherAddressGetsInWhileOneAddressFloods) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  zv::netns::Namespaces net("hs");
  ASSERT_TRUE(net.add("lis"));
  ASSERT_TRUE(net.add("peer"));
  ASSERT_TRUE(net.link("lis", "eth0", std::string(kListenerIp) + "/24", "peer", "eth0",
                       std::string(kPeerIp) + "/24"));
  std::optional<zv::netns::NsThread> lisThread, peerThread;
  lisThread.emplace(net.name("lis"));
  peerThread.emplace(net.name("peer"));
  ASSERT_TRUE(lisThread->entered() && peerThread->entered());

  HostPtr lis, peer;
  std::vector<int> flood;
  auto cleanup = [&] {
    for (int fd : flood) ::close(fd);
    if (lis)
      lisThread->onThread([&] {
        lis->close();
        return true;
      });
    if (peer)
      peerThread->onThread([&] {
        peer->close();
        return true;
      });
  };
  const int port = lisThread->onThread([&]() -> int {
    auto h = newHost(lisThread->executor());
    if (!h) return 0;
    lis = *h;
    if (!lis->listen({Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value()})) return 0;
    auto p = lis->listenAddrs().at(0).valueFor(multiaddr::kTcp);
    return p ? std::stoi(*p) : 0;
  });
  ASSERT_GT(port, 0);

  // The flood: from the listener's own loopback address, connections that never speak.
  lisThread->onThread([&] {
    for (int i = 0; i < 300; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      flood.push_back(fd);
    }
    return true;
  });
  // All but a few of them are closed at once (well before the 10 s handshake time-out): one
  // address holds only its share of slots, and that share is still held when the peer dials.
  auto closed = [&] {
    std::vector<pollfd> p;
    for (int fd : flood) p.push_back({fd, POLLIN | POLLRDHUP, 0});
    ::poll(p.data(), p.size(), 0);
    int n = 0;
    for (const auto& q : p) n += (q.revents & (POLLRDHUP | POLLHUP | POLLERR)) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(zv::test::eventually([&] { return closed() >= 300 - 8; }, 5s)) << closed();
  EXPECT_LT(closed(), 300);

  // A peer from another address connects on its first attempt while the flood holds on.
  auto up = peerThread->onThread([&]() -> zv::Status {
    auto h = newHost(peerThread->executor());
    if (!h) return h.error();
    peer = *h;
    return {};
  });
  ASSERT_TRUE(up) << up.error().text;
  auto target =
      Multiaddr::parse("/ip4/" + std::string(kListenerIp) + "/tcp/" + std::to_string(port)).value();
  auto conn = peerThread->spawn(peer->connect(lis->id(), {target}, Clock::now() + 10s)).get();
  EXPECT_TRUE(conn) << conn.error().text;
  cleanup();
}

}  // namespace
}  // namespace libp2p
