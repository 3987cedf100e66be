// Our host against js-libp2p (an independent implementation) over TCP + Noise + yamux.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "libp2p/host/host.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"
#include "tests/interop/js_peer.h"

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using test::notifiee;
using test::pattern;
using zv::interop::JsPeer;

// Drives one of our hosts against a js-libp2p child process and checks that both ends agree on
// identity, protocols, addresses and stream data. The fixture starts our listener and echo
// handler, then the peer, and parses the id and addresses the peer reports into the values the
// tests dial. Our side is driven by blocking on net_.run, the js side by js_->call, so a test can
// compare the two views of one connection. Host callbacks and spawned tasks pass results to the
// blocked test thread through promises or an atomic.
const std::string kEcho{test::kEchoProtocol};

class JsInterop : public ::testing::Test {
 public:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, but TearDown still runs,
    // so it must cope with a null js_.
    if (auto why = zv::interop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    host_ = net_.listening();
    host_->setStreamHandler(kEcho, test::echo);
    auto js = JsPeer::start();
    ASSERT_TRUE(js) << js.error().text;
    js_ = std::move(*js);
    jsId_ = *PeerId::parse(js_->peerId());
    for (auto& a : js_->addrs()) jsAddrs_.push_back(*Multiaddr::parse(a));
  }
  void TearDown() override {
    js_.reset();
    net_.close();
  }

  std::string ourAddr() const {
    return host_->listenAddrs()[0].toString() + "/p2p/" + host_->id().toBase58();
  }

  // Writes `data` on a new echo stream (in 1 MiB pieces) while reading the echo; returns
  // what came back.
  Task<zv::Result<Bytes>> echoRoundTrip(Bytes data) {
    // 1 << 20 is 1,048,576 bytes, so the 100,000-byte data goes out as one piece and the 64 MiB
    // data as 64.
    return test::echoRoundTrip(host_, jsId_, std::move(data),
                               {.timeout = 60s, .writeChunk = 1 << 20});
  }

  // Declared first and so destroyed last, after host_, which it made, and js_.
  test::LoopbackHosts net_;
  HostPtr host_;
  std::unique_ptr<JsPeer> js_;
  PeerId jsId_;
  std::vector<Multiaddr> jsAddrs_;
};

TEST_F(JsInterop, WeDialJsAndBothSidesIdentifyEachOther) {
  std::promise<void> identified;
  // Subscribed before connect, or the event could fire with nobody listening. A promise takes one
  // value only, so this relies on a single identified event for js.
  host_->subscribe(notifiee(&Notifiee::identified, [&](const ConnectionPtr& c) {
    if (c->remotePeer() == jsId_) identified.set_value();
  }));
  auto c = net_.run(host_->connect(jsId_, jsAddrs_, Clock::now() + 20s));
  ASSERT_TRUE(c) << c.error().text;
  // A finished connect does not mean a finished identify; the peer store checks below need the
  // latter.
  ASSERT_EQ(identified.get_future().wait_for(20s), std::future_status::ready);

  auto data = pattern(100000, 7);
  auto got = net_.run(echoRoundTrip(data));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, data);

  // What we learnt about js.
  EXPECT_TRUE(host_->peerStore().supports(jsId_, kEcho));
  EXPECT_TRUE(host_->peerStore().supports(jsId_, "/ipfs/ping/1.0.0"));
  auto info = host_->peerStore().info(jsId_);
  ASSERT_TRUE(info);
  // rfind with position 0 matches only at the start: "js-libp2p/2" gives 0, while "x js-libp2p"
  // gives npos.
  EXPECT_EQ(info->agentVersion.rfind("js-libp2p", 0), 0u) << info->agentVersion;
  // js saw our dial leave from our listening port (port reuse).
  auto observed = host_->observedAddrFrom(jsId_);
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->toString(), (*c)->localAddr().toString());
  // This is the comparison that proves port reuse. A dial from a temporary port, say 50001 with
  // the listener on 4001, could still pass the line above but not this one.
  EXPECT_EQ(observed->toString(), host_->listenAddrs()[0].toString());

  // What js learnt about us.
  auto js = js_->call({{"cmd", "peerinfo"}, {"peer", host_->id().toBase58()}});
  ASSERT_TRUE(js) << js.error().text;
  auto protos = (*js)["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protos.begin(), protos.end(), kEcho), protos.end());
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/ipfs/id/1.0.0"), protos.end());
  EXPECT_EQ((*js)["protocolVersion"], "ipfs/0.1.0");
  // Here js repeats the address at which we told it we see it. We dialled that address, so it is
  // js's listening address, without the /p2p part that the dialled form carries.
  EXPECT_EQ((*js)["observedAddr"], jsAddrs_[0].withoutPeerId().toString());

  auto rtt = net_.run(host_->ping(jsId_, Clock::now() + 10s));
  ASSERT_TRUE(rtt) << rtt.error().text;
}

