/*
 * Sorts connections by their address text: a relayed one goes to its relay's tally, a direct one
 * to its transport's. The relay tally feeds `uiRows`, and the host overload reduces open
 * connections to text and calls the other one.
 */
#include "client/presence/relays_answer.h"

#include <map>
#include <nlohmann/json.hpp>

namespace zv::presence {

json::Json relaysAnswer(const std::vector<ConnView>& conns, const RelayHolds* holds,
                        const std::set<std::string>& signalIds) {
  std::set<std::string> infra = signalIds;
  if (holds) {
    for (auto& id : holds->heldIDs()) infra.insert(id);
  }
  std::map<std::string, std::int64_t> circuits;
  std::map<std::string, std::int64_t> direct;
  for (const auto& c : conns) {
    const std::string& a = c.remoteAddr;
    if (const auto circ = a.find("/p2p-circuit"); circ != std::string::npos) {
      // For "/p2p/R/p2p-circuit/p2p/B" the search runs backwards from the circuit marker, so the
      // key is the relay R and not the far peer B.
      const auto p2p = a.rfind("/p2p/", circ);
      if (p2p != std::string::npos) ++circuits[a.substr(p2p + 5, circ - p2p - 5)];
      continue;
    }
    if (infra.count(c.remotePeer)) continue;
    // The order matters: a websocket address such as "/tcp/443/ws" also contains "/tcp/" and would
    // be counted as TCP if that were tested first.
    if (a.find("/ws") != std::string::npos) {
      ++direct["WSS"];
    } else if (a.find("/quic") != std::string::npos) {
      ++direct["QUIC"];
    } else if (a.find("/tcp/") != std::string::npos) {
      ++direct["TCP"];
    }
  }
  json::Json out = json::Json::object();
  if (holds) {
    out["relays"] = json::Json::array();
    for (const auto& row : holds->uiRows(&circuits)) out["relays"].push_back(toJson(row));
  } else {
    out["relays"] = nullptr;
  }
  out["direct"] = json::Json::object();
  for (const auto& [k, n] : direct) out["direct"][k] = n;
  return out;
}

json::Json relaysAnswer(const libp2p::Host& host, const RelayHolds* holds,
                        const std::set<std::string>& signalIds) {
  std::vector<ConnView> conns;
  for (const auto& c : host.connections()) {
    if (c->isClosed()) continue;
    conns.push_back({c->remoteAddr().toString(), c->remotePeer().toBase58()});
  }
  return relaysAnswer(conns, holds, signalIds);
}

}  // namespace zv::presence
