// The management front door of the real program on loopback, driven with curl as a person
// would: the cross-site guard and the Host check, the branded page and its icon, user-interface
// packs chosen through the API, secrets kept out of every log and answer, a start that fails,
// and the run-log events of the handshake and standing permissions.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/http/client.h"
#include "core/http/server.h"
#include "core/testing/eventually.h"
#include "tests/support/curl.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::test::curl;
using zv::test::Program;
using zv::test::ProgramDir;
using zv::test::slurp;

using zv::test::freeLoopbackAddr;
// A refused connection counts as "not yet" just like a status other than 200, so this can be
// polled from the moment the process is started.
bool ready(const std::string& base) {
  zv::http::ClientRequest r;
  r.url = base + "/api/ready";
  auto a = zv::http::fetch(r);
  return a && a->status == 200;
}

// The program in browser mode on a free loopback port, its state in a scratch folder.
struct WebUIRun {
  // The extra arguments go after the fixed ones, and emplace() keeps any variable the caller has
  // set. The constructor only launches the process; callers wait with up() before they send
  // requests.
  explicit WebUIRun(ProgramDir& dir, std::vector<std::string> extra = {},
                    std::map<std::string, std::string> env = {})
      : addr(freeLoopbackAddr()), base("http://" + addr) {
    std::vector<std::string> args{"-ui", "webui", "-adminaddr", addr, "-wsport", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace("HALVIK_STATE_DIR", dir.state().string());
    env.emplace("BROWSER", "true");
    p = std::make_unique<Program>(dir.path(), args, env);
  }
  // This polls `base`, which is a plain http address, so a run that serves HTTPS has to be awaited
  // in another way.
  bool up() {
    return zv::test::eventually([&] { return ready(base); });
  }
  // Returns the exit code, 0 for a clean stop. Tests that read logs or collected output call this
  // first, so that nothing is still being written.
  int stop() {
    p->signal(SIGTERM);
    return p->wait();
  }

  // `addr` must stay declared before `base`: members are initialised in declaration order, and
  // `base` is built from `addr`.
  std::string addr, base;
  std::unique_ptr<Program> p;
};

TEST(FrontDoor, RefusesOtherSitesButNotProgramsAndServesTheBrandedPage) {
  ProgramDir dir("zv_frontdoor");
  WebUIRun run(dir);
  ASSERT_TRUE(run.up()) << run.p->err();

  // The foreign Origin header alone marks this as a request from another site's page. Besides the
  // 403, the answer carries a reload hint in both the header and the body.
  auto crossSite = curl({"-H", "Origin: http://evil.test", "-X", "POST",
                         run.base + "/api/pending/resolve?id=1&allow=1"});
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(crossSite.header("X-Halvik-Reload"), "1");
  EXPECT_EQ(crossSite.body,
            R"x({"error":"this page is out of date (Origin http://evil.test)","reload":true})x");

  auto rebound =
      curl({"-H", "Host: evil.test:" + run.addr.substr(run.addr.rfind(':') + 1), run.base + "/"});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_TRUE(rebound.all("Set-Cookie").empty());  // no cookie for the other name

  // curl adds neither Origin nor Sec-Fetch-Site by itself, so this stands for an ordinary program,
  // which gets through without a cookie.
  auto plain = curl({run.base + "/api/identity"});
  EXPECT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find("\"peer\":\"12D3KooW"), std::string::npos) << plain.body;

  auto page = curl({run.base + "/"});
  EXPECT_EQ(page.status, 200);
  std::smatch title;
  ASSERT_TRUE(std::regex_search(page.body, title, std::regex("<title>([^<]*)</title>")));
  // The buffer is zeroed and the call is given one byte less than its size, so the name is
  // terminated even if it had to be cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(title[1], std::string("Zarvane \u00b7 ") + host);
  const auto cookies = page.all("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // The port is part of the cookie's name, for example "halvik_ui_40123=". Browsers do not keep
  // cookies apart by port, so without it two programs on one host would overwrite each other's
  // session.
  EXPECT_TRUE(cookies[0].starts_with("halvik_ui_" + run.addr.substr(run.addr.rfind(':') + 1) + "="))
      << cookies[0];
  // The token is kept for the next start.
  const std::string token = slurp(dir.state() / "ui-session.token");
  // With "=" before and ";" after, the whole content of the token file has to be the cookie's
  // value; a trailing newline in the file would break the match.
  EXPECT_NE(cookies[0].find("=" + token + ";"), std::string::npos);

  auto icon = curl({run.base + "/favicon.ico"});
  EXPECT_EQ(icon.header("Content-Type"), "image/x-icon");
  // The length is given because the text begins with a NUL; without it the string would come out
  // empty and the comparison would fail.
  EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4));

  // A browser page of this origin with its cookie gets through.
  auto own = curl({"-H", "Sec-Fetch-Site: same-origin", "-H", "Origin: " + run.base, "-b",
                   "halvik_ui_" + run.addr.substr(run.addr.rfind(':') + 1) + "=" + token,
                   run.base + "/api/identity"});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(run.stop(), 0);
}

TEST(FrontDoor, AFolderPackChosenThroughTheApiIsServedAndSurvivesARestart) {
  ProgramDir dir("zv_frontdoor");
  // A folder under "ui" in the state folder is offered as a pack under its own name, here "mine".
  // The "elsewhere" folder also has an index.html but lies outside, so it serves as the one to be
  // refused.
  const fs::path pack = dir.state() / "ui" / "mine";
  zv::test::writeFile(pack / "index.html", "<html><head><title>mine</title></head></html>");
  zv::test::writeFile(pack / "app.js", "console.log('mine')");
  zv::test::writeFile(dir.path() / "elsewhere" / "index.html", "<title>elsewhere</title>");
  {
    // The inner scope ends the first run before the second one starts. The second picks its own
    // address, so the choice can only have come through the shared folder.
    WebUIRun run(dir);
    ASSERT_TRUE(run.up()) << run.p->err();
    auto list = curl({run.base + "/api/uipacks"});
    EXPECT_NE(list.body.find("\"name\":\"mine\",\"kind\":\"dir\""), std::string::npos) << list.body;
    // The id is a path, so the program has to compare it with the packs it listed; a folder that
    // exists and holds a page is not enough.
    auto refused = curl(
        {"-X", "POST", run.base + "/api/uipacks/select?id=" + (dir.path() / "elsewhere").string()});
    EXPECT_NE(refused.body.find("is not one of the UI packs on this machine"), std::string::npos)
        << refused.body;
    auto chosen = curl({"-X", "POST", run.base + "/api/uipacks/select?id=" + pack.string()});
    EXPECT_EQ(chosen.body, "{\"status\":\"ok\"}\n");
    // The new pack is served at once, without a restart.
    EXPECT_EQ(curl({run.base + "/app.js"}).body, "console.log('mine')");
    EXPECT_EQ(run.stop(), 0);
  }
  WebUIRun again(dir);
  ASSERT_TRUE(again.up()) << again.p->err();
  auto page = curl({again.base + "/"});
  // The pack's own title was "mine", so the page is given the program's title and icon link even
  // when it comes from a pack. Other files, such as app.js below, are passed through unchanged.
  EXPECT_NE(page.body.find("<title>Zarvane \u00b7 "), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("href=\"/favicon.ico\""), std::string::npos);
  EXPECT_EQ(page.header("Cache-Control"), "no-store, must-revalidate");
  EXPECT_EQ(curl({again.base + "/app.js"}).body, "console.log('mine')");
  EXPECT_EQ(again.stop(), 0);
}

TEST(FrontDoor, TheManagementPasswordStaysOutOfLogsAndAnswers) {
  ProgramDir dir("zv_frontdoor");
  const std::string pprof = freeLoopbackAddr();
  WebUIRun run(dir, {"-adminpass", "secret123", "-pprof", pprof});
  ASSERT_TRUE(run.up()) << run.p->err();
  // Loopback with a password: the API asks for the sign-in too.
  EXPECT_EQ(curl({run.base + "/api/identity"}).status, 401);
  // The cookie jar lies inside the scratch folder, so the search through all files at the end
  // covers the session cookie as well.
  const fs::path jar = dir.path() / "jar";
  auto in =
      curl({"-c", jar.string(), "-d", R"({"pass":"secret123"})", run.base + "/api/admin/login"});
  EXPECT_EQ(in.body, "{\"in\":true,\"ok\":true}\n");
  auto tail = curl({"-b", jar.string(), run.base + "/api/log"});
  EXPECT_EQ(tail.status, 200);
  EXPECT_EQ(tail.body.find("secret123"), std::string::npos);
  auto cmdline = curl({"http://" + pprof + "/debug/pprof/cmdline"});
  // The profiling address is a separate listener, and up() says nothing about it, so it is polled
  // until it answers.
  ASSERT_TRUE(zv::test::eventually([&] {
    cmdline = curl({"http://" + pprof + "/debug/pprof/cmdline"});
    return cmdline.status == 200;
  }));
  // The flag's name must remain while its value is gone, which shows that the value was taken out
  // of the command line and the line was not simply left empty.
  EXPECT_NE(cmdline.body.find("-adminpass"), std::string::npos);
  EXPECT_EQ(cmdline.body.find("secret123"), std::string::npos) << cmdline.body;
  EXPECT_EQ(run.stop(), 0);
  // Gathered after stop(), so the output and the files include whatever was written on the way
  // down.
  std::string everything = run.p->out() + run.p->err();
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) everything += slurp(e.path());
  }
  EXPECT_EQ(everything.find("secret123"), std::string::npos);
  // This line is expected to be present, which proves that log text was really collected; without
  // it the check above would also pass on an empty string.
  EXPECT_NE(everything.find("the management password came from -adminpass"), std::string::npos);
}

