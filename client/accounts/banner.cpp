/*
 * Chooses the one warning shown on the page. Both sources, the key comparison and the signal's
 * replies, end in setIfEmpty, where the first text stays for the run. Each source also logs on its
 * own, so a warning that comes too late for the banner is still in the log.
 */
#include "client/accounts/banner.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/configfile/configfile.h"
#include "core/text/space.h"

namespace zv::accounts {

void Banner::checkIdentityClash(const std::string& ownKeyPath) {
  {
    std::lock_guard lock(mu_);
    // Marked before any reading, so a first call that finds no path or no key file also uses up
    // the check.
    if (std::exchange(checked_, true)) return;
  }
  if (ownKeyPath.empty()) return;
  auto own = configfile::Read(ownKeyPath, 1 << 16);
  if (!own || own->empty()) return;
  const std::filesystem::path key(ownKeyPath);
  // Two levels up from the key: "/s/zarvane/own.key" gives "/s/halvik/listener_identity.key".
  const std::string sibling =
      (key.parent_path().parent_path() / "halvik" / "listener_identity.key").string();
  auto theirs = configfile::Read(sibling, 1 << 16);
  if (!theirs || theirs->empty() || *theirs != *own) return;
  setIfEmpty(
      "This machine's Zarvane identity is the same key halvik uses. Both programs then register "
      "under one peer id, and messages sent here reach whichever of them a dial happens to land "
      "on - so some never arrive. Give Zarvane its own identity: stop every halvik and Zarvane "
      "process, delete " +
      ownKeyPath + " and the per-user copy beside it, then start Zarvane alone.");
  if (log_) {
    log_(
        fmt::format("[identity] SHARED IDENTITY: {} and {} are the same key, so halvik and "
                    "Zarvane register as one machine - messages to this machine will reach the "
                    "wrong program some of the time. Give Zarvane its own identity; see the "
                    "warning on the page.",
                    ownKeyPath, sibling));
  }
}

void Banner::noteSignalWarning(const wire::RegistryResp* resp) {
  if (resp == nullptr) return;
  const std::string warn(text::trimSpace(resp->warn));
  bool fresh = false;
  {
    std::lock_guard lock(warnMu_);
    fresh = warn != lastWarning_;
    // Stored even when empty, so a warning that returns after a reply without one counts as fresh
    // and is logged again.
    lastWarning_ = warn;
  }
  if (warn.empty() || !fresh) return;
  if (log_) log_("[signal] " + warn);
  setIfEmpty(warn);
}

std::string Banner::text() const {
  std::lock_guard lock(mu_);
  return banner_;
}

void Banner::setIfEmpty(std::string text) {
  std::lock_guard lock(mu_);
  // Test and assignment share one lock, so two threads cannot both set the banner.
  if (banner_.empty()) banner_ = std::move(text);
}

}  // namespace zv::accounts
