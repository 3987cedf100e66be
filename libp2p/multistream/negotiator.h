// multistream-select 1.0 as byte-level state machines, with no socket in sight: the caller
// moves bytes between its stream and feed()/toSend()/sent().
//
// Every message is <uvarint length><text>"\n"; the length counts the newline and is at
// most kMaxMessageSize. Both sides start with the header "/multistream/1.0.0".
//
// DialerNegotiator proposes protocols in order of preference. Its first output is the
// header and the first protocol in one write (pipelined). "na" moves to the next protocol;
// an echo of the proposal agrees on it. When every proposal was refused, feed() fails with
// kUnsupported "failed to negotiate protocol: protocol not supported".
//
// ListenerNegotiator answers proposals from a predicate of supported protocols: echo when
// supported, "na" otherwise; "ls" is answered with the list of protocols when a lister is
// given (else "na"). Its header is queued at construction.
//
// feed() consumes whole messages only: a message cut short is left unconsumed and must be
// fed again with the bytes that follow it. It stops at the end of the message that finishes
// the negotiation: bytes after it belong to the agreed protocol and stay with the caller.
// A negotiator is used by one task at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::size_t kMaxMessageSize = 1024;
// Proposals a listener answers before it gives up on a dialer.
inline constexpr std::size_t kMaxListenerRounds = 64;

struct FeedResult {
  std::size_t consumed = 0;  // bytes of the input used
  bool done = false;         // negotiation finished: agreed() is set
};

// Appends one framed message (<varint length><text>\n).
void appendMessage(Bytes& out, std::string_view text);

namespace detail {

// What both sides share: the bytes queued for the peer and the agreed protocol.
class NegotiatorBase {
 public:
  // The queued bytes not yet reported as sent.
  [[nodiscard]] BytesView toSend() const;
  // Reports that the first n bytes of toSend() went out.
  void sent(std::size_t n);

  bool done() const { return agreed_.has_value(); }
  std::optional<std::string_view> agreed() const;

 protected:
  // The text of the next whole message after the peer's header, its bytes added to
  // r.consumed; nullopt while `wire` holds no whole message past r.consumed. The header
  // itself is checked and passed over here.
  zv::Result<std::optional<std::string_view>> nextMessage(BytesView wire, FeedResult& r);

  std::optional<std::string> agreed_;
  Bytes out_;

 private:
  bool headerSeen_ = false;
  std::size_t outSent_ = 0;
};

}  // namespace detail

class DialerNegotiator : public detail::NegotiatorBase {
 public:
  // `preferences` in order of preference; must not be empty and each protocol must be a
  // valid message (otherwise the first feed() fails with kInvalid).
  explicit DialerNegotiator(std::vector<std::string> preferences);

  // Errors: kProtocol (bad message, wrong header, unexpected answer), kTooLarge,
  // kUnsupported "failed to negotiate protocol: protocol not supported".
  [[nodiscard]] zv::Result<FeedResult> feed(BytesView wire);

 private:
  std::vector<std::string> prefs_;
  std::size_t next_ = 0;  // index of the proposal awaiting an answer
};

class ListenerNegotiator : public detail::NegotiatorBase {
 public:
  using Supported = std::function<bool(std::string_view protocol)>;
  using Lister = std::function<std::vector<std::string>()>;

  explicit ListenerNegotiator(Supported supported, Lister lister = {});

  // Errors: kProtocol, kTooLarge, kDenied when the dialer made kMaxListenerRounds
  // proposals without agreement.
  [[nodiscard]] zv::Result<FeedResult> feed(BytesView wire);

 private:
  Supported supported_;
  Lister lister_;
  std::size_t rounds_ = 0;
};

}  // namespace libp2p::multistream
