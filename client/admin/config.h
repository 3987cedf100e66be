// The management interface settings (-adminaddr, -adminpass, -admincert, -adminkey) and
// their check, the loopback test used by the hand-over and the browser front end, and the
// readiness answer of a running copy ("/api/ready" -> {"ready":true}).
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/http/http.h"

namespace zv::admin {

inline constexpr int kMinPasswordLength = 6;

struct Config {
  std::string Addr, Pass, CertFile, KeyFile;

  // Fills Pass from HALVIK_ADMINPASS when empty, then returns the first problem with the
  // address (or defaultAddr when Addr is blank), the password and the certificate pair.
  Status Validate(std::string_view defaultAddr);
  bool tls() const { return !CertFile.empty() && !KeyFile.empty(); }
};

// "localhost" in any case or a loopback IP (127.0.0.0/8, ::1); brackets are ignored.
bool AddrIsLoopback(std::string_view host);

// The readiness answer: 200, JSON, any origin, {"ready":true}.
void HandleReady(const http::Request& req, http::Response& w);

}  // namespace zv::admin
