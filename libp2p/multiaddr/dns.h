// Blocking DNS resolution of /dns, /dns4 and /dns6 addresses with getaddrinfo. The first
// component is replaced by each resolved ip4/ip6 address (dns4: IPv4 only, dns6: IPv6 only,
// dns: both), the rest of the address is kept. Addresses that do not start with a DNS
// component are returned unchanged (as a one-element list). Run it off any event loop
// thread: it blocks for as long as the system resolver takes.
#pragma once

#include <vector>

#include "core/base/result.h"
#include "libp2p/multiaddr/multiaddr.h"

namespace libp2p::multiaddr {

// Errors: kNotFound "resolve NAME: <reason>" when the lookup fails or finds no address of
// the wanted family; kUnsupported for /dnsaddr (TXT records are not resolved).
zv::Result<std::vector<Multiaddr>> resolveDns(const Multiaddr& a);

}  // namespace libp2p::multiaddr
