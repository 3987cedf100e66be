/*
 * Checks the swapped maps under concurrent writers, the rules that turn recorded switches and
 * service state into an answer, and the two route handlers. The rule tests fill a serviceState by
 * hand and ask listenerFeatures or capabilityOffered directly. The route tests go through
 * FakeActions, which logs the acting calls it receives, so their order is checked along with the
 * answers.
 */
#include "client/features/features.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace zv::features {
namespace {

// The 8 threads write 200 different keys each, so 1600 entries must remain. A set that stored its
// copy without comparing would drop what another thread added after the copy was taken, and the
// size would fall short.
TEST(SwappedMap, ChangesMadeAtTheSameMomentAllLand) {
  swappedMap<bool> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads already run.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 200; ++i) m.set("k" + std::to_string(t) + "_" + std::to_string(i), true);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.get()->size(), 8u * 200u);
}

TEST(Features, UntouchedSwitchesFollowTheirService) {
  serviceState s;
  s.hasProxy = true;
  s.proxyMode = "ask";
  s.hasControl = true;
  s.controlMode = "ask";
  s.vncEnabled = true;
  s.chatOff = true;
  // shell is off because no policy exists, control because rdpEnabled is false; desktop passes on
  // vncEnabled under the same control policy.
  struct Case {
    std::string_view cap;
    bool on;
  } cases[] = {{"proxy", true}, {"shell", false}, {"control", false}, {"desktop", true},
               {"chat", false}, {"files", true},  {"admin", false}};
  listenerFeatures f;
  for (const auto& c : cases) EXPECT_EQ(f.featureEnabled(c.cap, s), c.on) << c.cap;
  f.setFeature("proxy", false);
  // The default for admin is false whatever the state, so the true expected below can only come
  // from this recorded switch.
  f.setFeature("admin", true);
  s.proxyMode = "off";
  EXPECT_FALSE(f.featureEnabled("proxy", s));
  EXPECT_TRUE(f.featureEnabled("admin", s));
}

TEST(Features, LoadedDefaultGrantsAreNormalised) {
  listenerFeatures f;
  // Modes match exactly: "always" is not one and "ASK" has the wrong case, so both become deny.
  // proxy is not loaded at all and gets deny from the fallback.
  f.load({}, {{"files", "always"}, {"chat", "until"}, {"shell", "ASK"}});
  EXPECT_EQ(f.defaultGrant("files"), "deny");
  EXPECT_EQ(f.defaultGrant("chat"), "until");
  EXPECT_EQ(f.defaultGrant("shell"), "deny");
  EXPECT_EQ(f.defaultGrant("proxy"), "deny");
  // The empty switches argument must leave the pointer null, not store an empty map.
  EXPECT_FALSE(f.switches());
}

TEST(Features, OfferedCapabilitiesGiveTheReasonPeersAreTold) {
  listenerFeatures f;
  serviceState s;
  s.hasShell = true;
  s.shellMode = "ask";
  s.hasControl = true;
  s.controlMode = "ask";
  s.rdpEnabled = true;
  s.chatOff = true;
  f.setFeature("chat", true);  // switched on by the owner, but the chat switch is off
  f.setFeature("files", false);
  // files fails on its recorded switch, desktop, proxy and admin on their defaults, and all four
  // get the same general reason. chat passes that first check and fails on chatOff.
  struct Case {
    std::string_view cap;
    bool offered;
    std::string why;
  } cases[] = {
      {"files", false, "that machine does not offer this"},
      {"desktop", false, "that machine does not offer this"},
      {"control", true, ""},
      {"proxy", false, "that machine does not offer this"},
      {"shell", true, ""},
      {"chat", false, "that machine is not accepting messages"},
      {"admin", false, "that machine does not offer this"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capabilityOffered(c.cap, f, s), std::make_pair(c.offered, c.why)) << c.cap;
  }
  // Recorded as on, desktop now passes the first check and the control policy, so vncEnabled,
  // still false, decides the reason.
  f.setFeature("desktop", true);
  EXPECT_EQ(capabilityOffered("desktop", f, s).second, "that machine has not opened this desktop");
  f.setFeature("admin", true);
  EXPECT_EQ(capabilityOffered("admin", f, s).second,
            "that machine is not published for remote management");
}

