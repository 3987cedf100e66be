// The capability registry: each area that offers a capability to peers (chat, files, remote
// control, proxy, terminal, remote management) contributes one entry — its facts, how its
// service follows the feature switch, and how it ends what the capability allowed — and the
// feature routes, the grant route and the permit protocol ask the registry instead of knowing
// every area.
//
//   capabilities.add({.cap = "chat",
//                     .facts = [&](features::serviceState& s) { s.chatOff = settings.chatOff(); },
//                     .follow = [&](bool on) { settings.setChatOff(!on); }});
//   auto [offered, why] = capabilities.capabilityOffered("chat");
//
// A capability without an entry has no service behind it yet: its facts stay at their
// defaults (so it follows "off" where a policy is needed) and switching it only records the
// switch. Entries are added at start-up, before the registry is shared; afterwards any thread
// may call it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "client/features/features.h"

namespace zv::features {

struct CapabilityEntry {
  std::string cap;  // one of access::kAllCapabilities
  // Fills in this capability's fields of the service state.
  std::function<void(serviceState&)> facts;
  // Makes the service follow the switch (for "admin", off withdraws the published interface).
  std::function<void(bool on)> follow;
  // Ends what the capability allowed a user (every user for an empty id): its sessions and
  // time-limited consents. Streams of the capability that are running are ended by the
  // registry itself.
  std::function<void(std::string_view userId)> endAllowed;
};

class CapabilityRegistry final : public featureActions {
 public:
  // `persist` saves the feature switches (and the settings beside them); `endStreams` (may be
  // empty) resets the running streams of a capability for a user ("" = everyone).
  using EndStreams = std::function<void(std::string_view userId, std::string_view cap)>;
  explicit CapabilityRegistry(std::function<Status()> persist, EndStreams endStreams = {});

  void add(CapabilityEntry entry);

  // featureActions
  listenerFeatures& features() override { return features_; }
  serviceState services() const override;
  std::pair<bool, std::string> capabilityOffered(std::string_view cap) const override;
  void applyServiceSwitch(std::string_view cap, bool on) override;
  void endWhatCapabilityAllowed(std::string_view userId, std::string_view cap) override;
  void unpublishAdmin() override;
  Status persistPrefs() override;

 private:
  const CapabilityEntry* find(std::string_view cap) const;

  const std::function<Status()> persist_;
  const EndStreams endStreams_;
  listenerFeatures features_;
  std::map<std::string, CapabilityEntry, std::less<>> entries_;  // fixed after start-up
};

}  // namespace zv::features
