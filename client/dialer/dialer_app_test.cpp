// The dialer on loopback: path set-up and keys, the listener choice, and one relay path
// through a real relay to a listener that answers probes and the handshake.
#include "client/dialer/dialer_app.h"

#include <gtest/gtest.h>

#include <atomic>

#include "client/access/auth_records.h"
#include "client/authnet/stream_json.h"
#include "client/dialer/path_names.h"
#include "client/measure/measure_handlers.h"
#include "core/proclog/proclog.h"
#include "core/runtime/runtime.h"
#include "core/testing/eventually.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/hop.h"
#include "libp2p/testing/hosts.h"
#include "p2p/base/handler_table.h"
#include "tests/support/files.h"

namespace zv::dialer {
namespace {

using namespace std::chrono_literals;
using zv::test::eventually;

// Log lines added since `after`.
std::vector<std::string> linesSince(std::uint64_t after) {
  // Reads what the log tail holds from the mark `after` onwards, so a test takes its mark with
  // logMark() before the step it checks. The tail is reached through a global accessor, and
  // without a mark the lines of earlier steps would be counted too.
  std::vector<std::string> out;
  for (const auto& l : proclog::Tail().Since(after, 0).lines) out.push_back(l.text);
  return out;
}
// The cursor behind the newest line: passing it to linesSince() later yields just what was logged
// in between.
std::uint64_t logMark() { return proclog::Tail().Since(0, 1).next; }
int countStarting(const std::vector<std::string>& lines, std::string_view prefix) {
  int n = 0;
  // rfind with position 0 can match only at the very start, so a line that merely contains the
  // prefix further on adds 0.
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}
bool anyStarting(std::uint64_t after, std::string_view prefix) {
  return countStarting(linesSince(after), prefix) > 0;
}

// Each text must be a valid multiaddr, since value() is taken without looking at the error.
PeerAddrs peerAt(const libp2p::PeerId& id, std::vector<std::string> addrs) {
  PeerAddrs p{id, {}};
  for (const auto& a : addrs) p.addrs.push_back(libp2p::Multiaddr::parse(a).value());
  return p;
}

// State shared by the dialers of one test. The scratch folder outlives each dialer, so a second
// make() in the same test finds the key files of the first. Derived fixtures must fill machines_,
// addrs_ and auth_ before they call make(), because it hands over their values at that moment.
class DialerFixture : public ::testing::Test {
 protected:
  std::unique_ptr<dialerApp> make(std::string list, PathHostFactory factory = {}) {
    DialerDeps d;
    d.control = control_;
    d.paths = StatePaths::inFolder(dir_.path().string());
    // The dialer gets plain pointers into rt_, so it has to be destroyed before the runtime. A
    // dialer held by a derived fixture is, since derived members go before base members.
    d.tasks = &rt_.tasks();
    d.blocking = &rt_.blocking();
    d.machines = machines_;
    d.makeHost = std::move(factory);
    d.addrs = addrs_;
    d.auth = auth_;
    dialerConfig cfg;
    cfg.pathList = std::move(list);
    return std::make_unique<dialerApp>(std::move(d), std::move(cfg));
  }

