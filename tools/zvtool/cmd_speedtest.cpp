// zvtool speedtest1 ADDR SECONDS BYTES: a sized speed test against a listener: uploads BYTES
// and downloads BYTES on "/halvik/speedtest/1.0.0" within SECONDS, and prints what came back.
// zvtool speedtest2 ADDR SECONDS: a timed upload and download on "/halvik/speedtest/2.0.0".
// zvtool dataprobe ADDR BYTES v1|v2: one data probe round on "/halvik/data/1.0.0" or "/1.1.0".
// zvtool measure-server [LISTEN_ADDR]: a host answering only those protocols, as the
// listener does; prints its addresses and serves until interrupted.
// ADDR is the listener's multiaddress ending in /p2p/<peer id>.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "client/measure/measure_handlers.h"
#include "libp2p/host/host.h"
#include "p2p/speedwire/speedwire.h"
#include "tools/zvtool/command.h"

namespace {

namespace asio = boost::asio;
namespace sw = zv::speedwire;
using libp2p::Task;

// Accepts a whole string of decimal digits only: from_chars takes no blanks or plus sign, and for
// an unsigned type no minus sign. "12x" stops before the end, an empty string is an error and a
// value above 64 bits is out of range, so each of them gives nullopt.
std::optional<std::uint64_t> number(const std::string& s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The double representation keeps the fraction: 1,500,000 ns gives 1.5, where an integer
// millisecond cast would give 1.
double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Connects, opens one stream and hands it to `body`, whose result becomes the exit code; a failed
// connect or open gives 1. Parameters are taken by value so that the coroutine frame owns them
// across every suspension. That matters most for `body`: a lambda coroutine reads its captures
// from the closure object, which has to outlive the co_await on it.
Task<int> openAndRun(libp2p::HostPtr host, libp2p::PeerId peer, libp2p::Multiaddr addr,
                     std::string protocol, libp2p::Clock::time_point deadline,
                     std::function<Task<int>(libp2p::Stream&)> body) {
  // Lists are built before co_await: a braced list inside it trips GCC 12.
  std::vector<libp2p::Multiaddr> addrs(1, addr);
  // A copy of `protocol`, because this list is moved into newStream while the error message below
  // still needs the name.
  std::vector<std::string> protocols(1, protocol);
  libp2p::NewStreamOptions streamOpts;
  // The deadline is an absolute time shared by connect, stream opening and the body, so a slow
  // connect leaves less time for the measurement itself.
  streamOpts.deadline = deadline;
  auto c = co_await host->connect(peer, std::move(addrs), deadline);
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().text.c_str());
    co_return 1;
  }
  auto s = co_await host->newStream(peer, std::move(protocols), streamOpts);
  if (!s) {
    std::fprintf(stderr, "open %s: %s\n", protocol.c_str(), s.error().text.c_str());
    co_return 1;
  }
  (*s)->setDeadline(deadline);
  int code = co_await body(**s);
  (*s)->close();
  co_return code;
}

// Connects to ADDR and runs `body` on a stream of `protocol`; the exit code.
int withStream(const std::string& addrText, std::string protocol, std::chrono::seconds limit,
               std::function<Task<int>(libp2p::Stream&)> body) {
  // The peer id is required because the connection is made to a particular peer. A bad address
  // returns 2, like a usage error, before any thread or host exists.
  auto addr = libp2p::Multiaddr::parse(addrText);
  if (!addr || !addr->peerId()) {
    std::fprintf(stderr, "bad address (want .../p2p/<peer id>): %s\n", addrText.c_str());
    return 2;
  }
  asio::io_context ioc;
  // Without the guard, run() could return at once for lack of work, and the coroutine spawned
  // later would never be executed.
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  libp2p::HostOptions opts;
  // A fresh key for each run, so the tool appears under a new peer id every time.
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  opts.identifyOnConnect = false;
  auto host = libp2p::Host::create(ioc.get_executor(), std::move(opts)).value();
  const auto deadline = libp2p::Clock::now() + limit;
  auto run = openAndRun(host, *addr->peerId(), addr->withoutPeerId(), std::move(protocol), deadline,
                        std::move(body));
  // The coroutine runs on the runner thread while this thread blocks on the future. Calling get()
  // from the runner thread instead would deadlock.
  int code = asio::co_spawn(ioc, std::move(run), asio::use_future).get();
  host->close();
  // Dropping the guard lets run() return once the remaining handlers have finished; joining before
  // this would wait forever.
  work.reset();
  runner.join();
  return code;
}

