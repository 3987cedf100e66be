// Throughput measurements that must not overlap.
//
// measureGate: the one process-wide gate that lets one of this machine's own measurements
// (relay legs, a peer speed test, a channel test) run at a time. Taking it never waits: a
// measurement that finds it taken skips or refuses and names the holder. Its lock is a leaf
// lock, so callers may hold locks of their own.
//
// measureSlots: the answering side's limits on speed tests: one per peer at a time, so one
// peer cannot multiply the load by opening many streams at once, and at most `cap` (4) from
// all peers together, since any peer may measure without being let in.
//
// probeStreams: the answering side's one data probe stream per peer; a new stream from the
// same peer replaces the old one (a dialer that lost its stream reopens it at once, before
// the old one has timed out here).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace zv::measure {

class measureGate {
 public:
  // (true, "") when the gate was free and is now held under `label`; else (false, holder).
  std::pair<bool, std::string> hold(std::string label);
  // Frees the gate; only the measurement that took it calls this, on every way out.
  void release();
  std::string holder() const;

 private:
  mutable std::mutex mu_;
  std::string label_;  // guarded by mu_; empty: free
};

class measureSlots {
 public:
  // A taken slot; it is given back when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), peer_(std::move(o.peer_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_) owner_->giveBack(peer_);
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class measureSlots;
    Lease(measureSlots* owner, std::string peer) : owner_(owner), peer_(std::move(peer)) {}
    measureSlots* owner_ = nullptr;
    std::string peer_;
  };

  static constexpr std::size_t kDefaultCap = 4;
  explicit measureSlots(std::size_t cap = kDefaultCap) : cap_(cap) {}

  enum class Refusal { kNone, kPeerBusy, kFull };
  // An empty lease when the peer already runs a measurement here (kPeerBusy) or `cap`
  // measurements run (kFull); `why` (may be null) says which.
  Lease tryTake(const std::string& peer, Refusal* why = nullptr);
  bool busy(const std::string& peer) const;
  std::size_t cap() const { return cap_; }

 private:
  void giveBack(const std::string& peer);
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::set<std::string> active_;  // guarded by mu_
};

class probeStreams {
 public:
  // Registers `s` as the peer's probe stream and returns the one it replaces (or null).
  std::shared_ptr<void> replace(const std::string& peer, std::shared_ptr<void> s);
  // Forgets the peer's stream when it is still `s`.
  void done(const std::string& peer, const void* s);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<void>> by_;  // guarded by mu_
};

}  // namespace zv::measure
