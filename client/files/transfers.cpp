/*
 * Keeps a table of running and just finished transfers, measures their speed and renders them as
 * JSON. start() creates a row and returns its id; the other calls find the row by that id under
 * the mutex and change nothing when it is gone. add() collects bytes into time windows for a
 * smoothed rate, from which snapshot() works out the rate and remaining seconds on copies of the
 * rows. snapshot() also drops finished rows once their time is up. RowGuard fails a row that its
 * holder leaves unfinished.
 */
#include "client/files/transfers.h"

#include <charconv>

#include "core/json/gojson.h"
#include "libp2p/net/connection.h"
#include "p2p/base/p2p.h"

namespace zv::files {

namespace {
using Seconds = std::chrono::duration<double>;
// add() updates the rate only after a window at least this long, so single chunks do not make it
// jump.
constexpr auto kWindow = Seconds(0.9);
// After this long without bytes readRate() reports no speed rather than a stale one.
constexpr auto kIdle = Seconds(3);
// Before the first full window, readRate() estimates from the bytes so far, but not earlier than
// this, as a tiny divisor would give wild speeds.
constexpr auto kFirstGuess = Seconds(0.25);
constexpr auto kKeepFinished = Seconds(2);

// Turns an id back into its map key: "x12" gives 12, while "", "x", "12", "x12a" and a number
// beyond 64 bits give nothing.
std::optional<std::uint64_t> idNumber(const std::string& id) {
  if (id.size() < 2 || id[0] != 'x') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return n;
}
}  // namespace

// Takes the peer id that stands before the first circuit part: "/p2p/R/p2p-circuit/p2p/B" gives
// "R". A direct route gives an empty string.
std::string relayOfRoute(std::string_view route) {
  const auto circuit = route.find("/p2p-circuit");
  if (circuit == std::string_view::npos) return {};
  const auto p2p = route.substr(0, circuit).rfind("/p2p/");
  if (p2p == std::string_view::npos) return {};
  return std::string(route.substr(p2p + 5, circuit - p2p - 5));
}

ConnDescription describeConn(const libp2p::Connection* c) {
  if (!c) return {};
  ConnDescription d;
  d.kind = std::string(p2p::ConnKind(*c));
  d.route = c->remoteAddr().toString();
  d.relay = relayOfRoute(d.route);
  return d;
}

TransferTable::TransferTable(const Clock& clock, Tick onTick)
    : clock_(clock), onTick_(std::move(onTick)) {}

std::string TransferTable::start(std::string peer, std::string name, std::int64_t size,
                                 std::string_view dir, std::string_view phase,
                                 std::string_view origin) {
  // The number is both the map key and the digits of the id, which is what lets idNumber() find
  // the row again.
  const std::uint64_t n = seq_.fetch_add(1) + 1;
  Row r;
  r.pub.id = "x" + std::to_string(n);
  r.pub.peer = std::move(peer);
  r.pub.name = std::move(name);
  r.pub.size = size;
  r.pub.dir = std::string(dir);
  r.pub.phase = std::string(phase);
  r.pub.origin = std::string(origin);
  const auto now = clock_.steadyNow();
  r.rateAt = r.lastAt = now;
  std::string id = r.pub.id;
  {
    std::lock_guard lock(mu_);
    rows_.emplace(n, std::move(r));
  }
  // Called after the lock is released, so a callback that reads the table does not lock mu_ a
  // second time.
  if (onTick_) onTick_();
  return id;
}

void TransferTable::setLocalPath(const std::string& id, std::string path) {
  if (id.empty() || path.empty()) return;
  auto n = idNumber(id);
  std::lock_guard lock(mu_);
  if (auto it = n ? rows_.find(*n) : rows_.end(); it != rows_.end()) {
    it->second.pub.localPath = std::move(path);
  }
}

// Begins a new count on the same row: done and the rate start from zero, while a size of 0 or less
// keeps the old size. The tick fires even if the row is gone.
void TransferTable::setPhase(const std::string& id, std::string_view phase, std::int64_t size) {
  const auto now = clock_.steadyNow();
  auto n = idNumber(id);
  {
    std::lock_guard lock(mu_);
    if (auto it = n ? rows_.find(*n) : rows_.end(); it != rows_.end()) {
      Row& r = it->second;
      r.pub.phase = std::string(phase);
      r.pub.done = 0;
      if (size > 0) r.pub.size = size;
      r.rateBytes = 0;
      r.rate = 0;
      r.rateAt = r.lastAt = now;
    }
  }
  if (onTick_) onTick_();
}

// A null connection gives an empty description and so clears the row's kind, route and relay.
void TransferTable::setRoute(const std::string& id, const libp2p::Connection* c) {
  if (id.empty()) return;
  ConnDescription d = describeConn(c);
  auto n = idNumber(id);
  std::lock_guard lock(mu_);
  if (auto it = n ? rows_.find(*n) : rows_.end(); it != rows_.end()) {
    it->second.pub.kind = std::move(d.kind);
    it->second.pub.route = std::move(d.route);
    it->second.pub.relay = std::move(d.relay);
  }
}

// Credits bytes that did not travel now, such as a resumed prefix. They raise done but restart the
// rate window, so a jump from 0 to 60 MB does not show up as speed.
void TransferTable::seed(const std::string& id, std::int64_t bytes) {
  if (bytes <= 0) return;
  const auto now = clock_.steadyNow();
  auto n = idNumber(id);
  std::lock_guard lock(mu_);
  if (auto it = n ? rows_.find(*n) : rows_.end(); it != rows_.end()) {
    Row& r = it->second;
    r.pub.done += bytes;
    r.rateAt = r.lastAt = now;
    r.rateBytes = 0;
  }
}

void TransferTable::add(const std::string& id, std::int64_t bytes) {
  const auto now = clock_.steadyNow();
  auto n = idNumber(id);
  std::lock_guard lock(mu_);
  auto it = n ? rows_.find(*n) : rows_.end();
  if (it == rows_.end()) return;
  Row& r = it->second;
  r.pub.done += bytes;
  r.rateBytes += bytes;
  r.lastAt = now;
  const Seconds passed = now - r.rateAt;
  if (passed >= kWindow) {
    const double window = double(r.rateBytes) / passed.count();
    // The first window is taken as it is, later ones are blended in: at 1,000,000 bytes/s, a
    // window of 2,000,000 gives 650,000 + 700,000 = 1,350,000.
    r.rate = r.rate == 0 ? window : 0.65 * r.rate + 0.35 * window;
    r.rateAt = now;
    r.rateBytes = 0;
  }
}

void TransferTable::finish(const std::string& id, bool failed, std::string error) {
  const auto now = clock_.steadyNow();
  auto n = idNumber(id);
  std::lock_guard lock(mu_);
  auto it = n ? rows_.find(*n) : rows_.end();
  if (it == rows_.end()) return;
  Row& r = it->second;
  r.pub.finished = true;
  r.pub.failed = failed;
  // Starts the kKeepFinished period after which snapshot() erases the row.
  r.at = now;
  if (failed) {
    r.pub.error = std::move(error);
  } else {
    // Success shows the full size even if fewer bytes were counted; a failed row keeps the count
    // at which it stopped.
    r.pub.done = r.pub.size;
  }
}

void TransferTable::readRate(const Row& r, SteadyTime now, std::int64_t& rate, std::int64_t& eta) {
  rate = 0;
  // -1 means the remaining time is unknown; it stays so for ended, idle and not yet measurable
  // rows.
  eta = -1;
  if (r.pub.finished || r.pub.failed || Seconds(now - r.lastAt) > kIdle) return;
  double bps = r.rate;
  if (bps == 0) {
    const Seconds passed = now - r.rateAt;
    // For example, 300,000 bytes in the first 0.5 s give 600,000 bytes/s.
    if (passed >= kFirstGuess && r.rateBytes > 0) bps = double(r.rateBytes) / passed.count();
  }
  if (bps <= 0) return;
  rate = static_cast<std::int64_t>(bps);
  // Whole seconds, rounded down: 1000 bytes left at 400 bytes/s give 2. A row at or past its size
  // gives 0 rather than a negative time.
  eta = r.pub.done >= r.pub.size ? 0
                                 : static_cast<std::int64_t>(double(r.pub.size - r.pub.done) / bps);
}

std::vector<TransferRow> TransferTable::snapshot(std::string_view peer) {
  const auto now = clock_.steadyNow();
  std::vector<TransferRow> out;
  std::lock_guard lock(mu_);
  for (auto it = rows_.begin(); it != rows_.end();) {
    const Row& r = it->second;
    // Comes before the peer filter, so a listing for one peer also clears out the expired rows of
    // others.
    if (r.pub.finished && Seconds(now - r.at) > kKeepFinished) {
      it = rows_.erase(it);
      continue;
    }
    if (peer.empty() || r.pub.peer == peer) {
      TransferRow copy = r.pub;
      // The figures go into the copy only; the stored row keeps the raw window data.
      readRate(r, now, copy.rate, copy.eta);
      out.push_back(std::move(copy));
    }
    ++it;
  }
  return out;
}

// Removes the row at once, running or not, and hands back its last state. Rate and eta are not
// worked out for it, as only snapshot() does that.
std::optional<TransferRow> TransferTable::purge(const std::string& id) {
  auto n = idNumber(id);
  std::lock_guard lock(mu_);
  auto it = n ? rows_.find(*n) : rows_.end();
  if (it == rows_.end()) return std::nullopt;
  TransferRow r = std::move(it->second.pub);
  rows_.erase(it);
  return r;
}

json::Json transferRowJson(const TransferRow& r) {
  json::Json j = json::Json::object();
  j["id"] = r.id;
  j["peer"] = r.peer;
  j["name"] = r.name;
  j["size"] = r.size;
  j["done"] = r.done;
  j["dir"] = r.dir;
  j["phase"] = r.phase;
  if (!r.kind.empty()) j["kind"] = r.kind;
  if (!r.route.empty()) j["route"] = r.route;
  if (!r.relay.empty()) j["relay"] = r.relay;
  j["failed"] = r.failed;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.origin.empty()) j["origin"] = r.origin;
  // Tells only that a local file is known; the path itself stays out of the JSON.
  if (!r.localPath.empty()) j["has_file"] = true;
  j["rate"] = r.rate;
  j["eta"] = r.eta;
  return j;
}

json::Json transferListingJson(std::string_view peer, const std::vector<TransferRow>& rows) {
  json::Json list = json::Json::array();
  for (const auto& r : rows) list.push_back(transferRowJson(r));
  json::Json j = json::Json::object();
  j["peer"] = std::string(peer);
  j["transfers"] = std::move(list);
  return j;
}

// Covers early returns and exceptions: a row still open here would otherwise stay listed as
// running, since snapshot() erases only finished rows.
RowGuard::~RowGuard() {
  if (open()) t_->finish(id_, true, "the transfer was interrupted");
}

// A guard can be reused; a row it still holds open is first failed as interrupted, then the new
// one takes its place.
void RowGuard::hold(TransferTable* t, std::string id) {
  if (open()) t_->finish(id_, true, "the transfer was interrupted");
  t_ = t;
  id_ = std::move(id);
  done_ = false;
}

void RowGuard::finish(bool failed, std::string error) {
  if (!open()) return;
  done_ = true;
  t_->finish(id_, failed, std::move(error));
}

}  // namespace zv::files
