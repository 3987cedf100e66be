/*
 * Sorts a peer's multiaddresses into the sets that outbound paths may dial, and tells whether a
 * peer is reached without a relay. Private addresses are recognised from parsed components, while
 * the wire of a relay leg is found by searching the address text up to the circuit marker.
 * dialAddrs() builds on both kinds of test, and nothing here keeps state between calls.
 */
#include "p2p/base/addr_classes.h"

#include "libp2p/multiaddr/address_class.h"
#include "p2p/base/p2p.h"

namespace zv::p2p {
namespace {

namespace ma = libp2p::multiaddr;

std::string relayLeg(const libp2p::Multiaddr& a) {
  std::string text = a.toString();
  // Cutting here keeps whatever follows the circuit marker from being taken for the relay's own
  // wire.
  if (auto at = text.find("/p2p-circuit"); at != std::string::npos) text.resize(at);
  return text;
}

bool legHas(const libp2p::Multiaddr& a, std::string_view what) {
  return relayLeg(a).find(what) != std::string::npos;
}

bool localhostName(std::string_view name) {
  // The leading dot matters: "box.localhost" matches, but "mylocalhost" does not.
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace

bool isLanAddr(const libp2p::Multiaddr& a) {
  // In a circuit the leading IP belongs to the relay, so a private one says nothing about the
  // listener being on this network.
  if (ma::isCircuit(a)) return false;
  bool privateAddr = false;
  for (const auto& c : a.components()) {
    if (c.code() == ma::kIp6zone) continue;
    switch (c.code()) {
      case ma::kIp4:
      case ma::kIp6:
        privateAddr = ma::isPrivate(a);
        break;
      case ma::kDns:
      case ma::kDns4:
      case ma::kDns6:
      case ma::kDnsaddr:
        privateAddr = localhostName(c.valueText());
        break;
      default:
        break;
    }
    // Ends the loop, where the breaks above only leave the switch. So the first component that is
    // not a zone decides alone: "/ip6zone/eth0/ip6/fe80::1" skips the zone and is judged at ip6.
    break;
  }
  return privateAddr && !ma::isLoopback(a);
}

// The substring also matches "/quic-v1".
bool circuitLegIsQUIC(const libp2p::Multiaddr& a) { return legHas(a, "/quic"); }
bool circuitLegIsWS(const libp2p::Multiaddr& a) { return legHas(a, "/ws"); }

std::vector<libp2p::Multiaddr> dialAddrs(std::string_view path,
                                         const std::vector<libp2p::Multiaddr>& addrs) {
  auto keep = [path](const libp2p::Multiaddr& a) {
    const bool circuit = ma::isCircuit(a);
    if (path == "lan") return isLanAddr(a);
    // This set is the union of relay-tcp and relay-udp, so an address picked here is picked by
    // exactly one of those two as well.
    if (path == "nat") return circuit && !circuitLegIsWS(a);
    if (path == "nat-wss")
      return !circuit && a.toString().find("/ws") != std::string::npos && !ma::isLoopback(a);
    if (path == "relay-tcp") return circuit && !circuitLegIsWS(a) && !circuitLegIsQUIC(a);
    if (path == "relay-udp") return circuit && !circuitLegIsWS(a) && circuitLegIsQUIC(a);
    if (path == "relay-wss") return circuit && circuitLegIsWS(a);
    return false;
  };
  std::vector<libp2p::Multiaddr> out;
  for (const auto& a : addrs) {
    if (keep(a)) out.push_back(a);
  }
  return out;
}

std::vector<libp2p::Multiaddr> directAddrs(const std::vector<libp2p::Multiaddr>& addrs) {
  std::vector<libp2p::Multiaddr> out;
  for (const auto& a : addrs) {
    if (!ma::isCircuit(a) && !ma::isLoopback(a)) out.push_back(a);
  }
  return out;
}

bool hasDirectConn(const libp2p::Host& host, const libp2p::PeerId& peer) {
  for (const auto& c : host.connectionsToPeer(peer)) {
    // One connection without a relay is enough, even beside relayed ones; with no connections the
    // loop falls through to false.
    if (!IsRelayConn(*c)) return true;
  }
  return false;
}

}  // namespace zv::p2p
