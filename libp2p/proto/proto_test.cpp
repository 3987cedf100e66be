// The generated messages must put every field where the libp2p specifications put it; these
// tests compare serialized messages with hand-assembled wire bytes.
#include <gtest/gtest.h>

#include "libp2p/proto/circuit.pb.h"
#include "libp2p/proto/holepunch.pb.h"
#include "libp2p/proto/identify.pb.h"
#include "libp2p/proto/keys.pb.h"
#include "libp2p/proto/noise.pb.h"
#include "libp2p/proto/parse.h"

namespace libp2p {
namespace {

// Turns two digits into one byte, so "0801" gives 08 01; an odd last digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A tag byte is the field number shifted left by 3, plus the wire type. 0a is field 1 with type 2
// (length-delimited), so 0a016b reads as field 1, one byte, "k".
TEST(ProtoWire, IdentifyAndNoisePayloadUseTheSpecifiedFieldNumbers) {
  pb::Identify id;
  id.set_protocolversion("v");
  id.set_agentversion("a");
  id.set_publickey("k");
  id.add_listenaddrs("l");
  id.set_observedaddr("o");
  id.add_protocols("p");
  // Serialized in field-number order: 1 publicKey, 2 listenAddrs, 3 protocols,
  // 4 observedAddr, 5 protocolVersion, 6 agentVersion.
  EXPECT_EQ(proto::serialize(id), hex("0a016b"
                                      "12016c"
                                      "1a0170"
                                      "22016f"
                                      "2a0176"
                                      "320161"));

  pb::NoiseHandshakePayload p;
  p.set_identity_key("k");
  p.set_identity_sig("s");
  // Set in reverse of field order: the certhash is field 1 and comes out first. The nested parts
  // take 3 + 4 bytes, hence the length 07 after tag 22.
  p.mutable_extensions()->add_stream_muxers("/y");
  p.mutable_extensions()->add_webtransport_certhashes("h");
  EXPECT_EQ(proto::serialize(p), hex("0a016b"
                                     "120173"
                                     "2207"
                                     "0a0168"
                                     "12022f79"));
}

TEST(ProtoWire, RelayMessagesWriteExplicitZeroTypes) {
  // RESERVE is 0; it must still be on the wire, as peers require the type field.
  pb::circuit::HopMessage hop;
  hop.set_type(pb::circuit::HopMessage::RESERVE);
  EXPECT_EQ(proto::serialize(hop), hex("0800"));

  pb::circuit::HopMessage status;
  status.set_type(pb::circuit::HopMessage::STATUS);
  // OK is 100, the 64 in 2864. It is field 5, so it follows the reservation (field 3) and the
  // limit (field 4), where 120 appears as 78.
  status.set_status(pb::circuit::OK);
  status.mutable_reservation()->set_expire(1);
  status.mutable_limit()->set_duration(120);
  EXPECT_EQ(proto::serialize(status), hex("0802"
                                          "1a020801"
                                          "22020878"
                                          "2864"));

  pb::circuit::StopMessage stop;
  stop.set_type(pb::circuit::StopMessage::CONNECT);
  stop.mutable_peer()->set_id("i");
  EXPECT_EQ(proto::serialize(stop), hex("0800"
                                        "12030a0169"));

  pb::holepunch::HolePunch punch;
  // SYNC is 300, which needs a two-byte varint: ac carries the low 7 bits (44) and 02 adds 2 *
  // 128.
  punch.set_type(pb::holepunch::HolePunch::SYNC);
  punch.add_obsaddrs("a");
  EXPECT_EQ(proto::serialize(punch), hex("08ac02"
                                         "120161"));
}

TEST(ParseBounded, RejectsOversizedMalformedAndIncompleteMessages) {
  pb::PublicKey key;
  // One byte over the limit, so the size check fails before protobuf sees the data.
  auto big = proto::parseBounded(key, Bytes(100, 0), 99, "public key");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, zv::Errc::kTooLarge);
  EXPECT_EQ(big.error().text, "public key too large: 100 bytes");

  // Every byte has its continuation bit set, so the first tag never ends and parsing itself fails;
  // the text therefore has no "missing required fields" suffix.
  auto garbage = proto::parseBounded(key, hex("ffffffff"), 99, "public key");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text, "malformed public key");

  // Well-formed wire data that sets just the type, so it passes the partial parse and fails at
  // IsInitialized().
  auto missing = proto::parseBounded(key, hex("0801"), 99, "public key");  // no Data
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, zv::Errc::kProtocol);

  // Adds field 2 with the single byte aa. Reusing key works because parsing clears the message
  // first.
  ASSERT_TRUE(proto::parseBounded(key, hex("08011201aa"), 99, "public key"));
  EXPECT_EQ(key.type(), pb::Ed25519);
  EXPECT_EQ(key.data(), "\xaa");
}

}  // namespace
}  // namespace libp2p