TEST_F(JsInterop, ProtocolChangesReachTheOtherSideByIdentifyPushBothWays) {
  std::promise<void> identified;
  // Atomic because the callback increments it while the test thread is busy elsewhere and reads it
  // at the end.
  std::atomic<int> updates{0};
  Notifiee n;
  n.identified = [&](const ConnectionPtr& c) {
    if (c->remotePeer() == jsId_) identified.set_value();
  };
  n.updated = [&](const ConnectionPtr& c) {
    if (c->remotePeer() == jsId_) ++updates;
  };
  host_->subscribe(std::move(n));
  ASSERT_TRUE(net_.run(host_->connect(jsId_, jsAddrs_, Clock::now() + 20s)));
  ASSERT_EQ(identified.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(host_->peerStore().supports(jsId_, kIdentifyPushProtocol));
  // js has asked who we are, so it has a state to be told changes to.
  ASSERT_TRUE(js_->call({{"cmd", "peerinfo"}, {"peer", host_->id().toBase58()}}));

  const std::string ours = "/test/zv-pushed/1.0.0";
  // Added while the connection is already up, so the first identify cannot have carried it; js can
  // learn it only from a later update.
  host_->setStreamHandler(ours, test::echo);
  auto js = js_->call({{"cmd", "protocols"}, {"peer", host_->id().toBase58()}, {"want", ours}});
  ASSERT_TRUE(js) << js.error().text;
  auto protos = (*js)["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protos.begin(), protos.end(), ours), protos.end());
  // The update must leave the earlier protocols in place, not replace them with the new name.
  EXPECT_NE(std::find(protos.begin(), protos.end(), kEcho), protos.end());

  const std::string theirs = "/test/js-pushed/1.0.0";
  ASSERT_TRUE(js_->call({{"cmd", "handle"}, {"protocol", theirs}}));
  // Polls for up to 400 x 50 ms = 20 s and stops as soon as the protocol shows up. The loop also
  // ends on time-out, hence the check after it.
  for (int i = 0; i < 400 && !host_->peerStore().supports(jsId_, theirs); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(host_->peerStore().supports(jsId_, theirs));
  EXPECT_TRUE(host_->peerStore().supports(jsId_, kEcho));
  EXPECT_GE(updates, 1);
  EXPECT_EQ(host_->connectionsToPeer(jsId_).size(), 1u);
  // Opening a stream shows that the pushed name can really be negotiated, not just that it was
  // recorded.
  auto s = net_.run(host_->newStream(jsId_, {theirs}, {.deadline = Clock::now() + 10s}));
  ASSERT_TRUE(s) << s.error().text;
  (*s)->close();
}

TEST_F(JsInterop, JsDialsUsAndRuns200ConcurrentEchoStreams) {
  std::promise<ConnectionPtr> inbound;
  host_->subscribe(
      notifiee(&Notifiee::connected, [&](const ConnectionPtr& c) { inbound.set_value(c); }));
  // Blocks until js has finished all its streams: 200 x 20,000 bytes is 4,000,000 bytes each way.
  // The inbound promise is filled meanwhile, so the wait below can be short.
  auto r = js_->call({{"cmd", "echo"}, {"addr", ourAddr()}, {"streams", 200}, {"size", 20000}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["streams"], 200);
  auto f = inbound.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto c = f.get();
  EXPECT_EQ(c->direction(), Direction::kInbound);
  EXPECT_EQ(c->remotePeer(), jsId_);
  EXPECT_EQ(host_->connectionsToPeer(jsId_).size(), 1u);

  auto js = js_->call({{"cmd", "peerinfo"}, {"peer", host_->id().toBase58()}});
  ASSERT_TRUE(js) << js.error().text;
  EXPECT_EQ((*js)["observedAddr"], c->remoteAddr().toString());
}

TEST_F(JsInterop, WeRun200ConcurrentEchoStreamsOnOneConnection) {
  ASSERT_TRUE(net_.run(host_->connect(jsId_, jsAddrs_, Clock::now() + 20s)));
  constexpr int kStreams = 200;
  // Tasks hold references to these elements, so the vector must not be resized, and it must
  // outlive them; waiting on every future below ensures that.
  std::vector<std::promise<std::string>> ps(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    // The lambda captures nothing on purpose: a coroutine's parameters are kept in its frame, but
    // captures would die with the temporary lambda while the task is still running.
    net_.runner().spawn([](JsInterop* t, int i, std::promise<std::string>& p) -> Task<void> {
      // Length and content both depend on i (5000 to 5199 bytes), so data delivered to the wrong
      // stream shows up as a mismatch.
      auto data = pattern(5000 + i, unsigned(i));
      auto got = co_await t->echoRoundTrip(data);
      // An empty string means success; otherwise the text names the failure, which the EXPECT_EQ
      // below then prints.
      p.set_value(!got ? got.error().text : *got == data ? "" : "mismatch");
    }(this, i, ps[i]));
  }
  for (auto& p : ps) EXPECT_EQ(p.get_future().get(), "");
  EXPECT_EQ(host_->connectionsToPeer(jsId_).size(), 1u);
}

TEST_F(JsInterop, OneStreamEchoes64MiBIntact) {
  ASSERT_TRUE(net_.run(host_->connect(jsId_, jsAddrs_, Clock::now() + 20s)));
  auto data = pattern(64 << 20, 5);
  auto got = net_.run(echoRoundTrip(data));
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
}

TEST_F(JsInterop, AStreamResetByJsMidTransferLeavesTheHostHealthy) {
  auto c = net_.run(host_->connect(jsId_, jsAddrs_, Clock::now() + 20s));
  ASSERT_TRUE(c);
  auto s =
      net_.run(host_->newStream(jsId_, {"/test/reset/1.0.0"}, {.deadline = Clock::now() + 20s}));
  ASSERT_TRUE(s) << s.error().text;
  auto stream = *s;
  Bytes chunk(256 * 1024, 0x5a);
  zv::Status st;
  // Stops at the first failed write. If the reset arrives after ten chunks (2.5 MiB), a later
  // write fails and st keeps that error for the checks below.
  for (int i = 0; i < 64 && st; ++i) st = net_.run(stream->write(chunk));  // up to 16 MiB
  std::uint8_t b[16];
  auto r = net_.run(stream->readSome(b));
  // The read may fail or report end of stream (0 bytes), but it must not deliver data.
  ASSERT_FALSE(r.ok() && *r > 0);
  if (!r) {
    EXPECT_EQ(r.error().text, "stream reset");
  }
  if (!st) {
    EXPECT_EQ(st.error().text, "stream reset");
  }
  // Timing decides which side notices the reset, so either may succeed alone, but not both.
  EXPECT_FALSE(st.ok() && r.ok()) << "neither the writes nor the read saw the reset";

  // The same connection still carries new streams.
  auto got = net_.run(echoRoundTrip(pattern(10000, 1)));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, pattern(10000, 1));
  EXPECT_EQ(host_->connectionsToPeer(jsId_).size(), 1u);
  // Comparing the pointers rules out a silent reconnect, which the count of 1 alone would not
  // reveal.
  EXPECT_EQ(host_->connectionsToPeer(jsId_)[0], *c);
}

}  // namespace
}  // namespace libp2p
