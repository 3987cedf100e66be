/*
 * Tests the two negotiators against each other through Pipe, and singly against wire bytes built
 * by hand. Pipe gives each side an inbox; run() moves queued output into the opposite inbox and
 * then lets each side consume its own, until both have agreed with nothing left to send, one has
 * failed or the round limit is reached. The single-sided tests compare consumed counts, error
 * kinds and queued output.
 */
#include "libp2p/multistream/negotiator.h"

#include <gtest/gtest.h>

#include <set>

#include "libp2p/multiformats/varint.h"

namespace libp2p::multistream {
namespace {

// Moves bytes between a dialer and a listener, `chunk` bytes at a time, as sockets would.
// The side that feeds keeps what feed() did not consume, as a stream reader must.
struct Pipe {
  Pipe(DialerNegotiator d, ListenerNegotiator l) : dialer(std::move(d)), listener(std::move(l)) {}

  DialerNegotiator dialer;
  ListenerNegotiator listener;
  // Bytes delivered to a side but not yet consumed by its feed().
  Bytes toListener, toDialer;
  std::optional<zv::Error> dialerError, listenerError;

  template <class N>
  static void deliver(N& from, Bytes& inbox, std::size_t chunk) {
    auto out = from.toSend();
    const std::size_t n = std::min(out.size(), chunk);
    // The copy has to come before sent(), which may clear the buffer that out points into.
    inbox.insert(inbox.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    from.sent(n);
  }
  template <class N>
  static void consume(N& to, Bytes& inbox, std::optional<zv::Error>& err) {
    // Once a side has agreed, whatever is left in its inbox belongs to the agreed protocol, so it
    // isn't fed again.
    if (err || to.done()) return;
    auto r = to.feed(inbox);
    if (!r) {
      err = r.error();
      return;
    }
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(r->consumed));
  }

  void run(std::size_t chunk) {
    // The bound keeps a stalled negotiation from looping forever; even at one byte a round, these
    // short exchanges need far fewer rounds.
    for (int i = 0; i < 10000 && !dialerError && !listenerError; ++i) {
      if (dialer.done() && listener.done() && dialer.toSend().empty() && listener.toSend().empty())
        break;
      deliver(dialer, toListener, chunk);
      deliver(listener, toDialer, chunk);
      consume(listener, toListener, listenerError);
      consume(dialer, toDialer, dialerError);
    }
  }
};

// The set is moved into the lambda, so the predicate doesn't depend on the caller's copy.
ListenerNegotiator::Supported supports(std::set<std::string> protos) {
  return [protos = std::move(protos)](std::string_view p) { return protos.count(std::string(p)); };
}

TEST(Negotiation, AgreesOnTheFirstPreferenceTheListenerSupports) {
  // One byte at a time cuts the messages apart and 4096 delivers a whole queue, so the outcome
  // must not depend on how the stream is split.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    Pipe p(DialerNegotiator({"/yamux/2.0.0", "/mplex/6.7.0", "/yamux/1.0.0"}),
           ListenerNegotiator(supports({"/yamux/1.0.0", "/mplex/6.7.0"})));
    p.run(chunk);
    ASSERT_FALSE(p.dialerError) << p.dialerError->text;
    ASSERT_FALSE(p.listenerError) << p.listenerError->text;
    // The dialer's order decides: "/yamux/2.0.0" is refused, and "/mplex/6.7.0" comes before
    // "/yamux/1.0.0", though the listener supports both.
    EXPECT_EQ(p.dialer.agreed(), "/mplex/6.7.0") << chunk;
    EXPECT_EQ(p.listener.agreed(), "/mplex/6.7.0") << chunk;
    EXPECT_TRUE(p.toDialer.empty() && p.toListener.empty());
  }
}

TEST(Negotiation, FailsWithProtocolNotSupportedWhenNothingMatches) {
  Pipe p(DialerNegotiator({"/a", "/b"}), ListenerNegotiator(supports({"/c"})));
  p.run(4096);
  ASSERT_TRUE(p.dialerError);
  EXPECT_EQ(p.dialerError->kind, zv::Errc::kUnsupported);
  EXPECT_EQ(p.dialerError->text, "failed to negotiate protocol: protocol not supported");
  // Refusing is no error for the listener: it has answered "na" twice and still waits for a
  // proposal it supports.
  EXPECT_FALSE(p.listener.done());
  EXPECT_FALSE(p.listenerError);
}

TEST(Dialer, PipelinesTheHeaderWithItsFirstProposal) {
  DialerNegotiator d({"/echo/1.0.0"});
  // 0x13 is 19, the 18 characters of the header plus the newline; 0x0c is 12, for 11 characters
  // plus the newline.
  const std::string want = "\x13/multistream/1.0.0\n\x0c/echo/1.0.0\n";
  EXPECT_EQ(asString(d.toSend()), want);
  d.sent(5);
  EXPECT_EQ(asString(d.toSend()), want.substr(5));
}

TEST(Dialer, LeavesBytesAfterTheAgreementToTheCaller) {
  DialerNegotiator d({"/echo/1.0.0"});
  Bytes wire;
  appendMessage(wire, kProtocolId);
  appendMessage(wire, "/echo/1.0.0");
  const std::size_t negotiation = wire.size();
  append(wire, asBytes("hello"));
  auto r = d.feed(wire);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->done);
  EXPECT_EQ(r->consumed, negotiation);
  auto again = d.feed(asBytes("more"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->consumed, 0u);
}

