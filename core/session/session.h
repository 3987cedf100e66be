// Two small holders that let many tasks share where the signal is and which remote machine the
// dialer aims at, without each keeping its own copy. Writers replace the fields; Snapshot()
// returns them read together, so a reader sees the old pair or the new pair, never a mix.
// The address information is handed out by shared pointer, not copied. Thread-safe.
//
// Info is the address-information type of the libp2p layer (a peer id and its addresses).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace zv::session {

using Clock = std::chrono::system_clock;

template <class Info>
class SignalPeerState {
 public:
  using InfoPtr = std::shared_ptr<const Info>;
  struct Snapshot_ {
    InfoPtr info;  // as discovered, or null
    InfoPtr dial;  // as actually dialled (for example public addresses only), or null
    std::string status;
    Clock::time_point retry{};  // the next connection attempt; the zero time when none
  };

  // Stores both. With discovered information it also sets the status to "signal ready" and
  // clears the retry time; without, status and retry stay as they are.
  void SetReady(InfoPtr info, InfoPtr dial) {
    std::unique_lock lock(mu_);
    const bool ready = info != nullptr;
    s_.info = std::move(info);
    s_.dial = std::move(dial);
    if (ready) {
      s_.status = "signal ready";
      s_.retry = Clock::time_point{};
    }
  }

  // Stores the status text and the retry time; info and dial stay.
  void SetStatus(std::string status, Clock::time_point retry) {
    std::unique_lock lock(mu_);
    s_.status = std::move(status);
    s_.retry = retry;
  }

  Snapshot_ Snapshot() const {
    std::shared_lock lock(mu_);
    return s_;
  }

 private:
  mutable std::shared_mutex mu_;
  Snapshot_ s_;  // guarded by mu_
};

template <class Info>
class RemotePeerState {
 public:
  using InfoPtr = std::shared_ptr<const Info>;
  struct Snapshot_ {
    InfoPtr info;
    std::string label;
  };

  void Set(InfoPtr info, std::string label) {
    std::unique_lock lock(mu_);
    s_.info = std::move(info);
    s_.label = std::move(label);
  }

  Snapshot_ Snapshot() const {
    std::shared_lock lock(mu_);
    return s_;
  }

 private:
  mutable std::shared_mutex mu_;
  Snapshot_ s_;  // guarded by mu_
};

}  // namespace zv::session
