/*
 * Checks the relay codecs by sending the encoders' output through the decoders, and by feeding the
 * decoders messages built field by field that the encoders would not write. Failures are compared
 * by error kind and text, since callers tell a refusal from a broken message by these. The last
 * test takes circuit addresses apart and puts the valid ones with a target together again.
 */
#include "libp2p/circuit/messages.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/keys.h"
#include "libp2p/proto/circuit.pb.h"
#include "libp2p/proto/parse.h"
#include "libp2p/relay/client.h"

namespace libp2p::relay {
namespace {

namespace pb = ::libp2p::pb::circuit;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Each call makes a new random key, so two peers in one test differ and no expected text can be a
// fixed id.
PeerId newPeer() { return PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey()); }

// Fills the raw protobuf directly, past the encoders, so that a test can leave out a field or put
// a bad value in it.
Bytes hop(const std::function<void(pb::HopMessage&)>& fill) {
  pb::HopMessage m;
  fill(m);
  return proto::serialize(m);
}

TEST(RelayMessages, ReservationRoundTripKeepsExpiryAddressesAndLimit) {
  auto relay = newPeer();
  auto now = SysClock::now();
  // The wire holds whole seconds. Without this cast the fraction of `now` would be lost on the way
  // and the comparison of expiries would fail.
  auto expire = std::chrono::time_point_cast<std::chrono::seconds>(now + 1h);
  std::vector<Multiaddr> addrs{
      *Multiaddr::parse("/ip4/203.0.113.1/tcp/4001/p2p/" + relay.toBase58())};
  auto r = decodeReserveReply(encodeReserveOk(expire, addrs, Limit{120s, 1 << 17}), relay, now);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->expire, expire);
  EXPECT_EQ(r->relayAddrs, addrs);
  ASSERT_TRUE(r->limit);
  EXPECT_EQ(*r->limit, (Limit{120s, 1 << 17}));
  // A limit that was not sent must come back as no limit, not as a Limit of zeros.
  EXPECT_FALSE(decodeReserveReply(encodeReserveOk(expire, addrs, std::nullopt), relay, now)->limit);

  // The reserved address already ends in the relay's id, so only /p2p-circuit is added to make it
  // an address others can dial.
  auto circuits = circuitAddrsOf(*r);
  ASSERT_EQ(circuits.size(), 1u);
  EXPECT_EQ(circuits[0].toString(), addrs[0].toString() + "/p2p-circuit");
}

TEST(RelayMessages, ReserveAnswersThatAreRefusedOrBrokenAreErrors) {
  auto relay = newPeer();
  auto now = SysClock::now();
  auto future = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>((now + 1h).time_since_epoch()).count());
  struct Case {
    const char* name;
    Bytes wire;
    zv::Errc kind;
    const char* text;
  };
  // The cases run through the decoder's checks: status, missing reservation, type, expiry, parsing
  // and size. The last one is 4097 zero bytes, one over the bound, and expects kTooLarge and not
  // "malformed", so the size has to be judged before the parse.
  const Case cases[] = {
      {"refused", encodeHopStatus(Status::kReservationRefused), zv::Errc::kDenied,
       "reservation refused: RESERVATION_REFUSED"},
      {"denied", encodeHopStatus(Status::kPermissionDenied), zv::Errc::kDenied,
       "PERMISSION_DENIED"},
      {"ok without reservation", encodeHopStatus(Status::kOk), zv::Errc::kProtocol,
       "without a reservation"},
      {"wrong type", encodeReserve(), zv::Errc::kProtocol, "unexpected hop message type"},
      {"expired", hop([](pb::HopMessage& m) {
         m.set_type(pb::HopMessage::STATUS);
         m.set_status(pb::OK);
         // 1000 seconds after the epoch is still in 1970, so the reservation is expired whatever
         // the clock says today.
         m.mutable_reservation()->set_expire(1000);
       }),
       zv::Errc::kProtocol, "already expired"},
      {"garbage", Bytes{0xff, 0xff, 0xff}, zv::Errc::kProtocol, "malformed hop message"},
      {"too large", Bytes(kMaxMessageSize + 1, 0), zv::Errc::kTooLarge, "too large"},
  };
  for (const auto& c : cases) {
    auto r = decodeReserveReply(c.wire, relay, now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // Looks for a part of the text, so a case may list only the words that matter to it.
    EXPECT_NE(r.error().text.find(c.text), std::string::npos) << c.name << ": " << r.error().text;
  }
  // A bad address among good ones is skipped; the reservation stands.
  auto mixed = hop([&](pb::HopMessage& m) {
    m.set_type(pb::HopMessage::STATUS);
    m.set_status(pb::OK);
    m.mutable_reservation()->set_expire(future);
    // The bad address comes first on purpose of the check: the good one after it is kept only if
    // the loop goes on.
    m.mutable_reservation()->add_addrs("\x99\x99");
    m.mutable_reservation()->add_addrs(
        std::string(asString(Multiaddr::parse("/ip4/1.2.3.4/tcp/1")->bytes())));
  });
  auto r = decodeReserveReply(mixed, relay, now);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->relayAddrs.size(), 1u);

  // An expiry past what the clock holds is the latest it holds, and encodes back the same.
  for (std::uint64_t far : {std::uint64_t(23174840080), ~std::uint64_t(0)}) {
    auto late = decodeReserveReply(hop([&](pb::HopMessage& m) {
                                     m.set_type(pb::HopMessage::STATUS);
                                     m.set_status(pb::OK);
                                     m.mutable_reservation()->set_expire(far);
                                   }),
                                   relay, now);
    ASSERT_TRUE(late) << far;
    // Being later than `now` would prove too little. Without the cap, 23174840080 s in nanoseconds
    // wraps modulo 2^64 to about 4728096006 s, in the year 2119, which is still in the future but
    // less than 200 years away.
    EXPECT_GT(late->expire, now + std::chrono::hours(24 * 365 * 200)) << far;
    // The capped expiry is a whole number of seconds, so encoding it again loses nothing and the
    // second decode must match exactly.
    auto again = decodeReserveReply(encodeReserveOk(late->expire, {}, std::nullopt), relay, now);
    ASSERT_TRUE(again) << far;
    EXPECT_EQ(again->expire, late->expire) << far;
  }
}

