// Plain HTTP types shared by the program's servers and clients, free of any HTTP library:
// a request as the server parsed it, the answer a handler fills in, the route table with
// its three kinds of route, and the address and query helpers that follow Go's net and
// net/url rules. The server (server.h) and the client (client.h) keep Beast in their own
// .cpp files.
//
// Route kinds (all exact paths, or prefixes for a pattern ending in "/"):
//   handle()         an ordinary route: the body (at most the server's in-memory limit,
//                    1 MiB) is read before the handler runs and is in Request::body;
//   handleBody()     a streaming route: the body goes to a temporary file (or a sink the
//                    route gives) as it arrives, the route's own limit checked byte by
//                    byte; the handler runs after the body ended and finds in
//                    Request::upload how it went;
//   handleUpgrade()  a WebSocket route: admit() decides on the head, then the server does
//                    the handshake and hands the socket to the route's session coroutine.
// Filters run on every request head, in the order added, before any route of any kind and
// before a body byte is read: a wrapper that must see every request (an access guard, a
// sign-in gate, a request counter) is a filter. Handlers, filters and admit() run on the
// server's handler threads and may block; a session coroutine runs on the runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/base/unique_fd.h"

namespace zv::http {

class BodySink;

// How a streamed body arrived (Request::upload of a streaming route).
struct Upload {
  std::string path;        // the temporary file; empty when the route's sink took the bytes
  std::uint64_t size = 0;  // bytes received
  // ok when the whole body arrived. Otherwise why not: kTooLarge (over the route's limit;
  // the connection closes after the answer), kTimeout (no byte for the body time-out),
  // kClosed (the client went away), or the sink's or the file's write error. The handler
  // still runs in every case, so that it can clean up; its answer only reaches a client
  // that is still there.
  Status status;
  // The route's own sink, when it has one, so that the handler can take over what the sink
  // kept (a streaming route's sink factory and handler share nothing else).
  std::shared_ptr<BodySink> sink;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the decoded path
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  // The peer's and our own end of the connection, "host:port" with IPv6 hosts in brackets.
  // The server sets both on every request: a connection whose addresses cannot be read is
  // closed before any of its requests reaches a filter or a handler.
  std::string remoteAddr;
  std::string localAddr;
  bool tls = false;  // the request came over HTTPS
  // Ends when the server stops (and, for a WebSocket session, when its connection ends).
  // Handlers derive the time-outs of their own work from it. Null outside a server.
  ContextPtr context;
  // Streaming routes only: where the body went and how it ended. The temporary file is
  // removed after the handler returns; a handler that keeps it renames it first.
  std::shared_ptr<const Upload> upload;

  // The first value of a query key, decoded; empty when missing.
  std::string query(std::string_view key) const;
  // The first value of a header, compared without case; empty when missing.
  std::string header(std::string_view name) const;
};

// A body sent from an open file: `length` bytes from `offset`. The server reads it piece by
// piece as the client takes it, so a large file (a video a page seeks in) is never held in
// memory; a file that ends early cuts the connection, since its length was promised.
struct FileBody {
  UniqueFd fd;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set instead of `body` for an answer from a file; Content-Length is its length. Only
  // the network server sends it: Mux::serve() leaves it for its caller.
  std::shared_ptr<FileBody> file;

  // Replaces every earlier value of the header (names compared without case).
  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
  // A plain-text answer with a status, as Go's http.Error writes it.
  void error(int code, std::string_view text);
};

using Handler = std::function<void(const Request&, Response&)>;
// Sees a request head; false when it answered in `w` and the request goes no further.
using Filter = std::function<bool(const Request& head, Response& w)>;

// Where a streaming route's bytes go when they do not go to a temporary file. write() and
// finish() run on the server's handler threads, one call at a time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // An error ends the body (Upload::status carries it).
  virtual Status write(std::string_view bytes) = 0;
  // Called once after the last write, with how the body ended.
  virtual void finish(const Status& how) { (void)how; }
};

struct BodyRoute {
  std::uint64_t maxBody = 0;  // bytes; a longer body ends with kTooLarge
  // Optional: decides on the head before any body byte is read; false when it answered in
  // `w` (the body is then not read and the connection closes after the answer).
  std::function<bool(const Request& head, Response& w)> admit;
  // Optional: a sink of the route's own; the body goes to a temporary file when empty.
  std::function<std::unique_ptr<BodySink>(const Request& head)> sink;
  // The temporary file: "<tempDir>/<tempPrefix>XXXXXX" (tempDir empty: the system's
  // temporary folder), mode 0600.
  std::string tempDir;
  std::string tempPrefix = "zarvane-upload-";
  Handler handler;
};

// An upgraded WebSocket connection. One read and one write may be under way at a time;
// every call comes from the session's coroutine or its own strand (executor()).
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  virtual ~WebSocket() = default;
  // The next message; kClosed when the other side closed, kTimeout when it went silent.
  virtual boost::asio::awaitable<Result<Message>> read() = 0;
  virtual boost::asio::awaitable<Status> write(std::string_view data, bool binary) = 0;
  // Sends a close frame (normal closure) and waits briefly for the answer.
  virtual boost::asio::awaitable<void> close(std::string_view reason) = 0;
  // Messages over this size end the socket (default 1 MiB).
  virtual void setReadLimit(std::uint64_t bytes) = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
};

struct UpgradeRoute {
  // Optional: decides on the head (tickets, origin checks); false when it answered in `w`.
  // Headers it sets in `w` when it admits go into the handshake answer (such as
  // "Sec-WebSocket-Protocol").
  std::function<bool(const Request& head, Response& w)> admit;
  // Runs the socket after the handshake; the connection ends when it returns.
  std::function<boost::asio::awaitable<void>(Request head, std::shared_ptr<WebSocket> ws)> session;
};

// One entry of the table: exactly one of the three is set.
struct Route {
  Handler handler;
  std::shared_ptr<const BodyRoute> body;
  std::shared_ptr<const UpgradeRoute> upgrade;
};

// Routes by exact path; a pattern ending in "/" also takes every path below it, and of two
// matching patterns the longer one wins. Anything unmatched gets 404 "404 page not found".
// A later route with the same pattern replaces the earlier one. A Mux is a value: the
// server serves a copy, so routes added to the original afterwards are not served.
class Mux {
 public:
  void handle(std::string pattern, Handler h);
  void handleBody(std::string pattern, BodyRoute route);
  void handleUpgrade(std::string pattern, UpgradeRoute route);
  void filter(Filter f);
  // Takes in every route and filter of `other` (its filters after this one's).
  void add(const Mux& other);

  // The route for a path, or null.
  const Route* route(std::string_view path) const;
  // The filters, then the route, for a request whose body is already in `req` (the native
  // window, pages served over peer streams, tests). A streaming route gets the body in a
  // temporary file as from the server; a WebSocket route answers 400 here.
  void serve(const Request& req, Response& resp) const;
  // Runs the filters; false when one of them answered.
  bool filtersPass(const Request& head, Response& resp) const;
  Handler handler() const;
  bool has(std::string_view pattern) const { return routes_.count(std::string(pattern)) > 0; }

 private:
  std::map<std::string, Route, std::less<>> routes_;
  std::vector<Filter> filters_;
};

// Go's net.SplitHostPort: "host:port", "[v6]:port"; brackets are removed from the host.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// Percent-decoding of a query component ("+" is a blank). Bad escapes are kept as typed.
std::string queryUnescape(std::string_view s);
// Percent-encoding of a query component.
std::string queryEscape(std::string_view s);

}  // namespace zv::http
