/*
 * Keeps three pieces of account data for this machine: its signed assertion, the roster held by
 * the signal, and the machine list from the account service. The assertion is what askRoster
 * presents to the signal, while the client's token opens the service, so the two sides can succeed
 * or fail separately. Readers go through machines(), which serves cached rows or falls to
 * machinesOnce(), where one caller fetches and the others wait. A fetched list is also checked for
 * this machine's own row, which may start a background re-claim. Sign-out uses both credentials
 * first and clears the local data afterwards.
 */
#include "client/accounts/account_area.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client/accounts/bind_sig.h"
#include "core/http/http.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::accounts {
namespace {

constexpr std::chrono::milliseconds kSlowList{300};

// A missing key and a value that is not a string both read as empty, so callers need only one
// check.
std::string areaTextAt(const json::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

AccountArea::AccountArea(AccountAreaDeps d)
    : d_(std::move(d)), asserts_(d_.log), cacheFile_(d_.log) {}

void AccountArea::start(std::string assertPath, std::string cachePath) {
  // The second argument tells the store whether a usable session exists; token() is empty when
  // signed out or expired.
  asserts_.start(std::move(assertPath), !d_.client.token().empty());
  if (cachePath.empty()) return;
  cacheFile_.setPath(std::move(cachePath));
  auto rows = cacheFile_.load(d_.client.email(), d_.clock.now());
  if (!rows) return;
  // Counted before the rows are moved into the cache, for the log line below.
  const auto n = rows->size();
  {
    std::lock_guard lock(cacheMu_);
    cache_ = std::move(*rows);
    cacheAt_ = {};  // counts as old: the next reader fetches a fresh list
  }
  if (d_.log) {
    d_.log(
        fmt::format("[account] {} machine(s) remembered from the last run; the list is drawn "
                    "while the fresh one is fetched",
                    n));
  }
}

std::optional<wire::AccountAssert> AccountArea::currentAssert() const {
  return asserts_.current(d_.self(), d_.clock.now());
}

// Renews the stored proof when it is stale. Failures are logged and leave the old proof in place,
// so currentAssert() can go on using it for as long as it is current.
void AccountArea::refreshAssertion(Deadline deadline) {
  const std::string self = d_.self();
  const std::string token = d_.client.token();
  if (self.empty()) return;
  if (token.empty()) {
    // Without a session a stored proof is dropped; the sig check avoids a needless put when there
    // is none.
    if (!asserts_.get().sig.empty()) asserts_.put({});
    return;
  }
  if (!asserts_.stale(self, d_.clock.now())) return;
  if (!asserts_.beginRenewal()) return;
  // Declared only after beginRenewal() succeeded, so a caller that was turned away never ends
  // someone else's renewal. The destructor covers the early returns below.
  struct End {
    AssertStore& s;
    ~End() { s.endRenewal(); }
  } end{asserts_};
  (void)deadline;  // the request's own limit (30 s) bounds the renewal
  auto r =
      d_.client.call("POST", "/api/account/assert?peer=" + http::queryEscape(self), token, nullptr);
  if (!r) {
    if (d_.log) {
      d_.log(fmt::format("[account] could not renew this machine's account proof: {}",
                         r.error().text));
    }
    return;
  }
  wire::AccountAssert a;
  a.peer = std::string(text::trimSpace(areaTextAt(*r, "peer")));
  a.account = std::string(text::trimSpace(areaTextAt(*r, "account")));
  a.sig = std::string(text::trimSpace(areaTextAt(*r, "sig")));
  if (auto e = r->find("exp"); e != r->end() && e->is_number()) {
    const double v = e->get<double>();
    // Converting a double outside the int64 range is undefined, so such a value becomes 0; 1e19,
    // for example, fails the upper bound.
    a.exp = v > -9.2e18 && v < 9.2e18 ? static_cast<std::int64_t>(v) : 0;
  }
  // A proof naming another peer is refused before put(), which would otherwise replace the usable
  // one.
  if (a.sig.empty() || a.peer != self) {
    if (d_.log)
      d_.log("[account] the account service returned an assertion this machine cannot use");
    return;
  }
  const std::int64_t left = a.exp - unixSeconds(d_.clock.now());
  asserts_.put(a);
  if (d_.log) {
    // Rounds to the nearest hour for the log: 20400 s left gives 22200 / 3600 = 6 hours.
    const auto hours = std::chrono::hours((left + 1800) / 3600);
    d_.log(fmt::format("[account] renewed this machine's account proof (good for {})",
                       text::goDuration(hours)));
  }
}

// Bytes that do not decode are ignored; a decoded push replaces the whole roster, even with an
// empty one.
void AccountArea::acceptRosterPush(std::string_view bytes) {
  auto push = decodeRosterPush(bytes);
  if (!push) return;
  const auto n = push->roster.size();
  roster_.put(std::move(push->roster));
  if (d_.log) d_.log(fmt::format("[zarvane] the signal pushed a {}-row account roster", n));
}

// Needs a machine id and a current assertion, and returns an error before contacting the signal if
// either is missing. Only an ok answer replaces the local roster.
Status AccountArea::askRoster(std::string_view kind, std::string_view target,
                              std::string_view alias, Deadline deadline) {
  const std::string self = d_.self();
  if (self.empty()) return makeError(Errc::kInvalid, "this needs Zarvane");
  auto a = asserts_.current(self, d_.clock.now());
  if (!a)
    return makeError(Errc::kDenied, "this machine has no current proof that it is on an account");
  wire::RegistryReq req;
  req.cmd = "roster";
  req.kind = std::string(kind);
  req.target = std::string(target);
  req.alias = std::string(alias);
  req.assertion = std::move(*a);
  auto resp = d_.ask(std::move(req), deadline);
  if (!resp) return std::move(resp).error();
  if (!resp->ok) return makeError(Errc::kDenied, resp->err);
  roster_.put(std::move(resp->roster));
  return {};
}

// Null JSON means signed out, or that the fetch failed with nothing cached to fall back on.
json::Json AccountArea::machines(Deadline deadline) {
  if (d_.client.token().empty()) {
    forgetAccountCache();
    return json::Json();
  }
  if (!roster_.get().empty()) {
    std::optional<json::Json> cached;
    {
      std::lock_guard lock(cacheMu_);
      // Copied under the lock, so the rows can be returned after other threads may have replaced
      // the cache.
      cached = cache_;
    }
    if (cached) {
      // The refresh goes through machinesOnce(), so it costs no request while the cache is fresh
      // and joins a fetch already running.
      if (d_.background) {
        d_.background("account machine list", [this] {
          (void)machinesOnce(std::chrono::steady_clock::now() + kRequestLimit);
        });
      }
      return *cached;
    }
  }
  auto rows = machinesOnce(deadline);
  return rows ? std::move(*rows) : json::Json();
}

// The deadline limits only the wait for another caller's fetch; the fetch itself is bounded by the
// client's request timeout.
Result<json::Json> AccountArea::machinesOnce(Deadline deadline) {
  {
    std::unique_lock lock(cacheMu_);
    // The zero stamp marks rows loaded from disk. It needs its own test because a steady clock
    // less than 60 s past its epoch would make those rows look fresh.
    if (cache_ && cacheAt_ != std::chrono::steady_clock::time_point{} &&
        d_.clock.steadyNow() - cacheAt_ < kCacheFresh) {
      return *cache_;
    }
    if (flight_) {
      // Waiters watch the counter instead of flight_, since a new fetch could set flight_ again
      // before a waiter wakes. A change in the count proves that the fetch they joined has ended.
      const auto done = flightsDone_;
      if (!cacheCv_.wait_until(lock, deadline, [&] { return flightsDone_ != done; })) {
        return makeError(Errc::kTimeout, "context deadline exceeded");
      }
      // The joined fetch may have failed; older rows are still preferred to an error.
      if (cache_) return *cache_;
      return makeError(Errc::kFailed, "the account's machine list is not available");
    }
    flight_ = true;
  }
  // Ends the flight on every return path, or waiters would sit until their deadlines. The locks
  // below live in inner scopes and are released before this destructor takes cacheMu_.
  struct Land {
    AccountArea& a;
    ~Land() {
      {
        std::lock_guard lock(a.cacheMu_);
        a.flight_ = false;
        ++a.flightsDone_;
      }
      a.cacheCv_.notify_all();
    }
  } land{*this};
  const auto began = d_.clock.steadyNow();
  auto rows = d_.client.machines();
  const auto took = d_.clock.steadyNow() - began;
  if (took > kSlowList && d_.log) {
    // Rounds to 10 ms: 1236 becomes 1241 / 10 * 10 = 1240, and 1234 becomes 1230.
    const auto rounded = std::chrono::milliseconds(
        (std::chrono::duration_cast<std::chrono::milliseconds>(took).count() + 5) / 10 * 10);
    d_.log(fmt::format("[account] the machine list took {}", text::goDuration(rounded)));
  }
  if (!rows) {
    std::lock_guard lock(cacheMu_);
    // The stale stamp is left alone, so the next call tries the service again.
    if (cache_) return *cache_;
    return std::move(rows).error();
  }
  {
    std::lock_guard lock(cacheMu_);
    cache_ = *rows;
    cacheAt_ = d_.clock.steadyNow();
  }
  checkSelfRow(*rows);
  cacheFile_.remember(d_.client.email(), *rows, d_.clock.now());
  return rows;
}

void AccountArea::forgetAccountCache() {
  std::lock_guard lock(cacheMu_);
  cache_.reset();
  cacheAt_ = {};
}

// Looks for this machine among freshly fetched rows and claims it again when it is absent.
void AccountArea::checkSelfRow(const json::Json& rows) {
  const std::string self = d_.self();
  if (self.empty() || d_.client.token().empty()) return;
  for (const auto& row : rows) {
    if (row.is_object() && text::trimSpace(areaTextAt(row, "peer")) == self) {
      int was = 0;
      {
        std::lock_guard lock(selfMu_);
        // The old count is taken while resetting, so the "back" message appears once after a run
        // of misses and not on ordinary lists.
        was = std::exchange(misses_, 0);
      }
      if (was > 0 && d_.log) d_.log("[account] this machine is back on the account's own list");
      return;
    }
  }
  int misses = 0;
  {
    std::lock_guard lock(selfMu_);
    misses = ++misses_;
    const auto now = d_.clock.steadyNow();
    // The miss is already counted, so the log stays right when claims are held back: misses at 0,
    // 30 and 60 s claim at 0 and 60, the second reporting 3.
    if (lastReclaim_ && now - *lastReclaim_ < kReclaimGap) return;
    // Set before the attempt, so a failed claim also waits out the gap.
    lastReclaim_ = now;
  }
  if (d_.log) {
    d_.log(
        fmt::format("[account] this machine is not on its own account list ({} listing(s) in a "
                    "row), so other machines cannot see it - claiming it again",
                    misses));
  }
  if (!d_.background) return;
  d_.background("account re-claim", [this] {
    if (auto st = rebindSelf(); !st) {
      if (d_.log)
        d_.log(fmt::format("[account] could not claim this machine again: {}", st.error().text));
      return;
    }
    if (d_.log) {
      d_.log("[account] claimed again; it should be visible to the other machines within a minute");
    }
    // The cached rows may predate the claim; dropping them makes the next reader fetch.
    forgetAccountCache();
  });
}

Status AccountArea::rebindSelf() {
  const std::string self = d_.self();
  if (self.empty()) return makeError(Errc::kInvalid, "no account on this machine");
  return d_.client.bind(self, d_.serverName(), d_.roomToken(), "zarvane");
}

// Tries the signal and the service independently and succeeds if either records the name.
Status AccountArea::renameOwnMachine(const std::string& peer, const std::string& name,
                                     Deadline deadline) {
  std::string alias(text::trimSpace(name));
  if (alias.size() > 64) {
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(alias[cut]) & 0xC0) == 0x80) --cut;
    alias = std::string(text::trimSpace(std::string_view(alias).substr(0, cut)));
  }
  const Status signal = askRoster("rename", peer, alias, deadline);
  const std::string token = d_.client.token();
  // Empty means the service was not asked because there is no session, which differs from a failed
  // request.
  std::optional<Status> service;
  if (!token.empty()) {
    auto r = d_.client.call("POST",
                            "/api/account/machines/alias?peer=" + http::queryEscape(peer) +
                                "&alias=" + http::queryEscape(alias),
                            token, nullptr);
    service = r ? Status{} : Status(std::move(r).error());
  }
  if (!signal) {
    // The signal's error is returned unless the service recorded the name.
    if (!service || !*service) return signal;
    if (d_.log) {
      d_.log(
          fmt::format("[peers] the signal would not record the new name ({}); the account "
                      "service did",
                      signal.error().text));
    }
    return {};
  }
  if (service && !*service && d_.log) {
    d_.log(
        fmt::format("[peers] the account service would not record the new name ({}); the "
                    "signal did",
                    service->error().text));
  }
  return {};
}

