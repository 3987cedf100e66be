/*
 * Builds the listener host in layers: newListenerHost decides which port to try, newEdgeHost
 * settles the key and the final port and attaches the legs sharing it, and hostOnPort claims,
 * checks and binds. Legs come from a process-wide list copied during the build, so they must be
 * registered beforehand. A TCP or QUIC failure fails the attempt, while a failing leg is logged
 * and left out. The address filter put on each host works from a cached set of interface
 * addresses, so interfaces that appear later are taken into account after a short delay.
 */
#include "client/node/listener_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include "core/proclog/proclog.h"
#include "libp2p/quic/transport.h"

namespace zv::node {
namespace {

namespace ma = libp2p::multiaddr;

std::mutex legsMu;
std::vector<ListenerLeg> legs;  // guarded by legsMu

// The fields change together under one lock. The built flag is needed beside the time: a default
// time point is the clock's zero, which may lie less than 30 s back on a machine that has just
// started, and an empty set is also a valid result.
struct BridgeCache {
  std::mutex mu;
  std::set<std::string> ips;                 // guarded by mu
  std::chrono::steady_clock::time_point at;  // guarded by mu
  bool built = false;                        // guarded by mu
};
BridgeCache& bridgeCache() {
  static BridgeCache c;
  return c;
}

// The host's TCP transport binds with port reuse (it dials from its listen port), so a
// second program could share the port unnoticed. A plain bind first makes a port that
// another listener holds fail here, as it would without port reuse.
Status tcpPortFree(int port) {
  // With port 0 the kernel picks a free port itself, so there is nothing to collide with.
  if (port == 0) return okStatus();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError(errno, "socket");
  int one = 1;  // ports in TIME_WAIT from an earlier run stay usable
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // The wildcard address collides with a listener on any local IPv4 address. UDP is not tried
  // here; a taken UDP half shows up when the host listens.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  Status st = okStatus();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The error is built before the close below, which could change errno.
    st = errnoError(errno, "listen tcp 0.0.0.0:" + std::to_string(port));
  }
  ::close(fd);
  return st;
}

}  // namespace

Result<UniqueFd> claimListenPort(int port) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errnoError(errno, "socket");
  // An abstract name: no file on disk, scoped to the network namespace as ports are, and
  // released by the kernel when the process ends, however it ends.
  const std::string name = "zarvane-listen-port-" + std::to_string(port);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copying starts at the second byte: the zero left in the first one is what marks the name as
  // abstract.
  std::copy(name.begin(), name.end(), sa.sun_path + 1);
  // Every byte within the length belongs to an abstract name, so sizeof sa would add trailing
  // zeros and make another name. For port 4101 the name has 24 characters, and with the 2-byte
  // family field and the leading zero the length is 27.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno == EADDRINUSE) {
      return makeError(Errc::kFailed, "port " + std::to_string(port) +
                                          " is being taken by another copy of the program");
    }
    return errnoError(errno, "claim port " + std::to_string(port));
  }
  return fd;
}

namespace {

// Returns a copy, so that legs run without the lock held: one that is slow, or that registers
// another leg, blocks nobody.
std::vector<ListenerLeg> currentLegs() {
  std::lock_guard lock(legsMu);
  return legs;
}

}  // namespace

void addListenerLeg(ListenerLeg leg) {
  std::lock_guard lock(legsMu);
  legs.push_back(std::move(leg));
}

void clearListenerLegs() {
  std::lock_guard lock(legsMu);
  legs.clear();
}

// Matches by prefix without regard to case: "vEthernet (WSL)" becomes "vethernet (wsl)" and
// matches, while "bridge0" does not, because the prefix "br-" includes the hyphen.
bool isBridgeIface(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kPrefixes = {
      "docker",  "br-",  "veth", "virbr",     "vboxnet", "vmnet", "vethernet", "cni",
      "flannel", "cali", "kube", "tailscale", "zt",      "utun",  "wg"};
  std::string lower(name);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (auto p : kPrefixes) {
    if (lower.rfind(p, 0) == 0) return true;
  }
  return false;
}

