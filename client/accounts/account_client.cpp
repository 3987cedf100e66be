/*
 * Holds the account session and makes the HTTP requests that depend on it. start() remembers an
 * email, verify() exchanges it and a code for a token, and the other requests send that token
 * through call(), which turns transport failures and refusals into errors. The session is kept in
 * a JSON file that load() reads and saveLocked() rewrites or deletes. mu_ guards the session and
 * the pending email; methods copy what they need and release it before a request, so slow network
 * calls do not block readers.
 */
#include "client/accounts/account_client.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/accounts/bind_sig.h"
#include "core/configfile/configfile.h"
#include "core/http/http.h"
#include "core/json/gojson.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::accounts {
namespace {

// Written for an absent time, so the time keys are present in every saved file; timeOf() turns it
// back into an empty optional.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string timeText(const std::optional<WallTime>& t) {
  return t ? text::formatRFC3339(*t, true) : std::string(kZeroTime);
}

// Three outcomes: an error for a malformed value, an empty optional for missing, null or zero
// times, and otherwise the parsed time.
Result<std::optional<WallTime>> timeOf(const json::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<WallTime>();
  if (!it->is_string()) return makeError(Errc::kInvalid, fmt::format("{} is not a time", key));
  const auto& s = it->get_ref<const std::string&>();
  // Only the prefix is compared, so the zero time is recognised whatever fraction or zone follows.
  if (s.starts_with("0001-01-01T00:00:00")) return std::optional<WallTime>();
  auto t = text::parseRFC3339(s);
  if (!t) return std::move(t).error();
  return std::optional<WallTime>(*t);
}

std::string textAt(const json::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Empty texts are left out, and decodeState() reads a missing key as empty, so the round trip
// holds.
std::string encodeState(const accountState& s) {
  json::Json j = json::Json::object();
  if (!s.token.empty()) j["token"] = s.token;
  if (!s.email.empty()) j["email"] = s.email;
  if (!s.id.empty()) j["id"] = s.id;
  j["not_after"] = timeText(s.notAfter);
  j["bound_at"] = timeText(s.boundAt);
  return json::MarshalIndent(j);
}

// Strict about the fields it knows: one wrong type rejects the whole document, so a half-read
// session is never returned.
Result<accountState> decodeState(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return std::move(doc).error();
  if (!doc->is_object()) return makeError(Errc::kInvalid, "not a JSON object");
  accountState s;
  const std::pair<const char*, std::string*> texts[] = {
      {"token", &s.token}, {"email", &s.email}, {"id", &s.id}};
  for (const auto& [key, out] : texts) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return makeError(Errc::kInvalid, fmt::format("{} is not a text", key));
    *out = it->get<std::string>();
  }
  auto notAfter = timeOf(*doc, "not_after");
  if (!notAfter) return std::move(notAfter).error();
  auto boundAt = timeOf(*doc, "bound_at");
  if (!boundAt) return std::move(boundAt).error();
  s.notAfter = *notAfter;
  s.boundAt = *boundAt;
  return s;
}

accountClient::accountClient(Options o)
    : role_(std::move(o.role)),
      base_([&] {
        std::string b(text::trimSpace(o.base));
        while (!b.empty() && b.back() == '/') b.pop_back();
        return b;
      }()),
      path_(std::move(o.path)),
      clock_(*o.clock),
      log_(std::move(o.log)),
      signFor_(std::move(o.signFor)),
      fetch_(o.fetch ? std::move(o.fetch)
                     : std::function<Result<http::ClientResponse>(const http::ClientRequest&)>(
                           [](const http::ClientRequest& r) { return http::fetch(r); })) {}

// A file that cannot be read or decoded leaves the current state untouched.
void accountClient::load() {
  if (path_.empty()) return;
  auto bytes = configfile::Read(path_, 1 << 20);
  if (!bytes) return;
  auto s = decodeState(*bytes);
  if (!s) {
    if (log_) log_(fmt::format("[account] ignoring unreadable {}: {}", path_, s.error().text));
    return;
  }
  // Decoding is finished by now, so the lock covers only the swap.
  std::lock_guard lock(mu_);
  state_ = std::move(*s);
}

