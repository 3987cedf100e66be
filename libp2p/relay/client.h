// The circuit relay v2 client of a Host:
//  - reserve(): asks a relay for a slot (RESERVE) and returns what it granted;
//    keepReservation() renews it before it expires, for as long as its context lives, and
//    reports the circuit addresses others can dial us at;
//  - a Transport for circuit addresses (RELAY/p2p-circuit/p2p/TARGET, or the registered form
//    RELAY/p2p-circuit with the target given as the expected peer): CONNECT through the hop,
//    then Noise and yamux over the hop stream;
//  - the stop handler: a relay announcing an inbound circuit (STOP CONNECT) is accepted and
//    the circuit upgraded as the responder.
// Relayed connections are limited: only protocols that allow limited connections run on
// them (the Host enforces that). Inbound circuits under way at once are bounded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/context.h"
#include "core/base/logger.h"
#include "libp2p/host/host.h"
#include "libp2p/circuit/messages.h"

namespace libp2p::relay {

struct ClientOptions {
  std::chrono::seconds handshakeTimeout{30};  // security + muxer upgrade of a circuit
  std::chrono::seconds requestTimeout{30};    // one hop or stop exchange
  std::size_t maxPendingInbound = 32;         // inbound circuits being set up at once
  // A reservation is renewed this long before it expires (or at half its lifetime when
  // that is shorter).
  std::chrono::seconds renewBefore{60};
  std::chrono::seconds retryAfter{10};  // after a failed renewal
  zv::LogHook log;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Adds the circuit transport and the stop handler to `host`.
  static std::shared_ptr<Client> attach(const HostPtr& host, ClientOptions options = {});
  virtual ~Client() = default;

  // Connects to the relay (at `relayAddrs`, or the peer store's addresses) and reserves.
  virtual Task<zv::Result<Reservation>> reserve(PeerId relay, std::vector<Multiaddr> relayAddrs,
                                                Clock::time_point deadline) = 0;

  // Reserves and keeps renewing until ctx is cancelled; onAddrs gets our circuit addresses
  // through this relay after each success (empty after a failure). Runs in the background.
  virtual void keepReservation(PeerId relay, std::vector<Multiaddr> relayAddrs, zv::ContextPtr ctx,
                               std::function<void(std::vector<Multiaddr>)> onAddrs) = 0;
};

// Our circuit addresses through the relay of a reservation: each relay address that is
// not itself a circuit, as RELAYADDR[/p2p/RELAY]/p2p-circuit (the registered form).
std::vector<Multiaddr> circuitAddrsOf(const Reservation& r);

}  // namespace libp2p::relay
