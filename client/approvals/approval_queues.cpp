#include "client/approvals/approval_queues.h"

#include <fmt/format.h>

#include "client/access/auth_user.h"
#include "core/proclog/proclog.h"
#include "core/text/gofmt.h"

namespace zv::approvals {

namespace {
std::int64_t wholeSecondsSince(WallTime made, WallTime now) {
  return std::chrono::floor<std::chrono::seconds>(now - made).count();
}

// Takes one waiter off a queued entry; the last one out removes the entry from its queue
// (unless the queue already holds another entry under that id). The caller holds the lock.
template <class Entry>
void dropWaiter(std::map<std::string, std::shared_ptr<Entry>>& queue,
                const std::shared_ptr<Entry>& e) {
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

std::string ApprovalQueues::nextIdLocked() { return ids_ ? ids_() : std::to_string(++seq_); }

std::string ApprovalQueues::nextId() {
  std::lock_guard lock(mu_);
  return nextIdLocked();
}

std::shared_ptr<PendingApproval> ApprovalQueues::enqueue(std::string_view userId,
                                                         std::string_view label) {
  std::lock_guard lock(mu_);
  for (auto& [id, e] : pending_) {
    if (e->userId == userId) {
      ++e->waiters;
      return e;
    }
  }
  if (pending_.size() >= kMaxPendingDevices) return nullptr;
  auto e = std::make_shared<PendingApproval>();
  e->id = nextIdLocked();
  e->userId = std::string(userId);
  e->label = std::string(label);
  e->made = now();
  e->waiters = 1;
  pending_[e->id] = e;
  return e;
}

void ApprovalQueues::release(const std::shared_ptr<PendingApproval>& e) {
  std::lock_guard lock(mu_);
  dropWaiter(pending_, e);
}

access::Approval ApprovalQueues::awaitApproval(const std::string& userId, const std::string& label,
                                               ContextPtr gone) {
  auto e = enqueue(userId, label);
  if (!e) {
    log(fmt::format("[auth] {} asked to be let in while {} devices already wait; refusing",
                    access::shortId(userId), kMaxPendingDevices));
    return {};
  }
  auto out = e->decision.waitFor(limit_, gone);
  if (!out && gone && gone->cancelled()) {
    log(fmt::format("[auth] {} stopped waiting; taking its request off the screen",
                    access::shortId(userId)));
  }
  release(e);
  if (!out) return access::Approval{};
  access::Approval a = *out;
  if (a.approved) a.stored = [e](const Status& st) { e->stored.resolve(st); };
  return a;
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
  found->decision.resolve({true, until});
}

std::vector<PendingRow> ApprovalQueues::pendingRows() const {
  const WallTime t = now();
  std::lock_guard lock(mu_);
  std::vector<PendingRow> rows;
  for (const auto& [id, e] : pending_) {
    const std::string shortUser = access::shortId(e->userId);
    rows.push_back(
        {e->id, shortUser, e->label.empty() ? shortUser : e->label, wholeSecondsSince(e->made, t)});
  }
  return rows;
}

Status ApprovalQueues::resolveApproval(const std::string& id, access::Approval out,
                                       std::chrono::steady_clock::duration confirm) {
  const Error gone = makeError(Errc::kNotFound, "request expired or already handled");
  std::shared_ptr<PendingApproval> e;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return gone;
    e = it->second;
  }
  const bool approved = out.approved;
  if (!e->decision.resolve(std::move(out))) return gone;
  if (!approved) return {};
  auto stored = e->stored.waitFor(confirm, nullptr);
  if (!stored) return makeError(Errc::kTimeout, "the approval is not confirmed as saved yet");
  if (!*stored) return wrap(stored->error(), "the approval was not saved");
  return {};
}

std::shared_ptr<PendingPermit> ApprovalQueues::enqueuePermit(std::string_view userId,
                                                             std::string_view label,
                                                             std::string_view capability,
                                                             std::string_view note) {
  std::lock_guard lock(mu_);
  for (auto& [id, e] : pendingPermit_) {
    if (e->userId == userId && e->capability == capability) {
      ++e->waiters;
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
  pendingPermit_[e->id] = e;
  return e;
}

void ApprovalQueues::releasePermit(const std::shared_ptr<PendingPermit>& e) {
  std::lock_guard lock(mu_);
  dropWaiter(pendingPermit_, e);
}

bool ApprovalQueues::askPermit(const std::string& userId, const std::string& label,
                               const std::string& capability, const std::string& note) {
  auto e = enqueuePermit(userId, label, capability, note);
  auto out = e->decision.waitFor(limit_, nullptr);
  if (!out) {
    log(fmt::format(
        "[permit] nobody answered {}'s request for {} within {}; refusing", label, capability,
        text::goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit_))));
  }
  releasePermit(e);
  return out.value_or(false);
}

std::vector<PermitRow> ApprovalQueues::permitRows() const {
  const WallTime t = now();
  std::lock_guard lock(mu_);
  std::vector<PermitRow> rows;
  for (const auto& [id, e] : pendingPermit_) {
    rows.push_back({e->id, e->label, e->capability, e->note, wholeSecondsSince(e->made, t)});
  }
  return rows;
}

bool ApprovalQueues::resolvePermit(const std::string& id, bool allow) {
  std::shared_ptr<PendingPermit> e;
  {
    std::lock_guard lock(mu_);
    auto it = pendingPermit_.find(id);
    if (it == pendingPermit_.end()) return false;
    e = it->second;
  }
  e->decision.resolve(allow);
  return true;
}

void ApprovalQueues::wireApprovals(access::AuthManager& manager) {
  manager.SetApprovalHook([this](const std::string& userId, const std::string& label,
                                 ContextPtr gone) { return awaitApproval(userId, label, gone); });
  manager.SetAuthorizedHook(
      [this](const std::string& userId, WallTime until) { releasePending(userId, until); });
}

void ApprovalQueues::wirePermits(access::PermitService& permits) {
  permits.setPermitHook(
      [this](const std::string& user, const std::string& label, const std::string& cap,
             const std::string& note) { return askPermit(user, label, cap, note); });
}

}  // namespace zv::approvals
