// Shared helpers of the signal presence tests: peer ids from fixed seeds, addresses, a
// collecting log hook, and a hand-moved clock.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "client/presence/peer_addrs.h"
#include "client/presence/relay_holds.h"
#include "libp2p/crypto/keys.h"

namespace zv::presence::testing {

// The same number gives the same peer id on every run, so a test can name a peer by its number and
// build it again later. The failure path is value(), so a seed that makes no key ends the test
// here.
inline libp2p::PeerId peerFromSeed(std::uint8_t n) {
  // Parentheses matter: this is 32 bytes each holding n, the length an Ed25519 seed must have.
  // Braces would make two bytes, 32 and n.
  libp2p::Bytes seed(32, n);
  return libp2p::PeerId::fromPublicKey(
      libp2p::PrivateKey::ed25519FromSeed(seed).value().publicKey());
}

inline libp2p::Multiaddr addr(std::string_view text) {
  return libp2p::Multiaddr::parse(text).value();
}

inline PeerAddrs peerAt(std::uint8_t n, std::vector<std::string> addrs) {
  PeerAddrs p{peerFromSeed(n), {}};
  for (const auto& a : addrs) p.addrs.push_back(addr(a));
  return p;
}

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The hook captures this object, so it must outlive whatever logs through it.
  LogHook hook() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  // Counts matching lines, not matches: a line holding the needle twice adds one. Unlike take, it
  // leaves the lines in place.
  int count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Wall and steady time that move only when the test moves them.
struct FakeClock final : Clock {
  // Milliseconds behind both clocks, so they cannot drift apart: advance(8s) moves wall and steady
  // alike from 1'800'000'000'000 to 1'800'000'008'000. Atomic, so a loop on another thread may
  // read while the test advances.
  std::atomic<std::int64_t> ms{1'800'000'000'000};
  WallClock::time_point wall() const {
    return WallClock::time_point(std::chrono::milliseconds(ms.load()));
  }
  SteadyClock::time_point steady() const {
    return SteadyClock::time_point(std::chrono::milliseconds(ms.load()));
  }
  WallTime now() const override { return wall(); }
  SteadyTime steadyNow() const override { return steady(); }
  void advance(std::chrono::milliseconds d) { ms += d.count(); }
  const Clock& clocks() const { return *this; }
};

}  // namespace zv::presence::testing
