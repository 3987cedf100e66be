/*
 * Converts between wall-clock times, unix seconds and display text, with 0 standing for no time.
 */
#include "client/access/time_labels.h"

#include <ctime>

#include "core/text/gofmt.h"

namespace zv::access {

std::string nowStampAuth(WallTime now) {
  // The fraction is dropped, never rounded up: 12:00:00.750 becomes 12:00:00.
  return text::formatRFC3339(std::chrono::floor<std::chrono::seconds>(now));
}

std::int64_t timeToUnixAuth(WallTime t) { return t == WallTime{} ? 0 : unixSeconds(t); }

WallTime unixToTimeAuth(std::int64_t s) { return s == 0 ? WallTime{} : fromUnixSeconds(s); }

std::string expiryLabel(std::int64_t unixSeconds) {
  if (unixSeconds == 0) return "forever";
  std::time_t t = std::time_t(unixSeconds);
  // localtime_r fills this caller-owned struct, so concurrent calls share no buffer.
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return buf;
}

}  // namespace zv::access
