#include "client/api/webshell.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "client/admin/config.h"
#include "core/proclog/proclog.h"
#include "platform/desktop/desktop.h"

namespace zv::api {

namespace {

std::mutex gMu;
WebShellSettings gSettings;  // guarded by gMu

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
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

http::Handler Mux(http::Handler api) {
  http::Mux mux;
  mux.handle("/api/", std::move(api));
  mux.handle("/api/ready", admin::HandleReady);
  return mux.handler();
}

std::optional<http::Listener> Prebind(std::string_view defaultAddr, std::string_view role) {
  const auto settings = webShellSettings();
  std::string configured = trim(settings.adminAddr);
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
  if (local && !settings.underService) platform::OpenBrowser(front);
  return std::move(*l);
}

Status ServeOn(ContextPtr ctx, http::Listener listener, http::Handler api) {
  return http::serve(std::move(ctx), std::move(listener), Mux(std::move(api)));
}

std::optional<http::Listener> prebindListenerWebUI(std::string_view defaultAddr) {
  const auto settings = webShellSettings();
  const bool configured = !trim(settings.adminAddr).empty();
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

Status runListenerWebUI(ContextPtr ctx, listenerWeb& web, std::optional<http::Listener> listener) {
  if (!listener) listener = prebindListenerWebUI();
  if (!listener) {
    std::string addr = trim(webShellSettings().adminAddr);
    if (addr.empty()) addr = kDefaultAdminAddr;
    return makeError(Errc::kExists, fmt::format("web UI listen: {} busy", addr));
  }
  return ServeOn(std::move(ctx), std::move(*listener), web.Handler());
}

}  // namespace zv::api
