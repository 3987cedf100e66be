// Live transfer rows: every file moving between this machine and a peer (pushed files both
// ways, shared-folder downloads and uploads, queued transfers) has a row while it moves, with
// its progress, a smoothed rate, the time left and how its connection runs. The management
// API lists them per peer ("/api/peers/transfers") and the channel socket pushes that list.
//
// One table per process. A caller keeps only the row id ("x1", "x2" ... never reused) and
// names the row by it; an id that is unknown (or gone) changes nothing. A finished row stays
// visible for 2 s and leaves at the first snapshot after that, or at purge().
//
// Any thread may call any method. One mutex guards the rows; the tick hook runs after it is
// released. Time comes from the clock given (its steady time).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/json/json_fwd.h"

namespace libp2p {
class Connection;
}

namespace zv::files {

inline constexpr std::string_view kDirUp = "up";      // this machine sends
inline constexpr std::string_view kDirDown = "down";  // this machine receives
inline constexpr std::string_view kPhaseStaging = "staging";
inline constexpr std::string_view kPhaseSending = "sending";
inline constexpr std::string_view kOriginPaperclip = "paperclip";  // a pushed file
inline constexpr std::string_view kOriginMine = "mine";            // a peer in our shared folder
inline constexpr std::string_view kOriginTheirs = "theirs";        // we in the peer's shared folder

// How a connection runs: "relayed" or "direct", its remote address, and for a circuit the
// relay's peer id (between the last "/p2p/" before "/p2p-circuit" and it). All empty for none.
struct ConnDescription {
  std::string kind, route, relay;
};
ConnDescription describeConn(const libp2p::Connection* c);
std::string relayOfRoute(std::string_view route);

// A copy of one row as the management API shows it.
struct TransferRow {
  std::string id;         // "id"
  std::string peer;       // "peer"
  std::string name;       // "name"
  std::int64_t size = 0;  // "size"; -1 while a staged upload's length is unknown
  std::int64_t done = 0;  // "done": bytes in place in the current phase
  std::string dir;        // "dir": "up" or "down"
  std::string phase;      // "phase": "staging" or "sending"
  std::string kind;       // "kind", omit
  std::string route;      // "route", omit
  std::string relay;      // "relay", omit
  bool failed = false;    // "failed"
  std::string error;      // "error", omit: why it failed
  std::string origin;     // "origin", omit
  std::string localPath;  // shown only as "has_file"
  std::int64_t rate = 0;  // "rate": bytes per second, 0 when finished or idle over 3 s
  std::int64_t eta = -1;  // "eta": seconds left, -1 when unknown
  bool finished = false;
};

class TransferTable {
 public:
  using Tick = std::function<void()>;
  explicit TransferTable(const Clock& clock, Tick onTick = {});

  // Opens a row and returns its id; calls the tick hook.
  std::string start(std::string peer, std::string name, std::int64_t size, std::string_view dir,
                    std::string_view phase, std::string_view origin);
  void setLocalPath(const std::string& id, std::string path);
  // A new phase: done and the rate start again; a size above 0 replaces the old one. Calls
  // the tick hook (also for an unknown id).
  void setPhase(const std::string& id, std::string_view phase, std::int64_t size);
  void setRoute(const std::string& id, const libp2p::Connection* c);
  // Bytes that were in place before this transfer began: done grows, the rate does not.
  void seed(const std::string& id, std::int64_t bytes);
  // Moved bytes; the rate is a window of at least 0.9 s, smoothed 0.65 old + 0.35 new.
  void add(const std::string& id, std::int64_t bytes);
  // Finished; a row that did not fail shows done = size. `error` is kept with a failure.
  void finish(const std::string& id, bool failed, std::string error = {});

  // Copies of the rows of one peer (every peer for ""), ordered by id, with rate and eta.
  // Rows finished more than 2 s ago are removed instead.
  std::vector<TransferRow> snapshot(std::string_view peer);
  // Removes a row and gives its last state.
  std::optional<TransferRow> purge(const std::string& id);

 private:
  struct Row {
    TransferRow pub;
    SteadyTime at{};      // when finished
    SteadyTime rateAt{};  // start of the current rate window
    std::int64_t rateBytes = 0;
    double rate = 0;      // smoothed bytes per second
    SteadyTime lastAt{};  // when bytes were last added
  };
  static void readRate(const Row& r, SteadyTime now, std::int64_t& rate, std::int64_t& eta);

  const Clock& clock_;
  const Tick onTick_;
  std::atomic<std::uint64_t> seq_{0};
  std::mutex mu_;
  std::map<std::uint64_t, Row> rows_;  // guarded by mu_; keyed by the id's number
};

// One row as JSON, and the listing {"peer": peer, "transfers": [rows]} (never null).
json::Json transferRowJson(const TransferRow& r);
json::Json transferListingJson(std::string_view peer, const std::vector<TransferRow>& rows);

// Ends a row as failed when its owner leaves without finishing it (an error path that was
// missed, a cancelled coroutine), so that no cut transfer stays open or shows as finished.
class RowGuard {
 public:
  RowGuard() = default;
  RowGuard(TransferTable* t, std::string id) : t_(t), id_(std::move(id)) {}
  RowGuard(const RowGuard&) = delete;
  RowGuard& operator=(const RowGuard&) = delete;
  ~RowGuard();
  const std::string& id() const { return id_; }
  bool open() const { return t_ && !id_.empty() && !done_; }
  // Takes on a row (a row it held before is ended as by the destructor).
  void hold(TransferTable* t, std::string id);
  void finish(bool failed, std::string error = {});

 private:
  TransferTable* t_ = nullptr;
  std::string id_;
  bool done_ = false;
};

}  // namespace zv::files
