/*
 * Keeps one entry per capability and answers questions or passes on switches through the callbacks
 * in it. Absent entries and callbacks are skipped.
 */
#include "client/features/capabilities.h"

namespace zv::features {

CapabilityRegistry::CapabilityRegistry(std::function<Status()> persist, EndStreams endStreams)
    : persist_(std::move(persist)), endStreams_(std::move(endStreams)) {}

void CapabilityRegistry::add(CapabilityEntry entry) {
  // Adding the same capability again replaces its earlier entry.
  std::string cap = entry.cap;
  entries_[std::move(cap)] = std::move(entry);
}

const CapabilityEntry* CapabilityRegistry::find(std::string_view cap) const {
  auto it = entries_.find(cap);
  return it == entries_.end() ? nullptr : &it->second;
}

serviceState CapabilityRegistry::services() const {
  serviceState s;
  for (const auto& [cap, e] : entries_) {
    if (e.facts) e.facts(s);
  }
  return s;
}

std::pair<bool, std::string> CapabilityRegistry::capabilityOffered(std::string_view cap) const {
  // The namespace is spelled out because the bare name would find this member function instead.
  return features::capabilityOffered(cap, features_, services());
}

void CapabilityRegistry::applyServiceSwitch(std::string_view cap, bool on) {
  // Switching "admin" off already withdrew the interface (unpublishAdmin).
  if (cap == "admin" && !on) return;
  if (auto* e = find(cap); e && e->follow) e->follow(on);
}

void CapabilityRegistry::endWhatCapabilityAllowed(std::string_view userId, std::string_view cap) {
  // Streams are reset first, and even for a capability that has no entry.
  if (endStreams_) endStreams_(userId, cap);
  if (auto* e = find(cap); e && e->endAllowed) e->endAllowed(userId);
}

void CapabilityRegistry::unpublishAdmin() {
  // Calls follow directly, because applyServiceSwitch returns early for "admin" switched off.
  if (auto* e = find("admin"); e && e->follow) e->follow(false);
}

Status CapabilityRegistry::persistPrefs() { return persist_ ? persist_() : Status{}; }

}  // namespace zv::features
