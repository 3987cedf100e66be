/*
 * Sends one HTTP/1.1 request over a new connection and blocks the caller until the answer, an
 * error or the time-out. fetch splits the URL, builds the request and runs a coroutine on an
 * io_context of its own; exchange does the writing and reading for plain and TLS streams alike.
 * The coroutine reports through the locals out, failure and done, which fetch looks at only after
 * the io_context stopped running, so they need no lock.
 */
#include "core/http/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>

#include "core/http/http.h"

namespace zv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
};

Result<Url> parseUrl(std::string_view u) {
  Url url;
  if (u.starts_with("http://")) {
    u.remove_prefix(7);
  } else if (u.starts_with("https://")) {
    u.remove_prefix(8);
    url.tls = true;
  } else {
    return makeError(Errc::kInvalid, "unsupported protocol scheme in " + std::string(u));
  }
  // The authority ends at the first "/" or "?": "h:8080?x=1" gives "h:8080" and the target
  // "/?x=1".
  auto slash = u.find_first_of("/?");
  std::string_view authority = u.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  if (url.target[0] == '?') url.target.insert(0, "/");
  // Must come before authority.back(), which is undefined on an empty view.
  if (authority.empty()) return makeError(Errc::kInvalid, "no host in request URL");
  // "[::1]:80" and "h:80" have a port. "[::1]" ends in a bracket and has none; a bare "::1" has
  // several colons and no bracket, so it is taken whole as the host.
  bool hasPort = authority.back() != ']' && authority.find(':') != std::string_view::npos &&
                 (authority[0] == '[' || authority.find(':') == authority.rfind(':'));
  if (hasPort) {
    auto hp = splitHostPort(authority);
    if (!hp) return std::move(hp).error();
    url.host = hp->first;
    url.port = hp->second;
  } else {
    url.host = std::string(authority);
    if (url.host.size() > 1 && url.host[0] == '[')
      url.host = url.host.substr(1, url.host.size() - 2);
    url.port = url.tls ? "443" : "80";
  }
  return url;
}

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, bhttp::request<bhttp::string_body>& req,
                               size_t maxBody, ClientResponse& out) {
  co_await bhttp::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // The parser's own limit would turn a long body into an error; the loop below cuts it at maxBody
  // instead.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a length but carries no body, so without this the parser would
  // wait for bytes that never come.
  if (req.method() == bhttp::verb::head) parser.skip(true);
  co_await bhttp::async_read_header(stream, buf, parser, asio::use_awaitable);
  out.status = static_cast<int>(parser.get().result_int());
  out.reason = std::string(parser.get().reason());
  while (!parser.is_done() && parser.get().body().size() < maxBody) {
    auto [ec, n] =
        co_await bhttp::async_read_some(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    // These two codes end the body and keep what arrived; other errors are thrown to the coroutine
    // in fetch.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
  }
  out.body = std::move(parser.get().body());
  // The last read can overshoot maxBody.
  if (out.body.size() > maxBody) out.body.resize(maxBody);
}

}  // namespace

Result<ClientResponse> fetch(const ClientRequest& r) {
  auto url = parseUrl(r.url);
  if (!url) return std::move(url).error();

  bhttp::request<bhttp::string_body> req;
  req.method_string(r.method);
  req.target(url->target);
  req.version(11);
  // The Host header names the port only when it differs from the scheme's default, and an IPv6
  // host gets its brackets back in both cases.
  bool defaultPort = url->port == (url->tls ? "443" : "80");
  req.set(bhttp::field::host,
          defaultPort
              ? (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host)
              : joinHostPort(url->host, url->port));
  req.set(bhttp::field::user_agent, "zarvane");
  req.set(bhttp::field::connection, "close");
  if (!r.contentType.empty()) req.set(bhttp::field::content_type, r.contentType);
  // set() replaces, so a caller's field overrides one of the same name set above, and the last of
  // several equal names wins.
  for (const auto& [name, value] : r.headers) req.set(name, value);
  req.body() = r.body;
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();

  ClientResponse out;
  std::optional<Error> failure;
  bool done = false;
  asio::ssl::context tlsCtx(asio::ssl::context::tls_client);
  // Declared last so that an exchange cut off by the time-out is torn down first.
  asio::io_context ioc;
  // Kept in a variable because the coroutine reaches its captures through this lambda object,
  // which must live while ioc runs.
  auto work = [&]() -> asio::awaitable<void> {
    // Names the current phase for error messages, so it is changed just before the next phase
    // starts.
    std::string step = "dial tcp " + joinHostPort(url->host, url->port);
    try {
      tcp::resolver resolver(ioc);
      auto endpoints = co_await resolver.async_resolve(url->host, url->port, asio::use_awaitable);
      if (!url->tls) {
        beast::tcp_stream stream(ioc);
        co_await stream.async_connect(endpoints, asio::use_awaitable);
        step = r.method + " " + r.url;
        co_await exchange(stream, req, r.maxBody, out);
        // Passing ec keeps a failing shutdown from throwing after the answer is complete.
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      } else {
        tlsCtx.set_default_verify_paths();
        tlsCtx.set_verify_mode(asio::ssl::verify_peer);
        beast::ssl_stream<beast::tcp_stream> stream(ioc, tlsCtx);
        // The server may choose its certificate by this name, so it has to be set before the
        // handshake.
        SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str());
        // verify_peer checks only the certificate chain; this also ties the certificate to the
        // requested host.
        stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
        step = "tls handshake with " + url->host;
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        step = r.method + " " + r.url;
        co_await exchange(stream, req, r.maxBody, out);
      }
      done = true;
    } catch (const boost::system::system_error& e) {
      // A refused connection gets a code of its own, so callers can tell that nothing accepted it
      // from other transport errors.
      failure = makeError(e.code() == asio::error::connection_refused ? Errc::kClosed : Errc::kIo,
                          step + ": " +
                              (e.code().category() == boost::system::system_category()
                                   ? errnoError(e.code().value()).text
                                   : e.code().message()));
    } catch (const std::exception& e) {
      failure = makeError(Errc::kIo, step + ": " + e.what());
    }
  };
  asio::co_spawn(ioc, work(), asio::detached);
  ioc.run_for(r.timeout);
  // Checked before done, which a failed exchange also leaves false and which would then read as a
  // time-out.
  if (failure) return *failure;
  if (!done) {
    return makeError(Errc::kTimeout, r.method + " " + r.url +
                                         ": context deadline exceeded (Client.Timeout exceeded)");
  }
  return out;
}

}  // namespace zv::http
