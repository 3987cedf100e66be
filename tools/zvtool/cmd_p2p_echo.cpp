// p2p-echo-server / p2p-echo-client: try the libp2p stack by hand.
//
//   zvtool p2p-echo-server [LISTEN_ADDR]     prints the peer id and addresses, echoes streams
//   zvtool p2p-echo-client ADDR [--pattern BYTES]
//       ADDR ends in /p2p/<peer id>. Without --pattern, stdin is sent and the echo written
//       to stdout; with it, a test pattern is sent, checked and timed.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

#include "libp2p/host/host.h"
#include "tools/zvtool/command.h"

namespace {

namespace asio = boost::asio;
using namespace libp2p;
using namespace std::chrono_literals;

// Both commands use this one string: the server registers echo under it and the client asks for it
// when opening a stream, so a change here leaves running peers with the old string unable to talk
// to new ones.
const std::string kEchoProtocol = "/zvtool/echo/1.0.0";

// Each chunk is written back before the next read, so one buffer serves the whole stream and the
// bytes return in order. A failed read, a failed write or a read of 0 bytes, which is the sender's
// end of data, ends the loop and closes the stream.
Task<void> echo(StreamPtr s) {
  std::vector<std::uint8_t> buf(1024 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(BytesView(buf.data(), *n))) break;
  }
  s->close();
}

// Member order matters: the guard is built from ioc, and the constructor body starts the threads
// only once both exist. The guard keeps run() from returning while there is nothing to do yet.
struct Pool {
  Pool() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Pool() {
    work.reset();
    // Stopping makes run() return even with coroutines still pending; the joins must then finish
    // before ioc is destroyed.
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
};

// The key is generated on each call and not stored, so the peer id changes with every run and a
// client needs the address printed by the current server.
zv::Result<HostPtr> makeHost(Pool& pool) {
  auto key = PrivateKey::generateEd25519();
  if (!key) return std::move(key).error();
  HostOptions o;
  o.identity = std::move(*key);
  o.agentVersion = "zvtool";
  return Host::create(pool.ioc.get_executor(), std::move(o));
}

int server(const std::vector<std::string>& args) {
  // Port 0 lets the system pick a free port, which is why the addresses are printed only after
  // listen has succeeded.
  auto listen = Multiaddr::parse(args.empty() ? "/ip4/0.0.0.0/tcp/0" : args[0]);
  if (!listen) {
    std::fprintf(stderr, "p2p-echo-server: %s\n", listen.error().text.c_str());
    return 2;
  }
  Pool pool;
  auto host = makeHost(pool);
  if (!host) {
    std::fprintf(stderr, "p2p-echo-server: %s\n", host.error().text.c_str());
    return 1;
  }
  if (auto st = (*host)->listen({*listen}); !st) {
    std::fprintf(stderr, "p2p-echo-server: %s\n", st.error().text.c_str());
    return 1;
  }
  (*host)->setStreamHandler(kEchoProtocol, echo);
  std::printf("peer id: %s\nprotocol: %s\n", (*host)->id().toBase58().c_str(),
              kEchoProtocol.c_str());
  for (auto& a : (*host)->addrs()) {
    std::printf("%s/p2p/%s\n", a.toString().c_str(), (*host)->id().toBase58().c_str());
  }
  // Piped output is buffered, and the wait below could hold the addresses back until exit.
  std::fflush(stdout);
  std::promise<void> stop;
  asio::signal_set signals(pool.ioc, SIGINT, SIGTERM);
  // The wait is armed once, so a second signal can't set the promise again.
  signals.async_wait([&](auto, int) { stop.set_value(); });
  stop.get_future().wait();
  (*host)->close();
  return 0;
}

// Bridges the calling thread to the pool by blocking until the task's result arrives. Call it only
// from outside the pool, since a blocked pool thread may be the one the task needs.
template <class T>
T runOn(Pool& pool, Task<T> t) {
  std::promise<std::optional<T>> p;
  auto f = p.get_future();
  asio::co_spawn(
      pool.ioc,
      [](Task<T> t, std::promise<std::optional<T>>& p) -> Task<void> {
        p.set_value(co_await std::move(t));
      }(std::move(t), p),
      asio::detached);
  return std::move(*f.get());
}

Task<zv::Status> pumpStdin(StreamPtr s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = ::read(0, buf.data(), buf.size());  // a tool: blocking a pool thread is fine
    // End of input and a read error both end the loop.
    if (n <= 0) break;
    auto st = co_await s->write(BytesView(buf.data(), std::size_t(n)));
    if (!st) co_return st;
  }
  // Closing only the write side tells the server that no more is coming, while the rest of the
  // echo can still be read.
  s->closeWrite();
  co_return zv::okStatus();
}

