// Drives zv-testnet as a real process over loopback: its HTTP roles with the HTTP client,
// its signal with our own libp2p host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/http/client.h"
#include "core/json/record.h"
#include "core/wire/peer_records.h"
#include "libp2p/quic/transport.h"
#include "libp2p/relay/client.h"
#include "libp2p/testing/runner.h"
#include "libp2p/websocket/websocket_transport.h"
#include "p2p/speedwire/speedwire.h"
#include "tests/doubles/relay_node.h"
#include "tests/doubles/signal_node.h"
#include "tests/support/testnet.h"

namespace zv::doubles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One zv-testnet process with every role (or those named), in its own folder, stopped at the
// end.
class Testnet : public test::Testnet {
 public:
  explicit Testnet(const char* roles = "all") : test::Testnet("testnet") {
    fs::create_directories(dir() / "releases");
    // Only the full set announces an outside relay; a lone signal then names none.
    const char* relays = std::string_view(roles) == "all" ? "/ip4/127.0.0.1/tcp/9/p2p/QmRelay" : "";
    // The releases folder is created above, before the process that serves from it starts.
    start({roles, "--releases", (dir() / "releases").string(), "--relays", relays});
  }
  std::string url(const char* role, std::string_view path) const {
    return "http://" + address(role) + std::string(path);
  }

