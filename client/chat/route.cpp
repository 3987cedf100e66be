#include "client/chat/route.h"

#include "client/chat/chat_log.h"
#include "libp2p/net/connection.h"
#include "p2p/base/p2p.h"

namespace zv::chat {

std::string relayOfAddr(std::string_view remoteAddr) {
  const auto circuit = remoteAddr.find("/p2p-circuit");
  if (circuit == std::string_view::npos) return {};
  const std::string_view before = remoteAddr.substr(0, circuit);
  const auto p2p = before.rfind("/p2p/");
  if (p2p == std::string_view::npos) return {};
  return std::string(before.substr(p2p + 5));
}

std::string describeChatRoute(const libp2p::Stream& s,
                              const std::map<std::string, std::string>& relayNames) {
  const auto conn = s.connection();
  if (!conn) return {};
  if (!p2p::IsRelayConn(*conn)) return "direct";
  const std::string relay = relayOfAddr(conn->remoteAddr().toString());
  if (relay.empty()) return "relayed";
  if (auto it = relayNames.find(relay); it != relayNames.end() && !it->second.empty()) {
    return "relayed via " + it->second;
  }
  return "relayed via " + std::string(shortPeer(relay));
}

}  // namespace zv::chat