// With a password on loopback the layers meet in their order: the Host check first, then the
// sign-in gate, then the cross-site guard; so another site can neither sign in nor use a
// session it does not have, and a signed-in browser request of another origin is still refused.
TEST(FrontDoor, TheHostCheckTheGateAndTheGuardApplyInThatOrder) {
  ProgramDir dir("zv_frontdoor");
  WebUIRun run(dir, {}, {{"HALVIK_ADMINPASS", "secret123"}});
  ASSERT_TRUE(run.up()) << run.p->err();
  const std::string port = run.addr.substr(run.addr.rfind(':') + 1);
  const std::string login = R"({"pass":"secret123"})";

  // The password sent is the right one, so the 403 and the missing cookie can only come from the
  // Host check, which acts before the sign-in is looked at.
  auto rebound =
      curl({"-H", "Host: evil.test:" + port, "-d", login, run.base + "/api/admin/login"});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_TRUE(rebound.all("Set-Cookie").empty());
  // Both the gate and the guard would refuse this request. The 401 with "signin" shows that the
  // gate answers first; the guard would have given 403.
  auto crossSiteNoSession = curl({"-H", "Origin: http://evil.test", run.base + "/api/identity"});
  EXPECT_EQ(crossSiteNoSession.status, 401);
  EXPECT_EQ(crossSiteNoSession.body,
            R"({"error":"sign in to use this interface","need":"signin"})");
  // The sign-in path has to be reachable without a session, so the gate lets it by and the guard
  // is the one to refuse it, as the reload header shows. No cookie is set although the password is
  // correct.
  auto crossSiteLogin =
      curl({"-H", "Origin: http://evil.test", "-d", login, run.base + "/api/admin/login"});
  EXPECT_EQ(crossSiteLogin.status, 403);
  EXPECT_EQ(crossSiteLogin.header("X-Halvik-Reload"), "1");
  EXPECT_TRUE(crossSiteLogin.all("Set-Cookie").empty());

  const fs::path jar = dir.path() / "jar";
  auto in = curl({"-c", jar.string(), "-d", login, run.base + "/api/admin/login"});
  EXPECT_EQ(in.body, "{\"in\":true,\"ok\":true}\n");
  // The session in the jar is valid, so the request passes the gate and is refused only for its
  // Origin. The same jar without that header gets 200 below.
  auto crossSiteSignedIn =
      curl({"-b", jar.string(), "-H", "Origin: http://evil.test", run.base + "/api/identity"});
  EXPECT_EQ(crossSiteSignedIn.status, 403);
  EXPECT_EQ(crossSiteSignedIn.header("X-Halvik-Reload"), "1");
  EXPECT_EQ(curl({"-b", jar.string(), run.base + "/api/identity"}).status, 200);
  EXPECT_EQ(run.stop(), 0);
}

