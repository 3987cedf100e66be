// Where the access module's log lines go: the process log.
#pragma once

#include <string_view>

namespace zv::access::detail {

void logLine(std::string_view line);

}  // namespace zv::access::detail