int speedTest1(const std::vector<std::string>& args) {
  std::optional<std::uint64_t> secs, bytes;
  if (args.size() == 3) {
    secs = number(args[1]);
    bytes = number(args[2]);
  }
  // The empty checks come first because the later terms dereference the optionals. A wrong
  // argument count leaves both empty and so ends up here too.
  if (!secs || !bytes || *secs == 0 || *bytes == 0 || *bytes > sw::kSizedMaxCount) {
    std::fprintf(stderr, "usage: zvtool speedtest1 ADDR SECONDS BYTES (1-%llu)\n",
                 static_cast<unsigned long long>(sw::kSizedMaxCount));
    return 2;
  }
  const std::uint64_t n = *bytes;
  return withStream(args[0], "/halvik/speedtest/1.0.0", std::chrono::seconds(*secs),
                    [n](libp2p::Stream& s) -> Task<int> {
                      // Upload and download share one stream and run in this order. A failed
                      // upload ends the test with 1 and the download is not tried.
                      auto up = co_await sw::runUpload(s, n, nullptr);
                      if (!up) {
                        std::fprintf(stderr, "upload: %s\n", up.error().text.c_str());
                        co_return 1;
                      }
                      std::printf("upload: %llu bytes acknowledged in %.1f ms\n",
                                  static_cast<unsigned long long>(n), ms(*up));
                      auto down = co_await sw::runDownload(s, n, nullptr);
                      if (!down) {
                        std::fprintf(stderr, "download: %s\n", down.error().text.c_str());
                        co_return 1;
                      }
                      std::printf("download: %llu bytes received in %.1f ms\n",
                                  static_cast<unsigned long long>(n), ms(*down));
                      co_return 0;
                    });
}

int speedTest2(const std::vector<std::string>& args) {
  std::optional<std::uint64_t> secs;
  if (args.size() == 2) secs = number(args[1]);
  if (!secs || *secs == 0 || *secs > 60) {
    std::fprintf(stderr, "usage: zvtool speedtest2 ADDR SECONDS (1-60)\n");
    return 2;
  }
  const std::chrono::seconds d(*secs);
  // Covers both timed directions plus 30 seconds for connecting, opening and finishing: SECONDS 10
  // gives a limit of 50 seconds, and the maximum of 60 gives 150.
  return withStream(args[0], "/halvik/speedtest/2.0.0", 2 * d + std::chrono::seconds(30),
                    [d](libp2p::Stream& s) -> Task<int> {
                      auto up = co_await sw::Upload(s, d, nullptr);
                      if (!up) {
                        std::fprintf(stderr, "upload: %s\n", up.error().text.c_str());
                        co_return 1;
                      }
                      std::printf("upload: %llu bytes in %.1f ms, %.2f MiB/s\n",
                                  static_cast<unsigned long long>(up->bytes), ms(up->window),
                                  up->MiBPerSec());
                      auto down = co_await sw::Download(s, d, nullptr);
                      if (!down) {
                        std::fprintf(stderr, "download: %s\n", down.error().text.c_str());
                        co_return 1;
                      }
                      std::printf("download: %llu bytes in %.1f ms, %.2f MiB/s\n",
                                  static_cast<unsigned long long>(down->bytes), ms(down->window),
                                  down->MiBPerSec());
                      co_return 0;
                    });
}

