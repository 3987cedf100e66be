/*
 * Settles the shared folder and the circle at start-up, then keeps the running values and writes
 * them out as one record. What startupSettings returns seeds a Settings object. Its text setters
 * go through change, while the file switch carries its own undo; both end in saveLocked, which
 * copies the state, lets the savers add their parts and writes the file. changeMu_ is held over a
 * change together with its save, mu_ only for short copies, so readers do not wait for the disk.
 * Code that needs both takes changeMu_ first.
 */
#include "client/node/settings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/room/room.h"
#include "core/text/space.h"

namespace zv::node {

namespace {

// Spaces, tabs and line ends only.
std::string trimmed(std::string_view s) { return std::string(text::trimBytes(s, " \t\r\n")); }

}  // namespace

std::string systemHostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the text ends in a NUL even when a long
  // name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(text::trimAsciiSpace(buf));
}

Result<StartSettings> startupSettings(const StartFlags& flags, const StartPrefs& loaded,
                                      const std::function<Result<std::string>()>& newToken,
                                      const LogHook& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  const listenerDirPrefs& prefs = loaded.prefs;
  StartSettings out;

  // The shared folder.
  const std::string flagRoot = trimmed(flags.dirRoot);
  // The flag is compared after trimming, so " . " also counts as left at its default. With any
  // other flag the file's folder is not even tried.
  const bool fromFile = flagRoot == "." && !trimmed(prefs.current).empty();
  auto root = resolveListenerDirRoot(fromFile ? prefs.current : flags.dirRoot);
  // Only a folder from the file gets this second try; a bad flag folder ends the start with an
  // error.
  if (!root && fromFile) root = resolveListenerDirRoot(flags.dirRoot);
  if (!root) return wrap(std::move(root).error(), "listener");
  say(fmt::format("[listener] dir share root: {}", *root));
  out.values.dirRoot = *root;
  out.values.recent = normalizeRecentDirRoots(prefs.recent, *root);

  // The circle.
  std::string token = trimmed(flags.room);
  if (token.empty()) token = trimmed(prefs.room);
  // An existing file with a blank circle stays public; only a missing file leads to a new token.
  // An empty newToken is not called but takes the failure branch.
  if (token.empty() && !loaded.existed) {
    if (auto made = newToken ? newToken() : Result<std::string>(makeError("no token source"));
        made) {
      say("[listener] first run: created a device circle; invite your other devices from the "
          "Web UI");
      token = *made;
      out.madeCircle = true;
    } else {
      say(fmt::format(
          "[listener] could not create a device circle ({}); this machine will be publicly "
          "visible",
          made.error().text));
    }
  }
  out.values.room = token;
  out.values.roomName = trimmed(prefs.room_name);
  out.values.serverName = trimmed(prefs.server_name);
  return out;
}

Settings::Settings(std::string path, SettingsValues initial, const listenerDirPrefs& loaded,
                   LogHook log)
    : path_(std::move(path)),
      log_(std::move(log)),
      v_(std::move(initial)),
      policies_(loaded.policies) {
  filesOff_.store(loaded.files_off);
  chatOff_.store(loaded.chat_off);
  // Trimmed before the id is derived, so " tok " and "tok" give the same circle id.
  v_.room = trimmed(v_.room);
  roomID_ = room::ID(v_.room);
}

// Runs apply with mu_ held, so apply must not call the getters, which would lock mu_ a second
// time.
Status Settings::change(const std::function<void(SettingsValues&)>& apply) {
  std::lock_guard changing(changeMu_);
  SettingsValues before;
  std::string idBefore;
  {
    std::lock_guard lock(mu_);
    before = v_;
    idBefore = roomID_;
    apply(v_);
    roomID_ = room::ID(v_.room);
    // Equal values return before the save, so setting the stored name again does not touch the
    // file.
    if (v_ == before) return okStatus();
  }
  auto st = saveLocked();
  if (!st) {
    // changeMu_ is still held, so no other setter has edited v_ in between and the undo cannot
    // wipe out a later change.
    std::lock_guard lock(mu_);
    v_ = std::move(before);
    roomID_ = std::move(idBefore);
  }
  return st;
}

Status Settings::setRoom(std::string_view token) {
  return change([t = trimmed(token)](SettingsValues& v) { v.room = t; });
}
Status Settings::setRoomName(std::string_view name) {
  return change([n = trimmed(name)](SettingsValues& v) { v.roomName = n; });
}
Status Settings::setServerName(std::string_view name) {
  return change([n = trimmed(name)](SettingsValues& v) { v.serverName = n; });
}
Status Settings::setDirRoot(std::string_view dir) {
  const std::string d = trimmed(dir);
  if (d.empty()) return okStatus();
  return change([&d](SettingsValues& v) {
    v.dirRoot = d;
    v.recent = pushRecentDirRoot(v.recent, d);
  });
}

Status Settings::switchFiles(bool on) {
  std::lock_guard changing(changeMu_);
  // The flag stores "off", so switchFiles(false) stores true. The exchange also yields the old
  // value that a failed save puts back.
  const bool before = filesOff_.exchange(!on);
  if (before == !on) return okStatus();
  auto st = saveLocked();
  if (!st) filesOff_.store(before);
  return st;
}

SettingsValues Settings::values() const {
  std::lock_guard lock(mu_);
  return v_;
}
std::string Settings::roomToken() const {
  std::lock_guard lock(mu_);
  return v_.room;
}
std::string Settings::roomID() const {
  std::lock_guard lock(mu_);
  return roomID_;
}
std::string Settings::roomName() const {
  std::lock_guard lock(mu_);
  return v_.roomName;
}
std::string Settings::serverName() const {
  std::lock_guard lock(mu_);
  return v_.serverName;
}
std::string Settings::dirRoot() const {
  std::lock_guard lock(mu_);
  return trimmed(v_.dirRoot).empty() ? "." : v_.dirRoot;
}
std::vector<std::string> Settings::recentDirs() const {
  std::lock_guard lock(mu_);
  return v_.recent;
}
std::string Settings::currentServerName() const {
  std::string name = serverName();
  return name.empty() ? systemHostName() : name;
}

void Settings::addSaver(Saver s) {
  std::lock_guard lock(mu_);
  savers_.push_back(std::move(s));
}

Status Settings::save() {
  std::lock_guard changing(changeMu_);
  return saveLocked();
}

Status Settings::saveLocked() {
  listenerDirPrefs p;
  std::vector<Saver> savers;
  {
    std::lock_guard lock(mu_);
    p.current = v_.dirRoot;
    p.recent = v_.recent;
    p.room = v_.room;
    p.room_name = v_.roomName;
    p.server_name = v_.serverName;
    p.policies = policies_;
    savers = savers_;
  }
  p.files_off = filesOff_.load();
  p.chat_off = chatOff_.load();
  // The savers run on a copy of the list after mu_ is released, so they may call the getters.
  // changeMu_ is still held: a saver that calls a setter or save() would deadlock. They see the
  // filled record and can overwrite its fields.
  for (const auto& s : savers) s(p);
  auto st = saveListenerDirPrefs(path_, p);
  if (!st && log_) log_(fmt::format("[listener] save prefs failed: {}", st.error().text));
  return st;
}

}  // namespace zv::node
