/*
 * Runs the web interface of the browser mode from binding the port to shutdown. runListenerWebUI
 * takes a listener bound earlier or binds one, and ServeOn wraps the routes in filters, starts the
 * server, announces the address and blocks until the context is cancelled. Requests on a loopback
 * listener refresh a small mark file, which announce reads at the next start to decide whether a
 * browser tab is still open. The mark time is atomic because requests may arrive concurrently.
 */
#include "client/api/webshell.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/api/frontdoor.h"
#include "client/api/static_files.h"
#include "core/configfile/configfile.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "core/text/space.h"
#include "platform/desktop/desktop.h"

namespace zv::api {

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void logLine(std::string_view line) { proclog::Log(line); }

}  // namespace

WebShell::WebShell(WebShellSettings s, FrontDoor door)
    : settings_(std::move(s)), door_(std::move(door)) {}

void WebShell::print(const std::string& line) const {
  if (settings_.out) {
    settings_.out(line);
    return;
  }
  // Line and newline go out in one call, so output from another thread cannot land between them.
  std::fputs((line + "\n").c_str(), stdout);
  // stdout is block buffered when it is a pipe or a file; without the flush a waiting reader might
  // not see the line.
  std::fflush(stdout);
}

void WebShell::printErr(const std::string& line) const {
  if (settings_.err) {
    settings_.err(line);
    return;
  }
  std::fputs((line + "\n").c_str(), stderr);
}

void WebShell::writePageMark(std::string_view url, int64_t seen) const {
  if (!settings_.pageMarks) return;
  auto path = settings_.pageMarks->path("ui-page.json");
  if (!path) return;
  // A mark that cannot be written only means the next start may open a second tab.
  (void)configfile::Write(*path,
                          json::MarshalLine(json::Json{{"url", std::string(url)}, {"seen", seen}}),
                          std::filesystem::perms(0644));
}

void WebShell::NoteUIRequest(std::string_view url) {
  const int64_t now = unixNow();
  int64_t last = lastMark_.load();
  // With a mark at second 100, a request at 129 is skipped and one at 130 writes. The mark starts
  // at 0, so the first request after a start writes at once.
  if (now - last <= 29) return;
  // Of concurrent requests only the one that moves the mark writes it.
  if (lastMark_.compare_exchange_strong(last, now)) writePageMark(url, now);
}

// Reads the mark that an earlier run may have left. A missing file, broken JSON or a field of the
// wrong type counts as no open page, which at worst opens one more tab.
bool WebShell::pageProbablyOpen(std::string_view url) const {
  if (!settings_.pageMarks) return false;
  auto path = settings_.pageMarks->path("ui-page.json");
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
  // The limit must stay well above the 30 s between marks, or a page in use could look closed. A
  // mark from second 1000 counts until 1089. The address must match exactly, scheme and port
  // included.
  return u->get<std::string>() == url && unixNow() - seen->get<int64_t>() < 90;
}

http::Mux WebShell::Mux(const http::Mux& api) const {
  http::Mux mux;
  mux.add(api);
  mux.handle("/api/ready", HandleReady);
  // The sign-in object is dereferenced unchecked, so it must be set even when no packs are given.
  registerSignInRoutes(mux, *door_.signin, logLine);
  if (door_.packs) {
    http::Handler files = FileHandler(*door_.packs);
    // Branding wraps the file handler and so sees the index and icon requests first. It is applied
    // only when packs exist.
    if (door_.branding) files = BrandingHandler(*door_.branding, *door_.packs, std::move(files));
    mux.handle("/", std::move(files));
  }
  return mux;
}

http::Mux WebShell::guarded(const http::Mux& api, std::string addressWord) const {
  http::Mux outer;
  // Filters run in the order they are added: the sign-in gate, then the cross-site guard.
  outer.filter(ServeGate(*door_.signin));
  outer.filter(GuardLocalAPI({std::move(addressWord), door_.uiToken, logLine}));
  outer.add(Mux(api));
  return outer;
}

std::optional<http::Listener> WebShell::Prebind(std::string_view defaultAddr,
                                                std::string_view role) {
  std::string configured(text::trimAsciiSpace(settings_.adminAddr));
  std::string addr = configured.empty() ? std::string(defaultAddr) : configured;
  auto l = http::Listener::bind(addr);
  if (!l) return std::nullopt;
  proclog::Logf("[{}] web UI: {}", role, scheme() + l->addr());
  return std::move(*l);
}

