/*
 * Sorts multiaddrs into address classes by the IP they start with. leadingIp brings IPv4 and IPv6
 * into one 16-byte form, and small range tests on those bytes give the answer; isCircuit alone
 * skips this and looks for a component instead. An address with no leading IP is false for all the
 * IP classes. Public is defined by exclusion, so a range added to privateIp or unroutableIp stops
 * being public without further change.
 */
#include "libp2p/multiaddr/address_class.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace libp2p::multiaddr {
namespace {

// The address's IP in 16-byte form (IPv4 as ::ffff:a.b.c.d), from its first component that
// is not ip6zone.
std::optional<std::array<std::uint8_t, 16>> leadingIp(const Multiaddr& a) {
  for (const auto& c : a.components()) {
    if (c.code() == kIp6zone) continue;
    std::array<std::uint8_t, 16> ip{};
    if (c.code() == kIp4) {
      ip[10] = ip[11] = 0xff;
      std::memcpy(ip.data() + 12, c.value.data(), 4);
      return ip;
    }
    if (c.code() == kIp6) {
      std::memcpy(ip.data(), c.value.data(), 16);
      return ip;
    }
    // The first component other than ip6zone decides, so an address starting with a DNS name has
    // no IP here even if an ip4 component follows later.
    return std::nullopt;
  }
  return std::nullopt;
}

// A simulated internet (the network-namespace test) numbers its public side from the IPv4
// documentation ranges; ZV_P2P_DOC_ADDRS_PUBLIC=1 makes them count as public there.
bool documentationIsPublic() {
  // The variable is read once, at the first call; changing the environment afterwards has no
  // effect in this process.
  static const bool on = [] {
    const char* v = std::getenv("ZV_P2P_DOC_ADDRS_PUBLIC");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

bool isV4(const std::array<std::uint8_t, 16>& ip) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kMapped, 12) == 0;
}

// True when the first `bits` bits of ip equal those of prefix.
bool inPrefix(const std::uint8_t* ip, std::initializer_list<std::uint8_t> prefix, int bits) {
  const std::uint8_t* p = prefix.begin();
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // For 172.16/12 the first round compares all of 172; the second has 4 bits left and mask 0xf0,
    // so 16 to 31 match.
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    // Prefix bytes left out count as zero: {0x01, 0x00} with 64 bits also demands that bytes 2 to
    // 7 are zero.
    const std::uint8_t want = static_cast<std::size_t>(i) < prefix.size() ? p[i] : 0;
    if ((ip[i] & mask) != (want & mask)) return false;
  }
  return true;
}

bool v4In(const std::array<std::uint8_t, 16>& ip, std::initializer_list<std::uint8_t> prefix,
          int bits) {
  return inPrefix(ip.data() + 12, prefix, bits);
}

bool loopbackIp(const std::array<std::uint8_t, 16>& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr std::uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), kLoop, 16) == 0;
}

bool linkLocalIp(const std::array<std::uint8_t, 16>& ip) {
  if (isV4(ip)) return v4In(ip, {169, 254}, 16);
  return inPrefix(ip.data(), {0xfe, 0x80}, 10);
}

bool unspecifiedIp(const std::array<std::uint8_t, 16>& ip) {
  const std::size_t from = isV4(ip) ? 12 : 0;
  for (std::size_t i = from; i < 16; ++i) {
    if (ip[i]) return false;
  }
  return true;
}

bool privateIp(const std::array<std::uint8_t, 16>& ip) {
  if (loopbackIp(ip) || linkLocalIp(ip)) return true;
  if (isV4(ip)) {
    return v4In(ip, {10}, 8) || v4In(ip, {172, 16}, 12) || v4In(ip, {192, 168}, 16) ||
           v4In(ip, {100, 64}, 10);
  }
  return inPrefix(ip.data(), {0xfc}, 7);
}

// Ranges that are neither private nor reachable on the public internet.
bool unroutableIp(const std::array<std::uint8_t, 16>& ip) {
  if (unspecifiedIp(ip)) return true;
  if (isV4(ip)) {
    // Must come before the list below, which names the same three ranges. The IPv6 documentation
    // range is not affected by the switch.
    if (documentationIsPublic() &&
        (v4In(ip, {192, 0, 2}, 24) || v4In(ip, {198, 51, 100}, 24) || v4In(ip, {203, 0, 113}, 24)))
      return false;
    return v4In(ip, {0}, 8) || v4In(ip, {192, 0, 0}, 24) || v4In(ip, {192, 0, 2}, 24) ||
           v4In(ip, {198, 18}, 15) || v4In(ip, {198, 51, 100}, 24) || v4In(ip, {203, 0, 113}, 24) ||
           v4In(ip, {224}, 4) || v4In(ip, {240}, 4);
  }
  return inPrefix(ip.data(), {0xff}, 8) ||                     // multicast
         inPrefix(ip.data(), {0x20, 0x01, 0x0d, 0xb8}, 32) ||  // documentation
         inPrefix(ip.data(), {0x01, 0x00}, 64);                // discard
}

}  // namespace

bool isLoopback(const Multiaddr& a) {
  auto ip = leadingIp(a);
  return ip && loopbackIp(*ip);
}

bool isPrivate(const Multiaddr& a) {
  auto ip = leadingIp(a);
  return ip && privateIp(*ip);
}

bool isLinkLocal(const Multiaddr& a) {
  auto ip = leadingIp(a);
  return ip && linkLocalIp(*ip);
}

bool isUnspecified(const Multiaddr& a) {
  auto ip = leadingIp(a);
  return ip && unspecifiedIp(*ip);
}

bool isPublic(const Multiaddr& a) {
  auto ip = leadingIp(a);
  // Not the opposite of isPrivate: an address without a leading IP, or with a reserved one, is
  // neither.
  return ip && !privateIp(*ip) && !unroutableIp(*ip);
}

bool isCircuit(const Multiaddr& a) { return a.hasProtocol(kP2pCircuit); }

}  // namespace libp2p::multiaddr
