// The channel engine (`zarvaneChannels`): runs the dialer inside the listener process and
// keeps it aimed at one peer, the peer of the conversation the user has open. The dialer's
// paths then connect to that peer over every configured channel and measure them; the
// engine answers which channel carries a stream to that peer in a direction (streamTo), and
// puts the listener's chat and file handlers on every path host.
//
// It starts once (start()) and stays off, with one log line, when the channels list is
// empty, "none" or "off", when the listener host has no key to sign with, or when a path
// cannot be built (one unknown name switches the whole engine off). It signs its
// authorisation handshakes as this machine, with the listener host's key.
//
// Its background work (the dialer's, the aim refresh every 5 s) runs in task groups under the
// one it is given; destroying the engine stops and joins them and closes the path hosts.
// focus, focused, channelFor and streamTo may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/channels/channel_choice.h"
#include "client/channels/keep_warm.h"
#include "client/channels/rate_book.h"
#include "client/dialer/dialer_app.h"
#include "client/machines/known_machines.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/runtime/blocking_pool.h"
#include "core/runtime/task_group.h"
#include "core/statedir/state_paths.h"
#include "core/wire/signal_records.h"
#include "libp2p/host/host.h"

namespace zv::channels {

inline constexpr std::string_view kDefaultChannels = "relay-wss,nat-wss,nat,lan";
inline constexpr std::chrono::seconds kAimRefreshEvery{5};
inline constexpr std::chrono::seconds kEnsureAddrsLimit{15};

struct EngineParams {
  std::string signal, web, tenant, region;
  std::string channels{kDefaultChannels};
};

// What the engine needs from the rest of the program.
struct EngineDeps {
  libp2p::HostPtr host;  // the listener host (required)
  Clock* clock = nullptr;
  StatePaths paths = StatePaths::system();
  TaskGroup* tasks = nullptr;        // required
  BlockingPool* blocking = nullptr;  // required
  dialer::AddrRules addrs;           // empty rules: the address classes (p2p/base/addr_classes.h)
  // Empty hooks: the engine's own known-machine and removed stores, which the listings and
  // the handshake's removal answers fill.
  dialer::MachineMemory machines;
  dialer::zvRelayBook* relayMemory = nullptr;
  presence::WebGet webGet;           // empty: the program's HTTP client
  dialer::PathHostFactory makeHost;  // empty: the real path hosts
  // Installs the listener's chat and file handlers on a path host; `path` is the path's name.
  std::function<void(libp2p::Host& pathHost, const std::string& path)> installHandlers;
  // Counts the bytes of the paths' probe streams (may be empty).
  p2p::PeerBytes countBytes;
  // Asks the signal where a peer is when the listener host knows no address for it.
  std::function<libp2p::Task<void>(ContextPtr ctx, libp2p::PeerId peer)> ensureAddrs;
  // The past speed-test results (newest first), for the measured choice.
  std::function<std::vector<RateRecord>()> history;
  // The peers of the chat lines, oldest first, for keep-warm (may be empty).
  std::function<std::vector<std::string>()> linePeers;
  // The dialer side of the authorisation handshake: the AuthDialer's options besides the
  // identity (labels, the removed-machines note, events); the engine fills the identity.
  authnet::AuthDialer::Options auth;
};

// One channel's state for listings: the path's note and measurements, whether it is active
// now, the relay it goes through and its probe streams.
struct ChannelState {
  std::string name;
  std::string note;
  bool active = false;
  double up = 0, down = 0;  // measured, MiB/s
  WallTime measuredAt{};
  bool remembered = false;
  std::string relay;  // the relay it reaches the aimed listener through ("" when none)
  std::vector<dialer::streamStat::Fields> streams;
};

class zarvaneChannels {
 public:
  // Null when the engine stays off (the reason is logged).
  static std::unique_ptr<zarvaneChannels> start(EngineDeps deps, EngineParams params);
  ~zarvaneChannels();
  zarvaneChannels(const zarvaneChannels&) = delete;
  zarvaneChannels& operator=(const zarvaneChannels&) = delete;

