// The real program's inbound handshake slots under a flood from one address. The program
// runs in a network namespace of its own; from its loopback address 300 TCP connections
// reach its libp2p port and never start the handshake, more than all its slots together.
// A peer in a second namespace, joined by a veth pair (another address), dials while the
// flood's connections are held: it gets in on its first attempt. Needs root; skipped
// otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <regex>
#include <vector>

#include "core/testing/eventually.h"
#include "libp2p/host/host.h"
#include "tests/netns/netns_util.h"
#include "tests/support/curl.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kProgramIp = "10.78.0.1";
constexpr const char* kPeerIp = "10.78.0.2";
constexpr int kPort = 4001;  // the namespace is fresh: nothing else holds it
constexpr int kFlood = 300;  // above the 256 slots of all addresses together

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// How many of the sockets the program has closed (end of stream, reset or error).
int closedByProgram(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN | POLLRDHUP, 0});
  ::poll(p.data(), p.size(), 0);
  int n = 0;
  for (const auto& q : p) n += (q.revents & (POLLRDHUP | POLLHUP | POLLERR)) ? 1 : 0;
  return n;
}

TEST(ProgramHandshakeSlots, APeerFromAnotherAddressGetsInWhileOneAddressHoldsItsSlots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  zv::netns::Namespaces ns("hp");
  if (!ns.add("prog") || !ns.add("peer")) GTEST_SKIP() << "needs iproute2 (scripts/setup.sh)";
  ASSERT_TRUE(ns.link("prog", "eth0", std::string(kProgramIp) + "/24", "peer", "eth0",
                      std::string(kPeerIp) + "/24"));
  const std::vector<std::string> inProg{"/usr/sbin/ip", "netns", "exec", ns.name("prog")};

  zv::test::ProgramDir dir("zv_slots_netns");
  zv::test::Program p(
      dir.path(),
      {"-ui", "webui", "-adminaddr", "127.0.0.1:0", "-port", std::to_string(kPort), "-wsport", "0"},
      {{"HALVIK_STATE_DIR", dir.state().string()}, {"BROWSER", "true"}}, inProg);
  std::smatch m;
  std::string err;
  ASSERT_TRUE(zv::test::eventually([&] {
    err = p.err();
    return std::regex_search(err, m, std::regex("web UI: http://127\\.0\\.0\\.1:([0-9]+)"));
  })) << p.out()
      << err;
  const std::string api = "http://127.0.0.1:" + m[1].str();
  std::string peerId;
  ASSERT_TRUE(zv::test::eventually([&] {
    auto identity = zv::test::curl({api + "/api/identity"}, inProg);
    std::smatch id;
    if (!std::regex_search(identity.body, id, std::regex("\"peer\":\"(12D3KooW[^\"]+)\"")))
      return false;
    peerId = id[1].str();
    return true;
  })) << p.err();

  zv::netns::NsThread progThread(ns.name("prog")), peerThread(ns.name("peer"));
  ASSERT_TRUE(progThread.entered() && peerThread.entered());
  std::vector<int> flood = progThread.onThread([] {
    std::vector<int> fds;
    for (int i = 0; i < kFlood; ++i) fds.push_back(connectLoopback(kPort));
    return fds;
  });
  const auto flooded = std::chrono::steady_clock::now();
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{flood};
  ASSERT_EQ(std::count(flood.begin(), flood.end(), -1), 0);

  // The connections past the address's share are closed at once, well before the handshake
  // time-out; its share is still held when the peer dials.
  EXPECT_TRUE(zv::test::eventually([&] { return closedByProgram(flood) >= kFlood - 8; }, 5s))
      << closedByProgram(flood);
  EXPECT_LT(closedByProgram(flood), kFlood);

  libp2p::HostPtr peer = peerThread.onThread([&]() -> libp2p::HostPtr {
    libp2p::HostOptions o;
    o.identity = libp2p::PrivateKey::generateEd25519().value();
    auto h = libp2p::Host::create(peerThread.executor(), std::move(o));
    return h ? *h : nullptr;
  });
  ASSERT_TRUE(peer);
  const auto id = libp2p::PeerId::parse(peerId).value();
  const auto target =
      libp2p::Multiaddr::parse("/ip4/" + std::string(kProgramIp) + "/tcp/" + std::to_string(kPort))
          .value();
  auto conn = peerThread.spawn(peer->connect(id, {target}, libp2p::Clock::now() + 10s)).get();
  EXPECT_TRUE(conn) << conn.error().text;
  EXPECT_LT(closedByProgram(flood), kFlood) << "the flood's slots were no longer held";

  // The held ones end with the handshake time-out.
  EXPECT_TRUE(zv::test::eventually([&] { return closedByProgram(flood) == kFlood; }, 30s));
  std::cout << "flood: all " << kFlood << " closed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - flooded)
                   .count()
            << " ms\n";
  peerThread.onThread([&] {
    peer->close();
    return true;
  });
  EXPECT_TRUE(p.running());
}

}  // namespace
