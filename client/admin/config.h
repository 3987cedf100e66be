// The management interface settings (-adminaddr, -adminpass, -admincert, -adminkey), their
// check before anything starts, the warnings printed when the interface is on the network,
// and the loopback test used by the hand-over, the web shell and the guard.
#pragma once

#include <string>
#include <string_view>

#include "core/base/logger.h"
#include "core/base/result.h"

namespace zv::admin {

inline constexpr int kMinPasswordLength = 6;

struct Config {
  std::string Addr, Pass, CertFile, KeyFile;

  // Fills Pass from HALVIK_ADMINPASS when empty, then returns the first problem with the
  // address (or defaultAddr when Addr is blank), the password and the certificate pair.
  Status Validate(std::string_view defaultAddr);
  bool tls() const { return !CertFile.empty() && !KeyFile.empty(); }
  bool locked() const { return !Pass.empty(); }

  // The warnings for a management address beyond loopback, each printed to `err` as
  // "halvik: <text>" and logged as "[web] <text>"; nothing for a loopback address.
  void Warn(std::string_view addr, const LogHook& err, const LogHook& log) const;
};

// "localhost" in any case or a loopback IP (127.0.0.0/8, ::1); brackets are ignored.
bool AddrIsLoopback(std::string_view host);

// The number of characters (Unicode code points) of a text; a stray byte counts as one.
int charCount(std::string_view s);

}  // namespace zv::admin
