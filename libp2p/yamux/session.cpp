/*
 * Runs the yamux protocol as a state machine that does no I/O itself. feed() parses incoming
 * bytes, updates the streams and queues replies; write() and the control calls queue frames in the
 * same list of chunks, out_, which the caller drains through output() and consumeOutput() or
 * through takeOutput(). Streams whose state moved are collected in changed_ until
 * takeChangedStreams() fetches them. A stream leaves streams_ only when it is released and either
 * reset or finished in both directions, so a Stream pointer must not be used after maybeForget().
 */
#include "libp2p/yamux/session.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace libp2p::yamux {

namespace {
zv::Error closedError(std::string text) {
  return zv::makeError(zv::Errc::kClosed, std::move(text));
}
}  // namespace

namespace {
// A maxWindow below kInitialWindow would make onHeader() fail the session over late data the peer
// was entitled to send. With maxFrameData 0, write() would fill the output with empty frames and
// never advance.
Config sane(Config c) {
  c.maxWindow = std::max(c.maxWindow, kInitialWindow);
  c.maxFrameData = std::max<uint32_t>(c.maxFrameData, 1);
  return c;
}
}  // namespace

// The client opens odd ids (1, 3, 5) and the server even ones, so the two sides never pick the
// same id.
Session::Session(Role role, Config cfg)
    : role_(role), cfg_(sane(cfg)), nextId_(role == Role::kClient ? 1 : 2) {}

