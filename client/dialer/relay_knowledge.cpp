/*
 * Keeps what the dialer knows about relays and ranks them by it. The announced relays and the pin,
 * the round trips measured from here, and the tables noted per listener sit in three stores, each
 * with its own mutex and handing out copies, so callers hold no lock. RelayKnowledge adds both
 * legs of a relay into a score, which picks the best relay and orders circuit addresses; region
 * and the last used relay decide where scores do not. The other functions read relay ids, legs and
 * endpoints out of multiaddrs and build the rows of a relay listing.
 */
#include "client/dialer/relay_knowledge.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/region/region.h"
#include "libp2p/multiaddr/protocols.h"

namespace zv::dialer {

namespace ma = libp2p::multiaddr;

// Returns the last peer id ahead of the first circuit component: /p2p/R/p2p-circuit/p2p/L gives R.
// An address without a circuit gives an empty string, although it may name a peer.
std::string relayIDOf(const Multiaddr& addr) {
  std::string relay;
  for (const auto& c : addr.components()) {
    if (c.code() == ma::kP2pCircuit) return relay;
    if (c.code() == ma::kP2p) relay = c.valueText();
  }
  return "";
}

std::vector<Multiaddr> filterCircuits(const std::vector<Multiaddr>& addrs, std::string_view relay) {
  // An empty relay means no filter, so direct addresses come through as well; with a relay given
  // they are dropped.
  if (relay.empty()) return addrs;
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (relayIDOf(a) == relay) out.push_back(a);
  }
  return out;
}

std::string tcpHostPortOf(const std::vector<Multiaddr>& addrs) {
  auto hostPort = [](const Multiaddr& a) -> std::string {
    std::string host, port;
    for (const auto& c : a.components()) {
      switch (c.code()) {
        case ma::kIp4:
        case ma::kIp6:
        case ma::kDns:
        case ma::kDns4:
        case ma::kDns6:
          host = c.valueText();
          break;
        case ma::kTcp:
          port = c.valueText();
          break;
        default:
          break;
      }
    }
    // An address without a TCP component, such as a UDP one, ends here with an empty port and is
    // skipped by the caller.
    if (host.empty() || port.empty() ||
        !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return "";
    }
    // Brackets keep the colons of an IPv6 host apart from the one before the port; tcpRoundTrip
    // removes them again.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + port;
  };
  // The first pass takes plain TCP addresses and the second WebSocket ones, so a WebSocket
  // endpoint is used only when no plain one fits, whatever their order in the list. QUIC is left
  // out of both.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& a : addrs) {
      const std::string text = a.toString();
      const bool quic = text.find("/quic") != std::string::npos;
      const bool ws = text.find("/ws") != std::string::npos;
      if (quic || (pass == 0 ? ws : !ws)) continue;
      if (auto hp = hostPort(a); !hp.empty()) return hp;
    }
  }
  return "";
}

std::string relayLegText(const Multiaddr& addr) {
  const std::string text = addr.toString();
  // The relay's own peer id stays in the result: /dns4/H/tcp/443/p2p/R/p2p-circuit/p2p/L is cut
  // after R.
  auto at = text.find("/p2p-circuit");
  return at == std::string::npos ? "" : text.substr(0, at);
}

std::string relayLabelText(std::string_view id, std::string_view region) {
  if (!region.empty()) return std::string(region);
  // Shorter ids are shown whole; from seven characters on only the last six remain, so "abcdefgh"
  // becomes "…cdefgh".
  if (id.size() < 7) return std::string(id);
  return "…" + std::string(id.substr(id.size() - 6));
}

// --- dialerRelays ----------------------------------------------------------------------

void dialerRelays::setKnown(std::vector<RelayTagged> relays) {
  // Keeps the head of the list, so with too many relays the order of the caller decides which ones
  // stay. The parameter is a private copy and needs no lock yet.
  if (relays.size() > kMaxKnown) relays.resize(kMaxKnown);
  std::unique_lock lock(mu_);
  known_ = std::move(relays);
}

std::vector<RelayTagged> dialerRelays::knownRelays() const {
  std::shared_lock lock(mu_);
  // A copy made under the lock, which lets callers loop over it, even across a co_await, while
  // setKnown replaces the list.
  return known_;
}

void dialerRelays::pin(std::string relay) {
  std::unique_lock lock(mu_);
  // An empty id removes the pin: enforceRelayPin and enforceRelayPreference read it as "none".
  pinned_ = std::move(relay);
}

