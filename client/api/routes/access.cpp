// The owner's side of access: one-time invites, the list of authorised users with their
// grants, file scopes and access ends, and taking access away. The allowlist and the invite
// book do the work (client/access); these handlers read the query, call them, log and answer.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client/access/decisions.h"
#include "client/access/time_labels.h"
#include "client/api/routes/approvals.h"
#include "client/api/routes/routes.h"
#include "client/node/settings.h"
#include "client/stats/peer_stats.h"
#include "core/json/gojson.h"
#include "core/logcenter/events.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::api {

namespace {

using access::shortId;
using json::Json;

constexpr std::string_view kNoSuchUser = "no authorized peer matches that id";

// The answer to an owner's change the allowlist file did not take: the change was undone.
Json notSaved(const Error& e) {
  return Json{{"error", "the change could not be saved and was not made: " + e.text}};
}

// The log hook is optional; handlers log through here so that none has to test for it.
void say(const AccessRouteDeps& d, const std::string& line) {
  if (d.log) d.log(line);
}

std::int64_t nowUnix(const AccessRouteDeps& d) { return unixSeconds(d.clock->now()); }

// Joins the allowlist with the traffic counters by full user id, while the row shows the short id,
// which the changing routes take back as `id`. Without a `peers` source, or for a user it does not
// know, the counters are sent with their default values, so the fields are still present.
Json userRows(const AccessRouteDeps& d) {
  Json rows = Json::array();
  const auto users = d.auth->AuthorizedUsers();
  const auto stats = d.peers ? d.peers->Snapshot() : std::map<std::string, stats::peerStat>{};
  const std::int64_t now = nowUnix(d);
  for (const auto& u : users) {
    const std::string shortUser = shortId(u.userId);
    Json grants = Json::object();  // a map: capabilities in ascending order
    std::map<std::string, access::AuthGrant> byName;
    for (const auto& [cap, g] : u.grantsOf()) byName.emplace(cap, g);
    // Tells whether a capability is usable now: "ask" counts as active, a timed grant only while
    // its end lies in the future. With now = 1000, an end of 1000 is already over and 1001 is
    // still active. `at` throws when the user has no entry for the capability, so grantsOf() must
    // supply those asked for below.
    auto active = [&](std::string_view cap) {
      const auto& g = byName.at(std::string(cap));
      return g.mode == access::kAsk || g.mode == access::kForever ||
             (g.mode == access::kUntil && g.until > now);
    };
    for (const auto& [cap, g] : byName) {
      Json one{{"mode", g.mode}};
      json::putOmitEmpty(one, "until", g.until);
      grants[cap] = std::move(one);
    }
    const auto scope = u.fileScopeOf();
    const auto it = stats.find(u.userId);
    const stats::peerStat st = it == stats.end() ? stats::peerStat{} : it->second;
    Json row = Json::object();
    row["user_id"] = shortUser;
    row["label"] = u.label.empty() ? shortUser : u.label;
    row["expires"] = u.expires;
    row["grants"] = std::move(grants);
    row["scope_root"] = scope.root;
    row["scope_write"] = scope.write;
    // The plain on/off flags beside the detailed `grants` object. A capability added to this list
    // must also come out of grantsOf(), or building the whole list fails.
    for (auto cap :
         {access::kControl, access::kProxy, access::kShell, access::kFiles, access::kDesktop}) {
      row[std::string(cap)] = active(cap);
    }
    row["connected"] = st.Connected;
    row["for_secs"] = st.LastFor;
    row["last_seen"] = st.LastSeen;
    row["up"] = st.Up;
    row["down"] = st.Down;
    row["sessions"] = st.Sessions;
    json::putOmitEmpty(row, "kind", u.kind);
    json::putOmitEmpty(row, "last_ip", u.lastIp);
    json::putOmitEmpty(row, "added", u.added);
    json::putOmitEmpty(row, "seen_at", u.lastSeen);
    json::putOmitEmpty(row, "visits", u.visits);
    rows.push_back(std::move(row));
  }
  return rows;
}

// "map[chat:forever files:deny ...]" as the issue line prints the grants.
std::string grantsText(const std::map<std::string, std::string>& grants) {
  std::string out = "map[";
  for (const auto& [cap, mode] : grants) {
    // "map[" is 4 characters long, so a longer text means a pair is already there and needs a
    // space before the next: "map[chat:ask files:deny]".
    if (out.size() > 4) out += " ";
    out += cap + ":" + mode;
  }
  return out + "]";
}

// Makes the circle if needed, reads the grants and the file scope, checks the scope and then
// issues. A failure at any step returns an object with `error`, and no invite exists then.
Json newInvite(const AccessRouteDeps& d, const http::Request& req) {
  // 1. An invite carries the circle: make one first when there is none (it stays even when
  //    the invite fails below).
  std::string circle = d.settings->roomToken();
  if (circle.empty()) {
    auto made = d.newToken();
    if (!made) return Json{{"error", "could not create a device circle: " + made.error().text}};
    // The new token is stored before it is used: an invite must not carry a circle that this
    // device failed to keep.
    if (auto st = d.settings->setRoom(*made); !st) {
      return Json{{"error", "could not create a device circle: " + st.error().text}};
    }
    circle = *made;
  }
  // 2.-4. What the invite grants.
  const auto valid = webApprovalDuration(req.query("dur"), req.query("hours"));
  std::map<std::string, std::string> grants;
  // Fills in an entry for every capability, so nothing is left open: with g_files=forever and
  // g_chat=maybe, files is granted and chat is denied, as is one whose parameter is missing.
  for (auto cap : access::kAllCapabilities) {
    const std::string mode = req.query("g_" + std::string(cap));
    const bool kept = mode == access::kAsk || mode == access::kUntil || mode == access::kForever;
    grants.emplace(cap, kept ? mode : std::string(access::kDeny));
  }
  const std::string root(text::trimAsciiSpace(req.query("root")));
  const std::string write = access::normalizeWriteMode(req.query("write"));
  // checkScopeRoot returns the reason for a refusal, and an empty text means the root is accepted.
  // An empty root stands for the shared folder.
  if (auto why = access::checkScopeRoot(root); !why.empty()) return Json{{"error", why}};
  // 5. Issue it.
  auto issued = d.auth->IssueInvite(circle, std::chrono::duration_cast<std::chrono::seconds>(valid),
                                    grants, req.query("kind"), root, write);
  if (!issued) return Json{{"error", issued.error().text}};
  // Refers into `issued`, which must stay alive until the answer is built. The log and the answer
  // use the values stored in the invite rather than those of the request.
  const access::Invite& inv = issued->invite;
  // The code is deliberately absent from this line, since the log is kept and the code opens
  // access.
  say(d, fmt::format("[invite] issued a one-time invite; redeemable for {}, then grants access for "
                     "{} ({}, {}): {}",
                     text::goDuration(access::kInviteRedeemable), durationLabel(valid),
                     inv.root.empty() ? "the shared folder" : inv.root, inv.write,
                     grantsText(inv.grants)));
  // The code is in this answer only: the list of invites does not show it again.
  Json g = Json::object();
  for (const auto& [cap, mode] : inv.grants) g[cap] = mode;
  return Json{{"code", issued->code},
              {"expires", unixSeconds(inv.expires)},
              {"grants", std::move(g)},
              {"key", inv.key},
              {"kind", inv.kind},
              {"root", inv.root},
              {"ttl", access::kInviteRedeemable.count()},
              {"valid", std::chrono::duration_cast<std::chrono::seconds>(valid).count()},
              {"write", inv.write}};
}

// Lists recent invites and, for redeemed ones, who used them. The label comes from the current
// allowlist, so it is missing once that user has been removed, while the short id remains.
Json inviteRows(const AccessRouteDeps& d) {
  std::map<std::string, std::string> labels;
  for (const auto& u : d.auth->AuthorizedUsers()) labels.emplace(u.userId, u.label);
  const std::int64_t now = nowUnix(d);
  Json rows = Json::array();
  for (const auto& inv : d.auth->RecentInvites()) {
    Json row = Json::object();
    row["key"] = inv.key;
    row["issued"] = unixSeconds(inv.issued);
    row["expires"] = unixSeconds(inv.expires);
    // Not limited at zero, unlike `valid` below: an invite that ended 30 seconds ago would show
    // -30.
    row["left"] = unixSeconds(inv.expires) - now;
    row["valid"] = std::max<std::int64_t>(inv.valid.count(), 0);
    if (!inv.grants.empty()) {
      Json g = Json::object();
      for (const auto& [cap, mode] : inv.grants) g[cap] = mode;
      row["grants"] = std::move(g);
    }
    json::putOmitEmpty(row, "root", inv.root);
    json::putOmitEmpty(row, "write", inv.write);
    json::putOmitEmpty(row, "kind", inv.kind);
    if (!inv.usedBy.empty()) {
      row["used_by"] = shortId(inv.usedBy);
      // A default WallTime means no time was recorded; sending it would show a meaningless date.
      if (inv.usedAt != WallTime{}) row["used_at"] = unixSeconds(inv.usedAt);
      if (auto it = labels.find(inv.usedBy); it != labels.end()) {
        json::putOmitEmpty(row, "label", it->second);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Accepts the full id or the short one from userRows. Success answers with the fresh list, an
// array, so the page can redraw without a second request; a failure answers with an object holding
// `error`.
Json revokeUser(const AccessRouteDeps& d, const http::Request& req) {
  const std::string id(text::trimAsciiSpace(req.query("id")));
  for (const auto& u : d.auth->AuthorizedUsers()) {
    if (u.userId != id && shortId(u.userId) != id) continue;
    // The allowlist is changed before anything running is ended. If saving fails, the user keeps
    // both access and sessions; in the other order a user cut off could come straight back while
    // still on the list.
    if (auto st = d.auth->RevokeUser(u.userId); !st) {
      // Someone else removed the user after the list was read; leaving the loop gives the same log
      // line and answer as an id that matched nobody.
      if (st.error().kind == Errc::kNotFound) break;  // removed meanwhile
      return notSaved(st.error());
    }
    // Whatever the user had running here ends with its access.
    if (d.endWhatCapabilityAllowed) {
      for (auto cap : access::kAllCapabilities) d.endWhatCapabilityAllowed(u.userId, cap);
    }
    say(d, fmt::format("[auth] revoked access for {}", shortId(u.userId)));
    return userRows(d);
  }
  say(d, fmt::format("[auth] revoke: no authorized peer matches {}", text::goQuote(id)));
  return Json{{"error", kNoSuchUser}};
}

// Sets when a user's access as a whole ends, counted from now by the same `dur` and `hours`
// parameters that newInvite reads.
Json setUserExpiry(const AccessRouteDeps& d, const http::Request& req) {
  const std::string user = access::resolveUserID(*d.auth, req.query("id"));
  if (user.empty()) return Json{{"error", "no such peer on the list"}};
  const WallTime end = webApprovalExpiry(req.query("dur"), req.query("hours"), d.clock->now());
  // A default WallTime means no end was computed. It is stored as 0 instead of being converted, so
  // the list has one fixed value for that case.
  const std::int64_t expires = end == WallTime{} ? 0 : unixSeconds(end);
  if (auto st = d.auth->SetUserExpiry(user, expires); !st) {
    // The user was found a moment ago, but may have been removed before the write; to the owner
    // that is the same as an unknown id.
    if (st.error().kind == Errc::kNotFound) return Json{{"error", "no such peer on the list"}};
    return notSaved(st.error());
  }
  say(d, fmt::format("[auth] {} now valid {}", shortId(user), access::expiryLabel(expires)));
  return Json{{"ok", true}, {"expires", expires}};
}

// Checks the capability, the mode and then the user, and writes nothing until the three have
// passed. The answer repeats `id` as it was sent, short or full, so the page can find its row
// again.
Json grant(const AccessRouteDeps& d, const http::Request& req) {
  const std::string cap = req.query("cap");
  const std::string mode = req.query("mode");
  if (!access::isCapability(cap)) return Json{{"error", "unknown capability"}};
  if (mode != access::kAsk && mode != access::kUntil && mode != access::kForever &&
      mode != access::kDeny) {
    return Json{{"error", "unknown permission state"}};
  }
  const std::string id = req.query("id");
  const std::string user = access::resolveUserID(*d.auth, id);
  if (user.empty()) return Json{{"error", kNoSuchUser}};
  if (auto st = d.auth->SetUserGrant(user, cap, mode); !st) {
    if (st.error().kind == Errc::kNotFound) return Json{{"error", kNoSuchUser}};
    return notSaved(st.error());
  }
  // Runs after the denial is saved, so what is ended cannot be started again under the old grant.
  // The other modes leave running work alone.
  if (mode == access::kDeny && d.endWhatCapabilityAllowed) d.endWhatCapabilityAllowed(user, cap);
  say(d, fmt::format("[auth] {} for {}: {}", cap, shortId(user), mode));
  logcenter::LogRole("listener", "auth", "grant", "peer permission changed",
                     {{"user", shortId(user)}, {"what", cap}, {"mode", mode}});
  return Json{{"cap", cap}, {"mode", mode}, {"id", id}};
}

// Changes where a user's file access is rooted and what may be written there. Unlike newInvite,
// which normalises the write mode, this refuses a value that is not exactly one of the three known
// ones.
Json scope(const AccessRouteDeps& d, const http::Request& req) {
  const std::string write = req.query("write");
  if (write != access::kWriteRead && write != access::kWriteUpload && write != access::kWriteFull) {
    return Json{{"error", "unknown write mode"}};
  }
  const std::string root(text::trimAsciiSpace(req.query("root")));
  if (auto why = access::checkScopeRoot(root); !why.empty()) return Json{{"error", why}};
  const std::string id = req.query("id");
  const std::string user = access::resolveUserID(*d.auth, id);
  if (user.empty()) return Json{{"error", kNoSuchUser}};
  if (auto st = d.auth->SetUserFileScope(user, root, write); !st) {
    if (st.error().kind == Errc::kNotFound) return Json{{"error", kNoSuchUser}};
    return notSaved(st.error());
  }
  say(d, fmt::format("[auth] file scope for {}: {} ({})", shortId(user),
                     root.empty() ? "the shared folder" : root, write));
  logcenter::LogRole("listener", "auth", "scope", "peer file scope changed",
                     {{"user", shortId(user)}, {"root", root}, {"write", write}});
  // `root` is the trimmed value that was stored, while `id` is returned just as the request gave
  // it.
  return Json{{"id", id}, {"root", root}, {"write", write}};
}

using Handle = Json (*)(const AccessRouteDeps&, const http::Request&);

// Wraps a handler as a route. The closure holds its own shared pointer, so the dependencies live
// as long as the route does. Whatever the handler returns, errors included, goes out through
// writeJSON. `mutates` must be true for a handler that changes something.
Route route(std::shared_ptr<const AccessRouteDeps> d, std::string path, Handle h, bool mutates) {
  return {std::move(path),
          [d, h](const http::Request& req, http::Response& w) { writeJSON(w, h(*d, req)); },
          mutates};
}

}  // namespace

// Moves the dependencies into one shared, constant object that both areas use after this function
// has returned. The lambdas given to route() must capture nothing, because Handle is a plain
// function pointer; they get the dependencies as a parameter instead.
void registerAccessRoutes(listenerWeb& web, AccessRouteDeps deps) {
  auto d = std::make_shared<const AccessRouteDeps>(std::move(deps));
  web.addArea(Area::kSettings, [d](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back(route(
        d, "/api/invites",
        [](const AccessRouteDeps& d, const http::Request&) { return inviteRows(d); }, false));
    routes.push_back(route(d, "/api/invites/new", newInvite, true));
    routes.push_back(route(
        d, "/api/invites/revoke",
        [](const AccessRouteDeps& d, const http::Request& req) {
          // A key that matches no open invite is not an error: the answer is {"ok": false} and
          // nothing is logged.
          const bool removed = d.auth->RevokeInvite(text::trimAsciiSpace(req.query("key")));
          if (removed) say(d, "[invite] an outstanding invite was cancelled");
          return Json{{"ok", removed}};
        },
        true));
  });
  web.addArea(Area::kUsers, [d](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back(route(
        d, "/api/users", [](const AccessRouteDeps& d, const http::Request&) { return userRows(d); },
        false));
    routes.push_back(route(d, "/api/grant", grant, true));
    routes.push_back(route(d, "/api/users/scope", scope, true));
    routes.push_back(route(d, "/api/users/revoke", revokeUser, true));
    routes.push_back(route(d, "/api/users/expiry", setUserExpiry, true));
  });
}

}  // namespace zv::api
