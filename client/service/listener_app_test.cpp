/*
 * Starts a real listener for each test in a scratch folder and checks it from outside: through its
 * accessors and preferences file, through streams opened by a second libp2p host on loopback, and
 * through its management routes called in process. The fixture supplies the runtime, the folder
 * and start parameters that keep ports and gateway search local; a test adjusts those before
 * calling startListener. Tests that dial run the dialing host on a separate pool, so the two ends
 * work concurrently and effects on the listener's side are waited for. The listener is a local of
 * the test body, so it is destroyed before the fixture's runtime, which has to outlive it.
 */
#include "client/service/listener_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "client/access/auth_records.h"
#include "client/access/permit_protocol.h"
#include "client/api/web.h"
#include "client/authnet/stream_json.h"
#include "client/chat/chat_wire.h"
#include "client/contacts/knock_wire.h"
#include "client/files/push_wire.h"
#include "client/files/receiver.h"
#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/testing/eventually.h"
#include "libp2p/testing/runner.h"
#include "p2p/speedwire/speedwire.h"
#include "tests/support/files.h"

namespace zv::service {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ListenerAppTest : public ::testing::Test {
 protected:
  // Creates only the folder to be shared. The state folder is left absent, so a test sees a first
  // run unless it writes the state files itself before the start.
  void SetUp() override {
    fs::create_directories(dir_ / "share");
    params_.paths = StatePaths::inFolder((dir_ / "state").string());
    // Replaces the default of 443, a port that normally needs privileges to bind.
    params_.wsPort = 0;
    params_.dirRoot = (dir_ / "share").string();
    params_.standardPort = freePort();
    // These three lines keep the port-mapping step on this machine: no UPnP search, NAT-PMP asked
    // of loopback only, and a wait of at most 300 ms for discovery.
    params_.reach.discover.tryUpnp = false;
    params_.reach.discover.natpmpGateway = "127.0.0.1";
    params_.reach.discover.timeout = std::chrono::milliseconds(300);
  }
  // Binding to port 0 makes the system pick an unused port, which is read back from the acceptor.
  // The acceptor closes on return, which leaves the number available for the listener to bind.
  static int freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::tcp::v4(), 0});
    return a.local_endpoint().port();
  }
  // Reads the file anew on each call, so a test compares what the listener wrote to disk and not
  // its state in memory. Call it only after a start has written the file: an absent one gives an
  // empty text, which is not JSON.
  json::Json prefs() {
    std::ifstream in(dir_ / "state" / "listener-dir.json");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    return json::Parse(text).value();
  }
  // Declared first so that it is destroyed last, after the members below.
  Runtime rt_{2};
  zv::test::ScratchDir scratch_{"app"};
  // Initialised from scratch_, so it has to stay declared after it.
  const fs::path dir_ = scratch_.path();
  startParams params_;
};

// The shared folder is checked after the host is up, so this also covers a start that fails
// halfway and must give back an error and no object.
TEST_F(ListenerAppTest, AFileAsTheSharedFolderEndsTheStart) {
  { std::ofstream(dir_ / "file") << "x"; }
  params_.dirRoot = (dir_ / "file").string();
  auto app = startListener(rt_, Context::root(), params_);
  ASSERT_FALSE(app);
  // The folder's own error arrives with "listener: " put in front and the path unchanged.
  EXPECT_EQ(app.error().text, "listener: dir root is not a directory: " + params_.dirRoot);
}

// Both starts use the same params_, so the state folder is the one thing that can carry the circle
// and the identity from the first run to the second.
TEST_F(ListenerAppTest, FirstRunMakesACircleThatLaterRunsKeepWithTheSamePeerId) {
  std::string room, peer;
  {
    // The inner scope destroys the first listener before the second starts; both use the same
    // standard port and state files.
    auto app = startListener(rt_, Context::root(), params_);
    ASSERT_TRUE(app) << app.error().text;
    room = (*app)->settings().roomToken();
    peer = (*app)->peerId();
    // The circle's token is 32 characters long, and the file must hold the same text that the
    // settings report.
    EXPECT_EQ(room.size(), 32u);
    EXPECT_EQ(prefs()["room"], room);
    EXPECT_EQ(prefs()["current"], params_.dirRoot);
  }
  auto again = startListener(rt_, Context::root(), params_);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ((*again)->settings().roomToken(), room);
  EXPECT_EQ((*again)->peerId(), peer);
}