std::string dialerRelays::pinnedRelay() const {
  std::shared_lock lock(mu_);
  return pinned_;
}

// --- relayProbeBook --------------------------------------------------------------------

std::optional<std::int64_t> relayProbeBook::get(const std::string& relay) const {
  std::lock_guard lock(mu_);
  auto it = rtt_.find(relay);
  if (it == rtt_.end()) return std::nullopt;
  return it->second;
}

void relayProbeBook::set(const std::string& relay, std::int64_t ms) {
  std::lock_guard lock(mu_);
  // When the book is full, relays already in it are still updated but new ones are ignored until
  // sweep makes room.
  if (!rtt_.count(relay) && rtt_.size() >= kMaxProbed) return;
  rtt_[relay] = ms;
}

void relayProbeBook::sweep(const std::set<std::string>& keep) {
  std::lock_guard lock(mu_);
  std::erase_if(rtt_, [&](const auto& e) { return !keep.count(e.first); });
}

std::size_t relayProbeBook::size() const {
  std::lock_guard lock(mu_);
  return rtt_.size();
}

// --- listenerRelayTables ---------------------------------------------------------------

namespace {

template <class V>
std::map<std::string, V> capped(const std::map<std::string, V>& in, std::size_t max) {
  std::map<std::string, V> out;
  for (const auto& [k, v] : in) {
    // The limit keeps the first entries in key order, not the fastest relays.
    if (out.size() >= max) break;
    out.emplace(k, v);
  }
  return out;
}

}  // namespace

// Moves a listener to the back of order_, whose front is the next to be evicted. The caller must
// hold mu_, and the stored iterator has to be renewed because erase invalidates it.
void listenerRelayTables::touchLocked(const std::string& listener, Entry& e) {
  order_.erase(e.order);
  order_.push_back(listener);
  e.order = std::prev(order_.end());
}

void listenerRelayTables::note(const std::string& listener,
                               const std::map<std::string, std::int64_t>& rtt,
                               const std::map<std::string, wire::LegSpeed>& leg) {
  // A report with no data neither creates an entry nor protects an old one from eviction.
  if (listener.empty() || (rtt.empty() && leg.empty())) return;
  std::lock_guard lock(mu_);
  auto it = tables_.find(listener);
  if (it == tables_.end()) {
    order_.push_back(listener);
    it = tables_.emplace(listener, Entry{{}, {}, std::prev(order_.end())}).first;
    // Evicts the listener noted longest ago; reading through rtt or leg does not count as use. The
    // new one is at the back, so it goes last, and erasing other map entries leaves its iterator
    // valid.
    while (tables_.size() > kMaxListeners) {
      // The key is read from the front of order_, so the table entry must go before the pop.
      tables_.erase(order_.front());
      order_.pop_front();
    }
  } else {
    touchLocked(listener, it->second);
  }
  // A table that arrives replaces the old one as a whole, without merging; an empty one leaves the
  // old in place, so round trips and leg speeds can be reported separately.
  if (!rtt.empty()) it->second.rtt = capped(rtt, kMaxRelaysPerListener);
  if (!leg.empty()) it->second.leg = capped(leg, kMaxRelaysPerListener);
}

std::optional<std::map<std::string, std::int64_t>> listenerRelayTables::rtt(
    const std::string& listener) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(listener);
  // nullopt means that the listener is unknown or evicted; an empty map means that it has reported
  // leg speeds only.
  if (it == tables_.end()) return std::nullopt;
  return it->second.rtt;
}

std::optional<std::map<std::string, wire::LegSpeed>> listenerRelayTables::leg(
    const std::string& listener) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(listener);
  if (it == tables_.end()) return std::nullopt;
  return it->second.leg;
}

std::size_t listenerRelayTables::listeners() const {
  std::lock_guard lock(mu_);
  return tables_.size();
}

// --- RelayKnowledge --------------------------------------------------------------------

RelayKnowledge::RelayKnowledge(std::string region, zvRelayBook* memory)
    : region_(std::move(region)), memory_(memory) {}

std::string RelayKnowledge::relayRegion(const std::string& relay) const {
  for (const auto& r : relays_.knownRelays()) {
    // Normalized here so that callers compare regions in one form; an unknown relay gives an empty
    // region.
    if (r.info.id.toBase58() == relay) return region::Normalize(r.region);
  }
  return "";
}

