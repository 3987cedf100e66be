/*
 * Runs the listener's side of both handshake versions and of the standing permission requests,
 * with one coroutine per stream. Each handler reads one JSON message under a deadline and has the
 * decision made on a blocking pool, so the network executor is never held up by it. When that
 * first decision gives no answer, the coroutine waits for the owner's queue and decides a second
 * time with the owner's reply. The decider and the permit service are shared, but the pool and the
 * queue are held by reference and plain pointer, so both must outlive the registered handlers.
 */
#include "client/authnet/auth_streams.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/access/decisions.h"
#include "client/authnet/stream_json.h"

namespace zv::authnet {

namespace asio = boost::asio;
using libp2p::StreamPtr;
using libp2p::Task;

namespace {

// Leaves both fields empty when the stream has no connection any more.
access::AuthStreamInfo infoOf(const StreamPtr& s) {
  access::AuthStreamInfo info;
  if (auto c = s->connection()) {
    info.remotePeer = c->remotePeer().toBase58();
    info.remoteAddr = c->remoteAddr().toString();
  }
  return info;
}

// Sets one absolute time for the whole stream. It is not renewed later, so reading, the owner's
// thinking time and writing the answer all share it.
void armDeadline(const StreamPtr& s) {
  s->setDeadline(libp2p::Clock::now() + kListenerStreamDeadline);
}

// Decides off the executor (asking the owner in between when the decision needs it), then
// writes the answer.
Task<void> decideAndAnswer(StreamPtr s, std::shared_ptr<const access::AuthDecider> decider,
                           BlockingPool& pool, approvals::ApprovalQueues* owner,
                           access::AuthStreamInfo info, access::ProvenUser user,
                           access::AuthExtras extras) {
  auto ex = co_await asio::this_coro::executor;
  // Started only after the proof has been read: streamGone reads from the same stream and would
  // otherwise take bytes that belong to the proof.
  info.gone = streamGone(ex, s);
  // Captures copies, because the job runs on a pool thread and should not depend on this
  // coroutine's locals.
  std::function<access::AuthDecider::Step()> first = [decider, info, user, extras] {
    return decider->decide(info, user, extras);
  };
  auto step = co_await offload<access::AuthDecider::Step>(pool, std::move(first));
  access::AuthResult result;
  if (step.result) {
    result = std::move(*step.result);
  } else {
    // Stays at its default when there is no owner queue, and decideApproved still produces the
    // result to send.
    access::Approval answer;
    // Passing gone lets the queue drop the request when the dialer leaves, so the owner is not
    // left with a question nobody waits for.
    if (owner) answer = co_await owner->awaitApproval(user.userId, step.askAs, info.gone);
    std::function<access::AuthResult()> second = [decider, info, user, extras, answer] {
      return decider->decideApproved(info, user, extras, answer);
    };
    result = co_await offload<access::AuthResult>(pool, std::move(second));
  }
  // A failed write is ignored here and in the handlers, since the stream is closed next either
  // way.
  std::string wire = access::encodeResult(result);
  (void)co_await writeText(*s, std::move(wire));
}

}  // namespace

// Returns a context that is cancelled once the other side ends the stream or sends something
// unexpected. The detached coroutine holds its own references to the stream and the context, so
// the caller may drop both.
ContextPtr streamGone(const asio::any_io_executor& ex, StreamPtr s) {
  auto gone = Context::root()->child();
  asio::co_spawn(
      ex,
      [](StreamPtr s, ContextPtr gone) -> Task<void> {
        // The line feed that ends the proof may still be unread; blanks do not count as the
        // dialer doing anything. Anything else, the end of the stream or an error does.
        std::array<std::uint8_t, 16> buf{};
        // A read of "\n" is blank and the loop goes on; a read of "\n{" is not, and ends it.
        for (;;) {
          auto n = co_await s->readSome(buf);
          if (!n || *n == 0) break;
          bool blank = true;
          for (std::size_t i = 0; i < *n; ++i) {
            const auto c = buf[i];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') blank = false;
          }
          if (!blank) break;
        }
        // Also reached after a normal answer, once the stream ends; by then the wait for the owner
        // is over.
        gone->cancel("the asking stream ended");
      }(s, gone),
      asio::detached);
  return gone;
}

// The challenge version: the listener speaks first, and the proof is checked against the nonce
// kept in this coroutine, so each nonce serves one stream.
Task<void> handleAuthStream(StreamPtr s, std::shared_ptr<const access::AuthDecider> decider,
                            BlockingPool& pool, approvals::ApprovalQueues* owner) {
  auto info = infoOf(s);
  auto nonce = access::newAuthNonce();
  if (!nonce) {
    s->close();
    co_return;
  }
  armDeadline(s);
  std::string challenge = access::encodeChallenge({nonce->text});
  if (!co_await writeText(*s, std::move(challenge))) {
    s->close();
    co_return;
  }
  auto text = co_await readJsonValue(*s);
  // Folds a failed read into the same error as a failed decode. Either way the stream is closed
  // without a result.
  auto proof = text ? access::decodeProof(*text) : Result<access::AuthProof>(text.error());
  if (!proof) {
    s->close();
    co_return;
  }
  access::ProvenUser user;
  // checkProof returns a refusal or fills in user, so user may be used only in the else branch.
  if (auto refusal = decider->checkProof(info, nonce->bytes, *proof, user)) {
    std::string wire = access::encodeResult(*refusal);
    (void)co_await writeText(*s, std::move(wire));
  } else {
    co_await decideAndAnswer(s, decider, pool, owner, info, user, proof->extras);
  }
  s->close();
}

// The statement version: the dialer speaks first and nothing is sent before its statement arrives.
// selfPeer is this listener's id, which checkAssert needs because the statement names its
// listener.
Task<void> handleAuthStreamV2(StreamPtr s, std::shared_ptr<const access::AuthDecider> decider,
                              BlockingPool& pool, approvals::ApprovalQueues* owner,
                              std::string selfPeer) {
  auto info = infoOf(s);
  armDeadline(s);
  auto text = co_await readJsonValue(*s);
  auto statement = text ? access::decodeAssert(*text) : Result<access::AuthAssert>(text.error());
  if (!statement) {
    s->close();
    co_return;
  }
  access::ProvenUser user;
  if (auto refusal = decider->checkAssert(info, selfPeer, *statement, user)) {
    std::string wire = access::encodeResult(*refusal);
    (void)co_await writeText(*s, std::move(wire));
  } else {
    co_await decideAndAnswer(s, decider, pool, owner, info, user, statement->extras);
  }
  s->close();
}

Task<void> handlePermitStream(StreamPtr s, std::shared_ptr<const access::PermitService> permits,
                              BlockingPool& pool, approvals::ApprovalQueues* owner) {
  const auto info = infoOf(s);
  // Comes before anything is read, so a connection that is not accepted gets its refusal whatever
  // it sent.
  if (auto refusal = permits->rejectConn(info.remotePeer)) {
    std::string wire = access::encodePermitResponse(*refusal);
    (void)co_await writeText(*s, std::move(wire));
    s->close();
    co_return;
  }
  armDeadline(s);
  auto text = co_await readJsonValue(*s);
  std::string request = text ? *text : std::string();
  // A failed read is still answered, unlike in the handshakes. The service is handed "-", which is
  // not valid JSON, so it cannot be taken for a real request.
  std::function<access::PermitStep()> first = [permits, peer = info.remotePeer, request,
                                               readOk = text.ok()] {
    return permits->answer(peer, readOk ? std::string_view(request) : std::string_view("-"));
  };
  auto step = co_await offload<access::PermitStep>(pool, std::move(first));
  access::PermitResponse answer;
  if (step.answer) {
    answer = std::move(*step.answer);
  } else {
    // Without an owner queue the default answer goes to answerOwner, so the asker still gets a
    // reply.
    approvals::PermitAnswer granted;
    if (owner) {
      granted = co_await owner->askPermit(step.ask.userId, step.ask.label, step.ask.capability,
                                          step.ask.note);
    }
    std::function<access::PermitResponse()> second = [permits, ask = step.ask, granted] {
      // Passes on both whether the owner agreed and whether that was stored, as the two can
      // differ.
      return permits->answerOwner(ask, granted.granted, granted.stored);
    };
    answer = co_await offload<access::PermitResponse>(pool, std::move(second));
  }
  std::string wire = access::encodePermitResponse(answer);
  (void)co_await writeText(*s, std::move(wire));
  s->close();
}

// The peer id is turned into text once, when the rows are built, and copied into the handler; self
// need not outlive this call.
std::vector<p2p::StreamRow> authStreamRows(std::shared_ptr<const access::AuthDecider> decider,
                                           const libp2p::PeerId& self, BlockingPool& pool,
                                           approvals::ApprovalQueues* owner) {
  // A dialer's relay paths prove themselves over the relayed connection they have.
  return {
      {std::string(access::kAuthProtocolV1),
       {.allowLimited = true},
       [decider, &pool, owner](StreamPtr s) {
         return handleAuthStream(std::move(s), decider, pool, owner);
       }},
      {std::string(access::kAuthProtocolV2),
       {.allowLimited = true},
       [decider, &pool, owner, self = self.toBase58()](StreamPtr s) {
         return handleAuthStreamV2(std::move(s), decider, pool, owner, self);
       }},
  };
}

// Takes the default stream options, while the handshake rows set allowLimited explicitly.
p2p::StreamRow permitStreamRow(std::shared_ptr<const access::PermitService> permits,
                               BlockingPool& pool, approvals::ApprovalQueues* owner) {
  return {std::string(access::kPermitProtocol), {}, [permits, &pool, owner](StreamPtr s) {
            return handlePermitStream(std::move(s), permits, pool, owner);
          }};
}

void registerAuthHandlers(libp2p::Host& host, std::shared_ptr<const access::AuthDecider> decider,
                          BlockingPool& pool, approvals::ApprovalQueues* owner) {
  p2p::installRows(host, authStreamRows(std::move(decider), host.id(), pool, owner));
}

void registerPermitHandler(libp2p::Host& host, std::shared_ptr<const access::PermitService> permits,
                           BlockingPool& pool, approvals::ApprovalQueues* owner) {
  p2p::installRows(host, {permitStreamRow(std::move(permits), pool, owner)});
}

}  // namespace zv::authnet
