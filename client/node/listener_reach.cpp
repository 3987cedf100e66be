/*
 * Helps peers reach the host from outside by starting hole punching and by asking the gateway to
 * map the host's TCP and QUIC ports. start() installs an address filter, starts the punch service
 * and posts the gateway search to the blocking pool. A successful search leaves a running
 * MappingKeeper, whose callback stores the mapped addresses in a shared MappedAddrs that the
 * filter reads whenever the host's addresses are filtered. stop() waits for the search before it
 * takes the keeper down, because the posted task uses the object through a bare pointer.
 */
#include "client/node/listener_reach.h"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/node/listener_host.h"
#include "core/proclog/proclog.h"
#include "libp2p/multiaddr/protocols.h"

namespace zv::node {
namespace {

namespace ma = libp2p::multiaddr;
namespace nat = libp2p::nat;

// The mapped addresses, read by the address filter on any thread.
struct MappedAddrs {
  mutable std::mutex mu;
  std::vector<libp2p::Multiaddr> addrs;  // guarded by mu
  std::vector<libp2p::Multiaddr> get() const {
    std::lock_guard lock(mu);
    return addrs;
  }
  void set(std::vector<libp2p::Multiaddr> a) {
    std::lock_guard lock(mu);
    addrs = std::move(a);
  }
};

// The plain TCP port and the QUIC port the host listens on (0 when it has none).
std::pair<uint16_t, uint16_t> listenPorts(const libp2p::Host& host) {
  uint16_t tcp = 0, udp = 0;
  for (const auto& a : host.listenAddrs()) {
    // WebSocket addresses also contain a TCP port, which must not be taken for the plain one. With
    // /tcp/4002/ws and /tcp/4001 listed, the result is 4001.
    if (a.toString().find("/ws") != std::string::npos) continue;
    if (auto p = a.valueFor(ma::kTcp); p && tcp == 0) tcp = static_cast<uint16_t>(std::stoi(*p));
    if (auto p = a.valueFor(ma::kUdp);
        p && udp == 0 && a.toString().find("/quic") != std::string::npos)
      udp = static_cast<uint16_t>(std::stoi(*p));
  }
  return {tcp, udp};
}

std::vector<libp2p::Multiaddr> addrsOf(const std::string& ip,
                                       const std::vector<nat::Mapping>& maps) {
  std::vector<libp2p::Multiaddr> out;
  for (const auto& m : maps) {
    // A UDP mapping on external port 4001 ends in /udp/4001/quic-v1, a TCP one in just /tcp/4001.
    // Text that does not parse as an address is skipped.
    std::string text = "/ip4/" + ip + (m.proto == nat::Proto::kTcp ? "/tcp/" : "/udp/") +
                       std::to_string(m.externalPort) +
                       (m.proto == nat::Proto::kUdp ? "/quic-v1" : "");
    if (auto a = libp2p::Multiaddr::parse(text)) out.push_back(std::move(*a));
  }
  return out;
}

class Reach final : public ListenerReach {
 public:
  Reach(ContextPtr ctx, libp2p::HostPtr host, BlockingPool& pool, ListenerReachOptions o)
      : ctx_(std::move(ctx)), host_(std::move(host)), pool_(pool), options_(std::move(o)) {}

  ~Reach() override { stop(); }

  void start() {
    // Mapped addresses join what the host advertises and pass the bridge filter with it.
    host_->setAddrFilter([mapped = mapped_](std::vector<libp2p::Multiaddr> a) {
      for (auto& m : mapped->get()) a.push_back(std::move(m));
      return dropBridgeAddrs(std::move(a));
    });
    punch_ = libp2p::dcutr::HolePunchService::start(host_, nullptr, options_.punch);
    if (!punch_)
      proclog::Logf("{} no TCP or QUIC transport, so no hole punching this run", options_.logTag);
    const auto ports = listenPorts(*host_);
    // The gateway search blocks within its discovery bound, so it runs on the blocking pool;
    // stop() waits for it.
    searching_ = true;
    // The flag is cleared and the waiters are notified under searchMu_, so a waiting stop() cannot
    // return, and let the object be destroyed, before the notify is done.
    boost::asio::post(pool_.executor(), [this, ports] {
      searchGateway(ports);
      std::lock_guard lock(searchMu_);
      searching_ = false;
      searchDone_.notify_all();
    });
    stopOnCancel_ = ctx_->onCancel([this] {
      if (punch_) punch_->stop();
      mapped_->set({});
    });
  }