std::string RelayKnowledge::nearestProbedRegion() const {
  std::string best;
  std::optional<std::int64_t> bestRtt;
  for (const auto& r : relays_.knownRelays()) {
    const std::string region = region::Normalize(r.region);
    if (region.empty()) continue;
    auto rtt = probes_.get(r.info.id.toBase58());
    if (!rtt) continue;
    // Strictly smaller, so on a tie the relay earlier in the announced list gives the region.
    if (!bestRtt || *rtt < *bestRtt) {
      bestRtt = rtt;
      best = region;
    }
  }
  return best;
}

// The configured region comes first, then that of the nearest measured relay, then the remembered
// one. The result is empty when none of them is known.
std::string RelayKnowledge::myRegion() const {
  if (auto own = region::Normalize(region_); !own.empty()) return own;
  if (auto probed = nearestProbedRegion(); !probed.empty()) {
    // Remembered so that a later call has an answer while no relay is measured. The method is
    // const but writes through memory_, which may be null.
    if (memory_) memory_->noteRegion(probed);
    return probed;
  }
  return memory_ ? memory_->region() : "";
}

std::string RelayKnowledge::relayLabel(const std::string& relay) const {
  if (relay.empty()) return "";
  return relayLabelText(relay, relayRegion(relay));
}

// The score is the round trip from here to the relay plus the listener's own to it: 40 ms and 60
// ms give 100. If either leg is missing there is no score, since half a sum would look like a near
// relay.
std::optional<std::int64_t> RelayKnowledge::relayScore(const std::string& listener,
                                                       const std::string& relay) const {
  auto mine = probes_.get(relay);
  if (!mine) return std::nullopt;
  auto table = listeners_.rtt(listener);
  if (!table) return std::nullopt;
  auto it = table->find(relay);
  // A listener's value of zero or less counts as not measured.
  if (it == table->end() || it->second <= 0) return std::nullopt;
  return *mine + it->second;
}

// Considers only relays that appear in the given addresses, so a known relay the listener cannot
// be reached through is never chosen. On equal scores the earlier address wins.
std::optional<std::string> RelayKnowledge::bestScoredRelay(
    const std::string& listener, const std::vector<Multiaddr>& addrs) const {
  std::set<std::string> seen;
  std::optional<std::string> best;
  std::int64_t bestScore = 0;
  for (const auto& a : addrs) {
    auto relay = relayIDOf(a);
    // Several addresses often share a relay; each relay is scored once, and direct addresses are
    // skipped.
    if (relay.empty() || !seen.insert(relay).second) continue;
    auto score = relayScore(listener, relay);
    if (!score) continue;
    if (!best || *score < bestScore) {
      best = relay;
      bestScore = *score;
    }
  }
  return best;
}

// Sorts whole groups of addresses by relay. Addresses of one relay keep their order and stay
// together, and nothing is dropped: direct addresses form a group of their own under the empty id.
std::vector<Multiaddr> RelayKnowledge::orderCircuitsByScore(
    const std::string& listener, const std::vector<Multiaddr>& addrs) const {
  struct relayGroup {
    std::string relay;
    std::vector<Multiaddr> addrs;
    std::int64_t score = 0;
    bool known = false;
    int rank = 2;
    bool last = false;
    std::size_t seen = 0;
  };
  std::vector<relayGroup> groups;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    auto relay = relayIDOf(addrs[i]);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const relayGroup& g) { return g.relay == relay; });
    if (it == groups.end()) {
      groups.push_back({relay, {}, 0, false, 2, false, i});
      it = std::prev(groups.end());
    }
    it->addrs.push_back(addrs[i]);
  }
  const std::string own = myRegion();
  const std::string lastUsed = memory_ ? memory_->get(listener) : "";
  int scored = 0;
  std::int64_t best = 0;
  for (auto& g : groups) {
    g.rank = region::Rank(own, relayRegion(g.relay));
    // The test for empty keeps the direct group, whose id is empty, from counting as last used.
    g.last = !lastUsed.empty() && g.relay == lastUsed;
    if (auto s = relayScore(listener, g.relay)) {
      g.score = *s;
      g.known = true;
      best = scored == 0 ? *s : std::min(best, *s);
      ++scored;
    }
  }
  // One score alone has nothing to be compared with, so region rank and then the last used relay
  // decide. The stable sort keeps the given order for equal groups.
  if (scored < 2) {
    std::stable_sort(groups.begin(), groups.end(), [](const relayGroup& a, const relayGroup& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.last && !b.last;
    });
  } else {
    const auto threshold = static_cast<std::int64_t>(static_cast<double>(best) * kNearerFactor);
    // Groups without a score are not slow, so an unmeasured relay stays ahead of one measured as
    // clearly farther than the best.
    auto slow = [&](const relayGroup& g) { return g.known && g.score > threshold; };
    std::stable_sort(groups.begin(), groups.end(), [&](const relayGroup& a, const relayGroup& b) {
      // Slowness goes before region: with 50 ms and 200 ms and a threshold between them, the
      // second relay falls behind even if its region ranks first.
      if (slow(a) != slow(b)) return !slow(a);
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.last && !b.last;
    });
  }
  std::vector<Multiaddr> out;
  for (auto& g : groups) {
    for (auto& a : g.addrs) out.push_back(std::move(a));
  }
  return out;
}