  // Destruction runs upwards through this list: the hosts go before the runtime, and the folder
  // with the key files goes last.
  test::ScratchDir dir_{"dialer"};
  Runtime rt_{2};
  libp2p::test::LoopbackHosts net_;
  libp2p::HostPtr control_ = net_.make();
  MachineMemory machines_;
  AddrRules addrs_;
  std::shared_ptr<authnet::AuthDialer> auth_;
};

TEST_F(DialerFixture, PathsComeFromTheListWithTheirProbeSlotsAndKeepTheirKeys) {
  // The list mixes stray blanks, an alias and a repeat: the names are trimmed, "holepunch" becomes
  // "nat", the second relay-tcp is dropped, and the order of first mention is kept.
  auto d = make(" relay-tcp , lan,holepunch,relay-tcp");
  ASSERT_TRUE(d->setupPaths());
  EXPECT_EQ(d->pathNames(), (std::vector<std::string>{"relay-tcp", "lan", "nat"}));
  EXPECT_EQ(d->path("lan")->streams().at(0)->id(), "lan-1");
  EXPECT_EQ(d->path("lan")->getNote(), "starting");
  const auto lanId = d->path("lan")->host()->id();
  // The first dialer is gone before the next one opens the same folder, so the equal peer id below
  // can only come from the key file and not from a live host.
  d.reset();

  auto again = make("lan");
  ASSERT_TRUE(again->setupPaths());
  EXPECT_EQ(again->path("lan")->host()->id(), lanId) << "the key file keeps the peer id";
  again.reset();

  // Without its key file the path gets a new identity, and the log says so. The mark is taken
  // before set-up because the line is written during it.
  std::filesystem::remove(dir_.path() / "path-lan.key");
  const auto mark = logMark();
  auto fresh = make("lan");
  ASSERT_TRUE(fresh->setupPaths());
  EXPECT_NE(fresh->path("lan")->host()->id(), lanId);
  EXPECT_TRUE(anyStarting(mark, "[zarvane] no identity key at "));
}

TEST_F(DialerFixture, AnUnknownNameOrAnEmptyListFailsTheSetUp) {
  // The good name comes first on purpose: lan is already set up when "bogus" fails, and it stays
  // in pathNames() after the error.
  auto d = make("lan,bogus");
  auto st = d->setupPaths();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "cannot create \"bogus\" path host: unknown path \"bogus\" (valid: relay-wss, "
            "relay-tcp, relay-udp, nat-wss, nat, lan; aliases: relay, holepunch)");
  EXPECT_EQ(d->pathNames(), (std::vector<std::string>{"lan"}));

  // Blanks and commas leave no name at all. The error quotes the list as it was given, not the
  // trimmed form.
  auto none = make(" , ,");
  st = none->setupPaths();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "no valid paths in -paths \" , ,\"");
}

// Drives applyListenerChoice() directly, without setupPaths() or start(), so each result can be
// checked right after the call instead of being polled for.
class ListenerChoice : public DialerFixture {
 protected:
  void SetUp() override {
    // Both callbacks capture the fixture and look at removed_ and remembered_ when they are
    // called. A test can therefore change either one after d_ was built, though the callbacks
    // themselves must be in place before make().
    machines_.removed = [this](const std::string& id) { return removed_.count(id) > 0; };
    machines_.addrInfoOf =
        [this](const std::string& id) -> std::optional<std::pair<PeerAddrs, std::string>> {
      if (id != remembered_.id.toBase58()) return std::nullopt;
      return std::make_pair(remembered_, std::string("kitchen"));
    };
    d_ = make("lan");
  }
  // Builds a listed entry whose addresses differ only by port: entry(b_, 2) has ports 4000 and
  // 4001. The address block is reserved for documentation, and just the number of addresses
  // matters here.
  activeListenerEntry entry(const libp2p::PeerId& id, int addrs) {
    activeListenerEntry e;
    e.Info.id = id;
    for (int i = 0; i < addrs; ++i) {
      e.Info.addrs.push_back(
          libp2p::Multiaddr::parse("/ip4/192.0.2.1/tcp/" + std::to_string(4000 + i)).value());
    }
    return e;
  }

  std::set<std::string> removed_;
  PeerAddrs remembered_;
  std::unique_ptr<dialerApp> d_;
  // Real hosts are made only to get three distinct, well-formed peer ids.
  libp2p::PeerId a_ = net_.make()->id(), b_ = net_.make()->id(), c_ = net_.make()->id();
};

