// Whether a local TCP port is listening and whether it can be reached from the network, read
// from the kernel's listener tables (/proc/net/tcp and /proc/net/tcp6). Used to prove that a
// local server is confined to loopback. Check never fails: when the tables cannot be read the
// port counts as reachable, so a caller that needs confinement refuses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace zv::netlisten {

struct PortCheck {
  bool Listening = false;
  bool Exposed = false;
  std::vector<std::string> Addrs;  // local addresses listening on the port, sorted as texts
  std::string Reason;              // one sentence for the user
};

PortCheck Check(int port);

// True for a loopback IP address (127.0.0.0/8, ::1); false for anything else, the
// unspecified address and texts that are not addresses included.
bool IsLoopbackOnlyAddr(std::string_view addr);

namespace internal {

struct ListenerRow {
  std::array<std::uint8_t, 16> ip{};  // IPv4 in its IPv4-mapped form
  std::uint16_t port = 0;
  std::uint64_t inode = 0;  // the socket, standing in for the owning process
};

// Parses the text of /proc/net/tcp (v6 false) or /proc/net/tcp6 and keeps the listening rows.
Result<std::vector<ListenerRow>> parseTcpTable(std::string_view text, bool v6);
Result<std::vector<ListenerRow>> tcpListeners(bool v6);

using TableReader = std::function<Result<std::vector<ListenerRow>>(bool v6)>;
Result<std::vector<std::string>> listeningAddrsForPort(int port, const TableReader& read);
PortCheck checkWith(int port, const TableReader& read);

// An address as Go would print it: dotted for IPv4 and IPv4-mapped, RFC 5952 for IPv6.
std::string ipText(const std::array<std::uint8_t, 16>& ip);

}  // namespace internal

}  // namespace zv::netlisten
