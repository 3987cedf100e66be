// The owner's controls against the program itself, in a scratch state folder on free ports:
// the settings and the saved machine name (across a restart), "/api/info", invites presented
// by a second device in the handshake (zvtool), grants that change what that device may use
// at once, the approval queue, and the log tail, which never shows a code in the clear.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "core/http/client.h"
#include "core/http/server.h"
#include "core/json/gojson.h"
#include "core/testing/eventually.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::json::Json;
using zv::test::eventually;

using zv::test::freeLoopbackAddr;
// One run of the program in browser mode on a free management port, its state in `dir`.
class OwnerRun {
 public:
  explicit OwnerRun(const zv::test::ProgramDir& dir)
      : admin_(freeLoopbackAddr()),
        dir_(dir.path()),
        p_(dir.path(), {"-ui", "webui", "-adminaddr", admin_, "-wsport", "0"},
           {{"HALVIK_STATE_DIR", dir.state().string()}, {"BROWSER", "true"}}) {}
  ~OwnerRun() {
    p_.signal(SIGTERM);
    p_.wait();
  }
  bool ready() {
    return eventually([&] {
      zv::http::ClientRequest r;
      r.url = base() + "/api/ready";
      auto got = zv::http::fetch(r);
      return got && got->status == 200;
    });
  }
  std::string base() const { return "http://" + admin_; }
  std::string body(const std::string& pathAndQuery, const std::string& method = "GET") {
    zv::http::ClientRequest r;
    r.method = method;
    r.url = base() + pathAndQuery;
    r.timeout = zv::test::kRequestRoom;
    auto got = zv::http::fetch(r);
    return got ? got->body : "fetch failed: " + got.error().text;
  }
  Json json(const std::string& pathAndQuery, const std::string& method = "GET") {
    auto j = zv::json::Parse(body(pathAndQuery, method));
    return j ? *j : Json();
  }
  // The listener's loopback TCP address with its peer id, from its start-up lines.
  std::string peerAddr() {
    std::string found;
    eventually([&] {
      static const std::regex addr(R"(\[listener\] addr: (/ip4/127\.0\.0\.1/tcp/\d+/p2p/\w+))");
      std::smatch m;
      const std::string err = p_.err();
      if (std::regex_search(err, m, addr)) found = m[1];
      return !found.empty();
    });
    return found;
  }
  std::string err() const { return p_.err(); }
  int stop() {
    p_.signal(SIGTERM);
    return p_.wait();
  }

 private:
  std::string admin_;
  fs::path dir_;
  zv::test::Program p_;
};

// zvtool, run to its end, with what it printed.
struct Tool {
  int code = -1;
  std::string out;
};
// ZVTOOL_BIN, else the zvtool built beside the program.
std::string zvtoolBin() {
  if (const char* bin = std::getenv("ZVTOOL_BIN")) return bin;
  return (fs::path(zv::test::programPath()).parent_path() / "zvtool").string();
}

Tool zvtool(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), zvtoolBin());
  zv::test::ChildOptions o;
  o.stdoutFile = dir / "tool.out";
  o.stderrFile = dir / "tool.err";
  zv::test::Child c(std::move(args), o);
  Tool t;
  t.code = c.wait(60s);
  t.out = zv::test::slurp(dir / "tool.out");
  return t;
}

