/*
 * Builds the JSON answer about one peer's links. linkAnswer collects the live connections of the
 * main host and then of the path hosts, fills one zvLinkConn for each from the connection and its
 * address text, and lets toJson write the row. It then adds the addresses known for the peer and
 * splits the last seen address into host and port. Nothing is kept between calls.
 */
#include "client/measure/link_facts.h"

#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <tuple>

#include "client/measure/peer_speedtest.h"
#include "libp2p/multiaddr/address_class.h"
#include "libp2p/multiaddr/protocols.h"
#include "libp2p/net/connection.h"

namespace zv::measure {

namespace mp = libp2p::multiaddr;

json::Json toJson(const zvLinkConn& c) {
  json::Json j = {{"kind", c.Kind}, {"addr", c.Addr}};
  // Empty texts are left out instead of being sent as "", so a reader must treat these keys as
  // optional; kind, addr and streams are present in every row.
  auto optional = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("ip", c.IP);
  optional("port", c.Port);
  optional("transport", c.Transport);
  optional("relay", c.Relay);
  optional("relay_name", c.RelayName);
  optional("relay_region", c.RelayRegion);
  optional("channel", c.Channel);
  // Zero means unknown and is left out. Ages are cut to whole seconds, so a connection opened 0.4
  // s ago has no "opened" key either.
  if (c.Opened != 0) j["opened"] = c.Opened;
  j["streams"] = c.Streams;
  return j;
}

std::string transportOf(std::string_view addr) {
  // Order matters because the search is by substring: "/quic" also occurs in "/quic-v1" and "/ws"
  // in "/wss", and WebSocket addresses contain "/tcp" as well. An address ending in "/tls/ws"
  // gives "ws" here, where legKind says "wss".
  static constexpr std::array<std::string_view, 5> kNames = {"quic-v1", "quic", "wss", "ws", "tcp"};
  for (auto name : kNames) {
    if (addr.find("/" + std::string(name)) != std::string_view::npos) return std::string(name);
  }
  return "";
}

std::pair<std::string, std::string> hostPortOf(const libp2p::Multiaddr& a) {
  // The order of the codes decides, not their order in the address. For
  // "/ip4/.../udp/4001/quic-v1" the port lookup finds no tcp value and falls back to udp, giving
  // "4001".
  auto first = [&a](std::initializer_list<mp::Code> codes) -> std::string {
    for (auto c : codes) {
      if (auto v = a.valueFor(c)) return *v;
    }
    return "";
  };
  return {first({mp::kIp4, mp::kIp6, mp::kDns4, mp::kDns}), first({mp::kTcp, mp::kUdp})};
}

json::Json linkAnswer(libp2p::Host& host, const libp2p::PeerId& peer, const RelayLabels& labels,
                      const std::pair<std::string, std::int64_t>& seen, WallTime now,
                      const std::vector<PathHost>& paths) {
  auto conns = json::Json::array();
  // Gathering the connections first lets one loop build the rows for both sources; the string is
  // the channel name, empty for the main host.
  std::vector<std::pair<std::string, libp2p::ConnectionPtr>> live;
  for (auto& c : host.connectionsToPeer(peer)) live.emplace_back("", std::move(c));
  for (const auto& p : paths) {
    if (!p.host) continue;
    for (auto& c : p.host->connectionsToPeer(peer)) live.emplace_back(p.name, std::move(c));
  }
  for (const auto& [channel, c] : live) {
    zvLinkConn row;
    row.Channel = channel;
    row.Addr = c->remoteAddr().toString();
    std::tie(row.Kind, row.Relay) = kindAndRelayOf(row.Addr);
    row.Transport = transportOf(row.Addr);
    std::tie(row.IP, row.Port) = hostPortOf(c->remoteAddr());
    // A relay missing from the labels leaves name and region empty, and toJson then omits those
    // keys.
    if (!row.Relay.empty()) {
      if (auto n = labels.names.find(row.Relay); n != labels.names.end()) row.RelayName = n->second;
      if (auto r = labels.regions.find(row.Relay); r != labels.regions.end())
        row.RelayRegion = r->second;
    }
    const auto opened = c->openedAt();
    // An unset open time, or one later than now, leaves Opened at 0, so a clock that was set back
    // cannot produce a negative age.
    if (opened.time_since_epoch().count() != 0 && opened <= now)
      row.Opened = std::chrono::duration_cast<std::chrono::seconds>(now - opened).count();
    row.Streams = static_cast<std::int64_t>(c->streamCount());
    conns.push_back(toJson(row));
  }
  auto addrs = json::Json::array();
  // Only the main host's peer store is read, not those of the path hosts. Circuit and loopback
  // addresses are skipped.
  for (const auto& a : host.peerStore().addrs(peer)) {
    auto text = a.toString();
    if (text.find("/p2p-circuit") != std::string::npos || libp2p::multiaddr::isLoopback(a))
      continue;
    addrs.push_back(std::move(text));
  }
  std::string seenIP, seenPort;
  if (!seen.first.empty()) {
    // If the text does not parse as a multiaddr, the answer still carries it as seen_addr, with
    // empty IP and port.
    if (auto a = libp2p::Multiaddr::parse(seen.first)) std::tie(seenIP, seenPort) = hostPortOf(*a);
  }
  return {{"peer", peer.toBase58()}, {"conns", std::move(conns)}, {"addrs", std::move(addrs)},
          {"seen_addr", seen.first}, {"seen_ip", seenIP},         {"seen_port", seenPort},
          {"seen_age", seen.second}};
}

}  // namespace zv::measure
