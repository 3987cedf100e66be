/*
 * Turns the owner's choices into an expiry and hands the answer to the approval queues. A resolve
 * request passes the POST check first, then its duration text becomes a length and the length a
 * point in time. The listing and the resolving handler work on the same queues, so an id shown by
 * one is what the other expects.
 */
#include "client/api/routes/approvals.h"

#include <charconv>

#include "client/api/routes/routes.h"
#include "core/json/gojson.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::api {

using json::Json;
using namespace std::chrono_literals;

std::chrono::nanoseconds webApprovalDuration(std::string_view dur, std::string_view hours) {
  if (dur == "perm") return 0ns;
  if (dur == "week") return std::chrono::hours(24 * 7);
  if (dur == "hours") {
    const std::string_view t = text::trimAsciiSpace(hours);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Up to what a signed 64-bit count of nanoseconds holds.
    constexpr std::int64_t kMaxHours = INT64_MAX / 3'600'000'000'000;
    // The whole text must be a number: "2x" stops at the x, so end falls short and the day
    // applies. Text too large for 64 bits sets ec, and the cap works out at 2562047 hours, beyond
    // which the conversion to nanoseconds would overflow.
    if (ec == std::errc() && end == t.data() + t.size() && n > 0 && n <= kMaxHours) {
      return std::chrono::hours(n);
    }
  }
  return 24h;
}

zv::WallTime webApprovalExpiry(std::string_view dur, std::string_view hours, zv::WallTime now) {
  const auto d = webApprovalDuration(dur, hours);
  // Zero means no end here, so it must be caught before the addition; otherwise a permanent
  // approval would expire at now.
  if (d == 0ns) return {};
  return now + std::chrono::duration_cast<zv::WallTime::duration>(d);
}

std::string durationLabel(std::chrono::nanoseconds d) {
  if (d <= 0ns) return "ever";
  return text::goDuration(d);
}

void handlePending(ApprovalQueues& q, const http::Request&, http::Response& w) {
  Json rows = Json::array();
  for (const auto& r : q.pendingRows()) {
    rows.push_back(
        Json{{"id", r.id}, {"user_id", r.userId}, {"label", r.label}, {"waited", r.waited}});
  }
  api::writeJSON(w, rows);
}

void handleResolve(ApprovalQueues& q, zv::Clock& clock, const http::Request& req,
                   http::Response& w) {
  // Letting a device in must not follow from a link a browser opens or prefetches.
  if (!api::requirePost(req, w, api::PostOnly::kJsonWithAllow,
                        "use POST to answer an access request")) {
    // The refusal has already been written to w by this point.
    return;
  }
  const std::string allowText = req.query("allow");
  const bool allow = allowText == "1" || allowText == "true";
  access::Approval out;
  out.approved = allow;
  // A refusal keeps the default until, and the duration parameters are not read.
  if (allow) out.until = webApprovalExpiry(req.query("dur"), req.query("hours"), clock.now());
  // The status covers storing as well as finding the request, so "ok" is written only after both
  // went well.
  if (auto st = q.resolveApproval(req.query("id"), out); !st) {
    api::writeJSON(w, Json{{"error", st.error().text}});
    return;
  }
  api::writeJSON(w, Json{{"status", "ok"}});
}

void registerApprovalAPI(api::listenerWeb& web, ApprovalQueues& q, zv::Clock& clock) {
  // The queues and the clock are captured by reference, so both must outlive the registered
  // routes.
  web.addArea(api::Area::kUsers, [&q, &clock](api::listenerWeb&, std::vector<api::Route>& r) {
    r.push_back({"/api/pending",
                 [&q](const http::Request& req, http::Response& w) { handlePending(q, req, w); },
                 false});
    r.push_back({"/api/pending/resolve",
                 [&q, &clock](const http::Request& req, http::Response& w) {
                   handleResolve(q, clock, req, w);
                 },
                 true});
  });
}

}  // namespace zv::api