TEST_F(ListenerAppTest, SavedPreferencesWithoutACircleStayWithoutOne) {
  // The file has to exist before the start, and so does its folder, which SetUp does not make.
  fs::create_directories(dir_ / "state");
  {
    // The file begins with a UTF-8 byte order mark and has a null list, and both must be accepted.
    // It has no "room" key: an existing file without one means no circle, whereas a missing file
    // leads to a new one.
    std::ofstream(dir_ / "state" / "listener-dir.json")
        << "\xEF\xBB\xBF{\"current\":\"/nowhere/at/all\",\"recent\":null,"
           "\"default_grants\":{\"files\":\"always\",\"chat\":\"until\"}}";
  }
  // The current folder exists wherever the test runs, so the fallback from the saved path can
  // succeed.
  params_.dirRoot = ".";
  auto app = startListener(rt_, Context::root(), params_);
  ASSERT_TRUE(app) << app.error().text;
  EXPECT_EQ((*app)->settings().roomToken(), "");
  // The saved folder is gone, so the flag's "." is shared.
  EXPECT_EQ((*app)->settings().dirRoot(), fs::current_path().string());
  // A saved default of "always" is not taken over: it reads back as "deny", while "until" for chat
  // is kept as saved.
  EXPECT_EQ((*app)->capabilities().features().defaultGrant("files"), "deny");
  EXPECT_EQ((*app)->capabilities().features().defaultGrant("chat"), "until");
}

// The start installs the hook itself, so it must be there without any call from the test.
TEST_F(ListenerAppTest, TheReleaseHookAsksTheRelaysThePresenceHolds) {
  auto app = startListener(rt_, Context::root(), params_);
  ASSERT_TRUE(app) << app.error().text;
  auto download = (*app)->releaseHook().current();
  ASSERT_TRUE(download);
  // No presence is attached, so no reservation is held.
  libp2p::test::Runner pool(1);
  // With no relay to ask, the download ends with the error below before the name, hash or target
  // folder can matter.
  auto got = pool.run((*download)(Context::root(), "zarvane", std::string(64, 'a'), dir_.string()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "release-via-relay: no known relays");
}

// A counting stream parked in a handler is destroyed with the event loop, after the
// application object, and hands its last count on then: the counter must not reach the
// object once it is gone.
TEST_F(ListenerAppTest, TheByteCounterTakesCountsUntilTheObjectGoesAndDropsThemAfter) {
  auto app = startListener(rt_, Context::root(), params_);
  ASSERT_TRUE(app) << app.error().text;
  // Taken while the object lives and kept past it, as a counting stream would keep it.
  const auto count = (*app)->peerByteCounter();
  const auto peer =
      libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey());
  // The peer has run no handshake. One call must give exactly one traffic row, with 100 as bytes
  // up and 200 as bytes down, not swapped.
  count(peer, "direct", 100, 200);
  const auto rows = (*app)->traffic().snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Channel, "direct");
  EXPECT_EQ(rows[0].Up, 100u);
  EXPECT_EQ(rows[0].Down, 200u);
  // Runs the destructor, which stops the listener and then sets the app pointer in ByteCountTarget
  // to null under its lock. The next count finds null and is dropped.
  app->reset();
  count(peer, "direct", 100, 200);  // AddressSanitizer: use after free, if it reached it
}

