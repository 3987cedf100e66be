#include "libp2p/quic/endpoint.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "libp2p/host/stream.h"
#include "libp2p/tls/identity.h"

namespace libp2p::quic {

namespace asio = boost::asio;
using zv::Errc;
using zv::Error;
using zv::makeError;
using zv::Result;
using zv::Status;

namespace {

constexpr size_t kCidLen = 16;
constexpr size_t kMaxPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
constexpr size_t kMaxChunk = 64 * 1024;
constexpr size_t kMaxPacketsPerFlush = 64;
constexpr size_t kMaxVecs = 16;
constexpr int kMaxBatch = 64;  // datagrams read per wake-up
// One GSO send is one UDP datagram to the kernel (at most 64 KiB); smaller bursts also
// overflow a receiver's socket buffer less often.
constexpr size_t kMaxGsoBytes = 48 * 1024;
// Our own cipher choice: TLS 1.3 only, AEADs QUIC defines, no middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305:+AES-256-GCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_duration toDuration(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

void randomBytes(uint8_t* dest, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // gnutls_rnd only fails when the system's random source is gone; nothing sane is left.
    std::abort();
  }
}

std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

Error closedError(std::string_view why) { return makeError(Errc::kClosed, std::string(why)); }

// Wakes every coroutine waiting on it. A timer that never expires: cancel() wakes the waiters.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void notify() { timer_.cancel(); }
  // False when the waiting coroutine itself was cancelled.
  asio::awaitable<bool> wait() {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

 private:
  asio::steady_timer timer_;
};

// sockaddr storage for ngtcp2 paths.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  static SockAddr from(const udp::endpoint& ep) {
    SockAddr a;
    std::memcpy(&a.storage, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
  }
  ngtcp2_addr addr() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&storage), len}; }
};

udp::endpoint endpointOf(const ngtcp2_addr& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

class EndpointImpl;
class ConnectionImpl;
ConnectionPtr makeConnection(const std::shared_ptr<ConnectionImpl>& c);

class StreamImpl : public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<ConnectionImpl> conn, int64_t id, const asio::any_io_executor& ex)
      : conn_(std::move(conn)),
        id_(id),
        readable_(ex),
        writable_(ex),
        readTimer_(ex),
        writeTimer_(ex) {}

  int64_t id() const { return id_; }
  asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> buf);
  asio::awaitable<Status> write(std::span<const uint8_t> data);
  Status closeWrite();
  void reset();
  void close();
  void abandon();
  void setReadDeadline(Clock::time_point t) {
    setDeadline(readDeadline_, readTimer_, readable_, t);
  }
  void setWriteDeadline(Clock::time_point t) {
    setDeadline(writeDeadline_, writeTimer_, writable_, t);
  }

  // Called by the connection.
  void onData(const uint8_t* data, size_t len, bool fin);
  void onAcked(uint64_t upTo);
  void onPeerReset();
  void onClosedByStack();
  void onConnectionClosed();
  bool finOwed() const { return finRequested_ && !finSent_ && !writeStopped_; }
  bool hasPending() const {
    return !writeStopped_ && (sent_ < written_ || (finRequested_ && !finSent_));
  }
  // Gathers unsent bytes; true when they cover everything left to send.
  bool unsent(ngtcp2_vec* vecs, size_t& nvec, uint64_t& total) const;
  void onSent(ngtcp2_ssize datalen, bool fin);

  bool queued_ = false;  // in the connection's send queue

 private:
  void cancelTimers();
  std::optional<Error> readError() const;
  std::optional<Error> writeError() const;
  size_t dropReceived();
  void setDeadline(Clock::time_point& field, asio::steady_timer& timer, Signal& sig,
                   Clock::time_point t) {
    field = t;
    if (t == kNoDeadline) {
      timer.cancel();
      return;
    }
    timer.expires_at(t);
    timer.async_wait([&sig, keep = shared_from_this()](boost::system::error_code ec) {
      if (!ec) sig.notify();
    });
    sig.notify();  // a waiter re-checks against the new deadline
  }

  std::shared_ptr<ConnectionImpl> conn_;
  const int64_t id_;
  Signal readable_, writable_;
  asio::steady_timer readTimer_, writeTimer_;
  Clock::time_point readDeadline_ = kNoDeadline, writeDeadline_ = kNoDeadline;

  std::deque<Bytes> recv_;
  size_t recvFrontOffset_ = 0;
  size_t recvBytes_ = 0;
  bool recvFin_ = false;
  bool readStopped_ = false;  // we stopped reading: incoming data is discarded
  bool resetByPeer_ = false;

  std::deque<Bytes> send_;
  uint64_t sendBase_ = 0;  // stream offset of send_.front()[0]
  uint64_t written_ = 0;
  uint64_t sent_ = 0;
  uint64_t acked_ = 0;
  bool finRequested_ = false;
  bool finSent_ = false;
  bool writeStopped_ = false;  // reset by us or stop-sending from the peer
  bool resetLocally_ = false;
  bool closedByStack_ = false;
};

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::shared_ptr<EndpointImpl> ep, bool outbound, udp::endpoint remote,
                 std::optional<PeerId> expected);
  ~ConnectionImpl();

  Status initClient();
  Status initServer(const ngtcp2_pkt_hd& hd);

  void onPacket(const uint8_t* data, size_t len, const udp::endpoint& from);
  void writeOut();
  void scheduleFlush();
  void terminate(Error reason, bool sendClose);
  void consumed(int64_t streamId, size_t n);
  void enqueueSend(StreamImpl* s);

  asio::awaitable<Result<std::shared_ptr<StreamImpl>>> openStream(Clock::time_point deadline);
  asio::awaitable<Result<std::shared_ptr<StreamImpl>>> acceptStream();
  asio::awaitable<Status> waitEstablished(Clock::time_point deadline);
  // Hands every incoming stream to `onStream` and reports the end once to `onClosed`.
  void start(std::function<void(std::shared_ptr<StreamImpl>)> onStream,
             std::function<void(const Error&)> onClosed);
  std::atomic<bool> closedFlag_{false};
  std::atomic<size_t> streamCount_{0};

  ngtcp2_conn* raw() const { return conn_; }
  bool isClosed() const { return closed_; }
  bool established() const { return established_; }
  bool outbound() const { return outbound_; }
  const Error& closeReason() const { return closeReason_; }
  const tls::VerifiedPeer& peer() const { return peer_; }
  udp::endpoint remote() const { return remote_; }
  udp::endpoint local() const;

  // Certificate check from the TLS layer.
  int verifyPeer(gnutls_session_t session);

 private:
  friend struct Callbacks;
  friend class StreamImpl;
  friend class QuicConnection;
  Status initTls(bool server);
  void armTimer();
  void onTimer();
  Error peerCloseError() const;
  void closeStreamState(int64_t id);
  // Wakes `sig` at `deadline` (no-op for kNoDeadline); the timer lives as long as the wait.
  std::shared_ptr<asio::steady_timer> wakeAt(Signal& sig, Clock::time_point deadline);
  std::function<void(const Error&)> onClosed_;
  bool started_ = false;

  std::shared_ptr<EndpointImpl> ep_;
  const bool outbound_;
  udp::endpoint remote_;
  std::optional<PeerId> expected_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  SockAddr localAddr_, remoteAddr_;

  tls::VerifiedPeer peer_;
  std::optional<Error> handshakeError_;
  bool established_ = false;
  bool closed_ = false;
  Error closeReason_;
  Signal stateChanged_, incomingSig_, creditSig_;

  std::unordered_map<int64_t, std::shared_ptr<StreamImpl>> streams_;
  std::deque<std::shared_ptr<StreamImpl>> incoming_;
  std::deque<std::shared_ptr<StreamImpl>> sendQueue_;

  asio::steady_timer timer_;
  ngtcp2_tstamp timerAt_ = UINT64_MAX;
  bool flushPosted_ = false;
  std::vector<std::string> cids_;  // registered with the endpoint
  Bytes pendingPacket_;            // datagrams the socket could not take yet (one GSO batch)
  size_t pendingSegment_ = 0;
  udp::endpoint pendingTo_;
  bool waitingForSocket_ = false;
  bool dirty_ = false;  // in the endpoint's batch of connections to flush
  friend class EndpointImpl;
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor ex, PrivateKey hostKey, Limits limits)
      : ex_(asio::make_strand(ex)),
        sock_(ex_),
        hostKey_(std::move(hostKey)),
        limits_(limits),
        localPeer_(PeerId::fromPublicKey(hostKey_.publicKey())) {}
  ~EndpointImpl() {
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  Status open(const udp::endpoint& bind, const tls::CertificateAndKey* certificate);
  void startReceiving();
  udp::endpoint local() const {
    boost::system::error_code ec;
    auto ep = sock_.local_endpoint(ec);
    return ec ? udp::endpoint{} : ep;
  }
  void close();

  asio::awaitable<Result<ConnectionPtr>> dial(udp::endpoint remote, PeerId expected,
                                              Clock::time_point deadline);

  // For connections.
  bool send(const uint8_t* data, size_t len, const udp::endpoint& to);
  // Sends datagrams of `segment` bytes each (the last may be shorter) laid end to end, in one
  // call where the kernel segments them (UDP GSO), else one by one. False: try again later.
  bool sendBatch(const uint8_t* data, size_t len, size_t segment, const udp::endpoint& to);
  bool gso_ = true;
  // Where a connection builds the packets of one flush; flushes never overlap on the strand.
  Bytes txbuf_ = Bytes(kMaxPacket * kMaxPacketsPerFlush);
  void waitWritable(std::shared_ptr<ConnectionImpl> c);
  void registerCid(ConnectionImpl* c, std::string key);
  void unregisterCid(const std::string& key);
  void forget(ConnectionImpl* c);
  void onEstablished(const std::shared_ptr<ConnectionImpl>& c);
  // Connections that read packets in the current batch; flushDirty() lets each write once.
  void markDirty(std::shared_ptr<ConnectionImpl> c);
  void flushDirty();
  void statelessResetToken(uint8_t* token, const ngtcp2_cid* cid) {
    ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_, sizeof resetSecret_, cid);
  }

  asio::any_io_executor ex_;
  udp::socket sock_;
  PrivateKey hostKey_;
  Limits limits_;
  PeerId localPeer_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::function<void(ConnectionPtr)> acceptor_;  // set: incoming handshakes are taken
  bool closed_ = false;

 private:
  asio::awaitable<void> receiveLoop();
  void dispatch(const uint8_t* data, size_t len, const udp::endpoint& from);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to);
  size_t pendingHandshakes() const;

 public:
  std::atomic<size_t> connectionCountAtomic_{0};

 private:
  uint8_t resetSecret_[32];
  std::unordered_map<std::string, ConnectionImpl*> byCid_;
  std::unordered_map<ConnectionImpl*, std::shared_ptr<ConnectionImpl>> conns_;
  std::vector<std::weak_ptr<ConnectionImpl>> blocked_;
  std::vector<std::shared_ptr<ConnectionImpl>> dirty_;
  bool writeWaitArmed_ = false;
  Bytes rbuf_ = Bytes(64 * 1024);
};

