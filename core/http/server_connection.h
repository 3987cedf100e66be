// One connection of the Server, from its first byte to its close: requests and answers,
// streamed bodies, files, and the hand-over to a WebSocket. A template over the stream type,
// instantiated once in server_plain.cpp and once in server_tls.cpp. Internal to core/http.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/http/body.h"
#include "core/http/server_state.h"

namespace zv::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using asio::awaitable;
using State = Server::State;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes of a streamed body taken from the socket (and written to its sink) at a time.
inline constexpr std::size_t kBodyChunk = 64 * 1024;
// Bytes of a file answer read and written at a time.
inline constexpr std::int64_t kFilePiece = 256 * 1024;
// After the last answer the server stops sending and reads what the client still sends (a
// body it did not take) for this long before it closes: closing with unread bytes would
// reset the connection, and the client could lose the answer.
inline constexpr auto kLinger = std::chrono::milliseconds(500);

inline bool quietEnd(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::not_connected || ec == asio::error::shut_down ||
         ec == asio::error::bad_descriptor || ec == beast::error::timeout ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// Path escapes are decoded; "+" stays itself in a path.
inline std::string decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      unsigned v = 0;
      std::from_chars(raw.data() + i + 1, raw.data() + i + 3, v, 16);
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

template <class Fields>
Request headOf(const bhttp::request_header<Fields>& h) {
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  auto q = req.target.find('?');
  req.path = decodePath(std::string_view(req.target).substr(0, q));
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  for (const auto& f : h)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return req;
}

inline Response plainError(int code, std::string_view text) {
  Response r;
  r.error(code, text);
  return r;
}

inline Status streamError(const beast::error_code& ec) {
  if (ec == beast::error::timeout) {
    return makeError(Errc::kTimeout, "the body stopped arriving");
  }
  if (quietEnd(ec) || ec == bhttp::error::partial_message) {
    return makeError(Errc::kClosed, "the client went away before the body ended");
  }
  return makeError(Errc::kProtocol, "bad request body: " + ec.message());
}

// Runs a step on the handler threads; a thrown exception gives onThrow() instead. (Callers
// pass named values only: GCC 12 mishandles temporaries inside a co_await expression.)
template <class T>
awaitable<T> onPool(BlockingPool& pool, std::function<T()> step, T (*onThrow)()) {
  std::function<T()> guarded = [step = std::move(step), onThrow]() -> T {
    try {
      return step();
    } catch (...) {
      return onThrow();
    }
  };
  co_return co_await offload(pool, std::move(guarded));
}

// Reads up to `want` bytes of a file from `at` into `into`: the count, 0 at the end of the
// file, or -1 on an error. (Made out here: GCC 12 fails on a lambda inside the coroutine.)
inline std::function<std::int64_t()> readPiece(int fd, char* into, std::size_t want,
                                               std::int64_t at) {
  return [fd, into, want, at]() -> std::int64_t {
    for (;;) {
      const ssize_t n = ::pread(fd, into, want, at);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
}
inline std::int64_t readFailed() { return -1; }

// ---------------------------------------------------------------------------------------------
// WebSocket hand-over

template <class Next>
class WebSocketImpl final : public WebSocket {
 public:
  explicit WebSocketImpl(ws::stream<Next>& s) : ws_(s) {}

  awaitable<Result<Message>> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    if (ec == ws::error::closed) co_return makeError(Errc::kClosed, "websocket closed");
    if (ec == beast::error::timeout) co_return makeError(Errc::kTimeout, "websocket timed out");
    if (ec)
      co_return makeError(quietEnd(ec) ? Errc::kClosed : Errc::kIo,
                          "websocket read: " + ec.message());
    co_return Message{boost::beast::buffers_to_string(buf.data()), ws_.got_binary()};
  }

  awaitable<Status> write(std::string_view data, bool binary) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kTuple);
    if (ec)
      co_return makeError(quietEnd(ec) ? Errc::kClosed : Errc::kIo,
                          "websocket write: " + ec.message());
    co_return okStatus();
  }

  awaitable<void> close(std::string_view reason) override {
    ws::close_reason why(ws::close_code::normal);
    why.reason = std::string(reason.substr(0, 120));
    auto [ec] = co_await ws_.async_close(why, kTuple);
    (void)ec;
  }

  void setReadLimit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }
  asio::any_io_executor executor() const override { return ws_.get_executor(); }

 private:
  ws::stream<Next>& ws_;
};

