// Slots for inbound connections still in their handshake, counted in all and by remote IP
// address: at most `total` at once and at most `perAddress` from one address, so that one
// address keeping its slots busy (connecting and never finishing the handshake) cannot starve
// peers from other addresses. Any thread.
//
//   if (!slots.take(ip)) return;  // past a limit: the caller closes the connection at once
//   ...handshake...
//   slots.give(ip);
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace libp2p {

class AddressSlots {
 public:
  AddressSlots(std::size_t total, std::size_t perAddress)
      : total_(total), perAddress_(perAddress) {}

  bool take(const std::string& ip) {
    std::lock_guard lk(mu_);
    auto it = byAddress_.find(ip);
    const std::size_t mine = it == byAddress_.end() ? 0 : it->second;
    if (inUse_ >= total_ || mine >= perAddress_) return false;
    ++byAddress_[ip];
    ++inUse_;
    return true;
  }

  void give(const std::string& ip) {
    std::lock_guard lk(mu_);
    auto it = byAddress_.find(ip);
    if (it == byAddress_.end()) return;
    --inUse_;
    if (--it->second == 0) byAddress_.erase(it);
  }

 private:
  const std::size_t total_, perAddress_;
  std::mutex mu_;
  std::size_t inUse_ = 0;                         // guarded by mu_
  std::map<std::string, std::size_t> byAddress_;  // guarded by mu_
};

}  // namespace libp2p