// ---- ngtcp2 callbacks -------------------------------------------------------------------

struct Callbacks {
  static ConnectionImpl* self(void* user) { return static_cast<ConnectionImpl*>(user); }

  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t,
                            const uint8_t* data, size_t len, void* user, void* streamUser) {
    auto* c = self(user);
    if (auto* s = static_cast<StreamImpl*>(streamUser)) {
      s->onData(data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    } else {
      c->consumed(sid, len);  // a stream we already let go of
    }
    return 0;
  }
  static int ackedStreamDataOffset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*,
                                   void* streamUser) {
    if (auto* s = static_cast<StreamImpl*>(streamUser)) s->onAcked(offset + len);
    return 0;
  }
  static int streamOpen(ngtcp2_conn* conn, int64_t sid, void* user) {
    auto* c = self(user);
    if (!ngtcp2_is_bidi_stream(sid)) return 0;
    auto s = std::make_shared<StreamImpl>(c->shared_from_this(), sid, c->ep_->ex_);
    ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
    c->streams_.emplace(sid, s);
    c->streamCount_ = c->streams_.size();
    c->incoming_.push_back(std::move(s));
    c->incomingSig_.notify();
    return 0;
  }
  static int streamClose(ngtcp2_conn* conn, uint32_t, int64_t sid, uint64_t, void* user, void*) {
    auto* c = self(user);
    c->closeStreamState(sid);
    if (!ngtcp2_conn_is_local_stream(conn, sid) && ngtcp2_is_bidi_stream(sid)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    return 0;
  }
  static int streamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void* streamUser) {
    if (auto* s = static_cast<StreamImpl*>(streamUser)) s->onPeerReset();
    return 0;
  }
  static int extendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* user) {
    self(user)->creditSig_.notify();
    return 0;
  }
  static int extendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void* streamUser) {
    if (auto* s = static_cast<StreamImpl*>(streamUser); s && s->hasPending()) {
      self(user)->enqueueSend(s);
    }
    return 0;
  }
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }
  static int getNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void* user) {
    auto* c = self(user);
    randomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    c->ep_->statelessResetToken(token, cid);
    c->ep_->registerCid(c, cidKey(cid->data, cid->datalen));
    return 0;
  }
  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = self(user);
    auto key = cidKey(cid->data, cid->datalen);
    std::erase(c->cids_, key);
    c->ep_->unregisterCid(key);
    return 0;
  }
  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    auto* c = self(user);
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(c->tls_, &alpn) != 0 ||
        std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != tls::kAlpn) {
      c->handshakeError_ = makeError(Errc::kProtocol, "peer did not agree on ALPN \"libp2p\"");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (c->peer_.id.empty()) {
      c->handshakeError_ = makeError(Errc::kDenied, "peer presented no certificate");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!c->outbound_) {
      c->established_ = true;
      c->stateChanged_.notify();
      c->ep_->onEstablished(c->shared_from_this());
    }
    return 0;
  }
  static int handshakeConfirmed(ngtcp2_conn*, void* user) {
    auto* c = self(user);
    if (c->outbound_) {
      c->established_ = true;
      c->stateChanged_.notify();
    }
    return 0;
  }
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionImpl*>(ref->user_data)->raw();
  }
  static int verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<ConnectionImpl*>(ref->user_data)->verifyPeer(session);
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamDataOffset;
    cb.stream_open = streamOpen;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    cb.extend_max_local_streams_bidi = extendMaxLocalStreamsBidi;
    cb.extend_max_stream_data = extendMaxStreamData;
    cb.rand = rand;
    cb.get_new_connection_id = getNewConnectionId;
    cb.remove_connection_id = removeConnectionId;
    cb.handshake_completed = handshakeCompleted;
    cb.handshake_confirmed = handshakeConfirmed;
    return cb;
  }
};

