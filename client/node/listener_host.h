// The listener host: the one libp2p host through which other machines reach this one.
//
// It takes the listener's identity key (a fresh key for this run when the file cannot be
// used), listens on TCP and QUIC v1 on one port (with the port setting 0: the standard port
// 4101 when both its TCP and UDP halves are free, else a random port free for both), runs
// every advertised address list through the bridge filter, and adds the further legs
// registered with addListenerLeg (the TLS WebSocket leg on the WebSocket port, and any
// other leg on the shared port) as the transports for them are built.
// The host treats itself as behind NAT from the start: it never advertises itself as
// publicly reachable on its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/node/tls_costume.h"
#include "core/base/result.h"
#include "core/base/unique_fd.h"
#include "libp2p/host/host.h"

namespace zv::node {

inline constexpr int kStandardPort = 4101;

// A further leg of the host: called with the host and the chosen port (or the WebSocket
// port, with the certificate made for this run) after TCP listens; a failure of a leg is
// logged and the host goes on without it.
struct ListenerLeg {
  std::string name;
  bool onWebSocketPort = false;
  std::function<Status(libp2p::Host& host, int port, const tlsCertificate* cert)> add;
};
void addListenerLeg(ListenerLeg leg);
void clearListenerLegs();

// Builds the listener host with `identity` (null: a throw-away key for this run). With port 0
// it tries the standard port, then a random port; any other port is used as it is for TCP
// and QUIC, and a failure of either is the error.
Result<libp2p::HostPtr> newListenerHost(boost::asio::any_io_executor ex, std::int64_t port,
                                        std::int64_t wsPort, int standardPort,
                                        const libp2p::PrivateKey* identity);
// A host listening on /tcp/P and /udp/P/quic-v1 for P = `port` (0: a port free for both)
// with the bridge filter and the legs.
Result<libp2p::HostPtr> newEdgeHost(boost::asio::any_io_executor ex, int port,
                                    const libp2p::PrivateKey* identity);

// Marks `port` as being bound by this process until the result goes, so that another copy
// of the program on this machine treats it as taken meanwhile (the host binds with port
// reuse, so a second copy's bind would otherwise succeed and share the port). Fails when
// another copy holds the mark.
Result<UniqueFd> claimListenPort(int port);

// Logs whether the TLS WebSocket leg is listening.
void reportWSLeg(const libp2p::Host& host, std::int64_t wsPort);

// Virtual bridges and overlay networks whose addresses are never advertised.
bool isBridgeIface(std::string_view name);
// The IP texts of such interfaces, rebuilt at most every 30 s.
std::set<std::string> bridgeIPs();
// The list without addresses whose IP is in `ips` (relayed addresses always stay).
std::vector<libp2p::Multiaddr> dropBridgeAddrs(std::vector<libp2p::Multiaddr> addrs,
                                               const std::set<std::string>& ips);
std::vector<libp2p::Multiaddr> dropBridgeAddrs(std::vector<libp2p::Multiaddr> addrs);

}  // namespace zv::node