// The caller must hold mu_. What happens on disk follows the token: present means write, empty
// means delete.
void accountClient::saveLocked() {
  if (path_.empty()) {
    if (!state_.token.empty() && log_) {
      log_(
          "[account] cannot keep the sign-in: this machine has no state folder, so it lasts "
          "for this run only");
    }
    return;
  }
  if (state_.token.empty()) {
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, and the result is ignored, so
    // a file that is already gone is no problem.
    std::filesystem::remove(path_, ec);
    return;
  }
  // Owner-only permissions, because the file contains the session token.
  auto st =
      configfile::Write(path_, encodeState(state_),
                        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!st && log_) log_(fmt::format("[account] cannot keep the sign-in: {}", st.error().text));
}

// Returns empty once the session has expired, and counts the exact expiry second as expired. The
// state itself is kept, so email() still answers after that.
std::string accountClient::token() const {
  std::lock_guard lock(mu_);
  if (state_.notAfter && clock_.now() >= *state_.notAfter) return {};
  return state_.token;
}

std::string accountClient::email() const {
  std::lock_guard lock(mu_);
  return state_.email;
}

json::Json accountClient::accountPublic() const {
  std::lock_guard lock(mu_);
  json::Json j = json::Json::object();
  j["enabled"] = !base_.empty();
  j["service"] = base_;
  // Repeats the test from token() because mu_ is already held here.
  j["signed_in"] = !state_.token.empty() && (!state_.notAfter || clock_.now() < *state_.notAfter);
  if (!state_.email.empty()) j["email"] = state_.email;
  if (state_.boundAt) j["bound_at"] = unixSeconds(*state_.boundAt);
  if (state_.notAfter) j["not_after"] = unixSeconds(*state_.notAfter);
  return j;
}

// Sends one request and returns the answer object. Call it without holding mu_, since it blocks
// for up to kRequestLimit.
Result<json::Json> accountClient::call(std::string_view method, std::string_view path,
                                       std::string_view token, const json::Json* body) {
  if (base_.empty()) {
    return makeError(Errc::kInvalid, "no account service is configured on this machine");
  }
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.contentType = "application/json";
  if (body) req.body = json::Marshal(*body);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.timeout = kRequestLimit;
  req.maxBody = kMaxAnswerBytes;
  auto resp = fetch_(req);
  if (!resp) {
    // The transport error's kind is kept, so callers can tell an unreachable service from the
    // kDenied used for refusals below.
    return makeError(resp.error().kind, "cannot reach the account service: " + resp.error().text);
  }
  // A body that is not a JSON object leaves this empty object, so a 2xx with no usable body still
  // succeeds and callers find no keys.
  json::Json answer = json::Json::object();
  if (auto doc = json::Parse(resp->body); doc && doc->is_object()) answer = std::move(*doc);
  if (resp->status >= 200 && resp->status <= 299) return answer;
  // The service's own message is preferred; otherwise the status is shown, as in "account service
  // said 502 Bad Gateway".
  if (auto e = textAt(answer, "error"); !e.empty()) return makeError(Errc::kDenied, e);
  return makeError(Errc::kDenied,
                   fmt::format("account service said {} {}", resp->status, resp->reason));
}

Status accountClient::start(std::string_view email) {
  const std::string normal = normaliseEmail(email);
  json::Json body = {{"email", normal}};
  if (auto r = call("POST", "/api/account/start", "", &body); !r) return std::move(r).error();
  std::lock_guard lock(mu_);
  // Set only after the service accepted the request, so a failed start keeps the earlier pending
  // email.
  pendingEmail_ = normal;
  return {};
}

