// The owner's side of admission in the local management API. Devices: the list of devices
// waiting to be let in ("/api/pending") and the answer to one ("/api/pending/resolve", POST
// only), with the duration choices the approval, invite and user-expiry routes share.
// Standing permissions: "/api/permits/pending" only reads; "/api/permits/resolve" decides, and
// only on POST.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/api/web.h"
#include "client/approvals/approval_queues.h"
#include "core/base/clock.h"

namespace zv::api {

using approvals::ApprovalQueues;

// "perm" 0 (no end), "week" 7 days, "hours" n hours (n > 0, else 24), anything else 24 hours.
std::chrono::nanoseconds webApprovalDuration(std::string_view dur, std::string_view hours);
// The zero time for no end, else now plus the duration.
zv::WallTime webApprovalExpiry(std::string_view dur, std::string_view hours, zv::WallTime now);
// "ever" for 0 or less, else "24h0m0s"-style.
std::string durationLabel(std::chrono::nanoseconds d);

// [{"id","user_id","label","waited"}], [] when nothing waits.
void handlePending(ApprovalQueues& q, const http::Request& req, http::Response& w);
// "id", "allow" ("1" or "true"), "dur", "hours": {"status":"ok"} or {"error": "request expired
// or already handled"}. Anything but a POST changes nothing.
void handleResolve(ApprovalQueues& q, zv::Clock& clock, const http::Request& req,
                   http::Response& w);

// "/api/permits/pending": [{"id","label","cap","note" (left out when empty),"waiting"}], [] when
// nothing waits.
void handlePermitPending(ApprovalQueues& q, const http::Request& req, http::Response& w);
// "/api/permits/resolve?id=..&allow=1": {"ok": true}, or {"error": "that request is no longer
// waiting"}, or for a grant the allowlist could not save {"error": "the grant could not be saved
// and was not made: <cause>"}. Anything but a POST changes nothing: {"error": ...} with
// "Allow: POST".
void handlePermitResolve(ApprovalQueues& q, const http::Request& req, http::Response& w);

}  // namespace zv::api
