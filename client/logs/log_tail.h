// The newest lines of the process log for the web application's log panel ("/api/log"):
// {"lines": the lines numbered above `since` (at most the 300 newest), "next": the number to
// pass as since next time}.
#pragma once

#include <cstdint>

#include "core/json/json_fwd.h"

namespace zv::logs {

json::Json logTail(std::uint64_t since);

}  // namespace zv::logs
