// Two instances of the program behind NATs on a simulated internet (tests/netns/netns_util.h),
// with zv-testnet's signal, web service and relay on the public side. Machine B (behind nat2)
// is a listener holding a reservation on the relay; machine A (behind nat1) runs its outbound
// channels toward it; B lets A chat. Behind cone NATs A's nat path goes direct by hole
// punching, a chat line from A goes over it and A's link facts show that direct connection;
// behind symmetric NATs no punch can work and the relay paths carry the probes and the chat
// line. Needs root and zv-testnet; skipped otherwise.
//
// ZV_NETNS_ROUNDS sets how many rounds each scenario runs (default 1); the cone one prints how
// many went direct and the median time from A choosing B to A's direct probe stream over nat,
// and in how many the chat line and the link facts went direct, the symmetric one how many
// the relay paths carried (scripts/netns-channels.sh runs 20).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <regex>

#include "core/json/gojson.h"
#include "core/testing/eventually.h"
#include "libp2p/crypto/peer_id.h"
#include "p2p/base/key_file.h"
#include "tests/netns/netns_util.h"
#include "tests/support/curl.h"
#include "tests/support/machine.h"
#include "tests/support/process.h"
#include "tests/support/testnet.h"

namespace zv::netns {
namespace {

using namespace std::chrono_literals;
using json::Json;
using zv::test::eventually;
namespace fs = std::filesystem;

constexpr const char* kWeb = "http://203.0.113.10:8080";

// The seconds since midnight in a log line's header ("2026/01/02 15:04:05.123456 ...").
std::optional<double> stamp(const std::string& line) {
  std::smatch m;
  static const std::regex re(R"(^\d{4}/\d\d/\d\d (\d\d):(\d\d):(\d\d\.\d+) )");
  if (!std::regex_search(line, m, re)) return std::nullopt;
  return std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]);
}

// The first line of `log` containing `text`.
std::string lineWith(const std::string& log, const std::string& text) {
  auto at = log.find(text);
  if (at == std::string::npos) return "";
  auto start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return log.substr(start, log.find('\n', at) - start);
}

// One machine: the program in a namespace, in its own folder.
class Machine {
 public:
  Machine(const Network& net, test::ProgramDir& dir, const std::string& role,
          std::vector<std::string> args, bool emptyCircle)
      : dir_(dir), inside_{"/usr/sbin/ip", "netns", "exec", net.ns(role)} {
    if (emptyCircle) test::writeFile(dir_.state() / "listener-dir.json", "{}");
    std::vector<std::string> all = {"-ui",  "webui", "-adminaddr", "127.0.0.1:34999",
                                    "-web", kWeb,    "-wsport",    "0"};
    all.insert(all.end(), args.begin(), args.end());
    run_ = std::make_unique<test::Program>(
        dir_.path(), std::move(all),
        std::map<std::string, std::string>{{"HALVIK_STATE_DIR", dir_.state().string()},
                                           {"BROWSER", "true"},
                                           {"ZV_P2P_DOC_ADDRS_PUBLIC", "1"}},
        inside_);
  }
  ~Machine() {
    run_->signal(SIGTERM);
    run_->wait(10s);
  }
  bool started() const { return run_->started(); }
  std::string log() const { return run_->err(); }
  bool said(const std::string& text) const { return log().find(text) != std::string::npos; }
  // B's peer id from its own "[listener] peer id: ..." line.
  std::string peerId() const {
    std::smatch m;
    const std::string l = log();
    static const std::regex re(R"(\[listener\] peer id: (\S+))");
    return std::regex_search(l, m, re) ? std::string(m[1]) : "";
  }
  // The JSON answer of a management route, asked from inside the machine's namespace; an
  // empty object when there is none.
  Json api(const std::string& route) const {
    auto a = test::curl({"http://127.0.0.1:34999" + route}, inside_);
    auto j = json::Parse(a.body);
    return a.status == 200 && j ? *j : Json::object();
  }

 private:
  test::ProgramDir& dir_;
  std::vector<std::string> inside_;
  std::unique_ptr<test::Program> run_;
};

// The bytes a machine wrote to other machines over each of its paths, from its traffic table.
std::map<std::string, std::int64_t> writtenByChannel(const Machine& m) {
  std::map<std::string, std::int64_t> out;
  for (const auto& r : m.api("/api/activity").value("traffic", Json::array())) {
    out[r.value("channel", "")] += r.value("down", std::int64_t{0});
  }
  return out;
}

// One chat line from A to B: the route A shows for it, the paths whose written bytes grew
// meanwhile, and what went wrong ("" when B shows the line).
struct ChatLine {
  std::string via, error;
  std::vector<std::string> channels;
};

