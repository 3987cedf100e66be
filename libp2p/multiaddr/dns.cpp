/*
 * Turns an address that starts with a DNS name into one address per IP the system resolver
 * returns. The components after the name are rebuilt once as a suffix, which is then appended to
 * each resolved IP. The lookup blocks the calling thread, and the result is never an empty list:
 * no usable address is an error.
 */
#include "libp2p/multiaddr/dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace libp2p::multiaddr {

zv::Result<std::vector<Multiaddr>> resolveDns(const Multiaddr& a) {
  const auto comps = a.components();
  if (comps.empty()) return zv::makeError(zv::Errc::kInvalid, "resolve: empty multiaddr");
  const auto& first = comps.front();
  const std::uint32_t code = first.code();
  if (code == kDnsaddr) {
    return zv::makeError(zv::Errc::kUnsupported,
                         "resolve " + first.valueText() + ": dnsaddr resolution is not supported");
  }
  if (code != kDns && code != kDns4 && code != kDns6) return std::vector<Multiaddr>{a};

  const std::string name = first.valueText();
  addrinfo hints{};
  hints.ai_family = code == kDns4 ? AF_INET : code == kDns6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return zv::makeError(zv::Errc::kNotFound, "resolve " + name + ": " + gai_strerror(rc));
  }
  // Created only after a successful lookup, it frees the result list on each return path below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // The rest of the address after the DNS component.
  Multiaddr rest;
  // Starts at 1 to leave out the name: /dns4/host/tcp/80 gives /tcp/80. A name with nothing after
  // it leaves rest empty.
  for (std::size_t i = 1; i < comps.size(); ++i) {
    auto c = Multiaddr::fromComponent(comps[i].code(), comps[i].valueText());
    if (!c) return zv::wrap(std::move(c).error(), "resolve " + name);
    rest = rest.encapsulate(*c);
  }

  std::vector<Multiaddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Bytes ip;
    std::uint32_t ipCode = 0;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      ip.assign(p, p + 4);
      ipCode = kIp4;
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      ip.assign(p, p + 16);
      ipCode = kIp6;
    } else {
      continue;
    }
    Bytes wire;
    // One byte is the whole varint only because both IP codes are below 128; a larger code would
    // need varint encoding.
    wire.push_back(static_cast<std::uint8_t>(ipCode));
    append(wire, ip);
    auto head = Multiaddr::fromBytes(wire);
    if (!head) continue;
    Multiaddr full = head->encapsulate(rest);
    bool seen = false;
    // Repeated addresses are dropped while the resolver's order is kept, so the first result stays
    // first.
    for (const auto& m : out) seen = seen || m == full;
    if (!seen) out.push_back(std::move(full));
  }
  if (out.empty()) {
    return zv::makeError(zv::Errc::kNotFound, "resolve " + name + ": no address found");
  }
  return out;
}

}  // namespace libp2p::multiaddr
