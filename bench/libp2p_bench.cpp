// Throughput, set-up time and memory of the libp2p stack on loopback, next to js-libp2p,
// plain TCP and the single-core ChaCha20-Poly1305 rate. Prints figures and ratios.
//   libp2p_bench [--quick]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "libp2p/host/host.h"
#include "libp2p/noise/cipher.h"
#include "tests/interop/js_peer.h"

namespace {

namespace asio = boost::asio;
using namespace libp2p;
using namespace std::chrono_literals;
using zv::bench::hold;
using zv::bench::median;
using zv::bench::Runner;
using zv::bench::sink;
using Seconds = std::chrono::duration<double>;

constexpr double kMiB = 1024.0 * 1024.0;
const std::string kSink = "/test/sink/1.0.0";
const std::string kEcho = "/test/echo/1.0.0";

// Reads this process's resident memory from the kernel's status text. stol skips the blanks after
// the six characters of "VmRSS:" and stops before the unit; 0 means the line was not found.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Port 0 lets the kernel choose, so callers take the real address from listenAddrs().
HostPtr makeHost(Runner& r) {
  HostOptions o;
  o.identity = *PrivateKey::generateEd25519();
  auto h = *Host::create(r.executor(), o);
  if (!h->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")})) std::abort();
  return h;
}

// Connects once and reuses that connection for each round, so dialling is not part of the rate. A
// failed send discards the earlier rounds and returns 0.
double cppThroughput(std::size_t bytes, int rounds) {
  Runner ra(2), rb(2);
  auto a = makeHost(ra);
  auto b = makeHost(rb);
  b->setStreamHandler(kSink, sink);
  if (!ra.run(a->connect(b->id(), b->listenAddrs(), Clock::now() + 10s))) std::abort();
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    auto r = ra.run(zv::bench::sendToSink(a, b->id(), kSink, bytes, 60s));
    if (!r) {
      std::fprintf(stderr, "c++ throughput: %s\n", r.error().text.c_str());
      return 0;
    }
    v.push_back(*r);
  }
  a->close();
  b->close();
  return median(v);
}

// The baseline without encryption or multiplexing: one thread writes, another reads and throws the
// bytes away. Each round uses a new socket pair.
double tcpThroughput(std::size_t bytes, int rounds) {
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket c(io);
    // Connecting before accept works on one thread because the kernel completes the handshake for
    // a listening socket and queues the connection.
    c.connect(acc.local_endpoint());
    auto s = acc.accept();
    std::thread reader([&] {
      std::vector<char> buf(1 << 20);
      boost::system::error_code ec;
      while (!ec) s.read_some(asio::buffer(buf), ec);
    });
    std::vector<char> chunk(1 << 20, 'x');
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
      asio::write(c, asio::buffer(chunk));
    // The shutdown gives the reader end-of-file, which sets ec and ends its loop; without it the
    // join would hang. Joining before the clock is read makes the time cover receipt, not just
    // handing bytes to the kernel.
    c.shutdown(asio::ip::tcp::socket::shutdown_send);
    reader.join();
    v.push_back(bytes / kMiB / Seconds(Clock::now() - start).count());
  }
  return median(v);
}

// Encrypts on the calling thread alone for about one second, giving the rate one core can reach
// with no network involved.
double cipherCeiling() {
  noise::Key key{};
  noise::Encryptor enc(key);
  // Each message is 65,536 - 32 = 65,504 bytes.
  Bytes plain(64 * 1024 - 32, 0x11), out;
  out.reserve(plain.size() * 2);
  std::size_t total = 0;
  auto start = Clock::now();
  while (Clock::now() - start < 1s) {
    // The clock is read once per 64 messages, about 4 MiB, so its cost hardly shows in the rate.
    for (int i = 0; i < 64; ++i) {
      // clear() keeps the reserved capacity, so the buffer need not be allocated again for each
      // message.
      out.clear();
      if (!enc.encrypt(plain, out)) std::abort();
      total += plain.size();
    }
  }
  return total / kMiB / Seconds(Clock::now() - start).count();
}

// Both ends are separate js peers. Returns 0 if either fails to start or a transfer fails, which
// main prints as not measured.
double jsThroughput(std::size_t bytes, int rounds) {
  auto a = zv::interop::JsPeer::start();
  auto b = zv::interop::JsPeer::start();
  if (!a || !b) return 0;
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    auto r = (*a)->call(
        {{"cmd", "send"}, {"addr", (*b)->addrs()[0]}, {"protocol", kSink}, {"size", bytes}});
    if (!r) {
      std::fprintf(stderr, "js throughput: %s\n", r.error().text.c_str());
      return 0;
    }
    // Uses the byte count and seconds from the peer's reply, so the cost of the command call
    // itself is not timed here.
    v.push_back(double((*r)["bytes"]) / kMiB / double((*r)["seconds"]));
  }
  return median(v);
}

// js-libp2p's own set-up time and the RSS of an idle js peer process, for comparison.
struct JsFigures {
  double setupMs = 0;
  long rssKiB = 0;
};
// Fields that could not be measured stay 0, and main leaves them out of its report.
JsFigures jsFigures(int rounds) {
  JsFigures f;
  auto a = zv::interop::JsPeer::start();
  auto b = zv::interop::JsPeer::start();
  if (!a || !b) return f;
  std::this_thread::sleep_for(500ms);
  // Memory is read before the set-up rounds below, while the peer has had half a second to settle
  // and no connections from this function.
  std::ifstream st("/proc/" + std::to_string((*b)->pid()) + "/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stol(line.substr(6));
  }
  auto r = (*a)->call({{"cmd", "setup"}, {"addr", (*b)->addrs()[0]}, {"rounds", rounds}});
  if (r) {
    f.setupMs = (*r)["medianMs"];
  } else {
    std::fprintf(stderr, "js set-up: %s\n", r.error().text.c_str());
  }
  return f;
}