TEST_F(ListenerChoice, WithoutAPinTheFirstListedThatIsNeitherThisMachineNorRemovedIsAimed) {
  removed_.insert(a_.toBase58());
  const auto mark = logMark();
  d_->applyListenerChoice({});
  EXPECT_TRUE(linesSince(mark).empty()) << "nothing listed, nothing aimed, nothing said";

  // The wake token is fetched before each choice, because a choice cancels the token that was
  // current at that time. One that is already cancelled could not show a second wake.
  auto wake = d_->listenerWakeChan();
  // Walked in order: the first entry is this machine, a_ is removed, b_ is the first that
  // qualifies, and c_ is not reached.
  d_->applyListenerChoice({entry(control_->id(), 1), entry(a_, 1), entry(b_, 2), entry(c_, 1)});
  EXPECT_EQ(d_->currentListenerIDString(), b_.toBase58());
  EXPECT_TRUE(wake->cancelled());
  auto lines = linesSince(mark);
  EXPECT_EQ(countStarting(lines, "[dialer] latest listener: " + b_.toBase58() + " (2 addrs)"), 1);
  EXPECT_EQ(countStarting(lines, "[dialer] listener changed"), 0)
      << "the first choice is no change";

  // The same listener with another number of addresses wakes the paths, quietly.
  const auto mark2 = logMark();
  wake = d_->listenerWakeChan();
  d_->applyListenerChoice({entry(b_, 3)});
  EXPECT_TRUE(wake->cancelled());
  EXPECT_EQ(d_->currentListener()->addrs.size(), 3u);
  // Three addresses again, so nothing differs from the last choice and the fresh token stays
  // uncancelled. Waking here would disturb the paths on every cycle for no reason.
  wake = d_->listenerWakeChan();
  d_->applyListenerChoice({entry(b_, 3)});
  EXPECT_FALSE(wake->cancelled());
  EXPECT_EQ(countStarting(linesSince(mark2), "[dialer] latest listener"), 0);

  // Another listener first in the list: a change.
  d_->applyListenerChoice({entry(c_, 1), entry(b_, 3)});
  // Counting from mark2 covers both b_ choices as well, so the single line proves that a new
  // address count is not reported as a change of listener.
  EXPECT_EQ(countStarting(linesSince(mark2), "[dialer] listener changed from "), 1);
}

TEST_F(ListenerChoice, APinnedListenerIsAimedEvenWhenUnlistedAndARemovalUnpinsIt) {
  // The remembered address appears in no listed entry, so finding it on the aimed listener shows
  // that it came from addrInfoOf and not from the list.
  remembered_ = peerAt(a_, {"/ip4/192.0.2.7/tcp/4101"});
  d_->setPreferredListener(a_.toBase58());
  const auto mark = logMark();
  // Only b_ is listed, yet the pin on a_ wins. The label "kitchen" comes along with the remembered
  // addresses.
  d_->applyListenerChoice({entry(b_, 1)});
  ASSERT_TRUE(d_->currentListener());
  EXPECT_EQ(d_->currentListener()->id, a_);
  EXPECT_EQ(d_->currentListener()->addrs, remembered_.addrs);
  EXPECT_EQ(d_->listenerState().Snapshot().label, "kitchen");
  d_->applyListenerChoice({entry(b_, 1)});
  EXPECT_EQ(countStarting(linesSince(mark), "[dialer] pinned listener "), 2)
      << "said on every cycle";

  // A pinned machine nothing is remembered of is aimed by its bare id.
  d_->setPreferredListener(c_.toBase58());
  // remembered_ still describes a_, so addrInfoOf returns nothing for c_. The list is empty too,
  // which leaves the id as the only thing known.
  d_->applyListenerChoice({});
  EXPECT_EQ(d_->currentListener()->id, c_);
  EXPECT_TRUE(d_->currentListener()->addrs.empty());

  // The removal is noticed at the next choice. That one call clears the pin and then goes on to
  // the unpinned rule, which picks b_, so no cycle is spent without a listener.
  removed_.insert(c_.toBase58());
  d_->applyListenerChoice({entry(b_, 1)});
  EXPECT_EQ(d_->preferredListenerID(), "");
  EXPECT_EQ(d_->currentListener()->id, b_);
  EXPECT_TRUE(anyStarting(mark, "[dialer] " + std::string(shortPeer(c_.toBase58())) +
                                    " has removed this device; unpinning it"));
}

