/*
 * Owns the UDP socket that many QUIC connections share, and offers the public handles on top of
 * it. Incoming datagrams are read in batches and routed by connection id to a ConnectionImpl, or
 * start a new one when an acceptor is set; the connections touched are then flushed together.
 * conns_ owns the connections, while byCid_ points to them without owning. The handles move their
 * work onto the endpoint's executor, so the state inside needs no locks, and dropping a handle
 * ends what it stands for. An endpoint must be opened before it starts receiving, and close or
 * release ends it.
 */
#include "libp2p/quic/endpoint.h"

#include "libp2p/quic/internal.h"

namespace libp2p::quic {

namespace detail {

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
  // A success may be reported as a positive index, so only negative values are errors.
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred_, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0);
      rv < 0) {
    return makeError(std::string("quic endpoint: load certificate: ") + gnutls_strerror(rv));
  }
  gnutls_certificate_set_verify_function(cred_, verifyPeerCallback);
  randomBytes(resetSecret_, sizeof resetSecret_);

  boost::system::error_code ec;
  sock_.open(bind.protocol(), ec);
  // An IPv6 socket takes no IPv4 traffic, so an IPv4 endpoint can use the same port. It also fits
  // dial, which refuses an address of the other family.
  if (!ec && bind.address().is_v6()) sock_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock_.bind(bind, ec);
  // Sends are plain synchronous calls. They have to return would_block on a full socket, which is
  // the sign for a connection to wait in waitWritable, instead of stopping the whole event loop.
  if (!ec) sock_.non_blocking(true, ec);
  if (ec) {
    return makeError(Errc::kIo, fmt::format("listen udp {}:{}: {}", bind.address().to_string(),
                                            bind.port(), ec.message()));
  }
  // Larger socket buffers absorb bursts; the kernel caps them at its own limits.
  sock_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  // Let the kernel coalesce datagrams for us (GRO); without it, one at a time.
  int on = 1;
  (void)::setsockopt(sock_.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  sock_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  return {};
}

// The spawned loop holds a reference to the endpoint, so the endpoint lives on until close shuts
// the socket and the wait ends.
void EndpointImpl::startReceiving() {
  asio::co_spawn(
      ex_, [self = shared_from_this()] { return self->receiveLoop(); }, asio::detached);
}

asio::awaitable<void> EndpointImpl::receiveLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    auto [ec] =
        co_await sock_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    // Take what is queued without another trip through the reactor, then answer once per
    // connection for the whole batch.
    for (int i = 0; i < kMaxBatch && !closed_; i++) {
      if (!receiveOne()) break;
    }
    flushDirty();
  }
}

// Reads once from the socket and passes the datagrams found to dispatch. False means that the
// queue is empty; other errors return true, so the caller goes on reading within its batch limit.
bool EndpointImpl::receiveOne() {
  sockaddr_storage from{};
  iovec iov{rbuf_.data(), rbuf_.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) {
    // EAGAIN: nothing more queued. Anything else (ICMP errors surface here on Linux) is
    // dropped: the connections time out on their own.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  udp::endpoint ep;
  std::memcpy(ep.data(), &from, msg.msg_namelen);
  ep.resize(msg.msg_namelen);
  // With GRO the kernel hands over several datagrams from one sender at once, each of
  // `segment` bytes but the last.
  size_t segment = static_cast<size_t>(n);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    // The kernel gives the size of the pieces in a control message. With 3100 bytes read and a
    // size of 1200, the loop below passes on 1200, 1200 and 700 bytes. Without the message the
    // whole read is one datagram.
    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
      int v = 0;
      std::memcpy(&v, CMSG_DATA(cm), sizeof v);
      if (v > 0) segment = static_cast<size_t>(v);
    }
  }
  for (size_t off = 0; off < static_cast<size_t>(n) && !closed_; off += segment) {
    dispatch(rbuf_.data() + off, std::min(segment, static_cast<size_t>(n) - off), ep);
  }
  return true;
}