// ---- StreamImpl -------------------------------------------------------------------------

std::optional<Error> StreamImpl::readError() const {
  if (resetByPeer_) return closedError("stream reset");
  if (readStopped_) return closedError("stream closed");
  if (conn_->isClosed() && !recvFin_) return zv::wrap(conn_->closeReason(), "connection closed");
  return std::nullopt;
}

std::optional<Error> StreamImpl::writeError() const {
  if (resetLocally_ || writeStopped_) return closedError("stream reset");
  if (finRequested_) return closedError("stream closed for writing");
  if (conn_->isClosed()) return zv::wrap(conn_->closeReason(), "connection closed");
  if (closedByStack_) return closedError("stream closed");
  return std::nullopt;
}

asio::awaitable<Result<size_t>> StreamImpl::readSome(std::span<uint8_t> buf) {
  auto keep = shared_from_this();
  for (;;) {
    if (recvBytes_ > 0 && !resetByPeer_ && !readStopped_) {
      size_t n = 0;
      while (n < buf.size() && !recv_.empty()) {
        Bytes& front = recv_.front();
        size_t take = std::min(buf.size() - n, front.size() - recvFrontOffset_);
        std::memcpy(buf.data() + n, front.data() + recvFrontOffset_, take);
        n += take;
        recvFrontOffset_ += take;
        if (recvFrontOffset_ == front.size()) {
          recv_.pop_front();
          recvFrontOffset_ = 0;
        }
      }
      recvBytes_ -= n;
      conn_->consumed(id_, n);
      co_return n;
    }
    if (buf.empty()) co_return size_t{0};
    if (auto err = readError()) co_return *err;
    if (recvFin_) co_return size_t{0};
    if (Clock::now() >= readDeadline_)
      co_return makeError(Errc::kTimeout, "read deadline exceeded");
    if (!co_await readable_.wait()) co_return makeError(Errc::kCancelled, "read cancelled");
  }
}

asio::awaitable<Status> StreamImpl::write(std::span<const uint8_t> data) {
  auto keep = shared_from_this();
  const size_t limit = conn_->ep_->limits_.sendBuffer;
  while (!data.empty()) {
    if (auto err = writeError()) co_return *err;
    size_t buffered = static_cast<size_t>(written_ - acked_);
    if (buffered >= limit) {
      if (Clock::now() >= writeDeadline_) {
        co_return makeError(Errc::kTimeout, "write deadline exceeded");
      }
      if (!co_await writable_.wait()) co_return makeError(Errc::kCancelled, "write cancelled");
      continue;
    }
    size_t n = std::min({data.size(), limit - buffered, kMaxChunk});
    send_.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    written_ += n;
    data = data.subspan(n);
    conn_->enqueueSend(this);
    conn_->scheduleFlush();
  }
  co_return Status{};
}

Status StreamImpl::closeWrite() {
  if (auto err = writeError()) return *err;
  finRequested_ = true;
  conn_->enqueueSend(this);
  conn_->scheduleFlush();
  return {};
}

size_t StreamImpl::dropReceived() {
  size_t n = recvBytes_;
  recv_.clear();
  recvFrontOffset_ = 0;
  recvBytes_ = 0;
  if (n > 0) conn_->consumed(id_, n);
  return n;
}

void StreamImpl::reset() {
  if (resetLocally_) return;
  resetLocally_ = true;
  writeStopped_ = true;
  readStopped_ = true;
  dropReceived();
  send_.clear();
  if (!conn_->isClosed() && !closedByStack_) {
    ngtcp2_conn_shutdown_stream(conn_->raw(), id_, 0);
    conn_->scheduleFlush();
  }
  readable_.notify();
  writable_.notify();
}

void StreamImpl::close() {
  if (!finRequested_ && !writeStopped_) (void)closeWrite();
  if (!readStopped_) {
    readStopped_ = true;
    dropReceived();
    if (!recvFin_ && !resetByPeer_ && !conn_->isClosed() && !closedByStack_) {
      ngtcp2_conn_shutdown_stream_read(conn_->raw(), id_, 0);
      conn_->scheduleFlush();
    }
    readable_.notify();
  }
}

void StreamImpl::abandon() {
  cancelTimers();
  // A stream dropped half-way is reset; one that was closed finishes sending on its own.
  if (!finRequested_ && !resetLocally_) {
    reset();
  } else if (!readStopped_) {
    readStopped_ = true;
    dropReceived();
  }
}

void StreamImpl::onData(const uint8_t* data, size_t len, bool fin) {
  if (readStopped_ || resetByPeer_) {
    conn_->consumed(id_, len);
  } else if (len > 0) {
    recv_.emplace_back(data, data + len);
    recvBytes_ += len;
  }
  if (fin) recvFin_ = true;
  readable_.notify();
}

