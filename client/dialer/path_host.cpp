/*
 * Builds and closes the libp2p host behind one dialer path. newPathHost checks the path name, gets
 * an identity from pathHostKey or generates a temporary one, and creates the host with the
 * transports that name calls for. It then listens and attaches the services that need a listening
 * host: the relay client first, then the reach service for nat. A failure after the host exists
 * closes it before the error is returned, so a caller owns either a complete PathHost or nothing.
 */
#include "client/dialer/path_host.h"

#include <fmt/format.h>

#include "client/dialer/path_names.h"
#include "client/node/identity_key.h"
#include "client/node/listener_host.h"
#include "core/proclog/proclog.h"
#include "libp2p/quic/transport.h"
#include "libp2p/transport/tcp_transport.h"
#include "libp2p/websocket/websocket_transport.h"

namespace zv::dialer {

void PathHost::close() {
  // The reach service runs on the host, so it is stopped while the host is still open. Both
  // pointers are tested because a half-built PathHost or a path without the service has them null.
  if (reach) reach->stop();
  if (host) host->close();
}

std::optional<libp2p::PrivateKey> pathHostKey(const std::string& name, const StatePaths& paths) {
  auto path = paths.path("path-" + name + ".key");
  if (!path) {
    proclog::Logf("[dialer] nowhere to keep state ({}); the {} channel gets a temporary identity",
                  path.error().text, name);
    return std::nullopt;
  }
  auto key = node::loadOrCreateKey(*path);
  if (!key) {
    proclog::Logf("[dialer] cannot keep an identity for the {} channel ({}); using a temporary one",
                  name, key.error().text);
    return std::nullopt;
  }
  return std::move(key).value();
}

Result<PathHost> newPathHost(const std::string& name, const PathHostEnv& env) {
  // The name becomes part of the key's file name below, so it is checked before anything touches
  // the state folder.
  if (!isPathName(name)) return makeError(Errc::kInvalid, unknownPathText(name));
  libp2p::HostOptions opts;
  if (auto key = pathHostKey(name, env.paths)) {
    opts.identity = std::move(*key);
  } else {
    auto fresh = libp2p::PrivateKey::generateEd25519();
    if (!fresh) return wrap(std::move(fresh).error(), "generate key");
    opts.identity = std::move(fresh).value();
  }
  opts.dialBackoff = true;
  const bool tcp = name == "relay-tcp" || name == "nat" || name == "lan";
  const bool quic = name == "relay-udp" || name == "nat" || name == "lan";
  const bool ws = name == "relay-wss" || name == "nat-wss";
  // TCP is an option of the host itself; QUIC and WebSocket are added after creation because they
  // are built from the host's own transport context.
  opts.tcp = tcp;
  auto made = libp2p::Host::create(env.executor, std::move(opts));
  if (!made) return std::move(made).error();
  PathHost out;
  out.host = std::move(made).value();
  libp2p::Host& h = *out.host;
  h.setAddrFilter(
      [](std::vector<libp2p::Multiaddr> a) { return node::dropBridgeAddrs(std::move(a)); });
  if (quic) h.addTransport(libp2p::quic::makeQuicTransport(h.transportContext()));
  if (ws) {
    libp2p::WebSocketTransportOptions w;
    // nat-wss dials the listener's own leg, whose certificate is self-signed; the Noise
    // handshake over the WebSocket proves the listener's peer id all the same.
    w.verifyCertificates = name != "nat-wss";
    h.addTransport(libp2p::makeWebSocketTransport(h.transportContext(), std::move(w)));
  }
  // The list stays empty for relay-wss and nat-wss, which dial out without accepting connections.
  // For nat and lan it holds two addresses, TCP and QUIC, each on a port the system picks.
  std::vector<libp2p::Multiaddr> listen;
  if (tcp) listen.push_back(libp2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value());
  if (quic) listen.push_back(libp2p::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1").value());
  if (auto st = h.listen(listen); !st) {
    h.close();
    return std::move(st).error();
  }
  if (name != "nat-wss") {
    libp2p::relay::ClientOptions r;
    r.log = env.relayLog;
    out.relayClient = libp2p::relay::Client::attach(out.host, std::move(r));
  }
  if (name == "nat") {
    if (!env.blocking || !env.ctx) {
      out.close();
      return makeError(Errc::kInvalid, "the nat path needs a blocking pool and a context");
    }
    // A copy, because env is const. The log hook and tag are overwritten, while the other options,
    // such as a test's gateway search, pass through.
    node::ListenerReachOptions reach = env.reach;
    reach.punch.log = env.punchLog;
    reach.logTag = "[dialer] path nat:";
    out.reach = node::startListenerReach(env.ctx, out.host, *env.blocking, std::move(reach));
  }
  return out;
}

}  // namespace zv::dialer
