/*
 * Checks the port verdict from the bottom up: kernel table text becomes rows, address bytes become
 * text, addresses are told apart as loopback or not, and rows become a PortCheck. The verdict is
 * first tested through checkWith, with a reader that returns prepared rows or an error, so failing
 * tables can be forced. The last test calls Check on a real socket and so needs readable kernel
 * tables.
 */
#include "core/netlisten/netlisten.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zv::netlisten {
namespace {

using internal::ListenerRow;

TEST(NetListen, ParsesTheKernelTables) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:170D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0501A8C0:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 77 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0100007F:170D 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 99 1 0000000000000000 20 4 30 10 -1\n";
  auto rows = internal::parseTcpTable(v4, false);
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);  // the established connection is not a listener
  EXPECT_EQ(internal::ipText((*rows)[0].ip), "127.0.0.1");
  EXPECT_EQ((*rows)[0].port, 5901);
  EXPECT_EQ((*rows)[0].inode, 4242u);
  EXPECT_EQ(internal::ipText((*rows)[1].ip), "192.168.1.5");
  EXPECT_EQ((*rows)[1].port, 80);

  // An IPv6 address is four such words, each reversed on its own, not 16 bytes reversed as a
  // whole. The last word 01000000 becomes 00 00 00 01, which gives ::1. In the third row FFFF0000
  // becomes 00 00 ff ff, the mapped prefix, so the address prints dotted.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:170D 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 5 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 6 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0000000000000000FFFF00000100007F:0019 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 7 1 0000000000000000 100 0 0 10 0\n";
  rows = internal::parseTcpTable(v6, true);
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(internal::ipText((*rows)[0].ip), "::1");
  EXPECT_EQ(internal::ipText((*rows)[1].ip), "::");
  EXPECT_EQ(internal::ipText((*rows)[2].ip), "127.0.0.1");

  for (std::string_view bad : {"hdr\n 0: zz:1 0:0 0A a b c d e f\n", "hdr\n 0: 0100007F:170D\n",
                               "hdr\n 0: 0100007F:1FFFF 0:0 0A a b c d e f\n"}) {
    auto r = internal::parseTcpTable(bad, false);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text, "/proc/net/tcp: malformed line 2");
  }
}

TEST(NetListen, WritesAddressesAsGoDoes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {{"::", "::"},
                        {"::1", "::1"},
                        {"fe80::1:0:0:2", "fe80::1:0:0:2"},
                        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
                        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},  // first of two equal runs
                        {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // one zero group stays
                        {"::1.2.3.4", "::102:304"},
                        {"::ffff:10.0.0.1", "10.0.0.1"}};
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> ip;
    ASSERT_EQ(inet_pton(AF_INET6, std::string(c.in).c_str(), ip.data()), 1);
    EXPECT_EQ(internal::ipText(ip), c.want);
  }
}

TEST(NetListen, TellsLoopbackAddressesApart) {
  struct Case {
    std::string_view in;
    bool want;
  };
  const Case cases[] = {{"127.0.0.1", true},    {" 127.5.6.7 ", true},
                        {"::1", true},          {"::ffff:127.0.0.1", true},
                        {"0.0.0.0", false},     {"::", false},
                        {"192.168.1.5", false}, {"fe80::1", false},
                        {"localhost", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackOnlyAddr(c.in), c.want) << c.in;
}

// Text that does not parse as IPv6 is taken as IPv4 and stored behind the mapped prefix, the form
// ListenerRow requires. The inode stays 0.
ListenerRow row(std::string_view addr, std::uint16_t port) {
  ListenerRow r;
  if (inet_pton(AF_INET6, std::string(addr).c_str(), r.ip.data()) != 1) {
    std::uint8_t v4[4];
    inet_pton(AF_INET, std::string(addr).c_str(), v4);
    r.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v4[0], v4[1], v4[2], v4[3]};
  }
  r.port = port;
  return r;
}

TEST(NetListen, CheckTellsTheFourOutcomesApart) {
  struct Case {
    std::vector<ListenerRow> v4, v6;
    bool v4Fails, v6Fails;
    bool listening, exposed;
    std::vector<std::string> addrs;
    std::string_view reason;
  };
  const std::vector<ListenerRow> none;
  // One address outside loopback is enough for Exposed, and Reason then names that address while
  // Addrs lists both, sorted. Equal rows are kept as two entries, and rows for other ports are
  // dropped. In the last two cases one table fails and the other is empty, so Exposed is true
  // although Listening is false.
  const Case cases[] = {
      {{row("127.0.0.1", 5901)},
       {row("::1", 5901)},
       false,
       false,
       true,
       false,
       {"127.0.0.1", "::1"},
       "port 5901 is listening on this machine only (127.0.0.1, ::1)"},
      {{row("0.0.0.0", 5901)},
       none,
       false,
       false,
       true,
       true,
       {"0.0.0.0"},
       "port 5901 is reachable from the network: listening on 0.0.0.0"},
      {{row("192.168.1.5", 5901), row("127.0.0.1", 5901)},
       none,
       false,
       false,
       true,
       true,
       {"127.0.0.1", "192.168.1.5"},
       "port 5901 is reachable from the network: listening on 192.168.1.5"},
      {{row("127.0.0.1", 5901), row("127.0.0.1", 5901), row("127.0.0.1", 22)},
       none,
       false,
       false,
       true,
       false,
       {"127.0.0.1", "127.0.0.1"},
       "port 5901 is listening on this machine only (127.0.0.1, 127.0.0.1)"},
      {{row("127.0.0.1", 22)},
       {row("::", 80)},
       false,
       false,
       false,
       false,
       {},
       "nothing is listening on 5901"},
      // The IPv6 table's failure is ignored while the IPv4 table has rows.
      {{row("127.0.0.1", 5901)},
       none,
       false,
       true,
       true,
       false,
       {"127.0.0.1"},
       "port 5901 is listening on this machine only (127.0.0.1)"},
      {none,
       none,
       false,
       true,
       false,
       true,
       {},
       "could not check what is listening on 5901 (no table), so it has to be treated as "
       "reachable"},
      {none,
       none,
       true,
       false,
       false,
       true,
       {},
       "could not check what is listening on 5901 (no table), so it has to be treated as "
       "reachable"},
  };
  for (const auto& c : cases) {
    auto read = [&](bool v6) -> Result<std::vector<ListenerRow>> {
      if (v6 ? c.v6Fails : c.v4Fails) return makeError("no table");
      return v6 ? c.v6 : c.v4;
    };
    const PortCheck pc = internal::checkWith(5901, read);
    EXPECT_EQ(pc.Listening, c.listening) << c.reason;
    EXPECT_EQ(pc.Exposed, c.exposed) << c.reason;
    EXPECT_EQ(pc.Addrs, c.addrs) << c.reason;
    EXPECT_EQ(pc.Reason, c.reason);
  }
}

TEST(NetListen, SeesARealLoopbackListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed struct, so the kernel picks a free one here, and
  // getsockname reads it back below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  PortCheck pc = Check(port);
  EXPECT_TRUE(pc.Listening);
  EXPECT_FALSE(pc.Exposed);
  EXPECT_EQ(pc.Addrs, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(pc.Reason,
            "port " + std::to_string(port) + " is listening on this machine only (127.0.0.1)");
  ::close(fd);
  pc = Check(port);
  EXPECT_FALSE(pc.Listening);
  EXPECT_EQ(pc.Reason, "nothing is listening on " + std::to_string(port));
}

}  // namespace
}  // namespace zv::netlisten
