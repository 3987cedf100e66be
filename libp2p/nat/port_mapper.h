// Port mapping on the home router, so that a listener behind NAT gets an address others
// can dial. Two protocols are spoken: UPnP IGD (miniupnpc) and NAT-PMP (libnatpmp).
//
// A PortMapper talks to one gateway. Its calls block for at most the time bound given at
// discovery; call them from a worker thread, never from an event loop. One mapper may be
// used by one thread at a time.
//
// MappingKeeper holds a set of mappings on a mapper, renews each at half its lifetime and
// removes them when stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/logger.h"
#include "core/base/result.h"

namespace libp2p::nat {

enum class Proto { kTcp, kUdp };

struct Mapping {
  Proto proto = Proto::kTcp;
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  std::chrono::seconds lifetime{0};  // what the gateway granted; 0 = until removed
};

class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // "upnp" or "natpmp".
  virtual std::string method() const = 0;
  // The gateway's public IPv4 address in dotted form.
  virtual zv::Result<std::string> externalAddress() = 0;
  // Asks for externalPort == internalPort; the gateway may grant another one.
  virtual zv::Result<Mapping> add(Proto proto, uint16_t internalPort,
                                  std::chrono::seconds lifetime) = 0;
  virtual zv::Status remove(const Mapping& m) = 0;
};

struct DiscoverOptions {
  // The whole discovery (both protocols) ends within this time.
  std::chrono::milliseconds timeout{3000};
  bool tryUpnp = true;
  bool tryNatpmp = true;
  // Text put on UPnP mappings.
  std::string description = "zarvane";
  // The NAT-PMP gateway (IPv4 text); empty: the default route's gateway.
  std::string natpmpGateway;
};

// Finds a gateway that maps ports: UPnP IGD first, then NAT-PMP, within options.timeout.
// The error text says what was tried.
zv::Result<std::unique_ptr<PortMapper>> discover(const DiscoverOptions& options = {});

// Each protocol on its own (discover() uses these).
zv::Result<std::unique_ptr<PortMapper>> discoverUpnp(std::chrono::milliseconds timeout,
                                                     std::string description);
zv::Result<std::unique_ptr<PortMapper>> discoverNatpmp(std::chrono::milliseconds timeout,
                                                       const std::string& gateway = {});

// Keeps mappings alive on a background thread until stop() or the context is cancelled.
class MappingKeeper {
 public:
  struct Options {
    std::chrono::seconds lifetime{3600};
    // Renewal interval when the gateway grants no lifetime (permanent mappings are still
    // refreshed, in case the router rebooted).
    std::chrono::milliseconds refreshPermanent{std::chrono::minutes(30)};
    // Wait after a failed add before trying again.
    std::chrono::milliseconds retry{std::chrono::seconds(60)};
  };

  using OnChange = std::function<void(const std::vector<Mapping>& current)>;

  MappingKeeper(std::unique_ptr<PortMapper> mapper, Options options, zv::LogHook log = {});
  ~MappingKeeper();  // stops

  // Starts mapping the given internal ports. Call once.
  void start(zv::ContextPtr parent, std::vector<std::pair<Proto, uint16_t>> ports,
             OnChange onChange = {});
  // Removes the mappings (best effort) and joins the thread. Idempotent.
  void stop();

  std::vector<Mapping> current() const;
  std::string externalAddress() const;

 private:
  void run(std::vector<std::pair<Proto, uint16_t>> ports, OnChange onChange);
  void log(const std::string& line) const;

  std::unique_ptr<PortMapper> mapper_;  // used only by the worker thread once started
  const Options options_;
  const zv::LogHook log_;
  zv::ContextPtr ctx_;
  std::thread worker_;

  mutable std::mutex mu_;
  std::vector<Mapping> current_;  // guarded by mu_
  std::string external_;          // guarded by mu_
};

const char* protoName(Proto p);

}  // namespace libp2p::nat
