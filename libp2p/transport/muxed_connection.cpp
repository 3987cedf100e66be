#include "libp2p/transport/muxed_connection.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "libp2p/transport/release_on_shutdown.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using ReadHandler = asio::any_completion_handler<void(zv::Result<std::size_t>)>;
using WriteHandler = asio::any_completion_handler<void(zv::Status)>;
using OpenHandler = asio::any_completion_handler<void(zv::Result<StreamPtr>)>;

// Reads go into buffers of kReadChunk once the peer sends in bulk; an idle connection reads
// into a small one.
constexpr std::size_t kReadChunk = 1024 * 1024;
// Record batches up to this size are sealed or opened on the strand itself; larger ones go to
// a worker, so the cipher (the costliest step) overlaps the socket calls and the muxer.
constexpr std::size_t kInlineCrypto = 64 * 1024;
// Batches handed to the workers and not yet back, per direction. Bounds the memory of a
// busy connection to a few read and write buffers.
constexpr std::size_t kMaxOpenJobs = 2;
constexpr std::size_t kMaxSealedBatches = 2;  // sealed and waiting, or on the wire
constexpr auto kCloseGrace = std::chrono::seconds(5);

// A byte buffer that is not zero-filled when made: its bytes are always written before use.
struct Buf {
  std::unique_ptr<std::uint8_t[]> p;
  std::size_t cap = 0;
  std::size_t len = 0;  // bytes in use
  static Buf make(std::size_t n) {
    return Buf{std::make_unique_for_overwrite<std::uint8_t[]>(n), n, 0};
  }
  std::span<std::uint8_t> span() { return {p.get(), cap}; }
};

zv::Error closedError(std::string text) {
  return zv::makeError(zv::Errc::kClosed, std::move(text));
}