TEST(FrontDoor, ACertificateAndKeyServeHttpsOnly) {
  ProgramDir dir("zv_frontdoor");
  const std::string cert = (dir.path() / "c.pem").string(), key = (dir.path() / "k.pem").string();
  zv::test::Child make(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      {.stdoutFile = dir.path() / "openssl.out", .stderrFile = dir.path() / "openssl.err"});
  ASSERT_EQ(make.wait(30s), 0) << slurp(dir.path() / "openssl.err");
  WebUIRun run(dir, {"-admincert", cert, "-adminkey", key});
  const std::string https = "https://" + run.addr;
  // up() asks over plain http and would never succeed here, so the line the program prints with
  // its https address is awaited instead.
  ASSERT_TRUE(zv::test::eventually([&] {
    return run.p->out().find("web UI ready: " + https) != std::string::npos;
  })) << run.p->out()
      << run.p->err();
  auto ready = curl({"--cacert", cert, https + "/api/ready"});
  EXPECT_EQ(ready.body, R"({"ready":true})") << ready.err;
  // Same port without TLS: curl has to fail, and the body is checked too, so that the ready answer
  // cannot have come through in the clear.
  auto plain = curl({run.base + "/api/ready"});
  EXPECT_NE(plain.exitCode, 0);
  EXPECT_NE(plain.body, R"({"ready":true})");
  // Cookies made over HTTPS are Secure.
  auto page = curl({"--cacert", cert, https + "/"});
  ASSERT_EQ(page.all("Set-Cookie").size(), 1u);
  EXPECT_NE(page.all("Set-Cookie")[0].find("; Secure"), std::string::npos);
  EXPECT_EQ(run.stop(), 0);
}

