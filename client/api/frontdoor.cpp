/*
 * Decides which HTTP requests reach the local API and handles the management sign-in. The filters
 * return true to let a request go on; on false they have already written the refusal. One filter
 * checks the Host header, one ties browser requests to a page cookie, and one asks for a valid
 * session once a password is set. The sign-in routes issue and drop the session that the last one
 * looks up, through the same SignIn object and cookie name.
 */
#include "client/api/frontdoor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "client/admin/config.h"
#include "client/api/web.h"
#include "core/json/gojson.h"
#include "core/text/space.h"

namespace zv::api {

namespace {

// The exact paths a management password does not close.
bool openPath(std::string_view path) {
  return path == "/api/ready" || path == "/api/vnc/ws" || path == "/api/admin/login" ||
         path == "/api/admin/state";
}

// The slash is part of the prefix, so "/api" alone counts as a page and not as an API path.
bool isAPI(std::string_view path) { return path.size() >= 5 && path.starts_with("/api/"); }

// Works one character at a time, so a backslash it adds is never escaped again. A newline becomes
// a space, which keeps the text on one line.
std::string jsonEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The client's address: the host part of the remote address.
std::string clientAddr(const http::Request& req) {
  auto hp = http::splitHostPort(req.remoteAddr);
  // An address that does not split into host and port is used whole, so the throttle still has a
  // key to count under.
  return hp ? hp->first : req.remoteAddr;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: tolower is undefined for negative values, which a plain char above
           // 127 may be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool requestIsHTTPS(const http::Request& req) {
  if (req.tls) return true;
  const std::string proto = req.header("X-Forwarded-Proto");
  // A chain of proxies may list several values, and the first one counts: "https, http" gives
  // "https". Without a comma, find returns npos and the whole value is kept.
  const std::string first = proto.substr(0, proto.find(','));
  return equalFold(text::trimAsciiSpace(first), "https");
}

// Searches the Cookie headers in order and returns the first match. Header names match in any
// case, cookie names exactly. From a=1; b="x" the name b gives x, without its quotes. A missing
// cookie and an empty one both give an empty string, so callers cannot tell them apart.
std::string cookieValue(const http::Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (!equalFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = text::trimAsciiSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

// A positive maxAge sets the lifetime in seconds, zero leaves it out so the cookie ends with the
// browser session, and a negative one writes Max-Age=0, which makes the browser delete the cookie.
std::string cookieHeader(std::string_view name, std::string_view value, int maxAge,
                         std::string_view sameSite, bool secure) {
  std::string c = fmt::format("{}={}; Path=/", name, value);
  if (maxAge > 0) c += fmt::format("; Max-Age={}", maxAge);
  if (maxAge < 0) c += "; Max-Age=0";
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += fmt::format("; SameSite={}", sameSite);
  return c;
}

std::string guardCookieName(std::string_view addressWord) {
  auto hp = http::splitHostPort(addressWord);
  return "halvik_ui_" + (hp ? hp->second : std::string(addressWord));
}

std::string normalizeHost(std::string_view hostport) {
  auto hp = http::splitHostPort(hostport);
  if (!hp) return std::string(hostport);
  std::string host = hp->first;
  if (host == "localhost" || host == "::1") host = "127.0.0.1";
  return host + ":" + hp->second;
}

bool originMatches(std::string_view origin, std::string_view host) {
  auto scheme = origin.find("://");
  // An origin of "null", which browsers send for opaque origins, has no scheme separator and never
  // matches.
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme + 3);
  // The path is cut off before the "@" is looked for, so an "@" inside a path cannot be taken for
  // the end of user information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return false;
  return normalizeHost(rest) == normalizeHost(host);
}

// Returns why a request is refused, or an empty string to let it pass. A foreign Origin or
// Sec-Fetch-Site refuses at once, even if the cookie is right; after that the cookie decides.
std::string CrossSiteReason(const http::Request& req, std::string_view addressWord,
                            std::string_view cookieName, std::string_view token) {
  const std::string origin = req.header("Origin");
  if (!origin.empty() && !originMatches(origin, addressWord) &&
      !originMatches(origin, req.header("Host"))) {
    return "Origin " + origin;
  }
  const std::string site = req.header("Sec-Fetch-Site");
  // Browsers send "none" when the user started the request, for example by typing the address.
  if (!site.empty() && site != "same-origin" && site != "none") return "Sec-Fetch-Site " + site;
  // A request with none of the three headers is taken as coming from a program rather than a page
  // and needs no cookie.
  if (site.empty() && origin.empty() && req.header("Referer").empty()) return {};
  // The check for an empty token is needed because a missing cookie also reads as empty and would
  // equal it.
  if (!token.empty() && cookieValue(req, cookieName) == token) return {};
  return "no session cookie from this page";
}

http::Filter GuardLocalAPI(GuardSettings s) {
  const std::string cookie = guardCookieName(s.addressWord);
  return [s = std::move(s), cookie](const http::Request& req, http::Response& w) {
    // Pages are not checked; they are where the browser receives the cookie that its later API
    // calls must return.
    if (!isAPI(req.path)) {
      w.headers.emplace_back("Set-Cookie",
                             cookieHeader(cookie, s.token, 0, "Strict", requestIsHTTPS(req)));
      return true;
    }
    // Readiness must be answerable before any page has been loaded, so it skips the cookie check.
    if (req.path == "/api/ready") return true;
    const std::string why = CrossSiteReason(req, s.addressWord, cookie, s.token);
    if (why.empty()) return true;
    if (s.log) s.log(fmt::format("[web] refused {} {}: {}", req.method, req.path, why));
    w.status = 403;
    // The header and the "reload" field both tell the page to load again, which brings it a fresh
    // cookie.
    w.setHeader("X-Halvik-Reload", "1");
    w.setHeader("Content-Type", "application/json");
    w.body = R"({"error":"this page is out of date ()" + jsonEscape(why) + R"lit()","reload":true})lit";
    return false;
  };
}

bool hostAllowed(std::string_view host, std::string_view listen) {
  // A request without a Host header passes, as does the exact listen address. Other hosts must be
  // loopback, judged without the port where there is one.
  if (host.empty() || host == listen) return true;
  auto hp = http::splitHostPort(host);
  return admin::AddrIsLoopback(hp ? std::string_view(hp->first) : host);
}

http::Filter hostGuard(std::string listen, LogHook log) {
  return [listen = std::move(listen), log = std::move(log)](const http::Request& req,
                                                            http::Response& w) {
    const std::string host = req.header("Host");
    if (hostAllowed(host, listen)) return true;
    if (log) log(fmt::format("[web] refused {} {}: Host {}", req.method, req.path, host));
    w.error(403, fmt::format("403 forbidden: this interface answers only under this machine's "
                             "own address, not {}",
                             host));
    return false;
  };
}

// The filter keeps a reference, so the SignIn must outlive it. Pages stay reachable without a
// session, or the sign-in form could not load. Without a password the first condition fails and
// everything passes.
http::Filter ServeGate(admin::SignIn& signin) {
  return [&signin](const http::Request& req, http::Response& w) {
    if (signin.Locked() && isAPI(req.path) && !openPath(req.path) &&
        !signin.sessions().Valid(cookieValue(req, kAdminCookie), signin.clock().now())) {
      w.status = 401;
      w.setHeader("Content-Type", "application/json");
      w.body = R"({"error":"sign in to use this interface","need":"signin"})";
      return false;
    }
    return true;
  };
}

void HandleReady(const http::Request&, http::Response& w) {
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  // Lets a page from any other origin read this answer.
  w.setHeader("Access-Control-Allow-Origin", "*");
  w.body = R"({"ready":true})";
}

void registerSignInRoutes(http::Mux& mux, admin::SignIn& signin, LogHook log) {
  mux.handle("/api/admin/state", [&signin](const http::Request& req, http::Response& w) {
    const bool locked = signin.Locked();
    const bool in =
        !locked || signin.sessions().Valid(cookieValue(req, kAdminCookie), signin.clock().now());
    writeJSON(w, json::Json{{"in", in}, {"locked", locked}, {"pinned", locked}});
  });
  mux.handle("/api/admin/login", [&signin, log](const http::Request& req, http::Response& w) {
    const std::string addr = clientAddr(req);
    // Asked before the password is checked, so a locked address costs no argon2 work and even the
    // right password has to wait.
    if (auto left = signin.throttle().LockedFor(addr, signin.clock().now())) {
      w.setHeader("Retry-After",
                  std::to_string(std::chrono::floor<std::chrono::seconds>(*left).count() + 1));
      writeJSON(w, json::Json{{"error", "too many attempts; wait a moment"}});
      return;
    }
    // The query parameter wins; the JSON body is read only when that is empty. If neither holds a
    // password, the candidate stays empty and counts as a wrong one below.
    std::string candidate = req.query("pass");
    if (candidate.empty()) {
      if (auto body = json::Parse(req.body); body && body->is_object()) {
        if (auto p = body->find("pass"); p != body->end() && p->is_string()) {
          candidate = p->get<std::string>();
        }
      }
    }
    // With no password set, the answer is success without a session or cookie, since ServeGate
    // asks for none.
    if (!signin.Locked()) {
      writeJSON(w, json::Json{{"in", true}, {"ok", true}});
      return;
    }
    if (signin.AcceptsPassword(candidate)) {
      // Clears the failures first, so earlier typing errors do not add to later ones.
      signin.throttle().Succeed(addr);
      auto token = signin.sessions().Issue(signin.clock().now());
      if (!token) {
        writeJSON(w, json::Json{{"error", token.error().text}});
        return;
      }
      w.headers.emplace_back("Set-Cookie",
                             cookieHeader(kAdminCookie, *token,
                                          static_cast<int>(admin::kSessionLifetime.count()), "Lax",
                                          requestIsHTTPS(req)));
      if (log) log(fmt::format("[web] management login from {}", addr));
      writeJSON(w, json::Json{{"in", true}, {"ok", true}});
      return;
    }
    const int n = signin.throttle().Fail(addr, signin.clock().now());
    // Logs failures 1, 5 and 10 of a run instead of each one. The tenth also locks the address,
    // and the next one counted is 1 again.
    if ((n == 1 || n % 5 == 0) && log) {
      log(fmt::format("[web] {} failed management password(s) from {}", n, addr));
    }
    writeJSON(w, json::Json{{"error", "wrong password"}});
  });
  mux.handle("/api/admin/logout", [&signin](const http::Request& req, http::Response& w) {
    // A missing or unknown cookie makes Drop do nothing, so signing out twice gives the same
    // answer. The -1 below has the browser delete its copy too.
    signin.sessions().Drop(cookieValue(req, kAdminCookie));
    w.headers.emplace_back("Set-Cookie",
                           cookieHeader(kAdminCookie, "", -1, "Lax", requestIsHTTPS(req)));
    writeJSON(w, json::Json{{"in", false}, {"ok", true}});
  });
}

}  // namespace zv::api