  libp2p::dcutr::HolePunchService* holePunch() const override { return punch_.get(); }

  // True means that a gateway was found and a keeper is held, not that a port is mapped yet. After
  // stop() it gives false, as the keeper has been moved out.
  bool waitGatewaySearch() override {
    {
      std::unique_lock lock(searchMu_);
      searchDone_.wait(lock, [this] { return !searching_; });
    }
    std::lock_guard k(mu_);
    return keeper_ != nullptr;
  }

  std::vector<libp2p::Multiaddr> mappedAddrs() const override { return mapped_->get(); }

  void stop() override {
    // Dropped first, because the cancel callback refers to this object.
    stopOnCancel_.reset();
    if (punch_) punch_->stop();
    // Must come before the keeper is taken: a search still running could otherwise store a new one
    // afterwards.
    waitGatewaySearch();
    std::unique_ptr<nat::MappingKeeper> keeper;
    {
      std::lock_guard k(mu_);
      // Moving it out under the lock lets a second stop(), such as the destructor's, find nothing
      // to do, and the keeper is then stopped without holding mu_.
      keeper = std::move(keeper_);
    }
    if (keeper) keeper->stop();
    // Cleared after the keeper has been stopped, since its callback fills this same list.
    mapped_->set({});
  }

 private:
  // Runs on the pool. Each failure is logged and ends the search without a keeper, leaving hole
  // punching as it was.
  void searchGateway(std::pair<uint16_t, uint16_t> ports) {
    auto mapper = options_.discoverGateway(options_.discover);
    if (!mapper) {
      proclog::Logf("{} no port mapping this run: {}", options_.logTag,
                    proclog::Trunc(mapper.error().text));
      return;
    }
    auto ip = (*mapper)->externalAddress();
    if (!ip) {
      proclog::Logf("{} no port mapping this run: {}", options_.logTag,
                    proclog::Trunc(ip.error().text));
      return;
    }
    proclog::Logf("{} port mapping through {} ({})", options_.logTag, (*mapper)->method(), *ip);
    std::vector<std::pair<nat::Proto, uint16_t>> want;
    // A port of 0 means the host has no such listener, so nothing is requested for it.
    if (ports.first) want.emplace_back(nat::Proto::kTcp, ports.first);
    if (ports.second) want.emplace_back(nat::Proto::kUdp, ports.second);
    auto keeper = std::make_unique<nat::MappingKeeper>(
        std::move(*mapper), nat::MappingKeeper::Options{},
        [tag = options_.logTag](std::string_view line) { proclog::Logf("{} {}", tag, line); });
    std::lock_guard k(mu_);
    // The search may outlast the context; in that case the keeper is discarded without being
    // started.
    if (ctx_->cancelled()) return;
    // The callback holds the shared list and the external address rather than this object. Each
    // call replaces the whole list, so mappings no longer current drop out.
    keeper->start(ctx_, std::move(want),
                  [mapped = mapped_, ip = *ip](const std::vector<nat::Mapping>& current) {
                    mapped->set(addrsOf(ip, current));
                  });
    keeper_ = std::move(keeper);
  }

  const ContextPtr ctx_;
  const libp2p::HostPtr host_;
  // Held by reference, so the pool must outlive this object.
  BlockingPool& pool_;
  const ListenerReachOptions options_;
  // Shared with the host's address filter and the keeper's callback, so that it stays valid for
  // them even after this object is gone.
  std::shared_ptr<MappedAddrs> mapped_ = std::make_shared<MappedAddrs>();
  std::shared_ptr<libp2p::dcutr::HolePunchService> punch_;
  Context::Registration stopOnCancel_;
  std::mutex searchMu_;
  std::condition_variable searchDone_;
  bool searching_ = false;  // guarded by searchMu_ once started
  std::mutex mu_;
  std::unique_ptr<nat::MappingKeeper> keeper_;  // guarded by mu_
};

}  // namespace

// Returns while the gateway search may still be running; waitGatewaySearch() gives its outcome.
std::shared_ptr<ListenerReach> startListenerReach(ContextPtr ctx, const libp2p::HostPtr& host,
                                                  BlockingPool& pool,
                                                  ListenerReachOptions options) {
  auto r = std::make_shared<Reach>(std::move(ctx), host, pool, std::move(options));
  r->start();
  return r;
}

}  // namespace zv::node
