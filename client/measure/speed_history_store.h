// The dialer's past speed-test results: "speedtest-history.json" in the state folder, read
// once into the speed-test state when the dialer is built (the program never writes it).
//
//   speedtest::State speedState(testSize);
//   measure::loadSpeedHistory(speedState, paths);
//
// A state folder that cannot be found or a file that cannot be read leaves the state as it
// was, silently; a file that does not decode, or of another version, is logged and ignored.
#pragma once

#include "core/statedir/state_paths.h"
#include "p2p/speedtest/speed_state.h"

namespace zv::measure {

// The size of a channel test's count-based fallback when the configuration names none.
inline constexpr std::int64_t kDefaultSpeedTestSize = 100 << 20;

void loadSpeedHistory(speedtest::State& st, const StatePaths& paths);

}  // namespace zv::measure
