// The owner's side of device admission in the local management API: the list of devices
// waiting to be let in ("/api/pending") and the answer to one ("/api/pending/resolve", POST
// only), with the duration choices the approval, invite and user-expiry routes share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "client/api/web.h"
#include "client/approvals/approval_queues.h"

namespace zv::approvals {

// "perm" 0 (no end), "week" 7 days, "hours" n hours (n > 0, else 24), anything else 24 hours.
std::chrono::nanoseconds webApprovalDuration(std::string_view dur, std::string_view hours);
// The zero time for no end, else now plus the duration.
zv::WallTime webApprovalExpiry(std::string_view dur, std::string_view hours,
                                    zv::WallTime now);
// "ever" for 0 or less, else "24h0m0s"-style.
std::string durationLabel(std::chrono::nanoseconds d);

// [{"id","user_id","label","waited"}], [] when nothing waits.
void handlePending(ApprovalQueues& q, const http::Request& req, http::Response& w);
// "id", "allow" ("1" or "true"), "dur", "hours": {"status":"ok"} or {"error": "request expired
// or already handled"}. Anything but a POST changes nothing.
void handleResolve(ApprovalQueues& q, zv::Clock& clock, const http::Request& req,
                   http::Response& w);

void registerApprovalAPI(api::listenerWeb& web, ApprovalQueues& q, zv::Clock& clock);

}  // namespace zv::approvals
