/*
 * Two ways to keep measurements apart, each under its own mutex: a gate with one labelled holder
 * at a time, and a set of peers with one lease each. A taken gate or peer is refused at once,
 * without waiting.
 */
#include "client/presence/measure_gate.h"

namespace zv::listener {

std::pair<bool, std::string> measureGate::hold(std::string label) {
  std::lock_guard lock(mu_);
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

measureSlots::Lease measureSlots::tryTake(const std::string& peer) {
  std::lock_guard lock(mu_);
  // The insertion is both test and claim, so two callers cannot take the same peer.
  if (!active_.insert(peer).second) return Lease();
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

}  // namespace zv::listener
