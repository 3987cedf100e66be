// The libp2p WebSocket transport: /ws, /tls/ws (also written /wss) and /tls/sni/NAME/ws
// after /ip4, /ip6 or /dns* and /tcp. Connections are upgraded with Noise and yamux like TCP
// ones (the WebSocket is the byte pipe underneath).
//
// A /tls/ws listener serves the certificate it is given, or a fresh self-signed "localhost"
// one. Dialing verifies the server certificate (system roots, the DNS or SNI name) unless
// verifyCertificates is off; the libp2p handshake then authenticates the peer anyway.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "libp2p/net/transport.h"
#include "libp2p/websocket/certificate.h"
#include "libp2p/yamux/session.h"

namespace libp2p {

struct WebSocketTransportOptions {
  yamux::Config muxer;
  std::chrono::seconds handshakeTimeout{30};  // TLS + HTTP upgrade + libp2p upgrade, inbound
  bool verifyCertificates = true;
  std::optional<std::string> trustedRootPem;          // only this root, when set (tests)
  std::optional<websocket::TlsIdentity> certificate;  // for /tls/ws listeners
  bool reusePort = false;
};

std::shared_ptr<Transport> makeWebSocketTransport(TransportContext ctx,
                                                  WebSocketTransportOptions opts = {});

// What a WebSocket address means. Errors: kInvalid when it is not one.
struct WsAddr {
  Multiaddr host;  // /ip4|ip6|dns*/H/tcp/P
  bool tls = false;
  std::string sni;  // from /tls/sni/NAME, or the DNS name, or ""
  std::optional<PeerId> peer;
};
zv::Result<WsAddr> parseWsAddr(const Multiaddr& a);
bool isWsAddr(const Multiaddr& a);

}  // namespace libp2p
