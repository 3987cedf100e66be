// The QUIC half of the memory soak (scripts/soak-quic.sh): a listener that echoes streams, and
// a dialer that opens and closes connections to it one after another.
//   quic_soak listen            prints the listener's address (with /p2p/ID) and serves
//                               until standard input closes
//   quic_soak dial ADDR COUNT [fresh]
//                               COUNT times: connect, echo one small message, close; waits
//                               for each connection to be gone before the next. With
//                               "fresh", every connection comes from a new peer (a host
//                               with an identity of its own), as a listener on the network
//                               sees it; without, all come from one peer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "libp2p/host/host.h"
#include "libp2p/quic/transport.h"
#include "libp2p/testing/runner.h"
#include "libp2p/testing/streams.h"

namespace {

using namespace libp2p;
using namespace std::chrono_literals;

HostPtr makeHost(test::Runner& r) {
  HostOptions o;
  o.identity = *PrivateKey::generateEd25519();
  auto h = Host::create(r.executor(), o);
  if (!h) {
    std::fprintf(stderr, "quic_soak: %s\n", h.error().text.c_str());
    std::exit(1);
  }
  (*h)->addTransport(quic::makeQuicTransport((*h)->transportContext()));
  return *h;
}

int listen() {
  test::Runner r(2);
  auto h = makeHost(r);
  h->setStreamHandler(std::string(test::kEchoProtocol), test::echo);
  if (auto st = h->listen({*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")}); !st) {
    std::fprintf(stderr, "quic_soak listen: %s\n", st.error().text.c_str());
    return 1;
  }
  std::printf("%s/p2p/%s\n", h->listenAddrs().at(0).toString().c_str(), h->id().toBase58().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  h->close();
  r.finish();
  return 0;
}

int dial(const std::string& text, long count, bool fresh) {
  auto addr = Multiaddr::parse(text);
  auto peer = addr ? addr->peerId() : std::nullopt;
  if (!addr || !peer) {
    std::fprintf(stderr, "quic_soak dial: not an address with /p2p/ID: %s\n", text.c_str());
    return 2;
  }
  test::Runner r(2);
  auto h = makeHost(r);
  const Bytes message = test::pattern(1000, 1);
  for (long i = 0; i < count; ++i) {
    if (fresh && i > 0) {
      h->close();
      h = makeHost(r);
    }
    auto c = r.run(h->connect(*peer, {addr->withoutPeerId()}, Clock::now() + 10s));
    if (!c) {
      std::fprintf(stderr, "quic_soak dial %ld: %s\n", i, c.error().text.c_str());
      return 1;
    }
    auto outcome = r.run(test::echoOutcome(h, *peer, message));
    if (outcome != "ok") {
      std::fprintf(stderr, "quic_soak echo %ld: %s\n", i, outcome.c_str());
      return 1;
    }
    h->closePeer(*peer);
    while (!h->connectionsToPeer(*peer).empty()) std::this_thread::sleep_for(1ms);
  }
  h->close();
  r.finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen" && argc == 2) return listen();
  const bool fresh = argc == 5 && std::string(argv[4]) == "fresh";
  if (mode == "dial" && (argc == 4 || fresh)) return dial(argv[2], std::atol(argv[3]), fresh);
  std::fprintf(stderr, "usage: quic_soak listen | quic_soak dial ADDR COUNT [fresh]\n");
  return 2;
}
