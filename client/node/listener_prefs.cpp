/*
 * Turns the listener's settings into JSON text and back, and keeps the list of recently shared
 * folders in shape. Loading runs from readPrefsBytes through decodePrefs to decodeInto, which
 * fills a fresh struct and stops at the first value of a wrong type; saving encodes the whole
 * struct and hands the text to configfile::Write. Start-up reads the same way but answers a
 * failure by renaming the file and searching its raw bytes for the room value. Nothing is cached
 * between calls. A blank path means no storage: loading gives defaults and saving does nothing.
 */
#include "client/node/listener_prefs.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/configfile/configfile.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "core/statedir/statedir.h"
#include "core/text/fold.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::node {
namespace {

namespace fs = std::filesystem;

// A larger file is not one this program wrote.
constexpr std::size_t kMaxPrefsBytes = 16u << 20;

// Both decodeInto and encodeListenerDirPrefs walk this list, so a policy key left out of it is
// skipped on reading and gone from the file after the next save.
constexpr const char* kPolicyKeys[] = {"control_mode",   "control_targets", "proxy_mode",
                                       "proxy_profiles", "shell_mode",      "shell_program"};

// Spaces, tabs and line ends only.
std::string_view trimBlanks(std::string_view s) { return text::trimBytes(s, " \t\r\n"); }

// A missing or null key leaves the default in place. Keys not named here are ignored, and since
// saving writes only what the struct holds, they do not survive the next save. On an error p may
// be half filled, so the caller must discard it; it must also start out fresh, because recent is
// appended to.
Status decodeInto(const json::Json& j, listenerDirPrefs& p) {
  if (!j.is_object()) return makeError(Errc::kInvalid, "not a JSON object");
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return okStatus();
    if (!it->is_string()) return makeError(Errc::kInvalid, std::string(key) + ": not a text");
    out = it->get<std::string>();
    return okStatus();
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return okStatus();
    if (!it->is_boolean()) return makeError(Errc::kInvalid, std::string(key) + ": not a bool");
    out = it->get<bool>();
    return okStatus();
  };
  for (auto [key, out] :
       {std::pair{"current", &p.current}, std::pair{"room", &p.room},
        std::pair{"room_name", &p.room_name}, std::pair{"server_name", &p.server_name}}) {
    if (auto st = text(key, *out); !st) return st;
  }
  if (auto it = j.find("recent"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return makeError(Errc::kInvalid, "recent: not a list");
    for (const auto& r : *it) {
      if (!r.is_string()) return makeError(Errc::kInvalid, "recent: not a text");
      p.recent.push_back(r.get<std::string>());
    }
  }
  // Policy values are taken as raw JSON with no type check, so an unexpected shape in one of them
  // does not fail the whole file here.
  for (const char* key : kPolicyKeys) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) p.policies[key] = *it;
  }
  if (auto st = flag("files_off", p.files_off); !st) return st;
  if (auto st = flag("chat_off", p.chat_off); !st) return st;
  if (auto it = j.find("features"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return makeError(Errc::kInvalid, "features: not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_boolean()) return makeError(Errc::kInvalid, "features: not a bool");
      p.features[k] = v.get<bool>();
    }
  }
  if (auto it = j.find("default_grants"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return makeError(Errc::kInvalid, "default_grants: not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return makeError(Errc::kInvalid, "default_grants: not a text");
      p.default_grants[k] = v.get<std::string>();
    }
  }
  return okStatus();
}

// The file's bytes; an error of kind kNotFound when there is no file.
Result<std::string> readPrefsBytes(const std::string& path) {
  std::error_code ec;
  // Only a definite absence becomes kNotFound, which loadListenerDirPrefs turns into defaults.
  // When the check itself fails, ec is set and the open below decides instead.
  if (!fs::exists(path, ec) && !ec) return makeError(Errc::kNotFound, "no file " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return makeError(Errc::kIo, "read " + path + ": cannot open");
  std::string text;
  char buf[8192];
  // The last chunk is usually short: read() fails while gcount() is still above zero. A file of
  // 10000 bytes gives 8192, then 1808, and the third pass reads nothing and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, std::size_t(in.gcount()));
    // Checking after each chunk stops an oversized file at most one buffer past the limit, instead
    // of holding all of it in memory.
    if (text.size() > kMaxPrefsBytes) {
      return makeError(Errc::kTooLarge, "read " + path + ": larger than a settings file");
    }
  }
  if (in.bad()) return makeError(Errc::kIo, "read " + path + ": read error");
  return text;
}

Result<listenerDirPrefs> decodePrefs(const std::string& path, std::string text) {
  // Searching backwards from position 0 tests the start only, so the same three bytes further in
  // are left alone.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  auto j = json::Parse(text);
  if (!j) return wrap(std::move(j).error(), "decode " + path);
  listenerDirPrefs p;
  if (auto st = decodeInto(*j, p); !st) return wrap(std::move(st).error(), "decode " + path);
  return p;
}

}  // namespace

