// The Host: our libp2p peer. It owns the transports, listens and dials, keeps the
// connections per peer, answers identify and ping, runs identify on every new connection,
// and opens or dispatches streams by protocol (multistream-select). When our protocols or
// advertised addresses change, it pushes an identify update to the connected peers that
// accept one, and it takes such updates from them.
//
//   auto host = Host::create(ioc.get_executor(), {.identity = key});
//   (*host)->listen({Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value()});
//   (*host)->setStreamHandler("/echo/1.0.0", [](StreamPtr s) -> Task<void> { ... });
//   auto s = co_await (*host)->newStream(peer, {"/echo/1.0.0"}, {.deadline = ...});
//
// Run the executor's io_context on a few threads: each connection serialises its own work.
// Every method may be called from any thread. Stream handlers run as their own coroutines
// on the host's executor; the stream is reset when a handler drops it without closing it
// (so a handler should close() or reset() it itself).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/host/peer_store.h"
#include "libp2p/multiaddr/multiaddr.h"
#include "libp2p/net/connection.h"
#include "libp2p/net/stream.h"
#include "libp2p/net/transport.h"
#include "libp2p/yamux/session.h"

namespace libp2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";

struct HostOptions {
  PrivateKey identity;
  std::string agentVersion = "zarvane-libp2p/0.1";
  std::string protocolVersion = "ipfs/0.1.0";
  yamux::Config muxer;
  bool tcp = true;                // add the TCP transport (with port reuse)
  bool identifyOnConnect = true;  // run identify on every new connection
  std::chrono::seconds identifyTimeout{30};
  // Time allowed for a new inbound stream to agree on a protocol.
  std::chrono::seconds negotiateTimeout{60};
  // connect() starts the next address this long after the previous one while earlier dials
  // are still running (at once when all of them failed).
  std::chrono::milliseconds dialStagger{250};
  // Changes to our protocols or advertised addresses within this window go out as one
  // identify push.
  std::chrono::milliseconds identifyPushDelay{250};
  // Dial back-off: an address whose dial failed is left out of the next dials to its peer
  // for 5 s plus 1 s times the square of its failures in a row, at most 5 minutes, until a
  // connection to the peer succeeds or clearDialBackoff() forgets it. Off: every dial tries
  // every address.
  bool dialBackoff = false;
};

// How connectWith() dials.
struct ConnectOptions {
  Clock::time_point deadline = kNoDeadline;
  // Dial the peer's direct (non-circuit) addresses even when a connection to it exists,
  // relayed or direct; the new connection is added beside it.
  bool forceDirect = false;
  std::string reason;  // why a forced direct dial is made (for the caller's logs)
};

using StreamHandler = std::function<Task<void>(StreamPtr)>;

struct HandlerOptions {
  bool allowLimited = false;  // may run on relayed (limited) connections
};

struct NewStreamOptions {
  Clock::time_point deadline = kNoDeadline;  // covers dialing and negotiation
  bool allowLimited = false;                 // may use a relayed connection
};

enum class Connectedness { kNotConnected, kConnected, kLimited };

// Connection events. Callbacks run on whichever host thread saw the event and must not block.
struct Notifiee {
  std::function<void(const ConnectionPtr&)> connected;
  std::function<void(const ConnectionPtr&)> disconnected;
  // Identify finished on a connection (the peer store holds its results).
  std::function<void(const ConnectionPtr&)> identified;
  // The peer pushed a change (new protocols or addresses) on this connection; the peer store
  // holds the merged result.
  std::function<void(const ConnectionPtr&)> updated;
};

// Advertised addresses pass through this before identify or anyone else sees them.
using AddrFilter = std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)>;

class Host {
 public:
  static zv::Result<std::shared_ptr<Host>> create(boost::asio::any_io_executor ex,
                                                  HostOptions opts);
  virtual ~Host() = default;

