// The management interface of the real program put on the network with a password, reached
// from a second host: a network namespace joined to the program's own by a veth pair.
// Without a signed-in session every API route is refused; the password's cookie opens them;
// ten wrong passwords lock the address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "core/testing/eventually.h"
#include "tests/netns/netns_util.h"
#include "tests/support/curl.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using zv::test::curl;

TEST(SignInOverTheNetwork, TheApiAsksForThePasswordAndLocksAGuesser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  zv::netns::Namespaces ns("fd");
  if (!ns.add("prog") || !ns.add("cli")) GTEST_SKIP() << "needs iproute2 (scripts/setup.sh)";
  ASSERT_TRUE(ns.link("prog", "eth0", "10.77.0.1/24", "cli", "eth0", "10.77.0.2/24"));
  const std::vector<std::string> inProg{"/usr/sbin/ip", "netns", "exec", ns.name("prog")};
  const std::vector<std::string> inCli{"/usr/sbin/ip", "netns", "exec", ns.name("cli")};

  zv::test::ProgramDir dir("zv_signin_netns");
  zv::test::Program p(dir.path(), {"-ui", "webui", "-adminaddr", "0.0.0.0:0", "-wsport", "0"},
                      {{"HALVIK_STATE_DIR", dir.state().string()},
                       {"HALVIK_ADMINPASS", "secret123"},
                       {"BROWSER", "true"}},
                      inProg);
  // The port it took is in its log; it is reachable once the ready line is out.
  ASSERT_TRUE(zv::test::eventually(
      [&] { return p.out().find("web UI ready on 0.0.0.0:0") != std::string::npos; }))
      << p.out() << p.err();
  const std::string err = p.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("\\[listener\\] web UI: http://0\\.0\\.0\\.0:([0-9]+)")));
  const std::string base = "http://10.77.0.1:" + m[1].str();
  EXPECT_NE(err.find("halvik: it is served over plain HTTP"), std::string::npos) << err;

  const std::string refused = R"({"error":"sign in to use this interface","need":"signin"})";
  auto info = curl({base + "/api/info"}, inCli);
  EXPECT_EQ(info.status, 401) << info.err;
  EXPECT_EQ(info.body, refused);
  auto forget = curl({"-X", "POST", base + "/api/identity/forget"}, inCli);
  EXPECT_EQ(forget.status, 401);
  EXPECT_EQ(forget.body, refused);
  EXPECT_TRUE(std::filesystem::exists(dir.state() / "listener_identity.key"));

  const std::string jar = (dir.path() / "jar").string();
  auto in = curl({"-c", jar, "-d", R"({"pass":"secret123"})", base + "/api/admin/login"}, inCli);
  EXPECT_EQ(in.body, "{\"in\":true,\"ok\":true}\n");
  auto identity = curl({"-b", jar, base + "/api/identity"}, inCli);
  EXPECT_EQ(identity.status, 200);
  EXPECT_NE(identity.body.find("\"peer\":\"12D3KooW"), std::string::npos) << identity.body;
  auto forgot = curl({"-b", jar, "-X", "POST", base + "/api/identity/forget"}, inCli);
  EXPECT_EQ(forgot.status, 200);
  EXPECT_NE(forgot.body.find("\"removed\":true"), std::string::npos) << forgot.body;

  for (int i = 0; i < 10; ++i) {
    auto wrong = curl({"-d", R"({"pass":"guess)" + std::to_string(i) + R"("})",
                       base + "/api/admin/login"},
                      inCli);
    EXPECT_EQ(wrong.body, "{\"error\":\"wrong password\"}\n") << i;
  }
  auto locked = curl({"-d", R"({"pass":"secret123"})", base + "/api/admin/login"}, inCli);
  EXPECT_EQ(locked.body, "{\"error\":\"too many attempts; wait a moment\"}\n");
  const std::string retry = locked.header("Retry-After");
  ASSERT_FALSE(retry.empty());
  EXPECT_GE(std::stoi(retry), 1);
  EXPECT_LE(std::stoi(retry), 61);
  EXPECT_NE(p.err().find("[web] 10 failed management password(s) from 10.77.0.2"),
            std::string::npos);
}

}  // namespace