// The lock is held through the rebuild, so callers arriving together wait and share one interface
// scan. A set built at second 0 is still served at second 29 and rebuilt at second 30.
std::set<std::string> bridgeIPs() {
  auto& c = bridgeCache();
  std::lock_guard lock(c.mu);
  const auto now = std::chrono::steady_clock::now();
  if (c.built && now - c.at < std::chrono::seconds(30)) return c.ips;
  std::set<std::string> ips;
  ifaddrs* list = nullptr;
  // If the scan fails the set stays empty and is cached like any other, so addresses pass
  // unfiltered until the next rebuild.
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // Entries without an address come with a null pointer and must be skipped before the family
      // is read.
      if (!i->ifa_addr || !i->ifa_netmask || !isBridgeIface(i->ifa_name)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                    sizeof text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                    sizeof text);
      } else {
        continue;
      }
      ips.insert(text);
    }
    ::freeifaddrs(list);
  }
  c.ips = ips;
  c.at = now;
  c.built = true;
  return ips;
}

std::vector<libp2p::Multiaddr> dropBridgeAddrs(std::vector<libp2p::Multiaddr> addrs,
                                               const std::set<std::string>& ips) {
  if (ips.empty()) return addrs;
  std::vector<libp2p::Multiaddr> out;
  for (auto& a : addrs) {
    // The IP at the front of a relayed address belongs to the relay, so a match with a local
    // bridge address says nothing about this machine.
    if (a.hasProtocol(ma::kP2pCircuit)) {
      out.push_back(std::move(a));
      continue;
    }
    auto comps = a.components();
    // A zone comes before the IP it applies to: in /ip6zone/eth0/ip6/fe80::1 the IP is component
    // 1, otherwise it is component 0. Names such as /dns4 fail the test below and are kept.
    std::size_t i = (!comps.empty() && comps[0].code() == ma::kIp6zone) ? 1 : 0;
    if (i < comps.size() && (comps[i].code() == ma::kIp4 || comps[i].code() == ma::kIp6) &&
        ips.count(comps[i].valueText())) {
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<libp2p::Multiaddr> dropBridgeAddrs(std::vector<libp2p::Multiaddr> addrs) {
  return dropBridgeAddrs(std::move(addrs), bridgeIPs());
}

namespace {

Result<libp2p::HostPtr> hostOnPort(boost::asio::any_io_executor ex, int port,
                                   const libp2p::PrivateKey& identity) {
  // Held from the check to the bind: another copy starting at the same moment sees the port
  // as taken instead of binding it beside us with port reuse and sharing our dialers.
  UniqueFd claim;
  if (port != 0) {
    auto claimed = claimListenPort(port);
    if (!claimed) return std::move(claimed).error();
    claim = std::move(claimed).value();
  }
  // The order matters: claim first, then the plain bind, then the listen. Once the claim goes at
  // the end of this function the host holds the port itself, and the plain bind of a later copy
  // fails.
  if (auto st = tcpPortFree(port); !st) return std::move(st).error();
  libp2p::HostOptions opts;
  opts.identity = identity;
  auto host = libp2p::Host::create(std::move(ex), std::move(opts));
  if (!host) return std::move(host).error();
  (*host)->setAddrFilter(
      [](std::vector<libp2p::Multiaddr> a) { return dropBridgeAddrs(std::move(a)); });
  (*host)->addTransport(libp2p::quic::makeQuicTransport((*host)->transportContext()));
  auto tcp = libp2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/" + std::to_string(port));
  auto quic = libp2p::Multiaddr::parse("/ip4/0.0.0.0/udp/" + std::to_string(port) + "/quic-v1");
  if (!tcp || !quic) return makeError(Errc::kInvalid, "bad listen port " + std::to_string(port));
  // On failure the host is closed before the error is returned, so no partly bound host stays
  // behind to hold half of the port.
  if (auto st = (*host)->listen({*tcp, *quic}); !st) {
    (*host)->close();
    return std::move(st).error();
  }
  return host;
}

}  // namespace

Result<libp2p::HostPtr> newEdgeHost(boost::asio::any_io_executor ex, int port,
                                    const libp2p::PrivateKey* identity) {
  // The key is copied or made once, outside the loop, so every attempt uses the same identity and
  // the caller's pointer is not needed after this call.
  libp2p::PrivateKey key;
  if (identity) {
    key = *identity;
  } else {
    auto fresh = libp2p::PrivateKey::generateEd25519();
    if (!fresh) return wrap(std::move(fresh).error(), "generate key");
    key = std::move(fresh).value();
  }
  // TCP and QUIC share one port. With port 0 that is a port found free for both; someone
  // else may take it before the host binds it, and a few fresh picks ride out that race.
  Result<libp2p::HostPtr> host = makeError(Errc::kFailed, "no host");
  // Only a port picked here is worth retrying, since each round picks another one; a fixed port
  // gets a single attempt. A failure of the pick itself ends the loop at once.
  for (int attempt = 0; attempt < (port == 0 ? 3 : 1); ++attempt) {
    int p = port;
    if (p == 0) {
      auto picked = libp2p::quic::pickSharedPort("0.0.0.0");
      if (!picked) return std::move(picked).error();
      p = *picked;
    }
    host = hostOnPort(ex, p, key);
    if (host) break;
  }
  if (!host) return host;
  // The legs on the same port follow the port TCP and QUIC got (a random one included).
  int chosen = port;
  for (const auto& a : (*host)->listenAddrs()) {
    // The QUIC address has no TCP part and is passed over, so the port comes from the TCP address.
    if (auto p = a.valueFor(ma::kTcp)) chosen = std::stoi(*p);
  }
  for (const auto& leg : currentLegs()) {
    if (leg.onWebSocketPort) continue;
    if (auto st = leg.add(**host, chosen, nullptr); !st) {
      proclog::Logf("[listener] {} on port {} is off this run: {}", leg.name, chosen,
                    proclog::Trunc(st.error().text));
    }
  }
  return host;
}

Result<libp2p::HostPtr> newListenerHost(boost::asio::any_io_executor ex, std::int64_t port,
                                        std::int64_t wsPort, int standardPort,
                                        const libp2p::PrivateKey* identity) {
  // Checked while still 64 bits wide: cut to 16 bits, 70000 would silently become 4464.
  if (port < 0 || port > 65535) {
    return makeError(Errc::kInvalid, "port " + std::to_string(port) + " is out of range");
  }
  Result<libp2p::HostPtr> host = makeError(Errc::kFailed, "no host");
  if (port == 0) {
    host = newEdgeHost(ex, standardPort, identity);
    if (host) {
      proclog::Logf(
          "[listener] listening on the standard port {}; open it in the firewall and dialers "
          "reach this machine directly, without a relay",
          standardPort);
    } else {
      proclog::Logf(
          "[listener] port {} is not available ({}); taking a random one, which means no fixed "
          "firewall rule can point at this machine",
          standardPort, proclog::Trunc(host.error().text));
      // Any failure of the first try leads here, and the second result stands as it is. An
      // explicit port has no such second try, so its error reaches the caller.
      host = newEdgeHost(ex, 0, identity);
    }
  } else {
    host = newEdgeHost(ex, static_cast<int>(port), identity);
  }
  // Leaves before a certificate is made when no WebSocket port is wanted.
  if (!host || wsPort == 0) return host;
  std::vector<ListenerLeg> wsLegs;
  for (auto& leg : currentLegs()) {
    // Moves out of the copy that currentLegs returned; the registered legs are untouched.
    if (leg.onWebSocketPort) wsLegs.push_back(std::move(leg));
  }
  if (wsLegs.empty()) return host;  // no WebSocket transport in this build
  auto cert = selfSignedTLS("localhost");
  if (!cert) {
    proclog::Logf("[listener] no TLS costume this run ({}); the https-shaped leg is off",
                  cert.error().text);
    return host;
  }
  // The certificate lives in this function's frame, so a leg that needs it after add returns must
  // keep its own copy.
  for (const auto& leg : wsLegs) {
    if (auto st = leg.add(**host, static_cast<int>(wsPort), &*cert); !st) {
      proclog::Logf("[listener] {} on port {} is off this run: {}", leg.name, wsPort,
                    proclog::Trunc(st.error().text));
    }
  }
  return host;
}

// Judges by the addresses the host reports, not by a stored result of the leg. The registry is
// read as well, so this must run while the legs are still registered; otherwise it would report a
// build without the leg.
void reportWSLeg(const libp2p::Host& host, std::int64_t wsPort) {
  if (wsPort == 0) return;
  bool built = false;
  for (const auto& leg : currentLegs()) built = built || leg.onWebSocketPort;
  if (!built) {
    proclog::Logf("[listener] this build has no https-shaped leg; port {} stays closed", wsPort);
    return;
  }
  for (const auto& a : host.addrs()) {
    if (a.toString().find("/ws") != std::string::npos) {
      proclog::Logf(
          "[listener] https-shaped leg listening on {} — dialers on networks that inspect "
          "traffic reach this machine through it",
          wsPort);
      return;
    }
  }
  proclog::Logf(
      "[listener] port {} could not be taken, so there is no https-shaped leg. On a network "
      "that throttles unrecognised traffic this machine is reachable only through a relay; "
      "free the port (or pass -wsport) to offer it",
      wsPort);
}

}  // namespace zv::node