  virtual const PeerId& id() const = 0;
  virtual const PrivateKey& identity() const = 0;
  virtual PeerStore& peerStore() = 0;
  // What a transport built outside the host (QUIC, relay) needs to be added here.
  virtual TransportContext transportContext() const = 0;
  virtual void addTransport(TransportPtr t) = 0;
  // The transports, in the order they were added (TCP first when HostOptions::tcp). Hole
  // punching dials through one directly, with its own DialOptions, then adds the result
  // with addConnection().
  virtual std::vector<TransportPtr> transports() const = 0;

  // Listens on every address; fails when one fails (the others stay open).
  virtual zv::Status listen(const std::vector<Multiaddr>& addrs) = 0;
  // Bound listen addresses (with the ports picked by the system).
  virtual std::vector<Multiaddr> listenAddrs() const = 0;
  // What we advertise: the listen addresses (wildcards expanded to interface addresses)
  // plus addresses others observed, through the address filter.
  virtual std::vector<Multiaddr> addrs() const = 0;
  virtual void setAddrFilter(AddrFilter f) = 0;
  // Extra addresses to advertise (a mapped NAT port, a relay address).
  virtual void setExtraAddrs(std::vector<Multiaddr> addrs) = 0;
  // The address `peer` last told us (in identify) that it sees us at.
  virtual std::optional<Multiaddr> observedAddrFrom(const PeerId& peer) const = 0;

  // Connects to `peer` unless connected (directly; a limited connection does not count).
  // Dials `addrs` (or the peer store's when empty) in their order, staggered: the next one
  // starts HostOptions::dialStagger after the previous (at once when every running dial
  // failed), up to 8 at a time. The first connection wins; the other dials are cancelled
  // and a connection they still yield is closed.
  virtual Task<zv::Result<ConnectionPtr>> connect(const PeerId& peer, std::vector<Multiaddr> addrs,
                                                  Clock::time_point deadline) = 0;
  // connect() with options (see ConnectOptions).
  virtual Task<zv::Result<ConnectionPtr>> connectWith(const PeerId& peer,
                                                      std::vector<Multiaddr> addrs,
                                                      ConnectOptions opts) = 0;
  // Forgets the dial back-off of every address of `peer` (nothing when back-off is off).
  virtual void clearDialBackoff(const PeerId& peer) = 0;
  // Whether `addr` of `peer` is backed off now.
  virtual bool dialBackedOff(const PeerId& peer, const Multiaddr& addr) const = 0;

  // Adds a connection made elsewhere (a relayed circuit) as if a transport had yielded it.
  virtual void addConnection(ConnectionPtr c) = 0;

  // Opens a stream for the first protocol in `protocols` the peer accepts. Errors include
  // kUnsupported "... protocol not supported" and kDenied for a limited-only peer.
  virtual Task<zv::Result<StreamPtr>> newStream(const PeerId& peer,
                                                std::vector<std::string> protocols,
                                                NewStreamOptions opts = {}) = 0;
  // The same on a given connection.
  virtual Task<zv::Result<StreamPtr>> newStreamOn(const ConnectionPtr& c,
                                                  std::vector<std::string> protocols,
                                                  NewStreamOptions opts = {}) = 0;

  virtual void setStreamHandler(std::string protocol, StreamHandler h, HandlerOptions o = {}) = 0;
  virtual void removeStreamHandler(const std::string& protocol) = 0;
  // Protocols we answer, sorted.
  virtual std::vector<std::string> protocols() const = 0;

  virtual std::vector<ConnectionPtr> connections() const = 0;
  virtual std::vector<ConnectionPtr> connectionsToPeer(const PeerId& peer) const = 0;
  virtual Connectedness connectedness(const PeerId& peer) const = 0;
  virtual void closePeer(const PeerId& peer) = 0;

  virtual uint64_t subscribe(Notifiee n) = 0;
  virtual void unsubscribe(uint64_t token) = 0;

  // Sends a ping on a connection to the peer (dialing if needed); returns the round trip.
  virtual Task<zv::Result<std::chrono::nanoseconds>> ping(const PeerId& peer,
                                                          Clock::time_point deadline) = 0;

  // Stops listening and closes every connection. Idempotent.
  virtual void close() = 0;
};

using HostPtr = std::shared_ptr<Host>;

}  // namespace libp2p
