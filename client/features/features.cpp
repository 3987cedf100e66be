/*
 * Settles for a capability whether it is switched on, whether it can be used right now and which
 * default grant it carries, and answers the two feature routes from that. A switch the owner
 * recorded wins; without one the answer is derived from the serviceState passed in. Being on is
 * not enough to be offered: capabilityOffered asks featureEnabled first and then looks at the
 * service itself. A set request changes the in-memory maps first and saves last, so after a failed
 * save the change stays in force until restart.
 */
#include "client/features/features.h"

#include <nlohmann/json.hpp>

#include "core/proclog/proclog.h"
#include "core/text/space.h"

namespace zv::features {
// A name without a branch here defaults to on, so a new capability that must start off needs its
// own line. With controlMode "ask" and only vncEnabled set, desktop is on and control is off.
bool featureDefaultOn(std::string_view cap, const serviceState& s) {
  if (cap == "chat") return !s.chatOff;
  if (cap == "files") return !s.filesOff;
  if (cap == "proxy") return s.hasProxy && s.proxyMode != "off";
  if (cap == "shell") return s.hasShell && s.shellMode != "off";
  if (cap == "control") return s.hasControl && s.controlMode != "off" && s.rdpEnabled;
  if (cap == "desktop") return s.hasControl && s.controlMode != "off" && s.vncEnabled;
  if (cap == "admin") return false;
  return true;
}

bool listenerFeatures::featureEnabled(std::string_view cap, const serviceState& s) const {
  // The shared pointer keeps this map alive and unchanged during the lookup, even when a set swaps
  // in another one meanwhile.
  if (auto m = switches_.get()) {
    if (auto it = m->find(cap); it != m->end()) return it->second;
  }
  return featureDefaultOn(cap, s);
}

std::string listenerFeatures::defaultGrant(std::string_view cap) const {
  if (auto m = defaults_.get()) {
    if (auto it = m->find(cap); it != m->end()) return access::normalizeGrantMode(it->second);
  }
  return "deny";
}

void listenerFeatures::load(const std::map<std::string, bool>& switches,
                            const std::map<std::string, std::string>& defaults) {
  // An empty argument leaves the current map as it is. A non-empty one replaces the whole map with
  // a plain store, so entries set before or during the load would be lost.
  if (!switches.empty()) switches_.replace({switches.begin(), switches.end()});
  if (!defaults.empty()) {
    swappedMap<std::string>::Map m;
    for (const auto& [cap, mode] : defaults) m[cap] = access::normalizeGrantMode(mode);
    defaults_.replace(std::move(m));
  }
}

std::pair<bool, std::string> capabilityOffered(std::string_view cap, const listenerFeatures& f,
                                               const serviceState& s) {
  // Asked first, so an untouched proxy without a policy gets this general reason, not "not
  // proxying". The checks below still matter, because a recorded switch can be on while its
  // service is off.
  if (!f.featureEnabled(cap, s)) return {false, "that machine does not offer this"};
  if (cap == "proxy") {
    if (!s.hasProxy || s.proxyMode == "off") return {false, "that machine is not proxying"};
    if (!s.proxyProfileOn) return {false, "that machine has no proxy profile switched on"};
  } else if (cap == "shell") {
    if (!s.hasShell || s.shellMode == "off") return {false, "the terminal is off on that machine"};
    if (!s.terminalSupport) return {false, "that machine has no terminal support"};
  } else if (cap == "admin") {
    if (!s.adminPublished) return {false, "that machine is not published for remote management"};
  } else if (cap == "files") {
    if (s.filesOff) return {false, "the file service is switched off on that machine"};
  } else if (cap == "control" || cap == "desktop") {
    if (!s.hasControl || s.controlMode == "off") {
      return {false, "remote control is off on that machine"};
    }
    if (!(cap == "control" ? s.rdpEnabled : s.vncEnabled)) {
      return {false, "that machine has not opened this desktop"};
    }
  } else if (cap == "chat") {
    if (s.chatOff) return {false, "that machine is not accepting messages"};
  }
  return {true, ""};
}

json::Json handleFeatures(featureActions& a) {
  // One snapshot gives the "on" of every row the same view of the services; "working" comes from a
  // separate call that is not handed it.
  const serviceState s = a.services();
  json::Json rows = json::Json::array();
  for (auto cap : access::kAllCapabilities) {
    auto [working, why] = a.capabilityOffered(cap);
    json::Json row{{"cap", cap}, {"on", a.features().featureEnabled(cap, s)}, {"working", working}};
    if (!why.empty()) row["why"] = why;
    row["default"] = a.features().defaultGrant(cap);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The change holds for this run only: the caller must not read it as done.
json::Json notSaved(const Error& e) {
  return json::Json{{"error", "the change could not be saved and is lost at restart: " + e.text}};
}

}  // namespace

json::Json handleSetFeature(featureActions& a, std::string_view capIn, std::string_view defIn,
                            std::string_view onIn) {
  const std::string_view cap = text::trimAsciiSpace(capIn);
  if (!access::isCapability(cap)) return json::Json{{"error", "unknown capability"}};
  const std::string_view def = text::trimAsciiSpace(defIn);
  // A non-empty def makes this a grant change and onIn is ignored: def "deny" with on "1" records
  // deny and leaves the switch alone.
  if (!def.empty()) {
    // Refused here because setDefaultGrant would quietly turn an unknown mode such as "always"
    // into deny.
    if (def != "ask" && def != "forever" && def != "until" && def != "deny") {
      return json::Json{{"error", "unknown permission state"}};
    }
    a.features().setDefaultGrant(cap, def);
    if (auto st = a.persistPrefs(); !st) return notSaved(st.error());
    return json::Json{{"cap", cap}, {"default", def}};
  }
  // Only the exact text "1" switches on; "true", " 1" and an empty value switch off.
  const bool on = onIn == "1";
  a.features().setFeature(cap, on);
  if (cap == "admin" && !on) a.unpublishAdmin();
  a.applyServiceSwitch(cap, on);
  // Runs after the switch is recorded as off, so a featureEnabled check made meanwhile already
  // answers no.
  if (!on) a.endWhatCapabilityAllowed("", cap);
  proclog::Logf("[listener] {} is now {} on this machine", cap, on ? "offered" : "off");
  if (auto st = a.persistPrefs(); !st) return notSaved(st.error());
  return json::Json{{"cap", cap}, {"on", on}};
}

}  // namespace zv::features