// dirty_ on the connection keeps it in the list once, however many of its packets a batch held.
void EndpointImpl::markDirty(std::shared_ptr<ConnectionImpl> c) {
  if (c->dirty_) return;
  c->dirty_ = true;
  dirty_.push_back(std::move(c));
}

void EndpointImpl::flushDirty() {
  // The list is moved out first, so a connection marked dirty during the writes lands in the new
  // list and does not disturb this loop. The flag is cleared before writeOut for the same reason.
  auto batch = std::move(dirty_);
  dirty_.clear();
  for (auto& c : batch) {
    c->dirty_ = false;
    c->writeOut();
  }
}

// Counts the inbound connections that are not established yet. It walks the whole of conns_, and
// dispatch calls it just for packets that could open a new connection.
size_t EndpointImpl::pendingHandshakes() const {
  size_t n = 0;
  for (const auto& [p, c] : conns_) n += (!c->outbound() && !c->established()) ? 1 : 0;
  return n;
}

// Routes one datagram. A known connection id goes to its connection; an unknown one can open a
// connection if an acceptor is set, the packet is a valid first packet and both limits leave room.
// Other packets are dropped without an answer, except that an unsupported version gets a version
// negotiation.
void EndpointImpl::dispatch(const uint8_t* data, size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  // kCidLen is needed for short headers, which do not state the length of the id. It has to equal
  // the length of the ids that the connections issue.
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
  // Stored before initServer, which puts raw pointers into byCid_ that need an owner in conns_. It
  // also lets terminate find and remove the entry if the setup fails.
  conns_.emplace(c.get(), c);
  connectionCountAtomic_ = conns_.size();
  if (auto st = c->initServer(hd); !st) {
    c->terminate(st.error(), false);
    return;
  }
  // Creating the connection has not consumed the packet. It still has to be read, as it holds the
  // client's first handshake data.
  c->onPacket(data, len, from);
}

void EndpointImpl::sendVersionNegotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
  uint8_t buf[kMaxPacket];
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused = 0;
  randomBytes(&unused, 1);
  // The ids change places: the client's source id becomes the destination of the answer, so the
  // client can match it to its attempt.
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(buf, static_cast<size_t>(n), to);
}

// False has one meaning, a full socket, on which callers keep the data and wait. Other failures
// count as sent.
bool EndpointImpl::send(const uint8_t* data, size_t len, const udp::endpoint& to) {
  boost::system::error_code ec;
  sock_.send_to(asio::buffer(data, len), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  return true;  // other errors: the packet is lost, which QUIC recovers from
}

// Sends packets that lie back to back in data, each of segment bytes but the last, which may be
// shorter. With segmentation offload the kernel cuts them apart after one system call; otherwise
// the loop sends them singly, so 3100 bytes at 1200 make three sends. False means that nothing was
// taken and the caller may offer the same bytes again.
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
    // This recurses once at most, because gso_ is now false and the call takes the loop above.
    return sendBatch(data, len, segment, to);
  }
  return true;  // the batch is lost, which QUIC recovers from
}

// Connections that met a full socket share one wait, guarded by writeWaitArmed_. blocked_ holds
// weak references, so waiting does not keep a closed connection alive.
void EndpointImpl::waitWritable(std::shared_ptr<ConnectionImpl> c) {
  blocked_.push_back(c);
  if (writeWaitArmed_) return;
  writeWaitArmed_ = true;
  sock_.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code) {
    self->writeWaitArmed_ = false;
    // The list is moved out before the loop, because writeOut may find the socket full again and
    // add its connection to blocked_.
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

// Keeps the id in both directions: byCid_ for routing, and cids_ so that terminate can take the
// entries out again. byCid_ holds a raw pointer, so an entry must not outlast its connection.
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
  // terminate, which calls this, may run several frames below a method of the same connection. The
  // empty handler holds the last reference until the event loop gets to it.
  asio::post(ex_, [keep = std::move(keep)] {});
}