void StreamImpl::onAcked(uint64_t upTo) {
  if (upTo <= acked_) return;
  acked_ = upTo;
  while (!send_.empty() && sendBase_ + send_.front().size() <= acked_) {
    sendBase_ += send_.front().size();
    send_.pop_front();
  }
  writable_.notify();
}

void StreamImpl::onPeerReset() {
  resetByPeer_ = true;
  dropReceived();
  readable_.notify();
}

void StreamImpl::cancelTimers() {
  readTimer_.cancel();
  writeTimer_.cancel();
}

void StreamImpl::onClosedByStack() {
  closedByStack_ = true;
  cancelTimers();
  readable_.notify();
  writable_.notify();
}

void StreamImpl::onConnectionClosed() {
  cancelTimers();
  readable_.notify();
  writable_.notify();
}

bool StreamImpl::unsent(ngtcp2_vec* vecs, size_t& nvec, uint64_t& total) const {
  nvec = 0;
  total = 0;
  uint64_t offset = sendBase_;
  for (const Bytes& chunk : send_) {
    uint64_t end = offset + chunk.size();
    if (end > sent_) {
      if (nvec == kMaxVecs) return false;
      uint64_t skip = sent_ > offset ? sent_ - offset : 0;
      vecs[nvec].base = const_cast<uint8_t*>(chunk.data()) + skip;
      vecs[nvec].len = chunk.size() - skip;
      total += vecs[nvec].len;
      nvec++;
    }
    offset = end;
  }
  return true;
}

void StreamImpl::onSent(ngtcp2_ssize datalen, bool fin) {
  if (datalen > 0) sent_ += static_cast<uint64_t>(datalen);
  if (fin) finSent_ = true;
}

// ---- ConnectionImpl ---------------------------------------------------------------------

ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointImpl> ep, bool outbound,
                               udp::endpoint remote, std::optional<PeerId> expected)
    : ep_(std::move(ep)),
      outbound_(outbound),
      remote_(remote),
      expected_(std::move(expected)),
      stateChanged_(ep_->ex_),
      incomingSig_(ep_->ex_),
      creditSig_(ep_->ex_),
      timer_(ep_->ex_) {
  ref_.get_conn = Callbacks::getConn;
  ref_.user_data = this;
  localAddr_ = SockAddr::from(local());
  remoteAddr_ = SockAddr::from(remote_);
}

ConnectionImpl::~ConnectionImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

udp::endpoint ConnectionImpl::local() const { return ep_->local(); }

Status ConnectionImpl::initTls(bool server) {
  unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&tls_, flags) != 0) return makeError("tls session init failed");
  if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) {
    return makeError("tls priority setup failed");
  }
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                  : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return makeError("quic tls setup failed");
  gnutls_session_set_ptr(tls_, &ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->cred_) != 0) {
    return makeError("tls credentials setup failed");
  }
  if (server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls::kAlpn.data())),
                      static_cast<unsigned>(tls::kAlpn.size())};
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    return makeError("tls alpn setup failed");
  }
  // No server name: the libp2p handshake keeps it empty.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

namespace {
void fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, const Limits& l) {
  ngtcp2_settings_default(&s);
  s.initial_ts = timestamp();
  // BBR v2: with the library's CUBIC, a client's second handshake flight waited for a delayed
  // acknowledgement (about 25 ms per dial here); BBR sends it at once.
  s.cc_algo = NGTCP2_CC_ALGO_BBR2;

  s.max_window = l.maxConnectionWindow;
  s.max_stream_window = l.maxStreamWindow;
  s.handshake_timeout = toDuration(l.handshakeTimeout);
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = l.streamWindow;
  p.initial_max_stream_data_bidi_remote = l.streamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = l.connectionWindow;
  p.initial_max_streams_bidi = l.maxIncomingStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = toDuration(l.idleTimeout);
}
}  // namespace

Status ConnectionImpl::initClient() {
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillSettings(settings, params, ep_->limits_);
  ngtcp2_path path{localAddr_.addr(), remoteAddr_.addr(), nullptr};
  auto cb = Callbacks::make(false);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return makeError(std::string("quic client setup: ") + ngtcp2_strerror(rv));
  if (auto st = initTls(false); !st) return st;
  if (ep_->limits_.keepAlive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, toDuration(ep_->limits_.keepAlive));
  }
  ep_->registerCid(this, cidKey(scid.data, scid.datalen));
  return {};
}

Status ConnectionImpl::initServer(const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillSettings(settings, params, ep_->limits_);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ep_->statelessResetToken(params.stateless_reset_token, &scid);
  ngtcp2_path path{localAddr_.addr(), remoteAddr_.addr(), nullptr};
  auto cb = Callbacks::make(true);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return makeError(std::string("quic server setup: ") + ngtcp2_strerror(rv));
  if (auto st = initTls(true); !st) return st;
  if (ep_->limits_.keepAlive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, toDuration(ep_->limits_.keepAlive));
  }
  ep_->registerCid(this, cidKey(scid.data, scid.datalen));
  ep_->registerCid(this, cidKey(hd.dcid.data, hd.dcid.datalen));
  return {};
}

int ConnectionImpl::verifyPeer(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::vector<Bytes> chain;
  for (unsigned i = 0; certs && i < count; i++) {
    chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  auto peer = tls::verifyPeerCertificates(chain, expected_);
  if (!peer) {
    handshakeError_ = zv::wrap(std::move(peer).error(), "peer certificate");
    return -1;
  }
  peer_ = std::move(*peer);
  return 0;
}

Error ConnectionImpl::peerCloseError() const {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  std::string text = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                         ? fmt::format("closed by peer (application error {})", cc.error_code)
                         : fmt::format("closed by peer (transport error 0x{:x})", cc.error_code);
  if (!reason.empty()) text += ": " + reason;
  return closedError(text);
}

void ConnectionImpl::onPacket(const uint8_t* data, size_t len, const udp::endpoint& from) {
  if (closed_) return;
  auto self = shared_from_this();
  SockAddr fromAddr = SockAddr::from(from);
  ngtcp2_path path{localAddr_.addr(), fromAddr.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, timestamp());
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        terminate(peerCloseError(), false);
        return;
      case NGTCP2_ERR_DROP_CONN:
        terminate(handshakeError_.value_or(closedError("connection dropped")), false);
        return;
      case NGTCP2_ERR_CRYPTO:
      case NGTCP2_ERR_CALLBACK_FAILURE:
        terminate(handshakeError_.value_or(makeError(Errc::kProtocol, "tls handshake failed")),
                  true);
        return;
      default:
        if (ngtcp2_err_is_fatal(rv) || rv == NGTCP2_ERR_PROTO) {
          terminate(makeError(Errc::kProtocol, std::string("quic: ") + ngtcp2_strerror(rv)), true);
          return;
        }
        break;  // a bad packet on its own is dropped
    }
  }
  ep_->markDirty(self);
}

