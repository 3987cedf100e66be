// Small libp2p utilities shared by the listener, the outbound path hosts and the feature
// handlers: connecting with plain TCP given a head start, telling relayed connections from
// direct ones, describing connections for logs, keeping public addresses, and logging a
// host's addresses and connection events (through the log hook the caller gives). No state;
// every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/logger.h"
#include "core/base/result.h"
#include "libp2p/host/host.h"

namespace zv::p2p {

using libp2p::Multiaddr;

// Splits addresses into plain TCP ones and all others, each in the given order. An address
// whose text has "/quic", "/webtransport", "/ws" or "/wss", or no "/tcp/", is not plain TCP.
std::pair<std::vector<Multiaddr>, std::vector<Multiaddr>> TCPFirstAddrs(
    const std::vector<Multiaddr>& addrs);

// The head start of plain TCP: 5 s without a deadline, else a third of the time left,
// within 1 ms and 5 s.
std::chrono::nanoseconds tcpWindow(libp2p::Clock::time_point now,
                                   libp2p::Clock::time_point deadline);

// Connects `host` to `peer`: first with the plain TCP addresses only, for tcpWindow; then,
// when that failed, with every address until `deadline`. With only one kind of address it
// makes one attempt with all. The error is that of the last attempt.
libp2p::Task<Status> ConnectTCPFirst(libp2p::Host& host, const libp2p::PeerId& peer,
                                     std::vector<Multiaddr> addrs,
                                     libp2p::Clock::time_point deadline);
// The same with connect options (a forced direct dial); `opts.deadline` is replaced.
libp2p::Task<Status> ConnectTCPFirst(libp2p::Host& host, const libp2p::PeerId& peer,
                                     std::vector<Multiaddr> addrs,
                                     libp2p::Clock::time_point deadline,
                                     libp2p::ConnectOptions opts);

// True when the address runs through a circuit relay.
bool IsRelayAddr(const Multiaddr& addr);
bool IsRelayConn(const libp2p::Connection& c);
// "relayed" or "direct".
std::string_view ConnKind(const libp2p::Connection& c);
// The remote addresses of every open connection to the peer joined by " | "; "(none)".
std::string ConnAddrs(const libp2p::Host& host, const libp2p::PeerId& peer);
// Connected, also over a limited (relayed) connection.
bool ConnectedTo(const libp2p::Host& host, const libp2p::PeerId& peer);
// The addresses that count as public, in order: DNS-first addresses, public IPv4, global
// IPv6 (behind an optional zone).
std::vector<Multiaddr> PublicAddrs(const std::vector<Multiaddr>& addrs);

// Logs "<role> peer id: <id>" and "<role> addr: <addr>/p2p/<id>" for each address.
void LogHostAddrs(const libp2p::Host& host, std::string_view role, const LogHook& log);
// Logs "[conn+] ..." and "[conn-] ..." for every connection that opens or closes from now on.
// Returns the host subscription (unsubscribe it before `log`'s captures go); 0 without a hook.
std::uint64_t LogConnEvents(libp2p::Host& host, LogHook log);

// How log lines name a peer: the last 10 characters of its base58 id, the whole id when it is
// 10 characters or shorter.
std::string ShortPeer(std::string_view id);

}  // namespace zv::p2p