// A relay and a listener that holds a reservation on it, answers data probes and counts
// authorisation handshakes (accepting each).
class RelayedListener : public DialerFixture {
 protected:
  void SetUp() override {
    relay_ = net_.listening();
    // The relay sets no limit on relayed connections, so none can end a test early.
    hop_ = libp2p::relay::HopService::start(relay_, {.limit = std::nullopt});
    listener_ = net_.listening();
    p2p::installRows(*listener_, measure::measureStreamRows(answerer_));
    for (auto proto : {access::kAuthProtocolV2}) {
      listener_->setStreamHandler(std::string(proto),
                                  [this](libp2p::StreamPtr s) -> libp2p::Task<void> {
                                    // Counted before the reply is sent, so once the dialer knows
                                    // it is authorised the number is already up to date. The
                                    // handler runs on the runtime's threads while the test reads
                                    // the count, hence the atomic.
                                    ++handshakes_;
                                    (void)co_await authnet::readJsonValue(*s);
                                    (void)co_await authnet::writeText(
                                        *s, "{\"ok\":true,\"user_id\":\"u\"}\n");
                                    s->close();
                                  },
                                  {.allowLimited = true});
    }
    listenerRelay_ = libp2p::relay::Client::attach(listener_);
    // The reservation must be held before a dialer can reach the listener through the relay, so
    // the set-up waits for it here and takes the circuit addresses from its result.
    auto r = net_.run(
        listenerRelay_->reserve(relay_->id(), relay_->listenAddrs(), libp2p::Clock::now() + 10s));
    ASSERT_TRUE(r) << r.error().text;
    for (const auto& a : libp2p::relay::circuitAddrsOf(*r)) circuits_.push_back(a.toString());
    ASSERT_FALSE(circuits_.empty());
    // The relay path dials the circuits whose leg is plain TCP.
    addrs_.dialAddrs = [](std::string_view path, const PeerAddrs& l) {
      std::vector<libp2p::Multiaddr> out;
      for (const auto& a : l.addrs) {
        const auto t = a.toString();
        if (path == "relay-tcp" && t.find("/p2p-circuit") != std::string::npos &&
            t.find("/ws") == std::string::npos && t.find("/quic") == std::string::npos) {
          out.push_back(a);
        }
      }
      return out;
    };
    authnet::AuthDialer::Options o;
    o.identity = libp2p::PrivateKey::generateEd25519().value();
    // Set before any test calls make(), which passes auth_ on. A dialer made earlier would have no
    // means to prove itself.
    auth_ = std::make_shared<authnet::AuthDialer>(std::move(o));
  }
  // The listener's handlers use answerer_ and handshakes_, and a probe handler can still be
  // running when the dialer is gone: the hosts close and the pool is joined before the
  // members go.
  void TearDown() override {
    // The dialer goes first, while the relay and the listener are still up, so its tasks do not
    // run on against hosts that are closing.
    d_.reset();
    if (hop_) hop_->stop();
    net_.close();
  }

  // The listener as the signal would list it, reachable by circuit addresses only. A connection in
  // these tests therefore has to pass through the relay.
  activeListenerEntry listed() {
    activeListenerEntry e;
    e.Info = peerAt(listener_->id(), circuits_);
    return e;
  }

  libp2p::HostPtr relay_, listener_;
  std::shared_ptr<libp2p::relay::HopService> hop_;
  std::shared_ptr<libp2p::relay::Client> listenerRelay_;
  measure::measureAnswerer answerer_;
  std::vector<std::string> circuits_;
  std::atomic<int> handshakes_{0};
  std::unique_ptr<dialerApp> d_;
};

