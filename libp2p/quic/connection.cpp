/*
 * Runs one QUIC connection on top of ngtcp2 and GnuTLS. Packets enter through onPacket, where
 * ngtcp2 calls back into Callbacks to pass stream data, acknowledgements and stream events to
 * StreamImpl objects; outgoing data travels from sendQueue_ through writeOut into packets for the
 * endpoint. writeOut also arms the one connection timer, and onTimer leads back to writeOut.
 * Coroutines that open or accept streams or await the handshake sleep on signals raised by the
 * callbacks and by terminate. Apart from the stream id list, the state has no lock, so this code
 * must run on the endpoint's executor, after initClient or initServer succeeded.
 */
#include "libp2p/quic/internal.h"

namespace libp2p::quic::detail {

// ---- ngtcp2 callbacks -------------------------------------------------------------------

struct Callbacks {
  static ConnectionImpl* self(void* user) { return static_cast<ConnectionImpl*>(user); }

  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t,
                            const uint8_t* data, size_t len, void* user, void* streamUser) {
    auto* c = self(user);
    if (auto* s = static_cast<StreamImpl*>(streamUser)) {
      s->onData(data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    } else {
      // The bytes still count against the flow-control windows. Without this credit the connection
      // window would shrink for good with data that nobody reads.
      c->consumed(sid, len);  // a stream we already let go of
    }
    return 0;
  }
  static int ackedStreamDataOffset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*,
                                   void* streamUser) {
    // ngtcp2 reports a range, the stream takes its end: offset 1000 with len 500 becomes
    // onAcked(1500).
    if (auto* s = static_cast<StreamImpl*>(streamUser)) s->onAcked(offset + len);
    return 0;
  }
  static int streamOpen(ngtcp2_conn* conn, int64_t sid, void* user) {
    auto* c = self(user);
    if (!ngtcp2_is_bidi_stream(sid)) return 0;
    auto s = std::make_shared<StreamImpl>(c->shared_from_this(), sid, c->ep_->ex_);
    // From here on the callbacks for this stream carry the pointer. It is raw, so the entry in
    // streams_ has to keep the object alive while ngtcp2 may still hand it back.
    ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
    c->streams_.emplace(sid, s);
    c->noteStreams();
    c->incoming_.push_back(std::move(s));
    c->incomingSig_.notify();
    return 0;
  }
  static int streamClose(ngtcp2_conn* conn, uint32_t, int64_t sid, uint64_t, void* user, void*) {
    auto* c = self(user);
    c->closeStreamState(sid);
    // Give the peer back the slot of a stream it opened. With a limit of 2 incoming streams, it
    // could otherwise open two in the connection's whole life, however many had closed since.
    // Streams opened on this side use the peer's limit and earn nothing here.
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
    // The peer raised its stream limit: wake openStream, which tries again to open its stream.
    self(user)->creditSig_.notify();
    return 0;
  }
  static int extendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void* streamUser) {
    // The peer widened the stream's window. writeOut takes a blocked stream out of the send queue,
    // so it has to be queued again here or its remaining data would stay put.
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
    // The token is computed from the new id, so the id bytes must be filled in first. Registering
    // the id lets EndpointImpl::dispatch route packets to this connection once the peer starts
    // using it.
    c->ep_->statelessResetToken(token, cid);
    c->ep_->registerCid(c, cidKey(cid->data, cid->datalen));
    return 0;
  }
  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = self(user);
    auto key = cidKey(cid->data, cid->datalen);
    // Both indexes drop the key together: cids_ is what terminate walks to clean up, byCid_ is
    // what dispatch looks in.
    std::erase(c->cids_, key);
    c->ep_->unregisterCid(key);
    return 0;
  }
  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    auto* c = self(user);
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(c->tls_, &alpn) != 0 ||
        std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != tls::kAlpn) {
      // ngtcp2 passes on just a failure code, so the real reason is parked in handshakeError_,
      // where onPacket picks it up for terminate.
      c->handshakeError_ = makeError(Errc::kProtocol, "peer did not agree on ALPN \"libp2p\"");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (c->peer_.id.empty()) {
      c->handshakeError_ = makeError(Errc::kDenied, "peer presented no certificate");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // A server has seen the client's certificate by the time its handshake completes, so the
    // connection can go to the acceptor now. A client waits for handshakeConfirmed instead: in TLS
    // 1.3 its side completes before the server has checked the client's certificate, and the
    // server may still refuse it.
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
  // The ngtcp2 crypto helpers find the connection through the session pointer of GnuTLS, and they
  // expect an ngtcp2_crypto_conn_ref there. That is why initTls stores &ref_ and not the
  // connection itself; verify reads the same pointer.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionImpl*>(ref->user_data)->raw();
  }
  static int verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<ConnectionImpl*>(ref->user_data)->verifyPeer(session);
  }

  // Builds the callback table for one role. The packet protection and handshake entries are the
  // stock ngtcp2 crypto helpers; the client has its own first-packet and Retry handlers, and the
  // server derives its initial keys when the client's first packet arrives.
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

