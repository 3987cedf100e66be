/*
 * Holds requests that wait for the owner's answer, in one queue for letting users in and one for
 * single permits. An asking coroutine joins or creates an entry, suspends on its decision signal,
 * then leaves the entry and returns the answer. The owner's side lists rows and resolves an entry
 * by id; after a yes it blocks until the asker reports through the stored callback whether the
 * answer was saved. Both queues share mu_ and one count of waits, and decisions are resolved after
 * mu_ is released.
 */
#include "client/approvals/approval_queues.h"

#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/access/auth_user.h"
#include "core/proclog/proclog.h"
#include "core/text/gofmt.h"

namespace zv::approvals {

namespace asio = boost::asio;

// One suspended wait. Whichever comes first — the wake, the limit's timer, the asker's
// context — fires it once: the waiting coroutine is resumed on its own executor. The timer is
// armed before the waiter is shared, and only the one firing call touches it afterwards, so
// the timer is never used from two threads at once.
struct DecisionSignal::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}

  void fire(bool woken) {
    // The exchange lets the first caller through and turns later ones away, so the coroutine is
    // resumed once even if wake, timer and cancellation coincide.
    if (fired.exchange(true)) return;
    std::function<void(bool)> done;
    {
      std::lock_guard lock(mu);
      done = std::move(complete);
    }
    // Ends the pending timer wait with an error code, which its handler ignores.
    timer.cancel();
    if (done) done(woken);
  }

  std::atomic<bool> fired{false};
  asio::steady_timer timer;
  Context::Registration gone;  // set once, before the waiter is shared
  std::mutex mu;
  std::function<void(bool)> complete;  // guarded by mu; hands the result to the coroutine
};

void DecisionSignal::wake() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (woken_) return;
    // Stays set, so a wait that starts after the wake returns true at once.
    woken_ = true;
    waiters.swap(waiters_);
  }
  // Fired after the lock is released, from a private list, so completion code never runs under
  // mu_.
  for (auto& w : waiters) w->fire(true);
}

asio::awaitable<bool> DecisionSignal::wait(std::chrono::steady_clock::duration limit,
                                           ContextPtr gone) {
  auto initiate = [this, limit, gone](auto handler) {
    auto ex = asio::get_associated_executor(handler, asio::system_executor());
    auto w = std::make_shared<Waiter>(asio::any_io_executor(ex));
    // The handler moves into a shared box so that the completion can be a plain function.
    auto box = std::make_shared<decltype(handler)>(std::move(handler));
    // Keeps the executor's context from running out of work while the coroutine is suspended.
    auto work = std::make_shared<decltype(asio::make_work_guard(ex))>(asio::make_work_guard(ex));
    w->complete = [box, work](bool woken) {
      auto ex = work->get_executor();
      // fire may run on the thread of the owner or of the canceller; posting brings the coroutine
      // back to its own executor.
      asio::post(ex, [box, work, woken]() mutable {
        work->reset();
        std::move (*box)(woken);
      });
    };
    // The waiter owns the timer and the cancel registration, so their callbacks hold weak handles;
    // shared ones would form a cycle.
    std::weak_ptr<Waiter> weak = w;
    w->timer.expires_after(limit);
    w->timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto w = weak.lock()) w->fire(false);
    });
    bool already = false;
    {
      // Checking woken_ and joining the list happen under the lock wake() uses, so a wake either
      // finds this waiter in the list or is seen here. Checked apart, a wake in between would be
      // lost and the wait would run to its limit.
      std::lock_guard lock(mu_);
      already = woken_;
      if (!already) {
        // Waiters that fired on their own are dropped here, so the list stays short.
        std::erase_if(waiters_, [](const auto& x) { return x->fired.load(); });
        waiters_.push_back(w);
      }
    }
    if (already) {
      w->fire(true);
      return;
    }
    // Without a context, just the wake or the limit ends the wait.
    if (gone) {
      w->gone = gone->onCancel([weak] {
        if (auto w = weak.lock()) w->fire(false);
      });
    }
    // Until it fires, the waiter is held by the list (wake), the timer's weak handle and the
    // context's; the list keeps it alive.
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate,
                                                                          asio::use_awaitable);
}

namespace {

std::int64_t wholeSecondsSince(WallTime made, WallTime now) {
  // Rounds down, so 59.9 s shows as 59.
  return std::chrono::floor<std::chrono::seconds>(now - made).count();
}

// Takes one waiter off a queued entry; the last one out removes the entry from its queue
// (unless the queue already holds another entry under that id). The caller holds the lock.
template <class Entry>
void dropWaiter(std::map<std::string, std::shared_ptr<Entry>>& queue,
                const std::shared_ptr<Entry>& e, std::size_t& waiters) {
  --waiters;
  // With three waits on one entry, the first two leave it queued and the third removes it. Removal
  // does not destroy the entry while a coroutine or callback still holds it.
  if (--e->waiters > 0) return;
  if (auto it = queue.find(e->id); it != queue.end() && it->second == e) queue.erase(it);
}

}  // namespace

