/*
 * Asks the state paths for the history file and, if there is one, passes it to the speed-test
 * loader with proclog as its logger.
 */
#include "client/measure/speed_history_store.h"

#include "core/proclog/proclog.h"
#include "p2p/speedtest/history.h"

namespace zv::measure {

void loadSpeedHistory(speedtest::State& st, const StatePaths& paths) {
  auto path = paths.path(speedtest::kSpeedHistoryFile);
  if (!path) return;
  speedtest::loadSpeedHistory(st, *path, [](std::string_view line) { proclog::Log(line); });
}

}  // namespace zv::measure
