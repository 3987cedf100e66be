/*
 * Round-trips CONNECT and SYNC through encoder and decoder, then checks which error a wrong type,
 * an oversized buffer and a truncated one each give.
 */
#include "libp2p/holepunch/messages.h"

#include <gtest/gtest.h>

namespace libp2p::dcutr {
namespace {

TEST(DcutrMessages, ConnectCarriesAddressesAndTypesAreChecked) {
  std::vector<Multiaddr> addrs{*Multiaddr::parse("/ip4/203.0.113.5/tcp/4001"),
                               *Multiaddr::parse("/ip6/2001:db8::1/tcp/4001")};
  auto m = decode(encodeConnect(addrs), Type::kConnect);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->addrs, addrs);
  EXPECT_TRUE(decode(encodeSync(), Type::kSync));

  auto wrongType = decode(encodeSync(), Type::kConnect);
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().text, "unexpected hole punch message type");
  // Zeros are no valid protobuf either, so kTooLarge shows that size is checked before parsing.
  EXPECT_EQ(decode(Bytes(kMaxMessageSize + 1, 0), Type::kSync).error().kind, zv::Errc::kTooLarge);
  // 0x08 is the tag of varint field 1 with its value cut off.
  EXPECT_EQ(decode(Bytes{0x08}, Type::kSync).error().kind, zv::Errc::kProtocol);

  // Only kMaxAddrs addresses go out.
  std::vector<Multiaddr> many(40, addrs[0]);
  EXPECT_EQ(decode(encodeConnect(many), Type::kConnect)->addrs.size(), kMaxAddrs);
}

}  // namespace
}  // namespace libp2p::dcutr