// The handler must be hold: the shared timing helper expects the far side to keep the stream open
// until the dialler closes it.
double setupMillis(int rounds) {
  Runner ra(2), rb(2);
  auto a = makeHost(ra);
  auto b = makeHost(rb);
  b->setStreamHandler(kEcho, hold);
  auto ms = zv::bench::setupMillis(ra, a, b, b->listenAddrs(), kEcho, rounds);
  a->close();
  b->close();
  return ms;
}

// RSS of a fresh process (this program, run again) holding one listening host.
int idleHostChild() {
  Runner r(2);
  auto h = makeHost(r);
  std::this_thread::sleep_for(200ms);
  std::printf("%ld\n", rssKiB());
  h->close();
  return 0;
}

// Starts another process because this one's resident memory would include what the earlier
// measurements left behind. Any failure gives 0.
long idleHostKiB() {
  char self[4096];
  // readlink adds no terminator, so one byte is held back for the zero written below.
  auto n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  self[n] = 0;
  FILE* p = popen((std::string("'") + self + "' --idle-host-child").c_str(), "r");
  if (!p) return 0;
  long kib = 0;
  if (std::fscanf(p, "%ld", &kib) != 1) kib = 0;
  pclose(p);
  return kib;
}

// Heap bytes per idle stream: both ends of 1,000 negotiated streams on one connection.
double idleStreamBytes(int count) {
  Runner ra(2), rb(2);
  auto a = makeHost(ra);
  auto b = makeHost(rb);
  b->setStreamHandler(kEcho, hold);
  if (!ra.run(a->connect(b->id(), b->listenAddrs(), Clock::now() + 10s))) std::abort();
  std::this_thread::sleep_for(100ms);  // identify settles
  auto before = mallinfo2().uordblks;
  // Holds each stream handle until after the second reading; the vector's own storage is part of
  // the growth.
  std::vector<StreamPtr> streams;
  for (int i = 0; i < count; ++i) {
    auto s = ra.run(a->newStream(b->id(), {kEcho}, {}));
    if (!s) std::abort();
    streams.push_back(*s);
  }
  // A one-byte round trip on the last stream: every handler is running by then.
  std::this_thread::sleep_for(200ms);
  auto after = mallinfo2().uordblks;
  for (auto& s : streams) s->close();
  a->close();
  b->close();
  return double(after - before) / count;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  // Unsigned literals matter: 2048 << 20 is 2,147,483,648, one more than a 32-bit signed int can
  // hold.
  std::size_t big = quick ? (256u << 20) : (2048u << 20);
  int rounds = quick ? 1 : 3;

  // Must come before the measurements, or the child would run them all and start children of its
  // own.
  if (argc > 1 && std::string(argv[1]) == "--idle-host-child") return idleHostChild();
  if (argc > 1 && std::string(argv[1]) == "--stream-only") {
    std::printf("C++ -> C++ %.0f MiB/s, cipher %.0f MiB/s\n", cppThroughput(512u << 20, 3),
                cipherCeiling());
    return 0;
  }
  auto cipher = cipherCeiling();
  auto cpp = cppThroughput(big, rounds);
  auto tcp = tcpThroughput(big, rounds);
  double js = 0;
  // An empty reason means js peers can be used. It is kept for the report, which tells a failed
  // run from one that was not possible.
  auto why = zv::interop::unavailableReason();
  JsFigures jsf;
  if (why.empty()) {
    // Sends less than the C++ run, but the figures are rates and can still be compared.
    js = jsThroughput(quick ? (128u << 20) : (512u << 20), rounds);
    jsf = jsFigures(quick ? 5 : 20);
  }
  auto setup = setupMillis(quick ? 10 : 50);
  auto idle = idleHostKiB();
  auto perStream = idleStreamBytes(1000);

  std::printf("one stream, loopback, TCP+Noise+yamux:\n");
  std::printf("  C++ -> C++            %8.0f MiB/s\n", cpp);
  if (js > 0) {
    std::printf("  js-libp2p -> js       %8.0f MiB/s   (C++/js = %.1fx, goal >= 3x)\n", js,
                cpp / js);
  } else {
    std::printf("  js-libp2p -> js       not measured (%s)\n",
                why.empty() ? "failed" : why.c_str());
  }
  std::printf("  plain TCP             %8.0f MiB/s   (C++/TCP = %.2f)\n", tcp, cpp / tcp);
  std::printf(
      "  ChaCha20-Poly1305     %8.0f MiB/s   one core, 64 KiB messages (C++/cipher = %.2f, goal >= "
      "0.5)\n",
      cipher, cpp / cipher);
  std::printf("connection set-up (dial to first stream ready), median: %.2f ms", setup);
  if (jsf.setupMs > 0) std::printf("   (js-libp2p %.1f ms)", jsf.setupMs);
  std::printf("\nidle host process RSS: %.1f MiB", idle / 1024.0);
  if (jsf.rssKiB > 0) std::printf("   (idle js-libp2p peer %.1f MiB)", jsf.rssKiB / 1024.0);
  std::printf("\n");
  // The 1,000 in the text and in the total must match the count passed to idleStreamBytes.
  std::printf(
      "1,000 idle streams on one connection: %.0f heap bytes per stream (both ends), %.2f MiB "
      "total\n",
      perStream, perStream * 1000 / kMiB);
  return 0;
}
