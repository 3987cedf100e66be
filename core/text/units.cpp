#include "core/text/units.h"

#include <cstdio>

namespace zv::text {
namespace {

std::string printed(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

std::string Rate(double mib) {
  if (!(mib > 0)) return "-";
  if (mib < 1) return printed("%.0f KiB/s", mib * 1024);
  return printed("%.2f MiB/s", mib);
}

std::string DataSize(std::int64_t bytes) {
  constexpr double kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes <= 0) return "0 B";
  const double b = static_cast<double>(bytes);
  if (b < kKiB) return std::to_string(bytes) + " B";
  if (b < kMiB) return printed("%.1f KiB", b / kKiB);
  if (b < kGiB) return printed("%.1f MiB", b / kMiB);
  return printed("%.2f GiB", b / kGiB);
}

}  // namespace zv::text