std::string resolveListenerDirPrefsPath(const StatePaths& paths) {
  auto p = paths.path("listener-dir.json");
  if (p) return *p;
  proclog::Logf(
      "[listener] nowhere to keep state ({}); remembering the shared folder in the working "
      "directory instead",
      p.error().text);
  // The name is relative, so which file it means depends on the working directory at the time of
  // use.
  return "halvik-listener-dir.json";
}

Result<listenerDirPrefs> loadListenerDirPrefs(const std::string& path) {
  if (trimBlanks(path).empty()) return listenerDirPrefs{};
  auto bytes = readPrefsBytes(path);
  if (!bytes) {
    if (bytes.error().kind == Errc::kNotFound) return listenerDirPrefs{};
    return std::move(bytes).error();
  }
  return decodePrefs(path, std::move(*bytes));
}

// Scans raw bytes, because the file as a whole may not parse. The closing quote in the search key
// keeps "room_name" from matching, and a value that merely reads "room" is passed over because no
// colon follows it. A file cut off after {"room": "abc", still yields abc.
std::string salvageRoomToken(std::string_view bytes) {
  // "room" as a key: followed, after blanks, by a colon and a JSON text of a sensible length.
  constexpr std::string_view kKey = "\"room\"";
  constexpr std::size_t kLongest = 1024;
  auto blanks = [&](std::size_t i) {
    while (i < bytes.size() && text::isAsciiSpace(bytes[i])) ++i;
    return i;
  };
  for (std::size_t at = bytes.find(kKey); at != std::string_view::npos;
       at = bytes.find(kKey, at + 1)) {
    std::size_t i = blanks(at + kKey.size());
    if (i >= bytes.size() || bytes[i] != ':') continue;
    i = blanks(i + 1);
    if (i >= bytes.size() || bytes[i] != '"') continue;
    std::size_t end = i + 1;
    // An escape is stepped over as two bytes, so an escaped quote does not end the text. The step
    // can land past the end of the bytes, which is why end is checked against the size again
    // below.
    while (end < bytes.size() && end - i < kLongest && bytes[end] != '"') {
      end += bytes[end] == '\\' ? 2 : 1;
    }
    if (end >= bytes.size() || bytes[end] != '"') continue;
    // Parsing the slice with its quotes decodes the escapes and rejects a malformed text, in which
    // case the search moves on to the next match.
    auto value = json::Parse(bytes.substr(i, end + 1 - i));
    if (!value || !value->is_string()) continue;
    return std::string(trimBlanks(value->get<std::string>()));
  }
  return {};
}

StartPrefs loadListenerPrefsAtStart(const std::string& path, WallTime now, const LogHook& log) {
  StartPrefs out;
  out.existed = listenerPrefsExist(path);
  if (!out.existed) return out;
  auto bytes = readPrefsBytes(path);
  // decodePrefs gets a copy of the bytes, since the originals are needed again below if decoding
  // fails.
  Result<listenerDirPrefs> prefs = bytes ? decodePrefs(path, *bytes) : bytes.error();
  if (prefs) {
    out.prefs = std::move(*prefs);
    return out;
  }
  if (log) log(fmt::format("[listener] load dir prefs failed: {}", prefs.error().text));
  // Set aside once: the next save writes a fresh file beside it, and nothing it held is lost.
  const std::string aside = fmt::format("{}.damaged-{}", path, unixSeconds(now));
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (log) {
    log(ec ? fmt::format("[listener] could not set the damaged settings file aside ({})",
                         ec.message())
           : fmt::format("[listener] the damaged settings file is kept at {}", aside));
  }
  // Without bytes there is nothing to search. Either way the other preferences stay at their
  // defaults, while existed remains true.
  if (bytes) out.prefs.room = salvageRoomToken(*bytes);
  if (!out.prefs.room.empty() && log) {
    log("[listener] the device circle was recovered from the damaged settings file");
  }
  return out;
}

