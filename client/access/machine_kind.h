// Machine kinds, the remote address a user came from, and this machine's OS label.
// Plain functions; describeOS reads only what the build targets.
#pragma once

#include <string>
#include <string_view>

namespace zv::access {

// "Windows", "macOS", "Linux", or the first word of the text a dialer sent ("" for none).
std::string kindFromOS(std::string_view os);

// "browser · Android", "browser · iOS", "browser · Windows", "browser · macOS",
// "browser · Linux" or "browser".
std::string kindFromUserAgent(std::string_view userAgent);

// The host part of an HTTP remote address ("192.0.2.7:5000", "[::1]:80"), or the whole text
// when it does not split into host and port.
std::string requestIP(std::string_view remoteAddr);

struct GuestKindAndIP {
  std::string kind;
  std::string ip;
};
GuestKindAndIP guestKindAndIP(std::string_view userAgent, std::string_view remoteAddr);

// The address in a connection's remote multiaddress text: the first IPv4 or IPv6 component
// (an IPv6 zone before it is passed over), else the whole text ("/dns4/...", "/p2p/...").
std::string remoteAddrOfMultiaddr(std::string_view multiaddr);

// The display name of a platform and its architecture: ("linux", "amd64") is "Linux (amd64)";
// a platform missing from the table shows its own name.
std::string describeOSFor(std::string_view platform, std::string_view arch);
// This machine's label, for the platform and architecture the program was built for.
std::string describeOS();
// The platform and architecture names describeOS uses ("linux", "amd64").
std::string_view buildPlatform();
std::string_view buildArch();

}  // namespace zv::access