void WebShell::announce(std::string_view boundAddr, std::string_view role) {
  std::string configured(text::trimAsciiSpace(settings_.adminAddr));
  // Built from the bound address, which holds the real port even when port 0 was asked for. It
  // must have the same form as the address ServeOn gives to NoteUIRequest, or pageProbablyOpen
  // never matches.
  const std::string front = scheme() + std::string(boundAddr);
  // Whether the interface is local is judged by the configured address when there is one,
  // otherwise by the bound one.
  const std::string addr = configured.empty() ? std::string(boundAddr) : configured;
  auto hp = http::splitHostPort(addr);
  const bool local = hp && admin::AddrIsLoopback(hp->first);
  if (local) {
    print(fmt::format("halvik {} web UI ready: {}  (open it in your browser)", role, front));
  } else {
    // An address that does not split into host and port is shown whole in the port's place.
    std::string port = hp ? hp->second : addr;
    print(fmt::format(
        "halvik {} web UI ready on {} — open {}<this machine's address>:{} and sign in with the "
        "management password",
        role, addr, scheme(), port));
  }
  settings_.admin.Warn(addr, [this](std::string_view l) { printErr(std::string(l)); }, logLine);
  // The warnings above are given in every case; from here on it is about opening a tab, which
  // makes sense just for a local address and a user session.
  if (!local || settings_.underService) return;
  if (pageProbablyOpen(front)) {
    proclog::Logf(
        "[{}] a browser page was open on {} a moment ago; leaving it to reconnect rather than "
        "opening another tab",
        role, front);
  } else if (settings_.openBrowser) {
    settings_.openBrowser(front);
  } else {
    platform::OpenBrowser(front);
  }
}

Status WebShell::ServeOn(ContextPtr ctx, boost::asio::any_io_executor ex, http::Listener listener,
                         const http::Mux& api) {
  // Taken now, because the listener is moved into the server below.
  const std::string bound = listener.addr();
  http::Mux served;
  auto hp = http::splitHostPort(bound);
  if (hp && admin::AddrIsLoopback(hp->first)) {
    const std::string front = scheme() + bound;
    // Added before the guarded routes, so the Host check and the page mark also apply to requests
    // that have not signed in.
    served.filter(hostGuard(bound, logLine));
    served.filter([this, front](const http::Request&, http::Response&) {
      NoteUIRequest(front);
      // True lets the request continue; this filter just records it.
      return true;
    });
  }
  served.add(guarded(api, bound));
  http::ServerOptions o;
  o.log = logLine;
  if (settings_.admin.tls()) {
    o.tls = http::TlsFiles{settings_.admin.CertFile, settings_.admin.KeyFile};
  }
  auto server = http::Server::start(std::move(ex), std::move(listener), std::move(served),
                                    http::testTimeouts(std::move(o)));
  // Returns before announce, so a failed start neither prints an address nor opens a tab.
  if (!server) return wrap(std::move(server).error(), "web UI");
  announce((*server)->addr(), "listener");
  while (!ctx->cancelled()) ctx->sleepFor(std::chrono::hours(1));
  (*server)->stop();
  return {};
}

std::optional<http::Listener> WebShell::prebindListenerWebUI(std::string_view defaultAddr) {
  // An address of nothing but spaces counts as not configured, as in Prebind.
  const bool configured = !text::trimAsciiSpace(settings_.adminAddr).empty();
  auto l = Prebind(defaultAddr, "listener");
  // 120 tries, 500 ms apart, make about a minute. A configured address is tried once, with no
  // waiting.
  if (!l && settings_.underService && !configured) {
    // A service that restarts may find its previous copy still holding the port.
    for (int i = 0; i < 120 && !l; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      l = Prebind(defaultAddr, "listener");
    }
  }
  if (!l && !configured) {
    proclog::Logf("[listener] {} is busy; taking any free port for the Zarvane UI instead",
                  defaultAddr);
    // Port 0 lets the system pick a free port. A configured address never gets here: its owner
    // expects the interface there, so the caller gets none and reports it busy.
    l = Prebind("127.0.0.1:0", "listener");
  }
  return l;
}

Status WebShell::runListenerWebUI(ContextPtr ctx, boost::asio::any_io_executor ex,
                                  listenerWeb& web, std::optional<http::Listener> listener) {
  if (!listener) listener = prebindListenerWebUI();
  if (!listener) {
    std::string addr(text::trimAsciiSpace(settings_.adminAddr));
    if (addr.empty()) addr = kDefaultAdminAddr;
    return makeError(Errc::kExists, fmt::format("web UI listen: {} busy", addr));
  }
  // The table is built here, so every area must have been added before this call.
  return ServeOn(std::move(ctx), std::move(ex), std::move(*listener), web.router());
}

}  // namespace zv::api
