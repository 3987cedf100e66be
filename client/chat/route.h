// `describeChatRoute`: how a chat line travelled, as the conversation shows it: "direct",
// "relayed", or "relayed via " and the relay's display name (else the last 10 characters of
// its peer id). Pure functions; any thread may call them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "libp2p/net/stream.h"

namespace zv::chat {

// The relay of a circuit address: the peer id after the last "/p2p/" in front of
// "/p2p-circuit"; "" when there is none.
std::string relayOfAddr(std::string_view remoteAddr);

// The route of a stream; "" for a stream without a connection. `relayNames` are the display
// names of known relays by peer id.
std::string describeChatRoute(const libp2p::Stream& s,
                              const std::map<std::string, std::string>& relayNames);

}  // namespace zv::chat
