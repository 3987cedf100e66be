// The listener's settings as the running program holds them: the shared folder and the recent
// ones, the device circle (its token and the id derived from it), the circle and machine
// names, and the files and chat service switches. They are saved whole to
// "listener-dir.json" (listener_prefs.h); areas whose state lives in that file too (the
// feature switches) add a saver that writes their part at each save.
//
//   node::Settings settings(prefsPath, loadedPrefs);
//   settings.addSaver([&](node::listenerDirPrefs& p) { p.features = ...; });
//   settings.setRoom(token);  settings.save();
//
// Any thread may call every method; saves are serialised. Policies of areas that are not
// built yet (remote control, proxy, terminal) are kept as read and written back unchanged.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/node/listener_prefs.h"

namespace zv::node {

class Settings {
 public:
  using Saver = std::function<void(listenerDirPrefs&)>;

  // `path` is where save() writes; `loaded` the preferences read at start (the shared folder
  // is set separately, once resolved).
  Settings(std::string path, const listenerDirPrefs& loaded);

  void setRoom(std::string_view token);  // trimmed; the id follows it
  void setRoomName(std::string_view name);
  void setServerName(std::string_view name);
  void setDirRoot(std::string dir);
  std::string roomToken() const;
  std::string roomID() const;
  std::string roomName() const;
  std::string serverName() const;
  std::string dirRoot() const;  // "." while blank

  bool filesOff() const { return filesOff_.load(); }
  bool chatOff() const { return chatOff_.load(); }
  void setFilesOff(bool off) { filesOff_.store(off); }
  void setChatOff(bool off) { chatOff_.store(off); }

  void addSaver(Saver s);
  // Writes "listener-dir.json" from the current settings; a failure is logged and returned.
  Status save();

 private:
  const std::string path_;
  std::atomic<bool> filesOff_{false}, chatOff_{false};

  mutable std::mutex mu_;
  std::string room_, roomID_, roomName_, serverName_, dirRoot_;  // guarded by mu_
  std::vector<std::string> recent_;                              // guarded by mu_
  std::map<std::string, json::Json> policies_;                   // guarded by mu_
  std::vector<Saver> savers_;                                    // guarded by mu_
  std::mutex saveMu_;                                            // one save of the file at a time
};

}  // namespace zv::node
