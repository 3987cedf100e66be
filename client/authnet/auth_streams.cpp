#include "client/authnet/auth_streams.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/access/decisions.h"
#include "client/authnet/stream_json.h"

#include <boost/asio/this_coro.hpp>

namespace zv::authnet {

namespace asio = boost::asio;
using libp2p::StreamPtr;
using libp2p::Task;

namespace {

access::AuthStreamInfo infoOf(const StreamPtr& s) {
  access::AuthStreamInfo info;
  if (auto c = s->connection()) {
    info.remotePeer = c->remotePeer().toBase58();
    info.remoteAddr = c->remoteAddr().toString();
  }
  return info;
}

void armDeadline(const StreamPtr& s) {
  s->setDeadline(libp2p::Clock::now() + kListenerStreamDeadline);
}

// Decides off the executor, then writes the answer.
Task<void> decideAndAnswer(StreamPtr s, std::shared_ptr<const access::AuthDecider> decider,
                           access::AuthStreamInfo info, access::ProvenUser user,
                           access::AuthExtras extras) {
  info.gone = streamGone(co_await asio::this_coro::executor, s);
  auto result = co_await offThread<access::AuthResult>(
      [decider, info, user, extras] { return decider->decide(info, user, extras); });
  (void)co_await writeText(*s, access::encodeResult(result));
}

}  // namespace

ContextPtr streamGone(const asio::any_io_executor& ex, StreamPtr s) {
  auto gone = Context::root()->child();
  asio::co_spawn(
      ex,
      [](StreamPtr s, ContextPtr gone) -> Task<void> {
        std::array<std::uint8_t, 1> one{};
        (void)co_await s->readSome(one);
        gone->cancel("the asking stream ended");
      }(s, gone),
      asio::detached);
  return gone;
}

Task<void> handleAuthStream(StreamPtr s, std::shared_ptr<const access::AuthDecider> decider) {
  auto info = infoOf(s);
  auto nonce = access::newAuthNonce();
  if (!nonce) {
    s->close();
    co_return;
  }
  armDeadline(s);
  if (!co_await writeText(*s, access::encodeChallenge({nonce->text}))) {
    s->close();
    co_return;
  }
  auto text = co_await readJsonValue(*s);
  auto proof = text ? access::decodeProof(*text) : Result<access::AuthProof>(text.error());
  if (!proof) {
    s->close();
    co_return;
  }
  access::ProvenUser user;
  if (auto refusal = decider->checkProof(info, nonce->bytes, *proof, user)) {
    (void)co_await writeText(*s, access::encodeResult(*refusal));
  } else {
    co_await decideAndAnswer(s, decider, info, user, proof->extras);
  }
  s->close();
}

Task<void> handleAuthStreamV2(StreamPtr s, std::shared_ptr<const access::AuthDecider> decider,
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
    (void)co_await writeText(*s, access::encodeResult(*refusal));
  } else {
    co_await decideAndAnswer(s, decider, info, user, statement->extras);
  }
  s->close();
}

Task<void> handlePermitStream(StreamPtr s, std::shared_ptr<const access::PermitService> permits) {
  const auto info = infoOf(s);
  if (auto refusal = permits->rejectConn(info.remotePeer)) {
    (void)co_await writeText(*s, access::encodePermitResponse(*refusal));
    s->close();
    co_return;
  }
  armDeadline(s);
  auto text = co_await readJsonValue(*s);
  std::string request = text ? *text : std::string();
  auto answer = co_await offThread<access::PermitResponse>(
      [permits, peer = info.remotePeer, request, readOk = text.ok()] {
        return permits->answer(peer, readOk ? std::string_view(request) : std::string_view("-"));
      });
  (void)co_await writeText(*s, access::encodePermitResponse(answer));
  s->close();
}

void registerAuthHandlers(libp2p::Host& host, std::shared_ptr<const access::AuthDecider> decider) {
  host.setStreamHandler(std::string(access::kAuthProtocolV1),
                        [decider](StreamPtr s) { return handleAuthStream(std::move(s), decider); });
  host.setStreamHandler(std::string(access::kAuthProtocolV2),
                        [decider, self = host.id().toBase58()](StreamPtr s) {
                          return handleAuthStreamV2(std::move(s), decider, self);
                        });
}

void registerPermitHandler(libp2p::Host& host,
                           std::shared_ptr<const access::PermitService> permits) {
  host.setStreamHandler(std::string(access::kPermitProtocol), [permits](StreamPtr s) {
    return handlePermitStream(std::move(s), permits);
  });
}

}  // namespace zv::authnet
