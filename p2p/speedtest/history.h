// Past speed-test results read from "speedtest-history.json" in the state directory.
// The program reads this file and never writes it.
//
// {"version": 1, "runs": [{"id", "when" (unix s), "peer", "host", "path", "transport",
//   "bytes", "up", "down" (MiB/s), "ms", "note"}, ...]}, newest first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "p2p/speedtest/runner.h"
#include "p2p/speedtest/speed_state.h"

namespace zv::speedtest {

inline constexpr std::string_view kSpeedHistoryFile = "speedtest-history.json";

// The records of a history file's bytes. A leading byte-order mark is skipped. Errors:
// kInvalid for undecodable JSON; kUnsupported "another version (N)" for a version other
// than 1.
Result<std::vector<Record>> parseSpeedHistory(std::string_view bytes);

// Loads the file at `path` into the state. An unreadable file is left alone silently;
// an undecodable one or one of another version is logged and ignored.
void loadSpeedHistory(State& st, const std::string& path, const LogFn& log);

}  // namespace zv::speedtest
