/*
 * Chooses which libp2p addresses to dial first, dials them through the host, and turns addresses
 * and connections into text for logs. ConnectTCPFirst splits the list with TCPFirstAddrs, gives
 * the plain TCP part the time from tcpWindow, and falls back to the whole list under the caller's
 * deadline. PublicAddrs judges an address by its leading components and leaves the byte and name
 * checks to the helpers in the anonymous namespace. Whether a connection is relayed is read from
 * its remote address alone. The functions keep nothing between calls, but LogConnEvents leaves
 * handlers in the host that hold their own copies of the hook.
 */
#include "p2p/base/p2p.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zv::p2p {
namespace {

namespace ma = libp2p::multiaddr;
using std::chrono::nanoseconds;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Reads b[0] to b[2] in network order without a length, so the caller must have checked that the
// value has four bytes.
bool publicIPv4(const std::uint8_t* b) {
  const std::uint8_t a = b[0], c = b[1];
  if (a == 0 || a == 10 || a == 127) return false;
  // The mask keeps the top two bits of the second byte: 100.64 to 100.127 give 64 and are refused,
  // while 100.128 gives 128 and passes.
  if (a == 100 && (c & 0xc0) == 64) return false;  // shared address space
  if (a == 169 && c == 254) return false;
  // Only the top four bits count, so 172.16 to 172.31 are refused and 172.32 is not.
  if (a == 172 && (c & 0xf0) == 16) return false;
  if (a == 192 && c == 168) return false;
  if (a == 192 && c == 0 && (b[2] == 0 || b[2] == 2)) return false;
  if (a == 198 && (c == 18 || c == 19)) return false;
  if (a == 198 && c == 51 && b[2] == 100) return false;
  if (a == 203 && c == 0 && b[2] == 113) return false;
  if (a >= 224) return false;  // multicast, reserved, broadcast
  return true;
}

// Needs at least four readable bytes. The first byte decides most cases: 0x26 masked with 0xe0
// gives 0x20 and passes, 0xfe gives 0xe0 and is refused, and loopback starts with 0 and is refused
// too.
bool globalIPv6(const std::uint8_t* b) {
  // Global unicast is 2000::/3, minus the documentation range 2001:db8::/32.
  if ((b[0] & 0xe0) != 0x20) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
  return true;
}

bool publicDnsName(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return std::tolower(ch); });
  // Dropping one trailing dot after lower-casing makes "LocalHost." equal to "localhost". The
  // empty test comes first because back() on an empty string is undefined.
  if (!n.empty() && n.back() == '.') n.pop_back();
  auto endsWith = [&](std::string_view suffix) {
    // The length test must stay in front: for a name shorter than the suffix the unsigned
    // subtraction below would wrap round.
    return n.size() >= suffix.size() &&
           n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (n.empty() || n == "localhost" || endsWith(".localhost")) return false;
  for (std::string_view special :
       {".local", ".invalid", ".test", ".example", ".onion", ".internal"}) {
    // substr(1) removes the dot, so the bare name "local" is refused as well as "printer.local",
    // while "mylocal" passes.
    if (endsWith(special) || n == special.substr(1)) return false;
  }
  return true;
}

}  // namespace

std::string ShortPeer(std::string_view id) {
  return std::string(id.size() <= 10 ? id : id.substr(id.size() - 10));
}

std::pair<std::vector<Multiaddr>, std::vector<Multiaddr>> TCPFirstAddrs(
    const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> tcp, other;
  for (const auto& a : addrs) {
    std::string t = a.toString();
    // The whole text is searched, not only its start, so "/tcp/443/tls/ws" is not plain although
    // it has "/tcp/". A relayed address whose hop is reached over plain TCP does count as plain.
    bool notPlain = contains(t, "/quic") || contains(t, "/webtransport") || contains(t, "/ws") ||
                    contains(t, "/wss") || !contains(t, "/tcp/");
    (notPlain ? other : tcp).push_back(a);
  }
  return {std::move(tcp), std::move(other)};
}

// With 9 s left the window is 3 s; with 30 s left the third is 10 s and is cut to 5 s. The
// no-deadline value is tested first so that it never enters the subtraction. Only a zero or
// negative third becomes 1 ms; a smaller positive one is returned as it is.
nanoseconds tcpWindow(libp2p::Clock::time_point now, libp2p::Clock::time_point deadline) {
  constexpr nanoseconds kMax = std::chrono::seconds(5);
  if (deadline == libp2p::kNoDeadline) return kMax;
  nanoseconds w = std::chrono::duration_cast<nanoseconds>(deadline - now) / 3;
  if (w <= nanoseconds::zero()) return std::chrono::milliseconds(1);
  return std::min(w, kMax);
}

libp2p::Task<Status> ConnectTCPFirst(libp2p::Host& host, const libp2p::PeerId& peer,
                                     std::vector<Multiaddr> addrs,
                                     libp2p::Clock::time_point deadline) {
  // A named value: g++ 12 destroys a braced temporary inside a co_await call twice.
  libp2p::ConnectOptions plain;
  co_return co_await ConnectTCPFirst(host, peer, std::move(addrs), deadline, std::move(plain));
}

