/*
 * Finds a port-mapping gateway within one time limit, then keeps ports mapped on it from a single
 * worker thread. The worker loops in run(): it fetches the external address, adds or renews what
 * is due, publishes changes and sleeps until the earliest due time. Cancelling the context ends
 * the loop, and the worker then removes what it still holds. Other threads see its results through
 * current_ and external_, which are read and written under mu_.
 */
#include "libp2p/nat/port_mapper.h"

#include <algorithm>
#include <optional>

namespace libp2p::nat {

using Clock = std::chrono::steady_clock;

const char* protoName(Proto p) { return p == Proto::kTcp ? "TCP" : "UDP"; }

zv::Result<std::unique_ptr<PortMapper>> discover(const DiscoverOptions& options) {
  // Fixed once, so NAT-PMP gets whatever UPnP left over. With 3000 ms and both enabled, UPnP may
  // use 2000; if it fails after 500, NAT-PMP gets about 2500.
  const auto deadline = Clock::now() + options.timeout;
  std::string tried;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  if (options.tryUpnp) {
    // UPnP gets most of the time when both are tried: SSDP needs a listening window,
    // NAT-PMP answers in one round trip.
    auto budget = options.tryNatpmp ? options.timeout * 2 / 3 : options.timeout;
    auto r = discoverUpnp(budget, options.description);
    if (r) return r;
    tried = r.error().text;
  }
  if (options.tryNatpmp && left().count() > 0) {
    auto r = discoverNatpmp(left(), options.natpmpGateway);
    if (r) return r;
    tried += (tried.empty() ? "" : "; ") + r.error().text;
  }
  if (tried.empty()) tried = "no method enabled";
  return zv::makeError(zv::Errc::kNotFound, "no port-mapping gateway: " + tried);
}

MappingKeeper::MappingKeeper(std::unique_ptr<PortMapper> mapper, Options options, zv::LogHook log)
    : mapper_(std::move(mapper)), options_(options), log_(std::move(log)) {}

MappingKeeper::~MappingKeeper() { stop(); }

void MappingKeeper::log(const std::string& line) const {
  if (log_) log_(line);
}

void MappingKeeper::start(zv::ContextPtr parent, std::vector<std::pair<Proto, uint16_t>> ports,
                          OnChange onChange) {
  // Must be set before the thread exists, because run() reads ctx_ at once.
  ctx_ = parent->child();
  worker_ = std::thread([this, ports = std::move(ports), onChange = std::move(onChange)]() mutable {
    run(std::move(ports), std::move(onChange));
  });
}

void MappingKeeper::stop() {
  // Cancel first: the worker may be in a long sleep, and join() would wait it out. Do not call
  // this from onChange, which runs on the worker itself.
  if (ctx_) ctx_->cancel("port mapping stopped");
  if (worker_.joinable()) worker_.join();
}

std::vector<Mapping> MappingKeeper::current() const {
  std::lock_guard lk(mu_);
  return current_;
}

std::string MappingKeeper::externalAddress() const {
  std::lock_guard lk(mu_);
  return external_;
}

void MappingKeeper::run(std::vector<std::pair<Proto, uint16_t>> ports, OnChange onChange) {
  struct Slot {
    Proto proto;
    uint16_t port;
    std::optional<Mapping> have;
    Clock::time_point due;
  };
  std::vector<Slot> slots;
  for (auto [p, port] : ports) slots.push_back({p, port, std::nullopt, Clock::now()});

  auto publish = [&] {
    std::vector<Mapping> now;
    for (auto& s : slots)
      if (s.have) now.push_back(*s.have);
    {
      std::lock_guard lk(mu_);
      // Slots keep their order, so comparing by position is enough. Lifetime is left out, so a
      // plain renewal triggers no callback; neither does a first round in which every add fails.
      if (now.size() == current_.size() && std::equal(now.begin(), now.end(), current_.begin(),
                                                      [](const Mapping& a, const Mapping& b) {
                                                        return a.proto == b.proto &&
                                                               a.internalPort == b.internalPort &&
                                                               a.externalPort == b.externalPort;
                                                      }))
        return;
      current_ = now;
    }
    // Called after mu_ is released, so the callback may use current().
    if (onChange) onChange(now);
  };

  while (!ctx_->cancelled()) {
    // On failure the last known address stays in place.
    if (auto ext = mapper_->externalAddress()) {
      std::lock_guard lk(mu_);
      external_ = *ext;
    }
    Clock::time_point next = Clock::now() + options_.refreshPermanent;
    for (auto& s : slots) {
      if (Clock::now() >= s.due) {
        auto m = mapper_->add(s.proto, s.port, options_.lifetime);
        if (m) {
          if (!s.have || s.have->externalPort != m->externalPort)
            log(std::string("port mapping (") + mapper_->method() + "): " + protoName(s.proto) +
                " " + std::to_string(m->internalPort) + " -> " + std::to_string(m->externalPort));
          s.have = *m;
          // Renewal is due at half the lease: 3600 s gives 1800 s. Converting before halving keeps
          // fractions, so 1 s gives 500 ms and not 0.
          s.due = Clock::now() +
                  (m->lifetime.count() > 0
                       ? std::chrono::duration_cast<Clock::duration>(m->lifetime) / 2
                       : std::chrono::duration_cast<Clock::duration>(options_.refreshPermanent));
        } else {
          log("port mapping: " + m.error().text);
          // publish() then drops the port from the list, and a later success is logged again.
          s.have.reset();
          s.due = Clock::now() + options_.retry;
        }
      }
      next = std::min(next, s.due);
    }
    publish();
    ctx_->sleepFor(next - Clock::now());
  }
  for (auto& s : slots)
    if (s.have) (void)mapper_->remove(*s.have);
  {
    std::lock_guard lk(mu_);
    current_.clear();
  }
}

}  // namespace libp2p::nat
