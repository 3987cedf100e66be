// The owner's waiting queues: requests from peers that wait on their stream while the owner
// answers in the local management interface. A device asking to be admitted (the allowlist's
// approval step) and a peer asking for a standing permission each queue an entry here; later
// requests for the same thing join the entry and share its one decision. Every wait lasts at
// most 90 s; a silent owner means no. Entry ids come from one counter for all queues (the
// first id is "1"), so an id names one request whatever its kind.
//
// A wait holds no thread: awaitApproval and askPermit are coroutines that suspend until the
// owner answers, the limit passes or the asker goes away, and resume on the caller's
// executor. At most kMaxOwnerWaiters requests wait at once (and at most kMaxPendingDevices
// distinct devices); beyond that a request is refused at once.
//
//   access::Approval a = co_await queues.awaitApproval(userId, label, gone);   // a stream
//   queues.resolveApproval("1", {true, until});                                // the owner
//
// Threads: any thread may call any method. One mutex guards the maps, the waiter counts, the
// notes and the counter; it is never held while waiting. Each entry guards its own decision,
// so of two racing answers the first stands and every waiter wakes with it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/access/auth_manager.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/logger.h"

namespace zv::approvals {

inline constexpr std::chrono::seconds kOwnerWait{90};
// Devices waiting to be let in at once. Any new key makes a new device, so beyond this a new
// device is refused at once.
inline constexpr std::size_t kMaxPendingDevices = 64;
// Requests of every kind waiting at once, joined ones included.
inline constexpr std::size_t kMaxOwnerWaiters = 256;

// The wake-up of one decision. wake() wakes every waiter, present and later ones; a waiter
// waits without a thread and resumes on its own executor.
class DecisionSignal {
 public:
  DecisionSignal() = default;
  DecisionSignal(const DecisionSignal&) = delete;
  DecisionSignal& operator=(const DecisionSignal&) = delete;

  void wake();
  // True when woken; false when `limit` passed or `gone` (may be null) was cancelled first.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit, ContextPtr gone);

  struct Waiter;  // one suspended wait (approval_queues.cpp)

 private:
  std::mutex mu_;
  bool woken_ = false;                            // guarded by mu_
  std::vector<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_; emptied by wake()
};

// One waiting request's decision: stored once, waking every waiter.
template <class Outcome>
class Decision {
 public:
  // False when an earlier decision stands.
  bool resolve(Outcome out) {
    {
      std::lock_guard lock(mu_);
      if (out_) return false;
      out_ = std::move(out);
    }
    decided_.notify_all();
    signal_.wake();
    return true;
  }
  std::optional<Outcome> outcome() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Blocks the calling thread up to `limit` for the decision. Only for callers that may
  // block (the management server's handler threads); a peer's stream uses signal().
  std::optional<Outcome> waitFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    decided_.wait_for(lock, limit, [this] { return out_.has_value(); });
    return out_;
  }
  DecisionSignal& signal() { return signal_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable decided_;
  std::optional<Outcome> out_;  // guarded by mu_
  DecisionSignal signal_;
};

struct PendingApproval {
  std::string id;
  std::string userId;
  std::string label;
  WallTime made;
  Decision<access::Approval> decision;
  Decision<Status> stored;      // whether an approval reached the allowlist file
  std::atomic<int> waiters{0};  // changed under the queues' mutex
};

struct PendingPermit {
  std::string id;
  std::string userId;
  std::string label;
  std::string capability;
  std::string note;  // guarded by the queues' mutex
  WallTime made;
  Decision<bool> decision;
  Decision<Status> stored;      // whether a grant reached the allowlist file
  std::atomic<int> waiters{0};  // changed under the queues' mutex
};

// The owner's answer to a standing-permission request, as the asker gets it.
struct PermitAnswer {
  bool granted = false;
  // Told, after a grant, whether it reached the allowlist file (the owner's answer waits for
  // it). Empty when nothing was granted.
  std::function<void(const Status&)> stored;

  explicit operator bool() const { return granted; }
};

struct PendingRow {  // "/api/pending"
  std::string id;
  std::string userId;  // the short form
  std::string label;
  std::int64_t waited = 0;
};
struct PermitRow {  // "/api/permits/pending"
  std::string id;
  std::string label;
  std::string capability;
  std::string note;
  std::int64_t waiting = 0;
};

class ApprovalQueues {
 public:
  struct Options {
    zv::Clock* clock = nullptr;  // for the "waited" figures; the system clock when null
    std::chrono::steady_clock::duration limit = kOwnerWait;  // how long an asker waits
    LogHook log;                                             // the process log when empty
    // The id source shared with the management API's other queues; a counter of its own
    // when empty. Called under this object's mutex: it must not call back into it.
    std::function<std::string()> ids;
  };
  explicit ApprovalQueues(Options opts);

  // The next id of the shared counter, for the other queues of the management API.
  std::string nextId();
  // Requests waiting now, of every kind.
  std::size_t waiting() const;

  // --- device access ---
  // Null when the limits above are reached (a device already waiting still joins while
  // fewer than kMaxOwnerWaiters wait).
  std::shared_ptr<PendingApproval> enqueue(std::string_view userId, std::string_view label);
  void release(const std::shared_ptr<PendingApproval>& e);
  // Waits for the owner, the asker going away (`gone`, may be null), or the limit.
  boost::asio::awaitable<access::Approval> awaitApproval(std::string userId, std::string label,
                                                         ContextPtr gone);
  // The allowlist's authorized hook: a user got in another way; its request is allowed.
  void releasePending(const std::string& userId, WallTime until);
  std::vector<PendingRow> pendingRows() const;
  // The owner's answer. kNotFound "request expired or already handled" when no entry waits
  // under that id or it was answered already. An approval is waited for (up to `confirm`)
  // until the admission reached the allowlist file, and a failed save is the error, so the
  // owner is never told "ok" for something a restart would lose.
  Status resolveApproval(const std::string& id, access::Approval out,
                         std::chrono::steady_clock::duration confirm = std::chrono::seconds(10));

  // --- standing permissions ---
  // Null when kMaxOwnerWaiters requests already wait.
  std::shared_ptr<PendingPermit> enqueuePermit(std::string_view userId, std::string_view label,
                                               std::string_view capability, std::string_view note);
  void releasePermit(const std::shared_ptr<PendingPermit>& e);
  // The owner's answer to a standing-permission request; not granted after the limit.
  boost::asio::awaitable<PermitAnswer> askPermit(std::string userId, std::string label,
                                                 std::string capability, std::string note);
  std::vector<PermitRow> permitRows() const;
  // The owner's answer. kNotFound "that request is no longer waiting" when no entry waits
  // under that id. A grant is waited for (up to `confirm`) until the asker's side stored it,
  // and a failed save is the error. An entry answered already answers as the first answer did.
  Status resolvePermit(const std::string& id, bool allow,
                       std::chrono::steady_clock::duration confirm = std::chrono::seconds(10));

 private:
  std::string nextIdLocked();
  WallTime now() const { return clock_.now(); }
  void log(const std::string& line) const;

  // Constant after construction.
  zv::Clock& clock_;
  const std::chrono::steady_clock::duration limit_;
  const LogHook log_;
  const std::function<std::string()> ids_;

  mutable std::mutex mu_;
  std::uint64_t seq_ = 0;                                                // guarded by mu_
  std::size_t waiters_ = 0;                                              // guarded by mu_
  std::map<std::string, std::shared_ptr<PendingApproval>> pending_;      // guarded by mu_
  std::map<std::string, std::shared_ptr<PendingPermit>> pendingPermit_;  // guarded by mu_
};

}  // namespace zv::approvals