// Opens every protocol of the listener's stream-handler table and checks which answer a peer
// that has not run the authorisation handshake. Rows that later areas add must be added here.
TEST_F(ListenerAppTest, EveryRegisteredProtocolAnswersOrRefusesAnUnauthorisedPeer) {
  auto app = startListener(rt_, Context::root(), params_);
  ASSERT_TRUE(app) << app.error().text;
  libp2p::Host& listener = (*app)->host();

  libp2p::test::Runner pool(1);  // stopped on every way out, a failed assertion's too
  libp2p::HostOptions opts;
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  auto dialer = libp2p::Host::create(pool.executor(), std::move(opts)).value();
  std::vector<libp2p::Multiaddr> local;
  for (const auto& a : listener.listenAddrs()) {
    if (auto port = a.valueFor(libp2p::multiaddr::kTcp)) {
      local.push_back(libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + *port).value());
    }
  }
  ASSERT_TRUE(pool.run(dialer->connect(listener.id(), local, libp2p::Clock::now() + 10s)));

  using Check = std::function<libp2p::Task<Status>(libp2p::Stream&)>;
  // The listener's answer to one handshake record: a refusal with the expected text.
  auto refusedWith = [](libp2p::Stream& s, std::string record,
                        std::string want) -> libp2p::Task<Status> {
    // The record and the expected text are taken by value, so they live in the coroutine's frame
    // while it is suspended.
    auto w = co_await authnet::writeText(s, std::move(record));
    if (!w) co_return w.error();
    auto text = co_await authnet::readJsonValue(s);
    if (!text) co_return text.error();
    auto r = access::decodeResult(*text);
    if (!r) co_return r.error();
    // An accepted record fails the check as much as a refusal for another reason does; the raw
    // answer goes into the error to show which it was.
    if (r->ok || r->err != want) co_return makeError(Errc::kProtocol, "answer: " + *text);
    co_return okStatus();
  };
  // The device's key is separate from the dialer's host identity. The checks below capture it and
  // dialerId by reference, so both must outlive the map.
  const libp2p::PrivateKey deviceKey = libp2p::PrivateKey::generateEd25519().value();
  const std::string dialerId = dialer->id().toBase58();
  // Each check plays the client's side on a fresh stream and returns ok when the listener answers
  // as expected, even if that answer is a refusal.
  const std::map<std::string, Check> answersWithoutAuth = {
      {"/halvik/data/1.0.0",
       [](libp2p::Stream& s) -> libp2p::Task<Status> {
         std::vector<std::uint8_t> payload(1000, 1);
         auto r = co_await speedwire::runProbeFrame(s, payload, false);
         co_return r ? okStatus() : Status(r.error());
       }},
      {"/halvik/data/1.1.0",
       [](libp2p::Stream& s) -> libp2p::Task<Status> {
         std::vector<std::uint8_t> payload(1000, 1);
         auto r = co_await speedwire::runProbeFrame(s, payload, true);
         // With the last argument true the probe also carries a download half: 1000 bytes up must
         // bring 500 back.
         if (!r) co_return r.error();
         co_return r->down == 500 ? okStatus() : Status(makeError("no download half"));
       }},
      {"/halvik/speedtest/1.0.0",
       [](libp2p::Stream& s) -> libp2p::Task<Status> {
         // One MiB, which the byte total checked at the end of the test relies on.
         auto r = co_await speedwire::runUpload(s, 1'048'576, nullptr);
         co_return r ? okStatus() : Status(r.error());
       }},
      {"/halvik/speedtest/2.0.0",
       [](libp2p::Stream& s) -> libp2p::Task<Status> {
         auto r = co_await speedwire::Download(s, 50ms, nullptr);
         co_return r ? okStatus() : Status(r.error());
       }},
      // The handshake itself: a proof over other bytes than the challenge is refused.
      {"/halvik/auth/1.0.0",
       [&](libp2p::Stream& s) -> libp2p::Task<Status> {
         // In this version the listener speaks first, so its challenge has to be read before a
         // proof is sent. In 2.0.0 below the client sends its statement straight away.
         auto text = co_await authnet::readJsonValue(s);
         if (!text) co_return text.error();
         auto challenge = access::decodeChallenge(*text);
         if (!challenge) co_return challenge.error();
         auto proof = access::signAuthProof(deviceKey, access::toBase64(std::string(32, 'x')), {});
         if (!proof) co_return proof.error();
         std::string record = access::encodeProof(*proof);
         std::string want(access::kInvalidProofText);
         co_return co_await refusedWith(s, std::move(record), std::move(want));
       }},
      // A statement made out to the dialer's own host instead of the listener is refused.
      {"/halvik/auth/2.0.0",
       [&](libp2p::Stream& s) -> libp2p::Task<Status> {
         auto a = access::signAuthAssert(deviceKey, dialerId, dialerId,
                                         std::chrono::system_clock::now(), {});
         if (!a) co_return a.error();
         std::string record = access::encodeAssert(*a);
         std::string want(access::kOtherMachineText);
         co_return co_await refusedWith(s, std::move(record), std::move(want));
       }},
      // Chat answers a machine that is not on the allowlist with the reason.
      {"/halvik/chat/1.0.0",
       [](libp2p::Stream& s) -> libp2p::Task<Status> {
         auto line = chat::chatLine("pc", "hi", std::chrono::system_clock::now(), "");
         if (auto w = co_await chat::writeChatMessage(s, line); !w) co_return w.error();
         auto reply = co_await chat::readChatMessage(s);
         if (!reply) co_return reply.error();
         if (reply->type != "denied" || reply->text != chat::kNotAContactText) {
           co_return makeError(Errc::kProtocol, "answer: " + chat::encodeChatMessage(*reply));
         }
         co_return okStatus();
       }},
      // A file push from a machine that is not on the allowlist is refused with the reason.
      {"/halvik/file/1.0.0",
       [](libp2p::Stream& s) -> libp2p::Task<Status> {
         const files::FileTransferHeader header{.name = "x.txt", .size = 1};
         // Only the header is sent and no file content: the refusal has to come before the
         // listener waits for the body.
         if (auto w = co_await files::writeRecord(s, header); !w) co_return w.error();
         files::FileTransferAck ack;
         if (auto r = co_await files::readRecord(s, ack); !r) co_return r.error();
         if (ack.ok || ack.err != files::kNotInCircle) {
           co_return makeError(Errc::kProtocol, "answer: " + files::encodeFrame(ack));
         }
         co_return okStatus();
       }},
      {"/halvik/file/1.1.0",
       [](libp2p::Stream& s) -> libp2p::Task<Status> {
         const files::ResumeHeader header{.name = "x.txt", .size = 1};
         if (auto w = co_await files::writeRecord(s, header); !w) co_return w.error();
         files::ResumeAck ack;
         if (auto r = co_await files::readRecord(s, ack); !r) co_return r.error();
         // A refused resume must report offset 0 together with the reason, so the sender has no
         // position to continue from.
         if (ack.offset != 0 || ack.err != files::kNotInCircle) {
           co_return makeError(Errc::kProtocol, "answer: " + files::encodeFrame(ack));
         }
         co_return okStatus();
       }},
      // A knock with a code this machine does not have is refused with the reason.
      {"/halvik/knock/1.0.0",
       [](libp2p::Stream& s) -> libp2p::Task<Status> {
         std::string req = json::Marshal(toJson(wire::KnockReq{"zzzz-zzzz", "pc", "linux"}));
         if (auto w = co_await contacts::writeFrame(s, std::move(req)); !w) co_return w.error();
         auto payload = co_await contacts::readFrame(s);
         if (!payload) co_return payload.error();
         auto ack = contacts::decodeKnockAck(*payload);
         if (!ack) co_return ack.error();
         if (ack->status != "refused" || ack->err != contacts::kNoSuchCode) {
           co_return makeError(Errc::kProtocol, "answer: " + *payload);
         }
         co_return okStatus();
       }},
      // The permit protocol answers a peer that has not proved itself with a refusal.
      {"/halvik/permit/1.0.0",
       [](libp2p::Stream& s) -> libp2p::Task<Status> {
         // Named: GCC 12 mishandles temporaries inside a co_await expression.
         std::string list = access::encodePermitRequest({"list", "", ""});
         if (auto w = co_await authnet::writeText(s, std::move(list)); !w) co_return w.error();
         auto text = co_await authnet::readJsonValue(s);
         if (!text) co_return text.error();
         auto r = access::decodePermitResponse(*text);
         if (!r) co_return r.error();
         // The list of capabilities is checked as well: a refusal must not carry any.
         if (r->status != "error" || r->message != "unauthorized: pair or get approved first" ||
             !r->caps.empty()) {
           co_return makeError(Errc::kProtocol, "answer: " + *text);
         }
         co_return okStatus();
       }},
  };
  // Protocols that must refuse an unauthorised peer join this list with their areas.
  const std::set<std::string> refusesWithoutAuth = {};

  // Nothing reaches the host but through the table.
  int halvik = 0;
  // The prefix test adds 1 for each match. Protocols that libp2p serves itself have other names
  // and are not counted.
  for (const auto& proto : listener.protocols()) halvik += proto.rfind("/halvik/", 0) == 0;
  // A handler set directly on the host under this prefix would make the left side larger than the
  // table.
  EXPECT_EQ(halvik, static_cast<int>((*app)->streams().rows().size()));

  // Goes through the table and not the map, so a newly added row with no expectation stops the
  // test at the assertion below.
  for (const auto& row : (*app)->streams().rows()) {
    const std::string& proto = row.protocol;
    auto it = answersWithoutAuth.find(proto);
    ASSERT_TRUE(it != answersWithoutAuth.end() || refusesWithoutAuth.count(proto))
        << proto << " is registered but this test does not know how it should answer";
    libp2p::NewStreamOptions so;
    // Set anew for each row, so time spent on earlier protocols does not shorten the later ones.
    so.deadline = libp2p::Clock::now() + 10s;
    auto s = pool.run(dialer->newStream(listener.id(), {proto}, so));
    ASSERT_TRUE(s) << proto << ": " << s.error().text;
    if (it == answersWithoutAuth.end()) {
      // A row with a capability: the table's wrapper resets the stream before its handler.
      std::vector<std::uint8_t> buf(1);
      auto n = pool.run((*s)->readSome(buf));
      // A reset gives an error and a closed stream gives zero bytes; both count as a refusal, and
      // only received data fails.
      EXPECT_FALSE(n && *n > 0) << proto << " answered a peer without a grant";
      continue;
    }
    auto st = pool.run(it->second(**s));
    EXPECT_TRUE(st) << proto << ": " << st.error().text;
    (*s)->close();
  }
  // The loop cannot notice a row that has disappeared, so the count is fixed here. It equals the
  // number of entries in answersWithoutAuth and changes with them.
  EXPECT_EQ((*app)->streams().rows().size(), 11u);
  // Strictly more than the one MiB upload, because the data probes and the timed download count
  // into the same total.
  EXPECT_GT((*app)->measure().totals.totalBytes.load(), 1'048'576u);
  // The connection was counted for the dialer, under its own id (no handshake ran).
  EXPECT_TRUE((*app)->peers().Snapshot()[dialer->id().toBase58()].Connected);

  dialer->close();
}

