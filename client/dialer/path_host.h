// The libp2p host of one outbound path (newPathHost) and its identity (pathHostKey).
//
// Every path host advertises only real addresses (no bridge or container interfaces), backs
// off from addresses whose dial failed, and per path:
//   relay-wss  no listen address; TLS WebSocket (certificates checked); circuit relay on
//   relay-tcp  TCP on 0.0.0.0, any port; circuit relay on
//   relay-udp  QUIC v1 on 0.0.0.0, any port; circuit relay on
//   nat-wss    no listen address; TLS WebSocket with certificate checks off (the libp2p
//              security handshake still proves the peer id); no circuit relay
//   nat        TCP and QUIC v1 on 0.0.0.0; circuit relay, hole punching and port mapping on
//   lan        TCP and QUIC v1 on 0.0.0.0; circuit relay on
// Any other name fails with "unknown path ...". The key is "path-<name>.key" in the state
// folder, made once and then kept; without a usable file the path runs with a temporary key.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/node/listener_reach.h"
#include "core/base/context.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/runtime/blocking_pool.h"
#include "core/statedir/state_paths.h"
#include "libp2p/host/host.h"
#include "libp2p/relay/client.h"

namespace zv::dialer {

// A path host with the services that run on it.
struct PathHost {
  libp2p::HostPtr host;
  std::shared_ptr<libp2p::relay::Client> relayClient;  // null: no circuit relay
  std::shared_ptr<node::ListenerReach> reach;          // nat: hole punching, port mapping
  // Stops the services and closes the host. Idempotent.
  void close();
};

struct PathHostEnv {
  boost::asio::any_io_executor executor;
  StatePaths paths = StatePaths::system();
  ContextPtr ctx;                    // ends the services
  BlockingPool* blocking = nullptr;  // the gateway search of port mapping (nat)
  LogHook punchLog, relayLog;        // the stack's own lines (may be empty)
  // The nat path's gateway search (tests keep it off the network); empty: the real one.
  node::ListenerReachOptions reach;
};

using PathHostFactory =
    std::function<Result<PathHost>(const std::string& name, const PathHostEnv& env)>;

Result<PathHost> newPathHost(const std::string& name, const PathHostEnv& env);

// The key of the path's host; nullopt (a temporary identity) when it cannot be kept.
std::optional<libp2p::PrivateKey> pathHostKey(const std::string& name, const StatePaths& paths);

}  // namespace zv::dialer
