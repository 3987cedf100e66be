/*
 * Keeps the machine registered by repeating pass(): it discovers the signal, connects to it,
 * reserves through holds_, registers through link_ and then waits, and a cancelled wait ends the
 * loop. Discovery fills discovered_ with the full address information and dial_ with what is
 * really dialled, which may be fewer addresses. The relay list from discovery or from a
 * registration reply lands in announced_ and decides where targets() sends the reservations.
 * Progress is written to state_ under mu_ and then copied to the shared signal state by
 * publishStatus().
 */
#include "client/presence/signal_loop.h"

#include <fmt/format.h>

#include "client/presence/goodbye.h"
#include "core/proclog/proclog.h"

namespace zv::presence {

void WakeChannel::send() {
  {
    std::lock_guard lock(mu_);
    // The flag outlives the notification, so a send made while nobody waits is found by the next
    // wakeable wait.
    pending_ = true;
  }
  cv_.notify_all();
}

WakeChannel::WaitEnd WakeChannel::wait(const ContextPtr& ctx, std::chrono::steady_clock::duration d,
                                       bool wakeable) {
  // The deadline is fixed once, so a spurious wakeup or a send during a wait that is not wakeable
  // goes round the loop without lengthening the wait.
  const auto until = std::chrono::steady_clock::now() + d;
  auto reg = ctx->onCancel([this] {
    // Taking the lock orders the notification after a waiter's check of cancelled().
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  // Declared after reg, so the mutex is released before the registration is destroyed; the
  // callback needs that same mutex.
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx->cancelled()) return WaitEnd::kCancelled;
    // A wait that is not wakeable leaves pending_ set, and the wake then ends the next wakeable
    // wait at once.
    if (wakeable && pending_) {
      pending_ = false;
      return WaitEnd::kWoken;
    }
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      if (ctx->cancelled()) return WaitEnd::kCancelled;
      return WaitEnd::kElapsed;
    }
  }
}

SignalLoop::SignalLoop(Options opts, SignalLoopDeps& deps, RelayHolds& holds, RegistryLink& link,
                       LogHook log)
    : opts_(std::move(opts)), deps_(deps), holds_(holds), link_(link), log_(std::move(log)) {}

void SignalLoop::run(const ContextPtr& ctx) {
  // Checked before the first pass too, so a context that has already ended causes no discovery at
  // all.
  while (!ctx->cancelled() && pass()) {
  }
}

SignalLoop::State SignalLoop::state() const {
  std::lock_guard lock(mu_);
  State s = state_;
  s.discovered = discovered_.has_value();
  return s;
}

std::optional<PeerAddrs> SignalLoop::dial() const {
  std::lock_guard lock(mu_);
  return dial_;
}

void SignalLoop::goodbye() {
  // Works on a copy of dial_, so mu_ is not held while the goodbye is being sent.
  auto signal = dial();
  if (!signal || signal->id.empty()) return;
  sayGoodbyeToSignal(link_, *signal, opts_.tenant, log_);
}

// Announced relays take precedence. With none, the signal itself is the single target, with an
// empty tag, and before the first discovery there is no target.
std::vector<RelayTagged> SignalLoop::targets() const {
  if (!announced_.empty()) return announced_;
  auto signal = dial();
  if (!signal) return {};
  return {RelayTagged{*signal, ""}};
}

// Call it without holding mu_: state() locks that mutex, which is not recursive.
void SignalLoop::publishStatus() {
  if (!opts_.signalState) return;
  const State s = state();
  opts_.signalState->SetStatus(s.status, s.retryAt);
}

// Failures 1 and 2 only raise the count. The third sets it back to 0 and clears discovered_, so
// the next pass starts with discovery. With -signal set the count just keeps growing and
// discovered_ stays.
void SignalLoop::countFailure() {
  std::lock_guard lock(mu_);
  ++state_.failures;
  if (!opts_.signalFlag.empty() || state_.failures < kRediscoverAfter) return;
  const int n = state_.failures;
  state_.failures = 0;
  discovered_.reset();
  if (log_) {
    log_(fmt::format(
        "[listener] {} connect/reservation failures; rediscovering the signal (its identity may "
        "have changed)",
        n));
  }
}

