/*
 * Adapts a libp2p stream to the Pipe interface by forwarding reads and writes unchanged; close()
 * and destruction both reset the stream, so dropping the pipe also ends the stream.
 */
#include "libp2p/transport/pipe.h"

namespace libp2p {
namespace {

class StreamPipe final : public Pipe {
 public:
  explicit StreamPipe(StreamPtr s) : s_(std::move(s)) {}
  ~StreamPipe() override { s_->reset(); }

  Task<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    return s_->readSome(buf);
  }
  Task<zv::Status> write(BytesView data) override { return s_->write(data); }
  void close() override { s_->reset(); }

 private:
  StreamPtr s_;
};

}  // namespace

std::unique_ptr<Pipe> pipeOverStream(StreamPtr s) {
  return std::make_unique<StreamPipe>(std::move(s));
}

}  // namespace libp2p
