// Our host against js-libp2p over QUIC v1 (@chainsafe/libp2p-quic, an independent QUIC and
// libp2p TLS implementation): both dial directions, identify, many streams, a large stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "libp2p/host/host.h"
#include "libp2p/quic/transport.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"
#include "tests/interop/js_peer.h"

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using zv::interop::JsPeer;

// Repeats the js-libp2p checks with QUIC as the only transport that our dials can use. The fixture
// listens on TCP and QUIC, switches on the peer's QUIC through the environment, and keeps just the
// QUIC address out of those the peer reports. Tests dial with dialJs or hand js the result of
// ourQuicAddr, then compare what both ends report and push echo data through the connection. As
// the runner works apart from the test thread, results come back through promises.
const std::string kEcho{test::kEchoProtocol};
using test::pattern;

class JsQuicInterop : public ::testing::Test {
 public:
  void SetUp() override {
    if (auto why = zv::interop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    host_ = net_.make();
    // Must come before ourQuicAddr is used, which searches the addresses this call makes the host
    // listen on.
    auto port = quic::listenTcpAndQuic(*host_, "127.0.0.1");
    ASSERT_TRUE(port) << port.error().text;
    host_->setStreamHandler(kEcho, test::echo);
    ::setenv("ZV_PEER_QUIC", "1", 1);  // the js peer adds its QUIC transport
    // A child process gets its environment when it is created, so the variable has to be set
    // before this call. It stays set in the test process afterwards.
    auto js = JsPeer::start();
    ASSERT_TRUE(js) << js.error().text;
    js_ = std::move(*js);
    jsId_ = *PeerId::parse(js_->peerId());
    for (auto& a : js_->addrs()) {
      auto m = *Multiaddr::parse(a);
      // TCP addresses are dropped, so a dial cannot succeed over TCP and hide a QUIC failure. If
      // there are several QUIC addresses, the last one wins.
      if (quic::isQuicAddr(m)) jsQuic_ = m;
    }
    ASSERT_FALSE(jsQuic_.empty()) << "the js peer has no QUIC address";
  }
  void TearDown() override {
    // Also runs after a skip or a failed SetUp; resetting a null js_ does nothing.
    js_.reset();
    net_.close();
  }

  std::string ourQuicAddr() const {
    for (const auto& a : host_->listenAddrs()) {
      // The host listens on TCP as well, so the first entry cannot be assumed to be QUIC. With no
      // QUIC address the result is an empty string.
      if (quic::isQuicAddr(a)) return a.toString() + "/p2p/" + host_->id().toBase58();
    }
    return {};
  }

  zv::Result<ConnectionPtr> dialJs() {
    // A one-element list: there is no other address to fall back to.
    return net_.run(host_->connect(jsId_, {jsQuic_}, Clock::now() + 20s));
  }

  // Writes `data` on a new echo stream (in 1 MiB pieces) while reading the echo; returns
  // what came back.
  Task<zv::Result<Bytes>> echoRoundTrip(Bytes data) {
    return test::echoRoundTrip(host_, jsId_, std::move(data),
                               {.timeout = 60s, .writeChunk = 1 << 20});
  }

  test::LoopbackHosts net_;
  HostPtr host_;
  std::unique_ptr<JsPeer> js_;
  PeerId jsId_;
  Multiaddr jsQuic_;
};

TEST_F(JsQuicInterop, WeDialJsAndBothSidesIdentifyEachOther) {
  std::promise<void> identified;
  Notifiee n;
  // Takes any peer's event, which is enough here because js is the only peer this host talks to.
  n.identified = [&](const ConnectionPtr&) { identified.set_value(); };
  host_->subscribe(n);
  auto c = dialJs();
  ASSERT_TRUE(c) << c.error().text;
  // The connection reports a plain transport address, so the /p2p part of the dialled one is
  // removed before comparing.
  EXPECT_EQ((*c)->remoteAddr(), jsQuic_.withoutPeerId());
  ASSERT_EQ(identified.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(host_->peerStore().supports(jsId_, kEcho));

  auto got = net_.run(echoRoundTrip(pattern(100000, 7)));
  ASSERT_TRUE(got) << got.error().text;
  // The same arguments give the same bytes, so the expected data can be generated again instead of
  // being kept.
  EXPECT_EQ(*got, pattern(100000, 7));

  auto js = js_->call({{"cmd", "peerinfo"}, {"peer", host_->id().toBase58()}});
  ASSERT_TRUE(js) << js.error().text;
  auto protocols = (*js)["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), kEcho), protocols.end());
  // What our identify told js about where we see it.
  EXPECT_EQ((*js)["observedAddr"], (*c)->remoteAddr().toString());
}

TEST_F(JsQuicInterop, JsDialsUsAndRuns200ConcurrentEchoStreams) {
  std::promise<ConnectionPtr> inbound;
  Notifiee n;
  n.connected = [&](const ConnectionPtr& c) { inbound.set_value(c); };
  host_->subscribe(n);
  // Returns only once js is done with all 200 streams, or with an error after the default 120 s of
  // call.
  auto r = js_->call({{"cmd", "echo"}, {"addr", ourQuicAddr()}, {"streams", 200}, {"size", 20000}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["streams"], 200);
  auto f = inbound.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto c = f.get();
  EXPECT_EQ(c->direction(), Direction::kInbound);
  EXPECT_EQ(c->remotePeer(), jsId_);
  // Confirms that js really came in over QUIC, since the host would also accept TCP.
  EXPECT_NE(c->remoteAddr().toString().find("/quic-v1"), std::string::npos);

  auto js = js_->call({{"cmd", "peerinfo"}, {"peer", host_->id().toBase58()}});
  ASSERT_TRUE(js) << js.error().text;
  EXPECT_EQ((*js)["observedAddr"], c->remoteAddr().toString());
}

TEST_F(JsQuicInterop, WeRun200ConcurrentEchoStreamsOnOneConnection) {
  ASSERT_TRUE(dialJs());
  constexpr int kStreams = 200;
  std::vector<std::promise<std::string>> ps(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    // State is passed as parameters, not captures, because the coroutine outlives the temporary
    // lambda. The reference p stays valid because ps is not resized and the test waits for every
    // promise.
    net_.runner().spawn([](JsQuicInterop* t, int i, std::promise<std::string>& p) -> Task<void> {
      // Each stream gets its own length and content, for instance 5007 bytes for i = 7, so
      // mixed-up streams cannot compare equal.
      auto data = pattern(5000 + i, static_cast<unsigned>(i));
      auto got = co_await t->echoRoundTrip(data);
      p.set_value(!got ? got.error().text : *got == data ? "" : "mismatch");
    }(this, i, ps[i]));
  }
  // get has no time limit of its own; a stuck stream is left to the 60 s time-out given in
  // echoRoundTrip.
  for (auto& p : ps) EXPECT_EQ(p.get_future().get(), "");
  EXPECT_EQ(host_->connectionsToPeer(jsId_).size(), 1u);
}

TEST_F(JsQuicInterop, OneStreamEchoes64MiBIntactInBothDirections) {
  ASSERT_TRUE(dialJs());
  auto data = pattern(64 << 20, 5);
  auto got = net_.run(echoRoundTrip(data));
  ASSERT_TRUE(got) << got.error().text;
  // Checked before the content, so a truncated echo is reported as two sizes.
  ASSERT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
  // js checks every byte of its own 64 MiB stream through our echo.
  auto r =
      js_->call({{"cmd", "echo"}, {"addr", ourQuicAddr()}, {"streams", 1}, {"size", 64 << 20}});
  // The comparison happens inside js, so its answer is the whole verdict; a failure arrives here
  // as the error text.
  ASSERT_TRUE(r) << r.error().text;
}

TEST_F(JsQuicInterop, AStreamResetByJsMidTransferLeavesTheHostHealthy) {
  auto c = dialJs();
  ASSERT_TRUE(c) << c.error().text;
  NewStreamOptions so;
  so.deadline = Clock::now() + 20s;
  auto s = net_.run(host_->newStream(jsId_, {"/test/reset/1.0.0"}, so));
  ASSERT_TRUE(s) << s.error().text;
  auto stream = *s;
  stream->setDeadline(Clock::now() + 30s);  // a hang shows as a time-out, not a stuck test
  Bytes chunk(256 * 1024, 0x5a);
  zv::Status st;
  // 64 chunks of 256 KiB make 16 MiB at most; the loop ends early once a write fails, and st then
  // holds the reason.
  for (int i = 0; i < 64 && st; ++i) st = net_.run(stream->write(chunk));  // up to 16 MiB
  uint8_t b[16];
  auto r = net_.run(stream->readSome(b));
  ASSERT_FALSE(r.ok() && *r > 0);
  if (!r) {
    // The error kind is compared, not the text as in the TCP test. The read may also end cleanly
    // with 0 bytes, provided that a write has failed.
    EXPECT_EQ(r.error().kind, zv::Errc::kClosed) << r.error().text;
  }
  if (!st) {
    EXPECT_EQ(st.error().kind, zv::Errc::kClosed) << st.error().text;
  }
  EXPECT_FALSE(st.ok() && r.ok()) << "neither the writes nor the read saw the reset";

  // The same connection still carries new streams.
  auto got = net_.run(echoRoundTrip(pattern(10000, 1)));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, pattern(10000, 1));
  // The reset must end one stream only; a second or a missing connection would show here.
  EXPECT_EQ(host_->connectionsToPeer(jsId_).size(), 1u);
}

}  // namespace
}  // namespace libp2p