// ---------------------------------------------------------------------------------------------
// One connection

// The connection's stream, shared with the close function that the cap and stop() use
// (which runs on the connection's strand, so it never races the coroutine).
template <class Stream>
struct ConnIO {
  explicit ConnIO(Stream s) : http(std::move(s)) {}
  void close() {
    beast::error_code ec;
    if (socket) {
      socket->shutdown(tcp::socket::shutdown_both, ec);
      socket->close(ec);
    }
  }
  std::optional<Stream> http;
  std::optional<ws::stream<Stream>> upgraded;
  tcp::socket* socket = nullptr;  // the lowest layer of whichever stream is in use
};

template <class Stream>
class Connection {
 public:
  Connection(std::shared_ptr<State> st, std::uint64_t id, std::shared_ptr<ConnIO<Stream>> io,
             std::string remote, std::string local, bool tls)
      : st_(std::move(st)),
        opts_(st_->opts),
        id_(id),
        io_(std::move(io)),
        remote_(std::move(remote)),
        local_(std::move(local)),
        tls_(tls),
        buf_(opts_.maxHeader + 16 * 1024) {}

  awaitable<void> run() {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      lowest().expires_after(opts_.headTimeout);
      auto [ec] = co_await stream().async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) co_return;
    }
    for (;;) {
      bool again = co_await oneRequest();
      if (!again) break;
    }
    if (io_->http) {                        // an upgraded connection's stream went to its WebSocket
      st_->setPhase(id_, Phase::kWaiting);  // a new connection may take its place
      beast::error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      lowest().expires_after(kLinger);
      std::vector<char> sink(kBodyChunk);
      for (;;) {
        auto [rec, n] = co_await lowest().async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
      }
    }
  }

 private:
  Stream& stream() { return *io_->http; }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream()); }

  // One request and its answer; false when the connection ends.
  awaitable<bool> oneRequest() {
    st_->setPhase(id_, Phase::kWaiting);
    if (buf_.size() == 0) {
      lowest().expires_after(opts_.idleTimeout);
      auto [ec, n] = co_await stream().async_read_some(buf_.prepare(4096), kTuple);
      if (ec) co_return false;
      buf_.commit(n);
    }
    lowest().expires_after(opts_.headTimeout);
    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(opts_.maxHeader);
    head.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(stream(), buf_, head, kTuple);
    if (ec) {
      if (quietEnd(ec)) co_return false;
      const int code = ec == bhttp::error::header_limit ? 431 : 400;
      Response r;
      r.status = code;
      r.body = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
      co_await answer(r, 11, false, false);
      co_return false;
    }
    st_->setPhase(id_, Phase::kBusy);

    Request req = headOf(head.get().base());
    req.remoteAddr = remote_;
    req.localAddr = local_;
    req.tls = tls_;
    req.context = st_->ctx;
    const unsigned version = head.get().version();
    const bool keepAlive = head.get().keep_alive();
    const bool isHead = head.get().method() == bhttp::verb::head;
    const Route* route = st_->routes.route(req.path);

    if (route && route->body) co_return co_await streamed(*route->body, head, req);
    if (route && route->upgrade) {
      co_return co_await upgrade(*route->upgrade, head, req);
    }

    // An ordinary route (or none): the body comes into memory first.
    if (!head.is_done()) {
      if (auto len = head.content_length(); len && *len > opts_.maxBody) {
        const Response tooLarge = plainError(413, "413 request entity too large");
        co_await answer(tooLarge, version, false, false);
        co_return false;
      }
      if (!co_await continueIfAsked(head)) co_return false;
      bhttp::request_parser<bhttp::string_body> full(std::move(head));
      full.body_limit(opts_.maxBody);
      while (!full.is_done()) {
        lowest().expires_after(opts_.bodyTimeout);
        auto [rec, rn] = co_await bhttp::async_read_some(stream(), buf_, full, kTuple);
        if (rec == bhttp::error::body_limit) {
          const Response tooLarge = plainError(413, "413 request entity too large");
          co_await answer(tooLarge, version, false, false);
          co_return false;
        }
        if (rec) co_return false;
      }
      req.body = std::move(full.get().body());
    }
    const Mux& routes = st_->routes;
    std::function<Response()> step = [&routes, &req, route]() {
      Response w;
      if (!routes.filtersPass(req, w)) return w;
      if (!route) {
        w.error(404, "404 page not found");
      } else {
        route->handler(req, w);
      }
      return w;
    };
    Response w = co_await onPool(st_->pool, std::move(step), &handlerFault);
    co_return co_await answer(w, version, keepAlive, isHead);
  }

  static Response handlerFault() { return plainError(500, "500 internal server error"); }

  // A client that waits for leave to send its body (curl does above 1 KiB) gets it.
  template <class Parser>
  awaitable<bool> continueIfAsked(Parser& p) {
    if (!beast::iequals(p.get()[bhttp::field::expect], "100-continue")) co_return true;
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, p.get().version()};
    lowest().expires_after(opts_.writeTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream(), cont, kTuple);
    co_return !ec;
  }

  awaitable<bool> streamed(const BodyRoute& route, bhttp::request_parser<bhttp::empty_body>& head,
                           Request& req) {
    const unsigned version = head.get().version();
    const bool keepAlive = head.get().keep_alive();
    const bool isHead = head.get().method() == bhttp::verb::head;
    const Mux& routes = st_->routes;

    // Filters, the route's own admission and the body's target, before any body byte.
    struct Opened {
      std::optional<Response> refused;
      std::shared_ptr<detail::BodyTarget> target;
      Status status;
    };
    std::function<Opened()> open = [&routes, &route, &req]() {
      Opened o;
      Response w;
      if (!routes.filtersPass(req, w) || (route.admit && !route.admit(req, w))) {
        o.refused = std::move(w);
        return o;
      }
      auto t = detail::BodyTarget::open(route, req);
      if (t) {
        o.target = std::move(t).value();
      } else {
        o.status = std::move(t).error();
      }
      return o;
    };
    Opened (*refusedByFault)() = [] { return Opened{handlerFault(), nullptr, {}}; };
    Opened o = co_await onPool(st_->pool, std::move(open), refusedByFault);
    if (o.refused)
      co_return co_await answer(*o.refused, version, keepAlive && head.is_done(), isHead);

    auto up = std::make_shared<Upload>();
    Status how = o.status;
    bool connectionOk = true;
    if (how && !head.is_done()) {
      if (auto len = head.content_length(); len && *len > route.maxBody) {
        how = makeError(Errc::kTooLarge, "the body is over the route's limit");
      } else if (!co_await continueIfAsked(head)) {
        how = makeError(Errc::kClosed, "the client went away before the body ended");
        connectionOk = false;
      } else {
        bhttp::request_parser<bhttp::buffer_body> body(std::move(head));
        body.body_limit(boost::none);  // the route's limit is counted here
        std::vector<char> chunk(kBodyChunk);
        detail::BodyTarget& target = *o.target;
        while (!body.is_done()) {
          body.get().body().data = chunk.data();
          body.get().body().size = chunk.size();
          lowest().expires_after(opts_.bodyTimeout);
          auto [ec, n] = co_await bhttp::async_read_some(stream(), buf_, body, kTuple);
          if (ec == bhttp::error::need_buffer) ec = {};
          const std::size_t got = chunk.size() - body.get().body().size;
          std::size_t take = got;
          if (up->size + got > route.maxBody)
            take = static_cast<std::size_t>(route.maxBody - up->size);
          if (take > 0) {
            std::string_view piece(chunk.data(), take);
            std::function<Status()> write = [&target, piece]() { return target.write(piece); };
            Status (*sinkFault)() = [] {
              return Status{makeError(Errc::kFailed, "the upload's sink failed")};
            };
            how = co_await onPool(st_->pool, std::move(write), sinkFault);
            if (!how) break;
            up->size += take;
          }
          if (take < got) {
            how = makeError(Errc::kTooLarge, "the body is over the route's limit");
            break;
          }
          if (ec) {
            how = streamError(ec);
            connectionOk = false;
            break;
          }
        }
      }
    }
    const bool whole = static_cast<bool>(how);
    std::shared_ptr<detail::BodyTarget> target = std::move(o.target);
    std::function<Response()> finish = [&route, &req, up, &target, how]() mutable {
      up->status = target ? target->finish(std::move(how)) : std::move(how);
      if (target) {
        up->path = target->path();
        up->sink = target->sink();
      }
      Response w;
      detail::runBodyHandler(route, req, up, w);
      return w;
    };
    Response w = co_await onPool(st_->pool, std::move(finish), &handlerFault);
    target.reset();  // removes the temporary file, after the handler
    if (!connectionOk) co_return false;
    co_return co_await answer(w, version, keepAlive && whole, isHead);
  }

  awaitable<bool> upgrade(const UpgradeRoute& route, bhttp::request_parser<bhttp::empty_body>& head,
                          Request& req) {
    const unsigned version = head.get().version();
    const Mux& routes = st_->routes;
    std::function<std::pair<bool, Response>()> admit = [&routes, &route, &req]() {
      Response w;
      if (!routes.filtersPass(req, w)) return std::pair{false, std::move(w)};
      if (route.admit && !route.admit(req, w)) return std::pair{false, std::move(w)};
      return std::pair{true, std::move(w)};
    };
    std::pair<bool, Response> (*admitFault)() = [] { return std::pair{false, handlerFault()}; };
    auto [ok, w] = co_await onPool(st_->pool, std::move(admit), admitFault);
    if (!ok) co_return co_await answer(w, version, head.get().keep_alive(), false);
    if (!ws::is_upgrade(head.get()) || !head.is_done()) {
      const Response notUpgrade =
          plainError(400, "400 bad request: expected a WebSocket handshake");
      co_await answer(notUpgrade, version, false, false);
      co_return false;
    }
    // The socket now belongs to the WebSocket: no HTTP time-outs, its own instead.
    lowest().expires_never();
    io_->upgraded.emplace(std::move(*io_->http));
    io_->http.reset();
    auto& sock = *io_->upgraded;
    io_->socket = &beast::get_lowest_layer(sock).socket();
    sock.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    sock.read_message_max(1u << 20);
    auto extra = w.headers;
    sock.set_option(ws::stream_base::decorator([extra](ws::response_type& res) {
      for (const auto& [k, v] : extra) res.set(k, v);
    }));
    if (auto [ec] = co_await sock.async_accept(head.get(), kTuple); ec) co_return false;
    auto session = std::make_shared<WebSocketImpl<Stream>>(sock);
    ContextPtr mine = st_->ctx->child();
    req.context = mine;
    try {
      // Made first and awaited by name: no temporary lives across the session's suspensions.
      auto run = route.session(std::move(req), session);
      co_await std::move(run);
    } catch (...) {
      st_->log("[http] a WebSocket session on " + std::string(head.get().target()) +
               " ended by an exception");
    }
    mine->cancel("the connection ended");
    co_return false;
  }

  // Writes one answer; false when the connection ends after it. A HEAD answer without a body
  // keeps the Content-Length its handler set (the length a GET would get).
  awaitable<bool> answer(const Response& resp, unsigned version, bool keepAlive, bool headOnly) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), version};
    for (const auto& [k, v] : resp.headers) res.insert(k, v);
    if (resp.header("Content-Type").empty() && !resp.body.empty()) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res.keep_alive(keepAlive);
    if (resp.file) {
      res.content_length(static_cast<std::uint64_t>(resp.file->length));
    } else {
      const std::string declared = resp.header("Content-Length");
      res.body() = resp.body;
      res.prepare_payload();
      if (headOnly && resp.body.empty() && !declared.empty() && res.has_content_length()) {
        res.set(bhttp::field::content_length, declared);
      }
    }
    lowest().expires_after(opts_.writeTimeout);
    if (headOnly || resp.file) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      sr.split(true);
      auto [ec, n] = co_await bhttp::async_write_header(stream(), sr, kTuple);
      if (ec) co_return false;
      if (headOnly) co_return keepAlive;
      const bool sent = co_await sendFile(*resp.file);
      co_return sent&& keepAlive;
    }
    auto [ec, n] = co_await bhttp::async_write(stream(), res, kTuple);
    co_return !ec && keepAlive;
  }

  // Sends a file body piece by piece, each piece read on the handler threads; false when the
  // client stopped taking it or the file ended early or failed (the promised length is then
  // not kept, so the connection must end).
  awaitable<bool> sendFile(const FileBody& file) {
    std::vector<char> piece(kFilePiece);
    std::int64_t at = file.offset;
    std::int64_t left = file.length;
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, kFilePiece));
      std::function<std::int64_t()> read = readPiece(file.fd.get(), piece.data(), want, at);
      const std::int64_t got = co_await onPool(st_->pool, std::move(read), &readFailed);
      if (got <= 0) co_return false;
      lowest().expires_after(opts_.writeTimeout);
      auto [ec, n] = co_await asio::async_write(
          stream(), asio::buffer(piece.data(), static_cast<std::size_t>(got)), kTuple);
      if (ec) co_return false;
      at += got;
      left -= got;
    }
    co_return true;
  }

  std::shared_ptr<State> st_;
  const ServerOptions& opts_;
  const std::uint64_t id_;
  std::shared_ptr<ConnIO<Stream>> io_;
  const std::string remote_, local_;
  const bool tls_;
  beast::flat_buffer buf_;
};

