// `zvNicknames`: the names the user gave other machines, kept in "zarvane-nicknames.json"
// beside the other state files and never sent anywhere. A name is trimmed and cut to its first
// 64 bytes (then trimmed again); an empty name removes the entry. The file is written whole,
// atomically and 0600, after every change; without a state folder names last for the run.
//
// Any thread may call any method; one lock guards the map and the file write.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/logger.h"
#include "core/base/result.h"

namespace zv::peers {

inline constexpr std::size_t kMaxNameBytes = 64;

// Trims blanks, cuts to 64 bytes (never inside a UTF-8 sequence) and trims again.
std::string cleanName(std::string_view name);

class Nicknames {
 public:
  explicit Nicknames(LogHook log = {}) : log_(std::move(log)) {}
  // `startZarvaneNicknames`: records the path ("" for none) and loads the file. Unreadable
  // contents are logged and the map starts empty.
  void start(std::string path);
  // The name for exactly that peer text, or "".
  std::string get(std::string_view peer) const;
  // Sets (or, with an empty name, clears) the peer's name and saves. An empty peer does nothing.
  void set(std::string_view peer, std::string_view name);

  // The map a file's bytes give: "names" only; a leading byte-order mark is accepted.
  // Errors: the JSON does not fit the layout.
  static Result<std::map<std::string, std::string>> parse(std::string_view bytes);

 private:
  const LogHook log_;
  mutable std::mutex mu_;
  std::string path_;                          // guarded by mu_
  std::map<std::string, std::string> names_;  // guarded by mu_
};

}  // namespace zv::peers
