#include "client/access/access_log.h"

#include <cstdio>

namespace zv::access::detail {

void logLine(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
}

}  // namespace zv::access::detail
