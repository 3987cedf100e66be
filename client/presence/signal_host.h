// The signal loop's collaborators on a real libp2p host: the registry link (one stream per
// exchange), the relay network of the reservation table (the circuit relay v2 client), and
// the loop's dependencies (discovery, connecting, the register facts, the waits).
//
// Their methods block the calling thread while the work runs on the host's executor, so
// they are called from the signal loop's own thread, never from an executor thread.
// registryExchange() is the same exchange as a coroutine, for the pool's own tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/presence/registry_exchange.h"
#include "client/presence/relay_holds.h"
#include "client/presence/signal_loop.h"
#include "core/base/context.h"
#include "libp2p/host/host.h"
#include "libp2p/relay/client.h"

namespace zv::presence {

class HostRegistryLink : public RegistryLink {
 public:
  // `ctx` (may be null) ends the wait of a registration early; the goodbye ignores it.
  explicit HostRegistryLink(libp2p::HostPtr host, ContextPtr ctx = nullptr)
      : host_(std::move(host)), ctx_(std::move(ctx)) {}
  Result<wire::RegistryResp> exchange(const PeerAddrs& signal, const wire::RegistryReq& req,
                                      std::chrono::seconds limit, bool allowLimited) override;
  Status sendIgnoringReply(const PeerAddrs& signal, const wire::RegistryReq& req,
                           std::chrono::seconds limit, bool allowLimited) override;

 private:
  libp2p::HostPtr host_;
  ContextPtr ctx_;
};

// One registry exchange on a fresh stream to the signal (dialled when not connected), all
// within `limit`: the decoded reply, or the error of the stream or of the decoding.
libp2p::Task<Result<wire::RegistryResp>> registryExchange(libp2p::HostPtr host, PeerAddrs signal,
                                                          wire::RegistryReq req,
                                                          std::chrono::seconds limit,
                                                          bool allowLimited);

// The kind of the open connections to a peer: "QUIC/UDP", "TCP" or "unknown".
std::string relayLegTransport(const libp2p::Host& host, const libp2p::PeerId& peer);

class HostRelayNet : public RelayNet {
 public:
  // `ctx` (may be null) ends the waits early when it ends.
  HostRelayNet(libp2p::HostPtr host, std::shared_ptr<libp2p::relay::Client> client,
               ContextPtr ctx = nullptr)
      : host_(std::move(host)), client_(std::move(client)), ctx_(std::move(ctx)) {}
  Status connect(const PeerAddrs& relay, SteadyClock::time_point deadline) override;
  Result<WallClock::time_point> reserve(const PeerAddrs& relay,
                                        SteadyClock::time_point deadline) override;
  std::string legTransport(const libp2p::PeerId& relay) override;

 private:
  libp2p::HostPtr host_;
  std::shared_ptr<libp2p::relay::Client> client_;
  ContextPtr ctx_;
};

// Connects to a peer with its plain TCP addresses first, then with all of them. The wait
// ends early with kCancelled when ctx (may be null) ends.
Status connectTCPFirst(const libp2p::HostPtr& host, const PeerAddrs& peer,
                       SteadyClock::time_point deadline, const ContextPtr& ctx = nullptr);

class HostLoopDeps : public SignalLoopDeps {
 public:
  struct Config {
    std::string signalFlag, webURL;
    std::function<std::string()> room;         // the current circle id
    std::function<std::string()> machineName;  // may give a blank
    std::string os;                            // describeOS
    // The account assertion registrations carry (may be empty: none).
    std::function<std::optional<wire::AccountAssert>()> assertion;
    // Where the reply's roster goes after a registration that carried an assertion.
    std::function<void(const std::vector<wire::RosterEntry>&)> putRoster;
    // Told of every registration's reply (null when it failed).
    std::function<void(const wire::RegistryResp*)> noteWarning;
  };
  HostLoopDeps(libp2p::HostPtr host, Config cfg, ContextPtr ctx, WakeChannel& regWake,
               SignalFacts& facts);

  Result<Resolved> discover() override;
  std::string signalVersion() override;
  std::vector<libp2p::Multiaddr> publicAddrs(const std::vector<libp2p::Multiaddr>& a) override;
  bool connected(const libp2p::PeerId& peer) override;
  Status connect(const PeerAddrs& signal, std::chrono::seconds limit) override;
  std::string onConnected(const PeerAddrs& signal) override;
  RegisterFacts registerFacts() override;
  const RegisterSinks& registerSinks() override { return sinks_; }
  void noteSignalWarning(const wire::RegistryResp* r) override {
    if (cfg_.noteWarning) cfg_.noteWarning(r);
  }
  WakeChannel::WaitEnd wait(std::chrono::seconds d, bool wakeable) override;
  WallClock::time_point now() override { return WallClock::now(); }

  RegisterSinks& sinks() { return sinks_; }

 private:
  libp2p::HostPtr host_;
  const Config cfg_;
  ContextPtr ctx_;
  WakeChannel& regWake_;
  SignalFacts& facts_;
  RegisterSinks sinks_;
};

}  // namespace zv::presence
