#include "client/node/settings.h"

#include <nlohmann/json.hpp>

#include "core/proclog/proclog.h"
#include "core/room/room.h"
#include "core/text/space.h"

namespace zv::node {

namespace {

// Spaces, tabs and line ends only.
std::string trimmed(std::string_view s) { return std::string(text::trimBytes(s, " \t\r\n")); }

}  // namespace

Settings::Settings(std::string path, const listenerDirPrefs& loaded)
    : path_(std::move(path)), recent_(loaded.recent), policies_(loaded.policies) {
  filesOff_.store(loaded.files_off);
  chatOff_.store(loaded.chat_off);
}

void Settings::setRoom(std::string_view token) {
  std::string t = trimmed(token);
  std::lock_guard lock(mu_);
  roomID_ = t.empty() ? "" : room::ID(t);
  room_ = std::move(t);
}
void Settings::setRoomName(std::string_view name) {
  std::lock_guard lock(mu_);
  roomName_ = trimmed(name);
}
void Settings::setServerName(std::string_view name) {
  std::lock_guard lock(mu_);
  serverName_ = trimmed(name);
}
void Settings::setDirRoot(std::string dir) {
  std::lock_guard lock(mu_);
  dirRoot_ = std::move(dir);
}
std::string Settings::roomToken() const {
  std::lock_guard lock(mu_);
  return room_;
}
std::string Settings::roomID() const {
  std::lock_guard lock(mu_);
  return roomID_;
}
std::string Settings::roomName() const {
  std::lock_guard lock(mu_);
  return roomName_;
}
std::string Settings::serverName() const {
  std::lock_guard lock(mu_);
  return serverName_;
}
std::string Settings::dirRoot() const {
  std::lock_guard lock(mu_);
  return trimmed(dirRoot_).empty() ? "." : dirRoot_;
}

void Settings::addSaver(Saver s) {
  std::lock_guard lock(mu_);
  savers_.push_back(std::move(s));
}

Status Settings::save() {
  listenerDirPrefs p;
  std::vector<Saver> savers;
  {
    std::lock_guard lock(mu_);
    p.current = dirRoot_;
    p.recent = recent_;
    p.room = room_;
    p.room_name = roomName_;
    p.server_name = serverName_;
    p.policies = policies_;
    savers = savers_;
  }
  p.files_off = filesOff_.load();
  p.chat_off = chatOff_.load();
  for (const auto& s : savers) s(p);
  std::lock_guard save(saveMu_);
  auto st = saveListenerDirPrefs(path_, p);
  if (!st) proclog::Logf("[listener] save prefs failed: {}", st.error().text);
  return st;
}

}  // namespace zv::node