// Plain function for the credentials, which the connections of an endpoint share. The connection
// concerned is found through the session.
int verifyPeerCallback(gnutls_session_t session) { return Callbacks::verify(session); }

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
  // ref_ holds a pointer to this object, and GnuTLS later holds a pointer to ref_, so the
  // connection must stay at one address for its whole life.
  ref_.get_conn = Callbacks::getConn;
  ref_.user_data = this;
  localAddr_ = SockAddr::from(local());
  remoteAddr_ = SockAddr::from(remote_);
}

// ngtcp2 keeps the TLS session as a bare handle and does not free it, so both are released here,
// the connection before the session it refers to. Either may be null when an init method failed
// early.
ConnectionImpl::~ConnectionImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

udp::endpoint ConnectionImpl::local() const { return ep_->local(); }

const asio::any_io_executor& ConnectionImpl::executor() const { return ep_->ex_; }

// Needs conn_ to exist already, as the session is attached to it at the end. On failure the
// half-built session stays in tls_ and the destructor frees it.
Status ConnectionImpl::initTls(bool server) {
  // QUIC does not use the EndOfEarlyData message of TLS, hence the flag for both roles. The server
  // also turns off the automatic sending of session tickets.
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
  // libp2p authenticates both sides, so the server has to ask for a certificate; TLS servers do
  // not do so by default.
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
// Settings common to both roles. The windows under initial_max are what the peer may send at the
// start; max_window and max_stream_window cap how far ngtcp2 may grow them by itself. The
// unidirectional limits are zero, so a peer has no right to open such streams.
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
  // The client invents the server's first connection id. QUIC asks for at least 8 unpredictable
  // bytes here and allows 20 at most. The server replaces it with an id of its own choice.
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  // Our own ids must have the length kCidLen: short-header packets do not carry the length, and
  // dispatch parses them with this constant.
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
  // Zero leaves keep-alive off, so a quiet connection ends by the idle timeout.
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
  // The server has to repeat the id that the client first sent to, and the client checks it
  // against its own. A wrong value here fails the handshake.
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
  // The client goes on using the id it invented until it has seen a reply. Without this second
  // entry, a repeated or further Initial packet would miss byCid_ and dispatch would take it for a
  // new connection.
  ep_->registerCid(this, cidKey(hd.dcid.data, hd.dcid.datalen));
  return {};
}

// Called by GnuTLS during the handshake. A return of -1 makes the handshake fail, which comes back
// to onPacket as an ngtcp2 error while handshakeError_ keeps the cause. If GnuTLS has no
// certificates the chain stays empty and the tls check decides. On success peer_ holds the
// identity that handshakeCompleted tests.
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

