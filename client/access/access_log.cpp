/*
 * Passes each line unchanged to proclog::Log, with no prefix or filter.
 */
#include "client/access/access_log.h"

#include "core/proclog/proclog.h"

namespace zv::access::detail {

void logLine(std::string_view line) { proclog::Log(line); }

}  // namespace zv::access::detail