// --- relay listing ---------------------------------------------------------------------

json::Json toJson(const relayChoice& c) {
  json::Json j = json::Json::object();
  j["peer"] = c.Peer;
  // Keys with empty values are left out, while peer, usable and in_use are written each time.
  if (!c.Region.empty()) j["region"] = c.Region;
  if (!c.Addrs.empty()) j["addrs"] = c.Addrs;
  j["usable"] = c.Usable;
  j["in_use"] = c.InUse;
  if (!c.InUseBy.empty()) j["in_use_by"] = c.InUseBy;
  // A score of 0 stands for "none" and is not written, so a missing key must not be read as 0 ms.
  if (c.ScoreMs != 0) j["score_ms"] = c.ScoreMs;
  if (!c.Scope.empty()) j["scope"] = c.Scope;
  if (c.Mine) j["mine"] = true;
  return j;
}

std::vector<relayChoice> relayChoices(const std::vector<RelayTagged>& known,
                                      const std::vector<Multiaddr>* listenerAddrs,
                                      const std::map<std::string, std::vector<std::string>>& inUse,
                                      const std::function<std::int64_t(const std::string&)>& score,
                                      const std::string& ownRegion) {
  std::vector<std::string> usable;
  // A null pointer leaves the list empty, so no row is marked usable.
  if (listenerAddrs) {
    for (const auto& a : *listenerAddrs) {
      auto relay = relayIDOf(a);
      if (!relay.empty() && std::find(usable.begin(), usable.end(), relay) == usable.end()) {
        usable.push_back(relay);
      }
    }
  }
  auto isUsable = [&](const std::string& id) {
    return std::find(usable.begin(), usable.end(), id) != usable.end();
  };
  // Needs row.Peer to be set first, as each lookup goes by it.
  auto fill = [&](relayChoice& row) {
    row.Usable = isUsable(row.Peer);
    if (auto it = inUse.find(row.Peer); it != inUse.end()) row.InUseBy = it->second;
    row.InUse = !row.InUseBy.empty();
    // The score function may be empty; the row then gets 0, the same as no score.
    row.ScoreMs = score ? score(row.Peer) : 0;
  };
  std::vector<relayChoice> rows;
  std::set<std::string> listed;
  for (const auto& r : known) {
    const std::string id = r.info.id.toBase58();
    // A relay listed twice gives one row, from its first entry.
    if (!listed.insert(id).second) continue;
    relayChoice row;
    row.Peer = id;
    row.Region = r.region;
    for (const auto& a : r.info.addrs) row.Addrs.push_back(a.toString());
    fill(row);
    row.Scope = region::Scope(r.region);
    row.Mine = !ownRegion.empty() && region::Rank(ownRegion, r.region) == 0;
    rows.push_back(std::move(row));
  }
  // Relays that the listener's addresses name but the known list lacks still get a row, with no
  // region, addresses or scope.
  for (const auto& id : usable) {
    if (!listed.insert(id).second) continue;
    relayChoice row;
    row.Peer = id;
    fill(row);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const relayChoice& a, const relayChoice& b) {
    // Usable relays come first, then by region and id, which makes the order independent of the
    // input. An empty region sorts ahead of named ones within its half.
    if (a.Usable != b.Usable) return a.Usable;
    if (a.Region != b.Region) return a.Region < b.Region;
    return a.Peer < b.Peer;
  });
  return rows;
}

}  // namespace zv::dialer