// Called from a handshake callback, inside ngtcp2_conn_read_pkt, so both outcomes are posted. The
// acceptor may have been removed while the handshake ran, and then the peer is refused.
void EndpointImpl::onEstablished(const std::shared_ptr<ConnectionImpl>& c) {
  if (!acceptor_) {
    asio::post(ex_,
               [c] { c->terminate(makeError(Errc::kDenied, "not accepting connections"), true); });
    return;
  }
  // Outside the packet handler: the acceptor may open streams at once.
  asio::post(ex_, [c, accept = acceptor_] {
    // The connection may have closed between the post and this handler; a closed one is not handed
    // out.
    if (!c->isClosed()) accept(makeConnection(c));
  });
}

void EndpointImpl::close() {
  if (closed_) return;
  closed_ = true;
  acceptor_ = nullptr;
  std::vector<std::shared_ptr<ConnectionImpl>> all;
  // terminate leads to forget, which erases from conns_, so the loop needs its own list.
  for (auto& [p, c] : conns_) all.push_back(c);
  for (auto& c : all) c->terminate(closedError("endpoint closed"), true);
  boost::system::error_code ec;
  // The socket closes last, because terminate still sends a close packet through it.
  sock_.close(ec);
}

// Frees everything without the event loop, for CloseEndpoint when its handler did not run. Unlike
// close it sends and posts nothing, since posted work would not run any more. Emptying conns_
// first means that the connections are let go as the local map ends.
void EndpointImpl::release() {
  closed_ = true;
  acceptor_ = nullptr;
  auto conns = std::move(conns_);
  conns_.clear();
  connectionCountAtomic_ = 0;
  byCid_.clear();
  dirty_.clear();
  blocked_.clear();
  for (auto& [p, c] : conns) c->release();
}

// Opens an outgoing connection and returns when the handshake is confirmed, has failed or has run
// past the deadline. An empty expected id means that no particular peer is demanded. Connections
// in both directions count towards maxConnections.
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
  // Sends the first handshake packet and arms the timer. Nothing else would start the exchange, as
  // writeOut is otherwise driven by packets, timers and stream data.
  c->writeOut();
  auto st = co_await c->waitEstablished(deadline);
  if (!st) {
    // After a timeout or a cancel this tells the peer and frees the slot in conns_. If the
    // connection has closed by itself the call does nothing.
    c->terminate(st.error(), true);
    co_return st.error();
  }
  co_return makeConnection(c);
}

}  // namespace detail

using namespace detail;

namespace {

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
    // The span is a view, so the caller has to keep the buffer alive until the task is done.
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
  std::uint64_t id() const override { return static_cast<std::uint64_t>(s_->id()); }

 private:
  std::shared_ptr<StreamImpl> s_;
  ConnectionPtr conn_;
  asio::any_io_executor ex_;
};

// Handle for one connection. What it returns directly is either fixed when the handle is made,
// such as the addresses, or published for other threads, such as closedFlag_ and the stream ids;
// the rest is dispatched to the executor.
class QuicConnection final : public Connection {
 public:
  explicit QuicConnection(std::shared_ptr<ConnectionImpl> c)
      : c_(std::move(c)),
        ex_(c_->executor()),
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
  // TLS and the streams are QUIC's own, not negotiated protocols.
  ConnectionState state() const override { return {"quic-v1", "", ""}; }
  void start(StreamAcceptor onStream, ClosedCallback onClosed) override {
    // A strong reference would sit in the accept loop for as long as the connection lives. The
    // handle could then not die when the host drops it, and its destructor, which closes the
    // connection, would not run. A stream that arrives after the handle is gone is reset.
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
    // Holds the handle during the wait, so the connection is not closed because the host let go of
    // it in the meantime. The new stream takes this reference over.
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
  std::vector<std::uint64_t> streamIds() const override { return c_->streamIds(); }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  std::shared_ptr<ConnectionImpl> c_;
  asio::any_io_executor ex_;
  Multiaddr local_, remote_;
  std::chrono::system_clock::time_point openedAt_;
};

// Closes an endpoint on its strand. When the event loop ends before the handler ran, the
// handler is destroyed unrun (with no thread left in the loop) and releases the endpoint
// instead, so that it and its connections are freed either way.
class CloseEndpoint {
 public:
  explicit CloseEndpoint(std::shared_ptr<EndpointImpl> e) : e_(std::move(e)) {}
  CloseEndpoint(CloseEndpoint&& o) noexcept : e_(std::move(o.e_)) {}
  CloseEndpoint& operator=(CloseEndpoint&&) = delete;
  ~CloseEndpoint() {
    if (e_) e_->release();
  }
  // Empties e_ before closing, so that the destructor of the handler that ran does not call
  // release as well. A moved-from handler is empty in the same way.
  void operator()() { std::exchange(e_, nullptr)->close(); }

