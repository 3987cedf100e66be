// The yamux session state machine, without sockets: bytes from the peer go into feed(), the
// bytes to send to the peer come out of output(). Streams are named by their ids; the I/O
// layer (libp2p/yamux/connection) moves bytes and wakes waiting readers and writers after
// each call, using changedStreams().
//
// Bounds: a peer may not send more stream data than the receive window it was granted (that
// is a protocol error, so nothing is buffered beyond what we allowed); the number of live
// streams is capped (a new inbound stream over the cap is reset); control frames queued for
// a peer that does not read are capped too. Our receive window starts at the protocol's
// 256 KiB and grows, as the application keeps reading, up to Config::maxWindow.
//
// Not thread-safe: one owner (a strand) calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/base/result.h"
#include "libp2p/yamux/frame.h"
#include "libp2p/yamux/recv_buffer.h"

namespace libp2p::yamux {

inline constexpr uint32_t kInitialWindow = 256 * 1024;

struct Config {
  uint32_t maxWindow = 16 * 1024 * 1024;         // per stream, how far our receive window grows
  std::size_t windowBudget = 256 * 1024 * 1024;  // sum of grown windows over the session
  std::size_t maxStreams = 4096;                 // live streams, both directions
  uint32_t maxFrameData = 64 * 1024;             // payload of the data frames we send
  std::size_t maxOutput = 4 * 1024 * 1024;  // stream data queued for the wire before writers wait
  std::size_t maxControlBacklog = 1024 * 1024;  // extra bytes allowed for control frames
  // (Used by the I/O layer.) How long a stream we closed waits for the peer to close its
  // side before we reset it.
  std::chrono::milliseconds closeLinger{std::chrono::minutes(2)};
  // (Used by the I/O layer.) A ping goes out every keepAliveInterval; a peer that sends
  // nothing at all within keepAliveTimeout of it is taken for gone. Zero turns this off.
  std::chrono::milliseconds keepAliveInterval{std::chrono::seconds(30)};
  std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(10)};
};

enum class Role { kClient, kServer };  // the client (dialer) uses odd stream ids

class Session {
 public:
  Session(Role role, Config cfg = {});

  // Consumes every byte given. An error is a protocol violation: the session queued a GoAway
  // and must be closed after output() is flushed.
  zv::Status feed(std::span<const std::uint8_t> in);

  // Bytes to write to the peer, in order. Call consumeOutput(n) after writing n of them.
  std::span<const std::uint8_t> output() const;
  void consumeOutput(std::size_t n);
  // The same bytes handed over in whole pieces, without copying: the next piece of output
  // (about 1 MiB at most), or an empty vector when nothing is queued. Give the vector back
  // with recycleOutput() once its bytes are on their way, so that its memory is reused.
  std::vector<std::uint8_t> takeOutput();
  void recycleOutput(std::vector<std::uint8_t> piece);
  // Frees the recycled pieces kept for reuse, when no output is queued.
  void releaseIdleBuffers();
  std::size_t outputSize() const { return outBytes_; }

  // Opens an outbound stream (queues its SYN). Errors: too many streams, peer went away.
  zv::Result<uint32_t> openStream();
  // The next inbound stream the peer opened, if any.
  std::optional<uint32_t> acceptStream();

  // Copies buffered data into `out`. 0 with eof() means the peer closed its side; 0 without it
  // means nothing has arrived yet. Error: the stream was reset or is unknown.
  zv::Result<std::size_t> read(uint32_t id, std::span<std::uint8_t> out);
  bool eof(uint32_t id) const;

  // A reader waiting on `id` lends `out`: data that arrives while nothing is buffered is
  // copied straight there, saving a copy. takeDelivered() ends the loan and returns how many
  // bytes were written into `out`; the caller must end it before `out` goes away. Release
  // and reset end it too.
  void lendReadBuffer(uint32_t id, std::span<std::uint8_t> out);
  std::size_t takeDelivered(uint32_t id);
  std::size_t buffered(uint32_t id) const;

