/*
 * Adds transferred bytes to a record for the current local day and keeps those records in a JSON
 * file. The constructor loads the file, add changes the records and sets the dirty mark, and
 * saveIfDirty writes them back and clears it. Dates are zero-padded year-month-day text, so
 * comparing two strings compares the dates. The records and the mark are shared between threads
 * under mu_, while file work in a save runs outside it.
 */
#include "client/stats/relay_usage.h"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/configfile/configfile.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "core/statedir/statedir.h"

namespace zv::stats {
namespace {

namespace fs = std::filesystem;

// Matches whole names only, so "nat-wss", an empty channel and an unknown one count as direct.
bool relayed(std::string_view channel) {
  return channel == "relay" || channel == "relay-tcp" || channel == "relay-udp" ||
         channel == "relay-wss";
}

// A missing or null key counts as 0, which lets dayJson leave out zero direct counts. Negative
// numbers, fractions and other types are errors.
Result<std::uint64_t> getCount(const json::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::uint64_t{0};
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return makeError(Errc::kInvalid, fmt::format("{}: not a byte count", key));
  }
  return it->get<std::uint64_t>();
}

}  // namespace

std::string usagePathFor(const StatePaths& paths, std::string_view role) {
  std::string name = std::string(role) + "-usage.json";
  auto p = paths.path(name);
  return p ? *p : "halvik-" + name;
}

json::Json emptyUsageSnapshot() { return json::Json{{"days", json::Json::array()}}; }

namespace {

struct usageFile {
  int version = 0;
  std::vector<relayUsageDay> days;
};

// All or nothing: one bad record fails the whole file, so the counter never starts from half of
// it. Missing or null fields keep their defaults.
Result<usageFile> decodeUsageFile(std::string_view text) {
  auto fail = [](std::string why) { return makeError(Errc::kInvalid, std::move(why)); };
  auto parsed = json::Parse(text);
  if (!parsed) return std::move(parsed).error();
  const json::Json& j = *parsed;
  if (!j.is_object()) return fail("not a JSON object");
  usageFile f;
  if (auto v = j.find("version"); v != j.end() && !v->is_null()) {
    if (!v->is_number_integer()) return fail("version: not a number");
    f.version = v->get<int>();
  }
  if (auto d = j.find("days"); d != j.end() && !d->is_null()) {
    if (!d->is_array()) return fail("days: not a list");
    for (const auto& e : *d) {
      if (!e.is_object()) return fail("days: not a record");
      relayUsageDay day;
      if (auto k = e.find("day"); k != e.end() && !k->is_null()) {
        if (!k->is_string()) return fail("day: not a text");
        day.Day = k->get<std::string>();
      }
      for (auto [key, field] :
           {std::pair{"up", &day.Up}, std::pair{"down", &day.Down},
            std::pair{"direct_up", &day.DirectUp}, std::pair{"direct_down", &day.DirectDown}}) {
        auto n = getCount(e, key);
        if (!n) return std::move(n).error();
        *field = *n;
      }
      f.days.push_back(std::move(day));
    }
  }
  return f;
}

}  // namespace

relayUsage::relayUsage(std::string path, const Clock& clock)
    : path_(std::move(path)), clock_(clock) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // Saved at once, because the file checks below may overwrite errno.
    const int err = errno;
    std::error_code ec;
    // A missing file is the normal first start and stays silent. symlink_status does not follow
    // links, so a dangling link counts as present and is logged; a failed check is logged too
    // unless the open said the file does not exist.
    if (fs::exists(fs::symlink_status(path_, ec)) || (ec && err != ENOENT)) {
      proclog::Logf("[relay] ignoring unreadable {}: {}", path_,
                    errnoError(err ? err : EIO, "open " + path_).text);
    }
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto f = decodeUsageFile(text.str());
  if (!f) {
    proclog::Logf("[relay] ignoring unreadable {}: {}", path_, f.error().text);
    return;
  }
  // The version read from the file is written back unchanged by the next save.
  version_ = f->version;
  days_ = std::move(f->days);
}

