// A circuit relay v2 hop service on a Host: it grants reservations (RESERVE) and splices
// circuits (CONNECT -> STOP to the reserved target). Everything is bounded: reservations,
// circuits in all and per peer, the time and bytes of each circuit (the limit announced to
// both ends; the relay resets a circuit that goes over it), and every request's time.
// The refuse switch makes it answer every RESERVE with RESERVATION_REFUSED.
// Reservations and circuits are refused over relayed connections.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/base/logger.h"
#include "libp2p/circuit/messages.h"
#include "libp2p/host/host.h"

namespace libp2p::relay {

struct HopOptions {
  std::chrono::seconds reservationTtl{std::chrono::hours(1)};
  // Announced to both ends and enforced; nullopt: no limit.
  std::optional<Limit> limit = Limit{std::chrono::minutes(2), 128 * 1024};
  std::size_t maxReservations = 128;
  std::size_t maxCircuits = 64;
  std::size_t maxCircuitsPerPeer = 8;  // as source or as target
  std::chrono::seconds requestTimeout{30};
  bool refuseReservations = false;
  zv::LogHook log;
};

class HopService {
 public:
  // Registers the hop protocol on `host`.
  static std::shared_ptr<HopService> start(const HostPtr& host, HopOptions options = {});
  virtual ~HopService() = default;

  virtual void setRefuseReservations(bool refuse) = 0;
  // Holds every answer back by `d` after its request arrived (0, the default: none), as a
  // far-away relay would; reservations and circuits both.
  virtual void setAnswerDelay(std::chrono::milliseconds d) = 0;
  virtual std::size_t reservationCount() const = 0;
  virtual std::size_t circuitCount() const = 0;
  // Unregisters the protocol and resets every circuit.
  virtual void stop() = 0;
};

}  // namespace libp2p::relay
