/*
 * Forwards each Pipe call to one stream, so that a connection can be layered over a stream carried
 * by another connection.
 */
#include "libp2p/relay/stream_pipe.h"

namespace libp2p::relay {
namespace {

class StreamPipe final : public Pipe {
 public:
  explicit StreamPipe(StreamPtr s) : s_(std::move(s)) {}
  // Dropping the pipe closes the stream, even if close() has already run.
  ~StreamPipe() override { s_->close(); }
  Task<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    return s_->readSome(buf);
  }
  Task<zv::Status> write(BytesView data) override { return s_->write(data); }
  void close() override { s_->close(); }

 private:
  StreamPtr s_;
};

}  // namespace

std::unique_ptr<Pipe> makeStreamPipe(StreamPtr s) {
  return std::make_unique<StreamPipe>(std::move(s));
}

}  // namespace libp2p::relay