// Completes the sign-in begun by start(). A refused code leaves the pending email in place, so
// another code can be tried without starting over.
Status accountClient::verify(std::string_view code, std::string_view label, std::string_view peer,
                             std::string_view host, std::string_view room, std::string_view role) {
  std::string pending;
  {
    std::lock_guard lock(mu_);
    pending = pendingEmail_;
  }
  if (pending.empty()) return makeError(Errc::kInvalid, "ask for a code first");
  json::Json body = {{"email", pending},
                     {"code", std::string(text::trimSpace(code))},
                     {"label", std::string(label)}};
  auto r = call("POST", "/api/account/verify", "", &body);
  if (!r) return std::move(r).error();
  const std::string token = textAt(*r, "token");
  if (token.empty())
    return makeError(Errc::kProtocol, "the account service did not return a session");
  accountState s;
  s.token = token;
  s.email = pending;
  if (auto a = r->find("account"); a != r->end() && a->is_object()) {
    s.id = textAt(*a, "id");
    // The service's form of the address wins over the one that was typed.
    if (auto e = textAt(*a, "email"); !e.empty()) s.email = e;
  }
  if (auto n = r->find("not_after"); n != r->end() && n->is_number()) {
    const double v = n->get<double>();
    // A value below 1, or from 1e11 up, leaves notAfter empty, which token() treats as no expiry.
    if (v >= 1 && v < 1e11)
      s.notAfter = WallTime(std::chrono::seconds(static_cast<std::int64_t>(v)));
  }
  // Copied because s is moved into state_ before the log line needs the address.
  const std::string email = s.email;
  {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
    pendingEmail_.clear();
    saveLocked();
  }
  if (log_) log_(fmt::format("[account] signed in as {}", email));
  if (!peer.empty()) {
    // Runs after the lock is released, since bind() takes mu_ itself. Its failure is only logged;
    // the sign-in stands.
    if (auto st = bind(peer, host, room, role); !st && log_) {
      log_(fmt::format("[account] signed in, but could not add this machine: {}", st.error().text));
    }
  }
  return {};
}

Status accountClient::bind(std::string_view peer, std::string_view host, std::string_view room,
                           std::string_view role) {
  const std::string tok = token();
  if (tok.empty()) return makeError(Errc::kDenied, "not signed in");
  // Taken once, because the signed time and the sig_at sent with it must be the same.
  const std::int64_t at = unixSeconds(clock_.now());
  // The key stays null when no signer was configured, and signBind receives it that way.
  const libp2p::PrivateKey* key = signFor_ ? signFor_(peer) : nullptr;
  auto [sig, pub] = signBind(key, peer, email(), host, at, role);
  json::Json body = {{"peer", std::string(peer)},
                     {"host", std::string(host)},
                     {"room", std::string(room)},
                     {"role", std::string(role)},
                     {"channel", ""},
                     {"sig", sig},
                     {"sig_pub", pub},
                     {"sig_at", std::to_string(at)}};
  if (auto r = call("POST", "/api/account/machines", tok, &body); !r) return std::move(r).error();
  std::lock_guard lock(mu_);
  // Recorded only after the service accepted the machine, then saved with the session.
  state_.boundAt = clock_.now();
  saveLocked();
  return {};
}

// Clears the local session first and tells the service afterwards, so being offline cannot keep
// this machine signed in.
void accountClient::signOut() {
  std::string tok;
  {
    std::lock_guard lock(mu_);
    // Copied before the wipe, and read directly instead of through token(), so an expired session
    // is also reported to the service.
    tok = state_.token;
    state_ = {};
    pendingEmail_.clear();
    saveLocked();
  }
  if (tok.empty()) return;
  if (auto r = call("POST", "/api/account/signout", tok, nullptr); !r && log_) {
    log_(fmt::format("[account] signed out here; the service was not reachable to be told: {}",
                     r.error().text));
  }
}

// Only the service's record is removed; the local session and boundAt stay as they are.
Status accountClient::unbind(std::string_view peer) {
  const std::string tok = token();
  if (tok.empty()) return makeError(Errc::kDenied, "not signed in");
  auto r = call("DELETE", "/api/account/machines?peer=" + http::queryEscape(peer), tok, nullptr);
  if (!r) return std::move(r).error();
  return {};
}

// An answer without a machines array yields an empty array, so an error here means the request
// failed or there is no session.
Result<json::Json> accountClient::machines() {
  const std::string tok = token();
  if (tok.empty()) return makeError(Errc::kDenied, "not signed in");
  auto r = call("GET", "/api/account/me", tok, nullptr);
  if (!r) return std::move(r).error();
  auto m = r->find("machines");
  if (m == r->end() || !m->is_array()) return json::Json::array();
  return *m;
}

// Best effort: does nothing when signed out, and a failure reaches only the log.
void accountClient::bindIfSignedIn(std::string_view peer, std::string_view host,
                                   std::string_view room, std::string_view role) {
  if (token().empty()) return;
  if (auto st = bind(peer, host, room, role); !st && log_) {
    log_(fmt::format("[account] could not refresh this machine on the account: {}",
                     st.error().text));
  }
}

}  // namespace zv::accounts