ApprovalQueues::ApprovalQueues(Options opts)
    : clock_(opts.clock ? *opts.clock : zv::systemClock()),
      limit_(opts.limit),
      log_(std::move(opts.log)),
      ids_(std::move(opts.ids)) {}

void ApprovalQueues::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    proclog::Log(line);
  }
}

// Both queues draw ids from here. A supplied generator is called with mu_ held.
std::string ApprovalQueues::nextIdLocked() { return ids_ ? ids_() : std::to_string(++seq_); }

std::string ApprovalQueues::nextId() {
  std::lock_guard lock(mu_);
  return nextIdLocked();
}

std::size_t ApprovalQueues::waiting() const {
  std::lock_guard lock(mu_);
  // Counts suspended askers over both queues, not entries: two waits on one entry count as two.
  return waiters_;
}

std::shared_ptr<PendingApproval> ApprovalQueues::enqueue(std::string_view userId,
                                                         std::string_view label) {
  std::lock_guard lock(mu_);
  // Checked before looking for an existing entry, so at the limit even a user who is already
  // queued cannot add another wait.
  if (waiters_ >= kMaxOwnerWaiters) return nullptr;
  for (auto& [id, e] : pending_) {
    // A user has one entry at most; asking again joins it and keeps the first label and start
    // time.
    if (e->userId == userId) {
      ++e->waiters;
      ++waiters_;
      return e;
    }
  }
  // Limits new entries only; joining an existing one has already returned above.
  if (pending_.size() >= kMaxPendingDevices) return nullptr;
  auto e = std::make_shared<PendingApproval>();
  e->id = nextIdLocked();
  e->userId = std::string(userId);
  e->label = std::string(label);
  e->made = now();
  e->waiters = 1;
  ++waiters_;
  pending_[e->id] = e;
  return e;
}

void ApprovalQueues::release(const std::shared_ptr<PendingApproval>& e) {
  std::lock_guard lock(mu_);
  dropWaiter(pending_, e, waiters_);
}

asio::awaitable<access::Approval> ApprovalQueues::awaitApproval(std::string userId,
                                                                std::string label,
                                                                ContextPtr gone) {
  auto e = enqueue(userId, label);
  if (!e) {
    log(fmt::format("[auth] {} asked to be let in while too many requests already wait; refusing",
                    access::shortId(userId)));
    co_return access::Approval{};
  }
  // This frame's shared pointer keeps the entry, and the signal inside it, alive for the whole
  // wait.
  const bool decided = co_await e->decision.signal().wait(limit_, gone);
  if (!decided && gone && gone->cancelled()) {
    log(fmt::format("[auth] {} stopped waiting; taking its request off the screen",
                    access::shortId(userId)));
  }
  // Runs after every way the wait can end, otherwise the entry and its share of the wait count
  // would remain. The outcome can still be read below through e.
  release(e);
  if (!decided) co_return access::Approval{};
  access::Approval a = e->decision.outcome().value_or(access::Approval{});
  // The caller reports the result of saving through this callback, and resolveApproval waits for
  // it. It holds the entry, which has usually left the queue by then.
  if (a.approved) a.stored = [e](const Status& st) { e->stored.resolve(st); };
  co_return a;
}

void ApprovalQueues::releasePending(const std::string& userId, WallTime until) {
  std::shared_ptr<PendingApproval> found;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : pending_) {
      if (e->userId == userId) {
        found = e;
        break;
      }
    }
  }
  if (!found) return;
  log(fmt::format("[auth] {} was authorized elsewhere; clearing its pending request",
                  access::shortId(userId)));
  // The entry is not erased here; the woken coroutines take it out in release().
  found->decision.resolve({true, until});
}

std::vector<PendingRow> ApprovalQueues::pendingRows() const {
  const WallTime t = now();
  std::lock_guard lock(mu_);
  std::vector<PendingRow> rows;
  // The map is ordered by id as text, so with counter ids "10" is listed before "2".
  for (const auto& [id, e] : pending_) {
    const std::string shortUser = access::shortId(e->userId);
    rows.push_back(
        {e->id, shortUser, e->label.empty() ? shortUser : e->label, wholeSecondsSince(e->made, t)});
  }
  return rows;
}

