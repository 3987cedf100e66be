// The listener's settings as the running program holds them: the shared folder and the recent
// ones, the device circle (its token and the id derived from it), the circle and machine
// names, and the files and chat service switches. They are saved whole to
// "listener-dir.json" (listener_prefs.h); areas whose state lives in that file too (the
// feature switches) add a saver that writes their part at each save.
//
//   auto start = node::startupSettings(flags, node::loadListenerPrefsAtStart(path, now, log),
//                                      room::GenerateToken, log);      // the start-up rules
//   node::Settings settings(path, start->values, loadedPrefs, log);
//   settings.addSaver([&](node::listenerDirPrefs& p) { p.features = ...; });
//   if (auto st = settings.setServerName("box1"); !st) ...        // saved, or undone
//
// A change made through a setter is saved at once; when the save fails the change is undone
// in memory, the file keeps its previous content and the error is returned. Changes and saves
// run one at a time. Any thread may call every method. Policies of areas that are not built
// yet (remote control, proxy, terminal) are kept as read and written back unchanged.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/node/listener_prefs.h"
#include "core/base/logger.h"

namespace zv::node {

// The values a settings change may touch.
struct SettingsValues {
  std::string dirRoot;              // the shared folder as set (start-up: absolute)
  std::vector<std::string> recent;  // recent shared folders, the current one first
  std::string room;                 // the circle token; "" = public
  std::string roomName;
  std::string serverName;  // the machine name the owner chose; "" = the host name
  bool operator==(const SettingsValues&) const = default;
};

// The start-up rules. The shared folder: the file's non-blank "current" replaces a flag left at
// "."; it must resolve to an existing folder (a bad one from the file falls back to the
// flag's), else the error "listener: ...". The recent list is normalised around it. The
// circle: the -room flag, else the file's; with neither and no file at all (a first run) a
// new circle is made and `madeCircle` set, or, when that fails, the listener stays public.
struct StartFlags {
  std::string dirRoot = ".";
  std::string room;
};
struct StartSettings {
  SettingsValues values;
  bool madeCircle = false;  // save at once
};
Result<StartSettings> startupSettings(const StartFlags& flags, const StartPrefs& loaded,
                                      const std::function<Result<std::string>()>& newToken,
                                      const LogHook& log);

class Settings {
 public:
  using Saver = std::function<void(listenerDirPrefs&)>;

  // `path` is where saves write; `initial` the values start-up chose; `loaded` the preferences
  // read at start (for the policies and switches); `log` gets save failures.
  Settings(std::string path, SettingsValues initial, const listenerDirPrefs& loaded, LogHook log);

  // Saved changes (see above). Names and the token are trimmed; the circle id follows the
  // token; a blank folder changes nothing; a new folder goes first in the recent list.
  Status setRoom(std::string_view token);
  Status setRoomName(std::string_view name);
  Status setServerName(std::string_view name);
  Status setDirRoot(std::string_view dir);
  // The file service switch, saved (undone on a failed save).
  Status switchFiles(bool on);

  SettingsValues values() const;
  std::string roomToken() const;
  std::string roomID() const;
  std::string roomName() const;
  std::string serverName() const;  // as set; "" when the owner chose none
  std::string dirRoot() const;     // "." while blank
  std::vector<std::string> recentDirs() const;
  // The name this machine shows: the chosen one, else the system's host name.
  std::string currentServerName() const;

  bool filesOff() const { return filesOff_.load(); }
  bool chatOff() const { return chatOff_.load(); }
  // The switches themselves; the caller saves.
  void setFilesOff(bool off) { filesOff_.store(off); }
  void setChatOff(bool off) { chatOff_.store(off); }

  void addSaver(Saver s);
  // Writes "listener-dir.json" from the current settings. A failure is logged ("[listener] save
  // prefs failed: ...") and returned; the previous file stays.
  Status save();

 private:
  Status change(const std::function<void(SettingsValues&)>& apply);
  Status saveLocked();  // changeMu_ held

  const std::string path_;
  const LogHook log_;
  std::atomic<bool> filesOff_{false}, chatOff_{false};

  std::mutex changeMu_;  // one change or save at a time; taken before mu_

  mutable std::mutex mu_;
  SettingsValues v_;                            // guarded by mu_
  std::string roomID_;                          // guarded by mu_
  std::map<std::string, json::Json> policies_;  // guarded by mu_
  std::vector<Saver> savers_;                   // guarded by mu_
};

// This machine's host name; "" when it cannot be read.
std::string systemHostName();

}  // namespace zv::node
