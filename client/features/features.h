// Feature switches: per capability, whether this machine offers it at all, and the default
// grant the owner recorded for it. Both are maps that are never changed in place: a change
// builds a new map and swaps it in with compare-and-swap, retrying when another change got
// in first, so readers take no lock and two changes made at the same moment both land.
//
// handleFeatures/handleSetFeature hold the logic of "/api/features" and
// "/api/features/set" behind a narrow interface to the services they switch.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "client/access/grants.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::features {

// The capabilities, their order and the grant modes are access's (access::kAllCapabilities,
// access::isCapability, access::normalizeGrantMode): the feature rows list them in that order.

template <class V>
class swappedMap {
 public:
  using Map = std::map<std::string, V, std::less<>>;
  using Ptr = std::shared_ptr<const Map>;

  Ptr get() const { return p_.load(); }  // null until the first set
  void set(std::string_view key, V value) {
    Ptr cur = p_.load();
    for (;;) {
      auto next = cur ? std::make_shared<Map>(*cur) : std::make_shared<Map>();
      (*next)[std::string(key)] = value;
      if (p_.compare_exchange_weak(cur, Ptr(std::move(next)))) return;
    }
  }
  void replace(Map m) { p_.store(std::make_shared<const Map>(std::move(m))); }

 private:
  std::atomic<Ptr> p_;
};

// What the services behind the capabilities look like right now.
struct serviceState {
  bool chatOff = false, filesOff = false;
  bool hasProxy = false, hasShell = false, hasControl = false;  // the policy exists
  std::string proxyMode, shellMode, controlMode;
  bool rdpEnabled = false, vncEnabled = false;  // enabled remote-control targets
  bool proxyProfileOn = false;                  // some proxy profile is switched on
  bool terminalSupport = true;                  // the system can make pseudo-terminals
  bool adminPublished = false;  // the management interface is published through the signal
};

// The switch an untouched capability follows.
bool featureDefaultOn(std::string_view cap, const serviceState& s);

class listenerFeatures;
// Whether the capability is offered right now and, when not, the reason peers are told.
std::pair<bool, std::string> capabilityOffered(std::string_view cap, const listenerFeatures& f,
                                               const serviceState& s);

class listenerFeatures {
 public:
  bool featureEnabled(std::string_view cap, const serviceState& s) const;
  void setFeature(std::string_view cap, bool on) { switches_.set(cap, on); }
  void setDefaultGrant(std::string_view cap, std::string_view mode) {
    defaults_.set(cap, access::normalizeGrantMode(mode));
  }
  std::string defaultGrant(std::string_view cap) const;
  // Start-up loads: the switches as saved, the default grants normalised.
  void load(const std::map<std::string, bool>& switches,
            const std::map<std::string, std::string>& defaults);
  swappedMap<bool>::Ptr switches() const { return switches_.get(); }
  swappedMap<std::string>::Ptr defaults() const { return defaults_.get(); }

 private:
  swappedMap<bool> switches_;
  swappedMap<std::string> defaults_;
};

// The services the feature routes act on.
class featureActions {
 public:
  virtual ~featureActions() = default;
  virtual listenerFeatures& features() = 0;
  virtual serviceState services() const = 0;
  // Whether the capability is offered right now, and why not.
  virtual std::pair<bool, std::string> capabilityOffered(std::string_view cap) const = 0;
  // Makes the service follow the switch.
  virtual void applyServiceSwitch(std::string_view cap, bool on) = 0;
  // Ends at once what the capability allowed a user, or every user for an empty id (when
  // the capability is switched off or a grant is taken away).
  virtual void endWhatCapabilityAllowed(std::string_view userId, std::string_view cap) = 0;
  // Withdraws the published management interface (admin switched off).
  virtual void unpublishAdmin() = 0;
  // Saves the switches; an error when they did not reach the disk.
  virtual Status persistPrefs() = 0;
};

// "/api/features": one row per capability, in access::kAllCapabilities order:
// {"cap", "on", "working", "why" (when not empty), "default"}.
json::Json handleFeatures(featureActions& a);
// "/api/features/set" with the first values of the query parameters cap, default and on.
json::Json handleSetFeature(featureActions& a, std::string_view cap, std::string_view def,
                            std::string_view on);

}  // namespace zv::features
