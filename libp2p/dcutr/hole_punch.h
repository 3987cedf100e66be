// Hole punching over a relayed connection with DCUtR, in both roles:
//  - the side that accepted a relayed connection (a listener behind NAT) opens /libp2p/dcutr
//    on it, sends CONNECT with its addresses, measures the round trip until the peer's
//    CONNECT, sends SYNC, waits half the round trip and dials the peer's addresses;
//  - the side that dialed through the relay answers CONNECT with its addresses and dials at
//    once when SYNC arrives.
// The service punches with every transport it was given (by default the host's TCP and
// QUIC transports): the addresses shared are those one of them can dial, and at the sync
// moment each of the peer's addresses is dialed at once through the transport for it, so a
// host listening on TCP and QUIC makes the TCP simultaneous open and the QUIC punch
// together. Over TCP, which dials from the port it listens on, the two SYNs cross in the
// NATs (TCP simultaneous open). Over QUIC the side that dialed through the relay dials from
// its listening socket while the other side sends punch packets from its own and takes the
// incoming connection (see libp2p/quic/transport.h). The side that dialed through the relay
// is the security-handshake initiator on the punched connection and the other side the
// responder, whichever SYN "won". Every connection a dial yields is handed to the Host as
// a direct connection. The initiating side tries up to `attempts` times.
//
// After an upgrade the peer is migrated to the direct connection: new streams go over it
// (the Host prefers a direct connection), and once `settleGrace` has passed the relayed
// connection is closed as soon as it carries no stream (a stream in use on it is never
// cut; the relay's own limits end it otherwise). The side that started the upgrade also
// keeps only the first direct connection when several transports got through, closing the
// others the same way (see surplus.h); the peer sees those closed.
//
// The service offers /libp2p/dcutr (and the Host lists it among its protocols) once the
// host has an address worth sharing (by default a public one, learned from identify or
// set as an extra address) and until stop(). Attempts under way are bounded (one per peer,
// maxConcurrent in all).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/base/logger.h"
#include "libp2p/host/host.h"

namespace libp2p::dcutr {

struct Options {
  // Our addresses worth telling the peer (default: public, non-circuit addresses).
  std::function<bool(const Multiaddr&)> shareAddr;
  // Where those come from (default: what the host advertises, Host::addrs()).
  std::function<std::vector<Multiaddr>()> addrSource;
  int attempts = 3;
  std::chrono::milliseconds exchangeTimeout{10000};  // CONNECT/SYNC exchange
  std::chrono::milliseconds dialTimeout{5000};       // the punch dials
  std::size_t maxConcurrent = 8;
  // After an upgrade, how long the relayed connection (and any surplus direct one) is left
  // alone before it is closed once it carries no stream: streams opened on it just before
  // the upgrade get under way, the DCUtR exchange ends.
  std::chrono::milliseconds settleGrace{2000};
  // Dial the peer's public addresses once before punching (costs a dial time-out behind NAT).
  bool directDialFirst = false;
  zv::LogHook log;
};

struct Outcome {
  PeerId peer;
  bool initiator = false;  // we opened the DCUtR stream
  bool ok = false;
  int attempt = 0;                      // 1-based attempt that succeeded, or attempts made
  std::chrono::nanoseconds elapsed{0};  // from the first CONNECT to the direct connection
  Multiaddr via;  // the peer's address on the direct connection that new streams use
  std::string error;
};

class HolePunchService {
 public:
  // `only`: the one transport to punch with (TCP or QUIC); null: every TCP and QUIC
  // transport the host has. Returns null when there is none.
  static std::shared_ptr<HolePunchService> start(const HostPtr& host, TransportPtr only = nullptr,
                                                 Options options = {});
  virtual ~HolePunchService() = default;
  // Called once per finished upgrade attempt series (from a network thread).
  virtual void onOutcome(std::function<void(const Outcome&)> cb) = 0;
  // The protocol is offered: the host has an address to share and stop() was not called.
  virtual bool ready() const = 0;
  virtual void stop() = 0;
};

}  // namespace libp2p::dcutr
