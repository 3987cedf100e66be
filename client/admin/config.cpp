/*
 * Decides whether the management interface may start with the given settings, and warns when it is
 * reachable from the network. Validate first settles the password and address, then reports the
 * first problem; Warn is separate and takes the address by argument. Both rest on AddrIsLoopback,
 * which works on the text of the host alone and resolves no names.
 */
#include "client/admin/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/http/http.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::admin {

bool AddrIsLoopback(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // An empty host in a listening address means every interface, so it must not pass as loopback.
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

int charCount(std::string_view s) {
  int n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" is 0xC3 0xA9, so only its
  // first byte counts.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Status Config::Validate(std::string_view defaultAddr) {
  // This must come before the checks below, which would otherwise refuse a network address whose
  // password is only in the environment. A password already set wins over the variable.
  if (Pass.empty()) {
    if (const char* env = std::getenv("HALVIK_ADMINPASS")) Pass = env;
  }
  // Only this local copy is trimmed or defaulted; Addr itself stays as given, so the caller has to
  // apply the default again when it listens.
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
    return makeError(Errc::kInvalid,
                     "-adminaddr " + addr +
                         " puts the management interface on the network, where it can grant "
                         "remote control, proxying and file access to whoever reaches it. Set a "
                         "password: -adminpass, or better HALVIK_ADMINPASS in the environment so "
                         "it does not show up in ps");
  }
  // Applies on loopback too: an empty password is allowed there, but a short one is not.
  if (!Pass.empty() && charCount(Pass) < kMinPasswordLength) {
    return makeError(Errc::kInvalid,
                     fmt::format("the management password is {} characters; use at least {} "
                                 "(this endpoint is reachable and answers as fast as the network "
                                 "allows)",
                                 charCount(Pass), kMinPasswordLength));
  }
  if (CertFile.empty() != KeyFile.empty()) {
    return makeError(Errc::kInvalid,
                     "-admincert and -adminkey go together: give both to serve the management "
                     "interface over HTTPS, or neither");
  }
  return {};
}

void Config::Warn(std::string_view addr, const LogHook& err, const LogHook& log) const {
  auto hp = http::splitHostPort(addr);
  // An address that cannot be split is treated as reachable, so it gets the warnings rather than
  // silence.
  if (hp && AddrIsLoopback(hp->first)) return;
  auto warn = [&](const std::string& text) {
    if (err) err("halvik: " + text);
    if (log) log("[web] " + text);
  };
  warn(fmt::format("the management interface is on {} — reachable from the network, not just "
                   "this machine",
                   addr));
  // Looking at the certificate alone is enough after Validate, which refuses one file without the
  // other.
  if (!CertFile.empty()) return;
  warn(
      "it is served over plain HTTP, so the password and everything you do in it cross the "
      "network in the clear.");
  const std::string port = hp ? hp->second : std::string(addr);
  warn(fmt::format("  use -admincert/-adminkey for HTTPS, or leave the port on loopback and reach "
                   "it with: ssh -L {}:127.0.0.1:{} <this-host>",
                   port, port));
}

}  // namespace zv::admin
