// `accountClient`: the client of the optional e-mail account service. It keeps the sign-in in
// "<role>-account.json" in the state folder (written atomically, 0600, and deleted when the
// token goes), calls the service's HTTP API (30 s per request, answers read up to 256 KiB)
// and binds this machine to the account with its signed claim.
//
// Without a state folder the sign-in is kept in memory for the run only: the bearer token is
// never written into the working folder.
//
// Every call blocks; any thread may call any method. `mu_` guards the state and the pending
// e-mail and is never held during a request.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/http/client.h"
#include "core/json/json_fwd.h"
#include "libp2p/crypto/keys.h"

namespace zv::accounts {

inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::size_t kMaxAnswerBytes = 256 * 1024;

// `accountState`, also the whole content of the sign-in file.
struct accountState {
  std::string token, email, id;
  std::optional<WallTime> notAfter, boundAt;  // unset: no end / never bound
};
std::string encodeState(const accountState& s);
Result<accountState> decodeState(std::string_view bytes);

class accountClient {
 public:
  struct Options {
    std::string role;  // "listener"
    std::string base;  // the -account flag; blank switches the client off
    std::string path;  // the sign-in file; "" keeps the sign-in in memory only
    const Clock* clock = nullptr;
    LogHook log;
    // The key that signs bindings for a peer id, or null.
    std::function<const libp2p::PrivateKey*(std::string_view peer)> signFor;
    // One HTTP exchange (http::fetch unless a test gives another).
    std::function<Result<http::ClientResponse>(const http::ClientRequest&)> fetch;
  };
  explicit accountClient(Options o);

  // Reads the sign-in file once at start.
  void load();
  bool enabled() const { return !base_.empty(); }
  const std::string& base() const { return base_; }
  // The session token while it is valid, else "".
  std::string token() const;
  std::string email() const;
  // {"enabled", "service", "signed_in", "email"?, "bound_at"?, "not_after"?}
  json::Json accountPublic() const;

  // One exchange: the answer object on a 2xx status; else the service's "error" text, or
  // "account service said <code> <reason>".
  Result<json::Json> call(std::string_view method, std::string_view path, std::string_view token,
                          const json::Json* body);
  Status start(std::string_view email);
  Status verify(std::string_view code, std::string_view label, std::string_view peer,
                std::string_view host, std::string_view room, std::string_view role);
  Status bind(std::string_view peer, std::string_view host, std::string_view room,
              std::string_view role);
  void signOut();
  Status unbind(std::string_view peer);
  Result<json::Json> machines();  // a JSON array
  // The keep-bound step: binds when signed in; a failure is logged.
  void bindIfSignedIn(std::string_view peer, std::string_view host, std::string_view room,
                      std::string_view role);

 private:
  void saveLocked();

  const std::string role_, base_, path_;
  const Clock& clock_;
  const LogHook log_;
  const std::function<const libp2p::PrivateKey*(std::string_view)> signFor_;
  const std::function<Result<http::ClientResponse>(const http::ClientRequest&)> fetch_;
  mutable std::mutex mu_;
  accountState state_;        // guarded by mu_
  std::string pendingEmail_;  // guarded by mu_
};

}  // namespace zv::accounts