TEST(Listener, LeavesPipelinedDataAfterTheProposalToTheCaller) {
  ListenerNegotiator l(supports({"/echo/1.0.0"}));
  Bytes wire;
  appendMessage(wire, kProtocolId);
  // A refused name ahead of the good one makes a single feed() call go through two proposals, and
  // the answers must be queued in the same order.
  appendMessage(wire, "/unknown");
  appendMessage(wire, "/echo/1.0.0");
  const std::size_t negotiation = wire.size();
  append(wire, asBytes("data"));
  auto r = l.feed(wire);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->done);
  EXPECT_EQ(r->consumed, negotiation);
  Bytes want;
  appendMessage(want, kProtocolId);
  appendMessage(want, "na");
  appendMessage(want, "/echo/1.0.0");
  EXPECT_EQ(Bytes(l.toSend().begin(), l.toSend().end()), want);
}

TEST(Listener, ListsItsProtocolsOnRequest) {
  ListenerNegotiator l(supports({"/a"}), [] { return std::vector<std::string>{"/a", "/b"}; });
  Bytes wire;
  appendMessage(wire, kProtocolId);
  appendMessage(wire, "ls");
  auto r = l.feed(wire);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->done);
  Bytes list;
  appendMessage(list, "/a");
  appendMessage(list, "/b");
  list.push_back('\n');
  Bytes want;
  appendMessage(want, kProtocolId);
  // A single byte is enough for the length as the list is shorter than 128 bytes: 4 + 4 + 1 = 9.
  want.push_back(static_cast<std::uint8_t>(list.size()));
  append(want, list);
  EXPECT_EQ(Bytes(l.toSend().begin(), l.toSend().end()), want);

  // Without a lister, "ls" is an ordinary proposal, and the predicate knows only "/a".
  ListenerNegotiator quiet(supports({"/a"}));
  ASSERT_TRUE(quiet.feed(wire));
  Bytes na;
  appendMessage(na, kProtocolId);
  appendMessage(na, "na");
  EXPECT_EQ(Bytes(quiet.toSend().begin(), quiet.toSend().end()), na);
}

Bytes msgs(std::initializer_list<std::string_view> texts) {
  Bytes out;
  for (auto t : texts) appendMessage(out, t);
  return out;
}

TEST(Negotiation, RejectsMalformedInputFromEitherSide) {
  Bytes tooLong;
  // Only the length prefix, 1025, is fed, so the size error must come without the body.
  varint::append(tooLong, kMaxMessageSize + 1);
  // The length matches the three bytes that follow, so the frame is complete and lacks only its
  // newline.
  Bytes noNewline = {0x03, '/', 'a', 'b'};
  Bytes empty = {0x00};
  // Zero written in two bytes, which isn't minimal; the kind must still be kInvalid after
  // nextMessage has passed the wrapped error on.
  Bytes badVarint = {0x80, 0x00};
  struct Case {
    const char* name;
    Bytes wire;
    zv::Errc kind;
  };
  const Case cases[] = {
      {"wrong header", msgs({"/multistream/2.0.0"}), zv::Errc::kProtocol},
      {"oversized", tooLong, zv::Errc::kTooLarge},
      {"no newline", noNewline, zv::Errc::kProtocol},
      {"empty message", empty, zv::Errc::kProtocol},
      {"bad varint", badVarint, zv::Errc::kInvalid},
  };
  for (const auto& c : cases) {
    DialerNegotiator d({"/a"});
    auto dr = d.feed(c.wire);
    ASSERT_FALSE(dr) << c.name;
    EXPECT_EQ(dr.error().kind, c.kind) << c.name << ": " << dr.error().text;
    ListenerNegotiator l(supports({"/a"}));
    auto lr = l.feed(c.wire);
    ASSERT_FALSE(lr) << c.name;
    EXPECT_EQ(lr.error().kind, c.kind) << c.name;
  }
  DialerNegotiator d({"/a"});
  auto odd = d.feed(msgs({kProtocolId, "/other"}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text, "unexpected multistream answer \"/other\"");
}

TEST(Listener, GivesUpOnADialerThatNeverAgrees) {
  ListenerNegotiator l(supports({"/a"}));
  Bytes wire = msgs({kProtocolId});
  // The <= makes 65 proposals, one more than the listener answers.
  for (std::size_t i = 0; i <= kMaxListenerRounds; ++i) appendMessage(wire, "/nope");
  auto r = l.feed(wire);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, zv::Errc::kDenied);
}

TEST(Dialer, RefusesAnEmptyOrInvalidPreferenceList) {
  EXPECT_FALSE(DialerNegotiator({}).feed({}));
  EXPECT_FALSE(DialerNegotiator({"bad\nname"}).feed({}));
  // 1024 characters and the newline make 1025, one over the limit.
  EXPECT_FALSE(DialerNegotiator({std::string(kMaxMessageSize, 'x')}).feed({}));
}

}  // namespace
}  // namespace libp2p::multistream