// Hands a result to a waiting coroutine on its own executor, never inline: the caller is
// inside the connection's strand and the coroutine may call straight back into it.
template <class Handler, class Value>
void completeLater(const Strand& strand, Handler h, Value v) {
  // The handler's executor may run it inline (any_completion_executor ignores
  // blocking.never), so first leave the strand through a post to the thread pool. As a
  // continuation it stays on this thread, next in line, instead of waking another one.
  auto ex = asio::get_associated_executor(h, strand);
  auto pool = asio::prefer(strand.get_inner_executor(), asio::execution::blocking.never,
                           asio::execution::relationship.continuation);
  pool.execute([ex, h = std::move(h), v = std::move(v)]() mutable {
    ex.execute([h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
  });
}

class YamuxStream;

class YamuxConnection final : public Connection, public ReleasedOnShutdown {
 public:
  explicit YamuxConnection(MuxedConnectionParams p)
      : strand_(asio::make_strand(p.executor)),
        session_(p.role, p.muxer),
        closeLinger_(p.muxer.closeLinger),
        pipe_(std::move(p.pipe)),
        cipher_(std::move(p.cipher)),
        remotePeer_(std::move(p.remotePeer)),
        remoteKey_(std::move(p.remoteKey)),
        localAddr_(std::move(p.localAddr)),
        remoteAddr_(std::move(p.remoteAddr)),
        direction_(p.direction),
        limited_(p.limited),
        stack_(std::move(p.stack)),
        openedAt_(std::chrono::system_clock::now()),
        initial_(std::move(p.initialPlaintext)),
        initialWire_(std::move(p.initialWire)),
        openWorker_(asio::make_strand(p.executor)),
        sealWorker_(asio::make_strand(p.executor)),
        keepAliveInterval_(p.muxer.keepAliveInterval),
        keepAliveTimeout_(p.muxer.keepAliveTimeout) {}

  const PeerId& remotePeer() const override { return remotePeer_; }
  std::optional<PublicKey> remotePublicKey() const override { return remoteKey_; }
  const Multiaddr& localAddr() const override { return localAddr_; }
  const Multiaddr& remoteAddr() const override { return remoteAddr_; }
  Direction direction() const override { return direction_; }
  std::chrono::system_clock::time_point openedAt() const override { return openedAt_; }
  bool limited() const override { return limited_; }
  ConnectionState state() const override { return stack_; }
  bool isClosed() const override { return closedFlag_.load(); }
  std::size_t streamCount() const override { return streamCount_.load(); }
  std::vector<std::uint64_t> streamIds() const override {
    std::lock_guard lock(idsMu_);
    return ids_;
  }
  asio::any_io_executor executor() const override { return strand_; }

  void start(StreamAcceptor onStream, ClosedCallback onClosed) override {
    auto self = shared();
    asio::dispatch(
        strand_, [self, onStream = std::move(onStream), onClosed = std::move(onClosed)]() mutable {
          self->acceptor_ = std::move(onStream);
          self->onClosed_ = std::move(onClosed);
          if (self->closed_) {
            self->notifyClosed();
            return;
          }
          asio::co_spawn(self->strand_, self->readLoop(self), asio::detached);
          self->armKeepAlive(self->keepAliveInterval_);
        });
  }

  Task<zv::Result<StreamPtr>> openStream(Clock::time_point) override;

  void close() override {
    closedFlag_ = true;
    auto self = shared();
    asio::dispatch(strand_, [self] {
      if (self->closed_) return;
      self->session_.goAway(yamux::GoAwayCode::kNormal);
      self->shutdown(closedError("connection closed"));
    });
  }

  // --- strand only, used by YamuxStream ---
  void flush();
  void forget(uint32_t id) {
    streams_.erase(id);
    noteStreams();
  }
  // Publishes the stream count and ids for readers on other threads.
  void noteStreams() {
    std::vector<std::uint64_t> ids;
    ids.reserve(streams_.size());
    for (const auto& [id, weak] : streams_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    std::lock_guard lock(idsMu_);
    ids_ = std::move(ids);
    streamCount_.store(ids_.size());
  }

  // A stream we closed waits for the peer to close its side too; a peer that never does
  // gets a reset after a while, so half-closed streams cannot pile up against the limit.
  void linger(uint32_t id) {
    if (closed_ || session_.eof(id)) return;
    lingering_.emplace_back(Clock::now() + closeLinger_, id);
    if (!lingerTimer_) {
      lingerTimer_ = std::make_unique<asio::steady_timer>(strand_);
      armLinger();
    }
  }

  std::shared_ptr<YamuxConnection> shared() {
    return std::static_pointer_cast<YamuxConnection>(shared_from_this());
  }

  Strand strand_;
  yamux::Session session_;
  const Clock::duration closeLinger_;
  bool closed_ = false;
  zv::Error closeReason_;

 private:
  Task<void> readLoop(std::shared_ptr<YamuxConnection> self);
  void armLinger() {
    if (lingering_.empty() || closed_) {
      lingerTimer_.reset();
      return;
    }
    lingerTimer_->expires_at(lingering_.front().first);
    lingerTimer_->async_wait([self = shared()](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      auto now = Clock::now();
      while (!self->lingering_.empty() && self->lingering_.front().first <= now) {
        auto id = self->lingering_.front().second;
        self->lingering_.pop_front();
        if (self->session_.knows(id) && !self->session_.eof(id)) self->session_.reset(id);
      }
      self->flush();
      self->armLinger();
    });
  }
  void pump();
  void sealOffStrand(std::vector<std::uint8_t> plain, Buf out);
  void openOffStrand(Buf wire);
  Task<void> waitForOpenRoom();
  void wakeReader();
  Buf sealedBuffer(std::size_t need);
  Buf readBuffer(std::size_t size);
  void writeIdle();
  void armKeepAlive(Clock::duration after);
  void onKeepAlive();
  Task<void> writeOne(std::shared_ptr<YamuxConnection> self);
  void closePipe();
  void feed(std::span<const BytesView> plain);
  void processEvents();
  void shutdown(zv::Error why);
  // The event loop ended before a close ran here: a stream's parked read may be the read
  // loop of a connection relayed through it, which holds that stream in turn.
  void releaseOnShutdown() override;
  void notifyClosed() {
    if (onClosed_) {
      auto cb = std::move(onClosed_);
      onClosed_ = nullptr;
      cb(closeReason_);
    }
  }

  std::unique_ptr<Pipe> pipe_;
  std::unique_ptr<FrameCipher> cipher_;
  const PeerId remotePeer_;
  const std::optional<PublicKey> remoteKey_;
  const Multiaddr localAddr_;
  const Multiaddr remoteAddr_;
  const Direction direction_;
  const bool limited_;
  const ConnectionState stack_;
  const std::chrono::system_clock::time_point openedAt_;

  // Fields below: only on strand_.
  Bytes initial_;
  Bytes initialWire_;
  StreamAcceptor acceptor_;
  ClosedCallback onClosed_;
  std::unordered_map<uint32_t, std::weak_ptr<YamuxStream>> streams_;
  bool pumpPosted_ = false;
  bool writeInFlight_ = false;
  bool pipeClosed_ = false;
  std::unique_ptr<asio::steady_timer> closeTimer_;
  std::deque<std::pair<Clock::time_point, uint32_t>> lingering_;  // closed, awaiting the peer
  std::unique_ptr<asio::steady_timer> lingerTimer_;

  // Receiving: the read loop reads records into a buffer; a batch of them is opened in place
  // (on the strand when small, else by openWorker_) and its plaintext fed to the session.
  // Batches come back from the worker in the order they went, as the worker is a strand.
  Strand openWorker_;
  std::vector<BytesView> plains_;  // plaintexts of a batch opened on the strand
  std::size_t openJobs_ = 0;       // batches with the worker
  std::optional<asio::any_completion_handler<void(zv::Status)>> openRoomWaiter_;
  std::vector<Buf> freeReadBufs_;  // kReadChunk buffers back from the worker
  bool bytesSincePing_ = false;

  // Sending: session output is taken in pieces and sealed (on the strand when small, else
  // by sealWorker_, one piece at a time to keep nonces in order) into the queue of sealed
  // batches; one batch at a time is on the wire.
  Strand sealWorker_;
  bool sealBusy_ = false;
  std::deque<Buf> sealed_;  // sealed, waiting for the wire
  Buf inflight_;            // on the wire
  std::vector<Buf> freeSealed_;

  // Keep-alive: a ping every interval; a peer that sends nothing at all before the timeout
  // (not even the pong) is gone.
  const Clock::duration keepAliveInterval_;
  const Clock::duration keepAliveTimeout_;
  std::unique_ptr<asio::steady_timer> keepAliveTimer_;
  bool pingOutstanding_ = false;
  uint32_t nextPing_ = 0;

  std::atomic<bool> closedFlag_{false};
  std::atomic<std::size_t> streamCount_{0};
  mutable std::mutex idsMu_;
  std::vector<std::uint64_t> ids_;  // guarded by idsMu_; sorted
};

class YamuxStream final : public Stream, public std::enable_shared_from_this<YamuxStream> {
 public:
  YamuxStream(std::shared_ptr<YamuxConnection> c, uint32_t id) : conn_(std::move(c)), id_(id) {}
  std::uint64_t id() const override { return id_; }

  ~YamuxStream() override {
    // The last reference may go on any thread: hand the clean-up to the strand.
    auto c = conn_;
    auto id = id_;
    bool abandon = !finished_.load();
    asio::post(c->strand_, [c, id, abandon] {
      if (abandon) {
        c->session_.reset(id);
      } else {
        c->session_.release(id);
      }
      c->forget(id);
      c->flush();
    });
  }

  Task<zv::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(zv::Result<std::size_t>)>(
        [self = shared_from_this(), buf](auto handler) {
          asio::dispatch(self->conn_->strand_,
                         [self, buf, h = ReadHandler(std::move(handler))]() mutable {
                           self->startRead(buf, std::move(h));
                         });
        },
        asio::use_awaitable);
  }

  Task<zv::Status> write(BytesView data) override {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(zv::Status)>(
        [self = shared_from_this(), data](auto handler) {
          asio::dispatch(self->conn_->strand_,
                         [self, data, h = WriteHandler(std::move(handler))]() mutable {
                           self->startWrite(data, std::move(h));
                         });
        },
        asio::use_awaitable);
  }

  void closeWrite() override {
    onStrand([](YamuxStream& s) {
      s.conn_->session_.closeWrite(s.id_);
      s.failWrite(closedError("stream closed for writing"));
      s.conn_->flush();
    });
  }

  void close() override {
    finished_ = true;
    onStrand([](YamuxStream& s) {
      if (s.local_ != Local::kOpen) return;
      s.local_ = Local::kClosed;
      s.conn_->session_.closeWrite(s.id_);
      s.conn_->session_.release(s.id_);
      s.conn_->linger(s.id_);
      s.failRead(closedError("stream closed"));
      s.failWrite(closedError("stream closed for writing"));
      s.conn_->flush();
    });
  }

  void reset() override {
    finished_ = true;
    onStrand([](YamuxStream& s) {
      if (s.local_ == Local::kReset) return;
      s.local_ = Local::kReset;
      s.conn_->session_.reset(s.id_);
      s.failRead(closedError("stream reset"));
      s.failWrite(closedError("stream reset"));
      s.conn_->flush();
    });
  }

  void setReadDeadline(Clock::time_point t) override {
    onStrand([t](YamuxStream& s) {
      s.readDeadline_ = t;
      s.armTimer();
    });
  }
  void setWriteDeadline(Clock::time_point t) override {
    onStrand([t](YamuxStream& s) {
      s.writeDeadline_ = t;
      s.armTimer();
    });
  }

  std::shared_ptr<Connection> connection() const override { return conn_; }

  // Strand only: the session says our state may have changed.
  void onChanged() {
    if (readH_) {
      if (auto n = conn_->session_.takeDelivered(id_); n > 0) {
        conn_->flush();  // the delivery may have produced a window update
        completeLater(conn_->strand_, std::move(*readH_), zv::Result<std::size_t>(n));
        readH_.reset();
      } else if (auto r = tryRead(readBuf_)) {
        completeLater(conn_->strand_, std::move(*readH_), std::move(*r));
        readH_.reset();
      } else {
        conn_->session_.lendReadBuffer(id_, readBuf_);
      }
    }
    if (writeH_) continueWrite();
    armTimer();
  }

  void onConnectionClosed(const zv::Error& why) {
    failRead(why);
    failWrite(why);
    if (timer_) timer_->cancel();
  }

  // See YamuxConnection::releaseOnShutdown.
  void dropHandlers() {
    readH_.reset();
    writeH_.reset();
  }

 private:
  enum class Local { kOpen, kClosed, kReset };

  template <class F>
  void onStrand(F f) {
    asio::dispatch(conn_->strand_, [self = shared_from_this(), f = std::move(f)] { f(*self); });
  }

  std::optional<zv::Result<std::size_t>> tryRead(std::span<std::uint8_t> buf) {
    if (local_ == Local::kReset) return closedError("stream reset");
    if (local_ == Local::kClosed) return closedError("stream closed");
    auto& ss = conn_->session_;
    if (ss.buffered(id_) == 0 && conn_->closed_) return conn_->closeReason_;
    auto n = ss.read(id_, buf);
    if (!n) return std::move(n).error();
    if (*n > 0) {
      conn_->flush();  // the read may have produced a window update
      return n;
    }
    if (ss.eof(id_)) return std::size_t{0};
    return std::nullopt;
  }

  void startRead(std::span<std::uint8_t> buf, ReadHandler h) {
    if (readH_) {
      completeLater(conn_->strand_, std::move(h),
                    zv::Result<std::size_t>(zv::makeError(zv::Errc::kInvalid, "concurrent read")));
      return;
    }
    if (buf.empty()) {
      completeLater(conn_->strand_, std::move(h), zv::Result<std::size_t>(std::size_t{0}));
      return;
    }
    if (Clock::now() >= readDeadline_) {
      completeLater(conn_->strand_, std::move(h), zv::Result<std::size_t>(deadlineError()));
      return;
    }
    if (auto r = tryRead(buf)) {
      completeLater(conn_->strand_, std::move(h), std::move(*r));
      return;
    }
    readBuf_ = buf;
    readH_.emplace(std::move(h));
    conn_->session_.lendReadBuffer(id_, buf);
    armTimer();
  }

  void startWrite(BytesView data, WriteHandler h) {
    if (writeH_) {
      completeLater(conn_->strand_, std::move(h),
                    zv::Status(zv::makeError(zv::Errc::kInvalid, "concurrent write")));
      return;
    }
    if (Clock::now() >= writeDeadline_) {
      completeLater(conn_->strand_, std::move(h), zv::Status(deadlineError()));
      return;
    }
    writeLeft_ = data;
    writeH_.emplace(std::move(h));
    continueWrite();
    armTimer();
  }

  void continueWrite() {
    zv::Status result;
    if (local_ == Local::kReset) {
      result = closedError("stream reset");
    } else if (local_ == Local::kClosed) {
      result = closedError("stream closed for writing");
    } else if (conn_->closed_) {
      result = conn_->closeReason_;
    } else {
      while (!writeLeft_.empty()) {
        auto n = conn_->session_.write(id_, writeLeft_);
        if (!n) {
          result = std::move(n).error();
          break;
        }
        if (*n == 0) break;
        writeLeft_ = writeLeft_.subspan(*n);
      }
      conn_->flush();
      if (result.ok() && !writeLeft_.empty()) return;  // wait for window or output room
    }
    writeLeft_ = {};
    completeLater(conn_->strand_, std::move(*writeH_), std::move(result));
    writeH_.reset();
  }

  void failRead(const zv::Error& e) {
    if (!readH_) return;
    // Bytes already delivered into the reader's buffer are its result, unless we closed.
    auto n = conn_->session_.takeDelivered(id_);
    auto r =
        n > 0 && local_ == Local::kOpen ? zv::Result<std::size_t>(n) : zv::Result<std::size_t>(e);
    completeLater(conn_->strand_, std::move(*readH_), std::move(r));
    readH_.reset();
  }
  void failWrite(const zv::Error& e) {
    if (!writeH_) return;
    writeLeft_ = {};
    completeLater(conn_->strand_, std::move(*writeH_), zv::Status(e));
    writeH_.reset();
  }

  static zv::Error deadlineError() {
    return zv::makeError(zv::Errc::kTimeout, "i/o deadline reached");
  }

  void armTimer() {
    auto due = kNoDeadline;
    if (readH_) due = std::min(due, readDeadline_);
    if (writeH_) due = std::min(due, writeDeadline_);
    if (due == armedFor_) return;
    armedFor_ = due;
    if (due == kNoDeadline) {
      if (timer_) timer_->cancel();
      return;
    }
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(conn_->strand_);
    timer_->expires_at(due);
    std::weak_ptr<YamuxStream> weak = shared_from_this();
    timer_->async_wait(asio::bind_executor(conn_->strand_, [weak, due](boost::system::error_code) {
      auto self = weak.lock();
      if (!self || self->armedFor_ != due) return;
      self->armedFor_ = kNoDeadline;
      auto now = Clock::now();
      if (self->readH_ && now >= self->readDeadline_) self->failRead(deadlineError());
      if (self->writeH_ && now >= self->writeDeadline_) self->failWrite(deadlineError());
      self->armTimer();
    }));
  }

  const std::shared_ptr<YamuxConnection> conn_;
  const uint32_t id_;
  std::atomic<bool> finished_{false};  // closed or reset by its owner

  // Fields below: only on the connection's strand.
  Local local_ = Local::kOpen;
  // Pending operations. (Optional: any_completion_handler's move assignment in Boost 1.81
  // recurses, so handlers are only ever move-constructed.)
  std::optional<ReadHandler> readH_;
  std::span<std::uint8_t> readBuf_;
  std::optional<WriteHandler> writeH_;
  BytesView writeLeft_;
  Clock::time_point readDeadline_ = kNoDeadline;
  Clock::time_point writeDeadline_ = kNoDeadline;
  Clock::time_point armedFor_ = kNoDeadline;
  std::unique_ptr<asio::steady_timer> timer_;
};

Task<zv::Result<StreamPtr>> YamuxConnection::openStream(Clock::time_point) {
  // Opening never waits: the SYN goes out with the stream's first frame.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(zv::Result<StreamPtr>)>(
      [self = shared()](auto handler) {
        asio::dispatch(self->strand_, [self, h = OpenHandler(std::move(handler))]() mutable {
          if (self->closed_) {
            completeLater(self->strand_, std::move(h), zv::Result<StreamPtr>(self->closeReason_));
            return;
          }
          auto id = self->session_.openStream();
          if (!id) {
            completeLater(self->strand_, std::move(h),
                          zv::Result<StreamPtr>(std::move(id).error()));
            return;
          }
          auto s = std::make_shared<YamuxStream>(self, *id);
          self->streams_[*id] = s;
          self->noteStreams();
          self->flush();
          completeLater(self->strand_, std::move(h), zv::Result<StreamPtr>(StreamPtr(s)));
        });
      },
      asio::use_awaitable);
}

Task<void> YamuxConnection::readLoop(std::shared_ptr<YamuxConnection> self) {
  if (!initial_.empty()) {
    Bytes first;
    first.swap(initial_);
    BytesView piece(first);
    feed(std::span(&piece, 1));
  }
  // A small buffer holds two records; a peer that fills it gets kReadChunk buffers.
  const std::size_t small = std::max(2 * cipher_->maxRecordSize(), initialWire_.size() + 1);
  const std::size_t big = std::max(kReadChunk, small);
  Buf buf = readBuffer(small);
  buf.len = initialWire_.size();  // an incomplete record at the start, then new bytes
  std::copy(initialWire_.begin(), initialWire_.end(), buf.p.get());
  initialWire_ = Bytes();
  while (!closed_) {
    if (openJobs_ >= kMaxOpenJobs) {
      co_await waitForOpenRoom();
      if (closed_) break;
    }
    auto n = co_await pipe_->readSome(buf.span().subspan(buf.len));
    if (closed_) break;
    if (!n) {
      shutdown(zv::wrap(std::move(n).error(), "connection lost"));
      break;
    }
    if (*n == 0) {
      shutdown(closedError("connection closed by peer"));
      break;
    }
    bytesSincePing_ = true;
    const bool filled = buf.len + *n == buf.cap;
    buf.len += *n;
    const std::size_t used = cipher_->completeRecords(BytesView(buf.p.get(), buf.len));
    if (used == 0) continue;
    const std::size_t nextSize = filled ? big : buf.cap == big && *n < kInlineCrypto ? small : 0;
    if (used <= kInlineCrypto && openJobs_ == 0) {
      plains_.clear();
      auto opened = cipher_->open(std::span(buf.p.get(), used), plains_);
      if (!opened) {
        shutdown(std::move(opened).error());
        break;
      }
      feed(plains_);
      const std::size_t rest = buf.len - used;
      if (nextSize != 0) {
        Buf next = readBuffer(nextSize);
        std::memcpy(next.p.get(), buf.p.get() + used, rest);
        next.len = rest;
        buf = std::move(next);
      } else {
        if (rest > 0) std::memmove(buf.p.get(), buf.p.get() + used, rest);
        buf.len = rest;
      }
      continue;
    }
    Buf next = readBuffer(nextSize != 0 ? nextSize : buf.cap);
    next.len = buf.len - used;
    std::memcpy(next.p.get(), buf.p.get() + used, next.len);
    buf.len = used;
    openOffStrand(std::move(buf));
    buf = std::move(next);
  }
  wakeReader();
}

Buf YamuxConnection::readBuffer(std::size_t size) {
  if (size == kReadChunk && !freeReadBufs_.empty()) {
    Buf b = std::move(freeReadBufs_.back());
    freeReadBufs_.pop_back();
    b.len = 0;
    return b;
  }
  return Buf::make(size);
}

void YamuxConnection::openOffStrand(Buf wire) {
  ++openJobs_;
  asio::post(openWorker_, [self = shared(), wire = std::move(wire)]() mutable {
    std::vector<BytesView> plains;
    auto opened = self->cipher_->open(std::span(wire.p.get(), wire.len), plains);
    asio::post(self->strand_, [self, wire = std::move(wire), plains = std::move(plains),
                               opened = std::move(opened)]() mutable {
      --self->openJobs_;
      if (!self->closed_) {
        if (!opened) {
          self->shutdown(std::move(opened).error());
        } else {
          self->feed(plains);
        }
      }
      if (wire.cap == kReadChunk && self->freeReadBufs_.size() < kMaxOpenJobs) {
        self->freeReadBufs_.push_back(std::move(wire));
      }
      if (self->openJobs_ == 0 && self->closed_) self->freeReadBufs_.clear();
      self->wakeReader();
    });
  });
}

Task<void> YamuxConnection::waitForOpenRoom() {
  (void)co_await asio::async_initiate<const asio::use_awaitable_t<>, void(zv::Status)>(
      [this](auto handler) {
        openRoomWaiter_.emplace(std::move(handler));
        if (openJobs_ < kMaxOpenJobs || closed_) wakeReader();
      },
      asio::use_awaitable);
}

void YamuxConnection::wakeReader() {
  if (!openRoomWaiter_) return;
  completeLater(strand_, std::move(*openRoomWaiter_), zv::Status());
  openRoomWaiter_.reset();
}

void YamuxConnection::feed(std::span<const BytesView> plain) {
  zv::Status st;
  for (auto piece : plain) {
    st = session_.feed(piece);
    if (!st) break;
  }
  processEvents();
  flush();
  if (!st) shutdown(std::move(st).error());
}

void YamuxConnection::processEvents() {
  while (auto id = session_.acceptStream()) {
    if (!acceptor_ || closed_) {
      session_.reset(*id);
      continue;
    }
    auto s = std::make_shared<YamuxStream>(shared(), *id);
    streams_[*id] = s;
    noteStreams();
    acceptor_(s);
  }
  for (auto id : session_.takeChangedStreams()) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    if (auto s = it->second.lock()) s->onChanged();
  }
}

