/*
 * Turns the signal's relay texts into a relay list, keeps reservations for that list in a table,
 * and derives circuit addresses, measurements and display rows from the table. A pass changes the
 * table at two points: at its start, where holds are dropped or take over new addresses, and after
 * each granted reservation. Since setLeg and forget may run between these points, the pass looks a
 * hold up again before replacing it. Expired holds stay in the table until a pass renews or drops
 * them, so a reader that needs live ones has to check the expiry itself.
 */
#include "client/presence/relay_holds.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "core/proclog/proclog.h"
#include "core/region/region.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::presence {

namespace {

// The shuffle of circuitAddrs draws from one process-wide source.
void shuffleShared(std::vector<const void*>& v) {
  // The generator changes with each draw and is shared by all tables, so it has a lock of its own;
  // a table's mu_ would not keep two tables apart.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::shuffle(v.begin(), v.end(), rng);
}

// Truncates: 20.9 ms reads as 20, and anything under a millisecond as 0.
std::int64_t wholeMs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::vector<RelayTagged> parseAnnouncedRelays(const std::vector<std::string>& texts,
                                              const LogHook& log) {
  std::vector<RelayTagged> out;
  for (const auto& entry : texts) {
    std::string_view addr = entry;
    std::string region;
    // The first '#' splits the entry, so a further one would belong to the region. A label of
    // blanks trims to an empty region.
    if (const auto hash = addr.find('#'); hash != std::string_view::npos) {
      region = text::trimAsciiSpace(addr.substr(hash + 1));
      addr = addr.substr(0, hash);
    }
    auto info = peerAddrsFromText(addr);
    // A bare peer id parses but gives nothing to dial. Turning it into an error here lets it share
    // the logging and skipping below.
    if (info && info->addrs.empty()) {
      info = makeError(Errc::kInvalid, "no address besides the peer id");
    }
    if (!info) {
      if (log) {
        log(fmt::format("[listener] ignoring relay {} from the signal: {}", text::goQuote(entry),
                        info.error().text));
      }
      continue;
    }
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const RelayTagged& r) { return r.info.id == info->id; });
    if (same == out.end()) {
      out.push_back(RelayTagged{std::move(*info), std::move(region)});
      continue;
    }
    // Addresses are appended as they come, repeats included, and their order matters to
    // sameRelays.
    for (auto& a : info->addrs) same->info.addrs.push_back(std::move(a));
    if (same->region.empty()) same->region = std::move(region);
  }
  return out;
}

bool sameRelays(const std::vector<RelayTagged>& a, const std::vector<RelayTagged>& b) {
  if (a.size() != b.size()) return false;
  // Checking one direction is enough because the sizes match and no id occurs twice in a list, as
  // parseAnnouncedRelays ensures. With repeats, {x, y} and {x, x} would pass as the same.
  return std::all_of(b.begin(), b.end(), [&](const RelayTagged& r) {
    return std::any_of(a.begin(), a.end(), [&](const RelayTagged& x) { return x == r; });
  });
}

std::string addrHostLabel(const libp2p::PeerId& id, const std::vector<libp2p::Multiaddr>& addrs) {
  for (const auto& a : addrs) {
    const std::string text = a.toString();
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    for (;;) {
      const auto slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto p = parts[i];
      if ((p == "dns" || p == "dns4" || p == "dns6" || p == "ip4" || p == "ip6") &&
          !parts[i + 1].empty()) {
        return std::string(parts[i + 1]);
      }
    }
  }
  const std::string b58 = id.toBase58();
  if (b58.size() < 13) return b58;
  return "…" + b58.substr(b58.size() - 10);
}

std::string addrsForLog(const std::vector<libp2p::Multiaddr>& addrs) {
  if (addrs.empty()) return "nowhere";
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ' ';
    out += a.toString();
  }
  return out;
}

json::Json toJson(const RelayRow& r) {
  json::Json j = json::Json::object();
  j["name"] = r.name;
  j["peer"] = r.peer;
  j["region"] = r.region;
  j["leg"] = r.leg;
  j["rtt_ms"] = r.rttMs;
  j["expires_in"] = r.expiresIn;
  j["active"] = r.active;
  return j;
}

// The network and the clock are kept as references and must outlive the table.
RelayHolds::RelayHolds(std::string region, RelayNet& net, LogHook log, const Clock& clock)
    : region_(std::move(region)), net_(net), log_(std::move(log)), clock_(clock) {}

