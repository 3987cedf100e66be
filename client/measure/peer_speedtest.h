// The whole-peer speed test behind "/api/peers/speedtest": one stream up for 6 s, then one
// down for 6 s, toward a peer, over whatever road the dialling function picks for each
// direction. One test runs at a time; it takes the measurement gate under "speedtest" and
// gives it back on every way out. The whole test is bounded by 48 s: a stream still open
// then is reset, so a peer that stops answering cannot hold the gate.
//
//   zvSpeedState speed({tasks, clock, gate, dial, ensure, log});
//   auto answer = speed.start(peer, "Bob's laptop");   // a zvSpeedRun or {"error": ...}
//   auto progress = speed.snapshot();
//
// The run record stays after the run (phase "done" or "error") until the next start.
// Its own lock; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/measure/measure_gate.h"
#include "client/node/dial_to_dir.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"
#include "core/runtime/task_group.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/net/stream.h"

namespace zv::measure {

struct zvSpeedRun {
  std::string Peer, PeerName;
  std::string Phase;  // "up", "down", "done", "error"; empty before the first run
  double Up = 0, Down = 0;
  std::string Kind, Relay, Channel, Err;
  std::int64_t Started = 0;  // unix seconds
  std::int64_t Moved = 0;    // bytes of the current direction so far
  friend bool operator==(const zvSpeedRun&, const zvSpeedRun&) = default;
};

json::Json toJson(const zvSpeedRun& r);

// A stream toward a peer and the name of the channel that carries it ("" for the listener's
// own host): what stream opening by direction gives.
using node::DialedStream;

// Opens a stream toward `peer` for the direction ("up" or "down") with the first of
// `protocols` it accepts; relayed connections are allowed. Gives up by `deadline`.
using DialToDirFn = std::function<libp2p::Task<Result<DialedStream>>(
    ContextPtr ctx, libp2p::PeerId peer, std::string direction, std::vector<std::string> protocols,
    libp2p::Clock::time_point deadline)>;
// Makes sure the peer can be dialled (its addresses are known); may be empty.
using EnsureAddrsFn = std::function<libp2p::Task<Status>(ContextPtr ctx, libp2p::PeerId peer,
                                                         libp2p::Clock::time_point deadline)>;

struct PeerSpeedDeps {
  TaskGroup& tasks;  // the test runs in a group of its own under this one
  const Clock& clock;
  measureGate& gate;
  DialToDirFn dial;
  EnsureAddrsFn ensureAddrs;
  LogHook log;
  // Tests shorten these.
  std::chrono::nanoseconds direction = std::chrono::seconds(6);
  std::chrono::nanoseconds limit = std::chrono::seconds(48);
};

// "relayed" or "direct" and the relay's peer id (empty when direct) of a remote address.
std::pair<std::string, std::string> kindAndRelayOf(std::string_view remoteAddr);

class zvSpeedState {
 public:
  static constexpr std::string_view kGateName = "speedtest";

  explicit zvSpeedState(PeerSpeedDeps deps);
  ~zvSpeedState();
  zvSpeedState(const zvSpeedState&) = delete;
  zvSpeedState& operator=(const zvSpeedState&) = delete;

  // Starts a test toward `peer`: the new run's record, or {"error": ...} when a test already
  // runs or another measurement holds the gate.
  json::Json start(const libp2p::PeerId& peer, std::string_view peerName);
  zvSpeedRun snapshot() const;
  bool running() const;

  // What the running test shares with this object (defined in the .cpp file).
  struct Shared;

 private:
  std::shared_ptr<Shared> s_;  // shared with the running test
  TaskGroup tasks_;            // under deps.tasks; stopped and joined by the destructor
};

}  // namespace zv::measure