std::string relayUsage::dateText(std::chrono::system_clock::time_point t, int dayOffset) const {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  if (dayOffset != 0) {
    // Moves by calendar days rather than by multiples of 24 hours, which a daylight saving change
    // could push onto another date. mktime normalises the field: 14 December less 30 gives day
    // -16, which becomes 14 November. The -1 makes it work out daylight saving for the new date.
    tm.tm_mday += dayOffset;
    tm.tm_isdst = -1;
    std::time_t moved = std::mktime(&tm);
    localtime_r(&moved, &tm);
  }
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void relayUsage::add(std::string_view channel, std::uint64_t up, std::uint64_t down) {
  if (up == 0 && down == 0) return;
  const bool relay = relayed(channel);
  const std::string today = dateText(clock_.now(), 0);
  std::lock_guard lock(mu_);
  relayUsageDay* rec = nullptr;
  for (auto& d : days_) {
    if (d.Day == today) rec = &d;
  }
  if (!rec) {
    days_.push_back({today});
    rec = &days_.back();
  }
  (relay ? rec->Up : rec->DirectUp) += up;
  (relay ? rec->Down : rec->DirectDown) += down;
  // Trims from the front, where the records added first are: with 61 records one goes. It has to
  // come after the counting, since the erase invalidates `rec`.
  if (days_.size() > kUsageDaysKept) {
    days_.erase(days_.begin(), days_.end() - static_cast<std::ptrdiff_t>(kUsageDaysKept));
  }
  dirty_ = true;
}

namespace {

json::Json dayJson(const relayUsageDay& d) {
  json::Json j{{"day", d.Day}, {"up", d.Up}, {"down", d.Down}};
  if (d.DirectUp != 0) j["direct_up"] = d.DirectUp;
  if (d.DirectDown != 0) j["direct_down"] = d.DirectDown;
  return j;
}

}  // namespace

json::Json relayUsage::snapshot() const {
  const auto now = clock_.now();
  const std::string today = dateText(now, 0);
  // The first day that still counts: on 2026-12-14 it is 2026-11-14, and a record of 2026-11-13 is
  // left out of the month.
  const std::string monthStart = dateText(now, -30);
  std::lock_guard lock(mu_);
  json::Json days = json::Json::array();
  std::uint64_t tUp = 0, tDown = 0, tDirect = 0, mUp = 0, mDown = 0, mDirect = 0;
  for (const auto& d : days_) {
    days.push_back(dayJson(d));
    if (d.Day == today) {
      tUp = d.Up;
      tDown = d.Down;
      tDirect = d.DirectUp + d.DirectDown;
    }
    if (d.Day >= monthStart) {
      mUp += d.Up;
      mDown += d.Down;
      mDirect += d.DirectUp + d.DirectDown;
    }
  }
  return json::Json{{"days", std::move(days)}, {"today_up", tUp}, {"today_down", tDown},
                    {"today_direct", tDirect}, {"month_up", mUp}, {"month_down", mDown},
                    {"month_direct", mDirect}};
}

bool relayUsage::saveIfDirty() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Without a path nothing can be written, so the result is false while counts are waiting and
    // true otherwise.
    if (!dirty_ || path_.empty()) return !dirty_;
    json::Json days = json::Json::array();
    for (const auto& d : days_) days.push_back(dayJson(d));
    text = json::Json{{"version", version_}, {"days", std::move(days)}}.dump(2);
    // Cleared before the write, not after it: an add that comes in during the write sets the mark
    // again and is picked up by the next save.
    dirty_ = false;
  }
  // Takes mu_ itself, so it may only be called once the encoding block above has released the
  // lock.
  auto markDirty = [this](const std::string& why) {
    proclog::Logf("[relay] could not save {}: {}", path_, why);
    std::lock_guard lock(mu_);
    dirty_ = true;
  };
  fs::path parent = fs::path(path_).parent_path();
  if (!parent.empty() && !fs::exists(parent)) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    // Only a folder created here is limited to its owner; an existing one keeps its permissions.
    if (!ec) fs::permissions(parent, fs::perms::owner_all, ec);
    if (ec) {
      markDirty("create " + parent.string() + ": " + ec.message());
      return false;
    }
  }
  if (auto st = configfile::Write(path_, text, fs::perms::owner_read | fs::perms::owner_write);
      !st) {
    markDirty(st.error().text);
    return false;
  }
  return true;
}

std::vector<relayUsageDay> relayUsage::days() const {
  std::lock_guard lock(mu_);
  return days_;
}

bool relayUsage::dirty() const {
  std::lock_guard lock(mu_);
  return dirty_;
}

}  // namespace zv::stats
