// The bridge from the libp2p stack's own log records into the process log. Only errors pass,
// unless the hole-punch switch is on: then the subsystems that explain why a NAT path did or
// did not go direct (autonat, p2p-autonat, p2p-holepunch) pass from debug level up.
// A record becomes "[p2p/<system>] <message> key=value ..." ("libp2p" for the root bridge).
// The switch is atomic and may be flipped at any time (the management API's natdebug route).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/logger.h"

namespace zv::logs {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct LogAttr {
  std::string key;
  std::string value;  // the value's plain text form
};

struct LogRecord {
  LogLevel level = LogLevel::kInfo;
  std::string message;
  std::vector<LogAttr> attrs;
};

class libp2pLogBridge {
 public:
  libp2pLogBridge() = default;
  libp2pLogBridge(std::string system, std::vector<LogAttr> attrs)
      : system_(std::move(system)), attrs_(std::move(attrs)) {}

  bool enabled(LogLevel level) const;
  // Formats the record with the bridge's and the record's attributes (leaving out "logger"
  // and "source") and logs it.
  void handle(const LogRecord& r) const;
  // A bridge with more attributes; a "logger" attribute names the subsystem.
  libp2pLogBridge withAttrs(const std::vector<LogAttr>& attrs) const;
  // Groups are not kept.
  libp2pLogBridge withGroup(std::string_view) const { return *this; }

  const std::string& system() const { return system_; }
  std::string format(const LogRecord& r) const;

 private:
  std::string system_;
  std::vector<LogAttr> attrs_;
};

// Sets the switch and installs the root bridge; with the switch on, logs which subsystems
// are followed. Called before any libp2p host exists.
void installLibp2pLogging(bool holePunchDetail);
// The bridge the libp2p stack logs through.
const libp2pLogBridge& rootLibp2pLogBridge();
// Flips the switch; false (and no log line) when it already had that value.
bool setLibp2pDebug(bool on);
bool libp2pDebug();
// The followed subsystems, sorted.
std::vector<std::string> holePunchSubsystems();

// The log hook handed to a part of the libp2p stack: each of its lines becomes a record of
// `level` from the subsystem `system` ("p2p-holepunch" for hole punching, "p2p-circuit" for
// the relay client), which the root bridge passes on or drops by the switch at that moment.
LogHook libp2pLogHook(std::string system, LogLevel level);

}  // namespace zv::logs
