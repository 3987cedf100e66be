/*
 * Measures upload and download speed to a relay over one chosen wire. measureOneRelayLegOver
 * narrows the announced addresses to that wire, then hands them to probeAt, which builds a
 * throwaway host through the factory, connects, opens one timed-test stream and uploads before it
 * downloads. A failing step ends the probe at once, with an error that names the step and the
 * wire. Probes share no state: host, stream and deadlines belong to one coroutine run.
 */
#include "client/measure/leg_probe.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "client/measure/measure_handlers.h"
#include "client/stats/stream_watch.h"
#include "libp2p/multiaddr/protocols.h"
#include "libp2p/quic/transport.h"
#include "libp2p/websocket/websocket_transport.h"
#include "p2p/speedwire/speedwire.h"

namespace zv::measure {

std::string legKind(std::string_view a) {
  auto has = [&](std::string_view x) { return a.find(x) != std::string_view::npos; };
  if (a.empty()) return "";
  // Both TLS forms contain "/ws" themselves, so they must be tested before the plain check:
  // "/dns4/.../tcp/443/tls/ws" has to give "wss", not "ws".
  if (has("/tls/ws") || has("/wss")) return "wss";
  if (has("/quic")) return "udp";
  if (has("/ws")) return "ws";
  // Whatever carries none of the marks above counts as tcp, even a text that has no "/tcp" in it.
  return "tcp";
}

namespace {

bool isLoopback(const libp2p::Multiaddr& m) {
  for (const auto& c : m.components()) {
    // The first IP component decides, and the whole 127.x.x.x range counts. An address that has
    // only a DNS name falls through to false.
    if (c.code() == libp2p::multiaddr::kIp4) return c.valueText().rfind("127.", 0) == 0;
    if (c.code() == libp2p::multiaddr::kIp6) return c.valueText() == "::1";
  }
  return false;
}

class HostCloser {
 public:
  explicit HostCloser(libp2p::HostPtr h) : h_(std::move(h)) {}
  // Closing in the destructor covers each co_return of the coroutine that owns the guard. Copies
  // are deleted so that two guards cannot both close one host.
  ~HostCloser() { h_->close(); }
  HostCloser(const HostCloser&) = delete;
  HostCloser& operator=(const HostCloser&) = delete;

