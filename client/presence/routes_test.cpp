/*
 * Drives the management routes in process: a test registers a route group on the fixture's API
 * object, sends requests through its handler and compares the JSON that comes back. The identity
 * path is process-wide state, so the fixture points it at a temporary file before a test and
 * resets it afterwards.
 */
#include "client/presence/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/presence/identity_key.h"
#include "core/json/gojson.h"

namespace zv::listener {
namespace {

namespace fs = std::filesystem;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and different tests from sharing a key
    // file.
    dir_ = fs::temp_directory_path() /
           ("zv_routes_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    keyPath_ = (dir_ / "listener_identity.key").string();
    setListenerIdentityPath([p = keyPath_]() -> Result<std::string> { return p; });
  }
  void TearDown() override {
    // The path provider is reset before the directory goes, so nothing later resolves to a deleted
    // test path.
    setListenerIdentityPath({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  http::Response call(std::string method, std::string path, std::string query = "") {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.rawQuery = std::move(query);
    req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    http::Response w;
    // The handler is called directly, so no port is opened and routes registered earlier in the
    // test are visible at once.
    web_.Handler()(req, w);
    return w;
  }
  json::Json body(const http::Response& w) { return json::Parse(w.body).value(); }

  fs::path dir_;
  std::string keyPath_;
  api::listenerWeb web_{nullptr};
};

TEST_F(RoutesTest, IdentityShowsTheKeyAndForgetRemovesItOnlyByPost) {
  registerIdentityRoutes(web_, [] { return std::string("12D3KooWpeer"); });
  // The key must exist first, since the identity route only checks for the file and does not
  // create it.
  ASSERT_TRUE(loadOrCreateListenerIdentity());
  auto shown = body(call("GET", "/api/identity"));
  EXPECT_EQ(shown["peer"], "12D3KooWpeer");
  EXPECT_EQ(shown["path"], keyPath_);
  EXPECT_EQ(shown["persistent"], true);

  // A refused GET still has status 200; the refusal shows in the "Allow" header and the error
  // text, and the key file must survive it.
  auto get = call("GET", "/api/identity/forget");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Allow"), "POST");
  EXPECT_EQ(body(get)["error"], "use POST to clear the identity");
  EXPECT_TRUE(fs::exists(keyPath_));

  EXPECT_EQ(body(call("POST", "/api/identity/forget")).dump(),
            R"({"removed":true,"restart_required":true})");
  // Repeating the call is not an error: the file is already gone, so only "removed" changes to
  // false.
  EXPECT_EQ(body(call("POST", "/api/identity/forget")).dump(),
            R"({"removed":false,"restart_required":true})");
  auto after = body(call("GET", "/api/identity"));
  EXPECT_EQ(after["peer"], "12D3KooWpeer");
  EXPECT_EQ(after["persistent"], false);
}

TEST_F(RoutesTest, RelayUsageOfAnAbsentCounterIsAnEmptyDayList) {
  registerRelayUsageRoute(web_, nullptr);
  // Compares the raw body, which also pins the newline that ends the written JSON.
  EXPECT_EQ(call("GET", "/api/relayusage").body, "{\"days\":[]}\n");
}

// Offers every capability and ignores all side effects, so the feature routes can be tested on the
// switches in `f_` alone.
class NoServices : public featureActions {
 public:
  listenerFeatures& features() override { return f_; }
  serviceState services() const override { return {}; }
  std::pair<bool, std::string> capabilityOffered(std::string_view) const override {
    return {true, ""};
  }
  void applyServiceSwitch(std::string_view, bool) override {}
  void endWhatCapabilityAllowed(std::string_view) override {}
  void unpublishAdmin() override {}
  void persistPrefs() override {}

 private:
  listenerFeatures f_;
};

TEST_F(RoutesTest, FeatureRoutesListSevenCapabilitiesAndRefuseUnknownOnes) {
  NoServices services;
  registerFeatureAPI(web_, services);
  auto rows = body(call("GET", "/api/features"));
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> caps;
  for (const auto& r : rows) caps.push_back(r["cap"]);
  EXPECT_EQ(caps, (std::vector<std::string>{"files", "desktop", "control", "proxy", "shell", "chat",
                                            "admin"}));
  // Capability names are matched with their case, so "Chat" is refused where "chat" is accepted.
  EXPECT_EQ(body(call("GET", "/api/features/set", "cap=Chat&on=1"))["error"], "unknown capability");
  EXPECT_EQ(body(call("POST", "/api/features/set", "cap=chat&on=1")).dump(),
            R"({"cap":"chat","on":true})");
}

}  // namespace
}  // namespace zv::listener
