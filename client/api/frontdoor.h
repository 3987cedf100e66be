// The filters in front of the management router (they see every request head, of every kind
// of route, before it is routed), outermost first, and the routes of the sign-in:
//
//   hostGuard       on a loopback listener, only requests whose Host names this machine
//                   (the listen address, a loopback address or "localhost", any port): a page
//                   of another site re-pointed at 127.0.0.1 (DNS rebinding) is refused;
//   ServeGate       with a management password, API requests need a signed-in session
//                   (401 {"error":"sign in to use this interface","need":"signin"}); pages
//                   and the open paths are never gated;
//   GuardLocalAPI   pages get the UI session cookie; API requests made by a browser page
//                   must come from this origin and bring the cookie back (403 with the
//                   "X-Halvik-Reload: 1" header). Programs that send no browser headers pass.
//
// Sign-in routes: "/api/admin/state", "/api/admin/login", "/api/admin/logout"; and the
// readiness probe "/api/ready" ({"ready":true} to any origin).
//
// The wrappers keep no state of their own: their settings are fixed when they are made and
// each request only reads headers, cookies and the sign-in's own stores.
#pragma once

#include <string>
#include <string_view>

#include "client/admin/signin.h"
#include "core/base/logger.h"
#include "core/http/http.h"

namespace zv::api {

inline constexpr std::string_view kAdminCookie = "halvik_admin";

// True when the request came over TLS or its X-Forwarded-Proto starts with "https".
bool requestIsHTTPS(const http::Request& req);
// The value of a request cookie; empty when it is missing.
std::string cookieValue(const http::Request& req, std::string_view name);
// A Set-Cookie value: path "/", HttpOnly, Secure over HTTPS, the SameSite given; a max age
// above zero is sent as is, below zero as Max-Age=0 (delete now), zero not at all.
std::string cookieHeader(std::string_view name, std::string_view value, int maxAge,
                         std::string_view sameSite, bool secure);

// "halvik_ui_" and the port of the address word, or the whole word when it has no port.
std::string guardCookieName(std::string_view addressWord);
// host:port with "localhost" and "::1" read as 127.0.0.1; unchanged without a port.
std::string normalizeHost(std::string_view hostport);
// Whether an Origin header names the same host and port as `host`.
bool originMatches(std::string_view origin, std::string_view host);
// Why a request to the API is refused; empty when it may pass.
std::string CrossSiteReason(const http::Request& req, std::string_view addressWord,
                            std::string_view cookieName, std::string_view token);

struct GuardSettings {
  std::string addressWord;  // the listen address, "published" or "share"
  std::string token;        // the value pages get in the cookie
  LogHook log;              // "[web] refused ..." lines
};
http::Filter GuardLocalAPI(GuardSettings s);

// Whether a request's Host may reach a server listening on the loopback address `listen`.
bool hostAllowed(std::string_view host, std::string_view listen);
http::Filter hostGuard(std::string listen, LogHook log);

http::Filter ServeGate(admin::SignIn& signin);

void HandleReady(const http::Request& req, http::Response& w);

// Registers the three sign-in routes; the sign-in object must outlive the router.
void registerSignInRoutes(http::Mux& mux, admin::SignIn& signin, LogHook log);

}  // namespace zv::api
