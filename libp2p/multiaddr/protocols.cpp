/*
 * Holds the table of known protocols and finds entries by code or by text name with a linear scan.
 * The pointers handed out refer to static storage, so they stay valid for the whole run and must
 * not be freed.
 */
#include "libp2p/multiaddr/protocols.h"

#include <array>

namespace libp2p::multiaddr {
namespace {

// Keep the size equal to the number of rows: a larger one adds entries with code 0 and an empty
// name, which lookups would match.
constexpr std::array<ProtocolInfo, 19> kProtocols = {{
    {kIp4, "ip4", 32},
    {kTcp, "tcp", 16},
    {kDns, "dns", kVariableSize},
    {kDns4, "dns4", kVariableSize},
    {kDns6, "dns6", kVariableSize},
    {kDnsaddr, "dnsaddr", kVariableSize},
    {kUdp, "udp", 16},
    {kIp6, "ip6", 128},
    {kIp6zone, "ip6zone", kVariableSize},
    {kP2pCircuit, "p2p-circuit", 0},
    {kP2p, "p2p", kVariableSize},
    {kTls, "tls", 0},
    {kSni, "sni", kVariableSize},
    {kQuic, "quic", 0},
    {kQuicV1, "quic-v1", 0},
    {kWebtransport, "webtransport", 0},
    {kCerthash, "certhash", kVariableSize},
    {kWs, "ws", 0},
    {kWss, "wss", 0},
}};

}  // namespace

const ProtocolInfo* protocolByCode(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const ProtocolInfo* protocolByName(std::string_view name) {
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace libp2p::multiaddr
