/*
 * Derives the version text from a stamp chosen once: the trimmed build text if any is left, else
 * the running executable's modification time, else none. The two internal functions take their
 * inputs as arguments, so tests can try each case without a new build.
 */
#include "core/buildinfo/buildinfo.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <ctime>
#include <mutex>

#ifndef ZV_BUILD_STAMP
#define ZV_BUILD_STAMP ""
#endif

namespace zv::buildinfo {

namespace internal {

std::string resolveStamp(std::string_view linkStamp,
                         std::optional<std::chrono::system_clock::time_point> exeModified) {
  while (!linkStamp.empty() && std::isspace(static_cast<unsigned char>(linkStamp.front()))) {
    linkStamp.remove_prefix(1);
  }
  while (!linkStamp.empty() && std::isspace(static_cast<unsigned char>(linkStamp.back()))) {
    linkStamp.remove_suffix(1);
  }
  if (!linkStamp.empty()) return std::string(linkStamp);
  if (!exeModified) return {};
  const std::time_t t = std::chrono::system_clock::to_time_t(*exeModified);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 125 and 8 give 2025 and 09.
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string versionFromStamp(std::string_view stamp) {
  if (stamp.empty()) return fmt::format("v{}.{}.0", 0, 1);
  return fmt::format("v{}.{}.{}", 0, 1, stamp);
}

}  // namespace internal

namespace {

std::optional<std::chrono::system_clock::time_point> exeModified() {
  struct stat st;
  // The link leads to the running executable, wherever it was started from.
  if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
}

const std::string& stamp() {
  // A static local is initialised once, even when threads race here.
  static const std::string s = internal::resolveStamp(ZV_BUILD_STAMP, exeModified());
  return s;
}

}  // namespace

std::string BuildStamp() { return stamp(); }

std::string Version() {
  static const std::string v = internal::versionFromStamp(stamp());
  return v;
}

}  // namespace zv::buildinfo