class FakeActions : public featureActions {
 public:
  listenerFeatures& features() override { return f; }
  serviceState services() const override { return s; }
  // Ignores f and s, so the "working" and "why" seen in a row show that the handler passed this
  // answer on instead of working out its own.
  std::pair<bool, std::string> capabilityOffered(std::string_view cap) const override {
    if (cap == "shell") return {false, "the terminal is off"};
    return {true, ""};
  }
  void applyServiceSwitch(std::string_view cap, bool on) override {
    log.push_back("apply " + std::string(cap) + (on ? " on" : " off"));
  }
  void endWhatCapabilityAllowed(std::string_view user, std::string_view cap) override {
    // The user id is joined without a separator, so "end chat" in a log means that the id was
    // empty.
    log.push_back("end " + std::string(user) + std::string(cap));
  }
  void unpublishAdmin() override { log.push_back("unpublish"); }
  Status persistPrefs() override {
    // Logged before the possible failure, so an attempt that fails is still visible.
    log.push_back("save");
    if (saveFails)
      return makeError(Errc::kIo, "write .listener-dir.json.1: no space left on device");
    return {};
  }

  listenerFeatures f;
  serviceState s;
  std::vector<std::string> log;
  bool saveFails = false;
};

TEST(FeatureRoutes, ListsSevenRowsInOrderWithWhyOnlyWhenGiven) {
  FakeActions a;
  auto rows = handleFeatures(a);
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> caps;
  for (const auto& r : rows) caps.push_back(r["cap"].get<std::string>());
  // One row per capability, in the one order every capability listing uses.
  EXPECT_EQ(caps, (std::vector<std::string>{"files", "desktop", "control", "proxy", "shell", "chat",
                                            "admin"}));
  EXPECT_EQ(rows[0].dump(), R"({"cap":"files","on":true,"working":true,"default":"deny"})");
  EXPECT_EQ(rows[4]["cap"], "shell");
  EXPECT_EQ(rows[4]["why"], "the terminal is off");
  EXPECT_EQ(rows[6]["cap"], "admin");
  // The fake calls admin working, yet its switch is off by default: the two values in a row are
  // independent.
  EXPECT_EQ(rows[6]["on"], false);
}

TEST(FeatureRoutes, SetRequestsAnswerAndActAsAsked) {
  // An empty log means the request was refused before anything was applied or saved. The " files "
  // case logs only a save although on is "1", which shows that the grant change leaves the service
  // alone.
  struct Case {
    std::string_view cap, def, on;
    std::string answer;
    std::vector<std::string> log;
  } cases[] = {
      {"Chat", "", "1", R"({"error":"unknown capability"})", {}},
      {"files", "sometimes", "", R"({"error":"unknown permission state"})", {}},
      {" files ", "deny", "1", R"({"cap":"files","default":"deny"})", {"save"}},
      {"chat", "", "true", R"({"cap":"chat","on":false})", {"apply chat off", "end chat", "save"}},
      {"shell", "", "1", R"({"cap":"shell","on":true})", {"apply shell on", "save"}},
      {"admin",
       "",
       "0",
       R"({"cap":"admin","on":false})",
       {"unpublish", "apply admin off", "end admin", "save"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps switches and log entries from carrying over.
    FakeActions a;
    EXPECT_EQ(handleSetFeature(a, c.cap, c.def, c.on).dump(), c.answer) << c.cap;
    EXPECT_EQ(a.log, c.log) << c.cap;
  }
  FakeActions a;
  handleSetFeature(a, "chat", "", "true");
  // The table sees only answers and calls; this looks at the switch itself. The untouched default
  // would be on here, since chatOff is false.
  EXPECT_FALSE(a.f.featureEnabled("chat", a.s));
  EXPECT_EQ(a.f.defaultGrant("files"), "deny");
}

TEST(FeatureRoutes, AChangeThatCannotBeSavedAnswersAnError) {
  const std::string lost =
      R"({"error":"the change could not be saved and is lost at restart: write )"
      R"(.listener-dir.json.1: no space left on device"})";
  FakeActions a;
  a.saveFails = true;
  EXPECT_EQ(handleSetFeature(a, "files", "ask", "").dump(), lost);
  EXPECT_EQ(handleSetFeature(a, "chat", "", "0").dump(), lost);
  // Both requests share one fake, so the first "save" belongs to the grant change. For chat, the
  // service was switched and its use ended before the save failed, and no call follows to undo
  // that.
  EXPECT_EQ(a.log, (std::vector<std::string>{"save", "apply chat off", "end chat", "save"}));
}

}  // namespace
}  // namespace zv::features