// A stream held open until the dialer ends it or it is reset, listed for "dev" under "files"
// as the handler table lists the streams of its capability rows.
libp2p::Task<void> holdListed(libp2p::StreamPtr s, p2p::LiveStreams* live) {
  // The entry stays listed exactly as long as the loop below runs, so the test can read the
  // stream's state from count().
  const auto id = live->add("dev", "files", s);
  std::array<std::uint8_t, 64> buf{};
  while (true) {
    auto n = co_await s->readSome(buf);
    // Received bytes are thrown away. An error, such as a reset, or the end of the stream leaves
    // the loop.
    if (!n || *n == 0) break;
  }
  live->remove(id);
}

TEST_F(ListenerAppTest, TakingAGrantAwayThroughTheRoutesEndsTheUsersRunningStreamsOfIt) {
  auto started = startListener(rt_, Context::root(), params_);
  ASSERT_TRUE(started) << started.error().text;
  listenerApp& app = **started;
  // Gives "dev" the files grant first, so that there is something to take away.
  ASSERT_TRUE(app.auth().EnsureCapability("dev", "dev", "files", access::Requester::kOwner));
  // Set on the host directly, not through the table, so no grant check or handshake runs;
  // holdListed does the listing that the table would do.
  app.host().setStreamHandler("/test/hold/1", [live = &app.liveStreams()](libp2p::StreamPtr s) {
    return holdListed(std::move(s), live);
  });
  api::listenerWeb web;
  registerListenerRoutes(web, app, {});
  auto route = web.Handler();
  // Calls the route handler directly, with no HTTP server or socket, and returns the response
  // body.
  auto get = [&](std::string query) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/grant";
    req.rawQuery = std::move(query);
    req.target = req.path + "?" + req.rawQuery;
    http::Response w;
    route(req, w);
    return w.body;
  };

  libp2p::test::Runner pool(1);
  libp2p::HostOptions opts;
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  auto dialer = libp2p::Host::create(pool.executor(), std::move(opts)).value();
  std::vector<libp2p::Multiaddr> local;
  for (const auto& a : app.host().listenAddrs()) {
    if (auto port = a.valueFor(libp2p::multiaddr::kTcp)) {
      local.push_back(libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + *port).value());
    }
  }
  // The lambda captures nothing and takes its arguments by value: parameters are copied into the
  // coroutine's frame, while captures would stay in the closure object.
  auto held =
      pool.run([](libp2p::HostPtr d, libp2p::PeerId to,
                  std::vector<libp2p::Multiaddr> at) -> libp2p::Task<Result<libp2p::StreamPtr>> {
        auto c = co_await d->connect(to, at, libp2p::Clock::now() + 10s);
        if (!c) co_return std::move(c).error();
        std::vector<std::string> protos{"/test/hold/1"};
        auto s = co_await d->newStream(to, std::move(protos), {});
        if (!s) co_return std::move(s).error();
        libp2p::StreamPtr stream = *s;
        const libp2p::BytesView hi = libp2p::asBytes("hi");
        if (auto w = co_await stream->write(hi); !w) co_return std::move(w).error();
        co_return stream;
      }(dialer, app.host().id(), local));
  ASSERT_TRUE(held) << held.error().text;
  // The handler runs on the listener's runtime, so the dialer can hold the open stream before it
  // is listed.
  ASSERT_TRUE(zv::test::eventually([&] { return app.liveStreams().count() == 1; }));

  // The comparison is exact, including the order of the keys and the newline at the end.
  EXPECT_EQ(get("id=dev&cap=chat&mode=deny"),
            "{\"cap\":\"chat\",\"mode\":\"deny\",\"id\":\"dev\"}\n");
  EXPECT_EQ(app.liveStreams().count(), 1u);  // another capability's grant: the stream goes on
  // "%20dev" decodes to " dev". The answer repeats the id with its space, yet the stream listed
  // under "dev" must end, so the space must not keep the change from reaching that user.
  EXPECT_EQ(get("id=%20dev&cap=files&mode=deny"),
            "{\"cap\":\"files\",\"mode\":\"deny\",\"id\":\" dev\"}\n");
  std::vector<std::uint8_t> buf(8);
  // Waits on the dialer's side until the stream ends; holdListed never writes, so any data here
  // would be wrong.
  auto n = pool.run((*held)->readSome(buf));
  EXPECT_FALSE(n && *n > 0);
  // The entry goes only after the pending read in holdListed has woken and returned, which can be
  // later than the route's answer.
  EXPECT_TRUE(zv::test::eventually([&] { return app.liveStreams().count() == 0; }));
  dialer->close();
}

}  // namespace
}  // namespace zv::service
