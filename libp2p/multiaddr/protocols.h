// The multiaddr protocols this stack knows: code, text name and value size.
#pragma once

#include <cstdint>
#include <string_view>

namespace libp2p::multiaddr {

enum Code : std::uint32_t {
  kIp4 = 0x04,
  kTcp = 0x06,
  kDns = 0x35,
  kDns4 = 0x36,
  kDns6 = 0x37,
  kDnsaddr = 0x38,
  kUdp = 0x0111,
  kIp6 = 0x29,
  kIp6zone = 0x2a,
  kP2pCircuit = 0x0122,
  kP2p = 0x01a5,
  kTls = 0x01c0,
  kSni = 0x01c1,
  kQuic = 0x01cc,
  kQuicV1 = 0x01cd,
  kWebtransport = 0x01d1,
  kCerthash = 0x01d2,
  kWs = 0x01dd,
  kWss = 0x01de,
};

struct ProtocolInfo {
  std::uint32_t code;
  std::string_view name;
  // Value size in bits: 0 for no value, kVariableSize for a varint-length-prefixed value.
  int sizeBits;
};
inline constexpr int kVariableSize = -1;

// nullptr when unknown. byName also accepts "ipfs" as the old name of p2p.
const ProtocolInfo* protocolByCode(std::uint64_t code);
const ProtocolInfo* protocolByName(std::string_view name);

}  // namespace libp2p::multiaddr
