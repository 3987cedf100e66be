/*
 * Answers other peers' measurements: a data probe in two variants and two kinds of speed test.
 * measureStreamRows ties each protocol to its coroutine, and registerMeasureHandlers installs the
 * rows on a host. A probe stream replaces the peer's earlier one, while a speed test must first
 * get a lease from admitTest and holds it until its coroutine ends. All of them add to the totals
 * of one measureAnswerer, captured by reference, so it must outlive the handlers and their running
 * streams.
 */
#include "client/measure/measure_handlers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/proclog/proclog.h"
#include "p2p/base/p2p.h"
#include "p2p/speedwire/speedwire.h"

namespace zv::measure {
namespace {

using libp2p::StreamPtr;
using libp2p::Task;

struct Origin {
  std::string peer, addr;
  std::string_view kind = "direct";
};

Origin originOf(const libp2p::Stream& s) {
  Origin o;
  // Without a connection, peer and address stay empty and the kind stays "direct".
  if (auto c = s.connection()) {
    o.peer = c->remotePeer().toBase58();
    o.addr = c->remoteAddr().toString();
    o.kind = p2p::ConnKind(*c);
  }
  return o;
}

// A peer that runs tests one after the other opens the next stream while this side may
// still be finishing the last one, so a taken slot is waited for briefly before refusing.
constexpr auto kSlotWait = std::chrono::seconds(2);
constexpr auto kSlotPoll = std::chrono::milliseconds(20);

Task<measureSlots::Lease> takeSlot(measureSlots& slots, const std::string& peer,
                                   measureSlots::Refusal& why) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // 2 s / 20 ms gives 100 polls. The try comes before the zero check, so there are up to 101 tries
  // with 100 waits between them, and the last wait is still followed by a try.
  for (auto polls = kSlotWait / kSlotPoll;; --polls) {
    // Each try rewrites why, so after a refusal it holds the reason of the last one.
    if (auto lease = slots.tryTake(peer, &why)) co_return lease;
    if (polls == 0) co_return measureSlots::Lease();
    timer.expires_after(kSlotPoll);
    // as_tuple delivers a timer error as a value instead of an exception; it is ignored and the
    // slot is simply tried again.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

Task<void> serveProbe(measureAnswerer& a, StreamPtr s, bool v2) {
  const std::string_view tag = v2 ? "v2" : "v1";
  const Origin o = originOf(*s);
  proclog::Logf("[data] {} channel opened by {} over {} ({})", tag, o.peer, o.addr, o.kind);
  // The registry stores void pointers, and this line is where streams enter it, so the cast back
  // to Stream fits. Resetting the old stream makes its own serving loop fail and end.
  if (auto old = a.probes.replace(o.peer, s)) static_cast<libp2p::Stream*>(old.get())->reset();
  auto hook = [&a](std::uint32_t up, std::uint32_t down) {
    a.totals.totalFrames.fetch_add(1, std::memory_order_relaxed);
    // One operand is widened first, because two 32-bit counts can wrap when added: 3,000,000,000
    // twice is more than 32 bits hold. Relaxed order is enough, as no other data is published
    // through these counters.
    a.totals.totalBytes.fetch_add(std::uint64_t{up} + down, std::memory_order_relaxed);
  };
  for (;;) {
    // The deadline is renewed for each frame, so a stream lasts as long as frames keep coming, and
    // a silent one ends after a single frame's time.
    s->setDeadline(libp2p::Clock::now() + speedwire::kProbeFrameDeadline);
    if (!co_await speedwire::serveProbeFrame(*s, v2, hook)) break;
  }
  // After a replacement this call finds the newer stream registered and leaves it there.
  a.probes.done(o.peer, s.get());
  s->close();
  proclog::Logf("[data] {} channel from {} closed", tag, o.peer);
}

// Logs a speed test request and takes the machine's test slot. With a test from that
// machine already running, the stream is reset and the lease comes back empty.
Task<measureSlots::Lease> admitTest(measureAnswerer& a, libp2p::Stream& s, const Origin& o,
                                    std::string_view what) {
  proclog::Logf("[speedtest] {} from {} over {} ({})", what, o.peer, o.addr, o.kind);
  measureSlots::Refusal why = measureSlots::Refusal::kNone;
  auto lease = co_await takeSlot(a.speedTests, o.peer, why);
  if (!lease) {
    if (why == measureSlots::Refusal::kFull) {
      proclog::Logf(
          "[speedtest] {} from {} refused: {} tests from other machines are running, the most "
          "this machine answers at once; try again later",
          what, o.peer, a.speedTests.cap());
    } else {
      proclog::Logf("[speedtest] {} from {} refused: a test from that machine is already running",
                    what, o.peer);
    }
    // A reset, unlike a close, lets the caller see a failure and not an orderly end without data.
    s.reset();
    co_return lease;
  }
  // A caller that names no test within the first-request time holds no slot for long.
  s.setDeadline(libp2p::Clock::now() + a.firstRequestWait);
  co_return lease;
}

Task<void> serveTimed(measureAnswerer& a, StreamPtr s) {
  const Origin o = originOf(*s);
  // The lease is a local of this coroutine, so the peer's slot stays taken through the transfer
  // and the close, and is freed on return.
  auto lease = co_await admitTest(a, *s, o, "timed request");
  if (!lease) co_return;
  auto st = co_await speedwire::Serve(
      *s, speedwire::kListenerMaxDuration, speedwire::kListenerByteCap, [&a](std::uint64_t n) {
        // Each callback counts as one frame, whatever its byte count.
        a.totals.totalFrames.fetch_add(1, std::memory_order_relaxed);
        a.totals.totalBytes.fetch_add(n, std::memory_order_relaxed);
      });
  if (st) {
    proclog::Logf("[speedtest] timed request from {} finished", o.peer);
  } else {
    proclog::Logf("[speedtest] timed request from {} ended: {}", o.peer,
                  proclog::Trunc(st.error().text));
  }
  s->close();
}

Task<void> serveSized(measureAnswerer& a, StreamPtr s) {
  const Origin o = originOf(*s);
  auto lease = co_await admitTest(a, *s, o, "request");
  if (!lease) co_return;
  (void)co_await speedwire::ServeSized(*s, [&a](std::uint64_t count) {
    a.totals.totalFrames.fetch_add(1, std::memory_order_relaxed);
    a.totals.totalBytes.fetch_add(count, std::memory_order_relaxed);
  });
  // The result of ServeSized is discarded, so success and failure are closed and logged alike.
  s->close();
  proclog::Logf("[speedtest] request from {} finished", o.peer);
}

}  // namespace

std::vector<p2p::StreamRow> measureStreamRows(measureAnswerer& a) {
  // Every peer may measure, over relays too: the answers are exempt from grants.
  const p2p::StreamRule limitedToo{.allowLimited = true};
  // The lambdas are not coroutines themselves: they move the stream into the task they return,
  // which holds its own parameters and needs nothing from the lambda later. Both probe versions
  // share serveProbe and differ only in the flag.
  return {
      {std::string(kDataProtocolV1), limitedToo,
       [&a](StreamPtr s) { return serveProbe(a, std::move(s), false); }},
      {std::string(kDataProtocolV2), limitedToo,
       [&a](StreamPtr s) { return serveProbe(a, std::move(s), true); }},
      {std::string(kSpeedTestTimed), limitedToo,
       [&a](StreamPtr s) { return serveTimed(a, std::move(s)); }},
      {std::string(kSpeedTestSized), limitedToo,
       [&a](StreamPtr s) { return serveSized(a, std::move(s)); }},
  };
}

void registerMeasureHandlers(libp2p::Host& host, measureAnswerer& a) {
  p2p::installRows(host, measureStreamRows(a));
}

}  // namespace zv::measure