bool SignalLoop::idleWithoutSignal() {
  if (!saidNoSignal_) {
    saidNoSignal_ = true;
    {
      std::lock_guard lock(mu_);
      state_.status = std::string(kNoSignalConfigured);
      state_.retryAt = {};
      state_.route.clear();
      state_.expiry = {};
    }
    publishStatus();
    if (log_) {
      log_(fmt::format("[listener] {}; not registering anywhere until restarted with one",
                       kNoSignalConfigured));
    }
  }
  return deps_.wait(kNoSignalIdle, false) != WakeChannel::WaitEnd::kCancelled;
}

bool SignalLoop::pass() {
  auto logf = [&](std::string line) {
    if (log_) log_(line);
  };
  // Uses the same 10 s as the wait that follows a failure, so the time shown is when the next pass
  // is due.
  auto retryAt = [&] { return deps_.now() + kSignalRetry; };

  // 1. Discovery.
  if (!discovered_ && !signalConfigured(opts_.signalFlag, opts_.webURL)) {
    return idleWithoutSignal();
  }
  if (!discovered_) {
    auto found = deps_.discover();
    if (!found) {
      const std::string text = found.error().text;
      {
        std::lock_guard lock(mu_);
        state_.status = "signal lookup failed: " + proclog::Trunc(text);
        state_.retryAt = retryAt();
        state_.route.clear();
        state_.expiry = {};
      }
      publishStatus();
      logf(fmt::format("[listener] signal discovery failed: {} (retrying in 10s)", text));
      return deps_.wait(kSignalRetry, false) != WakeChannel::WaitEnd::kCancelled;
    }
    auto relays = parseAnnouncedRelays(found->relays, log_);
    // An unchanged list leaves the current holds alone; a changed one drops them before the new
    // targets are used.
    if (!sameRelays(relays, announced_)) {
      holds_.forget();
      announced_ = std::move(relays);
      if (!announced_.empty()) {
        logf(fmt::format("[listener] the signal names {} relay(s) for reservations",
                         announced_.size()));
      }
    }
    discovered_ = found->signal;
    // The dial starts with the full address list and is narrowed only if there are public
    // addresses. discovered_ keeps the full list for the fallback below.
    PeerAddrs dial = found->signal;
    auto pub = deps_.publicAddrs(dial.addrs);
    if (!pub.empty()) {
      dial.addrs = std::move(pub);
      std::string list;
      for (const auto& a : dial.addrs) list += (list.empty() ? "" : " ") + a.toString();
      logf(fmt::format("[listener] dialing signal via public route only: [{}]", list));
    }
    // The shared state gets the full discovered addresses, not the narrowed dial.
    if (opts_.signalState) {
      auto info = std::make_shared<const PeerAddrs>(*discovered_);
      opts_.signalState->SetReady(info, info);
    }
    {
      std::lock_guard lock(mu_);
      dial_ = std::move(dial);
      state_.status = "signal ready";
      state_.retryAt = {};
    }
    if (!opts_.signalFlag.empty()) {
      logf(fmt::format("[listener] signal configured via -signal: {} ({} addrs)",
                       discovered_->id.toBase58(), discovered_->addrs.size()));
    } else {
      const std::string v = deps_.signalVersion();
      logf(fmt::format("[listener] signal discovered via {}: {}", opts_.webURL,
                       v.empty() ? kVersionUnknown : std::string_view(v)));
      logf(fmt::format("[listener] signal address: {}", AddrNote(*discovered_)));
    }
  }

  // 2. Connection.
  PeerAddrs dial = *this->dial();
  if (!deps_.connected(dial.id)) {
    auto c = deps_.connect(dial, kSignalConnectLimit);
    // Fewer addresses than discovered means the dial was narrowed, for example to 1 of 3. With
    // equal counts a second attempt would only repeat the first.
    if (!c && dial.addrs.size() < discovered_->addrs.size()) {
      logf(fmt::format("[listener] public route to signal failed ({}), falling back to all addrs",
                       c.error().text));
      dial = *discovered_;
      {
        std::lock_guard lock(mu_);
        // Stored so that later passes and the goodbye use the full list too, until the next
        // discovery narrows it again.
        dial_ = dial;
      }
      c = deps_.connect(dial, kSignalConnectLimit);
    }
    if (!c) {
      const std::string text = c.error().text;
      {
        std::lock_guard lock(mu_);
        state_.status = "connect failed: " + proclog::Trunc(text);
        state_.retryAt = retryAt();
        state_.route.clear();
      }
      publishStatus();
      logf(fmt::format("[listener] connect to signal failed: {} (retrying in 10s)", text));
      countFailure();
      return deps_.wait(kSignalRetry, false) != WakeChannel::WaitEnd::kCancelled;
    }
    std::string route = deps_.onConnected(dial);
    // A new connection starts from no holds, so the reservations are asked for again below.
    holds_.forget();
    {
      std::lock_guard lock(mu_);
      state_.status = "connected";
      state_.retryAt = {};
      state_.route = std::move(route);
      // Only a new connection gets here. Refused reservations on a connection that stays up
      // therefore add up from pass to pass.
      state_.failures = 0;
      state_.expiry = {};
    }
    publishStatus();
  }

  // 3. Reservations.
  auto res = holds_.reserveAll(targets());
  const bool reserved = res.held > 0;
  {
    std::lock_guard lock(mu_);
    state_.held = res.held;
    if (reserved) state_.expiry = res.earliest;
  }

  // 4. Registration.
  registerPass();

  // 5. A pass without a reservation counts as a failure.
  if (!reserved) countFailure();

  // 6. Wait for the next pass.
  const auto every = state().held > 0 ? kRegisterEvery : kRegisterEveryUnreserved;
  return deps_.wait(every, true) != WakeChannel::WaitEnd::kCancelled;
}

