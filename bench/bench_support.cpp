/*
 * Moves bytes over libp2p streams and times the result for the benchmark programs. sendToSink
 * writes chunks, half-closes and waits for the total that sink sends back, so its clock stops only
 * once the far side has read to the end. setupMillis instead times repeated dials to a peer whose
 * handler must keep the stream open, as hold does, and reduces the rounds with median.
 */
#include "bench/bench_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace zv::bench {

using namespace libp2p;
using namespace std::chrono_literals;

Task<void> sink(StreamPtr s) {
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t n = 0;
  for (;;) {
    auto r = co_await s->readSome(buf);
    if (!r || *r == 0) break;
    n += *r;
  }
  auto text = std::to_string(n);
  (void)co_await s->write(asBytes(text));
  s->close();
}

Task<void> hold(StreamPtr s) {
  std::uint8_t b[1];
  (void)co_await s->readSome(b);
  s->close();
}

Task<zv::Result<double>> sendToSink(HostPtr from, PeerId to, std::string protocol,
                                    std::size_t bytes, std::chrono::seconds timeout) {
  std::vector<std::string> protos(1, std::move(protocol));
  NewStreamOptions so;
  so.deadline = Clock::now() + timeout;
  auto s = co_await from->newStream(to, std::move(protos), so);
  if (!s) co_return std::move(s).error();
  auto stream = *s;
  Bytes chunk(1 << 20, 0xab);
  auto start = Clock::now();
  // The last chunk is cut to fit: for 2.5 MiB the loop writes 1, 1 and 0.5 MiB.
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
    auto st = co_await stream->write(BytesView(chunk.data(), std::min(chunk.size(), bytes - sent)));
    if (!st) co_return std::move(st).error();
  }
  // Half-closing ends the read loop in sink; without it the count would not be sent and the read
  // below would keep waiting.
  stream->closeWrite();
  auto reply = co_await readToEnd(*stream, 64);
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  stream->close();
  if (!reply) co_return std::move(reply).error();
  if (std::string(asString(*reply)) != std::to_string(bytes)) {
    co_return zv::makeError("sink counted " + std::string(asString(*reply)));
  }
  co_return bytes / (1024.0 * 1024.0) / secs;
}

double setupMillis(Runner& ra, const HostPtr& a, const HostPtr& b,
                   const std::vector<Multiaddr>& target, const std::string& protocol, int rounds) {
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto c = ra.run(a->connect(b->id(), target, Clock::now() + 10s));
    auto s = ra.run(a->newStream(b->id(), {protocol}, {}));
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!c || !s) std::abort();
    v.push_back(ms);
    (*s)->close();
    a->closePeer(b->id());
    // The next round must dial afresh: wait (briefly) until b has seen the close too.
    for (int k = 0; k < 500 && b->connectedness(a->id()) != Connectedness::kNotConnected; ++k) {
      // At most 500 sleeps of 1 ms, after which the next round starts regardless.
      std::this_thread::sleep_for(1ms);
    }
  }
  return median(v);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count takes the upper middle: sorted 1, 2, 3, 4 gives v[2] = 3. No figures give 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace zv::bench
