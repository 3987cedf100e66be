#include "client/admin/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::admin {

namespace {}  // namespace

bool AddrIsLoopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address (::ffff:127.x.x.x) is loopback too.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Status Config::Validate(std::string_view defaultAddr) {
  if (Pass.empty()) {
    if (const char* env = std::getenv("HALVIK_ADMINPASS")) Pass = env;
  }
  std::string addr(text::trimAsciiSpace(Addr));
  if (addr.empty()) addr = std::string(defaultAddr);
  auto hp = http::splitHostPort(addr);
  if (!hp) {
    return makeError(
        Errc::kInvalid,
        fmt::format("-adminaddr {} is not host:port (try 0.0.0.0:34116)", text::goQuote(addr)));
  }
  if (hp->second.empty()) {
    return makeError(Errc::kInvalid, fmt::format("-adminaddr {} has no port", text::goQuote(addr)));
  }
  if (!AddrIsLoopback(hp->first) && Pass.empty()) {
    return makeError(
        Errc::kInvalid,
        fmt::format("-adminaddr {} puts the management interface on the network, where anyone "
                    "who can reach this machine could drive it; give it a password with "
                    "-adminpass or $HALVIK_ADMINPASS, or keep it on 127.0.0.1",
                    addr));
  }
  if (!Pass.empty() && static_cast<int>(Pass.size()) < kMinPasswordLength) {
    return makeError(Errc::kInvalid,
                     fmt::format("the management password is {} characters; use at least {} "
                                 "(this endpoint is reachable and answers as fast as the network "
                                 "allows)",
                                 Pass.size(), kMinPasswordLength));
  }
  if (CertFile.empty() != KeyFile.empty()) {
    return makeError(Errc::kInvalid,
                     "-admincert and -adminkey go together: give both to serve the management "
                     "interface over HTTPS, or neither");
  }
  return {};
}

void HandleReady(const http::Request&, http::Response& w) {
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Access-Control-Allow-Origin", "*");
  w.body = R"({"ready":true})";
}

}  // namespace zv::admin
