#include "client/channels/channel_socket.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/api/frontdoor.h"
#include "client/api/routes/routes.h"
#include "core/http/server.h"
#include "core/proclog/proclog.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::api {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using json::Json;

constexpr std::chrono::seconds kWriteLimit{10};
constexpr std::string_view kBadTicket = "halvik: that ticket is not valid";
constexpr std::uint64_t kMessageLimit = 64 * 1024;

// Waits `d`; ends early (without error) when cancelled.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Writes the window's frames as they come. Ends when a write fails or takes over 10 s.
asio::awaitable<void> writeFrames(std::shared_ptr<http::WebSocket> ws,
                                  std::shared_ptr<channels::FrameQueue> out) {
  auto ex = co_await asio::this_coro::executor;
  auto bell = std::make_shared<asio::steady_timer>(ex);
  // The bell is rung on the socket's executor, so a frame queued while this loop runs is
  // taken before the next wait, and one queued during the wait ends it.
  out->onFrame([ex, w = std::weak_ptr<asio::steady_timer>(bell)] {
    asio::post(ex, [w] {
      if (auto b = w.lock()) b->cancel();
    });
  });
  struct Unhook {
    std::shared_ptr<channels::FrameQueue> q;
    ~Unhook() { q->onFrame(nullptr); }
  } unhook{out};
  for (;;) {
    while (auto frame = out->take()) {
      auto done = co_await (ws->write(*frame, false) || sleepFor(kWriteLimit));
      if (done.index() == 1) co_return;  // the write took too long
      if (!std::get<0>(done)) co_return;
    }
    bell->expires_after(std::chrono::hours(1));
    boost::system::error_code ec;
    co_await bell->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The reader ended: this loop is cancelled too.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
  }
}

// Reads the window's messages until the socket ends.
asio::awaitable<void> readMessages(std::shared_ptr<http::WebSocket> ws,
                                   channels::zvChannelSocket& sock, std::uint64_t id) {
  for (;;) {
    auto m = co_await ws->read();
    if (!m) co_return;
    if (m->binary) continue;
    sock.onMessage(id, m->data);
  }
}

// Serves one window until its socket ends.
asio::awaitable<void> serveZvWS(channels::zvChannelSocket& sock,
                                std::shared_ptr<http::WebSocket> ws) {
  ws->setReadLimit(kMessageLimit);
  const channels::zvViewer v = sock.open();
  // Either side ending ends the other: a failed write cancels the read, and the end of the
  // read (the window closed, or the server stops) cancels the writer.
  co_await (readMessages(ws, sock, v.id) || writeFrames(ws, v.out));
  sock.close(v.id);
}

}  // namespace

void registerChannelSocketRoutes(listenerWeb& web, channels::zvChannelSocket& sock,
                                 std::function<std::string()> wsBase) {
  web.addArea(Area::kPeers, [&sock, wsBase](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/peers/ws/ticket",
                      [&sock, wsBase](const http::Request&, http::Response& w) {
                        auto t = sock.tickets().issue();
                        if (!t) {
                          writeJSON(w, {{"error", "could not issue a ticket"}});
                          return;
                        }
                        writeJSON(w, {{"ticket", *t},
                                      {"seconds", channels::kTicketLife.count()},
                                      {"ws_base", wsBase ? wsBase() : std::string()},
                                      {"path", "/api/peers/ws"}});
                      },
                      true});
    http::UpgradeRoute up;
    up.admit = [&sock](const http::Request& req, http::Response& w) {
      if (!sock.tickets().spend(text::trimSpace(req.query("ticket")))) {
        w.error(403, kBadTicket);
        return false;
      }
      // A page of another site may not open this machine's socket.
      const std::string origin = req.header("Origin");
      if (!origin.empty() && !originMatches(origin, req.header("Host"))) {
        proclog::Logf(
            "[zarvane] channel socket refused: request Origin {} is not authorized for "
            "Host {}",
            text::goQuote(origin), text::goQuote(req.header("Host")));
        w.error(403, "403 forbidden: the Origin does not match the Host");
        return false;
      }
      return true;
    };
    up.session = [&sock](http::Request, std::shared_ptr<http::WebSocket> ws) {
      return serveZvWS(sock, std::move(ws));
    };
    Route r{"/api/peers/ws", nullptr, false};
    r.upgrade = std::move(up);
    routes.push_back(std::move(r));
  });
}

// --- the native window's loopback server ------------------------------------------------

struct ZvLoopbackServer::Impl {
  std::unique_ptr<http::Server> server;
  std::string addr;
};

ZvLoopbackServer::ZvLoopbackServer() : impl_(std::make_unique<Impl>()) {}
ZvLoopbackServer::~ZvLoopbackServer() { stop(); }

Status ZvLoopbackServer::start(asio::any_io_executor ex, channels::zvChannelSocket& sock,
                               std::function<void(http::Mux&)> more) {
  auto listener = http::Listener::bind("127.0.0.1:0");
  if (!listener) return listener.error();
  http::Mux mux;
  http::UpgradeRoute up;
  // The window's own page is served in-process, so no Origin is checked here; the ticket is
  // taken as given.
  up.admit = [&sock](const http::Request& req, http::Response& w) {
    if (!sock.tickets().spend(req.query("ticket"))) {
      w.error(403, kBadTicket);
      return false;
    }
    return true;
  };
  up.session = [&sock](http::Request, std::shared_ptr<http::WebSocket> ws) {
    return serveZvWS(sock, std::move(ws));
  };
  mux.handleUpgrade("/api/peers/ws", std::move(up));
  if (more) more(mux);
  const std::string addr = listener->addr();
  http::ServerOptions opts;
  opts.log = [](std::string_view l) { proclog::Logf("[zarvane] loopback: {}", l); };
  auto server = http::Server::start(ex, std::move(*listener), std::move(mux), opts);
  if (!server) return server.error();
  {
    std::lock_guard lock(mu_);
    impl_->server = std::move(*server);
    impl_->addr = addr;
  }
  proclog::Logf("[zarvane] channel socket on {} (loopback, ticket required)", addr);
  return okStatus();
}

std::string ZvLoopbackServer::wsBase() const {
  std::lock_guard lock(mu_);
  return impl_->addr.empty() ? std::string() : "ws://" + impl_->addr;
}

std::string ZvLoopbackServer::httpBase() const {
  std::lock_guard lock(mu_);
  return impl_->addr.empty() ? std::string() : "http://" + impl_->addr;
}

void ZvLoopbackServer::stop() {
  std::unique_ptr<http::Server> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(impl_->server);
  }
  if (s) s->stop();
}

}  // namespace zv::api
