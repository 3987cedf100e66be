/*
 * Decides whether a request's remote address is loopback by dropping the port, if there is one,
 * and parsing the rest as an IP address, without looking up names.
 */
#include "core/httpserve/local_request.h"

#include <arpa/inet.h>

#include <string>

#include "core/http/http.h"

namespace zv::httpserve {

bool isLoopbackIp(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool requestIsLocal(std::string_view remoteAddr, bool fromNativeWindow) {
  if (fromNativeWindow) return true;
  if (remoteAddr.empty()) return false;
  auto split = http::splitHostPort(remoteAddr);
  return isLoopbackIp(split ? split->first : std::string(remoteAddr));
}

}  // namespace zv::httpserve
