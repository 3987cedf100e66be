// A full disk under the state folder: the owner's approval of a device and a standing permission
// granted to a listed one answer errors, the device is not let in, the permission is not given,
// and nothing is kept that a restart would lose. The state folder is a
// small tmpfs in a mount namespace of the test's own, which the program inherits.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <fstream>
#include <future>
#include <string>

#include "client/access/allowlist_store.h"
#include "client/access/permit_protocol.h"
#include "client/authnet/auth_dialer.h"
#include "client/authnet/stream_json.h"
#include "core/testing/eventually.h"
#include "libp2p/testing/hosts.h"
#include "tests/load/program_load.h"

namespace zv::load {
namespace {

using zv::test::eventually;

// A device of its own host that proves itself to the program (after the owner's approval).
struct Device {
  Device(libp2p::test::LoopbackHosts& net, const libp2p::PeerId& to, unsigned short port)
      : net(net), host(net.make()), to(to) {
    auto addr = libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)).value();
    connected = bool(net.run(host->connect(to, {addr}, libp2p::Clock::now() + 20s)));
    authnet::AuthDialer::Options o;
    o.identity = libp2p::PrivateKey::generateEd25519().value();
    id = libp2p::PeerId::fromPublicKey(o.identity->publicKey()).toBase58();
    o.log = [](std::string_view) {};
    dialer = std::make_unique<authnet::AuthDialer>(std::move(o));
  }
  std::future<Status> askIn() {
    return std::async(std::launch::async, [this] {
      return net.run(
          [](authnet::AuthDialer& d, libp2p::HostPtr h, libp2p::PeerId to) -> libp2p::Task<Status> {
            authnet::AuthPath path{"test", std::move(h)};
            co_return co_await d.ensureAuthed(Context::root(), path, to);
          }(*dialer, host, to));
    });
  }
  // A standing-permission request; the program's answer as it came.
  std::future<Result<std::string>> askPermit(std::string capability) {
    return std::async(std::launch::async, [this, capability] {
      return net.run([](authnet::AuthDialer& d, libp2p::HostPtr h, libp2p::PeerId to,
                        std::string cap) -> libp2p::Task<Result<std::string>> {
        authnet::AuthPath path{"test", std::move(h)};
        std::vector<std::string> protocols(1, std::string(access::kPermitProtocol));
        auto s =
            co_await d.openPathStream(Context::root()->child(), path, to, std::move(protocols));
        if (!s) co_return std::move(s).error();
        // Named first: a braced temporary inside co_await is not safe with this compiler.
        access::PermitRequest req{"request", std::move(cap), ""};
        std::string wire = access::encodePermitRequest(req);
        auto w = co_await authnet::writeText(**s, std::move(wire));
        if (!w) co_return std::move(w).error();
        auto text = co_await authnet::readJsonValue(**s);
        (*s)->close();
        co_return text;
      }(*dialer, host, to, capability));
    });
  }

  libp2p::test::LoopbackHosts& net;
  libp2p::HostPtr host;
  libp2p::PeerId to;
  bool connected = false;
  std::string id;
  std::unique_ptr<authnet::AuthDialer> dialer;
};

// The id of the one request waiting at `route`, or "".
std::string waitingId(const ProgramRun& run, const std::string& route) {
  auto rows = run.getJSON(route);
  return rows.is_array() && rows.size() == 1 ? rows[0].value("id", "") : "";
}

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

  libp2p::test::LoopbackHosts net(2);
  // A member is let in while there is room.
  Device member(net, *listener, port);
  ASSERT_TRUE(member.connected);
  auto joined = member.askIn();
  std::string id;
  ASSERT_TRUE(eventually([&] { return !(id = waitingId(*run, "/api/pending")).empty(); }))
      << run->program.err();
  auto admitted = post(run->url("/api/pending/resolve?allow=1&dur=perm&id=" + id));
  ASSERT_TRUE(admitted && admitted->body.find("ok") != std::string::npos);
  ASSERT_TRUE(joined.get());

  // A new device asks to be let in and waits for the owner.
  Device device(net, *listener, port);
  ASSERT_TRUE(device.connected);
  auto asked = device.askIn();
  ASSERT_TRUE(eventually([&] { return !(id = waitingId(*run, "/api/pending")).empty(); }))
      << run->program.err();

  fill(dir.state());
  auto answer = post(run->url("/api/pending/resolve?allow=1&id=" + id));
  ASSERT_TRUE(answer) << answer.error().text;
  auto body = json::Parse(answer->body);
  ASSERT_TRUE(body) << answer->body;
  const std::string error = body->value("error", "");
  EXPECT_TRUE(error.starts_with("the approval was not saved: ")) << answer->body;
  EXPECT_NE(error.find("no space left on device"), std::string::npos) << answer->body;
  auto outcome = asked.get();
  EXPECT_FALSE(outcome) << "the device was let in although nothing was saved";
  // The member asks for files; the owner's yes cannot be saved, so neither side is told "ok".
  auto permit = member.askPermit("files");
  ASSERT_TRUE(eventually([&] { return !(id = waitingId(*run, "/api/permits/pending")).empty(); }))
      << run->program.err();
  auto granted = post(run->url("/api/permits/resolve?allow=1&id=" + id));
  ASSERT_TRUE(granted) << granted.error().text;
  EXPECT_TRUE(
      granted->body.starts_with(R"({"error":"the grant could not be saved and was not made: )"))
      << granted->body;
  EXPECT_NE(granted->body.find("no space left on device"), std::string::npos) << granted->body;
  auto peerSaw = permit.get();
  ASSERT_TRUE(peerSaw) << peerSaw.error().text;
  auto seen = access::decodePermitResponse(*peerSaw);
  ASSERT_TRUE(seen) << *peerSaw;
  EXPECT_EQ(seen->status, "error");
  EXPECT_FALSE(seen->granted);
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
  EXPECT_EQ(allowlist.find(device.id), std::string::npos) << allowlist;
  const auto users = access::loadAuthUsers((dir.state() / "authorized-users.json").string());
  ASSERT_EQ(users.size(), 1u) << allowlist;
  EXPECT_EQ(users[0].userId, member.id);
  EXPECT_NE(users[0].grantFor("files").mode, "forever") << allowlist;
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