void ConnectionImpl::scheduleFlush() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  asio::post(ep_->ex_, [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->writeOut();
  });
}

void ConnectionImpl::enqueueSend(StreamImpl* s) {
  if (s->queued_ || !s->hasPending()) return;
  auto it = streams_.find(s->id());
  if (it == streams_.end()) return;
  s->queued_ = true;
  sendQueue_.push_back(it->second);
}

void ConnectionImpl::consumed(int64_t streamId, size_t n) {
  if (closed_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, streamId, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  scheduleFlush();
}

void ConnectionImpl::writeOut() {
  if (closed_ || waitingForSocket_) return;
  auto self = shared_from_this();
  if (!pendingPacket_.empty()) {
    if (!ep_->sendBatch(pendingPacket_.data(), pendingPacket_.size(), pendingSegment_,
                        pendingTo_)) {
      waitingForSocket_ = true;
      ep_->waitWritable(self);
      return;
    }
    pendingPacket_.clear();
  }
  // Packets of one flush go out together: same destination, equal sizes but for the last.
  size_t txlen = 0, segment = 0;
  udp::endpoint txTo;
  auto flushTx = [&]() {
    if (txlen == 0) return true;
    bool ok = ep_->sendBatch(ep_->txbuf_.data(), txlen, segment, txTo);
    if (!ok) {
      pendingPacket_.assign(ep_->txbuf_.begin(),
                            ep_->txbuf_.begin() + static_cast<ptrdiff_t>(txlen));
      pendingSegment_ = segment;
      pendingTo_ = txTo;
      waitingForSocket_ = true;
      ep_->waitWritable(shared_from_this());
    }
    txlen = 0;
    return ok;
  };
  size_t maxUdp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxPacket);
  size_t budget = kMaxPacketsPerFlush;
  ngtcp2_tstamp ts = timestamp();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  for (size_t packets = 0; packets < budget;) {
    std::shared_ptr<StreamImpl> s;
    while (!sendQueue_.empty() && !sendQueue_.front()->hasPending()) {
      sendQueue_.front()->queued_ = false;
      sendQueue_.pop_front();
    }
    if (!sendQueue_.empty()) s = sendQueue_.front();
    ngtcp2_vec vecs[kMaxVecs];
    size_t nvec = 0;
    uint64_t total = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id();
      // The end of stream goes with the last data once the stream is being closed.
      if (s->unsent(vecs, nvec, total) && s->finOwed()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, ep_->txbuf_.data() + txlen, maxUdp,
                                       &datalen, flags, sid, vecs, nvec, ts);
    if (n < 0) {
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->queued_ = false;
        sendQueue_.pop_front();
        continue;
      }
      if (s && n == NGTCP2_ERR_WRITE_MORE) {
        s->onSent(datalen, (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && datalen >= 0 &&
                               static_cast<uint64_t>(datalen) == total);
        if (!s->hasPending()) {
          s->queued_ = false;
          sendQueue_.pop_front();
        }
        continue;
      }
      terminate(makeError(Errc::kProtocol, std::string("quic write: ") + ngtcp2_strerror(int(n))),
                true);
      return;
    }
    if (s && datalen >= 0) {
      s->onSent(datalen,
                (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(datalen) == total);
      // Round robin: a stream that still has data goes to the back.
      sendQueue_.pop_front();
      if (s->hasPending()) {
        sendQueue_.push_back(s);
      } else {
        s->queued_ = false;
      }
    }
    if (n == 0) break;
    packets++;
    size_t len = static_cast<size_t>(n);
    udp::endpoint to = endpointOf(ps.path.remote);
    if (txlen == 0) {
      segment = len;
      txTo = to;
      txlen = len;
    } else if (to == txTo && len <= segment) {
      txlen += len;
      // A short packet ends a batch, and so does the size limit of one send.
      if ((len < segment || txlen + segment > kMaxGsoBytes) && !flushTx()) break;
    } else {
      // This packet cannot join the batch: send the batch, then start a new one with it.
      Bytes packet(ep_->txbuf_.begin() + static_cast<ptrdiff_t>(txlen),
                   ep_->txbuf_.begin() + static_cast<ptrdiff_t>(txlen + len));
      if (!flushTx()) break;
      std::copy(packet.begin(), packet.end(), ep_->txbuf_.begin());
      segment = len;
      txTo = to;
      txlen = len;
    }
  }
  flushTx();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

void ConnectionImpl::armTimer() {
  if (closed_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    if (timerAt_ != UINT64_MAX) timer_.cancel();
    timerAt_ = UINT64_MAX;
    return;
  }
  // A wake-up no later than this one is set already: it re-reads the expiry when it fires.
  // (Re-arming on every change would reprogram the kernel timer for nearly every packet.)
  if (timerAt_ <= expiry) return;
  timerAt_ = expiry;
  ngtcp2_tstamp now = timestamp();
  auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(wait);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->onTimer();
  });
}

void ConnectionImpl::onTimer() {
  if (closed_) return;
  timerAt_ = UINT64_MAX;
  int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      terminate(makeError(Errc::kTimeout, "idle timeout"), false);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      terminate(makeError(Errc::kTimeout, "handshake timeout"), false);
    } else {
      terminate(makeError(Errc::kProtocol, std::string("quic: ") + ngtcp2_strerror(rv)), true);
    }
    return;
  }
  writeOut();
}

void ConnectionImpl::terminate(Error reason, bool sendClose) {
  if (closed_) return;
  auto self = shared_from_this();
  if (sendClose && conn_ && !ngtcp2_conn_is_in_draining_period(conn_) &&
      !ngtcp2_conn_is_in_closing_period(conn_)) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    if (uint8_t alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    } else if (reason.kind == Errc::kProtocol) {
      ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_PROTOCOL_VIOLATION, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    }
    uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &cc, timestamp());
    if (n > 0) ep_->send(buf, static_cast<size_t>(n), endpointOf(ps.path.remote));
  }
  closed_ = true;
  closedFlag_ = true;
  closeReason_ = std::move(reason);
  if (onClosed_) {
    asio::post(ep_->ex_, [cb = std::move(onClosed_), why = closeReason_] { cb(why); });
    onClosed_ = nullptr;
  }
  timer_.cancel();
  for (auto& [id, s] : streams_) s->onConnectionClosed();
  streams_.clear();
  streamCount_ = 0;
  stateChanged_.notify();
  incomingSig_.notify();
  creditSig_.notify();
  for (const auto& key : cids_) ep_->unregisterCid(key);
  cids_.clear();
  sendQueue_.clear();
  incoming_.clear();
  pendingPacket_.clear();
  ep_->forget(this);
}