  // Aims at a peer (base58 id), or at no one with "" or this machine's own id.
  void focus(const std::string& peer);
  std::string focused() const;

  // The channel for a direction ("up", "down" or ""), "" when none can be used.
  std::string channelFor(std::string_view direction) const;
  // A stream to `peer` over the channel for `direction`: only for the aimed peer, never an
  // error (nullopt means: use the listener host). The second value is the channel name.
  libp2p::Task<std::optional<std::pair<libp2p::StreamPtr, std::string>>> streamTo(
      ContextPtr ctx, std::string peer, std::string direction, std::vector<std::string> protocols);

  // Every configured channel and whether it is active now.
  std::vector<std::pair<std::string, bool>> activeChannelSet() const;
  // The measured rates toward the aimed listener; nullopt when none is aimed.
  std::optional<std::map<std::string, dirRate>> measuredRates(std::string_view direction,
                                                              WallTime now) const;
  std::vector<ChannelState> channels() const;

  Picks picks() const;
  // Pins `channel` ("" for automatic) for "up", "down" or "" (every direction).
  void pick(std::string_view direction, std::string channel);
  // applyChannelPick under the picks lock: the picks after the change, or why not.
  Result<Picks> applyPick(std::string_view name, std::string_view direction);
  // "relay", "direct" or "" (anything else reads as ""); a real mode clears the three pins.
  void setMode(std::string mode);

  // The relay round trips and leg speeds listeners report, from the listener side's listings.
  void learnRelayLegs(const std::vector<wire::RegistryListEntry>& entries);

  // --- remembered rates (rate_book.h), toward the aimed listener ---------------------------
  // The connection a channel's rate is measured over; empty without one.
  ChannelLink channelLinkOf(std::string_view name) const;
  // Shows the remembered rate on every channel without a live one.
  void seedRememberedChannels(const std::string& peer);
  bool seedRememberedChannel(const std::string& peer, std::string_view name);
  std::optional<zvRateNote> keepLastChannelRate(const std::string& peer, std::string_view name);
  void rememberChannelRate(const std::string& peer, std::string_view name);
  bool channelRemembered(std::string_view name) const;
  std::int64_t channelMeasuredAgo(std::string_view name) const;

  // One keep-warm pass (the engine runs one every 45 s).
  libp2p::Task<void> warmOnce(ContextPtr ctx);
  zvWarm& warm() { return warm_; }

  dialer::dialerApp& dialer() { return *app_; }
  const dialer::dialerApp& dialer() const { return *app_; }
  Clock& clock() const { return *clock_; }

 private:
  zarvaneChannels() = default;
  libp2p::Task<void> refreshAim(ContextPtr ctx);
  libp2p::Task<void> warmPath(ContextPtr ctx, dialer::pathChannel& path, libp2p::PeerId peer,
                              std::vector<libp2p::Multiaddr> addrs, WallTime now);

  EngineDeps deps_;
  Clock* clock_ = nullptr;
  std::unique_ptr<TaskGroup> tasks_;
  std::shared_ptr<authnet::AuthDialer> auth_;
  // What the dialer remembers of listeners between listings (bounded, swept after each one).
  std::shared_ptr<machines::knownMachineStore> known_;
  std::shared_ptr<machines::removedStore> removed_;
  std::unique_ptr<dialer::dialerApp> app_;

  mutable std::mutex mu_;
  std::string target_;  // guarded by mu_

  mutable std::mutex picksMu_;
  Picks picks_;  // guarded by picksMu_

  std::unique_ptr<zvRateBook> rates_;
  zvWarm warm_;
};

// zvDialToDir's channel road: the stream over the engine's channel when there is an engine
// and it has one for the peer and direction; nullopt otherwise (open on the listener host).
libp2p::Task<std::optional<std::pair<libp2p::StreamPtr, std::string>>> streamViaEngine(
    zarvaneChannels* engine, ContextPtr ctx, std::string peer, std::string direction,
    std::vector<std::string> protocols);

}  // namespace zv::channels