int client(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: zvtool p2p-echo-client ADDR [--pattern BYTES]\n");
    return 2;
  }
  auto addr = Multiaddr::parse(args[0]);
  if (!addr) {
    std::fprintf(stderr, "p2p-echo-client: %s\n", addr.error().text.c_str());
    return 2;
  }
  auto peer = addr->peerId();
  if (!peer) {
    std::fprintf(stderr, "p2p-echo-client: the address must end in /p2p/<peer id>\n");
    return 2;
  }
  std::optional<std::size_t> pattern;
  if (args.size() >= 3 && args[1] == "--pattern") pattern = std::stoull(args[2]);

  Pool pool;
  auto host = makeHost(pool);
  if (!host) {
    std::fprintf(stderr, "p2p-echo-client: %s\n", host.error().text.c_str());
    return 1;
  }
  auto h = *host;
  auto start = Clock::now();
  auto conn = runOn(pool, h->connect(*peer, {*addr}, Clock::now() + 20s));
  if (!conn) {
    std::fprintf(stderr, "p2p-echo-client: %s\n", conn.error().text.c_str());
    return 1;
  }
  auto s = runOn(pool, h->newStream(*peer, {kEchoProtocol}, {.deadline = Clock::now() + 20s}));
  if (!s) {
    std::fprintf(stderr, "p2p-echo-client: %s\n", s.error().text.c_str());
    return 1;
  }
  auto ready = Clock::now() - start;
  auto stream = *s;
  std::fprintf(stderr, "connected to %s (%s) in %.1f ms\n", peer->toBase58().c_str(),
               (*conn)->remoteAddr().toString().c_str(),
               std::chrono::duration<double, std::milli>(ready).count());

  if (!pattern) {
    asio::co_spawn(pool.ioc, pumpStdin(stream), asio::detached);
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = runOn(pool, stream->readSome(buf));
      if (!n) {
        std::fprintf(stderr, "p2p-echo-client: %s\n", n.error().text.c_str());
        return 1;
      }
      if (*n == 0) break;
      std::fwrite(buf.data(), 1, *n, stdout);
    }
    std::fflush(stdout);
    stream->close();
    h->close();
    return 0;
  }

  Bytes data(*pattern);
  // Multiplying by 31 alone repeats every 256 bytes; the shift adds 1 per KiB, so byte 0 is 0 but
  // byte 1024 is 1, and data displaced by a whole KiB shows up.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 31 + (i >> 10));
  auto t0 = Clock::now();
  // Sending runs beside the read below, because the server echoes as it receives and would stall
  // on its writes if nobody read them.
  asio::co_spawn(
      pool.ioc,
      [](StreamPtr s, const Bytes& d) -> Task<void> {
        if (co_await s->write(d)) s->closeWrite();
      }(stream, data),
      asio::detached);
  auto got = runOn(pool, readToEnd(*stream, data.size() + 1));
  auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stream->close();
  h->close();
  if (!got) {
    std::fprintf(stderr, "p2p-echo-client: %s\n", got.error().text.c_str());
    return 1;
  }
  if (*got != data) {
    std::fprintf(stderr, "p2p-echo-client: echo differs (%zu of %zu bytes back)\n", got->size(),
                 data.size());
    return 1;
  }
  // The size is counted once although the bytes travel both ways: 104857600 bytes in 2 s prints
  // 50.0 MiB/s.
  std::printf("echoed %zu bytes intact in %.3f s (%.1f MiB/s each way)\n", data.size(), secs,
              data.size() / secs / (1024.0 * 1024.0));
  return 0;
}

}  // namespace

ZV_TOOL_COMMAND("p2p-echo-server", "[LISTEN_ADDR]  libp2p echo peer; prints its id and addresses",
                server);
ZV_TOOL_COMMAND("p2p-echo-client",
                "ADDR [--pattern BYTES]  echo stdin (or a checked pattern) via a peer", client);