void ConnectionImpl::closeStreamState(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto s = it->second;
  streams_.erase(it);
  streamCount_ = streams_.size();
  s->onClosedByStack();
}

std::shared_ptr<asio::steady_timer> ConnectionImpl::wakeAt(Signal& sig,
                                                           Clock::time_point deadline) {
  if (deadline == kNoDeadline) return nullptr;
  auto t = std::make_shared<asio::steady_timer>(ep_->ex_, deadline);
  t->async_wait([&sig, self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) sig.notify();
  });
  return t;
}

asio::awaitable<Result<std::shared_ptr<StreamImpl>>> ConnectionImpl::openStream(
    Clock::time_point deadline) {
  auto self = shared_from_this();
  auto timer = wakeAt(creditSig_, deadline);
  for (;;) {
    if (closed_) co_return zv::wrap(closeReason_, "connection closed");
    int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamImpl>(self, sid, ep_->ex_);
      ngtcp2_conn_set_stream_user_data(conn_, sid, s.get());
      streams_.emplace(sid, s);
      streamCount_ = streams_.size();
      if (timer) timer->cancel();
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return makeError(std::string("open stream: ") + ngtcp2_strerror(rv));
    }
    if (Clock::now() >= deadline) {
      co_return makeError(Errc::kTimeout,
                          "open stream: the peer's stream limit did not open in time");
    }
    if (!co_await creditSig_.wait()) co_return makeError(Errc::kCancelled, "open stream cancelled");
  }
}

asio::awaitable<Result<std::shared_ptr<StreamImpl>>> ConnectionImpl::acceptStream() {
  auto self = shared_from_this();
  for (;;) {
    if (!incoming_.empty()) {
      auto s = std::move(incoming_.front());
      incoming_.pop_front();
      co_return s;
    }
    if (closed_) co_return zv::wrap(closeReason_, "connection closed");
    if (!co_await incomingSig_.wait()) {
      co_return makeError(Errc::kCancelled, "accept stream cancelled");
    }
  }
}

asio::awaitable<Status> ConnectionImpl::waitEstablished(Clock::time_point deadline) {
  auto self = shared_from_this();
  auto timer = wakeAt(stateChanged_, deadline);
  for (;;) {
    if (closed_) co_return closeReason_;
    if (established_) {
      if (timer) timer->cancel();
      co_return Status{};
    }
    if (Clock::now() >= deadline) co_return makeError(Errc::kTimeout, "handshake timed out");
    if (!co_await stateChanged_.wait()) co_return makeError(Errc::kCancelled, "dial cancelled");
  }
}

void ConnectionImpl::start(std::function<void(std::shared_ptr<StreamImpl>)> onStream,
                           std::function<void(const Error&)> onClosed) {
  if (started_) return;
  started_ = true;
  if (closed_) {
    asio::post(ep_->ex_, [cb = std::move(onClosed), why = closeReason_] { cb(why); });
    return;
  }
  onClosed_ = std::move(onClosed);
  asio::co_spawn(
      ep_->ex_,
      [self = shared_from_this(), onStream = std::move(onStream)]() -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await self->acceptStream();
          if (!s) co_return;
          onStream(std::move(*s));
        }
      },
      asio::detached);
}

// ---- EndpointImpl -----------------------------------------------------------------------

Status EndpointImpl::open(const udp::endpoint& bind, const tls::CertificateAndKey* certificate) {
  auto cert = certificate ? Result<tls::CertificateAndKey>(*certificate)
                          : tls::makeIdentityCertificate(hostKey_);
  if (!cert) return zv::wrap(std::move(cert).error(), "quic endpoint");
  if (gnutls_certificate_allocate_credentials(&cred_) != 0) {
    return makeError("quic endpoint: tls credentials failed");
  }
  gnutls_datum_t c{cert->certificateDer.data(), static_cast<unsigned>(cert->certificateDer.size())};
  gnutls_datum_t k{cert->privateKeyDer.data(), static_cast<unsigned>(cert->privateKeyDer.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred_, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0);
      rv < 0) {
    return makeError(std::string("quic endpoint: load certificate: ") + gnutls_strerror(rv));
  }
  gnutls_certificate_set_verify_function(cred_, Callbacks::verify);
  randomBytes(resetSecret_, sizeof resetSecret_);

  boost::system::error_code ec;
  sock_.open(bind.protocol(), ec);
  if (!ec && bind.address().is_v6()) sock_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock_.bind(bind, ec);
  if (!ec) sock_.non_blocking(true, ec);
  if (ec) {
    return makeError(Errc::kIo, fmt::format("listen udp {}:{}: {}", bind.address().to_string(),
                                            bind.port(), ec.message()));
  }
  // Larger socket buffers absorb bursts; the kernel caps them at its own limits.
  sock_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  sock_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  return {};
}

void EndpointImpl::startReceiving() {
  asio::co_spawn(
      ex_, [self = shared_from_this()] { return self->receiveLoop(); }, asio::detached);
}

asio::awaitable<void> EndpointImpl::receiveLoop() {
  auto self = shared_from_this();
  udp::endpoint from;
  while (!closed_) {
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(rbuf_), from,
                                                     asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;  // ICMP errors surface here on Linux; the connections time out on their own
    }
    dispatch(rbuf_.data(), n, from);
    // Take what else is queued without another trip through the reactor, then answer once
    // per connection for the whole batch.
    for (int i = 0; i < kMaxBatch && !closed_; i++) {
      boost::system::error_code more;
      size_t m = sock_.receive_from(asio::buffer(rbuf_), from, 0, more);
      if (more) break;
      dispatch(rbuf_.data(), m, from);
    }
    flushDirty();
  }
}

void EndpointImpl::markDirty(std::shared_ptr<ConnectionImpl> c) {
  if (c->dirty_) return;
  c->dirty_ = true;
  dirty_.push_back(std::move(c));
}

void EndpointImpl::flushDirty() {
  auto batch = std::move(dirty_);
  dirty_.clear();
  for (auto& c : batch) {
    c->dirty_ = false;
    c->writeOut();
  }
}

size_t EndpointImpl::pendingHandshakes() const {
  size_t n = 0;
  for (const auto& [p, c] : conns_) n += (!c->outbound() && !c->established()) ? 1 : 0;
  return n;
}

