// Hole punching over a relayed connection with DCUtR, in both roles:
//  - the side that accepted a relayed connection (a listener behind NAT) opens /libp2p/dcutr
//    on it, sends CONNECT with its addresses, measures the round trip until the peer's
//    CONNECT, sends SYNC, waits half the round trip and dials the peer's addresses;
//  - the side that dialed through the relay answers CONNECT with its addresses and dials at
//    once when SYNC arrives.
// Both dials go through one transport of the host (TCP by default), and only addresses it
// can dial are shared and tried. Over TCP, which dials from the port it listens on, the two
// SYNs cross in the NATs (TCP simultaneous open). Over QUIC the side that dialed through
// the relay dials from its listening socket while the other side sends punch packets from
// its own and takes the incoming connection (see libp2p/quic/transport.h). The side that
// dialed through the relay is the security-handshake initiator on the punched connection
// and the other side the responder, whichever SYN "won". A successful dial is handed to the
// Host as a direct connection. The initiating side tries up to `attempts` times.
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
  std::string error;
};

class HolePunchService {
 public:
  // `tcp`: the transport to punch with (TCP or QUIC); null: the host's own TCP transport.
  // Returns null when there is none.
  static std::shared_ptr<HolePunchService> start(const HostPtr& host, TransportPtr tcp = nullptr,
                                                 Options options = {});
  virtual ~HolePunchService() = default;
  // Called once per finished upgrade attempt series (from a network thread).
  virtual void onOutcome(std::function<void(const Outcome&)> cb) = 0;
  // The protocol is offered: the host has an address to share and stop() was not called.
  virtual bool ready() const = 0;
  virtual void stop() = 0;
};

}  // namespace libp2p::dcutr