TEST(FrontDoor, AStartThatFailsAnnouncesNoWebUI) {
  ProgramDir dir("zv_frontdoor");
  WebUIRun run(dir, {"-dirroot", (dir.path() / "missing").string()});
  // There is no up() or stop() here: the folder given to -dirroot does not exist, so the program
  // has to end by itself, with code 1.
  EXPECT_EQ(run.p->wait(), 1);
  EXPECT_EQ(run.p->out().find("web UI ready"), std::string::npos) << run.p->out();
  EXPECT_NE(run.p->err().find("listener: stat dir root"), std::string::npos) << run.p->err();
  // It ended before the gateway search, which would have logged its outcome.
  EXPECT_EQ(run.p->err().find("port mapping"), std::string::npos) << run.p->err();
}

// The zvtool peer against the program: a new device is admitted by the owner through
// "/api/pending", then asks for a standing permission; both outcomes reach the run log.
TEST(AccessEvents, HandshakeAndPermitReachTheRunLog) {
  ProgramDir dir("zv_frontdoor");
  WebUIRun run(dir);
  ASSERT_TRUE(run.up()) << run.p->err();
  // The match points into `err`, which outlives it.
  std::string err;
  std::smatch m;
  ASSERT_TRUE(zv::test::eventually([&] {
    err = run.p->err();
    // The character class stops at a space or newline, so the group holds just the address even
    // when more text follows on the line.
    return std::regex_search(err, m,
                             std::regex("\\[listener\\] addr: (/ip4/127\\.0\\.0\\.1/tcp/[^ \n]+)"));
  })) << run.p->err();
  const std::string addr = m[1];
  const std::string tool = ZVTOOL_BIN;
  // Both calls of the tool get this key file, so the device that asks for the permission is the
  // one admitted just before.
  const std::string key = (dir.path() / "tool.key").string();

  // The tool is started and left running, because it finishes only when the owner has answered.
  // The test plays the owner over the API and collects the exit code afterwards.
  zv::test::Child asking(
      {tool, "auth2", "--addr", addr, "--key", key},
      {.stdoutFile = dir.path() / "auth.out", .stderrFile = dir.path() / "auth.err"});
  std::string id;
  ASSERT_TRUE(zv::test::eventually([&] {
    auto pending = curl({run.base + "/api/pending"});
    std::smatch idm;
    if (!std::regex_search(pending.body, idm, std::regex("\"id\":\"([0-9]+)\""))) return false;
    id = idm[1];
    return true;
  })) << slurp(dir.path() / "auth.err");
  auto resolved =
      curl({"-X", "POST", run.base + "/api/pending/resolve?id=" + id + "&allow=1&dur=perm"});
  EXPECT_NE(resolved.body.find("ok"), std::string::npos) << resolved.body;
  EXPECT_EQ(asking.wait(30s), 0);
  EXPECT_NE(slurp(dir.path() / "auth.out").find("\"ok\":true"), std::string::npos);

  // A standing permission the owner is asked for and grants.
  zv::test::Child permit(
      {tool, "permit", "request", "files", "--note", "please", "--addr", addr, "--key", key},
      {.stdoutFile = dir.path() / "permit.out", .stderrFile = dir.path() / "permit.err"});
  // Permission requests wait in a list of their own, apart from "/api/pending", and `id` is
  // overwritten with the new number.
  ASSERT_TRUE(zv::test::eventually([&] {
    auto pending = curl({run.base + "/api/permits/pending"});
    std::smatch idm;
    if (!std::regex_search(pending.body, idm, std::regex("\"id\":\"([0-9]+)\""))) return false;
    id = idm[1];
    return true;
  })) << slurp(dir.path() / "permit.out")
      << slurp(dir.path() / "permit.err");
  // This answer is not looked at; the tool's exit code and its "granted" output below show whether
  // the decision took effect.
  curl({"-X", "POST", run.base + "/api/permits/resolve?id=" + id + "&allow=1"});
  EXPECT_EQ(permit.wait(30s), 0);
  EXPECT_NE(slurp(dir.path() / "permit.out").find("\"granted\":true"), std::string::npos)
      << slurp(dir.path() / "permit.out");
  EXPECT_EQ(run.stop(), 0);

  std::string events;
  // Folder entries come in no fixed order, so the files are joined and searched only for the
  // presence of each event, not for their sequence.
  for (const auto& e : fs::directory_iterator(dir.path() / "logs" / "logcenter")) {
    events += slurp(e.path());
  }
  EXPECT_NE(events.find("\"event\":\"authorized\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"component\":\"halvik.zarvane.auth\""), std::string::npos);
  EXPECT_NE(events.find("\"event\":\"granted\""), std::string::npos);
  EXPECT_NE(events.find("\"component\":\"halvik.zarvane.permit\""), std::string::npos);
}

}  // namespace