int dataProbe(const std::vector<std::string>& args) {
  std::optional<std::uint64_t> bytes;
  // The size is parsed only when the count and version are right, so a filled `bytes` also proves
  // that args[2] exists and is v1 or v2. Zero bytes is a valid size.
  if (args.size() == 3 && (args[2] == "v1" || args[2] == "v2")) bytes = number(args[1]);
  if (!bytes || *bytes > 16 * 1024 * 1024) {
    std::fprintf(stderr, "usage: zvtool dataprobe ADDR BYTES (0-16777216) v1|v2\n");
    return 2;
  }
  const bool v2 = args[2] == "v2";
  const std::size_t n = *bytes;
  // One flag picks both the protocol name and the frame form passed to runProbeFrame; the two have
  // to stay in step.
  return withStream(args[0], v2 ? "/halvik/data/1.1.0" : "/halvik/data/1.0.0",
                    std::chrono::seconds(60), [n, v2](libp2p::Stream& s) -> Task<int> {
                      std::vector<std::uint8_t> payload(n, 0x5a);
                      auto r = co_await sw::runProbeFrame(s, payload, v2);
                      if (!r) {
                        std::fprintf(stderr, "probe: %s\n", r.error().text.c_str());
                        co_return 1;
                      }
                      std::printf("rtt %.1f ms, up %u bytes in %.1f ms, down %u bytes in %.1f ms\n",
                                  ms(r->rtt), r->up, ms(r->upTime), r->down, ms(r->downTime));
                      co_return 0;
                    });
}

int measureServer(const std::vector<std::string>& args) {
  // TCP port 0 lets the system choose a free port, so by default the real port is known only from
  // the addresses printed below.
  auto listen = libp2p::Multiaddr::parse(args.empty() ? "/ip4/127.0.0.1/tcp/0" : args[0]);
  if (!listen || args.size() > 1) {
    std::fprintf(stderr, "usage: zvtool measure-server [LISTEN_ADDR]\n");
    return 2;
  }
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  // Two threads run the same context, so handlers can execute in parallel.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  // Declared before the host, and therefore destroyed after it.
  zv::measure::measureAnswerer answerer;
  libp2p::HostOptions opts;
  opts.identity = libp2p::PrivateKey::generateEd25519().value();
  auto host = libp2p::Host::create(ioc.get_executor(), std::move(opts)).value();
  int code = 0;
  if (auto st = host->listen({*listen}); !st) {
    std::fprintf(stderr, "measure-server: %s\n", st.error().text.c_str());
    code = 1;
  } else {
    // Handlers are registered before the addresses are printed, so a caller that waits for the
    // output finds the protocols already answered.
    zv::measure::registerMeasureHandlers(*host, answerer);
    for (const auto& a : host->addrs()) {
      std::printf("%s/p2p/%s\n", a.toString().c_str(), host->id().toBase58().c_str());
    }
    // Standard output is normally fully buffered when piped; without the flush a script waiting
    // for the address would see nothing while the server runs.
    std::fflush(stdout);
    std::promise<void> stop;
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // async_wait fires once per call, so the promise is set a single time. The handler runs on a
    // context thread and wakes the main thread waiting below.
    signals.async_wait([&](auto, int) { stop.set_value(); });
    stop.get_future().wait();
  }
  host->close();
  work.reset();
  // Makes run() return without waiting for outstanding handlers. A failed listen passes through
  // this same teardown, with code 1.
  ioc.stop();
  for (auto& t : threads) t.join();
  return code;
}

}  // namespace

// Each registration defines a static whose initialiser runs before main(). Its name includes the
// line number, which lets several registrations share a file.
ZV_TOOL_COMMAND("measure-server", "[LISTEN_ADDR]  answer the speed tests and data probes",
                measureServer);
ZV_TOOL_COMMAND("speedtest1", "ADDR SECONDS BYTES: sized upload and download against a listener",
                speedTest1);
ZV_TOOL_COMMAND("speedtest2", "ADDR SECONDS: timed upload and download against a listener",
                speedTest2);
ZV_TOOL_COMMAND("dataprobe", "ADDR BYTES v1|v2: one data probe round against a listener",
                dataProbe);