std::vector<std::string> pushRecentDirRoot(const std::vector<std::string>& recent,
                                           std::string_view dir) {
  const std::string_view d = trimBlanks(dir);
  if (d.empty()) return recent;
  std::vector<std::string> out{std::string(d)};
  for (const auto& r : recent) {
    if (out.size() >= kRecentDirsKept) break;
    const std::string_view t = trimBlanks(r);
    // Old entries are compared with the new folder only, not with each other. With "/a" and "/B"
    // stored, sharing "/b" gives "/b", "/a".
    if (t.empty() || text::equalFold(t, d)) continue;
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> normalizeRecentDirRoots(const std::vector<std::string>& stored,
                                                 std::string_view current) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  auto offer = [&](std::string_view dir) {
    // The blank test has to come before resolving, which would turn a blank text into the working
    // directory. The size test spares file system calls once the list is full.
    if (out.size() >= kRecentDirsKept || trimBlanks(dir).empty()) return;
    auto abs = resolveListenerDirRoot(dir);
    if (!abs) return;
    // The lowered path serves only for comparison; the list keeps the folder's own spelling.
    std::string lower = text::lowerUnicode(*abs);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) return;
    seen.push_back(std::move(lower));
    out.push_back(std::move(*abs));
  };
  // Offered first, so the current folder leads the list and cannot be crowded out by stored
  // entries.
  offer(current);
  for (const auto& r : stored) offer(r);
  return out;
}

bool listenerPrefsExist(const std::string& path) {
  if (trimBlanks(path).empty()) return false;
  // Only "it is not there" counts as missing: a file that cannot be looked at is not a first
  // run.
  std::error_code ec;
  const bool there = fs::exists(path, ec);
  return there || ec;
}

std::string encodeListenerDirPrefs(const listenerDirPrefs& p) {
  json::Json j;
  j["current"] = p.current;
  // An empty list is written as null, which decodeInto reads back as an empty list.
  j["recent"] = p.recent.empty() ? json::Json(nullptr) : json::Json(p.recent);
  if (!p.room.empty()) j["room"] = p.room;
  if (!p.room_name.empty()) j["room_name"] = p.room_name;
  if (!p.server_name.empty()) j["server_name"] = p.server_name;
  for (const char* key : kPolicyKeys) {
    auto it = p.policies.find(key);
    // Empty policy values are left out, so a policy that was cleared vanishes from the file
    // instead of staying as an empty entry.
    if (it != p.policies.end() && !json::isEmpty(it->second)) j[key] = it->second;
  }
  // Written only when true; a missing flag reads back as false, so nothing is lost.
  if (p.files_off) j["files_off"] = true;
  if (!p.features.empty()) {
    json::Json f = json::Json::object();
    for (const auto& [k, v] : p.features) f[k] = v;
    j["features"] = std::move(f);
  }
  if (!p.default_grants.empty()) {
    json::Json g = json::Json::object();
    for (const auto& [k, v] : p.default_grants) g[k] = v;
    j["default_grants"] = std::move(g);
  }
  if (p.chat_off) j["chat_off"] = true;
  return j.dump(2);
}

Status saveListenerDirPrefs(const std::string& path, const listenerDirPrefs& p) {
  using fs::perms;
  if (trimBlanks(path).empty()) return okStatus();
  return configfile::Write(
      path, encodeListenerDirPrefs(p),
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

Result<std::string> resolveListenerDirRoot(std::string_view dir) {
  std::string_view d = trimBlanks(dir);
  if (d.empty()) d = ".";
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(d)), ec);
  if (ec) return makeError(Errc::kIo, "resolve dir root: " + ec.message());
  // Works on the text alone and does not follow symbolic links: "/a/b/../c/" becomes "/a/c/", and
  // the step below makes it "/a/c".
  abs = abs.lexically_normal();
  std::string text = abs.string();
  // The length test keeps the root "/" from becoming an empty text.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  auto st = fs::status(abs, ec);
  // Whatever made the status call fail, a missing folder or a denied one, is reported as
  // kNotFound; the message carries the actual cause.
  if (ec) {
    return makeError(Errc::kNotFound, "stat dir root " + text::goQuote(text) + ": " + ec.message());
  }
  if (!fs::is_directory(st)) {
    return makeError(Errc::kInvalid, "dir root is not a directory: " + text);
  }
  return text;
}

}  // namespace zv::node
