/*
 * Turns byte counts and transfer speeds into short display texts and picks the first usable text
 * from a list. MiBPerSecond computes the number that Rate formats, and its 0 for an unusable
 * duration comes out of Rate as "-".
 */
#include "core/text/units.h"

#include <fmt/format.h>

#include "core/text/space.h"

namespace zv::text {

std::string DataSize(std::int64_t bytes) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes <= 0) return "0 B";
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // The unit is chosen before rounding, so 1048575 bytes are still below kMiB and print as "1024.0
  // KiB".
  const double b = static_cast<double>(bytes);
  if (b < kMiB) return fmt::format("{:.1f} KiB", b / kKiB);
  if (b < kGiB) return fmt::format("{:.1f} MiB", b / kMiB);
  return fmt::format("{:.2f} GiB", b / kGiB);
}

std::string Rate(double mibPerSecond) {
  if (mibPerSecond <= 0) return "-";
  if (mibPerSecond < 1) return fmt::format("{:.0f} KiB/s", mibPerSecond * 1024);
  return fmt::format("{:.2f} MiB/s", mibPerSecond);
}

double MiBPerSecond(std::int64_t bytes, std::chrono::nanoseconds d) {
  // Keeps zero out of the division below and gives negative durations the same result.
  if (d < std::chrono::nanoseconds(1)) return 0;
  return (static_cast<double>(bytes) / (1024.0 * 1024.0)) /
         std::chrono::duration<double>(d).count();
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    // Trimming only decides whether the text is blank; the copy returned keeps its outer spaces
    // and does not depend on the caller's views.
    if (!trimAsciiSpace(t).empty()) return std::string(t);
  }
  return {};
}

}  // namespace zv::text
