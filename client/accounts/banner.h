// The warning banner of the management page ("warn" of "/api/info"): set at most once a run,
// by whichever comes first of the identity clash (this program and halvik holding the same
// key) and a warning the signal sends with its registration replies. A later signal warning
// is logged but leaves the banner alone; the same warning repeated is logged once.
//
// Any thread may call any method; the banner and the last signal warning have their own locks.
#pragma once

#include <mutex>
#include <string>

#include "core/base/logger.h"
#include "core/wire/signal_records.h"

namespace zv::accounts {

class Banner {
 public:
  explicit Banner(LogHook log = {}) : log_(std::move(log)) {}
  // `warnIfIdentitySharedWithHalvik`: compares the key file with
  // "<folder holding the state folder>/halvik/listener_identity.key"; once a run.
  void checkIdentityClash(const std::string& ownKeyPath);
  // `noteSignalWarning`: the reply of a registration, null when it failed.
  void noteSignalWarning(const wire::RegistryResp* resp);
  std::string text() const;

 private:
  void setIfEmpty(std::string text);

  const LogHook log_;
  mutable std::mutex mu_;
  std::string banner_;    // guarded by mu_
  bool checked_ = false;  // guarded by mu_
  std::mutex warnMu_;
  std::string lastWarning_;  // guarded by warnMu_
};

}  // namespace zv::accounts