  // A transport failure is reported as a test failure and yields an empty response, so the test
  // goes on. A test that expects a request to fail has to call http::fetch directly.
  http::ClientResponse fetch(std::string method, std::string url, std::string body = "") {
    http::ClientRequest req{.method = std::move(method),
                            .url = std::move(url),
                            .body = std::move(body),
                            .contentType = "application/json",
                            .timeout = 10s};
    auto r = http::fetch(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : http::ClientResponse{};
  }
  // The patch is merged into what earlier calls set, at every depth, so a test has to clear a
  // switch with null before it can expect normal behaviour again.
  void setSwitches(const Json& patch) {
    EXPECT_EQ(fetch("POST", url("control", "/switches"), json::Marshal(patch)).status, 200);
  }
  Json journal(const char* role) {
    return json::Parse(fetch("GET", url("control", std::string("/journal?role=") + role)).body)
        .value();
  }
};

// The first address of a list that holds `marker`.
std::string addrWith(const Json& list, std::string_view marker) {
  for (const auto& a : list) {
    if (a.get<std::string>().find(marker) != std::string::npos) return a.get<std::string>();
  }
  return "";
}

// The first plain TCP address of a list (no WebSocket, no QUIC).
std::string tcpAddr(const Json& list) {
  // QUIC addresses run over UDP and drop out at the "/tcp/" check. WebSocket addresses do contain
  // "/tcp/", so they need the second check.
  for (const auto& a : list) {
    auto s = a.get<std::string>();
    if (s.find("/tcp/") != std::string::npos && s.find("/ws") == std::string::npos) return s;
  }
  return "";
}

// A body that is not JSON becomes a null value, which leaves it to the caller's expectations to
// fail.
Json parsed(const http::ClientResponse& r) {
  auto j = json::Parse(r.body);
  return j ? *j : Json();
}

TEST(TestnetHttp, WebInfoNamesTheSignalAndObeysTheSwitches) {
  Testnet net;
  ASSERT_TRUE(net.up());
  auto info = net.fetch("GET", net.url("web", "/api/info"));
  ASSERT_EQ(info.status, 200);
  wire::SignalWebInfo got;
  ASSERT_TRUE(wire::fromJson(parsed(info), got));
  EXPECT_EQ(got.peer, net.ready()["peer"]);
  EXPECT_GT(got.port, 0);
  EXPECT_EQ(got.addrs, net.ready()["signal_addrs"].get<std::vector<std::string>>());
  // One relay comes from the command line and three are the process's own; the outside one is
  // expected first.
  ASSERT_EQ(got.relays.size(), 4u);
  EXPECT_EQ(got.relays[0], "/ip4/127.0.0.1/tcp/9/p2p/QmRelay");
  EXPECT_FALSE(got.time.empty());

  net.setSwitches({{"relays", {"/ip4/127.0.0.1/tcp/10/p2p/QmOther"}},
                   {"http", {{"/api/info", {{"status", 500}}}}}});
  EXPECT_EQ(net.fetch("GET", net.url("web", "/api/info")).status, 500);
  // A slow answer outlasts a caller's time limit.
  net.setSwitches({{"http", {{"/api/info", {{"delay_ms", 3000}}}}}});
  // The merge patch kept the status of 500 beside the new delay, but the caller gives up after 300
  // ms of the 3000 and sees no status at all.
  auto slow = http::fetch({.url = net.url("web", "/api/info"), .timeout = 300ms});
  EXPECT_FALSE(slow);
  // Null removes the whole "http" entry, delay and status together. The "relays" switch is
  // untouched, so the next answer must list just the relay set there: merge patches replace arrays
  // whole, and the switch stands in for the process's own relays too.
  net.setSwitches({{"http", nullptr}});
  auto again = parsed(net.fetch("GET", net.url("web", "/api/info")));
  EXPECT_EQ(again["relays"], Json::array({"/ip4/127.0.0.1/tcp/10/p2p/QmOther"}));
  EXPECT_EQ(net.fetch("POST", net.url("web", "/api/info")).status, 405);
  EXPECT_EQ(net.fetch("GET", net.url("web", "/nothing")).status, 404);
  // Six requests reached the web role: the first answer, the 500, the one abandoned by its caller,
  // the one after the reset, the 405 and the 404. The switch changes went to the control port and
  // do not count here.
  EXPECT_EQ(net.journal("web").size(), 6u);
}

TEST(TestnetHttp, LogEndpointKeepsBatchesAndSingleEntries) {
  Testnet net;
  ASSERT_TRUE(net.up());
  EXPECT_EQ(
      net.fetch("POST", net.url("logs", "/logcenter/logs"), R"([{"msg":"a"},{"msg":"b"}])").status,
      200);
  EXPECT_EQ(net.fetch("POST", net.url("logs", "/logcenter/log"), R"({"msg":"c"})").status, 200);
  EXPECT_EQ(net.fetch("POST", net.url("logs", "/logcenter/logs"), R"({"msg":"not a list"})").status,
            400);
  EXPECT_EQ(net.fetch("GET", net.url("logs", "/logcenter/logs")).status, 405);
  auto kept = net.journal("logs");
  // A batch is kept entry by entry, so the list of two and the single one make three. The requests
  // answered with 400 and 405 add nothing to this role's entries.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["entry"]["msg"], "a");
  EXPECT_EQ(kept[2]["entry"]["msg"], "c");

  // A batch path switched to 405 is what makes uploaders fall back to single entries.
  net.setSwitches({{"http", {{"/logcenter/logs", {{"status", 405}}}}}});
  EXPECT_EQ(net.fetch("POST", net.url("logs", "/logcenter/logs"), "[]").status, 405);
  EXPECT_EQ(net.fetch("POST", net.url("logs", "/logcenter/log"), R"({"msg":"d"})").status, 200);

  // The journal file holds every request, one JSON object a line.
  std::ifstream f(net.dir() / "requests.jsonl");
  std::string line;
  int lines = 0;
  while (std::getline(f, line)) {
    EXPECT_TRUE(json::Parse(line)) << line;
    ++lines;
  }
  // A lower bound is enough, because the other roles write to the same file.
  EXPECT_GE(lines, 9);
}

TEST(TestnetHttp, AccountSignInTakesTheCodeFromTheCodesFile) {
  Testnet net;
  ASSERT_TRUE(net.up());
  EXPECT_EQ(
      net.fetch("POST", net.url("account", "/api/account/start"), R"({"email":"bo@example.com"})")
          .status,
      200);
  // The sign-in code is written to this file by the start call, so that request has to come first.
  // The folder belongs to this process alone, and the first line is therefore the code just asked
  // for.
  std::ifstream f(net.dir() / "mailcodes.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(f, line));
  auto code = json::Parse(line).value()["code"].get<std::string>();
  auto v =
      net.fetch("POST", net.url("account", "/api/account/verify"),
                json::Marshal(Json{{"email", "bo@example.com"}, {"code", code}, {"label", "pc"}}));
  EXPECT_EQ(v.status, 200);
  EXPECT_FALSE(parsed(v).value("token", "").empty());
  // The bearer-protected calls refuse a request without a session.
  EXPECT_EQ(net.fetch("GET", net.url("account", "/api/account/me")).status, 401);
  // The control port's state shows that the verified address became an account, which the account
  // role's own answers above do not prove.
  auto state = parsed(net.fetch("GET", net.url("control", "/state")));
  EXPECT_EQ(state["account"]["accounts"][0]["email"], "bo@example.com");
}

// A client peer on our own host, run on a small thread pool.
class Client {
 public:
  Client() {
    auto host = libp2p::Host::create(pool_.executor(),
                                     {.identity = libp2p::PrivateKey::generateEd25519().value()});
    host_ = host.value();
    relay_ = libp2p::relay::Client::attach(host_);
    // Certificate checks are off so that the TLS WebSocket addresses of a local test process can
    // be dialled.
    host_->addTransport(
        libp2p::makeWebSocketTransport(host_->transportContext(), {.verifyCertificates = false}));
    host_->addTransport(libp2p::quic::makeQuicTransport(host_->transportContext()));
    // Port 0 lets the system choose a free port, so several clients can run side by side; addr()
    // reports the one chosen.
    EXPECT_TRUE(host_->listen({libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()}));
  }
  ~Client() { host_->close(); }
  std::string id() const { return host_->id().toBase58(); }
  std::string addr() const { return host_->listenAddrs().at(0).toString(); }
  libp2p::Host& host() { return *host_; }

  // Reserves a slot on the relay at `addr` (with /p2p/).
  Result<libp2p::relay::Reservation> reserve(const std::string& addr) {
    // The peer id is whatever follows the last slash, and the address to dial is the same text
    // without its /p2p part: "X/p2p/Y" dials X and expects peer Y. An address that does not parse
    // throws here, unlike in openStream, which returns the error.
    auto ma = libp2p::Multiaddr::parse(addr).value();
    auto peer = libp2p::PeerId::parse(addr.substr(addr.rfind('/') + 1)).value();
    std::vector<libp2p::Multiaddr> dial{ma.decapsulateCode(libp2p::multiaddr::kP2p)};
    return block(relay_->reserve(peer, std::move(dial), libp2p::Clock::now() + 10s));
  }

  // Runs a coroutine on the client's executor and waits for its result.
  template <class T>
  T block(libp2p::Task<T> task) {
    // Call this from the test's own thread. The pool has a single thread, so a stream handler that
    // blocked on it would wait for work that only its own thread can run.
    return pool_.run(std::move(task));
  }

  // A stream to the peer at `addr` (with /p2p/) for `protocol`.
  Result<libp2p::StreamPtr> open(const std::string& addr, std::string_view protocol,
                                 bool allowLimited = false) {
    return block(openStream(addr, std::string(protocol), libp2p::Clock::now() + 10s, allowLimited));
  }

  // One registry exchange with the signal at `addr` (with /p2p/), under a deadline.
  Result<wire::RegistryResp> ask(const std::string& signalAddr, wire::RegistryReq req,
                                 std::chrono::milliseconds limit = 10s) {
    return pool_.run(exchange(signalAddr, std::move(req), limit));
  }

 private:
  // The strings are taken by value because the coroutine keeps using them after it has been
  // suspended. For a circuit address the last slash is followed by the target, so the connection
  // is made to the peer behind the relay and not to the relay.
  libp2p::Task<Result<libp2p::StreamPtr>> openStream(std::string addr, std::string protocol,
                                                     libp2p::Clock::time_point deadline,
                                                     bool allowLimited) {
    auto ma = libp2p::Multiaddr::parse(addr);
    if (!ma) co_return ma.error();
    auto peer = libp2p::PeerId::parse(addr.substr(addr.rfind('/') + 1));
    if (!peer) co_return peer.error();
    std::vector<libp2p::Multiaddr> dial{ma->decapsulateCode(libp2p::multiaddr::kP2p)};
    auto conn = co_await host_->connect(*peer, std::move(dial), deadline);
    if (!conn) co_return conn.error();
    std::vector<std::string> protocols{protocol};
    libp2p::NewStreamOptions opts{.deadline = deadline, .allowLimited = allowLimited};
    co_return co_await host_->newStream(*peer, std::move(protocols), opts);
  }
  libp2p::Task<Result<wire::RegistryResp>> exchange(std::string signalAddr, wire::RegistryReq req,
                                                    std::chrono::milliseconds limit) {
    auto ma = libp2p::Multiaddr::parse(signalAddr);
    if (!ma) co_return ma.error();
    auto peer = libp2p::PeerId::parse(signalAddr.substr(signalAddr.rfind('/') + 1));
    if (!peer) co_return peer.error();
    // Computed once, so connecting, opening the stream, writing and reading share the one limit
    // instead of getting it afresh at each step.
    auto deadline = libp2p::Clock::now() + limit;
    std::vector<libp2p::Multiaddr> dial{ma->decapsulateCode(libp2p::multiaddr::kP2p)};
    auto conn = co_await host_->connect(*peer, std::move(dial), deadline);
    if (!conn) co_return wrap(conn.error(), "connect to signal");
    std::vector<std::string> protocols{std::string(kRegistryProtocol)};
    libp2p::NewStreamOptions opts{.deadline = deadline};
    auto s = co_await host_->newStream(*peer, std::move(protocols), opts);
    if (!s) co_return wrap(s.error(), "open registry stream");
    (*s)->setDeadline(deadline);
    if (auto st = co_await (*s)->write(libp2p::asBytes(json::MarshalLine(wire::toJson(req))));
        !st) {
      co_return st.error();
    }
    // The signal answers one request per stream, so a single line is the whole reply and the
    // stream is closed whether or not it arrived.
    auto line = co_await readLine(**s, kMaxRequestBytes);
    (*s)->close();
    if (!line) co_return line.error();
    auto j = json::Parse(*line);
    if (!j) co_return j.error();
    wire::RegistryResp resp;
    if (auto st = wire::fromJson(*j, resp); !st) co_return st.error();
    co_return resp;
  }

  // Declared first and so destroyed last: the host and the relay client run on this pool's
  // executor and must be gone before it is.
  libp2p::test::Runner pool_{1};
  libp2p::HostPtr host_;
  std::shared_ptr<libp2p::relay::Client> relay_;
};

// Follows two peers through the registry: both register in one room, B leaves mail for A and lists
// the room, and A collects the mail. The order matters, since the journal check at the end relies
// on positions.
TEST(TestnetSignal, RegisterListAndHeldMailOverRealStreams) {
  Testnet net;
  ASSERT_TRUE(net.up());
  const auto signal = tcpAddr(net.ready()["signal_addrs"]);
  Client a, b;
  auto regA = a.ask(signal, {.cmd = "register",
                             .addrs = {a.addr()},
                             .hostname = "alpha",
                             .room = "r1",
                             .app = "zarvane"});
  ASSERT_TRUE(regA) << regA.error().text;
  EXPECT_TRUE(regA->ok);
  // The relays named on the command line come first, then the process's own relay: TCP
  // and TLS WebSocket.
  std::vector<std::string> want{"/ip4/127.0.0.1/tcp/9/p2p/QmRelay"};
  for (const auto& r : net.ready()["relays"]) want.push_back(r.get<std::string>());
  EXPECT_EQ(regA->relays, want);
  ASSERT_EQ(want.size(), 4u);
  EXPECT_FALSE(addrWith(net.ready()["relays"], "/tls/ws/").empty());
  EXPECT_FALSE(addrWith(net.ready()["relays"], "/quic-v1/").empty());
  EXPECT_FALSE(regA->signalVersion.empty());

  // B leaves a knock for A, then lists the room: it sees A (with the address A came from)
  // and not itself.
  // B speaks to the signal over QUIC.
  const auto quic = addrWith(net.ready()["signal_addrs"], "/quic-v1/");
  ASSERT_FALSE(quic.empty());
  auto regB = b.ask(quic, {.cmd = "register", .room = "r1"});
  ASSERT_TRUE(regB) << regB.error().text;
  EXPECT_TRUE(regB->ok);
  auto mail = b.ask(
      signal,
      {.cmd = "mail",
       .mail = wire::KnockMail{
           .from = b.id(), .to = a.id(), .code = "c", .at = 1, .sig = "c2ln", .pub = "cHVi"}});
  EXPECT_TRUE(mail.value().ok);
  auto list = b.ask(quic, {.cmd = "list", .rooms = {"r1"}}).value();
  // Both peers are registered in "r1", but the one who asks is left out, so B gets one listener.
  ASSERT_EQ(list.listeners.size(), 1u);
  EXPECT_EQ(list.listeners[0].peer, a.id());
  EXPECT_EQ(list.listeners[0].hostname, "alpha");
  // A registered over TCP, so its observed address is a TCP one even though B asks over QUIC. It
  // is matched by prefix because the port is not known in advance.
  EXPECT_NE(list.listeners[0].observed.find("/ip4/127.0.0.1/tcp/"), std::string::npos);

  // With relays to announce, the signal is no hop itself.
  EXPECT_FALSE(a.reserve(signal));

  // Registering again is how A collects its mail: the knock was left after A's first registration,
  // so only this reply can carry it.
  auto again = a.ask(signal, {.cmd = "register", .room = "r1"}).value();
  ASSERT_EQ(again.mail.size(), 1u);
  EXPECT_EQ(again.mail[0].from, b.id());

  // The journal shows who asked what.
  auto kept = net.journal("signal");
  // The five are A's registration, B's, the mail, the list and A's second registration, which puts
  // the mail at index 2. The attempted reservation uses another protocol and leaves no entry.
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[2]["req"]["cmd"], "mail");
  EXPECT_EQ(kept[2]["peer"], b.id());
}

TEST(TestnetSignal, SwitchesRefuseAndDelayReplies) {
  Testnet net;
  ASSERT_TRUE(net.up());
  const auto signal = tcpAddr(net.ready()["signal_addrs"]);
  Client a;
  // Each switch is aimed at a different command, so one running process can show all three effects
  // without one hiding another.
  net.setSwitches({{"refuse", {{"lookup", "go away"}}},
                   {"list_unknown", true},
                   {"delay_ms", {{"where", 3000}}}});
  auto lookup = a.ask(signal, {.cmd = "lookup", .room = "r"}).value();
  EXPECT_FALSE(lookup.ok);
  EXPECT_EQ(lookup.err, "go away");
  EXPECT_NE(a.ask(signal, {.cmd = "list", .rooms = {"r"}}).value().err.find("unknown cmd"),
            std::string::npos);
  // The signal holds the reply for 3000 ms and the caller waits 500, so the exchange has to end by
  // its deadline. Checking the kind tells that apart from a stream the signal closed or reset.
  auto late = a.ask(signal, {.cmd = "where", .peers = {"x"}}, 500ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Errc::kTimeout) << late.error().text;
}

TEST(TestnetSignal, AJoiningMachineIsPushedToTheAccountsOtherMachines) {
  // Without the account role in the process the signal takes any signed-looking assertion,
  // which keeps this test about the push itself.
  Testnet net("signal");
  ASSERT_TRUE(net.up());
  const auto signal = tcpAddr(net.ready()["signal_addrs"]);
  Client a, b;
  std::promise<std::string> pushed;
  // Installed before anyone registers, because the push is opened as soon as B joins and would be
  // refused by a host without this handler.
  a.host().setStreamHandler(std::string(kRosterPushProtocol),
                            [&](libp2p::StreamPtr s) -> libp2p::Task<void> {
                              auto line = co_await readLine(*s, kMaxRequestBytes);
                              pushed.set_value(line ? *line : "error: " + line.error().text);
                              s->close();
                            });
  // Both clients claim the same account under their own peer ids, which is what puts them in one
  // roster.
  auto assertFor = [](const Client& c) {
    return wire::AccountAssert{
        .peer = c.id(), .account = "acct-1", .exp = 4'000'000'000, .sig = "c2ln"};
  };
  auto regA = a.ask(
      signal,
      {.cmd = "register", .addrs = {a.addr()}, .hostname = "alpha", .assertion = assertFor(a)});
  // A is alone at first. B's registration then makes two, and that change is what has to be pushed
  // to A.
  ASSERT_EQ(regA.value().roster.size(), 1u);
  auto regB = b.ask(
      signal,
      {.cmd = "register", .addrs = {b.addr()}, .hostname = "beta", .assertion = assertFor(b)});
  ASSERT_EQ(regB.value().roster.size(), 2u);

  auto fut = pushed.get_future();
  // Waiting with a limit turns a push that never comes into a failure after 10 s; get() alone
  // would hang the test.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto j = json::Parse(fut.get());
  ASSERT_TRUE(j);
  wire::RosterPush push;
  ASSERT_TRUE(wire::fromJson(*j, push));
  EXPECT_EQ(push.app, "zarvane");
  ASSERT_EQ(push.roster.size(), 2u);
  // Compared as a set, since the order of the roster is not part of what is tested.
  std::set<std::string> hosts{push.roster[0].host, push.roster[1].host};
  EXPECT_EQ(hosts, (std::set<std::string>{"alpha", "beta"}));
}

// Writes everything, then reads exactly the wanted number of bytes; a stream that ends sooner
// gives an error, not a short buffer. With a want of 0 it returns right after the write.
libp2p::Task<Result<libp2p::Bytes>> exchangeBytes(libp2p::StreamPtr s, libp2p::Bytes out,
                                                  std::size_t want) {
  if (auto st = co_await s->write(out); !st) co_return st.error();
  libp2p::Bytes in(want);
  if (want > 0) {
    if (auto st = co_await libp2p::readExact(*s, in); !st) co_return st.error();
  }
  co_return in;
}

// Nine bytes: the mode, then the value in eight. The sized protocol reads the value as a byte
// count, the timed one as a duration in milliseconds.
libp2p::Bytes header(std::uint8_t mode, std::uint64_t value) {
  auto h = speedwire::encodeHeader({mode, value});
  return libp2p::Bytes(h.begin(), h.end());
}

// The span has a fixed length of 8, so the buffer must hold at least that many bytes; the callers
// here read exactly 8.
std::uint64_t u64(const libp2p::Bytes& b) {
  return speedwire::decodeU64(std::span<const std::uint8_t, 8>(b.data(), 8));
}

TEST(TestnetRelay, SpeedtestV1AcknowledgesUploadsAndSendsZeroDownloads) {
  Testnet net("relay");
  ASSERT_TRUE(net.ready().contains("relays"));
  const auto relay = tcpAddr(net.ready()["relays"]);
  Client c;
  auto s = c.open(relay, kSpeedtestV1).value();
  auto up = header(1, 100000);
  // Header and payload travel in one buffer. Growing it to 100,009 bytes keeps the nine header
  // bytes and fills just the rest with the payload value.
  up.resize(9 + 100000, 0x5a);
  auto ack = c.block(exchangeBytes(s, up, 8)).value();
  EXPECT_EQ(u64(ack), 100000u);
  // A second test on the same stream, the other way.
  auto down = c.block(exchangeBytes(s, header(2, 70000), 70000)).value();
  // The read already fixed the length at 70,000, so this count shows that every byte is zero.
  EXPECT_EQ(std::count(down.begin(), down.end(), 0), 70000);

  // A count out of range ends the stream without a reply.
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{256} * 1024 * 1024 + 1}) {
    auto t = c.open(relay, kSpeedtestV1).value();
    // One byte is enough to ask for: any reply at all would make the exchange succeed. Each count
    // gets a new stream because the relay ends the stream after refusing it.
    auto got = c.block(exchangeBytes(t, header(2, bad), 1));
    EXPECT_FALSE(got) << bad;
  }
}

