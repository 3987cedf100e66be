// A full disk under the state folder: the owner's approval of a device answers an error, the
// device is not let in, and nothing is kept that a restart would lose. The state folder is a
// small tmpfs in a mount namespace of the test's own, which the program inherits.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <fstream>
#include <future>
#include <string>

#include "client/authnet/auth_dialer.h"
#include "core/testing/eventually.h"
#include "libp2p/testing/hosts.h"
#include "tests/load/program_load.h"

namespace zv::load {
namespace {

using zv::test::eventually;

// Fills the file system of `dir` until a write fails.
void fill(const fs::path& dir) {
  std::ofstream out(dir / "filler", std::ios::binary);
  const std::string block(64 * 1024, 'f');
  while (out.write(block.data(), block.size()) && out.flush()) {
  }
}

TEST(FullDisk, AnApprovalThatCannotBeSavedIsAnErrorAndLetsNobodyIn) {
  test::ProgramDir dir("zv_full_disk");
  // A mount namespace of this test process (single-threaded here), then the tmpfs.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.state().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "needs root for a mount namespace of its own";
  }
  const unsigned short port = portOf(freeLoopbackAddr());
  auto run =
      std::make_unique<ProgramRun>(dir, std::vector<std::string>{"-port", std::to_string(port)});
  ASSERT_TRUE(run->ready()) << run->program.err();
  const auto listener = libp2p::PeerId::parse(run->getJSON("/api/identity").value("peer", ""));
  ASSERT_TRUE(listener);

  // A device asks to be let in and waits for the owner.
  libp2p::test::LoopbackHosts net(2);
  auto host = net.make();
  auto addr = libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)).value();
  ASSERT_TRUE(net.run(host->connect(*listener, {addr}, libp2p::Clock::now() + 20s)));
  authnet::AuthDialer::Options o;
  o.identity = libp2p::PrivateKey::generateEd25519().value();
  const std::string device = libp2p::PeerId::fromPublicKey(o.identity->publicKey()).toBase58();
  o.log = [](std::string_view) {};
  authnet::AuthDialer dialer(std::move(o));
  auto asked = std::async(std::launch::async, [&] {
    return net.run(
        [](authnet::AuthDialer& d, libp2p::HostPtr h, libp2p::PeerId to) -> libp2p::Task<Status> {
          authnet::AuthPath path{"test", std::move(h)};
          auto ctx = Context::root();
          co_return co_await d.ensureAuthed(ctx, path, to);
        }(dialer, host, *listener));
  });
  ASSERT_TRUE(eventually([&] { return run->getJSON("/api/pending").size() == 1; }))
      << run->program.err();

  fill(dir.state());
  auto answer = post(run->url("/api/pending/resolve?id=1&allow=1"));
  ASSERT_TRUE(answer) << answer.error().text;
  auto body = json::Parse(answer->body);
  ASSERT_TRUE(body) << answer->body;
  const std::string error = body->value("error", "");
  EXPECT_TRUE(error.starts_with("the approval was not saved: ")) << answer->body;
  EXPECT_NE(error.find("no space left on device"), std::string::npos) << answer->body;
  auto outcome = asked.get();
  EXPECT_FALSE(outcome) << "the device was let in although nothing was saved";
  // A settings change is no success either.
  auto set = post(run->url("/api/features/set?cap=chat&on=0"));
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_TRUE(
      set->body.starts_with(R"({"error":"the change could not be saved and is lost at restart: )"))
      << set->body;

  // After a restart (with room again) nothing of the approval is there, and the key held.
  run->program.signal(SIGTERM);
  EXPECT_EQ(run->program.wait(), 0) << run->program.err();
  fs::remove(dir.state() / "filler");
  std::string allowlist = test::slurp(dir.state() / "authorized-users.json");
  EXPECT_EQ(allowlist.find(device), std::string::npos) << allowlist;
  run = std::make_unique<ProgramRun>(dir, std::vector<std::string>{"-port", std::to_string(port)});
  ASSERT_TRUE(run->ready()) << run->program.err();
  EXPECT_EQ(run->getJSON("/api/identity").value("peer", ""), listener->toBase58());
  EXPECT_NE(run->getJSON("/api/features").dump().find(R"({"cap":"chat","on":true)"),
            std::string::npos);
  run->program.signal(SIGTERM);
  EXPECT_EQ(run->program.wait(), 0);
  net.close();
}

}  // namespace
}  // namespace zv::load
