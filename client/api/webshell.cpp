#include "client/api/webshell.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/admin/config.h"
#include "core/configfile/configfile.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "core/text/space.h"
#include "platform/desktop/desktop.h"

namespace zv::api {

namespace {

std::mutex gMu;
WebShellSettings gSettings;                          // guarded by gMu
StatePathHook gStatePath;                            // guarded by gMu
std::function<void(std::string_view)> gOpenBrowser;  // guarded by gMu
std::atomic<int64_t> gLastMark{0};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> pageMarkPath() {
  StatePathHook hook;
  {
    std::lock_guard lk(gMu);
    hook = gStatePath;
  }
  if (!hook) return makeError(Errc::kNotFound, "no state path");
  return hook("ui-page.json");
}

void openBrowser(std::string_view url) {
  std::function<void(std::string_view)> opener;
  {
    std::lock_guard lk(gMu);
    opener = gOpenBrowser;
  }
  if (opener) {
    opener(url);
  } else {
    platform::OpenBrowser(url);
  }
}

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

void SetWebShellSettings(WebShellSettings s) {
  std::lock_guard lk(gMu);
  gSettings = std::move(s);
}

WebShellSettings webShellSettings() {
  std::lock_guard lk(gMu);
  return gSettings;
}

void SetStatePathHook(StatePathHook hook) {
  std::lock_guard lk(gMu);
  gStatePath = std::move(hook);
}

void SetBrowserOpener(std::function<void(std::string_view url)> opener) {
  std::lock_guard lk(gMu);
  gOpenBrowser = std::move(opener);
}

void writePageMark(std::string_view url, int64_t seen) {
  auto path = pageMarkPath();
  if (!path) return;
  // A mark that cannot be written only means the next start may open a second tab.
  (void)configfile::Write(*path,
                          json::MarshalLine(json::Json{{"url", std::string(url)}, {"seen", seen}}),
                          std::filesystem::perms(0644));
}

void NoteUIRequest(std::string_view url) {
  const int64_t now = unixNow();
  int64_t last = gLastMark.load();
  if (now - last <= 29) return;
  // Of concurrent requests only the one that moves the mark writes it.
  if (gLastMark.compare_exchange_strong(last, now)) writePageMark(url, now);
}

bool pageProbablyOpen(std::string_view url) {
  auto path = pageMarkPath();
  if (!path) return false;
  std::ifstream in(*path);
  if (!in) return false;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return false;
  auto u = j->find("url");
  auto seen = j->find("seen");
  if (u == j->end() || !u->is_string() || seen == j->end() || !seen->is_number_integer()) {
    return false;
  }
  return u->get<std::string>() == url && unixNow() - seen->get<int64_t>() < 90;
}

http::Mux Mux(const http::Mux& api) {
  http::Mux mux;
  mux.add(api);
  mux.handle("/api/ready", admin::HandleReady);
  return mux;
}

http::Handler Mux(http::Handler api) {
  http::Mux table;
  table.handle("/api/", std::move(api));
  return Mux(table).handler();
}

std::optional<http::Listener> Prebind(std::string_view defaultAddr, std::string_view role) {
  const auto settings = webShellSettings();
  std::string configured(text::trimAsciiSpace(settings.adminAddr));
  std::string addr = configured.empty() ? std::string(defaultAddr) : configured;
  auto l = http::Listener::bind(addr);
  if (!l) return std::nullopt;
  const std::string scheme = settings.tls ? "https://" : "http://";
  const std::string front = scheme + l->addr();
  proclog::Logf("[{}] web UI: {}", role, front);
  auto hp = http::splitHostPort(addr);
  const bool local = hp && admin::AddrIsLoopback(hp->first);
  if (local) {
    printLine(fmt::format("halvik {} web UI ready: {}  (open it in your browser)", role, front));
  } else {
    std::string port = hp ? hp->second : addr;
    printLine(fmt::format(
        "halvik {} web UI ready on {} — open {}<this machine's address>:{} and sign in with the "
        "management password",
        role, addr, scheme, port));
  }
  if (local && !settings.underService) {
    if (pageProbablyOpen(front)) {
      proclog::Logf(
          "[{}] a browser page was open on {} a moment ago; leaving it to reconnect rather than "
          "opening another tab",
          role, front);
    } else {
      openBrowser(front);
    }
  }
  return std::move(*l);
}

http::ServerOptions managementServerOptions() {
  http::ServerOptions o;
  o.log = [](std::string_view line) { proclog::Log(line); };
  return http::testTimeouts(std::move(o));
}

Status ServeOn(ContextPtr ctx, boost::asio::any_io_executor ex, http::Listener listener,
               const http::Mux& api) {
  http::Mux shell = Mux(api);
  auto bound = http::splitHostPort(listener.addr());
  if (bound && admin::AddrIsLoopback(bound->first)) {
    std::string front = (webShellSettings().tls ? "https://" : "http://") + listener.addr();
    http::Mux marked;
    marked.filter([front](const http::Request&, http::Response&) {
      NoteUIRequest(front);
      return true;
    });
    marked.add(shell);
    shell = std::move(marked);
  }
  auto server =
      http::Server::start(std::move(ex), std::move(listener), shell, managementServerOptions());
  if (!server) return std::move(server).error();
  while (!ctx->cancelled()) ctx->sleepFor(std::chrono::hours(1));
  (*server)->stop();
  return {};
}

std::optional<http::Listener> prebindListenerWebUI(std::string_view defaultAddr) {
  const auto settings = webShellSettings();
  const bool configured = !text::trimAsciiSpace(settings.adminAddr).empty();
  auto l = Prebind(defaultAddr, "listener");
  if (!l && settings.underService && !configured) {
    // A service that restarts may find its previous copy still holding the port.
    for (int i = 0; i < 120 && !l; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      l = Prebind(defaultAddr, "listener");
    }
  }
  if (!l && !configured) {
    proclog::Logf("[listener] {} is busy; taking any free port for the Zarvane UI instead",
                  defaultAddr);
    l = Prebind("127.0.0.1:0", "listener");
  }
  return l;
}

Status runListenerWebUI(ContextPtr ctx, boost::asio::any_io_executor ex, listenerWeb& web,
                        std::optional<http::Listener> listener) {
  if (!listener) listener = prebindListenerWebUI();
  if (!listener) {
    std::string addr(text::trimAsciiSpace(webShellSettings().adminAddr));
    if (addr.empty()) addr = kDefaultAdminAddr;
    return makeError(Errc::kExists, fmt::format("web UI listen: {} busy", addr));
  }
  return ServeOn(std::move(ctx), std::move(ex), std::move(*listener), web.router());
}

}  // namespace zv::api