Status ApprovalQueues::resolveApproval(const std::string& id, access::Approval out,
                                       std::chrono::steady_clock::duration confirm) {
  // One error serves both an unknown id and a request that someone else decided first.
  const Error gone = makeError(Errc::kNotFound, "request expired or already handled");
  std::shared_ptr<PendingApproval> e;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return gone;
    e = it->second;
  }
  // Remembered now, because out is moved into the decision on the next line.
  const bool approved = out.approved;
  if (!e->decision.resolve(std::move(out))) return gone;
  if (!approved) return {};
  // Blocks the calling thread for up to `confirm`, while the asking coroutine has to resume and
  // save. It must therefore not be called from the one thread that coroutine needs.
  auto stored = e->stored.waitFor(confirm);
  // A timeout does not take the decision back; the asker may still save it later.
  if (!stored) return makeError(Errc::kTimeout, "the approval is not confirmed as saved yet");
  if (!*stored) return wrap(stored->error(), "the approval was not saved");
  return {};
}

std::shared_ptr<PendingPermit> ApprovalQueues::enqueuePermit(std::string_view userId,
                                                             std::string_view label,
                                                             std::string_view capability,
                                                             std::string_view note) {
  std::lock_guard lock(mu_);
  if (waiters_ >= kMaxOwnerWaiters) return nullptr;
  for (auto& [id, e] : pendingPermit_) {
    // The user and the capability together form the key, so one user asking for two capabilities
    // gets two rows.
    if (e->userId == userId && e->capability == capability) {
      ++e->waiters;
      ++waiters_;
      // The newest non-empty note replaces the old one, while the label and start time stay as
      // they were.
      if (!note.empty()) e->note = std::string(note);
      return e;
    }
  }
  auto e = std::make_shared<PendingPermit>();
  e->id = nextIdLocked();
  e->userId = std::string(userId);
  e->label = std::string(label);
  e->capability = std::string(capability);
  e->note = std::string(note);
  e->made = now();
  e->waiters = 1;
  ++waiters_;
  pendingPermit_[e->id] = e;
  return e;
}

void ApprovalQueues::releasePermit(const std::shared_ptr<PendingPermit>& e) {
  std::lock_guard lock(mu_);
  dropWaiter(pendingPermit_, e, waiters_);
}

asio::awaitable<PermitAnswer> ApprovalQueues::askPermit(std::string userId, std::string label,
                                                        std::string capability, std::string note) {
  auto e = enqueuePermit(userId, label, capability, note);
  if (!e) {
    log(fmt::format("[permit] {} asked for {} while too many requests already wait; refusing",
                    label, capability));
    co_return PermitAnswer{};
  }
  // No context is passed, so an asker that goes away keeps its place until an answer or the limit.
  const bool decided = co_await e->decision.signal().wait(limit_, nullptr);
  if (!decided) {
    log(fmt::format(
        "[permit] nobody answered {}'s request for {} within {}; refusing", label, capability,
        text::goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit_))));
  }
  releasePermit(e);
  PermitAnswer a;
  // An answer that arrives after the limit has ended this wait does not count as granted, even if
  // it was a yes.
  a.granted = decided && e->decision.outcome().value_or(false);
  if (a.granted) a.stored = [e](const Status& st) { e->stored.resolve(st); };
  co_return a;
}

std::vector<PermitRow> ApprovalQueues::permitRows() const {
  const WallTime t = now();
  std::lock_guard lock(mu_);
  std::vector<PermitRow> rows;
  for (const auto& [id, e] : pendingPermit_) {
    // Unlike pendingRows, the label is passed on as stored, with no fallback to a short user id.
    rows.push_back({e->id, e->label, e->capability, e->note, wholeSecondsSince(e->made, t)});
  }
  return rows;
}

Status ApprovalQueues::resolvePermit(const std::string& id, bool allow,
                                     std::chrono::steady_clock::duration confirm) {
  std::shared_ptr<PendingPermit> e;
  {
    std::lock_guard lock(mu_);
    auto it = pendingPermit_.find(id);
    if (it == pendingPermit_.end()) {
      return makeError(Errc::kNotFound, "that request is no longer waiting");
    }
    e = it->second;
  }
  e->decision.resolve(allow);
  // Looks at the recorded outcome and not at `allow`, so a second answer to the same request
  // follows the decision that stands. A refusal has nothing to save and returns at once.
  if (!e->decision.outcome().value_or(false)) return {};
  auto stored = e->stored.waitFor(confirm);
  if (!stored) return makeError(Errc::kTimeout, "the grant is not confirmed as saved yet");
  if (!*stored) {
    // kNotFound stays the mark of a request that no longer waits.
    Error why = stored->error();
    if (why.kind == Errc::kNotFound) why.kind = Errc::kFailed;
    return why;
  }
  return {};
}

}  // namespace zv::approvals
