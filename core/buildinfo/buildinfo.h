// The program's version text, "v0.1.<stamp>" with the 14-digit UTC build stamp
// (year to second) set by the build, or the executable's modification time when the build set
// none, or "v0.1.0" when neither exists. Computed once per process; any thread may call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zv::buildinfo {

std::string Version();
// The stamp behind Version(), empty when there is none.
std::string BuildStamp();

namespace internal {
// The stamp from a link-time text (trimmed) or else an executable's modification time.
std::string resolveStamp(std::string_view linkStamp,
                         std::optional<std::chrono::system_clock::time_point> exeModified);
std::string versionFromStamp(std::string_view stamp);
}  // namespace internal

}  // namespace zv::buildinfo
