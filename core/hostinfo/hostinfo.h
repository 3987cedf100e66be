// Host facts a registry request can carry, and their one-line rendering. Every field is left
// out of the JSON when empty.
#pragma once

#include <cstdint>
#include <string>

#include "core/json/json_fwd.h"

namespace zv::hostinfo {

struct Info {
  std::string hostname;
  std::string os;
  std::string kernel;
  std::string arch;
  std::int64_t cpus = 0;
  std::int64_t memTotalMb = 0;
  std::int64_t memAvailMb = 0;
  std::string load1;
  std::int64_t uptimeS = 0;
  std::string version;
};
ZV_JSON_RECORD(Info);

// "Linux (amd64) · kernel 6.1 · 8 cpu · 16000MB (9000MB free) · load 0.10 · up 1d1h · v0.1.x":
// the parts that are present, joined by " · "; empty for no record.
std::string Summary(const Info* info);

// A compact uptime: "1d1h", "2h5m", "0m".
std::string ShortDuration(std::int64_t seconds);

}  // namespace zv::hostinfo