libp2p::Task<Result<speedwire::Measurement>> timed(libp2p::StreamPtr s, bool upload,
                                                   std::chrono::milliseconds d) {
  co_return upload ? co_await speedwire::Upload(*s, d, {})
                   : co_await speedwire::Download(*s, d, {});
}

// Sends a 2.0.0 request and reads the agreement that answers it.
libp2p::Task<Result<std::pair<std::uint64_t, std::uint64_t>>> agreementFor(libp2p::StreamPtr s,
                                                                           std::uint8_t mode,
                                                                           std::uint64_t ms) {
  // Writes the bare header instead of going through speedwire's client calls, so that a test can
  // send a mode those calls would not produce and see the agreement itself.
  if (auto st = co_await s->write(header(mode, ms)); !st) co_return st.error();
  std::array<std::uint8_t, speedwire::kPairSize> agreement{};
  if (auto st = co_await libp2p::readExact(*s, agreement); !st) co_return st.error();
  co_return speedwire::decodePair(agreement);
}

TEST(TestnetRelay, SpeedtestV2MeasuresBothWaysAndCapsTheDuration) {
  Testnet net("relay");
  ASSERT_TRUE(net.ready().contains("relays"));
  const auto relay = tcpAddr(net.ready()["relays"]);
  Client c;
  auto s = c.open(relay, kSpeedtestV2).value();
  // The warm-up takes the first 500 ms; what follows is measured.
  auto up = c.block(timed(s, true, 900ms));
  // With 900 ms in total, about 400 are left after the warm-up, which keeps both the byte count
  // and the window above zero.
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_GT(up->bytes, 0u);
  EXPECT_GT(up->window.count(), 0);
  auto down = c.block(timed(s, false, 900ms));
  ASSERT_TRUE(down) << down.error().text;
  EXPECT_GT(down->bytes, 0u);

  // An unknown mode still gets the agreement, with the duration lowered to 15 s and the
  // relay's byte cap, and then the stream ends.
  auto t = c.open(relay, kSpeedtestV2).value();
  auto agreed = c.block(agreementFor(t, 7, 60000));
  ASSERT_TRUE(agreed) << agreed.error().text;
  // The request asked for 60,000 ms and is lowered to 15,000. The second number is the default
  // byteCap of RelayOptions, 512 MiB or 536,870,912 bytes.
  EXPECT_EQ(agreed->first, 15000u);
  EXPECT_EQ(agreed->second, 512u << 20);
  t->close();
  Json last;
  // The relay journals a stream only when its serving coroutine has finished, which can be after
  // the client has read the agreement, so the journal is polled: up to 100 tries with 20 ms
  // between them. Entries without an error are passed over, since the good tests on the first
  // stream leave one of those.
  for (int i = 0; i < 100 && last.is_null(); ++i) {
    auto journal = net.journal("relay");
    if (!journal.empty() && journal.back().contains("error")) last = journal.back();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(last["error"], "speedtest: unknown mode 7");
}

// Inflates in a single call into 1 MiB, which bounds the files a test can use. Larger or damaged
// data does not reach the end of the stream and gives the marker text, which then shows up in the
// failed comparison.
std::string gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

libp2p::Task<Result<std::string>> askRelease(libp2p::StreamPtr s, std::string name) {
  auto line = json::MarshalLine(Json{{"name", name}});
  if (auto st = co_await s->write(libp2p::asBytes(line)); !st) co_return st.error();
  // Reads until the relay closes the stream, because header and file arrive on it back to back.
  // The cap of 1 MiB applies to both together.
  auto all = co_await libp2p::readToEnd(*s, 1 << 20);
  if (!all) co_return all.error();
  co_return std::string(all->begin(), all->end());
}

TEST(TestnetRelay, ReleaseAnswersThenSendsTheFileGzipped) {
  Testnet net("relay");
  ASSERT_TRUE(net.ready().contains("relays"));
  const auto relay = tcpAddr(net.ready()["relays"]);
  std::string content(50000, 'z');
  // Every seventh byte becomes a letter that depends on its position ('a' at 0, 'h' at 7, 'o' at
  // 14), so that missing or shifted data would not go unnoticed in a run of equal bytes.
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = char('a' + i % 26);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before it is requested.
  std::ofstream(net.dir() / "releases" / "zarvane-v0.1.zip", std::ios::binary) << content;
  Client c;

  auto got =
      c.block(askRelease(c.open(relay, kReleaseProtocol).value(), "zarvane-v0.1.zip")).value();
  // The first line feed is the one that ends the header, since JSON escapes line feeds inside
  // strings. Compressed data may hold more of them, so searching from the end would not work.
  auto nl = got.find('\n');
  ASSERT_NE(nl, std::string::npos);
  wire::ReleaseResp resp;
  ASSERT_TRUE(wire::fromJson(json::Parse(got.substr(0, nl)).value(), resp));
  EXPECT_EQ(resp.error, "");
  // The bytes behind the line feed: with it at index 100 in 400 bytes received, 299 are left.
  EXPECT_EQ(resp.size, static_cast<std::int64_t>(got.size() - nl - 1));
  EXPECT_EQ(resp.sha256.size(), 64u);
  EXPECT_EQ(gunzip(got.substr(nl + 1)), content);

  // Names that leave the folder, or name nothing, get an error and no bytes.
  for (std::string name : {"../ready.json", "missing.zip", ".hidden", ""}) {
    auto refused = c.block(askRelease(c.open(relay, kReleaseProtocol).value(), name)).value();
    ASSERT_FALSE(refused.empty()) << name;
    // The line feed is the last character, so nothing was sent after the error. "missing.zip"
    // passes the name check and fails at the file, the others fail at the name, and all get the
    // same text.
    EXPECT_EQ(refused.find('\n'), refused.size() - 1) << name;
    EXPECT_EQ(json::Parse(refused).value()["error"], "no such release") << name;
  }
  net.setSwitches({{"release_error", "not today"}});
  // The same name was served a moment ago, so the refusal can only come from the switch.
  auto switched =
      c.block(askRelease(c.open(relay, kReleaseProtocol).value(), "zarvane-v0.1.zip")).value();
  EXPECT_EQ(json::Parse(switched).value()["error"], "not today");
}

// Ends the text with a line feed and reads one line back, which suits a handler that answers as
// soon as it has a line and does not wait for the end of the stream.
libp2p::Task<Result<std::string>> echoOnce(libp2p::StreamPtr s, std::string text) {
  if (auto st = co_await s->write(libp2p::asBytes(text + "\n")); !st) co_return st.error();
  auto line = co_await readLine(*s, 1024);
  s->close();
  co_return line;
}

TEST(TestnetRelay, ASignalWithoutRelaysCarriesCircuitsItselfUntilSwitchedOff) {
  Testnet net("signal");
  ASSERT_TRUE(net.up());
  const auto signal = tcpAddr(net.ready()["signal_addrs"]);
  Client target, dialer;
  // The target has to allow limited connections as well: the stream reaches it through the relay,
  // and the dialer's own flag covers just the opening side.
  target.host().setStreamHandler(
      "/test/echo/1.0.0",
      [](libp2p::StreamPtr s) -> libp2p::Task<void> {
        auto line = co_await readLine(*s, 1024);
        if (line) (void)co_await s->write(libp2p::asBytes("echo " + *line + "\n"));
        s->close();
      },
      {.allowLimited = true});
  // The reservation has to exist before anyone dials, because a relay passes circuits on only to
  // peers that hold one with it.
  auto r = target.reserve(signal);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->relay.toBase58(), net.ready()["peer"]);

  // Relayed connections are limited, so the stream is opened with allowLimited.
  auto s = dialer.open(signal + "/p2p-circuit/p2p/" + target.id(), "/test/echo/1.0.0", true);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE((*s)->connection()->limited());
  EXPECT_EQ(dialer.block(echoOnce(*s, "hi")).value(), "echo hi");

  net.setSwitches({{"refuse_reservations", true}});
  // A new peer, so that the refusal is not blurred by the reservation the target already holds.
  Client late;
  auto refused = late.reserve(signal);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;
}

