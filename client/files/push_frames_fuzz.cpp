// Feeds arbitrary bytes to the file push protocols' frame reader as a stream would deliver
// them (in pieces whose sizes the input chooses), and decodes every frame read as each of the
// protocols' records. A record that decodes must encode to a text that decodes to the same
// encoding again.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/files/push_wire.h"
#include "core/wire/frame.h"

namespace {

using namespace zv::files;

// Reads the input in pieces; the first byte of the input sets the piece length.
class BytesStream final : public libp2p::Stream {
 public:
  BytesStream(std::string_view in, std::size_t piece) : in_(in), piece_(piece) {}
  libp2p::Task<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), in_.size(), piece_});
    std::copy_n(in_.data(), n, buf.data());
    in_.remove_prefix(n);
    co_return n;
  }
  libp2p::Task<zv::Status> write(libp2p::BytesView) override { co_return zv::okStatus(); }
  void closeWrite() override {}
  void close() override {}
  void reset() override {}
  void setReadDeadline(libp2p::Clock::time_point) override {}
  void setWriteDeadline(libp2p::Clock::time_point) override {}
  std::shared_ptr<libp2p::Connection> connection() const override { return nullptr; }

 private:
  std::string_view in_;
  std::size_t piece_;
};

template <class T>
void roundTrip(std::string_view payload) {
  T r{};
  if (!decodeFrame(payload, r)) return;
  const std::string once = encodeFrame(r);
  T again{};
  if (!decodeFrame(once, again) || encodeFrame(again) != once) std::abort();
}

libp2p::Task<void> readAll(BytesStream& s) {
  for (int i = 0; i < 32; ++i) {
    auto payload = co_await readFramePayload(s);
    if (!payload) co_return;
    if (payload->size() > zv::wire::kMaxFrame) std::abort();
    roundTrip<FileTransferHeader>(*payload);
    roundTrip<FileTransferAck>(*payload);
    roundTrip<ResumeHeader>(*payload);
    roundTrip<ResumeAck>(*payload);
    roundTrip<HashTrailer>(*payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0] % 16) + 1;
  BytesStream s(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, readAll(s), boost::asio::detached);
  io.run();
  return 0;
}