TEST(OwnerControls, SettingsInvitesGrantsAndTheMachineName) {
  zv::test::ProgramDir dir("owner");
  std::string token;
  std::vector<std::string> secrets;  // what must never reach a log in the clear
  {
    OwnerRun run(dir);
    ASSERT_TRUE(run.ready()) << run.err();

    // A fresh state folder: the first run made a circle; the machine name is saved.
    auto settings = run.json("/api/settings");
    token = settings.value("room_token", "");
    EXPECT_EQ(token.size(), 32u) << settings.dump();
    EXPECT_EQ(settings["room_public"], false);
    secrets.push_back(token);
    EXPECT_EQ(run.body("/api/settings/name?value=%20box1%20"), "{\"server_name\":\"box1\"}\n");
    auto file = zv::json::Parse(zv::test::slurp(dir.state() / "listener-dir.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["server_name"], "box1");
    EXPECT_EQ((*file)["room"], token);

    // "/api/info": 17 keys in order.
    auto info = run.json("/api/info");
    std::vector<std::string> keys;
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"auth_count", "bytes", "dir_root", "frames",
                                              "identity_error", "os", "peer_id", "pending",
                                              "relay_expiry", "role", "route", "server_name",
                                              "signal", "version", "warn", "web_url", "zarvane"}));
    EXPECT_EQ(info["server_name"], "box1");
    EXPECT_EQ(info["role"], "listener");
    EXPECT_EQ(info["zarvane"], true);
    EXPECT_EQ(info["route"], "(connecting)");
    EXPECT_EQ(info["auth_count"], 0);
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(info["os"], "Linux (amd64)");
#endif

    EXPECT_EQ(run.body("/api/pending"), "[]\n");
    EXPECT_EQ(run.body("/api/grant?id=x&cap=files&mode=forever"),
              "{\"error\":\"no authorized peer matches that id\"}\n");

    // An invite, presented by a second device in the handshake.
    auto invite = run.json("/api/invites/new?dur=week&g_files=forever&g_chat=allow");
    const std::string code = invite.value("code", "");
    ASSERT_EQ(code.substr(0, 4), "qfi1") << invite.dump();
    secrets.push_back(code);
    EXPECT_EQ(invite["grants"]["chat"], "deny");
    EXPECT_EQ(invite["grants"].size(), 7u);
    EXPECT_EQ(invite["ttl"], 600);
    EXPECT_EQ(invite["valid"], 604800);
    const std::string addr = run.peerAddr();
    ASSERT_FALSE(addr.empty()) << run.err();
    const fs::path key = dir.path() / "device.key";
    auto admitted =
        zvtool(dir.path(), {"auth2", "--addr", addr, "--key", key.string(), "--code", code});
    EXPECT_EQ(admitted.code, 0) << admitted.out;
    EXPECT_NE(admitted.out.find("\"code\":\"invited\""), std::string::npos) << admitted.out;
    // The list does not show the code again; the device is on the user list with its grants.
    auto invites = run.json("/api/invites");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_FALSE(invites[0].contains("code"));
    EXPECT_FALSE(invites[0].value("used_by", "").empty());
    auto users = run.json("/api/users");
    ASSERT_EQ(users.size(), 1u) << users.dump();
    const std::string user = users[0]["user_id"];
    EXPECT_EQ(users[0]["grants"]["files"]["mode"], "forever");
    EXPECT_EQ(users[0]["grants"]["chat"]["mode"], "deny");
    EXPECT_EQ(users[0]["files"], true);
    EXPECT_EQ(run.json("/api/info")["auth_count"], 1);

    // Grants change what the device may use at once (the permit listing reads them live).
    auto chatPermitted = [&] {
      auto listing = zvtool(dir.path(), {"permit", "list", "--addr", addr, "--key", key.string()});
      auto j = zv::json::Parse(listing.out);
      return j ? (*j)["caps"]["chat"].value("permitted", false) : false;
    };
    EXPECT_FALSE(chatPermitted());
    auto granted = run.json("/api/grant?id=" + user + "&cap=chat&mode=forever");
    EXPECT_EQ(granted, (Json{{"cap", "chat"}, {"mode", "forever"}, {"id", user}}));
    EXPECT_TRUE(chatPermitted());
    run.body("/api/grant?id=" + user + "&cap=chat&mode=deny");
    EXPECT_FALSE(chatPermitted());

    // A cancelled invite admits nobody: the stranger is put before the owner, who says no.
    auto second = run.json("/api/invites/new?g_chat=forever");
    secrets.push_back(second.value("code", ""));
    EXPECT_EQ(run.body("/api/invites/revoke?key=" + second.value("key", "")), "{\"ok\":true}\n");
    zv::test::ChildOptions o;
    o.stdoutFile = dir.path() / "stranger.out";
    o.stderrFile = dir.path() / "stranger.err";
    zv::test::Child stranger(std::vector<std::string>{zvtoolBin(), "auth2", "--addr", addr, "--key",
                                                      (dir.path() / "stranger.key").string(),
                                                      "--code", second.value("code", "")},
                             o);
    std::string id;
    ASSERT_TRUE(eventually([&] {
      auto pending = run.json("/api/pending");
      if (pending.is_array() && pending.size() == 1) id = pending[0].value("id", "");
      return !id.empty();
    }));
    EXPECT_EQ(run.body("/api/pending/resolve?id=" + id + "&allow=0", "POST"),
              "{\"status\":\"ok\"}\n");
    EXPECT_EQ(stranger.wait(30s), 1);
    EXPECT_NE(zv::test::slurp(dir.path() / "stranger.out").find("not authorized"),
              std::string::npos);
    EXPECT_EQ(run.json("/api/users").size(), 1u);

    // Taking the device off the list ends its access.
    EXPECT_EQ(run.json("/api/users/revoke?id=" + user), Json::array());
    EXPECT_EQ(run.json("/api/info")["auth_count"], 0);

    // The log tail has the owner's actions, and no code in the clear.
    const std::string tail = run.body("/api/log");
    EXPECT_NE(tail.find("[invite] issued a one-time invite; redeemable for 10m0s, then grants "
                        "access for 168h0m0s (the shared folder, read): map[admin:deny chat:deny"),
              std::string::npos);
    EXPECT_NE(tail.find("[auth] revoked access for " + user), std::string::npos);
    EXPECT_EQ(run.stop(), 0);
    for (const auto& s : secrets) {
      EXPECT_EQ(tail.find(s), std::string::npos) << s;
      EXPECT_EQ(run.err().find(s), std::string::npos) << s;
    }
  }
  // The name and the circle survive a restart.
  OwnerRun again(dir);
  ASSERT_TRUE(again.ready()) << again.err();
  auto settings = again.json("/api/settings");
  EXPECT_EQ(settings["server_name"], "box1");
  EXPECT_EQ(settings["room_token"], token);
  EXPECT_EQ(again.json("/api/info")["server_name"], "box1");
}

}  // namespace