 private:
  std::shared_ptr<EndpointImpl> e_;
};

// Handle for an endpoint. Closing it and then dropping it dispatches two closes, of which the
// second finds closed_ set and returns.
class EndpointHandle final : public Endpoint {
 public:
  explicit EndpointHandle(std::shared_ptr<EndpointImpl> e)
      : e_(std::move(e)), bound_(e_->local()) {}
  ~EndpointHandle() override { asio::dispatch(e_->ex_, CloseEndpoint(e_)); }
  udp::endpoint localEndpoint() const override { return bound_; }
  const PeerId& localPeer() const override { return e_->localPeer_; }
  void setAcceptor(ConnectionAcceptor accept) override {
    asio::dispatch(e_->ex_, [e = e_, accept = std::move(accept)]() mutable {
      // close clears the acceptor, and a call that arrives later must not put one back. An empty
      // acceptor is allowed and stops the taking of new connections.
      if (!e->closed_) e->acceptor_ = std::move(accept);
    });
  }
  Task<Result<ConnectionPtr>> dial(udp::endpoint remote, PeerId expected,
                                   Clock::time_point deadline) override {
    auto c = co_await onStrand(e_->ex_, e_->dial(remote, std::move(expected), deadline));
    if (!c) co_return zv::wrap(std::move(c).error(), "quic dial");
    co_return c;
  }
  // Sends 64 random bytes from the endpoint's own socket, so a NAT on the way opens a mapping for
  // the same port that QUIC uses. No answer is expected, and a failed send is ignored.
  void punch(udp::endpoint remote) override {
    asio::dispatch(e_->ex_, [e = e_, remote] {
      uint8_t buf[64];
      randomBytes(buf, sizeof buf);
      // Clears the two top bits, for example 0xd5 becomes 0x15. The second of them is the fixed
      // bit, which QUIC version 1 requires to be 1.
      buf[0] &= 0x3f;  // no QUIC header form bit: the peer's stack drops it
      e->send(buf, sizeof buf, remote);
    });
  }
  std::size_t connectionCount() const override { return e_->connectionCountAtomic_; }
  void close() override { asio::dispatch(e_->ex_, CloseEndpoint(e_)); }

 private:
  std::shared_ptr<EndpointImpl> e_;
  const udp::endpoint bound_;  // the socket's address, fixed once bound
};

}  // namespace

namespace detail {

ConnectionPtr makeConnection(const std::shared_ptr<ConnectionImpl>& c) {
  return std::make_shared<QuicConnection>(c);
}

}  // namespace detail

// The order matters: the handle reads the bound address when it is made, so open has to come
// first. If open fails there is no handle and no receive loop, and the endpoint is freed on
// return.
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

// Gives an address of the form /ip4/.../udp/4001/quic-v1. An IP that does not convert yields an
// empty address, not an error.
Multiaddr toMultiaddr(const udp::endpoint& ep) {
  auto base = Multiaddr::fromIpPort(ep.address().to_string(), "udp", ep.port());
  if (!base) return {};
  return base->encapsulate(Multiaddr::parse("/quic-v1").value());
}

// Accepts exactly three parts: ip4 or ip6, udp and quic-v1. A peer id is removed before counting,
// so an address with one still passes, while one with further parts does not.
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
  // The check above guarantees three parts, so the first two can be read by index.
  auto parts = addr.withoutPeerId().components();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parts[0].valueText(), ec);
  if (ec) return makeError(Errc::kInvalid, "bad ip in " + addr.toString());
  unsigned long port = std::stoul(parts[1].valueText());
  return udp::endpoint(ip, static_cast<uint16_t>(port));
}

}  // namespace libp2p::quic
