// What a Server shares with its connections, and the calls between server.cpp (accepting,
// the connection table, stopping) and the connection code, which is compiled once per stream
// type: server_plain.cpp (HTTP) and server_tls.cpp (HTTPS), side by side, since each is among
// the heaviest files of the tree to compile. Internal to core/http.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/http/server.h"
#include "core/runtime/blocking_pool.h"

namespace zv::http {

namespace detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

enum class Phase {
  kWaiting,  // for a request, or for the rest of its head: may give way to a new connection
  kBusy,     // a request is under way, or the connection was upgraded
};

struct ConnEntry {
  Phase phase = Phase::kWaiting;
  Clock::time_point since;
  bool evicted = false;
  std::function<void()> close;  // posts a close to the connection's strand
};

}  // namespace detail

struct Server::State {
  State(boost::asio::any_io_executor executor, Mux r, ServerOptions o)
      : opts(std::move(o)),
        routes(std::move(r)),
        ex(std::move(executor)),
        acceptStrand(boost::asio::make_strand(ex)),
        acceptor(acceptStrand),
        pool(opts.handlerThreads),
        ctx(Context::root()) {}

  void log(std::string_view line) const {
    if (opts.log) opts.log(line);
  }

  // Admits a connection: true with its id, or false when it must be refused.
  std::optional<std::uint64_t> admit(std::function<void()> close) {
    std::function<void()> evict;
    std::uint64_t id = 0;
    {
      std::lock_guard lk(mu);
      if (stopping) return std::nullopt;
      if (conns.size() - evictedCount >= opts.maxConnections) {
        detail::ConnEntry* oldest = nullptr;
        for (auto& [k, e] : conns) {
          if (e.phase == detail::Phase::kWaiting && !e.evicted &&
              (!oldest || e.since < oldest->since)) {
            oldest = &e;
          }
        }
        if (!oldest) return std::nullopt;
        oldest->evicted = true;
        ++evictedCount;
        evict = oldest->close;
      }
      id = ++nextId;
      conns[id] =
          detail::ConnEntry{detail::Phase::kWaiting, detail::Clock::now(), false, std::move(close)};
    }
    if (evict) evict();
    return id;
  }

  void setPhase(std::uint64_t id, detail::Phase p) {
    std::lock_guard lk(mu);
    if (auto it = conns.find(id); it != conns.end()) {
      it->second.phase = p;
      it->second.since = detail::Clock::now();
    }
  }

  void remove(std::uint64_t id) {
    std::lock_guard lk(mu);
    if (auto it = conns.find(id); it != conns.end()) {
      if (it->second.evicted) --evictedCount;
      conns.erase(it);
    }
    cv.notify_all();
  }

  void refusalEnded() {
    std::lock_guard lk(mu);
    --refusing;
    cv.notify_all();
  }

  bool isStopping() {
    std::lock_guard lk(mu);
    return stopping;
  }

  const ServerOptions opts;
  const Mux routes;
  const boost::asio::any_io_executor ex;
  boost::asio::strand<boost::asio::any_io_executor> acceptStrand;
  boost::asio::ip::tcp::acceptor acceptor;  // used on acceptStrand only
  std::optional<boost::asio::ssl::context> ssl;
  BlockingPool pool;
  const ContextPtr ctx;  // every request's context; cancelled by stop()
  std::string addr;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, detail::ConnEntry> conns;  // guarded by mu
  std::uint64_t nextId = 0;                          // guarded by mu
  std::size_t evictedCount = 0;                      // guarded by mu
  std::size_t refusing = 0;                          // guarded by mu
  bool stopping = false;                             // guarded by mu
  bool acceptEnded = false;                          // guarded by mu
};

namespace detail {

// Writes 503 "too many connections" and closes, for a connection past the cap (server.cpp).
void refuse(const std::shared_ptr<Server::State>& st, tcp::socket sock);

// Admits an accepted connection and serves it until it ends, or refuses it when the table is
// full (server_plain.cpp, server_tls.cpp: the TLS handshake first). remote and local are the
// peers' host:port.
void startPlainConnection(const std::shared_ptr<Server::State>& st, tcp::socket sock,
                          std::string remote, std::string local);
void startTlsConnection(const std::shared_ptr<Server::State>& st, tcp::socket sock,
                        std::string remote, std::string local);

}  // namespace detail

}  // namespace zv::http