RelayHolds::PassResult RelayHolds::reserveAll(const std::vector<RelayTagged>& relays,
                                              std::chrono::seconds window) {
  // Held for the whole pass, logging included, and taken before mu_. A log hook or RelayNet method
  // may call the readers, but calling reserveAll on the same table from there would deadlock.
  std::lock_guard pass(passMu_);
  std::vector<std::string> lines;  // logged after the table lock is released
  auto say = [&](std::string line) { lines.push_back(std::move(line)); };
  auto flush = [&] {
    if (log_) {
      for (const auto& l : lines) log_(l);
    }
    lines.clear();
  };

  // What each relay of the list needs, decided under the lock.
  struct Step {
    // Points into the caller's list, which therefore must not change until the pass returns.
    const RelayTagged* relay;
    bool ask = false;
    WallClock::time_point oldExpiry{};  // of the hold before the pass; zero when none
    bool hadHold = false;
  };
  std::vector<Step> steps;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.now();
    // Runs before the steps are chosen. An empty list drops all holds.
    std::erase_if(held_, [&](const auto& kv) {
      return std::none_of(relays.begin(), relays.end(),
                          [&](const RelayTagged& r) { return r.info.id == kv.first; });
    });
    for (const auto& r : relays) {
      Step st{&r};
      auto it = held_.find(r.info.id);
      if (it != held_.end()) {
        st.hadHold = true;
        st.oldExpiry = it->second.expiry;
        Hold& h = it->second;
        // The comparison is strict: with a 120 s window, 121 s left keeps the hold and exactly 120
        // s asks again.
        if (h.expiry - now > window) {
          // Readers take addresses and region from the hold, so a kept hold must adopt the new
          // ones. The log line is built first because it still needs the old addresses.
          if (h.info.addrs != r.info.addrs || h.region != r.region) {
            say(fmt::format(
                "[listener] relay {} is now reachable at {} (was {}); telling peers, reservation "
                "untouched",
                r.info.id.toBase58(), addrsForLog(r.info.addrs), addrsForLog(h.info.addrs)));
            h.info = r.info;
            h.region = r.region;
          }
          steps.push_back(st);
          continue;
        }
      }
      // The old hold stays in the table while the relay is asked, so readers go on using it until
      // a grant replaces it.
      st.ask = true;
      steps.push_back(st);
    }
  }
  flush();

  PassResult res;
  auto countHeld = [&](WallClock::time_point expiry) {
    // The zero time in a fresh result would be earlier than any real expiry, so the first hold
    // counted sets the value without comparing.
    if (res.held == 0 || expiry < res.earliest) res.earliest = expiry;
    ++res.held;
  };

  for (const auto& st : steps) {
    const RelayTagged& r = *st.relay;
    const std::string id = r.info.id.toBase58();
    if (!st.ask) {
      countHeld(st.oldExpiry);
      continue;
    }
    // The network round trips run without the table lock.
    const auto start = clock_.steadyNow();
    // One deadline covers both calls: if connecting takes 10 s, 5 s remain for the reservation.
    const auto deadline = start + kAttemptLimit;
    // A failed connect is logged but does not end the attempt; the reservation is still tried, and
    // its outcome alone decides. firstError thus comes from reserve, not from here.
    if (auto c = net_.connect(r.info, deadline); !c && log_) {
      log_(
          fmt::format("[listener] relay {} not reachable: {}", id, proclog::Trunc(c.error().text)));
    }
    auto expiry = net_.reserve(r.info, deadline);
    const auto rtt =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.steadyNow() - start);
    if (!expiry) {
      if (!res.firstError) res.firstError = expiry.error();
      if (log_) {
        log_(fmt::format("[listener] relay reservation on {} failed: {}", id, expiry.error().text));
      }
      // The clock is read again because the attempt took time: a hold with 10 s left at the start
      // may have run out by now.
      if (st.hadHold && st.oldExpiry > clock_.now()) countHeld(st.oldExpiry);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      Hold h{r.info, *expiry, r.region, rtt};
      // Leg fields measured so far survive the renewal, including one set during this pass.
      if (auto it = held_.find(r.info.id); it != held_.end()) {
        h.legUp = it->second.legUp;
        h.legDown = it->second.legDown;
        h.legAt = it->second.legAt;
      }
      held_[r.info.id] = std::move(h);
    }
    countHeld(*expiry);
    if (log_) {
      log_(fmt::format("[listener] relay reservation on {} ok ({}, {} ms, leg {}), expires {}", id,
                       r.region.empty() ? "no region" : r.region, wholeMs(rtt),
                       net_.legTransport(r.info.id), text::formatRFC3339(*expiry)));
    }
  }
  return res;
}

