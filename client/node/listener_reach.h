// What makes the listener host reachable from behind NAT, beside the relay client: the
// hole-punching service (DCUtR) and port mapping on the home router.
//
// startListenerReach starts both on a built listener host and returns at once:
//  - hole punching runs with its defaults, over the host's TCP and QUIC transports at once;
//    it offers /libp2p/dcutr once the host has a public address to share. The listener
//    accepts relayed connections, so it is the side that opens the DCUtR stream and punches;
//  - port mapping looks for a gateway (UPnP, then NAT-PMP) on the blocking pool within the
//    discovery bound; with none, one line is logged and the host goes on without mappings.
//    With one, the host's TCP and QUIC ports are mapped and kept, and the mapped addresses
//    (the gateway's public IP with each granted port) join the host's advertised addresses,
//    passing through the same bridge filter as the others.
// Everything stops when `ctx` is cancelled or stop() is called (mappings are removed).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/runtime/blocking_pool.h"
#include "libp2p/dcutr/hole_punch.h"
#include "libp2p/host/host.h"
#include "libp2p/nat/port_mapper.h"

namespace zv::node {

struct ListenerReachOptions {
  // What the log lines start with (another host than the listener's names itself here).
  std::string logTag = "[listener]";
  libp2p::nat::DiscoverOptions discover;
  libp2p::dcutr::Options punch;
  // Finds the gateway; tests put a stand-in here.
  std::function<Result<std::unique_ptr<libp2p::nat::PortMapper>>(
      const libp2p::nat::DiscoverOptions&)>
      discoverGateway =
          [](const libp2p::nat::DiscoverOptions& o) { return libp2p::nat::discover(o); };
};

class ListenerReach {
 public:
  virtual ~ListenerReach() = default;
  // Null: the host has neither a TCP nor a QUIC transport.
  virtual libp2p::dcutr::HolePunchService* holePunch() const = 0;
  // Blocks until the gateway search has ended (found or not). True when a gateway was found.
  virtual bool waitGatewaySearch() = 0;
  // The mapped addresses currently advertised.
  virtual std::vector<libp2p::Multiaddr> mappedAddrs() const = 0;
  virtual void stop() = 0;  // idempotent; also on cancellation of the context
};

// The gateway search runs on `pool`, which must outlive the returned object.
std::shared_ptr<ListenerReach> startListenerReach(ContextPtr ctx, const libp2p::HostPtr& host,
                                                  BlockingPool& pool,
                                                  ListenerReachOptions options = {});

}  // namespace zv::node