void YamuxConnection::flush() {
  if (pumpPosted_ || pipeClosed_) return;
  const bool canSeal = session_.outputSize() != 0 && !sealBusy_ &&
                       sealed_.size() + (writeInFlight_ ? 1 : 0) < kMaxSealedBatches;
  const bool canWrite = !writeInFlight_ && !sealed_.empty();
  if (!canSeal && !canWrite) return;
  pumpPosted_ = true;
  // Posted, not dispatched: the caller is in the middle of changing stream state, and
  // sealing wakes streams as soon as it has taken their output.
  asio::post(strand_, [self = shared()] {
    self->pumpPosted_ = false;
    self->pump();
  });
}

// Seals the session's output into batches and keeps one batch on the wire. Large pieces are
// sealed by the worker while the strand writes the batch before them.
void YamuxConnection::pump() {
  if (pipeClosed_) return;
  while (!sealBusy_ && sealed_.size() + (writeInFlight_ ? 1 : 0) < kMaxSealedBatches) {
    auto piece = session_.takeOutput();
    if (piece.empty()) break;
    Buf out = sealedBuffer(cipher_->sealedSize(piece.size()));
    if (piece.size() > kInlineCrypto) {
      sealOffStrand(std::move(piece), std::move(out));
    } else {
      auto st = cipher_->seal(piece, out.p.get());
      session_.recycleOutput(std::move(piece));
      if (!st) {
        shutdown(std::move(st).error());
        closePipe();
        return;
      }
      sealed_.push_back(std::move(out));
    }
    processEvents();  // room in the output wakes writers, who queue the next piece
    if (pipeClosed_) return;
  }
  if (!writeInFlight_ && !sealed_.empty()) {
    inflight_ = std::move(sealed_.front());
    sealed_.pop_front();
    writeInFlight_ = true;
    asio::co_spawn(strand_, writeOne(shared()), asio::detached);
  }
  if (!writeInFlight_ && !sealBusy_ && sealed_.empty() && session_.outputSize() == 0) {
    writeIdle();
  }
}

