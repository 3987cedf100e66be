/*
 * Remembers one relay per contact and one region in memory, and mirrors them to a JSON file.
 * Nothing is saved until load has found a path, because saveLocked returns while the path is
 * empty. note and noteRegion compare with the stored value under the lock and rewrite the whole
 * file only when it differs. The map answers lookups and the list holds the same keys by age;
 * rememberLocked alone changes them, which keeps the two in step.
 */
#include "client/dialer/relay_memory.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/configfile/configfile.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "core/region/region.h"
#include "core/text/space.h"

namespace zv::dialer {

namespace {

constexpr std::size_t kMaxFileBytes = 4 << 20;

std::string trimmedText(std::string_view s) { return std::string(text::trimAsciiSpace(s)); }

}  // namespace

void zvRelayBook::load(const StatePaths& paths) {
  auto path = paths.path(kRelayMemoryFile);
  // Returns before loaded_ is set, so a later call that does have a state folder can still load.
  if (!path) return;
  std::lock_guard lock(mu_);
  if (loaded_) return;
  loaded_ = true;
  path_ = *path;
  std::ifstream f(path_, std::ios::binary);
  if (!f) return;
  std::string bytes;
  // The extra byte tells a file of exactly 4 MiB, which is accepted, from a larger one, which is
  // ignored whole instead of being parsed cut off.
  bytes.resize(kMaxFileBytes + 1);
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(f.gcount()));
  if (bytes.empty() || bytes.size() > kMaxFileBytes) return;
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  auto doc = json::Parse(bytes);
  if (!doc || !doc->is_object()) return;
  if (auto by = doc->find("by"); by != doc->end() && by->is_object()) {
    for (auto it = by->begin(); it != by->end(); ++it) {
      // Entries that are not strings are skipped singly, and the bound on contacts applies to
      // loaded ones too.
      if (it.value().is_string()) rememberLocked(it.key(), it.value().get<std::string>());
    }
  }
  if (auto r = doc->find("region"); r != doc->end() && r->is_string()) {
    region_ = r->get<std::string>();
  }
}

std::string zvRelayBook::get(std::string_view listener) const {
  std::lock_guard lock(mu_);
  auto it = by_.find(trimmedText(listener));
  return it == by_.end() ? std::string() : it->second;
}

void zvRelayBook::note(std::string_view listener, std::string_view relay) {
  const std::string l = trimmedText(listener), r = trimmedText(relay);
  if (l.empty() || r.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = by_.find(l); it != by_.end() && it->second == r) return;
  rememberLocked(l, r);
  saveLocked();
}

void zvRelayBook::noteRegion(std::string_view region) {
  const std::string r = region::Normalize(region);
  std::lock_guard lock(mu_);
  if (r.empty() || r == region_) return;
  region_ = r;
  saveLocked();
}

std::string zvRelayBook::region() const {
  std::lock_guard lock(mu_);
  return region_;
}

std::size_t zvRelayBook::contacts() const {
  std::lock_guard lock(mu_);
  return by_.size();
}

void zvRelayBook::rememberLocked(const std::string& listener, const std::string& relay) {
  // The old position must go first, or the list would hold the id twice and a recently noted
  // contact could be dropped by its stale position.
  if (by_.count(listener)) order_.remove(listener);
  by_[listener] = relay;
  order_.push_back(listener);
  while (by_.size() > kMaxContacts) {
    by_.erase(order_.front());
    order_.pop_front();
  }
}

void zvRelayBook::saveLocked() {
  if (path_.empty()) return;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!by_.empty()) {
    nlohmann::ordered_json by = nlohmann::ordered_json::object();
    for (const auto& [l, r] : by_) by[l] = r;
    doc["by"] = std::move(by);
  }
  if (!region_.empty()) doc["region"] = region_;
  (void)configfile::WriteLogged(
      "the relay chosen for each contact", path_, doc.dump(2),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      [](std::string_view line) { proclog::Log(line); });
}

}  // namespace zv::dialer