void EndpointImpl::dispatch(const uint8_t* data, size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (acceptor_) sendVersionNegotiation(vc, from);
    return;
  }
  if (rv != 0) return;
  if (auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen)); it != byCid_.end()) {
    it->second->onPacket(data, len, from);
    return;
  }
  if (!acceptor_ || closed_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (conns_.size() >= limits_.maxConnections || pendingHandshakes() >= limits_.maxHandshakes) {
    return;  // over the limits: the client retries or gives up
  }
  auto c = std::make_shared<ConnectionImpl>(shared_from_this(), false, from, std::nullopt);
  conns_.emplace(c.get(), c);
  connectionCountAtomic_ = conns_.size();
  if (auto st = c->initServer(hd); !st) {
    c->terminate(st.error(), false);
    return;
  }
  c->onPacket(data, len, from);
}

void EndpointImpl::sendVersionNegotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
  uint8_t buf[kMaxPacket];
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused = 0;
  randomBytes(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(buf, static_cast<size_t>(n), to);
}

bool EndpointImpl::send(const uint8_t* data, size_t len, const udp::endpoint& to) {
  boost::system::error_code ec;
  sock_.send_to(asio::buffer(data, len), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  return true;  // other errors: the packet is lost, which QUIC recovers from
}

bool EndpointImpl::sendBatch(const uint8_t* data, size_t len, size_t segment,
                             const udp::endpoint& to) {
  if (len <= segment || !gso_) {
    for (size_t off = 0; off < len; off += segment) {
      if (!send(data + off, std::min(segment, len - off), to)) {
        // What went out already is gone; the rest is lost, which QUIC recovers from.
        return off != 0;
      }
    }
    return true;
  }
  msghdr msg{};
  iovec iov{const_cast<uint8_t*>(data), len};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t seg = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  if (::sendmsg(sock_.native_handle(), &msg, 0) >= 0) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
  if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
    gso_ = false;  // the kernel or the device cannot segment: one by one from now on
    return sendBatch(data, len, segment, to);
  }
  return true;  // the batch is lost, which QUIC recovers from
}

void EndpointImpl::waitWritable(std::shared_ptr<ConnectionImpl> c) {
  blocked_.push_back(c);
  if (writeWaitArmed_) return;
  writeWaitArmed_ = true;
  sock_.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code) {
    self->writeWaitArmed_ = false;
    auto blocked = std::move(self->blocked_);
    self->blocked_.clear();
    for (auto& w : blocked) {
      if (auto c = w.lock()) {
        c->waitingForSocket_ = false;
        c->writeOut();
      }
    }
  });
}

void EndpointImpl::registerCid(ConnectionImpl* c, std::string key) {
  c->cids_.push_back(key);
  byCid_[std::move(key)] = c;
}

void EndpointImpl::unregisterCid(const std::string& key) { byCid_.erase(key); }

void EndpointImpl::forget(ConnectionImpl* c) {
  // Keep the connection alive until the current call stack unwinds.
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  auto keep = std::move(it->second);
  conns_.erase(it);
  connectionCountAtomic_ = conns_.size();
  asio::post(ex_, [keep = std::move(keep)] {});
}

void EndpointImpl::onEstablished(const std::shared_ptr<ConnectionImpl>& c) {
  if (!acceptor_) {
    asio::post(ex_,
               [c] { c->terminate(makeError(Errc::kDenied, "not accepting connections"), true); });
    return;
  }
  // Outside the packet handler: the acceptor may open streams at once.
  asio::post(ex_, [c, accept = acceptor_] {
    if (!c->isClosed()) accept(makeConnection(c));
  });
}

void EndpointImpl::close() {
  if (closed_) return;
  closed_ = true;
  acceptor_ = nullptr;
  std::vector<std::shared_ptr<ConnectionImpl>> all;
  for (auto& [p, c] : conns_) all.push_back(c);
  for (auto& c : all) c->terminate(closedError("endpoint closed"), true);
  boost::system::error_code ec;
  sock_.close(ec);
}

asio::awaitable<Result<ConnectionPtr>> EndpointImpl::dial(udp::endpoint remote, PeerId expected,
                                                          Clock::time_point deadline) {
  auto self = shared_from_this();
  if (closed_) co_return closedError("endpoint closed");
  if (conns_.size() >= limits_.maxConnections) {
    co_return makeError(Errc::kDenied, "too many connections");
  }
  if (remote.protocol() != local().protocol()) {
    co_return makeError(Errc::kInvalid, "address family differs from the endpoint's");
  }
  std::optional<PeerId> want;
  if (!expected.empty()) want = std::move(expected);
  auto c = std::make_shared<ConnectionImpl>(self, true, remote, std::move(want));
  conns_.emplace(c.get(), c);
  connectionCountAtomic_ = conns_.size();
  if (auto st = c->initClient(); !st) {
    c->terminate(st.error(), false);
    co_return st.error();
  }
  c->writeOut();
  auto st = co_await c->waitEstablished(deadline);
  if (!st) {
    c->terminate(st.error(), true);
    co_return st.error();
  }
  co_return makeConnection(c);
}

// Runs `op` on `ex` and hands its result back to the caller's executor. (co_spawn keeps
// results in default-constructible storage, which Result is not, hence the optional.)
template <class T>
asio::awaitable<std::optional<T>> asOptional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
template <class T>
Task<T> onStrand(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  auto r = co_await asio::co_spawn(ex, asOptional(std::move(op)), asio::use_awaitable);
  co_return std::move(*r);
}

// ---- public handles ---------------------------------------------------------------------
// What the host holds. Every call hops onto the endpoint's strand; a handle that is dropped
// ends what it stands for (a stream that was not closed is reset, a connection is closed).

class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<StreamImpl> s, ConnectionPtr conn, asio::any_io_executor ex)
      : s_(std::move(s)), conn_(std::move(conn)), ex_(std::move(ex)) {}
  ~QuicStream() override {
    asio::dispatch(ex_, [s = std::move(s_)] { s->abandon(); });
  }
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    co_return co_await onStrand(ex_, s_->readSome(buf));
  }
  Task<Status> write(BytesView data) override { co_return co_await onStrand(ex_, s_->write(data)); }
  void closeWrite() override {
    asio::dispatch(ex_, [s = s_] { (void)s->closeWrite(); });
  }
  void close() override {
    asio::dispatch(ex_, [s = s_] { s->close(); });
  }
  void reset() override {
    asio::dispatch(ex_, [s = s_] { s->reset(); });
  }
  void setReadDeadline(Clock::time_point t) override {
    asio::dispatch(ex_, [s = s_, t] { s->setReadDeadline(t); });
  }
  void setWriteDeadline(Clock::time_point t) override {
    asio::dispatch(ex_, [s = s_, t] { s->setWriteDeadline(t); });
  }
  std::shared_ptr<Connection> connection() const override { return conn_; }

 private:
  std::shared_ptr<StreamImpl> s_;
  ConnectionPtr conn_;
  asio::any_io_executor ex_;
};

