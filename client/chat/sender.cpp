#include "client/chat/sender.h"

#include <algorithm>

#include "client/chat/chat_wire.h"
#include "client/chat/route.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"
#include "libp2p/net/connection.h"

namespace zv::chat {

namespace {
SendOutcome failure(const Error& e) {
  return SendOutcome{.kind = SendOutcome::Kind::kFailed, .text = e.text};
}
}  // namespace

ChatSender::ChatSender(StreamOpener& streams, Machine& machine, State& state, const Clock& clock,
                       ChatLog log, ContextPtr stop)
    : streams_(streams),
      machine_(machine),
      state_(state),
      clock_(clock),
      log_(std::move(log)),
      stop_(std::move(stop)) {}

libp2p::Task<SendOutcome> ChatSender::sendChatLine(libp2p::PeerId peer, std::string id,
                                                   std::string text, WallTime written,
                                                   libp2p::Clock::time_point limit) {
  if (stop_ && stop_->cancelled()) {
    co_return failure(makeError(Errc::kCancelled, "this machine is stopping"));
  }
  const auto deadline = std::min(limit, libp2p::Clock::now() + kSendLimit);
  std::vector<std::string> protocols{std::string(kChatProtocol)};
  auto opened = co_await streams_.openStream(peer, kDirectionUp, std::move(protocols),
                                             kChatLimitedReason, deadline);
  if (!opened) co_return failure(opened.error());
  const libp2p::StreamPtr s = opened->stream;
  struct Closer {
    libp2p::Stream& s;
    ~Closer() { s.close(); }
  } closer{*s};
  Context::Registration onStop;
  if (stop_) onStop = stop_->onCancel([s] { s->reset(); });
  s->setDeadline(deadline);

  if (written == WallTime{}) written = clock_.now();
  auto line = chatLine(chatFromName(machine_.hostName()), std::move(text), written, id);
  if (auto st = co_await writeChatMessage(*s, line); !st) co_return failure(st.error());
  auto reply = co_await readChatMessage(*s);
  if (!reply) co_return failure(reply.error());

  if (reply->type == kTypeDenied) {
    std::string reason(text::trimSpace(reply->text));
    if (reason.empty()) reason = kRefusedWithoutReasonText;
    const auto conn = s->connection();
    logcenter::Data data{
        {"peer", peer.toBase58()},
        {"channel", opened->channel.empty() ? std::string("host") : opened->channel},
        {"identity", opened->identity},
        {"machine", machine_.ownPeerId()},
        {"refusal", reason},
        {"remote_addr", conn ? conn->remoteAddr().toString() : std::string()},
    };
    if (!opened->channel.empty() && !opened->authNote.empty())
      data["auth_cache"] = opened->authNote;
    log_.event("send.refused", "chat send refused by peer", data);
    co_return SendOutcome{.kind = SendOutcome::Kind::kRefused, .text = std::move(reason)};
  }
  if (reply->type == kTypeAck) {
    if (!id.empty()) state_.SetVia(id, describeChatRoute(*s, machine_.relayNames()));
    co_return SendOutcome{};
  }
  co_return SendOutcome{.kind = SendOutcome::Kind::kFailed,
                        .text = "unexpected chat ack " + text::goQuote(reply->type)};
}

}  // namespace zv::chat
