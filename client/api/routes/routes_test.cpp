/*
 * Checks several management routes without a network. The fixture owns one route table; a test
 * registers the routes it needs, and call() builds a request, passes it through the table's
 * handler and returns the response. Refusals are recognised by the decoded body, and the state
 * behind the routes, such as the key file or a call counter, shows which requests had an effect.
 */
#include "client/api/routes/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/features/features.h"
#include "client/measure/peer_speedtest.h"
#include "client/node/identity_key.h"
#include "client/stats/relay_usage.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"

namespace zv::api {
namespace {

namespace fs = std::filesystem;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs side by side out of each other's folder; the
    // identity test relies on starting without a key file.
    dir_ = fs::temp_directory_path() /
           ("zv_routes_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    keyPath_ = (dir_ / "listener_identity.key").string();
  }
  void TearDown() override {
    // With an error_code, a folder that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  http::Response call(std::string method, std::string path, std::string query = "") {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.rawQuery = std::move(query);
    // The "?" appears only with a query: "/api/log" and "since=3" give "/api/log?since=3". Both
    // parts are read from req because the parameters have been moved from.
    req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    http::Response w;
    web_.Handler()(req, w);
    return w;
  }
  json::Json body(const http::Response& w) { return json::Parse(w.body).value(); }

  fs::path dir_;
  std::string keyPath_;
  api::listenerWeb web_;
};

TEST_F(RoutesTest, IdentityShowsTheKeyAndForgetRemovesItOnlyByPost) {
  const StatePaths paths = StatePaths::inFolder(dir_.string());
  auto loaded = node::loadOrCreateListenerIdentity(paths, WallTime{});
  ASSERT_TRUE(loaded.key);
  const std::string peer = libp2p::PeerId::fromPublicKey(loaded.key->publicKey()).toBase58();
  // The peer id is captured by value, so it stays that of the first key while the file is removed
  // and written again below.
  registerIdentityRoutes(web_, paths, [peer] { return peer; });
  auto shown = body(call("GET", "/api/identity"));
  EXPECT_EQ(shown["peer"], peer);
  EXPECT_EQ(shown["path"], keyPath_);
  EXPECT_EQ(shown["persistent"], true);

  auto get = call("GET", "/api/identity/forget");
  // A refusal still has status 200; the Allow header, the error text and the surviving file are
  // what tell it from a success.
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Allow"), "POST");
  EXPECT_EQ(body(get)["error"], "use POST to clear the identity");
  EXPECT_TRUE(fs::exists(keyPath_));

  EXPECT_EQ(body(call("POST", "/api/identity/forget")).dump(),
            R"({"removed":true,"restart_required":true})");
  // With the file already gone, a repeated forget is no error: "removed" turns false and
  // "restart_required" stays true.
  EXPECT_EQ(body(call("POST", "/api/identity/forget")).dump(),
            R"({"removed":false,"restart_required":true})");
  auto after = body(call("GET", "/api/identity"));
  EXPECT_EQ(after["peer"], peer);
  EXPECT_EQ(after["persistent"], false);

  // A key file that holds another machine's key does not make this run persistent.
  ASSERT_TRUE(node::loadOrCreateListenerIdentity(paths, WallTime{}).key);
  EXPECT_EQ(body(call("GET", "/api/identity"))["persistent"], false);
}

TEST_F(RoutesTest, RelayUsageOfAnAbsentCounterIsAnEmptyDayList) {
  // A null counter must give an empty list, not null or an error.
  registerRelayUsageRoute(web_, nullptr);
  EXPECT_EQ(call("GET", "/api/relayusage").body, "{\"days\":[]}\n");
}

// Stands in for the real services: every capability is offered, saving succeeds and the switches
// do nothing, so the test sees only the routes and the feature object held here.
class NoServices : public features::featureActions {
 public:
  features::listenerFeatures& features() override { return f_; }
  features::serviceState services() const override { return {}; }
  std::pair<bool, std::string> capabilityOffered(std::string_view) const override {
    return {true, ""};
  }
  void applyServiceSwitch(std::string_view, bool) override {}
  void endWhatCapabilityAllowed(std::string_view, std::string_view) override {}
  void unpublishAdmin() override {}
  Status persistPrefs() override { return {}; }

