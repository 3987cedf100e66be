/*
 * Turns libp2p log records into lines of the process log and filters them by level. One
 * process-wide switch lowers the threshold for the hole-punch subsystems, while a bridge holds
 * only its subsystem name and attributes.
 */
#include "client/logs/libp2p_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>

#include "core/proclog/proclog.h"

namespace zv::logs {

namespace {

// Read on each level check, so flipping it also affects bridges and hooks made earlier; atomic
// because logging may happen on any thread.
std::atomic<bool> gHolePunchDetail{false};

bool followed(std::string_view system) {
  for (const auto& s : holePunchSubsystems()) {
    if (s == system) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> holePunchSubsystems() {
  return {"autonat", "p2p-autonat", "p2p-holepunch"};
}

// With detail on, "autonat" passes from debug upwards, while a system outside the list still needs
// error.
bool libp2pLogBridge::enabled(LogLevel level) const {
  if (gHolePunchDetail.load() && followed(system_)) return level >= LogLevel::kDebug;
  return level >= LogLevel::kError;
}

std::string libp2pLogBridge::format(const LogRecord& r) const {
  std::string line =
      fmt::format("[p2p/{}] {}", system_.empty() ? std::string("libp2p") : system_, r.message);
  // The subsystem is already in the prefix, so "logger" is not repeated. For example, system
  // "autonat", message "dialing" and attribute try=2 give "[p2p/autonat] dialing try=2".
  auto add = [&](const std::vector<LogAttr>& attrs) {
    for (const auto& a : attrs) {
      if (a.key == "logger" || a.key == "source") continue;
      line += " " + a.key + "=" + a.value;
    }
  };
  add(attrs_);
  add(r.attrs);
  return line;
}

void libp2pLogBridge::handle(const LogRecord& r) const { proclog::Log(format(r)); }

// Works on a copy, so the shared root stays unchanged. If several "logger" attributes are given,
// the last one names the system.
libp2pLogBridge libp2pLogBridge::withAttrs(const std::vector<LogAttr>& attrs) const {
  libp2pLogBridge b = *this;
  for (const auto& a : attrs) {
    b.attrs_.push_back(a);
    if (a.key == "logger") b.system_ = a.value;
  }
  return b;
}

const libp2pLogBridge& rootLibp2pLogBridge() {
  static const libp2pLogBridge root;
  return root;
}

void installLibp2pLogging(bool holePunchDetail) {
  gHolePunchDetail.store(holePunchDetail);
  (void)rootLibp2pLogBridge();
  if (holePunchDetail) {
    proclog::Logf("[p2p] hole-punch logging on ({})", fmt::join(holePunchSubsystems(), ", "));
  }
}

bool setLibp2pDebug(bool on) {
  // exchange() sets the switch and returns the old value in one step, so of two callers making the
  // same change only one logs it and gets true.
  if (gHolePunchDetail.exchange(on) == on) return false;
  if (on) {
    proclog::Logf(
        "[p2p] hole-punch logging ON ({}) — every punch attempt, address and error from here on",
        fmt::join(holePunchSubsystems(), ", "));
  } else {
    proclog::Log("[p2p] hole-punch logging off; libp2p errors still come through");
  }
  return true;
}

bool libp2pDebug() { return gHolePunchDetail.load(); }

LogHook libp2pLogHook(std::string system, LogLevel level) {
  auto bridge = rootLibp2pLogBridge().withAttrs({{"logger", std::move(system)}});
  return [bridge = std::move(bridge), level](std::string_view line) {
    // handle() doesn't filter, so the level must be checked here, for each line.
    if (!bridge.enabled(level)) return;
    bridge.handle({level, std::string(line), {}});
  };
}

}  // namespace zv::logs
