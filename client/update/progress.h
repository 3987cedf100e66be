// The progress of the running release download, which the update page polls: bytes as they
// come off the wire (before any gzip is undone) and the expected total. Only a download that
// Begin started moves it: the relay downloader's Advance, Rewind and SetTotal do nothing
// while no download is active.
// Any thread; one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/clock.h"

namespace zv::update {

class ProgressState {
 public:
  explicit ProgressState(const Clock& clock) : clock_(clock) {}

  // A download starts: active, nothing done, the given total (0: unknown), the error cleared.
  void Begin(std::int64_t total);
  // Bytes received.
  void Advance(std::int64_t n);
  // Bytes of a failed attempt taken back; never below 0.
  void Rewind(std::int64_t n);
  // A fresh start of the same download (another source): nothing done, total unknown.
  void Restart();
  // The expected total, when none is known yet and n is above 0.
  void SetTotal(std::int64_t n);
  // The download ended; an error's text is kept as the last error.
  void End(const std::optional<std::string>& error);

  struct View {
    bool active = false;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::optional<SteadyTime> started;
    std::string lastErr;
  };
  View view() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  View v_;  // guarded by mu_
};

}  // namespace zv::update
