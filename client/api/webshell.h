// Serving the management API in the browser mode. The web shell puts the API table under
// "/api/" beside the readiness probe "/api/ready"; Prebind() holds the management port from
// the start of the listener (printing the ready line and opening the browser), and ServeOn()
// serves until the process context ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/api/web.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/http/server.h"

namespace zv::api {

inline constexpr std::string_view kDefaultAdminAddr = "127.0.0.1:34120";

// Process-wide settings of the web shell, set once by the program entry before serving.
struct WebShellSettings {
  std::string adminAddr;      // the -adminaddr flag, as given
  bool tls = false;           // a management certificate is configured
  bool underService = false;  // never open a browser tab
};
void SetWebShellSettings(WebShellSettings s);
WebShellSettings webShellSettings();

// Where state files go (statedir's Path); until set, page marks are neither written nor read.
using StatePathHook = std::function<Result<std::string>(std::string_view name)>;
void SetStatePathHook(StatePathHook hook);
// How a browser tab is opened; platform::OpenBrowser unless replaced (tests).
void SetBrowserOpener(std::function<void(std::string_view url)> opener);

// Tab reuse: a page mark ("ui-page.json": {"url","seen"}) is rewritten at most once per 30 s
// while requests reach the front end; a start within 90 s of the last mark on the same
// address leaves the open tab to reconnect instead of opening another.
void NoteUIRequest(std::string_view url);
void writePageMark(std::string_view url, int64_t seen);
bool pageProbablyOpen(std::string_view url);

// The web shell's router: the API table next to "/api/ready".
http::Mux Mux(const http::Mux& api);
http::Handler Mux(http::Handler api);

// Binds the configured management address (or defaultAddr), logs and prints where the UI
// is, and opens the browser for a local address. None, silently, when the bind fails.
std::optional<http::Listener> Prebind(std::string_view defaultAddr, std::string_view role);

// The management server's limits: the server's defaults, with the time-outs a test run may
// shorten through ZV_TEST_HTTP_TIMEOUT_MS (see core/http/server.h).
http::ServerOptions managementServerOptions();

// Serves the web shell on the listener, on the runtime `ex`, until ctx ends; no error when it
// ended that way.
Status ServeOn(ContextPtr ctx, boost::asio::any_io_executor ex, http::Listener listener,
               const http::Mux& api);

// The management listener of the browser mode: the configured or default address, a minute
// of retries under the service manager, then any free loopback port when no address was
// configured. None when a configured address is taken. The default address is a parameter
// only so that tests need not hold the real port.
std::optional<http::Listener> prebindListenerWebUI(
    std::string_view defaultAddr = kDefaultAdminAddr);

// Serves web's table on the given listener (or a fresh prebind) until ctx ends; fails with
// "web UI listen: <addr> busy" when no listener can be had.
Status runListenerWebUI(ContextPtr ctx, boost::asio::any_io_executor ex, listenerWeb& web,
                        std::optional<http::Listener> listener);

}  // namespace zv::api
