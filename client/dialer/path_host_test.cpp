// The WebSocket path hosts against a listener leg with a self-signed certificate: nat-wss
// skips the certificate check but still refuses a peer other than the one it dials, and
// relay-wss checks the certificate.
#include "client/dialer/path_host.h"

#include <gtest/gtest.h>

#include "libp2p/testing/hosts.h"
#include "libp2p/websocket/websocket_transport.h"
#include "tests/support/files.h"

namespace zv::dialer {
namespace {

using namespace std::chrono_literals;

// Each test dials one loopback listener through the real newPathHost, so the transport settings
// under test are the ones a path gets in use.
class WssPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plain TCP is off, so a dial can succeed only through the TLS WebSocket leg.
    listener_ = net_.make({.tcp = false});
    listener_->addTransport(libp2p::makeWebSocketTransport(listener_->transportContext(), {}));
    ASSERT_TRUE(
        listener_->listen({libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0/tls/ws").value()}));
  }
  void TearDown() override {
    for (auto& h : made_) h.close();
  }
  libp2p::HostPtr path(const std::string& name) {
    PathHostEnv env;
    env.executor = net_.executor();
    // Keys go to a scratch folder, which keeps the test away from the machine's real path
    // identities.
    env.paths = StatePaths::inFolder(dir_.path().string());
    auto h = newPathHost(name, env);
    EXPECT_TRUE(h) << h.error().text;
    made_.push_back(*h);
    return h->host;
  }
  // The peer id is separate from the addresses, so a test can dial the real listener while
  // expecting someone else.
  Result<libp2p::ConnectionPtr> dial(const libp2p::HostPtr& from, const libp2p::PeerId& as) {
    return net_.run(from->connect(as, listener_->listenAddrs(), libp2p::Clock::now() + 10s));
  }

  test::ScratchDir dir_{"path-host"};
  libp2p::test::LoopbackHosts net_;
  libp2p::HostPtr listener_;
  std::vector<PathHost> made_;
};

TEST_F(WssPaths, NatWssSkipsTheCertificateCheckButTheSecurityHandshakeProvesThePeer) {
  auto natWss = path("nat-wss");
  auto c = dial(natWss, listener_->id());
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ((*c)->remotePeer(), listener_->id());

  auto other = libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey());
  // A second host is used because the first already holds a connection to the listener.
  EXPECT_FALSE(dial(path("nat-wss"), other)) << "a listener under another id is refused";
}

TEST_F(WssPaths, RelayWssChecksTheCertificate) {
  auto c = dial(path("relay-wss"), listener_->id());
  ASSERT_FALSE(c);
  // The text ties the failure to the TLS step; a timeout or a refused port would not pass.
  EXPECT_NE(c.error().text.find("tls handshake"), std::string::npos) << c.error().text;
}

}  // namespace
}  // namespace zv::dialer
