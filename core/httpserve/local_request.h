// Whether a request to a local API came from this machine. The native window's requests,
// which its own server marks, do. Any other request does when its remote address (host:port,
// or a bare host) names a loopback address: 127.0.0.0/8, ::1 or an IPv4-mapped 127.x. A
// request whose remote address is empty is refused: a server that cannot say where a request
// came from must not have it counted as local.
#pragma once

#include <string_view>

namespace zv::httpserve {

bool requestIsLocal(std::string_view remoteAddr, bool fromNativeWindow);

// True for a loopback IP address in text form; false for anything else, names included.
bool isLoopbackIp(std::string_view host);

}  // namespace zv::httpserve
