/*
 * Turns a raw pipe into a multiplexed connection: upgradePipe() arms a watch, lets secure() agree
 * on Noise, run the handshake and agree on yamux, and passes the session and leftover bytes to
 * makeConnection(). The steps share one Channel, which carries raw bytes until secure() sets its
 * cipher pointers. One read can bring bytes that belong to the next step, so each step leaves what
 * it did not use in the channel. The watch ends a stalled upgrade by closing the pipe, which makes
 * the pending read or write fail.
 */
#include "libp2p/transport/upgrade.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "libp2p/multistream/negotiator.h"
#include "libp2p/noise/handshake.h"
#include "libp2p/transport/muxed_connection.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;

// Bytes we hold while waiting for one negotiation message or one handshake frame.
constexpr std::size_t kMaxPending = noise::kFrameHeaderSize + noise::kMaxFrameSize + 4096;
constexpr std::size_t kReadSize = 16 * 1024;

class NoiseCipher final : public FrameCipher {
 public:
  NoiseCipher(noise::Encryptor e, noise::Decryptor d) : enc_(std::move(e)), dec_(std::move(d)) {}
  std::size_t sealedSize(std::size_t plainSize) const override {
    return noise::sealedSize(plainSize);
  }
  zv::Status seal(BytesView plain, std::uint8_t* out) override {
    return enc_.encryptTo(plain, out);
  }
  zv::Result<std::size_t> open(std::span<std::uint8_t> wire,
                               std::vector<BytesView>& plains) override {
    return dec_.decryptInPlace(wire, plains);
  }
  // Adds up complete frames without decrypting: with records of 100 and 50 bytes and 10 bytes of a
  // third, it returns 150.
  std::size_t completeRecords(BytesView wire) const override {
    std::size_t used = 0;
    while (auto f = noise::nextFrame(wire.subspan(used))) used += f->consumed;
    return used;
  }
  std::size_t maxRecordSize() const override {
    return noise::kFrameHeaderSize + noise::kMaxFrameSize;
  }

 private:
  noise::Encryptor enc_;
  noise::Decryptor dec_;
};

// The pipe during the upgrade: raw bytes first, then Noise transport messages.
struct Channel {
  Pipe& pipe;
  Bytes raw;    // received and not yet used (before encryption starts)
  Bytes plain;  // decrypted and not yet used (after)
  // Both are null until the handshake is done, then point into the session held by secure(), which
  // must not move while the channel is in use.
  noise::Encryptor* enc = nullptr;
  noise::Decryptor* dec = nullptr;

  Bytes& pending() { return dec ? plain : raw; }

  Task<zv::Status> send(BytesView b) {
    if (!enc) co_return co_await pipe.write(b);
    Bytes wire;
    auto st = enc->encrypt(b, wire);
    if (!st) co_return st;
    co_return co_await pipe.write(wire);
  }

  Task<zv::Status> receiveMore() {
    // Checked before the read, so a buffer can end up to kReadSize above the limit. Without it, a
    // message that never completes would grow the buffer on and on.
    if (pending().size() > kMaxPending) {
      co_return zv::makeError(zv::Errc::kTooLarge, "handshake message too large");
    }
    std::uint8_t buf[kReadSize];
    auto n = co_await pipe.readSome(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0)
      co_return zv::makeError(zv::Errc::kClosed, "connection closed during the handshake");
    if (!dec) {
      raw.insert(raw.end(), buf, buf + *n);
      co_return zv::okStatus();
    }
    co_return dec->decrypt(BytesView(buf, *n), plain);
  }
};

// Drives either side of multistream-select: send what is queued, stop if agreed, feed what has
// arrived, and read from the pipe only when the input on hand gets no further.
template <class Negotiator>
Task<zv::Result<std::string>> negotiate(Channel& ch, Negotiator& neg) {
  for (;;) {
    auto out = neg.toSend();
    if (!out.empty()) {
      Bytes copy(out.begin(), out.end());
      neg.sent(copy.size());
      auto st = co_await ch.send(copy);
      if (!st) co_return std::move(st).error();
    }
    // Checked after sending, so the last answer is written to the pipe before this side moves on.
    if (neg.done()) co_return std::string(*neg.agreed());
    auto& in = ch.pending();
    if (!in.empty()) {
      auto r = neg.feed(in);
      if (!r) co_return std::move(r).error();
      in.erase(in.begin(), in.begin() + std::ptrdiff_t(r->consumed));
      if (r->consumed > 0) continue;
    }
    auto st = co_await ch.receiveMore();
    if (!st) co_return std::move(st).error();
  }
}

Task<zv::Result<std::string>> negotiateAs(Channel& ch, bool initiator, std::string_view protocol) {
  if (initiator) {
    multistream::DialerNegotiator neg({std::string(protocol)});
    co_return co_await negotiate(ch, neg);
  }
  multistream::ListenerNegotiator neg([protocol](std::string_view p) { return p == protocol; });
  co_return co_await negotiate(ch, neg);
}