// Registers, and if the reply names a different relay list, reserves there and registers once more
// so that the signal learns the new circuit addresses.
bool SignalLoop::registerPass() {
  // Collects the facts afresh on each call, so the second registration carries the holds made
  // after the first.
  auto once = [&] {
    RegisterFacts facts = deps_.registerFacts();
    facts.tenant = opts_.tenant;
    facts.circuitAddrs = holds_.circuitAddrs();
    facts.relayRtt = holds_.rttByRelay();
    facts.relayLeg = holds_.legByRelay();
    return registerWithSignal(link_, *dial(), facts, deps_.registerSinks(), log_);
  };
  auto resp = once();
  deps_.noteSignalWarning(resp ? &*resp : nullptr);
  if (!resp) {
    if (log_) log_(fmt::format("[listener] register failed: {}", resp.error().text));
    return false;
  }
  auto relays = parseAnnouncedRelays(resp->relays, log_);
  if (sameRelays(relays, announced_)) return true;
  if (log_) {
    log_(
        fmt::format("[listener] the signal named {} relay(s); reserving there instead of on the "
                    "signal",
                    relays.size()));
  }
  announced_ = std::move(relays);
  auto res = holds_.reserveAll(targets());
  if (res.held > 0) {
    std::lock_guard lock(mu_);
    state_.held = res.held;
    state_.expiry = res.earliest;
  }
  // The relay list in this second reply is not looked at, so a signal that keeps changing its list
  // cannot keep the pass here.
  auto again = once();
  if (!again && log_) {
    log_(fmt::format("[listener] re-register after the relay change failed: {}",
                     again.error().text));
  }
  return true;
}

void maintainListener(const ContextPtr& ctx, std::shared_ptr<SignalLoop> loop, GoodbyeSlot& slot,
                      const std::function<void()>& startServices) {
  // The goodbye holds the loop, so the loop outlives this task for the exit path.
  slot.arm([loop] { loop->goodbye(); });
  // May be empty, as when the caller has no services to start.
  if (startServices) startServices();
  loop->run(ctx);
}

std::string totalsLine(std::uint64_t frames, std::uint64_t bytes) {
  // A KB is 1024 bytes here, shown with one decimal: 512 bytes print as 0.5.
  return fmt::format("[listener] totals: {} frames, {:.1f} KB received", frames,
                     static_cast<double>(bytes) / 1024.0);
}

void runTotalsLogger(const ContextPtr& ctx, const std::atomic<std::uint64_t>& frames,
                     const std::atomic<std::uint64_t>& bytes, const LogHook& log) {
  // Sleeps first, so the first line comes after 30 s. The two counters are loaded separately and
  // may be from slightly different moments.
  while (ctx->sleepFor(std::chrono::seconds(30))) {
    if (log) log(totalsLine(frames.load(), bytes.load()));
  }
}

}  // namespace zv::presence