void YamuxConnection::writeIdle() {
  if (closed_) {
    closePipe();
    return;
  }
  // Nothing queued: an idle connection keeps no bulk buffers.
  freeSealed_.clear();
  session_.releaseIdleBuffers();
}

Buf YamuxConnection::sealedBuffer(std::size_t need) {
  while (!freeSealed_.empty()) {
    Buf b = std::move(freeSealed_.back());
    freeSealed_.pop_back();
    if (b.cap >= need) {
      b.len = need;
      return b;
    }
  }
  // Sized for a whole piece of output, so that one buffer serves every later batch.
  Buf b = Buf::make(need > kInlineCrypto ? std::max(need, cipher_->sealedSize(kReadChunk)) : need);
  b.len = need;
  return b;
}

void YamuxConnection::sealOffStrand(std::vector<std::uint8_t> plain, Buf out) {
  sealBusy_ = true;
  asio::post(sealWorker_,
             [self = shared(), plain = std::move(plain), out = std::move(out)]() mutable {
               auto st = self->cipher_->seal(plain, out.p.get());
               asio::post(self->strand_, [self, plain = std::move(plain), out = std::move(out),
                                          st = std::move(st)]() mutable {
                 self->sealBusy_ = false;
                 self->session_.recycleOutput(std::move(plain));
                 if (!st) {
                   self->shutdown(std::move(st).error());
                   self->closePipe();
                   return;
                 }
                 self->sealed_.push_back(std::move(out));
                 self->pump();
               });
             });
}