// Feeds one datagram to ngtcp2, which runs the callbacks above before the call returns. Nothing is
// written here: the connection is marked dirty, and the endpoint calls writeOut once after the
// whole batch of datagrams, so ten packets in a batch do not cause ten rounds of writing.
void ConnectionImpl::onPacket(const uint8_t* data, size_t len, const udp::endpoint& from) {
  if (closed_) return;
  // terminate makes the endpoint drop its reference, so this one keeps the object valid to the end
  // of the call.
  auto self = shared_from_this();
  SockAddr fromAddr = SockAddr::from(from);
  ngtcp2_path path{localAddr_.addr(), fromAddr.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, timestamp());
  if (rv != 0) {
    switch (rv) {
      // The peer has closed. QUIC forbids sending in the draining state, so no close packet goes
      // out, here or when ngtcp2 asks to drop the connection silently.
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

// Posts one writeOut however often it is called before that runs. Posting also matters because
// consumed is reached from recvStreamData, inside ngtcp2_conn_read_pkt, where writing packets must
// not start.
void ConnectionImpl::scheduleFlush() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  asio::post(ep_->ex_, [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->writeOut();
  });
}

// Puts a stream into the send queue at most once, guarded by queued_. The lookup in streams_ turns
// the raw pointer into an owning one and turns away a stream that has left the map.
void ConnectionImpl::enqueueSend(StreamImpl* s) {
  if (s->queued_ || !s->hasPending()) return;
  auto it = streams_.find(s->id());
  if (it == streams_.end()) return;
  s->queued_ = true;
  sendQueue_.push_back(it->second);
}

// Returns flow-control credit for n bytes that were read. QUIC counts them twice, per stream and
// per connection, so both limits move by n. The flush carries the new limits to the peer, which
// may be stalled waiting for them.
void ConnectionImpl::consumed(int64_t streamId, size_t n) {
  if (closed_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, streamId, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  scheduleFlush();
}

// Lets ngtcp2 build packets into the endpoint's shared txbuf_ and sends runs of them as batches.
// It stops when ngtcp2 has nothing to send, when the socket is full or when the packet budget is
// spent. While waitingForSocket_ is set it does nothing; the endpoint clears the flag and calls
// again when the socket is writable.
void ConnectionImpl::writeOut() {
  if (closed_ || waitingForSocket_) return;
  auto self = shared_from_this();
  // ngtcp2 already counts these bytes as sent, so they go out before new packets are built. They
  // keep their own copy because other connections reuse txbuf_ in the meantime.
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
    // With this flag ngtcp2 may answer NGTCP2_ERR_WRITE_MORE instead of closing a packet that has
    // room left, so small pieces of several streams can share one packet.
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
      // The stream cannot send now, or not any more. Leaving the queue lets the others go on;
      // extendMaxStreamData brings it back when its window grows.
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->queued_ = false;
        sendQueue_.pop_front();
        continue;
      }
      // The data was taken but the packet is still open. txlen stays as it is, because the next
      // call has to continue in the same buffer.
      if (s && n == NGTCP2_ERR_WRITE_MORE) {
        // The end of stream counts as sent only if ngtcp2 took the whole offer. With 3000 bytes
        // offered and 1200 taken, it is still owed and is offered again with the rest.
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
    // Zero means that there is nothing to send, or that congestion control or pacing does not
    // allow it now.
    if (n == 0) break;
    packets++;
    size_t len = static_cast<size_t>(n);
    udp::endpoint to = endpointOf(ps.path.remote);
    // Example with a segment of 1200: packets of 1200, 1200 and 700 bytes to one address make a
    // batch of 3100, and the short third one sends it off. A packet longer than the first, or for
    // another address, takes the last branch.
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
      // The packet was written behind the old batch, while a batch is sent from the start of
      // txbuf_.
      std::copy(packet.begin(), packet.end(), ep_->txbuf_.begin());
      segment = len;
      txTo = to;
      txlen = len;
    }
  }
  flushTx();
  // Tells the pacer when this burst went out. It comes before armTimer because the pacing time is
  // part of the expiry read there.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

// Example: with a wake-up set for 50 ms, a new expiry of 80 ms changes nothing; the timer fires at
// 50, finds little to do, and writeOut arms it for 80. A new expiry of 30 ms replaces the wait,
// and the old handler ends with an error code that it ignores. UINT64_MAX in timerAt_ means that
// no wake-up is set.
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
  // The wake-up is used up. Left in place, the old time would make armTimer believe that one is
  // still set, and the connection would get no further timers.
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

// The single way to a closed connection while the event loop runs; later calls return at once, so
// the first reason wins. It sends the close packet if asked, fails the streams, wakes the waiting
// coroutines, removes the ids from the endpoint and gives up the endpoint's reference last.
void ConnectionImpl::terminate(Error reason, bool sendClose) {
  if (closed_) return;
  auto self = shared_from_this();
  if (sendClose && conn_ && !ngtcp2_conn_is_in_draining_period(conn_) &&
      !ngtcp2_conn_is_in_closing_period(conn_)) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    // A TLS alert says most about a failed handshake, so it goes first. Otherwise kProtocol
    // becomes a transport error, and other kinds, such as kDenied, application error 0.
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
  // Set before the streams and signals are touched, so that coroutines woken below see closed_ and
  // return closeReason_. closedFlag_ is what the public handle reads without a hop onto the
  // strand.
  closed_ = true;
  closedFlag_ = true;
  closeReason_ = std::move(reason);
  if (onClosed_) {
    // Posted, because terminate may run deep inside packet handling and the host's callback may do
    // as it likes.
    asio::post(ep_->ex_, [cb = std::move(onClosed_), why = closeReason_] { cb(why); });
    onClosed_ = nullptr;
  }
  timer_.cancel();
  for (auto& [id, s] : streams_) s->onConnectionClosed();
  streams_.clear();
  noteStreams();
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

// Teardown for when the event loop has ended: no packet, no posted callback, no signal. It drops
// the references that the connection holds, and leaves the endpoint's maps to
// EndpointImpl::release.
void ConnectionImpl::release() {
  closed_ = true;
  closedFlag_ = true;
  onClosed_ = nullptr;
  streams_.clear();
  noteStreams();
  incoming_.clear();
  sendQueue_.clear();
  cids_.clear();
}

// Publishes a sorted copy of the stream ids for readers on other threads, since streams_ itself
// has no lock. It must follow each change to streams_. The list is built before the lock is taken,
// so the lock is held briefly.
void ConnectionImpl::noteStreams() {
  std::vector<std::uint64_t> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, s] : streams_) ids.push_back(static_cast<std::uint64_t>(id));
  std::sort(ids.begin(), ids.end());
  std::lock_guard lock(idsMu_);
  ids_ = std::move(ids);
  streamCount_ = ids_.size();
}

void ConnectionImpl::closeStreamState(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // This copy keeps the stream alive after the erase, for the call below.
  auto s = it->second;
  streams_.erase(it);
  noteStreams();
  s->onClosedByStack();
}

// Turns a deadline into a notify on sig, so that a waiting coroutine wakes and compares the clock
// itself. sig must belong to this connection, as self is what keeps the reference valid. The
// caller has to hold the returned timer: destroying it cancels the wait.
std::shared_ptr<asio::steady_timer> ConnectionImpl::wakeAt(Signal& sig,
                                                           Clock::time_point deadline) {
  if (deadline == kNoDeadline) return nullptr;
  auto t = std::make_shared<asio::steady_timer>(ep_->ex_, deadline);
  t->async_wait([&sig, self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) sig.notify();
  });
  return t;
}

// Tries to open a stream, and sleeps on creditSig_ while the peer's limit is used up. A wake-up
// may mean new credit, the deadline or a closed connection, so the loop checks them again from the
// top. Credit is tried before the deadline, so a stream that can open at once does so even if the
// deadline has passed.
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
      noteStreams();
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

// Waits for established_, which Callbacks sets, or for the connection to close. closed_ is tested
// first, so a failed handshake yields its own reason and not a timeout.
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

// Takes effect once. The callback is posted if the connection has already closed; otherwise
// terminate delivers it. The spawned loop hands over the incoming streams, including those queued
// before start, and ends when acceptStream fails, which terminate brings about by raising
// incomingSig_.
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

}  // namespace libp2p::quic::detail
