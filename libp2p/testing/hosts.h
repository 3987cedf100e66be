// Hosts for the stack's tests, each with a fresh identity, run on a shared thread pool and
// closed together at the end of the test.
//
//   test::LoopbackHosts net_;  // a fixture member, declared before those that hold its hosts
//   auto a = net_.listening(), b = net_.listening();
//   b->setStreamHandler(std::string(test::kEchoProtocol), test::echo);
//   auto c = net_.run(a->connect(b->id(), b->listenAddrs(), Clock::now() + 10s));
//
// A host that cannot be made or cannot listen ends the test: make() and listening() throw
// with the error's text, which GoogleTest reports as the failure.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "libp2p/host/host.h"
#include "libp2p/testing/runner.h"

namespace libp2p::test {

class LoopbackHosts {
 public:
  explicit LoopbackHosts(int threads = 3);
  // Calls close().
  ~LoopbackHosts();

  // A host that is not listening yet; `options.identity` is a fresh Ed25519 key when
  // it holds none.
  HostPtr make(HostOptions options = {});
  // make(), listening on TCP at 127.0.0.1 with a port of the system's choice.
  HostPtr listening(HostOptions options = {});

  // Connects `from` to `to` at the addresses `to` listens on (10 s allowed).
  zv::Result<ConnectionPtr> connect(const HostPtr& from, const HostPtr& to);

  Runner& runner() { return runner_; }
  boost::asio::any_io_executor executor() const { return runner_.executor(); }
  template <class T>
  T run(Task<T> task) {
    return runner_.run(std::move(task));
  }

  // Closes every host made here, then lets the pool run out of work and joins it
  // (Runner::finish). A fixture that must stop services first calls it in TearDown().
  void close();

 private:
  Runner runner_;
  std::vector<HostPtr> hosts_;
};

// A Notifiee with one callback set, e.g. notifiee(&Notifiee::connected, [&](auto& c) {...}).
template <class F>
Notifiee notifiee(std::function<void(const ConnectionPtr&)> Notifiee::*field, F f) {
  Notifiee n;
  n.*field = std::move(f);
  return n;
}

// The peer id of a fresh Ed25519 identity.
PeerId somePeer();

// A loopback TCP address nobody listens on: dials to it are refused at once.
Multiaddr refusedAddr();

}  // namespace libp2p::test
