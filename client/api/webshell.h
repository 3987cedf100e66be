// Serving the management interface in the browser mode. The web shell's router puts the API
// table under "/api/" beside the readiness probe, the sign-in routes and the front end's
// files (branded index page, icon, the current user-interface pack). On a TCP listener it
// runs behind, outermost first: the Host check and the open-page note (loopback listener
// only), the sign-in gate and the cross-site guard (client/api/frontdoor.h).
//
// Prebind() holds the management port from the start of the listener; runListenerWebUI()
// announces it (the "web UI ready" line, the network warnings, the browser tab) once the
// listener has started, and serves until the process context ends. Tab reuse: a page mark
// ("ui-page.json": {"url","seen"}) is rewritten at most once per 30 s while requests reach
// the front end; a start within 90 s of the last mark on the same address leaves the open
// tab to reconnect instead of opening another.
//
// Everything the shell needs is given when it is made; any thread may serve through it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/admin/config.h"
#include "client/admin/signin.h"
#include "client/api/web.h"
#include "client/frontend/branding.h"
#include "client/frontend/uipacks.h"
#include "core/base/context.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/http/server.h"
#include "core/statedir/state_paths.h"

namespace zv::api {

inline constexpr std::string_view kDefaultAdminAddr = "127.0.0.1:34120";

struct WebShellSettings {
  std::string adminAddr;       // the -adminaddr flag, as given
  admin::Config admin;         // the certificate files and the warnings (no password)
  bool underService = false;   // never open a browser tab
  std::optional<StatePaths> pageMarks;  // where "ui-page.json" is kept; none: no tab reuse
  std::function<void(std::string_view url)> openBrowser;  // platform::OpenBrowser when empty
  LogHook out;  // standard output lines; stdout when empty
  LogHook err;  // standard error lines; stderr when empty
};

// The collaborators of the front door; each must outlive the shell.
struct FrontDoor {
  admin::SignIn* signin = nullptr;  // required
  std::string uiToken;              // the UI session token of the guard's cookie
  frontend::UIPacks* packs = nullptr;               // none: no page files
  const frontend::Branding* branding = nullptr;     // none: no branding, no icon
};

class WebShell {
 public:
  WebShell(WebShellSettings s, FrontDoor door);

  // The router: the API table next to "/api/ready", the sign-in routes and the front end's
  // files.
  http::Mux Mux(const http::Mux& api) const;
  // The sign-in gate and the cross-site guard (with the address word) in front of Mux(api).
  http::Mux guarded(const http::Mux& api, std::string addressWord) const;

  // Binds the configured management address (or defaultAddr) and logs it; none, silently,
  // when the bind fails.
  std::optional<http::Listener> Prebind(std::string_view defaultAddr, std::string_view role);
  // The management listener of the browser mode: the configured or default address, a minute
  // of retries under the service manager, then any free loopback port when no address was
  // configured. None when a configured address is taken. The default address is a parameter
  // only so that tests need not hold the real port.
  std::optional<http::Listener> prebindListenerWebUI(
      std::string_view defaultAddr = kDefaultAdminAddr);
  // Prints where the interface is, the network warnings, and opens the browser for a local
  // address (unless a tab was open there a moment ago or under the service manager).
  void announce(std::string_view boundAddr, std::string_view role);

  // Starts the server on the runtime `ex` (HTTPS with the configured certificate and key),
  // announces it, and serves until ctx ends; no error when it ended that way. Errors: the
  // certificate or key cannot be loaded (nothing is announced then).
  Status ServeOn(ContextPtr ctx, boost::asio::any_io_executor ex, http::Listener listener,
                 const http::Mux& api);
  // Serves web's table on the given listener (or a fresh prebind) until ctx ends; fails with
  // "web UI listen: <addr> busy" when no listener can be had.
  Status runListenerWebUI(ContextPtr ctx, boost::asio::any_io_executor ex, listenerWeb& web,
                          std::optional<http::Listener> listener);

  void NoteUIRequest(std::string_view url);
  void writePageMark(std::string_view url, int64_t seen) const;
  bool pageProbablyOpen(std::string_view url) const;

 private:
  std::string scheme() const { return settings_.admin.tls() ? "https://" : "http://"; }
  void print(const std::string& line) const;
  void printErr(const std::string& line) const;

  const WebShellSettings settings_;
  const FrontDoor door_;
  std::atomic<int64_t> lastMark_{0};
};

}  // namespace zv::api
