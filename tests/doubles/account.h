// The test account service: the HTTP API under "/api/account/" that the program's account
// client speaks (start, verify, machines, me, assert, signout, alias), kept in memory.
//
// Sign-in codes are not e-mailed: each is appended as a JSON line ({"email","code"}) to the
// codes file and shown in the control port's state. Sessions are bearer tokens. A machine
// row keeps what the bind sent, with "sig_at" turned into a JSON number as "me" gives it.
// Assertions are signed with the service's own Ed25519 key over "peer|account|exp"; the
// signal of the same process checks them with verifyAssert. An assertion is issued only for
// a machine bound to the caller's account.
//
// Switches: "account_corrupt_sig" damages the signatures of "me" rows and of assertions.
// Any thread may call serve().
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "core/http/http.h"
#include "core/json/gojson.h"
#include "core/wire/signal_records.h"
#include "libp2p/crypto/keys.h"

namespace zv::doubles {

using json::Json;

struct AccountOptions {
  std::string codesPath;  // "" keeps the codes in memory only
  std::chrono::seconds sessionLife{30 * 24 * 3600};
  std::chrono::seconds assertLife{24 * 3600};
};

class AccountService {
 public:
  static Result<std::unique_ptr<AccountService>> create(AccountOptions opts);

  void serve(const http::Request& req, http::Response& resp, const json::Json& switches);
  bool verifyAssert(const wire::AccountAssert& a) const;
  json::Json dump() const;

 private:
  struct Account {
    std::string id;
    std::string email;
    std::map<std::string, json::Json> machines;  // by peer id, in peer order
  };

  AccountService(AccountOptions opts, libp2p::PrivateKey key);
  // The account of the bearer token, or nullptr. Caller holds mu_.
  Account* sessionAccount(const http::Request& req);

  const AccountOptions opts_;
  const libp2p::PrivateKey key_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> pending_;   // email -> code; guarded by mu_
  std::map<std::string, std::string> sessions_;  // token -> email; guarded by mu_
  std::map<std::string, Account> accounts_;      // by email; guarded by mu_
};

// Standard base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> unbase64(std::string_view text);

}  // namespace zv::doubles