// The host and the peer id are held by reference across suspensions, so both must outlive the
// task.
libp2p::Task<Status> ConnectTCPFirst(libp2p::Host& host, const libp2p::PeerId& peer,
                                     std::vector<Multiaddr> addrs,
                                     libp2p::Clock::time_point deadline,
                                     libp2p::ConnectOptions opts) {
  // Each attempt sets its own deadline on a fresh copy of the options, because the second attempt
  // needs the original ones again.
  auto attempt = [&host, &peer, opts](std::vector<Multiaddr> a, libp2p::Clock::time_point by) {
    libp2p::ConnectOptions o = opts;
    o.deadline = by;
    return host.connectWith(peer, std::move(a), std::move(o));
  };
  // The split copies the addresses, so `addrs` is still whole for the second attempt.
  auto [tcp, other] = TCPFirstAddrs(addrs);
  // With one list empty, two attempts would either begin with nothing to dial or dial the same
  // addresses twice.
  if (tcp.empty() || other.empty()) {
    auto c = co_await attempt(std::move(addrs), deadline);
    co_return c ? okStatus() : Status(std::move(c).error());
  }
  const auto now = libp2p::Clock::now();
  auto tcpDeadline = now + tcpWindow(now, deadline);
  // tcpWindow can give 1 ms when less than that is left. With 1 ns left this line cuts the first
  // attempt back to the caller's deadline.
  if (deadline != libp2p::kNoDeadline) tcpDeadline = std::min(tcpDeadline, deadline);
  // The error of this attempt is dropped. The next one dials the TCP addresses again along with
  // the others, using the time that remains.
  if (auto c = co_await attempt(std::move(tcp), tcpDeadline); c) co_return okStatus();
  auto c = co_await attempt(std::move(addrs), deadline);
  co_return c ? okStatus() : Status(std::move(c).error());
}

bool IsRelayAddr(const Multiaddr& addr) { return addr.hasProtocol(ma::kP2pCircuit); }

bool IsRelayConn(const libp2p::Connection& c) { return IsRelayAddr(c.remoteAddr()); }

std::string_view ConnKind(const libp2p::Connection& c) {
  return IsRelayConn(c) ? "relayed" : "direct";
}

std::string ConnAddrs(const libp2p::Host& host, const libp2p::PeerId& peer) {
  std::string out;
  for (const auto& c : host.connectionsToPeer(peer)) {
    if (c->isClosed()) continue;
    if (!out.empty()) out += " | ";
    out += c->remoteAddr().toString();
  }
  return out.empty() ? "(none)" : out;
}

bool ConnectedTo(const libp2p::Host& host, const libp2p::PeerId& peer) {
  auto state = host.connectedness(peer);
  return state == libp2p::Connectedness::kConnected || state == libp2p::Connectedness::kLimited;
}

std::vector<Multiaddr> PublicAddrs(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    auto comps = a.components();
    if (comps.empty()) continue;
    // Index of the component that decides. For "/ip6zone/eth0/ip6/2606:4700::1/tcp/1" it becomes
    // 1, so the address behind the zone is judged.
    std::size_t i = 0;
    switch (comps[0].code()) {
      case ma::kDns:
      case ma::kDns4:
      case ma::kDns6:
      case ma::kDnsaddr:
        // A leading DNS name is kept without a look at the name itself. The `continue` moves on to
        // the next address, past the checks below.
        out.push_back(a);
        continue;
      case ma::kIp6zone:
        i = 1;
        break;
      default:
        break;
    }
    // An address made of a zone alone has no component at index 1.
    if (i >= comps.size()) continue;
    const auto& c = comps[i];
    bool keep = false;
    // The size tests guard the fixed byte reads in the helpers. A component of another protocol
    // leaves `keep` false, and the address is dropped.
    if (c.code() == ma::kIp4 && c.value.size() == 4) keep = publicIPv4(c.value.data());
    if (c.code() == ma::kIp6 && c.value.size() == 16) keep = globalIPv6(c.value.data());
    if (c.code() == ma::kDns || c.code() == ma::kDns4 || c.code() == ma::kDns6 ||
        c.code() == ma::kDnsaddr) {
      keep = publicDnsName(c.valueText());
    }
    if (keep) out.push_back(a);
  }
  return out;
}

void LogHostAddrs(const libp2p::Host& host, std::string_view role, const LogHook& log) {
  if (!log) return;
  const std::string id = host.id().toBase58();
  log(fmt::format("{} peer id: {}", role, id));
  for (const auto& a : host.addrs()) {
    log(fmt::format("{} addr: {}/p2p/{}", role, a.toString(), id));
  }
}

std::uint64_t LogConnEvents(libp2p::Host& host, LogHook log) {
  if (!log) return 0;
  libp2p::Notifiee n;
  // The handlers run after this function has returned, so each captures the hook by value.
  n.connected = [log](const libp2p::ConnectionPtr& c) {
    log(fmt::format("[conn+] {} via {} ({})", c->remotePeer().toBase58(),
                    c->remoteAddr().toString(), ConnKind(*c)));
  };
  n.disconnected = [log](const libp2p::ConnectionPtr& c) {
    log(fmt::format("[conn-] {} via {} ({})", c->remotePeer().toBase58(),
                    c->remoteAddr().toString(), ConnKind(*c)));
  };
  return host.subscribe(std::move(n));
}

}  // namespace zv::p2p
