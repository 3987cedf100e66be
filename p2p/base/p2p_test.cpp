/*
 * Tests the address helpers, the TCP-first connect and the key file loader. The address cases are
 * plain calls on parsed texts, the key cases work on real files in a scratch directory, and the
 * connect cases dial from one loopback host to another. The connect cases run the task to its end
 * through the fixture, then ask the dialing host what it is connected to.
 */
#include "p2p/base/p2p.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/testing/eventually.h"
#include "libp2p/testing/hosts.h"
#include "p2p/base/key_file.h"
#include "tests/support/files.h"

namespace zv::p2p {
namespace {

namespace fs = std::filesystem;
using libp2p::Multiaddr;
using namespace std::chrono_literals;

// The result is unwrapped without a check, so pass only texts that parse.
Multiaddr addr(std::string_view t) { return Multiaddr::parse(t).value(); }

std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.toString());
  return out;
}

// Two of the three addresses expected in the second list contain "/tcp/" as well, which shows that
// the websocket marks outweigh it. The comparison also pins the input order within each list.
TEST(TCPFirstAddrs, KeepsOnlyPlainTcpInTheFirstList) {
  auto [tcp, other] =
      TCPFirstAddrs({addr("/ip4/1.2.3.4/udp/4101/quic-v1"), addr("/ip4/1.2.3.4/tcp/4101"),
                     addr("/ip4/1.2.3.4/tcp/443/tls/ws"), addr("/ip6/::1/tcp/4101"),
                     addr("/dns4/example.com/tcp/443/wss")});
  EXPECT_EQ(texts(tcp), (std::vector<std::string>{"/ip4/1.2.3.4/tcp/4101", "/ip6/::1/tcp/4101"}));
  EXPECT_EQ(texts(other), (std::vector<std::string>{"/ip4/1.2.3.4/udp/4101/quic-v1",
                                                    "/ip4/1.2.3.4/tcp/443/tls/ws",
                                                    "/dns4/example.com/tcp/443/wss"}));
}

TEST(TCPFirstAddrs, WindowIsAThirdOfTheTimeLeftWithinBounds) {
  // Read once, so the time the test itself takes cannot shift a window.
  const auto now = libp2p::Clock::now();
  // 15 s is the edge where a third is exactly 5 s, and 60 s would give 20 s without the cap. 2 ms
  // gives 666,666 ns, which stays below 1 ms because it is positive, while a third of 1 ns
  // truncates to zero and becomes 1 ms.
  struct Case {
    libp2p::Clock::time_point deadline;
    std::chrono::nanoseconds want;
  } cases[] = {
      {libp2p::kNoDeadline, 5s}, {now + 15s, 5s},  {now + 60s, 5s},
      {now + 2ms, 666'666ns},    {now + 1ns, 1ms}, {now - 1s, 1ms},
  };
  for (const auto& c : cases) EXPECT_EQ(tcpWindow(now, c.deadline), c.want);
}

TEST(PublicAddrs, KeepsDnsFirstAndPublicIpsAndDropsPrivateOnes) {
  auto kept = PublicAddrs({addr("/dns4/localhost/tcp/1"), addr("/ip4/8.8.8.8/tcp/1"),
                           addr("/ip4/192.168.1.2/tcp/1"), addr("/ip4/127.0.0.1/tcp/1"),
                           addr("/ip4/10.1.2.3/udp/1/quic-v1"), addr("/ip6/2606:4700::1/tcp/1"),
                           addr("/ip6/fe80::1/tcp/1"), addr("/ip4/100.64.0.1/tcp/1")});
  EXPECT_EQ(texts(kept), (std::vector<std::string>{"/dns4/localhost/tcp/1", "/ip4/8.8.8.8/tcp/1",
                                                   "/ip6/2606:4700::1/tcp/1"}));
}

class KeyFileTest : public ::testing::Test {
 protected:
  // Must stay above dir_, which is initialised from it; members are initialised in declaration
  // order.
  zv::test::ScratchDir scratch_{"keyfile"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(KeyFileTest, CreatesAnOwnerOnlyKeyOnceAndReadsTheSameKeyAfterwards) {
  const std::string path = (dir_ / "k.key").string();
  auto first = LoadOrCreateKey(path);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->created);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that stat also puts into st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = LoadOrCreateKey(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  // Equal public keys show that the second call read the stored key and did not generate another.
  EXPECT_EQ(again->key.publicKey(), first->key.publicKey());
  EXPECT_EQ(again->key.type(), libp2p::KeyType::kEd25519);
}

TEST_F(KeyFileTest, ADamagedOrUnreadableFileIsAnErrorAndIsLeftAsItWas) {
  const std::string path = (dir_ / "bad.key").string();
  { std::ofstream(path) << "not a key"; }
  // The temporary output stream is already destroyed here, so its text has reached the file before
  // the load opens it.
  auto r = LoadOrCreateKey(path);
  ASSERT_FALSE(r);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // A failed load must not put a new key in place of the damaged file.
  EXPECT_EQ(content, "not a key");

  if (::geteuid() != 0) {  // root reads any file
    ::chmod(path.c_str(), 0);
    // The file exists but cannot be opened. The error kind has to say so, which a check for
    // failure alone would not show.
    auto denied = LoadOrCreateKey(path);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, Errc::kDenied);
  }
}

TEST_F(KeyFileTest, AKeyInAFolderThatCannotExistIsAnError) {
  // "no" becomes a regular file, so no directory can be made under that name and the key path
  // below it cannot exist.
  std::ofstream(dir_ / "no") << "a file where the folder would go";
  auto r = LoadOrCreateKey((dir_ / "no" / "k.key").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find((dir_ / "no").string()), std::string::npos) << r.error().text;
}

// Two hosts on loopback.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = net_.make();
    b_ = net_.listening();
  }
  // Turns a relative budget into the absolute deadline the call takes. The task holds references
  // to the host and peer id, which stay valid because run finishes it within this expression.
  Status connect(std::vector<Multiaddr> addrs, std::chrono::nanoseconds budget) {
    auto deadline = libp2p::Clock::now() + budget;
    return net_.run(ConnectTCPFirst(*a_, b_->id(), std::move(addrs), deadline));
  }
  // Declared before the host pointers, so it is destroyed after them.
  libp2p::test::LoopbackHosts net_{1};
  libp2p::HostPtr a_, b_;
};

