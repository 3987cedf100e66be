// The owner's settings: the machine and circle names, the circle code, the shared folder and
// the file service switch. Every change is saved at once; a save that fails answers
// {"error": "could not save the settings: ..."} and changes nothing.
#include "client/node/settings.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/access/pasted_code.h"
#include "client/api/routes/routes.h"
#include "core/logcenter/events.h"
#include "core/text/space.h"

namespace zv::api {

namespace {

using json::Json;

// Gives the setters one error form: a cause of "disk full" becomes "could not save the settings:
// disk full".
Json saveFailed(const Error& e) {
  return Json{{"error", "could not save the settings: " + e.text}};
}

Json settingsObject(const node::Settings& s) {
  // One copy supplies both room fields, so "room_public" and "room_token" agree even if another
  // request changes the code meanwhile. Being public is not stored: it means that the token is
  // empty.
  const auto v = s.values();
  // A map: keys in ascending order.
  return Json{{"dir_root", s.dirRoot()},
              {"room_name", v.roomName},
              {"room_public", v.room.empty()},
              {"room_token", v.room},
              {"server_name", v.serverName}};
}

Json roomAnswer(const node::Settings& s) {
  // Read once for the same reason: two reads could straddle a change and report a public circle
  // with a token.
  const std::string token = s.roomToken();
  return Json{{"room_public", token.empty()}, {"room_token", token}};
}

}  // namespace

// The token is made before the settings are touched, so a failure there leaves the old code in
// force. The answer states "room_public" as false without reading the settings back, which
// requires newToken to give a non-empty token whenever it succeeds.
Json handleNewRoomCode(const SettingsRouteDeps& d) {
  auto token = d.newToken();
  if (!token) return Json{{"error", token.error().text}};
  if (auto st = d.settings->setRoom(*token); !st) return saveFailed(st.error());
  return Json{{"room_public", false}, {"room_token", *token}};
}

void registerSettingsRoutes(listenerWeb& web, SettingsRouteDeps deps) {
  // The handlers run long after this call returns, so they share one read-only copy of the
  // dependencies. It keeps the callbacks alive, but the settings object is only pointed to and not
  // owned.
  auto d = std::make_shared<const SettingsRouteDeps>(std::move(deps));
  web.addArea(Area::kInfo, [d](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/settings",
                      [d](const http::Request&, http::Response& w) {
                        writeJSON(w, settingsObject(*d->settings));
                      },
                      false});
  });
  web.addArea(Area::kSettings, [d](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/settings/name",
                      [d](const http::Request& req, http::Response& w) {
                        // The value is passed on untrimmed, and the answer reads the name back
                        // instead of echoing the input, so the caller sees what is in effect.
                        if (auto st = d->settings->setServerName(req.query("value")); !st) {
                          return writeJSON(w, saveFailed(st.error()));
                        }
                        writeJSON(w, Json{{"server_name", d->settings->currentServerName()}});
                      },
                      true});
    routes.push_back({"/api/settings/dir",
                      [d](const http::Request& req, http::Response& w) {
                        const std::string dir(text::trimAsciiSpace(req.query("value")));
                        // An empty or blank value does not clear the folder; it skips the change
                        // and reports the current one.
                        if (!dir.empty()) {
                          std::error_code ec;
                          // Checked before saving, so a bad path never replaces a working folder.
                          // With the error_code, a path that cannot be examined counts as not a
                          // folder instead of throwing.
                          if (!std::filesystem::is_directory(dir, ec)) {
                            return writeJSON(w, Json{{"error", "not a valid folder: " + dir}});
                          }
                          if (auto st = d->settings->setDirRoot(dir); !st) {
                            return writeJSON(w, saveFailed(st.error()));
                          }
                        }
                        writeJSON(w, Json{{"dir_root", d->settings->dirRoot()}});
                      },
                      true});
    routes.push_back({"/api/settings/roomname",
                      [d](const http::Request& req, http::Response& w) {
                        // Unlike the folder route, an empty value is not filtered out here; it
                        // reaches setRoomName as it is.
                        if (auto st = d->settings->setRoomName(req.query("value")); !st) {
                          return writeJSON(w, saveFailed(st.error()));
                        }
                        writeJSON(w, Json{{"room_name", d->settings->roomName()}});
                      },
                      true});
    routes.push_back({"/api/settings/roomcode",
                      [d](const http::Request& req, http::Response& w) {
                        const std::string pasted = req.query("value");
                        // Only the cleaned code is saved; the pasted text is kept for the note,
                        // which is made before the save and so also when saving fails. A code that
                        // cleans down to nothing is still handed to setRoom, and roomAnswer
                        // reports an empty token as public.
                        const std::string code = access::sanitizeCode(pasted);
                        access::noteSanitized("room code", pasted, code, d->log);
                        if (auto st = d->settings->setRoom(code); !st) {
                          return writeJSON(w, saveFailed(st.error()));
                        }
                        writeJSON(w, roomAnswer(*d->settings));
                      },
                      true});
    routes.push_back(
        {"/api/settings/roomcode/new",
         [d](const http::Request&, http::Response& w) { writeJSON(w, handleNewRoomCode(*d)); },
         true});
  });
  web.addArea(Area::kUsers, [d](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back(
        {"/api/files/mode",
         [d](const http::Request& req, http::Response& w) {
           const std::string on = req.query("on");
           // Without "on" the route only reports the state. With it, "1" switches on and any other
           // value, "true" included, switches off.
           if (!on.empty()) {
             const bool enable = on == "1";
             // Saving comes first: if it fails, the handler returns before the log lines and
             // before anything running is ended, in keeping with the unchanged setting.
             if (auto st = d->settings->switchFiles(enable); !st) {
               return writeJSON(w, saveFailed(st.error()));
             }
             if (d->log) {
               d->log(enable ? "[file] the file service is on: authorized peers may read the "
                               "shared folder"
                             : "[file] the file service is off: no peer can list or transfer "
                               "files");
             }
             // What the service allowed ends with it: running shared-folder streams too.
             if (!enable && d->endWhatCapabilityAllowed) d->endWhatCapabilityAllowed("", "files");
             // Recorded for each saved switch, even one that repeats the current state; a plain
             // query records nothing.
             logcenter::LogRole("listener", "files", "mode", "file service switched",
                                {{"on", enable}});
           }
           // The setting is held as "off", so it is inverted for the answer.
           writeJSON(w, Json{{"on", !d->settings->filesOff()}});
         },
         true});
  });
}

}  // namespace zv::api
