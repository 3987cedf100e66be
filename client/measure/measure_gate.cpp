/*
 * Three small registries, each behind its own mutex, that decide who may measure or probe. Their
 * calls answer at once and never wait for a holder to finish.
 */
#include "client/measure/measure_gate.h"

namespace zv::measure {

std::pair<bool, std::string> measureGate::hold(std::string label) {
  std::lock_guard lock(mu_);
  // An empty label marks a free gate, so callers must pass a non-empty one for the gate to count
  // as held.
  if (!label_.empty()) return {false, label_};
  label_ = std::move(label);
  return {true, ""};
}

void measureGate::release() {
  std::lock_guard lock(mu_);
  label_.clear();
}

std::string measureGate::holder() const {
  std::lock_guard lock(mu_);
  return label_;
}

measureSlots::Lease measureSlots::tryTake(const std::string& peer, Refusal* why) {
  std::lock_guard lock(mu_);
  Refusal r = Refusal::kNone;
  // The peer check comes first, so a peer with a running test gets kPeerBusy even when the table
  // is full.
  if (active_.count(peer)) {
    r = Refusal::kPeerBusy;
  } else if (active_.size() >= cap_) {
    r = Refusal::kFull;
  }
  if (why) *why = r;
  if (r != Refusal::kNone) return Lease();
  active_.insert(peer);
  return Lease(this, peer);
}

bool measureSlots::busy(const std::string& peer) const {
  std::lock_guard lock(mu_);
  return active_.count(peer) > 0;
}

void measureSlots::giveBack(const std::string& peer) {
  std::lock_guard lock(mu_);
  active_.erase(peer);
}

std::shared_ptr<void> probeStreams::replace(const std::string& peer, std::shared_ptr<void> s) {
  std::lock_guard lock(mu_);
  // A new peer gets an empty slot here, whose lock() gives null. Slots are weak and do not keep a
  // stream alive.
  auto& slot = by_[peer];
  auto old = slot.lock();
  slot = s;
  return old;
}

void probeStreams::done(const std::string& peer, const void* s) {
  std::lock_guard lock(mu_);
  auto it = by_.find(peer);
  if (it == by_.end()) return;
  auto cur = it->second.lock();
  // A replaced stream may finish late: after B replaced A, done(A) must leave B registered. An
  // expired entry is removed whoever asks.
  if (!cur || cur.get() == s) by_.erase(it);
}

std::size_t probeStreams::size() const {
  std::lock_guard lock(mu_);
  return by_.size();
}

}  // namespace zv::measure
