#include "client/admin/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::admin {
namespace {

TEST(AddrIsLoopback, KnowsLoopbackHosts) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.9.8.7", true},    {"::1", true},
      {"[::1]", true},     {"LocalHost", true},    {"::ffff:127.0.0.1", true},
      {"", false},         {"0.0.0.0", false},     {"10.0.0.1", false},
      {"::", false},       {"example.com", false}, {"128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AddrIsLoopback(c.host), c.loopback) << c.host;
}

TEST(Config, ReportsTheFirstProblem) {
  ::unsetenv("HALVIK_ADMINPASS");
  struct Case {
    Config cfg;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {{"", "", "", ""}, ""},
      {{"127.0.0.1:34120", "", "", ""}, ""},
      {{"0.0.0.0:34120", "secret1", "", ""}, ""},
      {{"localhost", "", "", ""}, "-adminaddr \"localhost\" is not host:port (try 0.0.0.0:34116)"},
      {{"127.0.0.1:", "", "", ""}, "-adminaddr \"127.0.0.1:\" has no port"},
      {{"0.0.0.0:34120", "", "", ""}, "-adminaddr 0.0.0.0:34120 "},
      {{"127.0.0.1:1", "abc", "", ""},
       "the management password is 3 characters; use at least 6 (this endpoint is reachable and "
       "answers as fast as the network allows)"},
      {{"", "", "cert.pem", ""},
       "-admincert and -adminkey go together: give both to serve the management interface over "
       "HTTPS, or neither"},
  };
  for (auto c : cases) {
    auto st = c.cfg.Validate("127.0.0.1:34120");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.cfg.Addr << ": " << st.error().text;
    } else {
      ASSERT_FALSE(st) << c.cfg.Addr;
      EXPECT_TRUE(st.error().text.starts_with(c.error)) << st.error().text;
    }
  }
}

TEST(Config, TakesThePasswordFromTheEnvironment) {
  ::setenv("HALVIK_ADMINPASS", "from-env", 1);
  Config cfg{"0.0.0.0:34120", "", "", ""};
  EXPECT_TRUE(cfg.Validate("127.0.0.1:34120"));
  EXPECT_EQ(cfg.Pass, "from-env");
  ::unsetenv("HALVIK_ADMINPASS");
}

TEST(HandleReady, AnswersExactlyReadyTrue) {
  http::Request req;
  http::Response w;
  HandleReady(req, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"ready":true})");
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace zv::admin