// Takes the entry off the table however the connection's coroutine ends.
struct Leave {
  std::shared_ptr<State> st;
  std::uint64_t id;
  ~Leave() { st->remove(id); }
};

template <class Stream>
awaitable<void> serveConnection(std::shared_ptr<State> st, std::uint64_t id,
                                std::shared_ptr<ConnIO<Stream>> io, std::string remote,
                                std::string local, bool tls) {
  Leave leave{st, id};
  Connection<Stream> c(st, id, io, std::move(remote), std::move(local), tls);
  co_await c.run();
  io->close();
}

template <class Stream>
void startConnection(const std::shared_ptr<State>& st, Stream stream, std::string remote,
                     std::string local, bool tls) {
  auto io = std::make_shared<ConnIO<Stream>>(std::move(stream));
  io->socket = &beast::get_lowest_layer(*io->http).socket();
  auto ex = beast::get_lowest_layer(*io->http).get_executor();
  std::weak_ptr<ConnIO<Stream>> weak = io;
  auto id = st->admit([ex, weak] {
    asio::post(ex, [weak] {
      if (auto io = weak.lock()) io->close();
    });
  });
  if (!id) {
    tcp::socket sock = std::move(beast::get_lowest_layer(*io->http).socket());
    refuse(st, std::move(sock));
    return;
  }
  try {
    asio::co_spawn(ex,
                   serveConnection<Stream>(st, *id, io, std::move(remote), std::move(local), tls),
                   [st](std::exception_ptr e) {
                     if (e) st->log("[http] a connection ended by an exception");
                   });
  } catch (...) {
    st->remove(*id);  // it never started; stop() must not wait for it
    throw;
  }
}

}  // namespace zv::http::detail