 private:
  features::listenerFeatures f_;
};

TEST_F(RoutesTest, FeatureRoutesListSevenCapabilitiesAndRefuseUnknownOnes) {
  NoServices services;
  registerFeatureAPI(web_, services);
  auto rows = body(call("GET", "/api/features"));
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> caps;
  for (const auto& r : rows) caps.push_back(r["cap"]);
  // The order of the rows is checked too, not just their names.
  EXPECT_EQ(caps, (std::vector<std::string>{"files", "desktop", "control", "proxy", "shell", "chat",
                                            "admin"}));
  // Capability names are case-sensitive: "Chat" is refused where "chat" is accepted.
  EXPECT_EQ(body(call("GET", "/api/features/set", "cap=Chat&on=1"))["error"], "unknown capability");
  EXPECT_EQ(body(call("POST", "/api/features/set", "cap=chat&on=1")).dump(),
            R"({"cap":"chat","on":true})");
}

TEST_F(RoutesTest, LogTailAnswersNewLinesAndTheNumberToContinueFrom) {
  registerLogTail(web_);
  // Checks the content type and the closing newline on each answer before decoding it.
  auto askLog = [&](std::string since) {
    auto w = call("GET", "/api/log", "since=" + since);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_TRUE(w.body.ends_with("\n"));
    return body(w);
  };
  proclog::Log("[test] one");
  proclog::Log("[test] two <b>");
  auto all = askLog("abc");  // unreadable: as 0
  ASSERT_TRUE(all.is_object());
  uint64_t next = all["next"].get<uint64_t>();
  // The log belongs to the whole process, so earlier lines may be present; the checks look at the
  // last entry only.
  ASSERT_GE(all["lines"].size(), 2u);
  EXPECT_EQ(all["lines"].back()["text"], "[test] two <b>");
  EXPECT_EQ(all["lines"].back()["seq"], next);
  EXPECT_TRUE(all["lines"].back().contains("at"));
  auto none = askLog(std::to_string(next));
  EXPECT_TRUE(none["lines"].is_array());
  EXPECT_TRUE(none["lines"].empty());
  EXPECT_EQ(none["next"], next);
  // A number past the end gives no lines but returns the real "next", so a caller that is ahead
  // can get back in step.
  auto beyond = askLog("99999999");
  EXPECT_TRUE(beyond["lines"].empty());
  EXPECT_EQ(beyond["next"], next);
  auto one = askLog(std::to_string(next - 1));
  ASSERT_EQ(one["lines"].size(), 1u);
}

TEST_F(RoutesTest, PeerMeasureRoutesReadThePeerAndAnswerBeforeAnyRun) {
  // This context is never run, so work queued on it does not execute; the test covers only what is
  // answered before a measurement.
  boost::asio::io_context io;
  TaskGroup tasks(io.get_executor());
  measure::measureGate gate;
  measure::zvSpeedState speed({.tasks = tasks, .clock = systemClock(), .gate = gate, .dial = {}});
  int linked = 0;
  registerPeerMeasureRoutes(web_, speed, [&linked](const libp2p::PeerId& p) {
    ++linked;
    return json::Json{{"peer", p.toBase58()}};
  });
  EXPECT_EQ(body(call("GET", "/api/peers/speedtest")),
            json::Parse(R"({"peer":"","phase":"","up":0,"down":0,"moved":0})").value());
  // A missing peer and one that does not decode are both refused before a test starts, which
  // running() confirms at the end.
  for (const char* q : {"do=start", "do=start&peer=not-a-peer"}) {
    EXPECT_EQ(body(call("GET", "/api/peers/speedtest", q))["error"],
              "that machine id is not readable")
        << q;
  }
  // "%20" is a lone space, empty once trimmed; the untouched counter shows that the link callback
  // was not reached.
  EXPECT_EQ(body(call("GET", "/api/peers/link", "peer=%20"))["error"],
            "that machine id is not readable");
  EXPECT_EQ(linked, 0);
  const std::string id = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  // The same spaces around a valid id are trimmed away, so the callback gets the decoded peer and
  // its base58 form matches.
  EXPECT_EQ(body(call("GET", "/api/peers/link", "peer=%20" + id + "%20"))["peer"], id);
  EXPECT_EQ(body(call("GET", "/api/peers/speedtest/notes")),
            json::Parse(R"({"notes":{}})").value());
  EXPECT_FALSE(speed.running());
  tasks.stop();
}

}  // namespace
}  // namespace zv::api
