/*
 * Supplies the listener leg that adds a TLS WebSocket transport to the host and listens on all
 * IPv4 interfaces at the given port.
 */
#include "client/node/ws_leg.h"

#include <string>

#include "libp2p/websocket/websocket_transport.h"

namespace zv::node {

ListenerLeg webSocketLeg() {
  return {
      "https-shaped leg", true,
      [](libp2p::Host& host, int port, const tlsCertificate* cert) -> Status {
        // Without a certificate the leg fails before it changes the host.
        if (cert == nullptr) return makeError(Errc::kInvalid, "no certificate");
        auto addr =
            libp2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/" + std::to_string(port) + "/tls/ws");
        if (!addr) return std::move(addr).error();
        libp2p::WebSocketTransportOptions o;
        o.certificate = libp2p::websocket::TlsIdentity{cert->certPem, cert->keyPem};
        // The transport is added before listen, which needs one that handles /tls/ws addresses.
        host.addTransport(libp2p::makeWebSocketTransport(host.transportContext(), std::move(o)));
        return host.listen({*addr});
      }};
}

}  // namespace zv::node