Task<zv::Result<noise::Session>> noiseHandshake(Channel& ch, const UpgradeParams& p) {
  noise::HandshakeOptions o;
  o.identity = p.identity;
  o.expectedPeer = p.expectedPeer;
  // No stream muxers in the handshake extensions: peers that see them there skip the
  // muxer negotiation, and we always negotiate the muxer with multistream-select.
  auto hs = noise::Handshake::create(
      p.initiator ? noise::Role::kInitiator : noise::Role::kResponder, std::move(o));
  if (!hs) co_return std::move(hs).error();
  while (!hs->complete()) {
    if (hs->wantsWrite()) {
      auto msg = hs->writeMessage();
      if (!msg) co_return std::move(msg).error();
      Bytes frame;
      noise::appendFrame(frame, *msg);
      auto st = co_await ch.send(frame);
      if (!st) co_return std::move(st).error();
      continue;
    }
    // One read may bring part of a frame or more than one, so the buffer is tried before the pipe.
    // Only the frame used is erased; what follows the last handshake frame is encrypted records,
    // which secure() decrypts.
    for (;;) {
      if (auto f = noise::nextFrame(ch.raw)) {
        auto st = hs->readMessage(f->body);
        if (!st) co_return std::move(st).error();
        ch.raw.erase(ch.raw.begin(), ch.raw.begin() + std::ptrdiff_t(f->consumed));
        break;
      }
      auto st = co_await ch.receiveMore();
      if (!st) co_return std::move(st).error();
    }
  }
  co_return hs->finish();
}

// What the negotiations leave for the muxed connection.
struct Secured {
  noise::Session session;
  Bytes plain;  // muxer bytes that arrived with the end of the negotiation
};

// Security negotiation, Noise handshake and muxer negotiation, in order. On failure
// `step` names the step that failed.
Task<zv::Result<Secured>> secure(Pipe& pipe, const UpgradeParams& p, std::string_view& step) {
  Channel ch{pipe, {}, {}, nullptr, nullptr};
  step = "security negotiation";
  auto sec = co_await negotiateAs(ch, p.initiator, noise::kProtocolId);
  if (!sec) co_return std::move(sec).error();
  step = "noise handshake";
  auto session = co_await noiseHandshake(ch, p);
  if (!session) co_return std::move(session).error();

  step = "muxer negotiation";
  ch.enc = &session->encryptor;
  ch.dec = &session->decryptor;
  // Bytes that came in with the last handshake frame are transport records. They must go through
  // the decryptor before anything newly read, since Noise counts a nonce for each record and needs
  // them in order.
  if (!ch.raw.empty()) {
    auto st = ch.dec->decrypt(ch.raw, ch.plain);
    ch.raw.clear();
    if (!st) co_return std::move(st).error();
  }
  auto mux = co_await negotiateAs(ch, p.initiator, kYamuxProtocol);
  if (!mux) co_return std::move(mux).error();
  co_return Secured{std::move(*session), std::move(ch.plain)};
}

ConnectionPtr makeConnection(std::unique_ptr<Pipe> pipe, UpgradeParams& p, Secured s) {
  MuxedConnectionParams mp;
  mp.executor = p.executor;
  // Takes the wire bytes still waiting in the decryptor, which must happen before the decryptor is
  // moved into the cipher. They follow the already decrypted bytes passed as initialPlaintext.
  mp.initialWire = s.session.decryptor.takePending();
  mp.cipher =
      std::make_unique<NoiseCipher>(std::move(s.session.encryptor), std::move(s.session.decryptor));
  mp.pipe = std::move(pipe);
  // Follows the security role and not the direction, so a dial that acts as responder becomes the
  // yamux server and the two ends keep opposite roles.
  mp.role = p.initiator ? yamux::Role::kClient : yamux::Role::kServer;
  mp.muxer = p.muxer;
  mp.remotePeer = s.session.remotePeer;
  mp.remoteKey = s.session.remoteKey;
  mp.localAddr = std::move(p.localAddr);
  mp.remoteAddr = std::move(p.remoteAddr);
  mp.direction = p.direction;
  mp.limited = p.limited;
  mp.stack = {std::move(p.transport), std::string(noise::kProtocolId), std::string(kYamuxProtocol)};
  mp.initialPlaintext = std::move(s.plain);
  return makeMuxedConnection(std::move(mp));
}

}  // namespace