// Must run while the client is still signed in: askRoster needs the stored assertion and unbind
// needs the token.
void AccountArea::withdrawFromAccount(const std::set<std::string>& keep, Deadline deadline) {
  const std::string self = d_.self();
  if (self.empty()) return;
  // A caller can shorten the limit but not stretch it past kWithdrawLimit.
  deadline = std::min(deadline, std::chrono::steady_clock::now() + kWithdrawLimit);
  const Status roster = askRoster("forget", self, "", deadline);
  std::optional<Status> unbound;
  if (!d_.client.token().empty()) unbound = d_.client.unbind(self);
  if (d_.log) {
    const bool unbindFailed = unbound && !*unbound;
    if (!roster && unbindFailed) {
      d_.log(
          fmt::format("[account] signed out here, but this machine could NOT be taken off the "
                      "account ({}); the other machines will keep listing it until it signs in "
                      "again or is removed by hand",
                      roster.error().text));
    } else if (!roster) {
      d_.log(
          fmt::format("[account] signed out; removed from the account service but not from "
                      "the signal ({})",
                      roster.error().text));
    } else if (unbindFailed) {
      d_.log(
          fmt::format("[account] signed out; removed from the signal but not from the account "
                      "service ({})",
                      unbound->error().text));
    } else {
      d_.log(
          "[account] this machine has been taken off the account; the other machines will "
          "stop listing it");
    }
  }
  // Cleared whatever the remote results were, so a failed withdrawal still leaves no account data
  // in these stores.
  asserts_.put({});
  roster_.put({});
  forgetAccountCache();
  cacheFile_.forget();
  if (!d_.settleAccountGrants) return;
  const auto [kept, removed] = d_.settleAccountGrants(keep);
  if (!d_.log) return;
  if (kept > 0 && removed > 0) {
    d_.log(fmt::format("[account] {} machine(s) kept as contacts, {} no longer authorised here",
                       kept, removed));
  } else if (kept > 0) {
    d_.log(fmt::format("[account] {} machine(s) kept as contacts", kept));
  } else if (removed > 0) {
    d_.log(
        fmt::format("[account] {} machine(s) authorised by that account are no longer "
                    "authorised here",
                    removed));
  }
}

}  // namespace zv::accounts
