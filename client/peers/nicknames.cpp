/*
 * Keeps the names given to contacts in a map and in a small JSON file. start sets the path and
 * loads the file through parse; set cleans the name, updates the map and rewrites the whole file.
 * mu_ is held during the write as well, so files are written in the order of the changes. With no
 * path the names live in memory only.
 */
#include "client/peers/nicknames.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/configfile/configfile.h"
#include "core/json/gojson.h"
#include "core/text/space.h"

namespace zv::peers {
namespace {

constexpr std::string_view kNote =
    "What this machine calls its contacts. Local only - never sent anywhere.";
constexpr std::size_t kMaxFileBytes = 4 << 20;

std::string_view stripBOM(std::string_view s) {
  return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s;
}

}  // namespace

// Trims, and cuts a name that is too long at a character boundary.
std::string cleanName(std::string_view name) {
  std::string_view s = text::trimSpace(name);
  if (s.size() > kMaxNameBytes) {
    std::size_t cut = kMaxNameBytes;
    // A name is written into JSON: never leave half a UTF-8 sequence at the end.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    // Trimmed again because the cut can leave a blank at the end.
    s = text::trimSpace(s.substr(0, cut));
  }
  return std::string(s);
}

// All or nothing: one value that is not a text rejects the document. A missing or null "names" is
// an empty list, not an error.
Result<std::map<std::string, std::string>> Nicknames::parse(std::string_view bytes) {
  auto doc = json::Parse(stripBOM(bytes));
  if (!doc) return std::move(doc).error();
  if (!doc->is_object()) return makeError(Errc::kInvalid, "not a JSON object");
  std::map<std::string, std::string> out;
  auto names = doc->find("names");
  if (names == doc->end() || names->is_null()) return out;
  if (!names->is_object()) return makeError(Errc::kInvalid, "\"names\" is not an object");
  for (const auto& [peer, name] : names->items()) {
    if (!name.is_string()) return makeError(Errc::kInvalid, "a name is not a text");
    out[peer] = name.get<std::string>();
  }
  return out;
}

void Nicknames::start(std::string path) {
  if (path.empty()) return;
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  auto bytes = configfile::Read(path_, kMaxFileBytes);
  // A file that cannot be read, or is empty, leaves the map as it is without a log line here.
  if (!bytes || bytes->empty()) return;
  auto names = parse(*bytes);
  if (!names) {
    if (log_) {
      log_(fmt::format("[peers] the saved contact names could not be read ({}); starting empty",
                       names.error().text));
    }
    return;
  }
  names_ = std::move(*names);
}

std::string Nicknames::get(std::string_view peer) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(std::string(peer));
  return it == names_.end() ? std::string() : it->second;
}

void Nicknames::set(std::string_view peer, std::string_view name) {
  if (peer.empty()) return;
  const std::string clean = cleanName(name);
  std::lock_guard lock(mu_);
  // A name that is blank after cleaning removes the entry, so get returns "" for that contact
  // again.
  if (clean.empty()) {
    names_.erase(std::string(peer));
  } else {
    names_[std::string(peer)] = clean;
  }
  // The map is already changed here, and it stays changed even if the write below fails.
  if (path_.empty()) return;
  json::Json doc = json::Json::object();
  doc["names"] = json::Json::object();
  for (const auto& [p, n] : names_) doc["names"][p] = n;
  doc["note"] = kNote;
  (void)configfile::WriteLogged(
      "the names you have given your contacts", path_, json::MarshalIndent(doc),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, log_);
}

}  // namespace zv::peers