ChatLine sendChat(const Machine& a, const std::string& aPeer, const Machine& b,
                  const std::string& bPeer, const std::string& words) {
  ChatLine out;
  std::string query = words;
  std::replace(query.begin(), query.end(), ' ', '+');
  const auto before = writtenByChannel(a);
  Json sent;
  if (!eventually([&] {
        sent = a.api("/api/peers/chat/send?peer=" + bPeer + "&text=" + query);
        return sent.value("sent", false);
      })) {
    out.error = "not sent: " + sent.dump();
    return out;
  }
  eventually(
      [&] {
        for (const auto& l :
             a.api("/api/peers/chat?peer=" + bPeer).value("messages", Json::array())) {
          if (l.value("text", "") == words) out.via = l.value("via", "");
        }
        return !out.via.empty();
      },
      30s);
  const bool arrived = eventually([&] {
    for (const auto& l : b.api("/api/peers/chat?peer=" + aPeer).value("messages", Json::array())) {
      if (l.value("text", "") == words) return true;
    }
    return false;
  });
  if (!arrived) out.error = "B does not show the line; A shows it " + out.via;
  for (const auto& [channel, n] : writtenByChannel(a)) {
    auto was = before.find(channel);
    if (n > (was == before.end() ? 0 : was->second)) out.channels.push_back(channel);
  }
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

class NetnsChannels : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!sh("command -v ip") || !sh("command -v nft"))
      GTEST_SKIP() << "needs iproute2 and nftables";
    if (!std::getenv("ZV_TESTNET_BIN")) GTEST_SKIP() << "needs zv-testnet (ZV_TESTNET_BIN)";
  }

  // The signal, web service and relay on the public machine.
  static std::unique_ptr<test::Testnet> services(const Network& net) {
    auto t = std::make_unique<test::Testnet>("netns-chan");
    t->startThrough({"/usr/sbin/ip", "netns", "exec", net.ns("relay")},
                    {"signal", "web", "relay", "--signal-listen", "/ip4/203.0.113.10/tcp/4001",
                     "--signal-listen", "/ip4/203.0.113.10/udp/4001/quic-v1", "--relay-listen",
                     "/ip4/203.0.113.10/tcp/4002,/ip4/203.0.113.10/udp/4002/quic-v1", "--web",
                     "203.0.113.10:8080", "--control", "127.0.0.1:0"});
    return t;
  }
};

struct Outcome {
  bool direct = false;
  double seconds = 0;  // from choosing B to the direct probe stream over nat
  std::string detail;
  // Once direct: a chat line from A went over the nat path, directly, and B shows it; A's
  // link facts show the nat path's direct connection to B.
  bool chatDirect = false, linkDirect = false;
};

// B lets A chat; both identities exist before either starts.
struct Pair {
  test::ProgramDir aDir{"netns-h1"}, bDir{"netns-h2"};
  std::string aPeer = test::makeIdentity(aDir.state()), bPeer = test::makeIdentity(bDir.state());
  Pair() { test::allowChat(bDir.state(), aPeer); }
};

Outcome coneRound(int round) {
  Network net("c" + std::to_string(round));
  if (auto built = net.build(); !built) return {false, 0, built.error().text};
  auto services = NetnsChannels::services(net);
  if (!services->up()) return {false, 0, "zv-testnet did not start"};
  Pair p;
  Machine b(net, p.bDir, "h2", {"-channels", "none"}, /*emptyCircle=*/true);
  if (!eventually([&] { return b.said("[listener] relay reservation on ") && !b.peerId().empty(); },
                  30s)) {
    return {false, 0, "B holds no reservation:\n" + b.log()};
  }
  Machine a(net, p.aDir, "h1", {"-natdebug"}, false);
  const std::string chose = "[dialer] latest listener: " + p.bPeer;
  const std::string direct = "[dialer] stream nat-1 opened over ";
  bool went = eventually(
      [&] {
        const auto l = lineWith(a.log(), direct);
        return !l.empty() && l.find("(direct,") != std::string::npos;
      },
      90s);
  Outcome o;
  o.direct = went;
  const auto from = stamp(lineWith(a.log(), chose));
  const auto to = stamp(lineWith(a.log(), direct));
  if (went && from && to) o.seconds = *to - *from;
  if (!went) {
    o.detail = a.log();
    return o;
  }
  // The user opens the conversation with B and sends a line.
  (void)a.api("/api/peers/chat?peer=" + p.bPeer);
  const ChatLine line = sendChat(a, p.aPeer, b, p.bPeer, "over the punched path");
  o.chatDirect = line.error.empty() && line.via == "direct" && has(line.channels, "nat");
  Json link;
  o.linkDirect = eventually([&] {
    link = a.api("/api/peers/link?peer=" + p.bPeer);
    for (const auto& c : link.value("conns", Json::array())) {
      if (c.value("kind", "") == "direct" && c.value("channel", "") == "nat") return true;
    }
    return false;
  });
  if (!o.chatDirect || !o.linkDirect) {
    o.detail = "chat: via " + line.via + " " + line.error + " over [" +
               fmt::format("{}", fmt::join(line.channels, ",")) + "]; link " + link.dump() + "\n" +
               a.log();
  }
  return o;
}