TEST(RelayMessages, HopRequestsDecodeAndMalformedOnesAreRejected) {
  auto target = newPeer();
  auto c = decodeHopRequest(encodeConnect(target));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, HopRequest::Type::kConnect);
  EXPECT_EQ(c->target, target);
  EXPECT_EQ(decodeHopRequest(encodeReserve())->type, HopRequest::Type::kReserve);

  // The second entry has a peer field whose bytes are no peer id, so it gets past the presence
  // check and fails in the id parser. It must still report kProtocol like the others.
  const Bytes bad[] = {
      hop([](pb::HopMessage& m) { m.set_type(pb::HopMessage::CONNECT); }),  // no peer
      hop([](pb::HopMessage& m) {
        m.set_type(pb::HopMessage::CONNECT);
        m.mutable_peer()->set_id("not a multihash");
      }),
      encodeHopStatus(Status::kOk),  // a status is no request
      Bytes{},                       // no type at all
  };
  for (const auto& b : bad) {
    auto r = decodeHopRequest(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, zv::Errc::kProtocol) << r.error().text;
  }
}

TEST(RelayMessages, StopExchangeCarriesTheSourceAndTheTargetsAnswer) {
  auto from = newPeer();
  // The zero data limit is left off the wire, yet the limit as a whole must arrive because its
  // duration is set.
  auto req = decodeStopConnect(encodeStopConnect(from, Limit{60s, 0}));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->from, from);
  EXPECT_EQ(req->limit->duration, 60s);
  EXPECT_TRUE(decodeStopReply(encodeStopStatus(Status::kOk)));
  auto no = decodeStopReply(encodeStopStatus(Status::kConnectionFailed));
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().text, "circuit refused by target: CONNECTION_FAILED");
  // A status is a valid stop message but no connect, so the type check has to turn it down.
  EXPECT_FALSE(decodeStopConnect(encodeStopStatus(Status::kOk)));
  // The same kind of refusal has its own opening words for each decoder, so the full text is
  // compared to tell which side said no.
  auto connectReply = decodeConnectReply(encodeHopStatus(Status::kNoReservation));
  ASSERT_FALSE(connectReply);
  EXPECT_EQ(connectReply.error().text, "relay refused the circuit: NO_RESERVATION");
}

TEST(CircuitAddr, SplitsRelayAndTarget) {
  auto relay = newPeer(), target = newPeer();
  const std::string r = relay.toBase58(), t = target.toBase58();
  // hasTarget is looked at only when ok is true.
  struct Case {
    std::string text;
    bool ok;
    bool hasTarget;
  };
  const Case cases[] = {
      {"/ip4/198.51.100.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + t, true, true},
      {"/ip4/198.51.100.1/tcp/4001/p2p/" + r + "/p2p-circuit", true, false},
      {"/p2p/" + r + "/p2p-circuit/p2p/" + t, true, true},
      {"/ip4/198.51.100.1/tcp/4001/p2p-circuit/p2p/" + t, false, false},  // no relay id
      {"/ip4/198.51.100.1/tcp/4001/p2p/" + r, false, false},              // no circuit
      {"/p2p/" + r + "/p2p-circuit/p2p/" + t + "/p2p-circuit/p2p/" + r, false, false},
      {"/p2p/" + r + "/p2p-circuit/tcp/1", false, false},
  };
  // Every text must itself be a valid multiaddr, because the parse result is used unchecked. The
  // rejections therefore come from parseCircuitAddr and not from the address parser.
  for (const auto& c : cases) {
    auto a = parseCircuitAddr(*Multiaddr::parse(c.text));
    EXPECT_EQ(a.ok(), c.ok) << c.text;
    if (!a || !c.ok) continue;
    EXPECT_EQ(a->relay, relay);
    EXPECT_EQ(a->target.empty(), !c.hasTarget) << c.text;
    if (c.hasTarget) {
      EXPECT_EQ(a->target, target);
      // circuitAddr undoes the split: the relay part and the target give back the same text.
      EXPECT_EQ(circuitAddr(a->relayAddr, target).toString(), c.text);
    }
  }
}

}  // namespace
}  // namespace libp2p::relay