UpgradeParams dialedUpgrade(const TransportContext& ctx, const yamux::Config& muxer,
                            const DialOptions& o, Multiaddr local, Multiaddr remote) {
  UpgradeParams up;
  up.executor = ctx.executor;
  up.identity = ctx.identity;
  up.muxer = muxer;
  // A dial starts the handshake unless the caller says otherwise, as is needed when both sides
  // dial each other at once and one must answer.
  up.initiator = o.securityInitiator.value_or(true);
  up.direction = Direction::kOutbound;
  if (!o.expectedPeer.empty()) up.expectedPeer = o.expectedPeer;
  up.localAddr = std::move(local);
  up.remoteAddr = std::move(remote);
  up.deadline = o.deadline;
  up.cancel = o.cancel;
  return up;
}

UpgradeParams acceptedUpgrade(const TransportContext& ctx, const yamux::Config& muxer,
                              Clock::duration handshakeTimeout, Multiaddr local, Multiaddr remote) {
  UpgradeParams up;
  up.executor = ctx.executor;
  up.identity = ctx.identity;
  up.muxer = muxer;
  up.initiator = false;
  up.direction = Direction::kInbound;
  up.localAddr = std::move(local);
  up.remoteAddr = std::move(remote);
  // One time limit, counted from now, covers the negotiations and the handshake together.
  up.deadline = Clock::now() + handshakeTimeout;
  return up;
}

// Merges the peer named by an address into the options: no name leaves them unchanged, a name
// fills an empty expectedPeer, and a name that differs from a set one gives kInvalid.
zv::Status takePeerOfAddr(const Multiaddr& addr, const std::optional<PeerId>& named,
                          DialOptions& o) {
  if (!named) return {};
  if (!o.expectedPeer.empty() && *named != o.expectedPeer) {
    return zv::makeError(zv::Errc::kInvalid, "address is for another peer: " + addr.toString());
  }
  o.expectedPeer = *named;
  return {};
}

namespace {

// Closes the pipe when the deadline passes or the cancel signal fires, as long as the
// handshake still owns it. Touched only on the handshake's executor.
struct HandshakeWatch : std::enable_shared_from_this<HandshakeWatch> {
  HandshakeWatch(asio::any_io_executor ex, Pipe* pipe) : ex(ex), pipe(pipe), timer(ex) {}

  static std::shared_ptr<HandshakeWatch> arm(asio::any_io_executor ex, Pipe* pipe,
                                             const UpgradeParams& p) {
    auto w = std::make_shared<HandshakeWatch>(ex, pipe);
    if (p.deadline != kNoDeadline) {
      w->timer.expires_at(p.deadline);
      // The handler holds the watch, so the watch stays alive until the timer fires or is
      // cancelled.
      w->timer.async_wait([w](boost::system::error_code ec) {
        // `finished` covers a handler that was already queued when disarm() cancelled the timer;
        // by then the pipe may belong to the connection.
        if (ec || w->finished) return;
        w->fired = true;
        w->pipe->close();
      });
    }
    if (p.cancel) {
      // The watch owns this registration, so a strong pointer in the callback would form a cycle
      // until disarm() ran.
      std::weak_ptr<HandshakeWatch> weak = w;
      w->reg = p.cancel->onCancel([weak, ex] {
        asio::post(ex, [weak] {
          auto w = weak.lock();
          if (!w || w->finished) return;
          w->cancelled = true;
          w->pipe->close();
        });
      });
    }
    return w;
  }

  void disarm() {
    finished = true;
    timer.cancel();
    reg.reset();
  }

  asio::any_io_executor ex;
  Pipe* pipe;
  asio::steady_timer timer;
  zv::Context::Registration reg;
  bool finished = false;
  bool fired = false;
  bool cancelled = false;
};

}  // namespace

// Only the watch lives here; the steps run in secure() and the connection is built by a
// plain function. Written as one coroutine, GCC 12 reported -Wmismatched-new-delete for its
// frame (allocated and freed by Asio's frame allocator); split this way it does not.
Task<zv::Result<ConnectionPtr>> upgradePipe(std::unique_ptr<Pipe> pipe, UpgradeParams p) {
  auto watch = HandshakeWatch::arm(co_await asio::this_coro::executor, pipe.get(), p);
  std::string_view step;
  auto secured = co_await secure(*pipe, p, step);
  // Must come before the pipe is moved or destroyed, since the watch holds a plain pointer to it.
  watch->disarm();
  // Checked even when secure() succeeded, because the watch may have closed the pipe just as the
  // last step ended. The flags also go before the step's own error, which would only tell that the
  // pipe was closed.
  if (watch->fired || watch->cancelled) {
    pipe->close();
    auto why = watch->fired ? zv::makeError(zv::Errc::kTimeout, "handshake timed out")
                            : zv::makeError(zv::Errc::kCancelled, "handshake cancelled");
    co_return zv::wrap(std::move(why), secured ? "upgrade" : step);
  }
  if (!secured) {
    pipe->close();
    co_return zv::wrap(std::move(secured).error(), step);
  }
  co_return makeConnection(std::move(pipe), p, std::move(*secured));
}

}  // namespace libp2p
