/*
 * Proves this machine's identity to a listener before opening a stream to it. openPathStream calls
 * ensureAuthed unless the first protocol is exempt; ensureAuthed answers from a cache keyed by
 * path and peer, or runs one authRoundTrip and turns its outcome into a status, log lines and
 * notices. Refusals and successes are cached, while a cancelled wait or a failed negotiation is
 * not, so the next call tries again. The notify function and the invite code with its target each
 * have a mutex, released before any callback runs.
 */
#include "client/authnet/auth_dialer.h"

// GCC 12 reports -Wmismatched-new-delete for the frame of authRoundTrip: it pairs Asio's
// frame deallocation with an aligned_alloc it inlined from elsewhere. The frame is allocated
// and freed by Asio's own matching pair (the tests run this code under the allocator's checks).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/access/invite_code.h"
#include "client/access/machine_kind.h"
#include "client/authnet/stream_json.h"
#include "core/asio/sleep.h"
#include "core/proclog/proclog.h"
#include "core/text/space.h"

namespace zv::authnet {

namespace asio = boost::asio;
using libp2p::StreamPtr;
using libp2p::Task;

namespace {

// Applied twice, once to opening the stream and once more, started afresh, to sending the
// statement.
constexpr std::chrono::seconds kIoWait{20};
// Longer than the 90 s an owner may take to answer, which leaves 20 s for the listener's reply to
// arrive even when the owner stays silent.
constexpr std::chrono::seconds kAnswerWait{110};

// Runs `then` after d unless `stop` is cancelled first.
void after(const asio::any_io_executor& ex, ContextPtr stop, std::chrono::steady_clock::duration d,
           std::function<void()> then) {
  // The values are passed as parameters, not captured, because the lambda object is gone after
  // this statement while the coroutine frame with its parameters lives on. The task is detached,
  // so cancelling `stop` is the way to end it early.
  asio::co_spawn(
      ex,
      [](ContextPtr stop, std::chrono::steady_clock::duration d,
         std::function<void()> then) -> Task<void> {
        if (co_await sleepCtx(stop, d)) then();
      }(std::move(stop), d, std::move(then)),
      asio::detached);
}

// Writes the signed statement, which names the listener and the connection it is for, so it
// cannot be passed along to another machine.
Task<Status> sendStatement(StreamPtr s, const libp2p::PrivateKey& key, std::string target,
                           std::string conn, zv::WallTime at, access::AuthExtras extras) {
  // `key` is a reference held across suspension, so its owner must outlive this coroutine. The
  // time `at` is part of what gets signed.
  auto statement = access::signAuthAssert(key, target, conn, at, std::move(extras));
  if (!statement) co_return std::move(statement).error();
  std::string wire = access::encodeAssert(*statement);
  auto w = co_await writeText(*s, std::move(wire));
  if (!w) co_return wrap(std::move(w).error(), "send auth proof");
  co_return Status{};
}

// This machine's host name; empty when it cannot be read.
std::string hostName() {
  char buf[256] = {};
  // Keeping the last byte out of the call leaves a terminating zero even if the name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

AuthDialer::AuthDialer(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : zv::systemClock()),
      os_(opts_.os.empty() ? access::describeOS() : opts_.os),
      cache_(clock_) {}

void AuthDialer::log(const std::string& line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    proclog::Log(line);
  }
}

void AuthDialer::emitAuth(const std::string& event, const std::string& label,
                          const std::string& detail) const {
  // The function is copied and called without the lock, so a callback may itself call
  // setAuthNotify without a deadlock. A call already under way can still reach the function that
  // was just replaced.
  NotifyFn fn;
  {
    std::lock_guard lock(notifyMu_);
    fn = notify_;
  }
  if (fn) fn(event, label, detail);
}

void AuthDialer::setAuthNotify(NotifyFn fn) {
  std::lock_guard lock(notifyMu_);
  notify_ = std::move(fn);
}

std::string AuthDialer::userId() const {
  if (!opts_.identity) return {};
  return libp2p::PeerId::fromPublicKey(opts_.identity->publicKey()).toBase58();
}

void AuthDialer::setEnrolCode(std::string_view pasted, std::string forListener) {
  // Invites and codes never contain blanks; pasting often brings some along.
  std::string clean;
  // Blanks go first so that the key is taken from the joined text: "ab cd" becomes "abcd", and the
  // change from 5 to 4 characters triggers the log line.
  for (char c : pasted) {
    if (!text::isAsciiSpace(c)) clean.push_back(c);
  }
  if (clean.size() != pasted.size()) log("[auth] removed blanks from the pasted invite");
  // An invite code is presented by its key.
  clean = access::presentedInviteKey(clean);
  std::lock_guard lock(enrolMu_);
  enrolCode_ = std::move(clean);
  // Tests enrolCode_ because `clean` has been moved from. An empty code clears the target too, so
  // pasting nothing withdraws the invite.
  enrolTarget_ = enrolCode_.empty() ? std::string() : std::move(forListener);
}

std::string AuthDialer::enrolCode() const {
  std::lock_guard lock(enrolMu_);
  return enrolCode_;
}

std::string AuthDialer::enrolCodeFor(const std::string& listener) const {
  std::lock_guard lock(enrolMu_);
  // Without the first test an empty listener name would match an empty target. A code set without
  // a listener is therefore not offered to anyone.
  if (enrolTarget_.empty() || enrolTarget_ != listener) return {};
  return enrolCode_;
}

void AuthDialer::dropEnrolCode(const std::string& reason) {
  {
    std::lock_guard lock(enrolMu_);
    // Of two round trips that both report the invite as used, the second finds it empty and
    // returns, so the log line and the save happen once. Both come after the lock is released,
    // which lets persistPrefs read enrolCode().
    if (enrolCode_.empty()) return;
    enrolCode_.clear();
    enrolTarget_.clear();
  }
  log(fmt::format("[auth] the invite has been used up ({}); it will not be offered again", reason));
  if (opts_.persistPrefs) opts_.persistPrefs();
}

bool AuthDialer::alreadyAuthed(const std::string& pathName, const libp2p::PeerId& listener) const {
  return cache_.authed(access::authCacheKey(pathName, listener.toBase58()));
}

std::string AuthDialer::authCacheNote(const std::string& pathName,
                                      const libp2p::PeerId& listener) const {
  return cache_.note(access::authCacheKey(pathName, listener.toBase58()));
}

Task<Result<RoundTrip>> AuthDialer::authRoundTrip(ContextPtr limit, AuthPath path,
                                                  libp2p::PeerId listener, std::string label) {
  // The challenge version is offered only to recognise a listener that speaks nothing newer:
  // its nonce is not bound to the listener or the connection, so a listener could pass along
  // a third machine's nonce and be admitted there as us. Such a listener is refused.
  std::vector<std::string> protocols{std::string(access::kAuthProtocolV2),
                                     std::string(access::kAuthProtocolV1)};
  libp2p::NewStreamOptions openOpts;
  openOpts.deadline = libp2p::Clock::now() + kIoWait;
  openOpts.allowLimited = path.allowLimited;
  auto opened = co_await path.host->newStream(listener, std::move(protocols), openOpts);
  if (!opened) {
    // Reported as a value and not as an error, so that ensureAuthed can tell it from a refusal and
    // leave it out of the cache.
    if (access::isProtocolUnsupported(opened.error())) {
      RoundTrip unsupported;
      unsupported.unsupported = true;
      co_return unsupported;
    }
    co_return wrap(std::move(opened).error(), "open auth stream");
  }
  StreamPtr s = *opened;
  if (s->protocol() != access::kAuthProtocolV2) {
    // The older version was negotiated, so the stream is dropped before anything is signed or
    // sent.
    s->reset();
    RoundTrip challengeOnly;
    challengeOnly.challengeOnly = true;
    co_return challengeOnly;
  }
  s->setDeadline(libp2p::Clock::now() + kIoWait);

  access::AuthExtras extras;
  extras.code = enrolCodeFor(listener.toBase58());
  extras.hostname = opts_.hostname.empty() ? hostName() : opts_.hostname;
  extras.os = os_;
  extras.wantEmailCode = opts_.wantEmailCode && opts_.wantEmailCode();
  std::string target = listener.toBase58();
  std::string conn = path.host->id().toBase58();
  const zv::WallTime at = clock_.now() + opts_.statementSkew;
  // Dereferences the identity without a check; ensureAuthed has already returned when there is
  // none.
  auto sent = co_await sendStatement(s, *opts_.identity, std::move(target), std::move(conn), at,
                                     std::move(extras));
  if (!sent) {
    s->reset();
    co_return std::move(sent).error();
  }

  s->setDeadline(libp2p::Clock::now() + kAnswerWait);
  // While the answer is awaited: a notice once the owner is evidently being asked, and a
  // reset of the stream as soon as the limit ends, which ends the wait at once.
  auto ex = co_await asio::this_coro::executor;
  // A child of `limit`, so the pending notice ends with the limit but can also be stopped alone
  // when the answer arrives, without cancelling the limit itself.
  auto done = limit->child();
  after(ex, done, opts_.waitingNotice, [this, label] { emitAuth("waiting", label, ""); });
  auto canceller = limit->onCancel([s] { s->reset(); });

  auto text = co_await readJsonValue(*s);
  // The notice is stopped first if it has not fired yet, then the cancel hook is dropped so that a
  // later end of the limit does not reset a stream that is being closed normally.
  done->cancel();
  canceller.reset();
  s->close();
  if (!text) co_return wrap(std::move(text).error(), "read auth result");
  auto result = access::decodeResult(*text);
  if (!result) co_return wrap(std::move(result).error(), "read auth result");
  RoundTrip trip;
  trip.result = std::move(*result);
  co_return trip;
}

Task<Status> AuthDialer::ensureAuthed(ContextPtr ctx, AuthPath path, libp2p::PeerId listener) {
  const std::string peer = listener.toBase58();
  std::string label = opts_.labelFor ? opts_.labelFor(peer) : std::string();
  if (text::trimAsciiSpace(label).empty()) label = peer;

  // Returned without caching, and before the cache is asked, so no listener is contacted when
  // there is no key to sign with.
  if (!opts_.identity) {
    std::string why = opts_.identityError.empty() ? "it could not be loaded" : opts_.identityError;
    co_return makeError(Errc::kUnsupported,
                        fmt::format("cannot prove this machine's identity to {}: no dialer "
                                    "identity key ({})",
                                    label, why));
  }
  const std::string key = access::authCacheKey(path.name, peer);
  // The cached status may be a success or an earlier refusal; either is returned as it is, with no
  // stream opened and no notice sent.
  if (auto cached = cache_.lookup(key)) co_return *cached;

  // Running out of time cancels this child and leaves the caller's context alone, while the
  // caller's own cancellation still reaches it. `finished` lies one level deeper so that the timer
  // can be stopped without cancelling `limit`.
  auto limit = ctx->child();
  auto finished = limit->child();
  auto ex = co_await asio::this_coro::executor;
  after(ex, finished, opts_.limit, [limit] { limit->cancel("context deadline exceeded"); });
  auto trip = co_await authRoundTrip(limit, path, listener, label);
  finished->cancel();

  if (trip && trip->challengeOnly) {
    log(
        fmt::format("[auth] {} speaks only the older challenge handshake on the {} path; not "
                    "signing its challenge, which another machine could have handed it",
                    label, path.name));
    emitAuth("denied", label, "");
    co_return cache_.cacheRefused(
        key, makeError(Errc::kUnsupported,
                       fmt::format("{} speaks only the older handshake, whose challenge does not "
                                   "name the machine asking; not proving this machine's "
                                   "identity to it (it needs an update)",
                                   label)));
  }

  if (trip && trip->unsupported) {
    log(
        fmt::format("[auth] {} answered the auth handshake as unsupported on the {} path - every "
                    "Zarvane speaks auth, so the negotiation itself failed; not sending "
                    "unauthenticated",
                    label, path.name));
    if (opts_.event) {
      opts_.event({"listener",
                   "auth",
                   "handshake.unsupported",
                   "auth negotiation reported unsupported between two Zarvane peers",
                   {{"target", peer}, {"path", path.name}}});
    }
    co_return makeError(
        Errc::kUnsupported,
        fmt::format("could not prove this machine's identity to {} over the {} path", label,
                    path.name));
  }
  if (!trip) {
    // Must come before the refusal below: the end of the limit resets the stream, which surfaces
    // here as a read error. Caching that as a refusal would turn away later calls although the
    // owner may still approve. The reason quoted is the timer's text or the caller's.
    if (limit->cancelled()) {
      co_return makeError(Errc::kCancelled, fmt::format("stopped waiting for {} to approve: {}",
                                                        label, limit->reason()));
    }
    emitAuth("denied", label, "");
    co_return cache_.cacheRefused(key, std::move(trip).error());
  }

  const access::AuthResult& r = trip->result;
  // Only the log line is special here; the refusal goes on through interpretAuthResult like any
  // other answer.
  if (!r.ok && r.err == access::kClockOffText) {
    // The listener speaks the statement version; answering with the challenge version would
    // let a refused statement downgrade the handshake. The clock has to be put right.
    log(
        fmt::format("[auth] {} will not accept our clock; not falling back to the older "
                    "handshake",
                    label));
  }
  auto verdict = access::interpretAuthResult(r, label);
  // The log line and the save depend on noteRemoved returning true; without that hook a removal is
  // handled as a plain refusal.
  if (verdict.removed && opts_.noteRemoved && opts_.noteRemoved(peer, r.err)) {
    log(fmt::format("[auth] {} has removed this device; it will not be reconnected to on its own",
                    label));
    if (opts_.persistPrefs) opts_.persistPrefs();
  }
  // Done before looking at verdict.ok, because the verdict can ask for the invite to be dropped
  // whether or not the listener let us in.
  if (verdict.dropEnrolCode) dropEnrolCode(verdict.dropReason);
  emitAuth(verdict.event, label, verdict.eventDetail);
  if (!verdict.ok) co_return cache_.cacheRefused(key, std::move(verdict.err));
  log(fmt::format("[auth] proved this machine's identity to {} over the {} path", label,
                  path.name));
  cache_.cacheAuthed(key);
  co_return Status{};
}

Task<Result<StreamPtr>> AuthDialer::openPathStream(ContextPtr ctx, AuthPath path,
                                                   libp2p::PeerId listener,
                                                   std::vector<std::string> protocols) {
  // Guards the front() call below, which is undefined on an empty list.
  if (protocols.empty()) co_return makeError(Errc::kInvalid, "no protocol to open");
  if (!access::authExempt(protocols.front())) {
    if (auto st = co_await ensureAuthed(ctx, path, listener); !st) {
      co_return std::move(st).error();
    }
  }
  // `protocols` is moved only after the proof succeeded or was not needed, since front() is read
  // above. A failed proof returns its own error and this stream is not opened.
  libp2p::NewStreamOptions openOpts;
  openOpts.allowLimited = path.allowLimited;
  auto s = co_await path.host->newStream(listener, std::move(protocols), openOpts);
  co_return s;
}

}  // namespace zv::authnet
