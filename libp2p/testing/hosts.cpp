/*
 * Builds hosts that share one pool of threads and keeps a handle to each, so that one call can
 * close them all. listening() goes through make(), and connect() blocks its caller while the pool
 * runs the dial. Hosts close before the pool is joined, because that join waits for whatever work
 * they still have.
 */
#include "libp2p/testing/hosts.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>
#include <string>

namespace libp2p::test {

LoopbackHosts::LoopbackHosts(int threads) : runner_(threads) {}

LoopbackHosts::~LoopbackHosts() { close(); }

HostPtr LoopbackHosts::make(HostOptions options) {
  if (options.identity.empty()) {
    auto key = PrivateKey::generateEd25519();
    if (!key) throw std::runtime_error("host key: " + key.error().text);
    options.identity = std::move(*key);
  }
  auto h = Host::create(runner_.executor(), std::move(options));
  if (!h) throw std::runtime_error("make host: " + h.error().text);
  hosts_.push_back(*h);
  return *h;
}

HostPtr LoopbackHosts::listening(HostOptions options) {
  auto h = make(std::move(options));
  auto st = h->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")});
  if (!st) throw std::runtime_error("listen on loopback: " + st.error().text);
  return h;
}

zv::Result<ConnectionPtr> LoopbackHosts::connect(const HostPtr& from, const HostPtr& to) {
  return run(from->connect(to->id(), to->listenAddrs(), Clock::now() + std::chrono::seconds(10)));
}

void LoopbackHosts::close() {
  for (auto& h : hosts_) h->close();
  // A second call finds no hosts left, so the destructor may follow an explicit close().
  hosts_.clear();
  runner_.finish();
}

PeerId somePeer() { return PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey()); }

Multiaddr refusedAddr() {
  boost::asio::io_context io;
  // Port 0 gets a port that was free; closing the acceptor then leaves no listener on it.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
}

}  // namespace libp2p::test