TEST_F(RelayedListener, TheRelayPathConnectsThroughTheCircuitAndProbesOverIt) {
  d_ = make("relay-tcp");
  ASSERT_TRUE(d_->setupPaths());
  // Taken after set-up and before start(), so the connect, stream and probe lines all fall behind
  // it.
  const auto mark = logMark();
  d_->start();
  d_->startAuthWarmup();
  d_->applyListenerChoice({listed()});

  const std::string connected = "[dialer] path relay-tcp connected to listener via ";
  // Dialing and probing run on background tasks, so the log is polled with a generous limit
  // instead of being read once.
  ASSERT_TRUE(eventually([&] { return anyStarting(mark, connected); }, 20s));
  for (const auto& l : linesSince(mark)) {
    if (l.rfind(connected, 0) == 0) {
      EXPECT_NE(l.find("/p2p-circuit/"), std::string::npos) << l;
    }
  }
  ASSERT_TRUE(eventually(
      [&] { return anyStarting(mark, "[probe] path=relay-tcp/tcp stream=relay-tcp-1 round=1 "); },
      20s));
  // No wait is needed: a finished probe round means that its stream was opened earlier.
  EXPECT_TRUE(anyStarting(mark, "[dialer] stream relay-tcp-1 opened over "));
  auto active = d_->activePaths();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]->name(), "relay-tcp");
  // The value is the relay's id, not the listener's: it names the hop that the live connection
  // runs through.
  EXPECT_EQ(d_->liveRelayByChannel().at("relay-tcp"), relay_->id().toBase58());
  EXPECT_EQ(d_->path("relay-tcp")->streams()[0]->snapshot().state, "active");

  // Chosen by the signal's list, not by the user: no handshake ahead of time.
  ASSERT_TRUE(eventually([&] {
    return anyStarting(mark, "[dialer] " + std::string(shortPeer(listener_->id().toBase58())) +
                                 " was picked from the signal's list, not by you");
  }));
  // Zero is meaningful only after the line above was seen, since it shows that the warm-up had its
  // turn and declined. It also shows that the probes so far needed no handshake.
  EXPECT_EQ(handshakes_.load(), 0);
  // Picked by the user: proved over the relay path at once.
  d_->setPreferredListener(listener_->id().toBase58());
  // The pin alone is just stored, so the waiting tasks are woken to look at it now.
  d_->wakeListenerWatchers();
  ASSERT_TRUE(eventually(
      [&] {
        return anyStarting(mark, "[dialer] authorised on relay-tcp ahead of the first transfer");
      },
      20s));
  EXPECT_EQ(handshakes_.load(), 1);
}

