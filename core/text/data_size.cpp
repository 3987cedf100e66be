/*
 * Formats a byte count with the largest unit that it reaches.
 */
#include "core/text/data_size.h"

#include <cstdio>

namespace zv::text {

std::string DataSize(std::int64_t bytes) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  char buf[48];
  if (bytes <= 0) return "0 B";
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", double(bytes) / kKiB);
  } else if (bytes < 1073741824) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / kMiB);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB", double(bytes) / kGiB);
  }
  return buf;
}

}  // namespace zv::text