Task<void> YamuxConnection::writeOne(std::shared_ptr<YamuxConnection> self) {
  auto w = co_await pipe_->write(BytesView(inflight_.p.get(), inflight_.len));
  writeInFlight_ = false;
  if (freeSealed_.size() < kMaxSealedBatches) freeSealed_.push_back(std::move(inflight_));
  inflight_ = Buf();
  if (!w) {
    shutdown(zv::wrap(std::move(w).error(), "connection lost"));
    closePipe();
    co_return;
  }
  pump();
}

void YamuxConnection::armKeepAlive(Clock::duration after) {
  if (keepAliveInterval_ <= Clock::duration::zero() || closed_) return;
  if (!keepAliveTimer_) keepAliveTimer_ = std::make_unique<asio::steady_timer>(strand_);
  keepAliveTimer_->expires_after(after);
  keepAliveTimer_->async_wait([self = shared()](boost::system::error_code ec) {
    if (!ec) self->onKeepAlive();
  });
}

void YamuxConnection::onKeepAlive() {
  if (closed_) return;
  if (pingOutstanding_) {
    pingOutstanding_ = false;
    if (!bytesSincePing_) {
      shutdown(zv::makeError(zv::Errc::kTimeout, "keep-alive: the peer did not answer"));
      return;
    }
    // The next ping goes one interval after this one.
    armKeepAlive(std::max(keepAliveInterval_ - keepAliveTimeout_, Clock::duration::zero()));
    return;
  }
  bytesSincePing_ = false;
  pingOutstanding_ = true;
  session_.ping(++nextPing_);
  flush();
  armKeepAlive(keepAliveTimeout_);
}