Session::Stream* Session::find(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const Session::Stream* Session::find(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void Session::queueHeader(const Header& h) { encodeHeader(h, appendOutput(kHeaderSize)); }

namespace {
constexpr std::size_t kOutputChunk = 1024 * 1024;
}  // namespace

// Returns the chunk to which the caller must append exactly n bytes, as outBytes_ already counts
// them. A frame is never split: with 1000000 bytes in a 1048576-byte chunk, a 65548-byte frame
// would reach 1065548, so a new chunk is opened.
std::vector<std::uint8_t>& Session::outputChunkFor(std::size_t n) {
  if (out_.empty() || out_.back().size() + n > std::max(kOutputChunk, out_.back().capacity())) {
    if (!spares_.empty()) {
      out_.push_back(std::move(spares_.back()));
      spares_.pop_back();
    } else {
      out_.emplace_back();
    }
  }
  // Bulk data gets a whole chunk at once, so the vector never regrows (and copies), also when
  // a small control frame opened the chunk.
  if (n >= 4096 && out_.back().capacity() < kOutputChunk) out_.back().reserve(kOutputChunk);
  outBytes_ += n;
  return out_.back();
}

// The pointer holds only until the next append, which may move the chunk.
std::uint8_t* Session::appendOutput(std::size_t n) {
  auto& v = outputChunkFor(n);
  auto at = v.size();
  v.resize(at + n);
  return v.data() + at;
}

void Session::queueDataFrame(uint32_t id, std::span<const std::uint8_t> payload) {
  // Header and payload land in one chunk. The payload is inserted, not resized and copied
  // over, so it is not zero-filled first.
  auto& v = outputChunkFor(kHeaderSize + payload.size());
  const auto at = v.size();
  v.resize(at + kHeaderSize);
  encodeHeader({FrameType::kData, 0, id, uint32_t(payload.size())}, v.data() + at);
  v.insert(v.end(), payload.begin(), payload.end());
}

// Data stops at maxOutput, while ping replies and refusals may go maxControlBacklog further. A
// peer that keeps asking for them without reading runs into this bound, and the session fails.
bool Session::controlRoom() const { return outBytes_ < cfg_.maxOutput + cfg_.maxControlBacklog; }

// Only the first failure queues a GoAway and resets the streams; later calls just build the error.
// The streams stay in the map until they are released, and the queued output can still be sent.
zv::Status Session::fail(std::string text) {
  if (!failed_) {
    failed_ = true;
    goAway(GoAwayCode::kProtocolError);
    for (auto& [id, s] : streams_) {
      s.reset = true;
      markChanged(id, s);
    }
  }
  return zv::makeError(zv::Errc::kProtocol, "yamux: " + text);
}

// The flag keeps an id from entering changed_ twice between two calls of takeChangedStreams().
void Session::markChanged(uint32_t id, Stream& s) {
  if (!s.changed) {
    s.changed = true;
    changed_.push_back(id);
  }
}

std::vector<uint32_t> Session::takeChangedStreams() {
  std::vector<uint32_t> out;
  out.swap(changed_);
  for (auto id : out) {
    // A listed stream may be forgotten by now. Its id is still returned, and eof() and isReset()
    // answer true for it.
    if (auto* s = find(id)) s->changed = false;
  }
  return out;
}

// Input may be cut anywhere. If 7 header bytes come first, hdrHave_ keeps them and the next call
// takes the missing 5. Payload is passed on as it arrives, without waiting for the whole frame.
zv::Status Session::feed(std::span<const std::uint8_t> in) {
  if (failed_) return zv::makeError(zv::Errc::kProtocol, "yamux: session failed");
  while (!in.empty()) {
    if (payloadLeft_ > 0) {
      auto n = std::min(payloadLeft_, in.size());
      onPayload(in.first(n));
      in = in.subspan(n);
      payloadLeft_ -= n;
      if (payloadLeft_ == 0) endPayload();
      continue;
    }
    auto n = std::min(kHeaderSize - hdrHave_, in.size());
    std::memcpy(hdr_ + hdrHave_, in.data(), n);
    hdrHave_ += n;
    in = in.subspan(n);
    if (hdrHave_ < kHeaderSize) break;
    hdrHave_ = 0;
    auto h = decodeHeader(std::span<const std::uint8_t, kHeaderSize>(hdr_, kHeaderSize));
    // The decoder's prefix is cut off because fail() puts the same one in front.
    if (!h) return fail(h.error().text.substr(std::strlen("yamux: ")));
    ZV_TRY_STATUS(onHeader(*h));
  }
  return {};
}

zv::Status Session::onHeader(const Header& h) {
  if (h.type == FrameType::kPing) {
    if (h.streamId != 0) return fail("ping on stream " + std::to_string(h.streamId));
    if (h.has(flags::kSyn)) {
      if (!controlRoom()) return fail("peer does not read its pings");
      queueHeader({FrameType::kPing, flags::kAck, 0, h.length});
    } else if (h.has(flags::kAck)) {
      // Replies beyond 64 that nobody has taken are dropped, so the list stays bounded.
      if (pongs_.size() < 64) pongs_.push_back(h.length);
    }
    return {};
  }
  if (h.type == FrameType::kGoAway) {
    // Only openStream() looks at this; streams already open carry on.
    remoteGoAway_ = true;
    return {};
  }
  if (h.streamId == 0) return fail("stream frame for stream 0");

  Stream* s = find(h.streamId);
  if (h.has(flags::kSyn)) {
    // A server accepts odd ids and a client even ones. For a client, id 2 gives false == false,
    // which passes; id 3 gives true == false, which fails.
    bool peerParity = (h.streamId % 2 == 1) == (role_ == Role::kServer);
    if (!peerParity)
      return fail("peer opened stream " + std::to_string(h.streamId) + " with our parity");
    if (s) return fail("duplicate stream " + std::to_string(h.streamId));
    if (streams_.size() >= cfg_.maxStreams || localGoAway_) {
      // Over the cap: refuse this stream alone, and drop whatever data came with it.
      if (!controlRoom()) return fail("peer does not read");
      queueHeader({FrameType::kWindowUpdate, flags::kRst, h.streamId, 0});
      if (h.type == FrameType::kData && h.length > 0) {
        if (h.length > kInitialWindow) return fail("data beyond the receive window");
        // The payload still has to be skipped to find the next header; stream 0 as its target
        // makes onPayload() discard it.
        payloadLeft_ = h.length;
        payloadStream_ = 0;
        payloadFlags_ = 0;
      }
      return {};
    }
    // There is no return after this branch, since the opening frame may itself carry data, window
    // credit or a FIN.
    s = &streams_[h.streamId];
    s->established = true;
    accepted_.push_back(h.streamId);
    queueHeader({FrameType::kWindowUpdate, flags::kAck, h.streamId, 0});
  } else if (s && h.has(flags::kAck)) {
    s->established = true;
  }

  if (h.type == FrameType::kWindowUpdate) {
    if (s && !s->reset) {
      // Added in 64 bits so that a sum past UINT32_MAX is seen and not wrapped.
      uint64_t w = uint64_t(s->sendWindow) + h.length;
      if (w > UINT32_MAX) return fail("send window overflow");
      s->sendWindow = uint32_t(w);
      if (h.length > 0) markChanged(h.streamId, *s);
    }
    // A window update has no payload, so its FIN or RST takes effect at once through endPayload().
    payloadStream_ = h.streamId;
    payloadFlags_ = h.flags;
    endPayload();
    return {};
  }

  // Data frame.
  if (s && !s->reset) {
    if (h.length > s->recvWindow) {
      return fail("stream " + std::to_string(h.streamId) + " sent " + std::to_string(h.length) +
                  " bytes beyond its window of " + std::to_string(s->recvWindow));
    }
    // The window is charged for the whole frame when its header arrives, before any payload.
    s->recvWindow -= h.length;
    if (!s->released) {
      // Room for the frame up front, growing geometrically (a reserve of the exact size
      // would copy everything buffered once per frame); the window bounds the total.
      s->buf.reserveFor(h.length, s->targetWindow);
    }
    payloadStream_ = h.streamId;
  } else {
    // A frame for a stream we reset or forgot may still be in flight; drop it, but a
    // payload larger than any window we ever grant is nonsense.
    if (h.length > cfg_.maxWindow)
      return fail("data frame of " + std::to_string(h.length) + " bytes");
    payloadStream_ = 0;
  }
  payloadFlags_ = h.flags;
  payloadLeft_ = h.length;
  // feed() calls endPayload() only after payload bytes, so an empty frame, such as a bare FIN, is
  // ended here.
  if (payloadLeft_ == 0) endPayload();
  return {};
}

void Session::onPayload(std::span<const std::uint8_t> bytes) {
  if (payloadStream_ == 0) return;
  // Looked up for each piece, because the stream may be reset or released between two feed()
  // calls.
  Stream* s = find(payloadStream_);
  if (!s || s->reset) return;
  if (s->released) return;  // nobody will read it; endPayload() credits the window back
  // Bytes go straight to the lent buffer only while buf is empty; otherwise they would overtake
  // older ones. With 40 bytes of room left, a piece of 70 puts 40 there and 30 in buf.
  if (s->delivered < s->lent.size() && s->buf.empty()) {
    auto n = std::min(bytes.size(), s->lent.size() - s->delivered);
    std::memcpy(s->lent.data() + s->delivered, bytes.data(), n);
    s->delivered += n;
    bytes = bytes.subspan(n);
    markChanged(payloadStream_, *s);
    if (bytes.empty()) return;
  }
  s->buf.append(bytes);
  markChanged(payloadStream_, *s);
}

void Session::endPayload() {
  auto id = payloadStream_;
  auto fl = payloadFlags_;
  payloadStream_ = 0;
  payloadFlags_ = 0;
  if (id == 0) return;
  Stream* s = find(id);
  if (!s) return;
  // The dropped payload was charged to the window by onHeader(); without this credit the peer
  // would stall on a stream nobody reads.
  if (s->released && !s->reset && !s->remoteFin) maybeUpdateWindow(id, *s);
  if (fl & flags::kRst) {
    s->reset = true;
    markChanged(id, *s);
    maybeForget(id);
    return;
  }
  if (fl & flags::kFin) {
    s->remoteFin = true;
    markChanged(id, *s);
    maybeForget(id);
  }
}

// Only the front chunk, so the caller loops. Queueing another frame may move that chunk, which
// invalidates the span.
std::span<const std::uint8_t> Session::output() const {
  if (out_.empty()) return {};
  return std::span<const std::uint8_t>(out_.front()).subspan(outOff_);
}

void Session::consumeOutput(std::size_t n) {
  while (n > 0 && !out_.empty()) {
    auto take = std::min(n, out_.front().size() - outOff_);
    outOff_ += take;
    outBytes_ -= take;
    n -= take;
    if (outOff_ == out_.front().size()) {
      recycleOutput(std::move(out_.front()));
      out_.pop_front();
      outOff_ = 0;
    }
  }
  // An idle session keeps no buffers.
  releaseIdleBuffers();
  outputDrained();
}

void Session::outputDrained() {
  // Room in the output may let writers continue.
  if (outBytes_ < cfg_.maxOutput) {
    for (auto& [id, s] : streams_) {
      if (!s.localFin && !s.reset && s.sendWindow > 0) markChanged(id, s);
    }
  }
}

std::vector<std::uint8_t> Session::takeOutput() {
  if (out_.empty()) return {};
  std::vector<std::uint8_t> piece = std::move(out_.front());
  out_.pop_front();
  if (outOff_ > 0) piece.erase(piece.begin(), piece.begin() + std::ptrdiff_t(outOff_));
  outOff_ = 0;
  // consumeOutput() already deducted the bytes before outOff_, so only the remaining ones are
  // subtracted.
  outBytes_ -= piece.size();
  outputDrained();
  return piece;
}

void Session::recycleOutput(std::vector<std::uint8_t> piece) {
  // Chunks made for bulk data are kept, as many as a full output holds, so that a busy
  // stream reuses their (already touched) memory instead of allocating afresh.
  if (spares_.size() > cfg_.maxOutput / kOutputChunk || piece.capacity() < kOutputChunk ||
      piece.capacity() > 2 * kOutputChunk)
    return;
  piece.clear();
  spares_.push_back(std::move(piece));
}

void Session::releaseIdleBuffers() {
  if (out_.empty()) std::vector<std::vector<std::uint8_t>>().swap(spares_);
}

zv::Result<uint32_t> Session::openStream() {
  if (failed_) return closedError("yamux: session failed");
  if (remoteGoAway_) return closedError("yamux: peer is going away");
  if (localGoAway_) return closedError("yamux: session is closing");
  if (streams_.size() >= cfg_.maxStreams) {
    return zv::makeError(zv::Errc::kTooLarge,
                         "yamux: too many streams (" + std::to_string(cfg_.maxStreams) + ")");
  }
  // Adding 2 must not wrap. The last odd id handed out is 4294967293; nextId_ is then 4294967295
  // and further opens are refused.
  if (nextId_ > UINT32_MAX - 2) return closedError("yamux: stream ids exhausted");
  auto id = nextId_;
  nextId_ += 2;
  streams_[id];
  queueHeader({FrameType::kWindowUpdate, flags::kSyn, id, 0});
  return id;
}

std::optional<uint32_t> Session::acceptStream() {
  while (!accepted_.empty()) {
    auto id = accepted_.front();
    accepted_.pop_front();
    // maybeForget() erases streams without touching accepted_, so ids that are no longer known are
    // skipped.
    if (knows(id)) return id;
  }
  return std::nullopt;
}

// Returns 0 when nothing is buffered; eof() tells whether more can come. After a reset, buffered
// bytes are no longer handed out.
zv::Result<std::size_t> Session::read(uint32_t id, std::span<std::uint8_t> out) {
  Stream* s = find(id);
  if (!s) return closedError("yamux: unknown stream");
  if (s->reset) return closedError("stream reset");
  auto n = s->buf.read(out);
  if (n > 0) {
    if (!s->remoteFin) maybeUpdateWindow(id, *s);
  }
  return n;
}

// Tops the peer's credit up to targetWindow, but only in steps of at least half of it, to avoid an
// update for each small read. With target 1000, 100 buffered and recvWindow 300, delta is 600. If
// maxWindow and the budget allow, the target doubles to 2000 and delta becomes 1600, so recvWindow
// is 1900, plus 100 buffered.
void Session::maybeUpdateWindow(uint32_t id, Stream& s) {
  auto buffered = s.buf.size();
  uint64_t used = uint64_t(buffered) + s.recvWindow;
  if (used >= s.targetWindow) return;
  uint32_t delta = uint32_t(s.targetWindow - used);
  if (delta < s.targetWindow / 2) return;
  if (!s.released && s.targetWindow < cfg_.maxWindow) {
    // The reader drained half a window: let the peer send more at once next time.
    uint32_t grow = std::min(s.targetWindow, cfg_.maxWindow - s.targetWindow);
    if (grown_ + grow <= cfg_.windowBudget) {
      s.targetWindow += grow;
      grown_ += grow;
      delta += grow;
    }
  }
  s.recvWindow += delta;
  queueHeader({FrameType::kWindowUpdate, 0, id, delta});
}

// The memory must stay valid until takeDelivered(), reset() or release() ends the loan, as
// onPayload() writes into it.
void Session::lendReadBuffer(uint32_t id, std::span<std::uint8_t> out) {
  Stream* s = find(id);
  if (!s || s->released || s->reset) return;
  s->lent = out;
  s->delivered = 0;
}

std::size_t Session::takeDelivered(uint32_t id) {
  Stream* s = find(id);
  if (!s) return 0;
  auto n = s->delivered;
  s->lent = {};
  s->delivered = 0;
  if (n > 0 && !s->remoteFin && !s->reset) maybeUpdateWindow(id, *s);
  return n;
}

// Does not count bytes waiting in a lent buffer, so takeDelivered() comes first.
bool Session::eof(uint32_t id) const {
  const Stream* s = find(id);
  return !s || (s->remoteFin && s->buf.empty());
}

std::size_t Session::buffered(uint32_t id) const {
  const Stream* s = find(id);
  return s ? s->buf.size() : 0;
}

bool Session::isReset(uint32_t id) const {
  const Stream* s = find(id);
  return !s || s->reset;
}

bool Session::writable(uint32_t id) const {
  const Stream* s = find(id);
  return s && !s->reset && !s->localFin && s->sendWindow > 0 && outBytes_ < cfg_.maxOutput;
}

// May take only part of data, or nothing. With 100000 bytes, a window of 70000 and maxFrameData
// 32768 it queues 32768, 32768 and 4464, then returns 70000. The output limit is tested before
// each frame, so the last one may overshoot it.
zv::Result<std::size_t> Session::write(uint32_t id, std::span<const std::uint8_t> data) {
  Stream* s = find(id);
  if (!s) return closedError("yamux: unknown stream");
  if (s->reset) return closedError("stream reset");
  if (s->localFin) return closedError("stream closed for writing");
  std::size_t done = 0;
  while (done < data.size() && s->sendWindow > 0 && outBytes_ < cfg_.maxOutput) {
    auto n = std::min<std::size_t>({data.size() - done, s->sendWindow, cfg_.maxFrameData});
    queueDataFrame(id, data.subspan(done, n));
    s->sendWindow -= uint32_t(n);
    done += n;
  }
  return done;
}

void Session::closeWrite(uint32_t id) {
  Stream* s = find(id);
  if (!s || s->reset || s->localFin) return;
  s->localFin = true;
  // Output keeps its order, so the FIN follows the data already queued for the stream.
  queueHeader({FrameType::kWindowUpdate, flags::kFin, id, 0});
  markChanged(id, *s);
  maybeForget(id);
}

void Session::reset(uint32_t id) {
  Stream* s = find(id);
  if (!s) return;
  if (!s->reset && !(s->localFin && s->remoteFin)) {
    queueHeader({FrameType::kWindowUpdate, flags::kRst, id, 0});
  }
  // Reset and released together make maybeForget() erase the stream at once.
  s->reset = true;
  markChanged(id, *s);
  s->released = true;
  s->lent = {};
  maybeForget(id);
}

void Session::release(uint32_t id) {
  Stream* s = find(id);
  if (!s) return;
  s->released = true;
  s->lent = {};
  s->delivered = 0;
  // Whatever is buffered will not be read: give its credit back.
  auto buffered = s->buf.size();
  s->buf.release();
  if (!s->reset && !s->remoteFin && buffered > 0) {
    // Credited in full at once, without the half-window threshold of maybeUpdateWindow().
    s->recvWindow += uint32_t(buffered);
    queueHeader({FrameType::kWindowUpdate, 0, id, uint32_t(buffered)});
  }
  maybeForget(id);
}

void Session::maybeForget(uint32_t id) {
  Stream* s = find(id);
  if (!s || !s->released) return;
  if (s->reset || (s->localFin && s->remoteFin)) {
    // Returns the stream's growth beyond the initial window to the budget all streams share.
    if (s->targetWindow > kInitialWindow) grown_ -= s->targetWindow - kInitialWindow;
    streams_.erase(id);
  }
}

// Dropped silently when the output is full, so a missing pong does not prove a dead peer.
void Session::ping(uint32_t opaque) {
  if (controlRoom()) queueHeader({FrameType::kPing, flags::kSyn, 0, opaque});
}

std::vector<uint32_t> Session::takePongs() {
  std::vector<uint32_t> out;
  out.swap(pongs_);
  return out;
}

// The first code wins. From then on no stream is opened or accepted, while existing ones go on.
void Session::goAway(GoAwayCode code) {
  if (localGoAway_) return;
  localGoAway_ = true;
  queueHeader({FrameType::kGoAway, 0, 0, uint32_t(code)});
}

}  // namespace libp2p::yamux
