/*
 * Plays an account service in memory. A sign-in starts with an e-mail address, which gets a
 * pending code; trading that code in creates the account if needed and yields a session token. The
 * signed-in routes go from token to e-mail to account, and then list or change its machines or
 * sign a statement that a machine belongs to it. Sessions, accounts and pending codes share one
 * lock, held by serve() while it routes and by dump(). The signing key is made with the service,
 * so a statement verifies only at the instance that signed it.
 */
#include "tests/doubles/account.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <set>

#include "core/text/gofmt.h"
#include "tests/doubles/registry.h"

namespace zv::doubles {
namespace {

using json::Json;

void reply(http::Response& resp, int status, const Json& body) {
  resp.status = status;
  resp.setHeader("Content-Type", "application/json");
  resp.body = json::MarshalLine(body);
}

void fail(http::Response& resp, int status, std::string_view text) {
  Json j = Json::object();
  j["error"] = text;
  reply(resp, status, j);
}

std::string randomHex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

// A missing key and a value that is not a string both read as empty, so a JSON number is treated
// like an absent field.
std::string textOf(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Makes one map key from different spellings: " Bob@Host " gives "bob@host", and text made of
// blanks only gives an empty string.
std::string lowerTrimmed(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Signing and checking both build their text here, for example "P|acct-1|1700000000", because the
// two must agree byte for byte.
std::string assertText(const std::string& peer, const std::string& account, std::int64_t exp) {
  return peer + "|" + account + "|" + std::to_string(exp);
}

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. Five bytes need 8 + 1, and the resize drops the NUL again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return makeError(Errc::kInvalid, "bad base64 length");
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return makeError(Errc::kInvalid, "bad base64");
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "TQ==" decodes to 3
  // bytes, of which 2 are padding and 1 remains.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Result<std::unique_ptr<AccountService>> AccountService::create(AccountOptions opts) {
  auto key = libp2p::PrivateKey::generateEd25519();
  if (!key) return wrap(key.error(), "account service key");
  return std::unique_ptr<AccountService>(new AccountService(std::move(opts), std::move(*key)));
}

AccountService::AccountService(AccountOptions opts, libp2p::PrivateKey key)
    : opts_(std::move(opts)), key_(std::move(key)) {}

// The pointer leads into accounts_, so call this with mu_ held and do not keep the result after
// the lock is released.
AccountService::Account* AccountService::sessionAccount(const http::Request& req) {
  auto auth = req.header("Authorization");
  if (!auth.starts_with("Bearer ")) return nullptr;
  auto s = sessions_.find(auth.substr(7));
  if (s == sessions_.end()) return nullptr;
  auto a = accounts_.find(s->second);
  return a == accounts_.end() ? nullptr : &a->second;
}

void AccountService::serve(const http::Request& req, http::Response& resp, const Json& sw) {
  // Damages signatures only in the answers of the me and assert routes; the stored rows stay as
  // they were sent.
  const bool corrupt = sw.value("account_corrupt_sig", false);
  Json body = Json::object();
  if (!req.body.empty()) {
    auto parsed = json::Parse(req.body);
    if (!parsed || !parsed->is_object()) return fail(resp, 400, "the body is not a JSON object");
    body = std::move(*parsed);
  }
  const auto& path = req.path;
  const auto& method = req.method;
  std::lock_guard lock(mu_);

  if (path == "/api/account/start") {
    if (method != "POST") return fail(resp, 405, "method not allowed");
    auto email = lowerTrimmed(textOf(body, "email"));
    if (email.empty() || email.find('@') == std::string::npos) {
      return fail(resp, 400, "that is not an e-mail address");
    }
    // Three random bytes give 0 to 16,777,215, and the remainder plus 100,000 lies between 100,000
    // and 999,999, so the code has six digits. For instance 0f4240 is 1,000,000, its remainder is
    // 100,000 and the code is 200000.
    auto code = std::to_string(100000 + std::stoul(randomHex(3), nullptr, 16) % 900000);
    pending_[email] = code;
    if (!opts_.codesPath.empty()) {
      Json line = Json::object();
      line["email"] = email;
      line["code"] = code;
      // The temporary stream closes at the end of the statement, so the line is written out before
      // serve() answers.
      std::ofstream(opts_.codesPath, std::ios::app) << json::MarshalLine(line);
    }
    return reply(resp, 200, Json{{"ok", true}});
  }
  if (path == "/api/account/verify") {
    if (method != "POST") return fail(resp, 405, "method not allowed");
    auto email = lowerTrimmed(textOf(body, "email"));
    auto p = pending_.find(email);
    if (p == pending_.end() || p->second != textOf(body, "code")) {
      return fail(resp, 400, "wrong or expired code");
    }
    // A code works once; a wrong try returns before this point and leaves it pending.
    pending_.erase(p);
    auto& account = accounts_[email];
    // operator[] has just made an empty entry for a new address. The empty id tells it from a
    // returning one, which keeps its id and machines.
    if (account.id.empty()) {
      account.id = "acct-" + randomHex(6);
      account.email = email;
    }
    auto token = randomHex(24);
    sessions_[token] = email;
    Json out = Json::object();
    out["token"] = token;
    out["account"] = Json{{"id", account.id}, {"email", email}};
    out["not_after"] = unixNow() + opts_.sessionLife.count();
    return reply(resp, 200, out);
  }
  if (!path.starts_with("/api/account/")) return fail(resp, 404, "not found");

  static const std::set<std::string> kBearerPaths = {
      "/api/account/machines", "/api/account/machines/alias", "/api/account/me",
      "/api/account/assert", "/api/account/signout"};
  // Checked before the session, so an unknown path is 404 even without a token, while a known one
  // is then 401.
  if (!kBearerPaths.contains(path)) return fail(resp, 404, "not found");
  Account* account = sessionAccount(req);
  if (account == nullptr) return fail(resp, 401, "not signed in");

  if (path == "/api/account/machines" && method == "POST") {
    auto peer = textOf(body, "peer");
    if (peer.empty()) return fail(resp, 400, "peer is required");
    Json row = Json::object();
    for (const char* k : {"peer", "host", "room", "role", "channel", "sig", "sig_pub"}) {
      row[k] = textOf(body, k);
    }
    std::int64_t at = 0;
    try {
      auto t = textOf(body, "sig_at");
      at = t.empty() ? 0 : std::stoll(t);
    } catch (const std::exception&) {
      return fail(resp, 400, "sig_at is not a number");
    }
    row["sig_at"] = at;
    // A repeated registration replaces the row but keeps its first added time and its alias, which
    // another route sets. Both have to be copied before the assignment below overwrites the old
    // row.
    auto old = account->machines.find(peer);
    row["added"] =
        old != account->machines.end() ? old->second.value("added", unixNow()) : unixNow();
    if (old != account->machines.end() && old->second.contains("alias")) {
      row["alias"] = old->second["alias"];
    }
    account->machines[peer] = std::move(row);
    return reply(resp, 200, Json{{"ok", true}});
  }
  if (path == "/api/account/machines" && method == "DELETE") {
    account->machines.erase(req.query("peer"));
    return reply(resp, 200, Json{{"ok", true}});
  }
  if (path == "/api/account/machines/alias" && method == "POST") {
    auto m = account->machines.find(req.query("peer"));
    if (m == account->machines.end()) return fail(resp, 404, "no such machine on the account");
    m->second["alias"] = req.query("alias");
    return reply(resp, 200, Json{{"ok", true}});
  }
  if (path == "/api/account/me" && method == "GET") {
    Json rows = Json::array();
    for (const auto& [peer, row] : account->machines) {
      Json r = row;
      if (corrupt) r["sig"] = corrupted(r.value("sig", ""));
      rows.push_back(std::move(r));
    }
    Json out = Json::object();
    out["id"] = account->id;
    out["email"] = account->email;
    out["machines"] = std::move(rows);
    return reply(resp, 200, out);
  }
  if (path == "/api/account/assert" && method == "POST") {
    auto peer = req.query("peer");
    if (!account->machines.contains(peer))
      return fail(resp, 403, "that machine is not on the account");
    std::int64_t exp = unixNow() + opts_.assertLife.count();
    auto sig = key_.sign(libp2p::asBytes(assertText(peer, account->id, exp)));
    if (!sig) return fail(resp, 500, sig.error().text);
    Json out = Json::object();
    out["peer"] = peer;
    out["account"] = account->id;
    out["exp"] = exp;
    out["sig"] = corrupt ? corrupted(base64(*sig)) : base64(*sig);
    return reply(resp, 200, out);
  }
  if (path == "/api/account/signout" && method == "POST") {
    // substr(7) cannot throw, since sessionAccount() has already found "Bearer " at the start.
    // Other tokens of the same account stay valid.
    sessions_.erase(req.header("Authorization").substr(7));
    return reply(resp, 200, Json{{"ok", true}});
  }
  return fail(resp, 405, "method not allowed");
}

// Speaks for the signature alone: exp is part of the signed text but is not compared with the
// clock here.
bool AccountService::verifyAssert(const wire::AccountAssert& a) const {
  auto sig = unbase64(a.sig);
  if (!sig) return false;
  return key_.publicKey().verify(libp2p::asBytes(assertText(a.peer, a.account, a.exp)), *sig).ok();
}

// Copies the state under the lock. Sessions are left out, and signatures appear as stored,
// whatever the corruption switch says.
Json AccountService::dump() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  Json pending = Json::object();
  for (const auto& [email, code] : pending_) pending[email] = code;
  out["pending_codes"] = std::move(pending);
  Json accounts = Json::array();
  for (const auto& [email, a] : accounts_) {
    Json machines = Json::array();
    for (const auto& [peer, row] : a.machines) machines.push_back(row);
    accounts.push_back(Json{{"id", a.id}, {"email", email}, {"machines", std::move(machines)}});
  }
  out["accounts"] = std::move(accounts);
  return out;
}

}  // namespace zv::doubles
