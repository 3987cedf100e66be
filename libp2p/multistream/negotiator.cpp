/*
 * Runs both sides of a protocol negotiation over plain byte buffers. Each feed() loops over
 * nextMessage, which parses one frame at r.consumed, moves past it and swallows the peer's header
 * once; the loop ends on agreement, an error or an incomplete frame. Replies collect in out_,
 * which the caller drains with toSend() and then sent(). As consumed starts at 0 in each call, the
 * caller has to drop the consumed bytes before feeding again.
 */
#include "libp2p/multistream/negotiator.h"

#include "libp2p/multiformats/varint.h"

namespace libp2p::multistream {
namespace {

struct Message {
  std::string_view text;  // without the newline
  std::size_t size;       // bytes on the wire, prefix included
};

// The first complete message of `in`; nullopt while it is incomplete.
zv::Result<std::optional<Message>> readMessage(BytesView in) {
  auto len = varint::decodePrefix(in);
  if (!len) return zv::wrap(std::move(len).error(), "multistream message length");
  if (!len->has_value()) return std::optional<Message>();
  const auto [n, prefix] = **len;
  // Checked before the body has arrived, so an oversized length fails at once instead of making
  // the caller buffer toward it.
  if (n > kMaxMessageSize) {
    return zv::makeError(zv::Errc::kTooLarge,
                         "multistream message too large: " + std::to_string(n) + " bytes");
  }
  if (in.size() - prefix < n) return std::optional<Message>();
  const std::string_view body = asString(in.subspan(prefix, static_cast<std::size_t>(n)));
  if (body.empty() || body.back() != '\n') {
    return zv::makeError(zv::Errc::kProtocol, "multistream message without trailing newline");
  }
  // For the bytes 0x03 "na\n" the text is "na" and the size is 1 + 3 = 4.
  return std::optional<Message>(Message{body.substr(0, body.size() - 1), prefix + body.size()});
}

// A peer's text shortened for an error message.
std::string shown(std::string_view t) {
  std::string s(t.substr(0, 64));
  if (t.size() > 64) s += "...";
  return s;
}

bool validProtocol(std::string_view p) {
  return !p.empty() && p.size() + 1 <= kMaxMessageSize && p.find('\n') == std::string_view::npos;
}

zv::Error badHeader(std::string_view got) {
  return zv::makeError(zv::Errc::kProtocol, "unexpected multistream header \"" + shown(got) + "\"");
}

}  // namespace

BytesView detail::NegotiatorBase::toSend() const { return BytesView(out_).subspan(outSent_); }

// Sent bytes stay in out_ until the whole queue has gone out; until then outSent_ marks where the
// unsent part begins. Clearing or growing out_ can invalidate a view from toSend(), so take a new
// one after sent() or feed().
void detail::NegotiatorBase::sent(std::size_t n) {
  outSent_ = std::min(out_.size(), outSent_ + n);
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
  }
}

std::optional<std::string_view> detail::NegotiatorBase::agreed() const {
  if (!agreed_) return std::nullopt;
  return std::string_view(*agreed_);
}

zv::Result<std::optional<std::string_view>> detail::NegotiatorBase::nextMessage(BytesView wire,
                                                                                FeedResult& r) {
  while (true) {
    auto m = readMessage(wire.subspan(r.consumed));
    if (!m) return std::move(m).error();
    if (!m->has_value()) return std::optional<std::string_view>();
    const Message msg = **m;
    r.consumed += msg.size;
    // The text points into wire, so whoever keeps it has to copy it, as the listener does for
    // agreed_.
    if (headerSeen_) return std::optional<std::string_view>(msg.text);
    if (msg.text != kProtocolId) return badHeader(msg.text);
    headerSeen_ = true;
  }
}

void appendMessage(Bytes& out, std::string_view text) {
  varint::append(out, text.size() + 1);
  append(out, asBytes(text));
  out.push_back('\n');
}

DialerNegotiator::DialerNegotiator(std::vector<std::string> preferences)
    : prefs_(std::move(preferences)) {
  appendMessage(out_, kProtocolId);
  if (!prefs_.empty() && validProtocol(prefs_[0])) appendMessage(out_, prefs_[0]);
}

zv::Result<FeedResult> DialerNegotiator::feed(BytesView wire) {
  if (agreed_) return FeedResult{0, true};
  if (prefs_.empty()) return zv::makeError(zv::Errc::kInvalid, "no protocol to negotiate");
  // The constructor can't return an error, so a bad list shows up here, before any input is read.
  for (const auto& p : prefs_) {
    if (!validProtocol(p)) {
      return zv::makeError(zv::Errc::kInvalid, "invalid protocol name \"" + shown(p) + "\"");
    }
  }
  FeedResult r;
  while (true) {
    auto next = nextMessage(wire, r);
    if (!next) return std::move(next).error();
    if (!next->has_value()) return r;
    const std::string_view text = **next;
    if (text == prefs_[next_]) {
      agreed_ = prefs_[next_];
      r.done = true;
      return r;
    }
    if (text != kNotAvailable) {
      return zv::makeError(zv::Errc::kProtocol,
                           "unexpected multistream answer \"" + shown(text) + "\"");
    }
    // With the preferences "/a" and "/b", the first "na" moves next_ to 1 and "/b" goes out; the
    // second makes it 2, the list's size, and the negotiation fails.
    if (++next_ == prefs_.size()) {
      return zv::makeError(zv::Errc::kUnsupported,
                           "failed to negotiate protocol: protocol not supported");
    }
    appendMessage(out_, prefs_[next_]);
  }
}

ListenerNegotiator::ListenerNegotiator(Supported supported, Lister lister)
    : supported_(std::move(supported)), lister_(std::move(lister)) {
  appendMessage(out_, kProtocolId);
}

zv::Result<FeedResult> ListenerNegotiator::feed(BytesView wire) {
  if (agreed_) return FeedResult{0, true};
  FeedResult r;
  while (true) {
    auto next = nextMessage(wire, r);
    if (!next) return std::move(next).error();
    if (!next->has_value()) return r;
    const std::string_view text = **next;
    // Counts "ls" requests as well as proposals. The 65th message after the header is refused even
    // if its protocol is supported.
    if (++rounds_ > kMaxListenerRounds) {
      return zv::makeError(zv::Errc::kDenied, "too many multistream proposals");
    }
    if (text == "ls" && lister_) {
      // One message holding each protocol as its own message, then a newline.
      Bytes list;
      for (const auto& p : lister_()) {
        if (validProtocol(p)) appendMessage(list, p);
      }
      list.push_back('\n');
      // The outer length covers the inner messages and the last newline: "/a" and "/b" take 4
      // bytes each, which makes 9.
      varint::append(out_, list.size());
      append(out_, list);
      continue;
    }
    // A proposal named "na" never reaches the predicate, since echoing it would read as a refusal.
    if (!text.empty() && text != kNotAvailable && supported_ && supported_(text)) {
      agreed_ = std::string(text);
      appendMessage(out_, text);
      r.done = true;
      return r;
    }
    appendMessage(out_, kNotAvailable);
  }
}

}  // namespace libp2p::multistream
