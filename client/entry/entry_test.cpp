/*
 * Checks the start-up helpers one by one, without running ZarvaneMain. The string helpers are
 * compared against tables of inputs and results, while the hand-over and readiness tests talk to
 * small HTTP servers on loopback ports. The hand-over test also changes environment variables of
 * the whole test process.
 */
#include "client/entry/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/http/server.h"

namespace zv::entry {
namespace {

TEST(ParseMode, NormalisesKnownModesAndNamesTheUnknownOne) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "auto"},       {"  AUTO ", "auto"}, {"WebUI", "webui"},
      {"PLAIN", "plain"}, {"tui", "tui"},      {"window", "window"},
  };
  for (const auto& c : cases) {
    auto m = ParseMode(c.in);
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(*m, c.want);
  }
  auto bad = ParseMode(" Foo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "unknown -ui \" Foo\" (valid: auto, window, webui, tui, plain)");
}

// Blanks around the -web value are ignored when it is compared with the default.
TEST(UploadBase, PrefersLogwebThenTheDefaultEndpointForTheDefaultWeb) {
  EXPECT_EQ(uploadBase(" http://logs:1 ", "http://web"), "http://logs:1");
  EXPECT_EQ(uploadBase("", "http://web"), "");  // the listener falls back to -web
  EXPECT_EQ(uploadBase("", "  "), std::string(kDefaultLogEndpoint));
}

TEST(RedactArgs, HidesSecretsAndPastedCodesInEverySpelling) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // In the "-ui", "-room" row the second word is last and has no value, so both pass through
  // unchanged.
  const Case cases[] = {
      {{"-room", "my-circle-token"}, {"-room", "circle code …ken"}},
      {{"--room=my-circle-token", "-ui", "webui"}, {"--room=circle code …ken", "-ui", "webui"}},
      {{"-adminpass", "hunter22"}, {"-adminpass", "<hidden>"}},
      {{"-adminpass=hunter22"}, {"-adminpass=<hidden>"}},
      {{"-ui", "-room"}, {"-ui", "-room"}},
      {{"--", "-room", "x1234"}, {"--", "-room", "x1234"}},  // not flags any more
  };
  for (const auto& c : cases) EXPECT_EQ(redactArgs(c.in), c.want);
}

// A copy of the program answering the readiness probe with the given body.
struct Copy {
  ContextPtr ctx = Context::root();
  std::string addr;
  std::thread t;
  explicit Copy(std::string body) {
    // Port 0 lets the system pick a free port, so several copies can run side by side. The address
    // is read before the listener is moved into the thread.
    auto l = http::Listener::bind("127.0.0.1:0");
    addr = l->addr();
    // The lambda is mutable because it moves the captured listener on into serve().
    t = std::thread([this, body, l = std::move(*l)]() mutable {
      (void)http::serve(ctx, std::move(l), [body](const http::Request& req, http::Response& w) {
        if (req.path == "/api/ready") w.body = body;
      });
    });
  }
  ~Copy() {
    // Cancelling must come first: serve() runs on this context, and join() would otherwise wait
    // for it without end.
    ctx->cancel();
    t.join();
  }
};

TEST(HandOver, HappensOnlyForALoopbackCopyThatSaysReady) {
  ::setenv("BROWSER", "true", 1);
  ::unsetenv("HALVIK_STATE_DIR");
  ::setenv("HALVIK_UNDER_SERVICE_MANAGER", "0", 1);
  Copy ready(R"({"ready":true})");
  Copy other(R"({"ready":false})");
  std::ostringstream out;
  EXPECT_TRUE(deferToRunningInstance(kRole, "webui", ready.addr, out));
  // Compared right after the one successful hand-over, as later calls share the same stream.
  EXPECT_EQ(out.str(),
            "Zarvane is already running on this machine; opening http://" + ready.addr + "\n");
  EXPECT_FALSE(deferToRunningInstance(kRole, "webui", other.addr, out));
  auto port = ready.addr.substr(ready.addr.rfind(':') + 1);
  // The ready copy's own port is used, so the refusal comes from the host not being loopback.
  EXPECT_FALSE(deferToRunningInstance(kRole, "webui", "0.0.0.0:" + port, out));
  EXPECT_FALSE(deferToRunningInstance(kRole, "webui", "127.0.0.1", out));
  ::setenv("HALVIK_STATE_DIR", "/nonexistent", 1);
  EXPECT_FALSE(deferToRunningInstance(kRole, "webui", ready.addr, out));
  ::unsetenv("HALVIK_STATE_DIR");
  ::setenv("HALVIK_UNDER_SERVICE_MANAGER", "1", 1);
  EXPECT_FALSE(deferToRunningInstance(kRole, "webui", ready.addr, out));
  ::unsetenv("HALVIK_UNDER_SERVICE_MANAGER");
}

TEST(HalvikServingAt, WantsReadyTrueInTheFirst256Bytes) {
  // Room for a slow exchange (a busy machine, a sanitized build): the time-out is not tested.
  constexpr auto wait = std::chrono::seconds(20);
  // 300 blanks push the marker past the 256-byte limit.
  Copy late(std::string(300, ' ') + R"({"ready":true})");
  EXPECT_FALSE(halvikServingAt("http://" + late.addr, wait));
  Copy early(R"({"ready":true,"x":1})");
  EXPECT_TRUE(halvikServingAt("http://" + early.addr, wait));
  EXPECT_FALSE(halvikServingAt("http://127.0.0.1:1", wait));
}

}  // namespace
}  // namespace zv::entry
