/*
 * Maps the host record to JSON and renders it as one line of text. Summary skips absent parts and
 * hands the uptime to ShortDuration; nothing here keeps state.
 */
#include "core/hostinfo/hostinfo.h"

#include <fmt/core.h>

#include "core/json/record.h"

namespace zv::hostinfo {

using json::kOmitEmpty;

ZV_RECORD_FIELDS(Info) {
  v("hostname", r.hostname, kOmitEmpty);
  v("os", r.os, kOmitEmpty);
  v("kernel", r.kernel, kOmitEmpty);
  v("arch", r.arch, kOmitEmpty);
  v("cpus", r.cpus, kOmitEmpty);
  v("mem_total_mb", r.memTotalMb, kOmitEmpty);
  v("mem_avail_mb", r.memAvailMb, kOmitEmpty);
  v("load1", r.load1, kOmitEmpty);
  v("uptime_s", r.uptimeS, kOmitEmpty);
  v("version", r.version, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(Info)

std::string ShortDuration(std::int64_t s) {
  // Units are cut, not rounded: 90061 s gives 1 day and 3661 / 3600 = 1 hour, so "1d1h", and the
  // last minute and second are dropped.
  const std::int64_t days = s / 86400, hours = (s % 86400) / 3600;
  if (days > 0) return fmt::format("{}d{}h", days, hours);
  const std::int64_t minutes = (s % 3600) / 60;
  if (hours == 0) return fmt::format("{}m", minutes);
  return fmt::format("{}h{}m", hours, minutes);
}

std::string Summary(const Info* info) {
  if (info == nullptr) return {};
  const Info& i = *info;
  std::string out;
  auto add = [&](const std::string& part) {
    // The separator goes in front of a part only once something is written, so a missing first
    // part leaves no stray dot.
    if (!out.empty()) out += " \u00b7 ";
    out += part;
  };
  if (!i.os.empty()) add(i.arch.empty() ? i.os : i.os + " (" + i.arch + ")");
  if (!i.kernel.empty()) add("kernel " + i.kernel);
  if (i.cpus > 0) add(fmt::format("{} cpu", i.cpus));
  if (i.memTotalMb > 0) {
    // Zero available memory counts as unknown and drops only the bracket.
    add(i.memAvailMb > 0 ? fmt::format("{}MB ({}MB free)", i.memTotalMb, i.memAvailMb)
                         : fmt::format("{}MB", i.memTotalMb));
  }
  if (!i.load1.empty()) add("load " + i.load1);
  if (i.uptimeS > 0) add("up " + ShortDuration(i.uptimeS));
  if (!i.version.empty()) add(i.version);
  return out;
}

}  // namespace zv::hostinfo
