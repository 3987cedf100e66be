/*
 * Pins down which hosts count as loopback, which settings are refused and with what text, and
 * which warnings are printed. Validate reads HALVIK_ADMINPASS from the process environment, which
 * all tests here share, so the Config tests that call it set or clear the variable themselves.
 */
#include "client/admin/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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
  // The four texts are Addr, Pass, CertFile and KeyFile, in that order. An empty Addr falls back
  // to the loopback default passed below, so those cases need no password.
  const Case cases[] = {
      {{"", "", "", ""}, ""},
      {{"127.0.0.1:34120", "", "", ""}, ""},
      {{"0.0.0.0:34120", "secret1", "", ""}, ""},
      {{"localhost", "", "", ""}, "-adminaddr \"localhost\" is not host:port (try 0.0.0.0:34116)"},
      {{"127.0.0.1:", "", "", ""}, "-adminaddr \"127.0.0.1:\" has no port"},
      {{"0.0.0.0:34120", "", "", ""},
       "-adminaddr 0.0.0.0:34120 puts the management interface on the network, where it can "
       "grant remote control, proxying and file access to whoever reaches it. Set a password: "
       "-adminpass, or better HALVIK_ADMINPASS in the environment so it does not show up in ps"},
      {{"localhost:8080", "", "", ""}, ""},
      {{"[::1]:8080", "", "", ""}, ""},
      {{"", "abcde", "", ""}, "the management password is 5 characters; use at least 6"},
      {{"127.0.0.1:1", "abc", "", ""},
       "the management password is 3 characters; use at least 6 (this endpoint is reachable and "
       "answers as fast as the network allows)"},
      {{"", "", "cert.pem", ""},
       "-admincert and -adminkey go together: give both to serve the management interface over "
       "HTTPS, or neither"},
  };
  // Taken by value because Validate may fill in Pass and the table is const.
  for (auto c : cases) {
    auto st = c.cfg.Validate("127.0.0.1:34120");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.cfg.Addr << ": " << st.error().text;
    } else {
      ASSERT_FALSE(st) << c.cfg.Addr;
      // Only the start is compared, so an entry may stop early, as the five-character case does
      // before the text in brackets.
      EXPECT_TRUE(st.error().text.starts_with(c.error)) << st.error().text;
    }
  }
}

TEST(Config, TakesThePasswordFromTheEnvironment) {
  ::setenv("HALVIK_ADMINPASS", "from-env", 1);
  Config cfg{"0.0.0.0:34120", "", "", ""};
  // A network address without a password is refused, so success here shows that the variable was
  // read before that check.
  EXPECT_TRUE(cfg.Validate("127.0.0.1:34120"));
  EXPECT_EQ(cfg.Pass, "from-env");
  ::unsetenv("HALVIK_ADMINPASS");
}

TEST(Config, CountsCharactersNotBytes) {
  ::unsetenv("HALVIK_ADMINPASS");
  // Ten bytes would pass the minimum of 6, but five characters do not, so a byte count would let
  // this password through.
  Config five{"127.0.0.1:1", "\u00e9\u00e9\u00e9\u00e9\u00e9", "", ""};  // ten bytes
  auto st = five.Validate("127.0.0.1:34120");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("the management password is 5 characters")) << st.error().text;
}

TEST(Config, WarnsOnlyForAnAddressBeyondLoopback) {
  std::vector<std::string> printed, logged;
  // Clears both lists first, so the counts below belong to one call of Warn.
  auto run = [&](Config cfg, std::string_view addr) {
    printed.clear();
    logged.clear();
    cfg.Warn(addr, [&](std::string_view l) { printed.emplace_back(l); },
             [&](std::string_view l) { logged.emplace_back(l); });
  };
  run({}, "127.0.0.1:34120");
  EXPECT_TRUE(printed.empty());
  run({}, "0.0.0.0:34116");
  // The three are the network warning, the plain-HTTP warning and the advice, in that order; each
  // goes to both outputs under its own prefix.
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0],
            "halvik: the management interface is on 0.0.0.0:34116 \u2014 reachable from the "
            "network, not just this machine");
  EXPECT_EQ(printed[2],
            "halvik:   use -admincert/-adminkey for HTTPS, or leave the port on loopback and reach "
            "it with: ssh -L 34116:127.0.0.1:34116 <this-host>");
  EXPECT_EQ(logged[1],
            "[web] it is served over plain HTTP, so the password and everything you do in it cross "
            "the network in the clear.");
  run({"", "", "c.pem", "k.pem"}, "0.0.0.0:34116");
  EXPECT_EQ(printed.size(), 1u);  // HTTPS: no plain-HTTP advice
}

}  // namespace
}  // namespace zv::admin
