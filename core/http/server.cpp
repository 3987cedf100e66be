#include "core/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr uint64_t kMaxBody = 64ull << 20;
constexpr uint32_t kMaxHeader = 64u << 10;

// System error texts in the lower case of the rest of the program's messages.
std::string sysText(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoError(ec.value()).text;
  return ec.message();
}

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Open connections, so that the end of serving can wake their blocked reads.
class ConnSet {
 public:
  uint64_t add(int fd) {
    std::lock_guard lk(mu_);
    if (closing_) ::shutdown(fd, SHUT_RDWR);
    fds_[++next_] = fd;
    return next_;
  }
  void remove(uint64_t id) {
    std::lock_guard lk(mu_);
    fds_.erase(id);
    cv_.notify_all();
  }
  void closeAllAndWait() {
    std::unique_lock lk(mu_);
    closing_ = true;
    for (auto& [id, fd] : fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.wait(lk, [&] { return fds_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;                      // guarded by mu_
  bool closing_ = false;                   // guarded by mu_
  std::unordered_map<uint64_t, int> fds_;  // guarded by mu_
};

Request toRequest(const bhttp::request<bhttp::string_body>& r, const std::string& remote) {
  Request req;
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  auto q = req.target.find('?');
  std::string rawPath = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  // Path escapes are decoded; "+" stays itself in a path.
  for (size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] == '%' && i + 2 < rawPath.size() &&
        std::isxdigit(static_cast<unsigned char>(rawPath[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rawPath[i + 2]))) {
      req.path += static_cast<char>(std::stoi(rawPath.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      req.path += rawPath[i];
    }
  }
  for (const auto& f : r)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = r.body();
  req.remoteAddr = remote;
  return req;
}

void serveConnection(int fd, std::string remote, const Handler& handler) {
  asio::io_context ioc;
  beast::error_code ec;
  tcp::socket sock(ioc);
  sock.assign(tcp::v6(), fd, ec);  // the protocol only tags the socket; both families work
  if (ec) {
    ::close(fd);
    return;
  }
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHeader);
    bhttp::read_header(sock, buf, parser, ec);
    if (!ec && !parser.is_done()) {
      // A client that waits for leave to send its body (curl does above 1 KiB) gets it.
      auto expect = parser.get()[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
        bhttp::write(sock, cont, ec);
      }
      if (!ec) bhttp::read(sock, buf, parser, ec);
    }
    if (ec) {
      int code = ec == bhttp::error::body_limit     ? 413
                 : ec == bhttp::error::header_limit ? 431
                 : (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
                    ec == asio::error::not_connected || ec == asio::error::shut_down)
                     ? 0
                     : 400;
      if (code) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(code), 11};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res.set(bhttp::field::connection, "close");
        res.body() = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
        res.prepare_payload();
        bhttp::write(sock, res, ec);
      }
      break;
    }
    const auto& r = parser.get();
    Request req = toRequest(r, remote);
    Response resp;
    try {
      handler(req, resp);
    } catch (const std::exception& ex) {
      // A handler's fault ends this request, not the process.
      resp = Response{};
      resp.error(500, "500 internal server error");
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), r.version()};
    for (const auto& [k, v] : resp.headers) res.insert(k, v);
    if (resp.header("Content-Type").empty() && !resp.body.empty()) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res.keep_alive(r.keep_alive());
    res.body() = std::move(resp.body);
    res.prepare_payload();
    if (r.method() == bhttp::verb::head) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      sr.split(true);
      bhttp::write_header(sock, sr, ec);
    } else {
      bhttp::write(sock, res, ec);
    }
    if (ec || !res.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

Result<Listener> Listener::bind(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return wrap(std::move(hp).error(), "listen tcp");
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto [host, port] = *hp;
  auto results = resolver.resolve(host.empty() ? "::" : host, port.empty() ? "0" : port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return makeError(Errc::kInvalid, "listen tcp " + std::string(hostport) + ": " +
                                         (ec ? ec.message() : "no address"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  // Prefer an IPv4 address for names such as "localhost", as the loopback tests expect.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return makeError(ec == asio::error::address_in_use ? Errc::kExists : Errc::kIo,
                     "listen tcp " + endpointText(ep) + ": bind: " + sysText(ec));
  }
  return Listener(std::move(impl));
}

std::string Listener::addr() const {
  beast::error_code ec;
  return endpointText(impl_->acceptor.local_endpoint(ec));
}

unsigned short Listener::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Status serve(ContextPtr ctx, Listener listener, Handler handler) {
  auto& impl = *listener.impl_;
  auto conns = std::make_shared<ConnSet>();
  auto shared = std::make_shared<const Handler>(std::move(handler));
  Status result;
  std::function<void()> accept = [&] {
    impl.acceptor.async_accept([&](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec != asio::error::operation_aborted && !ctx->cancelled()) {
          result = makeError(Errc::kIo, "accept: " + ec.message());
        }
        return;
      }
      beast::error_code e2;
      std::string remote = endpointText(sock.remote_endpoint(e2));
      int fd = sock.release(e2);
      if (e2) return accept();
      uint64_t id = conns->add(fd);
      std::thread([fd, id, remote = std::move(remote), conns, shared] {
        serveConnection(fd, remote, *shared);
        conns->remove(id);
      }).detach();
      accept();
    });
  };
  accept();
  auto reg = ctx->onCancel([&impl] {
    asio::post(impl.ioc, [&impl] {
      beast::error_code ec;
      impl.acceptor.close(ec);
    });
  });
  impl.ioc.run();
  reg.reset();
  conns->closeAllAndWait();
  return result;
}

}  // namespace zv::http