TEST_F(NetnsChannels, BehindConeNatsTheNatPathGoesDirectByHolePunching) {
  int rounds = 1;
  if (const char* r = std::getenv("ZV_NETNS_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int direct = 0, chats = 0, links = 0;
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto o = coneRound(i);
    if (o.direct) {
      ++direct;
      times.push_back(o.seconds);
    }
    chats += o.chatDirect;
    links += o.linkDirect;
    std::cout << "round " << i + 1 << ": " << (o.direct ? "direct" : "not direct") << " after "
              << o.seconds << " s" << (o.chatDirect ? ", chat line over it" : "")
              << (o.linkDirect ? ", link direct" : "") << "\n";
    if (rounds == 1) {
      EXPECT_TRUE(o.direct && o.chatDirect && o.linkDirect) << o.detail;
    }
  }
  std::sort(times.begin(), times.end());
  const double median = times.empty() ? 0 : times[times.size() / 2];
  std::cout << "nat path: " << direct << " of " << rounds
            << " rounds direct, median time to direct " << median << " s; chat line over it in "
            << chats << ", link facts direct in " << links << "\n";
  EXPECT_GT(direct, 0);
  EXPECT_GT(chats, 0);
  EXPECT_GT(links, 0);
}

// One round behind symmetric NATs: whether the relay path carried A's probe stream, and
// whether the nat path went direct all the same (it cannot); the log when something failed.
struct SymmetricOutcome {
  bool relayed = false, direct = false;
  bool chatRelayed = false;  // a chat line from A went relayed, over a relay path
  std::string detail;
};

SymmetricOutcome symmetricRound(int round) {
  SymmetricOutcome o;
  Network net("s" + std::to_string(round));
  if (auto built = net.build({}, /*symmetric=*/true); !built) {
    o.detail = built.error().text;
    return o;
  }
  auto svc = NetnsChannels::services(net);
  if (!svc->up()) {
    o.detail = "zv-testnet did not start";
    return o;
  }
  Pair p;
  Machine b(net, p.bDir, "h2", {"-channels", "none"}, /*emptyCircle=*/true);
  if (!eventually([&] { return b.said("[listener] relay reservation on "); }, 30s)) {
    o.detail = "B holds no reservation:\n" + b.log();
    return o;
  }
  Machine a(net, p.aDir, "h1", {"-channels", "relay-tcp,relay-wss,nat-wss,nat,lan"}, false);
  o.relayed = eventually(
      [&] {
        const auto l = lineWith(a.log(), "[dialer] stream relay-tcp-1 opened over ");
        return !l.empty() && l.find("(relayed,") != std::string::npos;
      },
      60s);
  const bool natConnected =
      eventually([&] { return a.said("[dialer] path nat connected to listener via "); }, 30s);
  o.direct = a.said("[dialer] stream nat-1 opened over ");
  ChatLine line;
  if (o.relayed) {
    (void)a.api("/api/peers/chat?peer=" + p.bPeer);
    line = sendChat(a, p.aPeer, b, p.bPeer, "over a relay path");
    o.chatRelayed = line.error.empty() && line.via.rfind("relayed", 0) == 0 &&
                    std::any_of(line.channels.begin(), line.channels.end(),
                                [](const std::string& c) { return c.rfind("relay-", 0) == 0; });
  }
  if (!o.relayed || !natConnected || o.direct || !o.chatRelayed) {
    o.detail = "chat: via " + line.via + " " + line.error + " over [" +
               fmt::format("{}", fmt::join(line.channels, ",")) + "]\n" + a.log();
  }
  return o;
}

TEST_F(NetnsChannels, BehindSymmetricNatsTheRelayPathCarriesInstead) {
  int rounds = 1;
  if (const char* r = std::getenv("ZV_NETNS_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int relayed = 0, direct = 0, chats = 0;
  for (int i = 0; i < rounds; ++i) {
    auto o = symmetricRound(i);
    relayed += o.relayed;
    direct += o.direct;
    chats += o.chatRelayed;
    std::cout << "symmetric round " << i + 1 << ": " << (o.relayed ? "relayed" : "not relayed")
              << (o.direct ? ", nat direct" : "")
              << (o.chatRelayed ? ", chat line over a relay path" : "") << "\n";
    // The punch cannot work: the nat path stays relayed and carries no probe stream; the
    // relay paths carry the chat.
    if (rounds == 1) {
      EXPECT_TRUE(o.relayed) << o.detail;
      EXPECT_FALSE(o.direct) << o.detail;
      EXPECT_TRUE(o.chatRelayed) << o.detail;
    }
  }
  std::cout << "symmetric: relay path carried " << relayed << " of " << rounds << " rounds, nat "
            << "path direct in " << direct << ", chat line over a relay path in " << chats << "\n";
  EXPECT_GT(relayed, 0);
  EXPECT_GT(chats, 0);
}

}  // namespace
}  // namespace zv::netns
