/*
 * Moves test bytes through a stream and back, and offers socket-backed pipes for code that needs
 * no host. In a round trip a detached coroutine writes while the calling one reads. The writer's
 * closeWrite() is what lets echo() see the end and close, and that close in turn ends the read.
 */
#include "libp2p/testing/streams.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace libp2p::test {

namespace asio = boost::asio;

Task<void> echo(StreamPtr s) {
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(BytesView(buf.data(), *n))) break;
  }
  s->close();
}

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  // i * 31 alone repeats every 256 bytes in its low 8 bits; the shifted index changes the result
  // every 512. With seed 5, byte 0 is 5 and byte 512 is 5 ^ 1 = 4.
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t((i * 31 + seed) ^ (i >> 9));
  return b;
}

namespace {

Task<void> writeAndEnd(StreamPtr s, Bytes data, std::size_t chunk) {
  // The floor of 1 keeps the step above zero for empty data, where the loop is skipped and only
  // closeWrite() runs.
  if (chunk == 0) chunk = std::max<std::size_t>(data.size(), 1);
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    // The last piece may be short: 10 bytes in chunks of 4 go out as 4, 4 and 2.
    auto n = std::min(chunk, data.size() - at);
    if (!co_await s->write(BytesView(data.data() + at, n))) co_return;
  }
  s->closeWrite();
}

}  // namespace

Task<zv::Result<Bytes>> echoRoundTrip(HostPtr from, PeerId to, Bytes data, EchoOptions o) {
  // (arguments are named: GCC 12 mishandles braced temporaries in co_await)
  std::vector<std::string> protos{o.protocol};
  NewStreamOptions so;
  so.deadline = Clock::now() + o.timeout;
  so.allowLimited = o.allowLimited;
  auto s = co_await from->newStream(to, std::move(protos), so);
  if (!s) co_return std::move(s).error();
  auto stream = *s;
  auto ex = co_await asio::this_coro::executor;
  // The writer gets its own stream handle and the moved data, so it needs nothing from this frame.
  // Its write errors are not passed on; the outcome comes from the read below.
  asio::co_spawn(ex, writeAndEnd(stream, std::move(data), o.writeChunk), asio::detached);
  auto got = co_await readToEnd(*stream, std::size_t{1} << 30);
  stream->close();
  co_return got;
}

Task<std::string> echoOutcome(HostPtr from, PeerId to, Bytes data, EchoOptions o) {
  // `data` is copied here, not moved, because the comparison below still needs it.
  auto got = co_await echoRoundTrip(std::move(from), to, data, std::move(o));
  if (!got) co_return got.error().text;
  co_return *got == data ? "ok" : "bytes differ";
}

namespace {

class LocalPipe final : public Pipe {
 public:
  explicit LocalPipe(asio::local::stream_protocol::socket s) : s_(std::move(s)) {}
  Task<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    // End of file becomes a zero-byte success, the same end mark echo() checks for; other errors
    // become kClosed.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return zv::makeError(zv::Errc::kClosed, ec.message());
    co_return n;
  }
  Task<zv::Status> write(BytesView data) override {
    // async_write finishes only when the whole buffer is sent or an error occurs, so a short count
    // needs no handling.
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return zv::makeError(zv::Errc::kClosed, ec.message());
    co_return zv::okStatus();
  }
  void close() override {
    // The error_code overload keeps a failed close from throwing.
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  asio::local::stream_protocol::socket s_;
};

}  // namespace

std::pair<std::unique_ptr<Pipe>, std::unique_ptr<Pipe>> localPipePair(asio::any_io_executor ex) {
  asio::local::stream_protocol::socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  return {std::make_unique<LocalPipe>(std::move(a)), std::make_unique<LocalPipe>(std::move(b))};
}

}  // namespace libp2p::test
