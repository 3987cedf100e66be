/*
 * Reduces free-form text about a machine or connection to short labels and addresses, and names
 * the machine this program was built for. The kind functions lower-case the text and take the
 * first substring that matches, so the order of their tests decides the answer. The address
 * functions cut out the host or IP and give back the whole input when it lacks the expected form.
 * describeOS joins compile-time platform and architecture names through the table in
 * describeOSFor.
 */
#include "client/access/machine_kind.h"

#include <array>
#include <utility>

#include "client/access/text_util.h"

namespace zv::access {

namespace {
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
}  // namespace

std::string kindFromOS(std::string_view os) {
  if (os.empty()) return {};
  std::string lower = detail::toLowerAscii(os);
  if (contains(lower, "windows")) return "Windows";
  if (contains(lower, "darwin") || contains(lower, "mac")) return "macOS";
  if (contains(lower, "linux")) return "Linux";
  // Cut from the original text, so its case is kept: "Plan9 (arm)" gives "Plan9". With a blank in
  // front the first word would be empty, so the whole text is returned.
  auto blank = os.find(' ');
  if (blank != std::string_view::npos && blank > 0) return std::string(os.substr(0, blank));
  return std::string(os);
}

std::string kindFromUserAgent(std::string_view userAgent) {
  std::string ua = detail::toLowerAscii(userAgent);
  if (ua.empty()) return "browser";
  // Android browsers also name Linux, so this has to come before the Linux test.
  if (contains(ua, "android")) return "browser \u00b7 Android";
  // Comes before the macOS test because an iPad can report "like Mac OS X".
  if (contains(ua, "iphone") || contains(ua, "ipad") || contains(ua, "ios")) {
    return "browser \u00b7 iOS";
  }
  if (contains(ua, "windows")) return "browser \u00b7 Windows";
  if (contains(ua, "mac os") || contains(ua, "macintosh")) return "browser \u00b7 macOS";
  if (contains(ua, "linux") || contains(ua, "x11")) return "browser \u00b7 Linux";
  return "browser";
}

std::string requestIP(std::string_view remoteAddr) {
  std::string_view host;
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    // For "[::1]:80" the match is at 4, so the 3 characters from 1 are "::1". A bracketed address
    // without a port is returned with its brackets.
    auto close = remoteAddr.find("]:");
    if (close == std::string_view::npos) return std::string(remoteAddr);
    host = remoteAddr.substr(1, close - 1);
  } else {
    auto colon = remoteAddr.rfind(':');
    // More than one colon without brackets is a bare IPv6 address, where the last colon does not
    // mark a port.
    if (colon == std::string_view::npos || remoteAddr.find(':') != colon) {
      return std::string(remoteAddr);
    }
    host = remoteAddr.substr(0, colon);
  }
  return std::string(host);
}

GuestKindAndIP guestKindAndIP(std::string_view userAgent, std::string_view remoteAddr) {
  return {kindFromUserAgent(userAgent), requestIP(remoteAddr)};
}

std::string remoteAddrOfMultiaddr(std::string_view multiaddr) {
  std::string_view rest = multiaddr;
  // Takes one "/part" off the front of rest and leaves the next slash in place for the following
  // call. An empty result means the end, an empty part or a missing slash.
  auto next = [&rest]() {
    if (rest.empty() || rest.front() != '/') return std::string_view{};
    rest.remove_prefix(1);
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    return part;
  };
  for (auto proto = next(); !proto.empty(); proto = next()) {
    if (proto == "ip6zone") {
      // Skips the zone's name: "/ip6zone/eth0/ip6/fe80::1" drops "eth0", then reads "ip6" and
      // returns "fe80::1".
      next();
      continue;
    }
    if (proto == "ip4" || proto == "ip6") {
      auto value = next();
      if (!value.empty()) return std::string(value);
    }
    // Any other leading component ends the search, so an IP address behind a name or peer id is
    // not picked up.
    break;
  }
  return std::string(multiaddr);
}

std::string describeOSFor(std::string_view platform, std::string_view arch) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNames = {{
      {"windows", "Windows"},
      {"darwin", "macOS"},
      {"linux", "Linux"},
      {"freebsd", "FreeBSD"},
      {"openbsd", "OpenBSD"},
      {"netbsd", "NetBSD"},
      {"android", "Android"},
      {"ios", "iOS"},
  }};
  // Stays in place when no row matches; the match is exact, including case.
  std::string_view name = platform;
  for (auto& [p, display] : kNames) {
    if (p == platform) name = display;
  }
  return std::string(name) + " (" + std::string(arch) + ")";
}

// Android compilers define __linux__ as well, so __ANDROID__ has to be tested before it.
std::string_view buildPlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__ANDROID__)
  return "android";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

// 64-bit PowerPC is named only when little-endian and RISC-V only when 64-bit; their other forms
// give "unknown".
std::string_view buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string describeOS() { return describeOSFor(buildPlatform(), buildArch()); }

}  // namespace zv::access
