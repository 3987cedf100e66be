// Classes of IP addresses in multiaddrs. Each looks at the first component that is not
// "ip6zone"; addresses that do not start with ip4/ip6 are none of these (all return false).
//   loopback:    127.0.0.0/8, ::1
//   private:     RFC 1918 (10/8, 172.16/12, 192.168/16), 100.64/10 (CGNAT), 169.254/16,
//                loopback, fc00::/7, fe80::/10
//   unspecified: 0.0.0.0, ::
//   public:      ip4/ip6 that is none of the above and not multicast, broadcast,
//                documentation or otherwise reserved.
// Pure functions.
#pragma once

#include "libp2p/multiaddr/multiaddr.h"

namespace libp2p::multiaddr {

bool isLoopback(const Multiaddr& a);
bool isPrivate(const Multiaddr& a);
bool isLinkLocal(const Multiaddr& a);
bool isUnspecified(const Multiaddr& a);
bool isPublic(const Multiaddr& a);
bool isCircuit(const Multiaddr& a);  // has a p2p-circuit component

}  // namespace libp2p::multiaddr