void YamuxConnection::closePipe() {
  if (closeTimer_) closeTimer_->cancel();
  if (pipeClosed_) return;
  pipeClosed_ = true;
  pipe_->close();
}

void YamuxConnection::shutdown(zv::Error why) {
  if (closed_) return;
  closed_ = true;
  closedFlag_ = true;
  closeReason_ = std::move(why);
  for (auto& [id, weak] : streams_) {
    if (auto s = weak.lock()) s->onConnectionClosed(closeReason_);
  }
  // Send what is queued (a GoAway at least) and then close the pipe; if a write is under
  // way, pump() closes it when the queue is empty.
  if (!writeInFlight_ && !sealBusy_) {
    if (session_.outputSize() != 0 || !sealed_.empty()) {
      flush();
    } else {
      closePipe();
    }
  }
  if (lingerTimer_) lingerTimer_->cancel();
  if (keepAliveTimer_) keepAliveTimer_->cancel();
  wakeReader();
  lingering_.clear();
  if (!pipeClosed_) {
    // A peer that stopped reading must not hold the socket open: the last writes get a
    // short grace period.
    closeTimer_ = std::make_unique<asio::steady_timer>(strand_, kCloseGrace);
    closeTimer_->async_wait([self = shared()](boost::system::error_code ec) {
      if (!ec) self->closePipe();
    });
  }
  acceptor_ = nullptr;
  notifyClosed();
}

void YamuxConnection::releaseOnShutdown() {
  closed_ = true;
  closedFlag_ = true;
  for (auto& [id, weak] : streams_) {
    if (auto s = weak.lock()) s->dropHandlers();
  }
  streams_.clear();
  noteStreams();
  openRoomWaiter_.reset();
  acceptor_ = nullptr;
  onClosed_ = nullptr;
  pipe_.reset();
}

}  // namespace

ConnectionPtr makeMuxedConnection(MuxedConnectionParams p) {
  auto ex = p.executor;
  auto c = std::make_shared<YamuxConnection>(std::move(p));
  releaseOnShutdown(ex, c);
  return c;
}

}  // namespace libp2p
