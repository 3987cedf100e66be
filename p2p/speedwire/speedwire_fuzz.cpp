// Feeds arbitrary far-end bytes to the timed speed test's receivers: the caller's Download
// (reading exactly or ahead) after its request, or the answering side's Serve from the first
// request on. Neither may crash or hang, and a Download never counts more than arrived.
// The first byte chooses: bit 0 the answering side, bit 1 reading ahead.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/speedwire/memory_stream.h"
#include "p2p/speedwire/speedwire.h"

namespace {

namespace asio = boost::asio;
using namespace zv::speedwire;
using libp2p::StreamPtr;

Task<void> drain(Stream& s) {
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n || *n == 0) co_return;
  }
}

// The caller of a Serve: sends the input as it is, then reads whatever comes back.
Task<void> sendInput(StreamPtr s, std::span<const std::uint8_t> input) {
  (void)co_await s->write(input);
  s->closeWrite();
  co_await drain(*s);
  s->close();
}

// A short largest duration and a small cap keep a requested download brief.
Task<void> serve(StreamPtr s) {
  (void)co_await Serve(*s, std::chrono::milliseconds(1), 65'536, nullptr);
  s->close();
}

// The far end of a Download: takes the request, answers with the input.
Task<void> answerWithInput(StreamPtr s, std::span<const std::uint8_t> input) {
  std::array<std::uint8_t, kHeaderSize> request{};
  if (co_await libp2p::readExact(*s, request)) (void)co_await s->write(input);
  s->close();
}

Task<void> download(StreamPtr s, std::size_t arrived, Reading reading) {
  auto m = co_await Download(*s, std::chrono::milliseconds(1), nullptr, reading);
  if (m && m->bytes > arrived) std::abort();
  s->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool answering = data[0] & 1;
  const Reading reading = data[0] & 2 ? Reading::kReadAhead : Reading::kExact;
  const std::span<const std::uint8_t> wire(data + 1, size - 1);
  asio::io_context ioc;
  auto [caller, answerer] = memoryStreamPair();
  if (answering) {
    asio::co_spawn(ioc, sendInput(caller, wire), asio::detached);
    asio::co_spawn(ioc, serve(answerer), asio::detached);
  } else {
    asio::co_spawn(ioc, answerWithInput(answerer, wire), asio::detached);
    asio::co_spawn(ioc, download(caller, wire.size(), reading), asio::detached);
  }
  ioc.run();
  return 0;
}
