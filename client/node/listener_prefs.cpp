#include "client/node/listener_prefs.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/configfile/configfile.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "core/statedir/statedir.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::node {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPolicyKeys[] = {"control_mode",   "control_targets", "proxy_mode",
                                       "proxy_profiles", "shell_mode",      "shell_program"};

// Spaces, tabs and line ends only.
std::string_view trimBlanks(std::string_view s) { return text::trimBytes(s, " \t\r\n"); }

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

}  // namespace

std::string resolveListenerDirPrefsPath(const StatePaths& paths) {
  auto p = paths.path("listener-dir.json");
  if (p) return *p;
  proclog::Logf(
      "[listener] nowhere to keep state ({}); remembering the shared folder in the working "
      "directory instead",
      p.error().text);
  return "halvik-listener-dir.json";
}

Result<listenerDirPrefs> loadListenerDirPrefs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return listenerDirPrefs{};
    return makeError(Errc::kIo, "read " + path + ": cannot open");
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  auto j = json::Parse(text);
  if (!j) return wrap(std::move(j).error(), "decode " + path);
  listenerDirPrefs p;
  if (auto st = decodeInto(*j, p); !st) return wrap(std::move(st).error(), "decode " + path);
  return p;
}

bool listenerPrefsExist(const std::string& path) {
  if (trimBlanks(path).empty()) return false;
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string encodeListenerDirPrefs(const listenerDirPrefs& p) {
  json::Json j;
  j["current"] = p.current;
  j["recent"] = p.recent.empty() ? json::Json(nullptr) : json::Json(p.recent);
  if (!p.room.empty()) j["room"] = p.room;
  if (!p.room_name.empty()) j["room_name"] = p.room_name;
  if (!p.server_name.empty()) j["server_name"] = p.server_name;
  for (const char* key : kPolicyKeys) {
    auto it = p.policies.find(key);
    if (it != p.policies.end() && !json::isEmpty(it->second)) j[key] = it->second;
  }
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
  abs = abs.lexically_normal();
  std::string text = abs.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  auto st = fs::status(abs, ec);
  if (ec) {
    return makeError(Errc::kNotFound, "stat dir root " + text::goQuote(text) + ": " + ec.message());
  }
  if (!fs::is_directory(st)) {
    return makeError(Errc::kInvalid, "dir root is not a directory: " + text);
  }
  return text;
}

}  // namespace zv::node
