/*
 * Decides whether a TCP port can be reached from outside this machine by reading the kernel's
 * socket tables. Check hands the /proc reader to checkWith, which gathers the addresses listening
 * on the port from the IPv4 table and then the IPv6 one, turns them into text and tests each for
 * loopback. Both families share one 16-byte form, with IPv4 stored as ::ffff:a.b.c.d, so later
 * steps need no family flag. Taking the table reader as a parameter lets the decision run on other
 * input than /proc.
 */
#include "core/netlisten/netlisten.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zv::netlisten {

namespace internal {

namespace {

constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4Mapped(const std::array<std::uint8_t, 16>& ip) {
  return std::equal(kV4Prefix.begin(), kV4Prefix.end(), ip.begin());
}

bool parseHex(std::string_view s, std::uint64_t& out) {
  // Sixteen digits fill 64 bits exactly, so the shift below cannot lose any. On failure out keeps
  // its old value.
  if (s.empty() || s.size() > 16) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

// The kernel prints each 32-bit word of the address as the number it holds in memory, so
// the word's in-memory bytes are the address bytes in network order.
bool parseAddr(std::string_view hex, bool v6, std::array<std::uint8_t, 16>& ip) {
  const std::size_t words = v6 ? 4 : 1;
  // The length must match exactly: 8 digits for IPv4, 32 for IPv6.
  if (hex.size() != words * 8) return false;
  std::uint8_t bytes[16];
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t v;
    if (!parseHex(hex.substr(w * 8, 8), v)) return false;
    const auto word = static_cast<std::uint32_t>(v);
    // Copying the word in host order restores the address bytes. On a little-endian machine
    // "0100007F" parses to 0x0100007F, which lies in memory as 7F 00 00 01, that is 127.0.0.1.
    std::memcpy(bytes + w * 4, &word, 4);
  }
  if (v6) {
    std::memcpy(ip.data(), bytes, 16);
  } else {
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.begin());
    std::memcpy(ip.data() + 12, bytes, 4);
  }
  return true;
}

}  // namespace

Result<std::vector<ListenerRow>> parseTcpTable(std::string_view text, bool v6) {
  const char* name = v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  std::vector<ListenerRow> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  int n = 0;
  while (std::getline(in, line)) {
    // Counts the header and blank lines too, so an error gives the line's 1-based position in the
    // table.
    ++n;
    if (header) {  // "  sl  local_address rem_address   st ..."
      header = false;
      continue;
    }
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // The queue pair and the timer pair are each joined by a colon and read as one field, which
    // makes the inode the tenth. Later columns are ignored.
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode)) {
      return makeError(Errc::kInvalid, fmt::format("{}: malformed line {}", name, n));
    }
    std::uint64_t st;
    if (!parseHex(state, st)) {
      return makeError(Errc::kInvalid, fmt::format("{}: malformed line {}", name, n));
    }
    // Other states are dropped before their address is parsed, so a bad address fails the table
    // only on a listening row.
    if (st != 0x0A) continue;  // TCP_LISTEN
    ListenerRow row;
    const auto colon = local.find(':');
    std::uint64_t port;
    // The port is hexadecimal: "1F90" gives 8080. parseHex accepts far larger values, so the range
    // is checked before the cast to 16 bits.
    if (colon == std::string::npos ||
        !parseAddr(std::string_view(local).substr(0, colon), v6, row.ip) ||
        !parseHex(std::string_view(local).substr(colon + 1), port) || port > 0xFFFF) {
      return makeError(Errc::kInvalid, fmt::format("{}: malformed line {}", name, n));
    }
    row.port = static_cast<std::uint16_t>(port);
    // Unlike the address, port and state, the inode is printed in decimal.
    row.inode = std::strtoull(inode.c_str(), nullptr, 10);
    rows.push_back(row);
  }
  return rows;
}

Result<std::vector<ListenerRow>> tcpListeners(bool v6) {
  const std::string path = v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  std::ifstream in(path);
  if (!in) return errnoError(errno, "open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return parseTcpTable(ss.str(), v6);
}

std::string ipText(const std::array<std::uint8_t, 16>& ip) {
  if (isV4Mapped(ip)) return fmt::format("{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::" (the first such run on a tie).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment steps over the last zero group. For ::1 the run is groups 0 to 6,
      // so i becomes 6 and then 7.
      i += bestLen - 1;
      continue;
    }
    // No separator is needed at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

Result<std::vector<std::string>> listeningAddrsForPort(int port, const TableReader& read) {
  auto v4 = read(false);
  if (!v4) return std::move(v4).error();
  auto v6 = read(true);
  // The IPv6 table only matters when the IPv4 one was empty.
  if (!v6 && v4->empty()) return std::move(v6).error();
  std::vector<std::string> out;
  for (const auto& r : *v4) {
    if (r.port == port) out.push_back(ipText(r.ip));
  }
  if (v6) {
    for (const auto& r : *v6) {
      if (r.port == port) out.push_back(ipText(r.ip));
    }
  }
  return out;
}

PortCheck checkWith(int port, const TableReader& read) {
  PortCheck pc;
  auto addrs = listeningAddrsForPort(port, read);
  if (!addrs) {
    // A failed lookup counts as exposed, so an unreadable table is never reported as a closed
    // port.
    pc.Exposed = true;
    pc.Reason = fmt::format(
        "could not check what is listening on {} ({}), so it has to be treated as reachable", port,
        addrs.error().text);
    return pc;
  }
  if (addrs->empty()) {
    pc.Reason = fmt::format("nothing is listening on {}", port);
    return pc;
  }
  // Sorting makes Addrs and the reason text independent of the order of the table rows.
  std::sort(addrs->begin(), addrs->end());
  pc.Listening = true;
  pc.Addrs = *addrs;
  std::vector<std::string> open;
  for (const auto& a : pc.Addrs) {
    if (!IsLoopbackOnlyAddr(a)) open.push_back(a);
  }
  auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : ", ") + a;
    return s;
  };
  if (!open.empty()) {
    pc.Exposed = true;
    pc.Reason =
        fmt::format("port {} is reachable from the network: listening on {}", port, joined(open));
  } else {
    pc.Reason =
        fmt::format("port {} is listening on this machine only ({})", port, joined(pc.Addrs));
  }
  return pc;
}

}  // namespace internal

bool IsLoopbackOnlyAddr(std::string_view addr) {
  while (!addr.empty() && std::isspace(static_cast<unsigned char>(addr.front())))
    addr.remove_prefix(1);
  while (!addr.empty() && std::isspace(static_cast<unsigned char>(addr.back())))
    addr.remove_suffix(1);
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  const std::string s(addr);
  std::uint8_t b[16];
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const std::uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, loop6, 16) == 0) return true;
    std::array<std::uint8_t, 16> ip;
    std::memcpy(ip.data(), b, 16);
    return internal::isV4Mapped(ip) && b[12] == 127;
  }
  // Text that is not a numeric address, "localhost" included, is not taken as loopback, so
  // checkWith would count it as open.
  return false;
}

PortCheck Check(int port) { return internal::checkWith(port, internal::tcpListeners); }

}  // namespace zv::netlisten