TEST(TestnetRelay, RelaysAnswerOverTlsWebSocketAndQuicToo) {
  Testnet net("relay");
  ASSERT_TRUE(net.ready().contains("relays"));
  for (const char* marker : {"/tls/ws/", "/quic-v1/"}) {
    Client c;  // a fresh peer each time, so that no earlier connection is reused
    const auto addr = addrWith(net.ready()["relays"], marker);
    ASSERT_FALSE(addr.empty()) << marker;
    auto s = c.open(addr, kSpeedtestV1);
    ASSERT_TRUE(s) << marker << ": " << s.error().text;
    // Mode 1 with a count of 3, followed by the three bytes; the acknowledgement repeats the
    // count. A small upload is enough, as this test is about the transports.
    auto request = header(1, 3);
    request.insert(request.end(), {1, 2, 3});
    auto ack = c.block(exchangeBytes(*s, request, 8));
    ASSERT_TRUE(ack) << marker << ": " << ack.error().text;
    EXPECT_EQ(u64(*ack), 3u) << marker;
  }
}

// The js-libp2p peer of tests/doubles/js, started with a relay address; it reserves there.
class JsReservePeer {
 public:
  // Gives the reason to skip, or an empty string when the node modules are in place. It is static
  // so that a test can ask before it starts any process.
  static std::string unavailable() {
    if (!fs::exists(fs::path(ZV_DOUBLES_JS_DIR) / "node_modules" / "@libp2p" /
                    "circuit-relay-v2")) {
      return "node_modules missing in " ZV_DOUBLES_JS_DIR ": run scripts/setup.sh";
    }
    return "";
  }
  explicit JsReservePeer(const std::string& relay) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    // The child takes one pipe as its input and the other as its output, then becomes node. If
    // node cannot be started it exits at once; the parent then reads end of file, hello_ stays
    // null and the test's check for "peerId" fails.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = std::string(ZV_DOUBLES_JS_DIR) + "/reserve_peer.mjs";
      ::execlp("node", "node", script.c_str(), relay.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for the life of this object: the peer is told to stop by the end of its input.
    stdin_ = in[1];
    // The first line comes once the reservation holds or the peer gives up (20 s).
    std::string line;
    // The parent has closed its copy of the writing end, so this loop also finishes when the peer
    // dies without printing a line.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (auto j = json::Parse(line)) hello_ = *j;
  }
  // The input is closed before the wait. The other way round, the destructor would wait for a peer
  // that is itself still waiting for its input to end.
  ~JsReservePeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const Json& hello() const { return hello_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  Json hello_;
};

// Closes only the writing half after the text, which tells an echo that runs to the end of the
// stream that it is complete, while the reply can still be read.
libp2p::Task<Result<std::string>> echoToEnd(libp2p::StreamPtr s, std::string text) {
  if (auto st = co_await s->write(libp2p::asBytes(text)); !st) co_return st.error();
  s->closeWrite();
  auto all = co_await libp2p::readToEnd(*s, 1024);
  s->close();
  if (!all) co_return all.error();
  co_return std::string(all->begin(), all->end());
}

TEST(TestnetRelay, AJsLibp2pPeerReservesOnTheSignalAndIsReachedThroughIt) {
  if (auto why = JsReservePeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Testnet net("signal");
  ASSERT_TRUE(net.up());
  const auto signal = tcpAddr(net.ready()["signal_addrs"]);
  JsReservePeer js(signal);
  ASSERT_TRUE(js.hello().contains("peerId")) << json::Marshal(js.hello());
  const auto circuit = js.hello()["addrs"][0].get<std::string>();
  // The address the peer reports must be the signal's own address extended by the circuit and the
  // peer's id, which shows that the reservation was made there.
  EXPECT_EQ(circuit, signal + "/p2p-circuit/p2p/" + js.hello()["peerId"].get<std::string>());

  Client c;
  auto s = c.open(circuit, "/test/echo/1.0.0", true);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE((*s)->connection()->limited());
  auto back = c.block(echoToEnd(*s, "through the test signal"));
  ASSERT_TRUE(back) << back.error().text;
  // The text crosses the signal twice, once each way, so equality shows that the circuit carries
  // data in both directions.
  EXPECT_EQ(*back, "through the test signal");
}

// Sends the bytes exactly as given, without encoding, so that a test can put anything on the
// stream; a line feed has to be part of them if the reader is to see a complete line.
libp2p::Task<Result<std::string>> sendRaw(libp2p::StreamPtr s, std::string bytes) {
  if (auto st = co_await s->write(libp2p::asBytes(bytes)); !st) co_return st.error();
  auto line = co_await readLine(*s, kMaxRequestBytes);
  s->close();
  co_return line;
}

TEST(TestnetSignal, GarbageOnTheRegistryStreamGetsAnErrorAndTheSignalCarriesOn) {
  Testnet net("signal");
  ASSERT_TRUE(net.up());
  const auto signal = tcpAddr(net.ready()["signal_addrs"]);
  Client c;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first case fails in the JSON parser. The other two are valid JSON and fail when decoded
  // into a request; all must end in the same kind of reply.
  const Case cases[] = {
      {"not JSON", "hello\n"},
      {"a list", "[1,2]\n"},
      {"a field of the wrong type", R"({"cmd":"list","rooms":"r"})"
                                    "\n"},
  };
  for (const auto& k : cases) {
    // A new stream for each case, as the signal serves one request per stream.
    auto got = c.block(sendRaw(c.open(signal, kRegistryProtocol).value(), k.bytes));
    ASSERT_TRUE(got) << k.name << ": " << got.error().text;
    auto j = json::Parse(*got).value();
    EXPECT_EQ(j["ok"], false) << k.name;
    EXPECT_TRUE(j.value("err", "").starts_with("bad request")) << k.name << ": " << *got;
  }
  // A request line over the bound gets no reply.
  auto huge = c.block(sendRaw(c.open(signal, kRegistryProtocol).value(),
                              std::string(kMaxRequestBytes + 8192, 'x')));
  // The text is 8192 bytes over the limit and has no line feed, so readLine gives up on size and
  // the signal resets the stream. The client may notice while writing or while reading; either
  // gives an error here.
  EXPECT_FALSE(huge);
  // An ordinary request from the same client must still succeed, so neither the bad streams nor
  // the reset harmed the connection or the process.
  auto fine = c.ask(signal, {.cmd = "list", .rooms = {"r"}});
  ASSERT_TRUE(fine) << fine.error().text;
  EXPECT_TRUE(fine->ok);
}

}  // namespace
}  // namespace zv::doubles