TEST_F(RelayedListener, OpeningAStreamProvesFirstUnlessTheProtocolIsExempt) {
  d_ = make("relay-tcp");
  ASSERT_TRUE(d_->setupPaths());
  // The authorisation warm-up is not started here, so a handshake counted below can come only from
  // openPathStream().
  d_->start();
  d_->applyListenerChoice({listed()});
  // Streams are opened on a live connection, so the path has to be up first.
  ASSERT_TRUE(eventually([&] { return d_->activePaths().size() == 1; }, 20s));

  auto ctx = Context::root();
  // This dialer was made with relay-tcp alone, so asking for lan fails with an error that names
  // the path.
  auto missing = net_.run(d_->openPathStream(ctx, "lan", listener_->id(), "zarvane",
                                             {std::string(measure::kDataProtocolV2)}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "LAN path missing");

  // The data probe protocol is exempt: the stream opens and the count stays at 0.
  auto probe = net_.run(d_->openPathStream(ctx, "relay-tcp", listener_->id(), "zarvane",
                                           {std::string(measure::kDataProtocolV2)}));
  ASSERT_TRUE(probe) << probe.error().text;
  EXPECT_EQ(handshakes_.load(), 0);
  (*probe)->reset();

  // Any protocol outside the exemption will do. The handler closes at once, because only the
  // opening matters.
  listener_->setStreamHandler("/halvik/chat/1.0.0",
                              [](libp2p::StreamPtr s) -> libp2p::Task<void> {
                                s->close();
                                co_return;
                              },
                              {.allowLimited = true});
  auto chat = net_.run(
      d_->openPathStream(ctx, "relay-tcp", listener_->id(), "zarvane", {"/halvik/chat/1.0.0"}));
  ASSERT_TRUE(chat) << chat.error().text;
  // Exactly one: the proof was made before the chat stream was handed out.
  EXPECT_EQ(handshakes_.load(), 1);
}

// Two relays, a listener holding a reservation on each, and the relay path moving to the one
// whose round trips (the dialer's plus the listener's) are clearly lower.
class TwoRelays : public DialerFixture {
 protected:
  void SetUp() override {
    listener_ = net_.listening();
    p2p::installRows(*listener_, measure::measureStreamRows(answerer_));
    listenerRelay_ = libp2p::relay::Client::attach(listener_);
    // Relay 0 is reserved first, so its circuits stand first in listed_. With equal round trips
    // that order decides which relay is used.
    for (int i = 0; i < 2; ++i) {
      relay_[i] = net_.listening();
      hop_[i] = libp2p::relay::HopService::start(relay_[i], {.limit = std::nullopt});
      auto r = net_.run(listenerRelay_->reserve(relay_[i]->id(), relay_[i]->listenAddrs(),
                                                libp2p::Clock::now() + 10s));
      ASSERT_TRUE(r) << r.error().text;
      for (const auto& a : libp2p::relay::circuitAddrsOf(*r)) listed_.Info.addrs.push_back(a);
    }
    listed_.Info.id = listener_->id();
    // Both relays' circuits are offered whatever the path, so the choice between them is left to
    // the dialer.
    addrs_.dialAddrs = [](std::string_view, const PeerAddrs& l) { return l.addrs; };
  }
  void TearDown() override {
    d_.reset();
    for (auto& h : hop_) {
      // TearDown also runs when an assertion in SetUp failed, and then the second hop may not have
      // been started.
      if (h) h->stop();
    }
    net_.close();  // the listener's probe handlers use answerer_ (see RelayedListener)
  }
  std::string relayId(int i) const { return relay_[i]->id().toBase58(); }
  // The dialer's and the listener's round trips to each relay.
  void roundTrips(int dialer0, int listener0, int dialer1, int listener1) {
    // A relay is judged by the sum of both legs: roundTrips(50, 80, 30, 30) gives relay 0 a total
    // of 130 ms and relay 1 a total of 60 ms.
    auto& k = d_->relays();
    k.probes().set(relayId(0), dialer0);
    k.probes().set(relayId(1), dialer1);
    d_->noteRelayLegs(listener_->id().toBase58(),
                      {{relayId(0), listener0}, {relayId(1), listener1}}, {});
  }
  std::string liveRelay() {
    auto live = d_->liveRelayByChannel();
    auto it = live.find("relay-tcp");
    // Empty while the path has no live relay, so polling can start before the first connection.
    return it == live.end() ? "" : it->second;
  }
  int moves(std::uint64_t mark) {
    return countStarting(linesSince(mark), "[dialer] path relay-tcp is on relay ");
  }

  libp2p::HostPtr listener_, relay_[2];
  std::shared_ptr<libp2p::relay::HopService> hop_[2];
  std::shared_ptr<libp2p::relay::Client> listenerRelay_;
  measure::measureAnswerer answerer_;
  activeListenerEntry listed_;
  ManualClock clock_;  // the dialer's tasks read it until TearDown: declared before d_
  std::unique_ptr<dialerApp> d_;
};

TEST_F(TwoRelays, TheRelayPathMovesToAClearlyNearerRelayAtMostOnceInFiveMinutes) {
  ManualClock& clock = clock_;
  {
    // Built by hand because make() passes no clock. With the manual one, five minutes go by
    // without waiting.
    DialerDeps d;
    d.control = control_;
    d.clock = &clock;
    d.paths = StatePaths::inFolder(dir_.path().string());
    d.tasks = &rt_.tasks();
    d.blocking = &rt_.blocking();
    d.addrs = addrs_;
    dialerConfig cfg;
    cfg.pathList = "relay-tcp";
    d_ = std::make_unique<dialerApp>(std::move(d), std::move(cfg));
  }
  d_->relays().relays().setKnown({{{relay_[0]->id(), relay_[0]->listenAddrs()}, ""},
                                  {{relay_[1]->id(), relay_[1]->listenAddrs()}, ""}});
  ASSERT_TRUE(d_->setupPaths());
  roundTrips(50, 50, 50, 50);  // equal: the listed order holds
  d_->start();
  d_->applyListenerChoice({listed_});
  ASSERT_TRUE(eventually([&] { return liveRelay() == relayId(0); }, 20s));

  // Relay 1 gets nearer: 60 ms against 130 ms, and 60 x 1.3 is below 130.
  const auto mark = logMark();
  roundTrips(50, 80, 30, 30);
  auto& path = *d_->path("relay-tcp");
  d_->enforceRelayPreference(path, listed_.Info);
  // The wake lets the path act on the new preference now. The move itself happens in the
  // background, so the live relay is polled.
  d_->wakeListenerWatchers();
  ASSERT_TRUE(eventually([&] { return liveRelay() == relayId(1); }, 20s));
  EXPECT_EQ(moves(mark), 1);

  // Relay 0 gets nearer in turn: no second move within 300 s of the first.
  roundTrips(5, 5, 50, 80);
  // Totals are now 10 ms for relay 0 and 130 ms for relay 1. The gain is beyond doubt, so only the
  // time since the last move can hold it back.
  d_->enforceRelayPreference(path, listed_.Info);
  clock.advance(299s);
  d_->enforceRelayPreference(path, listed_.Info);
  EXPECT_EQ(moves(mark), 1);
  EXPECT_EQ(liveRelay(), relayId(1));
  // This makes exactly 300 s since the first move, as the clock stood still until the 299 s step.
  // The limit itself already permits a move.
  clock.advance(1s);
  d_->enforceRelayPreference(path, listed_.Info);
  d_->wakeListenerWatchers();
  ASSERT_TRUE(eventually([&] { return liveRelay() == relayId(0); }, 20s));
  EXPECT_EQ(moves(mark), 2);

  // 130 ms against 100 ms is not clearly nearer (100 x 1.3 is not below 130).
  clock.advance(301s);
  // More than 300 s have passed again, so the missing move can only be due to the margin.
  roundTrips(65, 65, 50, 50);
  d_->enforceRelayPreference(path, listed_.Info);
  EXPECT_EQ(moves(mark), 2);
}

TEST_F(TwoRelays, RelayProbesMeasureTheTcpConnectOfEachKnownRelay) {
  d_ = make("relay-tcp");
  // Relay 1 is announced under a loopback port where nothing is expected to listen, so its connect
  // fails and it gets no result.
  auto dead = libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value();
  d_->relays().relays().setKnown(
      {{{relay_[0]->id(), relay_[0]->listenAddrs()}, ""}, {{relay_[1]->id(), {dead}}, ""}});
  // A result for an id that is not among the known relays, put in by hand to be swept by the next
  // round.
  d_->relays().probes().set("gone", 7);
  auto n = net_.run(d_->probeRelaysOnce(Context::root()));
  // The count covers relays that answered, not relays tried: two are known and one connects.
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(d_->relays().probes().get(relayId(0)));
  EXPECT_FALSE(d_->relays().probes().get(relayId(1)));
  EXPECT_FALSE(d_->relays().probes().get("gone")) << "relays no longer announced are swept";
}

}  // namespace
}  // namespace zv::dialer
