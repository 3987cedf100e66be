/*
 * Tracks one transfer at a time under a lock: Begin starts it, the other calls adjust it while
 * active, and End stops it.
 */
#include "client/update/progress.h"

#include <algorithm>

namespace zv::update {

void ProgressState::Begin(std::int64_t total) {
  std::lock_guard lock(mu_);
  v_.active = true;
  v_.done = 0;
  v_.total = total;
  v_.started = clock_.steadyNow();
  v_.lastErr.clear();
}

void ProgressState::Advance(std::int64_t n) {
  std::lock_guard lock(mu_);
  if (v_.active) v_.done += n;
}

void ProgressState::Rewind(std::int64_t n) {
  std::lock_guard lock(mu_);
  // Never below zero: rewinding 8 from 5 gives 0.
  if (v_.active) v_.done = std::max<std::int64_t>(0, v_.done - n);
}

void ProgressState::Restart() {
  std::lock_guard lock(mu_);
  if (!v_.active) return;
  v_.done = 0;
  // Cleared so that SetTotal can supply a new total.
  v_.total = 0;
  v_.started = clock_.steadyNow();
}

void ProgressState::SetTotal(std::int64_t n) {
  std::lock_guard lock(mu_);
  // The first positive total wins; later ones are ignored.
  if (v_.active && v_.total <= 0 && n > 0) v_.total = n;
}

void ProgressState::End(const std::optional<std::string>& error) {
  std::lock_guard lock(mu_);
  v_.active = false;
  // The counts stay readable after the end.
  if (error) v_.lastErr = *error;
}

ProgressState::View ProgressState::view() const {
  std::lock_guard lock(mu_);
  return v_;
}

}  // namespace zv::update
