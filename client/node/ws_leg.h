// The TLS WebSocket leg of the listener host: a WebSocket transport serving the certificate
// made for this run, listening on /ip4/0.0.0.0/tcp/W/tls/ws for the WebSocket port W. The
// host advertises the address like its others (through the bridge filter). A port that
// cannot be taken is the leg's error; the host goes on without it.
//
//   addListenerLeg(webSocketLeg());   // once, before the listener host is built
#pragma once

#include "client/node/listener_host.h"

namespace zv::node {

ListenerLeg webSocketLeg();

}  // namespace zv::node