TEST_F(ConnectTest, ConnectsOverTcpWhenOtherAddressesAreDeadAndLogsTheConnection) {
  // The hook writes `lines` from another thread than the one that checks them here, so both sides
  // take this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  const auto watch = LogConnEvents(*a_, [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // A dead QUIC address makes the second list non-empty, so the connect goes through the separate
  // TCP attempt and not the single combined one.
  std::vector<Multiaddr> addrs{addr("/ip4/127.0.0.1/udp/9/quic-v1")};
  for (const auto& l : b_->listenAddrs()) addrs.push_back(l);
  ASSERT_TRUE(connect(addrs, 15s));
  EXPECT_TRUE(ConnectedTo(*a_, b_->id()));
  EXPECT_NE(ConnAddrs(*a_, b_->id()).find("/ip4/127.0.0.1/tcp/"), std::string::npos);
  // The notification runs on the connection's executor.
  EXPECT_TRUE(zv::test::eventually([&] {
    std::lock_guard lock(mu);
    return !lines.empty();
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("[conn+] " + b_->id().toBase58() + " via /ip4/127.0.0.1/tcp/", 0), 0u);
    EXPECT_NE(lines[0].find("(direct)"), std::string::npos);
  }
  // The hook refers to `mu` and `lines`, which are gone when the test body ends, while the host
  // lives on in the fixture.
  a_->unsubscribe(watch);
}

TEST_F(ConnectTest, ReportsTheLastAttemptsErrorWhenNothingAnswers) {
  // One address of each kind makes both attempts run: the TCP one gets about 1 s of the 3 s, and
  // the second has the rest.
  auto r = connect({addr("/ip4/127.0.0.1/tcp/1"), addr("/ip4/127.0.0.1/udp/9/quic-v1")}, 3s);
  EXPECT_FALSE(r);
  EXPECT_FALSE(ConnectedTo(*a_, b_->id()));
  EXPECT_EQ(ConnAddrs(*a_, b_->id()), "(none)");
}

}  // namespace
}  // namespace zv::p2p
