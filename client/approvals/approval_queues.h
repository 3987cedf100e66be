// The owner's waiting queues: requests from peers that wait on their stream while the owner
// answers in the local management interface. A device asking to be admitted (the allowlist's
// approval hook) and a peer asking for a standing permission each queue an entry here; later
// requests for the same thing join the entry and share its one decision. Every wait lasts at
// most 90 s; a silent owner means no. Entry ids come from one counter for all queues (the
// first id is "1"), so an id names one request whatever its kind.
//
// Threads: any thread may call any method. One mutex guards the maps, the waiter counts, the
// notes and the counter; it is never held while waiting. Each entry guards its own decision,
// so of two racing answers the first stands and every waiter wakes with it.
#pragma once

#include <atomic>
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
#include "client/access/permit_protocol.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/logger.h"

namespace zv::approvals {

inline constexpr std::chrono::seconds kOwnerWait{90};
// Devices waiting to be let in at once. Each waits on a stream and a thread of its own for up
// to 90 s, and any new key makes a new device, so beyond this a new device is refused at once.
inline constexpr std::size_t kMaxPendingDevices = 64;

// One waiting request's decision: stored once, waking every waiter.
template <class Outcome>
class Decision {
 public:
  // False when an earlier decision stands.
  bool resolve(Outcome out) {
    {
      std::lock_guard lock(st_->mu);
      if (st_->out) return false;
      st_->out = std::move(out);
    }
    st_->cv.notify_all();
    return true;
  }
  // The decision, or nullopt when the limit passed or `gone` was cancelled first.
  std::optional<Outcome> waitFor(std::chrono::steady_clock::duration limit, ContextPtr gone) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Context::Registration reg;
    if (gone) {
      // The state is shared with the callback, which may still run after this wait returned.
      reg = gone->onCancel([st = st_] {
        { std::lock_guard lock(st->mu); }
        st->cv.notify_all();
      });
    }
    std::unique_lock lock(st_->mu);
    st_->cv.wait_until(lock, deadline, [&] { return st_->out || (gone && gone->cancelled()); });
    return st_->out;
  }
  bool decided() const {
    std::lock_guard lock(st_->mu);
    return st_->out.has_value();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Outcome> out;  // guarded by mu
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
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
  std::atomic<int> waiters{0};  // changed under the queues' mutex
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

  // --- device access ---
  // Null when kMaxPendingDevices other devices already wait.
  std::shared_ptr<PendingApproval> enqueue(std::string_view userId, std::string_view label);
  void release(const std::shared_ptr<PendingApproval>& e);
  // The allowlist's approval hook: waits for the owner, the asker going away, or the limit.
  access::Approval awaitApproval(const std::string& userId, const std::string& label,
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
  std::shared_ptr<PendingPermit> enqueuePermit(std::string_view userId, std::string_view label,
                                               std::string_view capability, std::string_view note);
  void releasePermit(const std::shared_ptr<PendingPermit>& e);
  // The owner-approval function of the standing-permission protocol.
  bool askPermit(const std::string& userId, const std::string& label, const std::string& capability,
                 const std::string& note);
  std::vector<PermitRow> permitRows() const;
  bool resolvePermit(const std::string& id, bool allow);

  // Installs awaitApproval and releasePending as the manager's hooks.
  void wireApprovals(access::AuthManager& manager);
  // Installs askPermit as the permit protocol's owner-approval function.
  void wirePermits(access::PermitService& permits);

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
  std::map<std::string, std::shared_ptr<PendingApproval>> pending_;      // guarded by mu_
  std::map<std::string, std::shared_ptr<PendingPermit>> pendingPermit_;  // guarded by mu_
};

}  // namespace zv::approvals