class QuicConnection final : public Connection {
 public:
  explicit QuicConnection(std::shared_ptr<ConnectionImpl> c)
      : c_(std::move(c)),
        ex_(c_->ep_->ex_),
        local_(toMultiaddr(c_->local())),
        remote_(toMultiaddr(c_->remote())),
        openedAt_(std::chrono::system_clock::now()) {}
  ~QuicConnection() override {
    asio::dispatch(
        ex_, [c = std::move(c_)] { c->terminate(closedError("connection closed locally"), true); });
  }
  const PeerId& remotePeer() const override { return c_->peer().id; }
  std::optional<PublicKey> remotePublicKey() const override { return c_->peer().key; }
  const Multiaddr& localAddr() const override { return local_; }
  const Multiaddr& remoteAddr() const override { return remote_; }
  Direction direction() const override {
    return c_->outbound() ? Direction::kOutbound : Direction::kInbound;
  }
  std::chrono::system_clock::time_point openedAt() const override { return openedAt_; }
  bool limited() const override { return false; }
  void start(StreamAcceptor onStream, ClosedCallback onClosed) override {
    std::weak_ptr<Connection> weak = shared_from_this();
    asio::dispatch(ex_, [c = c_, weak, ex = ex_, onStream = std::move(onStream),
                         onClosed = std::move(onClosed)]() mutable {
      c->start(
          [weak, ex, onStream = std::move(onStream)](std::shared_ptr<StreamImpl> s) {
            auto self = weak.lock();
            if (!self) {
              s->reset();
              return;
            }
            onStream(std::make_shared<QuicStream>(std::move(s), std::move(self), ex));
          },
          std::move(onClosed));
    });
  }
  Task<Result<StreamPtr>> openStream(Clock::time_point deadline) override {
    auto self = shared_from_this();
    auto s = co_await onStrand(ex_, c_->openStream(deadline));
    if (!s) co_return std::move(s).error();
    co_return StreamPtr(std::make_shared<QuicStream>(std::move(*s), std::move(self), ex_));
  }
  void close() override {
    asio::dispatch(ex_, [c = c_] { c->terminate(closedError("connection closed locally"), true); });
  }
  bool isClosed() const override { return c_->closedFlag_; }
  std::size_t streamCount() const override { return c_->streamCount_; }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  std::shared_ptr<ConnectionImpl> c_;
  asio::any_io_executor ex_;
  Multiaddr local_, remote_;
  std::chrono::system_clock::time_point openedAt_;
};

ConnectionPtr makeConnection(const std::shared_ptr<ConnectionImpl>& c) {
  return std::make_shared<QuicConnection>(c);
}

class EndpointHandle final : public Endpoint {
 public:
  explicit EndpointHandle(std::shared_ptr<EndpointImpl> e)
      : e_(std::move(e)), bound_(e_->local()) {}
  ~EndpointHandle() override {
    asio::dispatch(e_->ex_, [e = e_] { e->close(); });
  }
  udp::endpoint localEndpoint() const override { return bound_; }
  const PeerId& localPeer() const override { return e_->localPeer_; }
  void setAcceptor(ConnectionAcceptor accept) override {
    asio::dispatch(e_->ex_, [e = e_, accept = std::move(accept)]() mutable {
      if (!e->closed_) e->acceptor_ = std::move(accept);
    });
  }
  Task<Result<ConnectionPtr>> dial(udp::endpoint remote, PeerId expected,
                                   Clock::time_point deadline) override {
    auto c = co_await onStrand(e_->ex_, e_->dial(remote, std::move(expected), deadline));
    if (!c) co_return zv::wrap(std::move(c).error(), "quic dial");
    co_return c;
  }
  void punch(udp::endpoint remote) override {
    asio::dispatch(e_->ex_, [e = e_, remote] {
      uint8_t buf[64];
      randomBytes(buf, sizeof buf);
      buf[0] &= 0x3f;  // no QUIC header form bit: the peer's stack drops it
      e->send(buf, sizeof buf, remote);
    });
  }
  std::size_t connectionCount() const override { return e_->connectionCountAtomic_; }
  void close() override {
    asio::dispatch(e_->ex_, [e = e_] { e->close(); });
  }

 private:
  std::shared_ptr<EndpointImpl> e_;
  const udp::endpoint bound_;  // the socket's address, fixed once bound
};

}  // namespace

Result<std::shared_ptr<Endpoint>> Endpoint::create(asio::any_io_executor ex, udp::endpoint bind,
                                                   PrivateKey hostKey, Limits limits,
                                                   const tls::CertificateAndKey* certificate) {
  if (hostKey.empty()) return makeError(Errc::kInvalid, "quic endpoint: no host key");
  auto impl = std::make_shared<EndpointImpl>(ex, std::move(hostKey), limits);
  if (auto st = impl->open(bind, certificate); !st) return st.error();
  auto handle = std::make_shared<EndpointHandle>(impl);
  impl->startReceiving();
  return std::shared_ptr<Endpoint>(std::move(handle));
}

Multiaddr toMultiaddr(const udp::endpoint& ep) {
  auto base = Multiaddr::fromIpPort(ep.address().to_string(), "udp", ep.port());
  if (!base) return {};
  return base->encapsulate(Multiaddr::parse("/quic-v1").value());
}

bool isQuicAddr(const Multiaddr& addr) {
  auto parts = addr.withoutPeerId().components();
  if (parts.size() != 3) return false;
  return (parts[0].name() == "ip4" || parts[0].name() == "ip6") && parts[1].name() == "udp" &&
         parts[2].name() == "quic-v1";
}

Result<udp::endpoint> toEndpoint(const Multiaddr& addr) {
  if (!isQuicAddr(addr)) {
    return makeError(Errc::kInvalid, "not a quic-v1 address: " + addr.toString());
  }
  auto parts = addr.withoutPeerId().components();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parts[0].valueText(), ec);
  if (ec) return makeError(Errc::kInvalid, "bad ip in " + addr.toString());
  unsigned long port = std::stoul(parts[1].valueText());
  return udp::endpoint(ip, static_cast<uint16_t>(port));
}

}  // namespace libp2p::quic