  // Queues as much of `data` as the send window and output bound allow; returns that count
  // (0 means wait for a window update or for output to drain). Error: reset or write-closed.
  zv::Result<std::size_t> write(uint32_t id, std::span<const std::uint8_t> data);
  bool writable(uint32_t id) const;  // window and output room exist

  void closeWrite(uint32_t id);  // FIN; further writes fail
  void reset(uint32_t id);       // RST; drops the stream
  // The application is done with the stream: it is forgotten once both sides finished, and
  // data arriving for it is dropped (its window still credited so the peer is not stuck).
  void release(uint32_t id);

  // Session-level ping: queue a request; pongs() returns the opaque values that came back.
  void ping(uint32_t opaque);
  std::vector<uint32_t> takePongs();

  void goAway(GoAwayCode code);
  bool remoteGoneAway() const { return remoteGoAway_; }
  bool localGoneAway() const { return localGoAway_; }

  // Streams whose readable/writable/closed state may have changed since the last call.
  std::vector<uint32_t> takeChangedStreams();
  bool knows(uint32_t id) const { return streams_.count(id) != 0; }
  bool isReset(uint32_t id) const;
  std::size_t streamCount() const { return streams_.size(); }

 private:
  struct Stream {
    bool established = false;  // our SYN was acknowledged, or the peer opened it
    bool localFin = false;
    bool remoteFin = false;
    bool reset = false;
    bool released = false;
    bool changed = false;
    uint32_t sendWindow = kInitialWindow;
    uint32_t recvWindow = kInitialWindow;  // credit the peer still has
    uint32_t targetWindow = kInitialWindow;
    RecvBuffer buf;                // received, unread
    std::span<std::uint8_t> lent;  // a waiting reader's buffer
    std::size_t delivered = 0;     // bytes written into `lent`
  };

  Stream* find(uint32_t id);
  const Stream* find(uint32_t id) const;
  void queueHeader(const Header& h);
  // The output buffer that takes the next n bytes (counted as queued).
  std::vector<std::uint8_t>& outputChunkFor(std::size_t n);
  std::uint8_t* appendOutput(std::size_t n);
  void queueDataFrame(uint32_t id, std::span<const std::uint8_t> payload);
  zv::Status fail(std::string text);
  zv::Status onHeader(const Header& h);
  void onPayload(std::span<const std::uint8_t> bytes);
  void endPayload();
  void markChanged(uint32_t id, Stream& s);
  void maybeUpdateWindow(uint32_t id, Stream& s);
  void maybeForget(uint32_t id);
  bool controlRoom() const;
  void outputDrained();

  const Role role_;
  const Config cfg_;
  uint32_t nextId_;
  std::unordered_map<uint32_t, Stream> streams_;
  std::deque<uint32_t> accepted_;
  std::vector<uint32_t> changed_;
  std::vector<uint32_t> pongs_;
  // Output in chunks of about kOutputChunk bytes, so that draining it never moves the
  // bytes not yet written. Drained chunks are kept for reuse while output keeps coming (as
  // many as maxOutput holds), and freed once all output is written.
  std::deque<std::vector<std::uint8_t>> out_;
  std::size_t outOff_ = 0;    // into out_.front()
  std::size_t outBytes_ = 0;  // not yet consumed
  std::vector<std::vector<std::uint8_t>> spares_;
  std::size_t grown_ = 0;  // sum over streams of targetWindow - kInitialWindow
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  bool failed_ = false;

  // Parser state: a header being collected, then the payload of a data frame.
  std::uint8_t hdr_[kHeaderSize];
  std::size_t hdrHave_ = 0;
  std::size_t payloadLeft_ = 0;
  uint32_t payloadStream_ = 0;  // 0: drop the payload
  uint16_t payloadFlags_ = 0;
};

}  // namespace libp2p::yamux
