// The conversation's pictures are opened only on this machine: with the management interface
// on the network behind a password, a signed-in request from a second host (a network
// namespace joined by a veth pair) is refused, while the same request over loopback is served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "client/media/picture_test_util.h"
#include "core/http/http.h"
#include "core/testing/eventually.h"
#include "tests/media/media_fixture.h"
#include "tests/netns/netns_util.h"
#include "tests/support/curl.h"
#include "tests/support/process.h"

namespace {

using zv::test::curl;

// Runs the program in one namespace and curl in either of the two, so the origin of a request is
// the main difference between the refused and the served half. Each half signs in first and
// asserts that it worked, so a later refusal can't be put down to a missing session. The port is
// read from the program's log before any request is made.
TEST(MediaOverTheNetwork, PicturesAreOpenedOnlyFromThisMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  // Declared before the program, so it is destroyed after it and the namespaces are deleted last,
  // also when the test skips or fails early.
  zv::netns::Namespaces ns("fm");
  if (!ns.add("prog") || !ns.add("cli")) GTEST_SKIP() << "needs iproute2 (scripts/setup.sh)";
  ASSERT_TRUE(ns.link("prog", "eth0", "10.78.0.1/24", "cli", "eth0", "10.78.0.2/24"));
  const std::vector<std::string> inProg{"/usr/sbin/ip", "netns", "exec", ns.name("prog")};
  const std::vector<std::string> inCli{"/usr/sbin/ip", "netns", "exec", ns.name("cli")};

  zv::test::ProgramDir dir("zv_media_netns");
  const std::string peer = zv::test::madeUpPeer();
  const std::string photo = zv::media::test::jpegOf(zv::media::test::photo(1920, 1080));
  zv::test::writeFile(dir.path() / "received" / "photo.jpg", photo);
  zv::test::writeConversation(dir.state(),
                              {{peer, "received/photo.jpg", std::int64_t(photo.size())}});
  // Port 0 lets the system choose a free port, and the wildcard address makes the one listener
  // reachable over both the veth link and loopback.
  zv::test::Program p(dir.path(), {"-ui", "webui", "-adminaddr", "0.0.0.0:0", "-wsport", "0"},
                      {{"HALVIK_STATE_DIR", dir.state().string()},
                       {"HALVIK_ADMINPASS", "secret123"},
                       {"BROWSER", "true"}},
                      inProg);
  ASSERT_TRUE(zv::test::eventually([&] {
    return p.out().find("web UI ready on 0.0.0.0:0") != std::string::npos;
  })) << p.out()
      << p.err();
  // The match results point into this string, so it has to outlive m, which is read again for the
  // loopback URL.
  const std::string err = p.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m, std::regex("\\[listener\\] web UI: http://0\\.0\\.0\\.0:([0-9]+)")));
  const std::string query =
      "?peer=" + peer + "&path=" + zv::http::queryEscape("received/photo.jpg");

  // Signed in from the other host.
  const std::string remote = "http://10.78.0.1:" + m[1].str();
  const std::string jar = (dir.path() / "jar").string();
  auto in = curl({"-c", jar, "-d", R"({"pass":"secret123"})", remote + "/api/admin/login"}, inCli);
  ASSERT_EQ(in.body, "{\"in\":true,\"ok\":true}\n");
  auto view = curl({"-b", jar, "-r", "0-9", remote + "/api/peers/file/view" + query}, inCli);
  EXPECT_EQ(view.status, 403);
  EXPECT_EQ(view.body, "halvik: not opened from another machine\n");
  auto thumb = curl({"-b", jar, remote + "/api/peers/file/thumb" + query}, inCli);
  EXPECT_EQ(thumb.status, 403);
  auto link = curl({"-b", jar, remote + "/api/peers/file/viewurl" + query + "&thumb=1"}, inCli);
  EXPECT_EQ(link.body,
            "{\"error\":\"halvik is running on another machine, so its files are not opened "
            "here\"}\n");

  // Signed in on the machine itself.
  const std::string local = "http://127.0.0.1:" + m[1].str();
  const std::string localJar = (dir.path() / "local-jar").string();
  in = curl({"-c", localJar, "-d", R"({"pass":"secret123"})", local + "/api/admin/login"}, inProg);
  ASSERT_EQ(in.body, "{\"in\":true,\"ok\":true}\n");
  view = curl({"-b", localJar, "-r", "0-9", local + "/api/peers/file/view" + query}, inProg);
  // A range is inclusive at both ends: 0-9 is ten bytes, answered as partial content and compared
  // with the first ten of the photo.
  EXPECT_EQ(view.status, 206);
  EXPECT_EQ(view.body, photo.substr(0, 10));
}

}  // namespace