 private:
  libp2p::HostPtr h_;
};

// How each step of a probe wraps its failure.
constexpr std::string_view kBuildStep = "build a {} probe host";
constexpr std::string_view kConnectStep = "connect over {}";
constexpr std::string_view kOpenStep = "open the {} leg stream";
constexpr std::string_view kUploadStep = "{} upload";
constexpr std::string_view kDownloadStep = "{} download";

// The wrapping text of a probe step ("connect over tcp").
std::string ctxText(std::string_view pattern, const std::string& wire) {
  return fmt::format(fmt::runtime(pattern), wire);
}

// Only "udp" is renamed, to "quic"; "tcp" and "wss" pass through. The result may point into the
// argument, so the wire text must outlive it.
std::string_view transportOf(std::string_view wire) { return wire == "udp" ? "quic" : wire; }

}  // namespace

std::vector<libp2p::Multiaddr> relayWireAddrs(const std::vector<libp2p::Multiaddr>& addrs,
                                              std::string_view wire) {
  std::vector<libp2p::Multiaddr> out;
  for (const auto& a : addrs) {
    // The circuit check is needed because a relayed address still matches a wire by its text:
    // "/ip4/.../tcp/4001/p2p/.../p2p-circuit" reads as "tcp", but it leads through another relay.
    if (a.hasProtocol(libp2p::multiaddr::kP2pCircuit) || isLoopback(a)) continue;
    if (legKind(a.toString()) == wire) out.push_back(a);
  }
  return out;
}

Error errNoWireAddr() { return makeError(Errc::kNotFound, std::string(kErrNoWireAddr)); }
// Both kind and text must match exactly. A step prefix in front of the text would break the match,
// which is why this error is handed on unwrapped.
bool isNoWireAddr(const Error& e) { return e.kind == Errc::kNotFound && e.text == kErrNoWireAddr; }

Result<libp2p::HostPtr> pperfHostInsecure(boost::asio::any_io_executor ex,
                                          std::string_view transport) {
  // Names here are transports, not wires: "udp" is refused, and transportOf must have turned it
  // into "quic" first.
  if (transport != "tcp" && transport != "quic" && transport != "wss")
    return makeError(Errc::kUnsupported, fmt::format("no {} transport in this build", transport));
  auto key = libp2p::PrivateKey::generateEd25519();
  if (!key) return key.error();
  libp2p::HostOptions o;
  o.identity = std::move(*key);
  // TCP is chosen when the host is created, while the other two transports are added afterwards
  // because they are built from the finished host's transport context.
  o.tcp = transport == "tcp";
  auto host = libp2p::Host::create(std::move(ex), std::move(o));
  if (!host) return host.error();
  // Without a listening endpoint the QUIC transport dials from an ephemeral port.
  if (transport == "quic")
    (*host)->addTransport(libp2p::quic::makeQuicTransport((*host)->transportContext()));
  // Relays serve self-signed certificates on their TLS WebSocket port; the libp2p handshake
  // authenticates the relay, so the certificate is not checked.
  if (transport == "wss") {
    libp2p::WebSocketTransportOptions ws;
    ws.verifyCertificates = false;
    (*host)->addTransport(libp2p::makeWebSocketTransport((*host)->transportContext(), ws));
  }
  return host;
}

libp2p::Task<Result<LegSpeeds>> measureOneRelayLegOver(ContextPtr ctx, const HeldRelay& relay,
                                                       std::string_view wire,
                                                       ProbeHostFactory factory,
                                                       ProbeLimits limits) {
  auto addrs = relayWireAddrs(relay.addrs, wire);
  if (addrs.empty()) co_return errNoWireAddr();
  // probeAt takes the id, addresses and wire by value, so its frame holds no reference to the
  // caller's HeldRelay while it is suspended.
  co_return co_await probeAt(std::move(ctx), relay.id, std::move(addrs), std::string(wire),
                             std::move(factory), limits);
}

libp2p::Task<Result<LegSpeeds>> probeAt(ContextPtr ctx, libp2p::PeerId relay,
                                        std::vector<libp2p::Multiaddr> addrs, std::string wire,
                                        ProbeHostFactory factory, ProbeLimits limits) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto built = factory(ex, transportOf(wire));
  if (!built) co_return wrap(built.error(), ctxText(kBuildStep, wire));
  libp2p::HostPtr host = *built;
  // The probe host goes away with this measurement, whatever step ends it.
  HostCloser closer(host);

  // Dialing has a limit of its own. The test deadline below is computed only after it, so a dial
  // of 15 s takes nothing from the default 60 s.
  auto conn = co_await host->connect(relay, addrs, libp2p::Clock::now() + limits.connect);
  if (!conn) co_return wrap(conn.error(), ctxText(kConnectStep, wire));

  // One deadline spans opening the stream and both transfers; limits.each then sets the length of
  // a single direction.
  const auto deadline = libp2p::Clock::now() + limits.test;
  std::vector<std::string> protocols;  // only the timed test: a probe has no fallback
  protocols.emplace_back(kSpeedTestTimed);
  libp2p::NewStreamOptions opts;
  opts.deadline = deadline;
  auto s = co_await host->newStream(relay, std::move(protocols), opts);
  if (!s) co_return wrap(s.error(), ctxText(kOpenStep, wire));
  libp2p::StreamPtr stream = *s;
  // Locals are destroyed in reverse order: streamCloser, then watch, then the host's closer. The
  // stream is therefore finished with while its host is still open, so keep this order of
  // declarations.
  stats::StreamWatch watch(ex, stream, deadline, ctx);
  stats::StreamCloser streamCloser(stream);

  auto up = co_await speedwire::Upload(*stream, limits.each, nullptr);
  if (!up) co_return wrap(up.error(), ctxText(kUploadStep, wire));
  // The directions run one after the other so that they do not compete for bandwidth. If this one
  // fails the upload figure is dropped too, since a result carries both.
  auto down = co_await speedwire::Download(*stream, limits.each, nullptr);
  if (!down) co_return wrap(down.error(), ctxText(kDownloadStep, wire));
  co_return LegSpeeds{up->MiBPerSec(), down->MiBPerSec()};
}

}  // namespace zv::measure
