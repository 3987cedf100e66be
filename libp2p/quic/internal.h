// Internal to libp2p/quic: the state behind an endpoint, its connections and their streams,
// shared by endpoint.cpp, connection.cpp and stream.cpp. Not for other modules.
//
// Everything here runs on the endpoint's strand: StreamImpl, ConnectionImpl and EndpointImpl
// are only touched from there (the public handles in endpoint.cpp hop onto it), except the
// atomics that say so.
#pragma once

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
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
#include <mutex>
#include <unordered_map>
#include <vector>

#include "libp2p/net/run_on.h"
#include "libp2p/net/stream.h"
#include "libp2p/quic/endpoint.h"
#include "libp2p/tls/identity.h"

namespace libp2p::quic::detail {

namespace asio = boost::asio;
using zv::Errc;
using zv::Error;
using zv::makeError;
using zv::Result;
using zv::Status;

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

inline ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline ngtcp2_duration toDuration(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

inline void randomBytes(uint8_t* dest, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // gnutls_rnd only fails when the system's random source is gone; nothing sane is left.
    std::abort();
  }
}

inline std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

inline Error closedError(std::string_view why) {
  return makeError(Errc::kClosed, std::string(why));
}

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

inline udp::endpoint endpointOf(const ngtcp2_addr& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

class EndpointImpl;
class ConnectionImpl;
struct Callbacks;
// The certificate check GnuTLS runs during a handshake (connection.cpp).
int verifyPeerCallback(gnutls_session_t session);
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
  // Drops the streams and the close callback without any I/O (see EndpointImpl::release).
  void release();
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
  // The ids of the open streams, for readers on other threads (sorted).
  std::vector<std::uint64_t> streamIds() const {
    std::lock_guard lock(idsMu_);
    return ids_;
  }

  ngtcp2_conn* raw() const { return conn_; }
  bool isClosed() const { return closed_; }
  bool established() const { return established_; }
  bool outbound() const { return outbound_; }
  const Error& closeReason() const { return closeReason_; }
  const tls::VerifiedPeer& peer() const { return peer_; }
  udp::endpoint remote() const { return remote_; }
  udp::endpoint local() const;
  // The endpoint's strand, where this connection and its streams live.
  const asio::any_io_executor& executor() const;

  // Certificate check from the TLS layer.
  int verifyPeer(gnutls_session_t session);

 private:
  friend struct Callbacks;
  friend class StreamImpl;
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
  // Publishes the stream count and ids after streams_ changed.
  void noteStreams();
  mutable std::mutex idsMu_;
  std::vector<std::uint64_t> ids_;  // guarded by idsMu_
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
  // What close() frees, without I/O, for when the event loop ended before a close reached
  // the strand: the endpoint and its connections hold each other, and only this (or close)
  // breaks that loop. Only with no thread left in the loop.
  void release();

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
  // Reads one datagram (or one GRO batch) if any is queued and dispatches it.
  bool receiveOne();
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

// Runs `op` on `ex` and hands its result back to the caller's executor (run_on.h).
template <class T>
Task<T> onStrand(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  co_return co_await libp2p::detail::runOn(ex, std::move(op));
}

}  // namespace libp2p::quic::detail