std::vector<std::string> RelayHolds::circuitAddrs() const {
  // Copying the holds lets the ranking and text building run without the table lock.
  std::vector<Hold> live;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.now();
    for (const auto& [id, h] : held_) {
      if (h.expiry > now) live.push_back(h);
    }
  }
  // The pointers refer to elements of live, which must not grow from here on.
  std::vector<const void*> order;
  for (const auto& h : live) order.push_back(&h);
  shuffleShared(order);
  auto hold = [](const void* p) { return static_cast<const Hold*>(p); };
  // The stable sort keeps the shuffled order among holds equal in region rank and round trip; a
  // plain sort would not promise that.
  std::stable_sort(order.begin(), order.end(), [&](const void* a, const void* b) {
    const int ra = region::Rank(hold(a)->region, region_);
    const int rb = region::Rank(hold(b)->region, region_);
    if (ra != rb) return ra < rb;
    return hold(a)->rtt < hold(b)->rtt;
  });
  std::vector<std::string> out;
  for (const void* p : order) {
    const Hold& h = *hold(p);
    const std::string id = h.info.id.toBase58();
    for (const auto& a : h.info.addrs) out.push_back(a.toString() + "/p2p/" + id + "/p2p-circuit");
  }
  return out;
}

std::map<std::string, std::int64_t> RelayHolds::rttByRelay() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::int64_t> out;
  for (const auto& [id, h] : held_) out[id.toBase58()] = wholeMs(h.rtt);
  return out;
}

std::map<std::string, wire::LegSpeed> RelayHolds::legByRelay() const {
  std::lock_guard lock(mu_);
  std::map<std::string, wire::LegSpeed> out;
  for (const auto& [id, h] : held_) {
    // legAt is the mark of a measurement, so a measured speed of 0 is still reported.
    if (h.legAt != WallClock::time_point{}) out[id.toBase58()] = {h.legUp, h.legDown};
  }
  return out;
}

std::vector<PeerAddrs> RelayHolds::heldRelayInfos() const {
  std::lock_guard lock(mu_);
  std::vector<PeerAddrs> out;
  for (const auto& [id, h] : held_) out.push_back(h.info);
  return out;
}

std::set<std::string> RelayHolds::heldIDs() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [id, h] : held_) out.insert(id.toBase58());
  return out;
}

void RelayHolds::setLeg(const libp2p::PeerId& relay, double up, double down) {
  std::lock_guard lock(mu_);
  auto it = held_.find(relay);
  // A relay may lose its hold while its leg is being measured; the result is then dropped rather
  // than creating a hold without a reservation.
  if (it == held_.end()) return;
  it->second.legUp = up;
  it->second.legDown = down;
  it->second.legAt = clock_.now();
}

// Clears the local table and tells the relays nothing.
void RelayHolds::forget() {
  std::lock_guard lock(mu_);
  held_.clear();
}

std::vector<RelayRow> RelayHolds::uiRows(const std::map<std::string, std::int64_t>* active) const {
  std::vector<Hold> holds;
  WallClock::time_point now;
  {
    std::lock_guard lock(mu_);
    now = clock_.now();
    for (const auto& [id, h] : held_) holds.push_back(h);
  }
  // The connection kinds are asked of the host outside the table lock.
  std::vector<RelayRow> rows;
  for (const auto& h : holds) {
    RelayRow r;
    r.name = addrHostLabel(h.info.id, h.info.addrs);
    r.peer = h.info.id.toBase58();
    r.region = h.region;
    r.leg = net_.legTransport(h.info.id);
    r.rttMs = wholeMs(h.rtt);
    r.expiresIn = std::chrono::duration_cast<std::chrono::seconds>(h.expiry - now).count();
    // With a null map, or a relay missing from it, the count stays 0.
    if (active) {
      if (auto it = active->find(r.peer); it != active->end()) r.active = it->second;
    }
    rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(),
            [](const RelayRow& a, const RelayRow& b) { return a.name < b.name; });
  return rows;
}

}  // namespace zv::presence
