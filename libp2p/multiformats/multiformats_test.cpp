/*
 * Checks the encodings from the bottom up: varint, base58, base32, multibase, multihash and the
 * CID text that combines several of them. Most tests run a table of known pairs in both directions
 * or a table of inputs that must fail. Binary fixtures are written as hex text and converted by
 * hex(), so a failing entry can be read directly from its table.
 */
#include <gtest/gtest.h>

#include "core/text/base32.h"
#include "libp2p/multiformats/base58.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multibase.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/multiformats/varint.h"

namespace libp2p {
namespace {

// Takes two digits per byte and ignores an odd last digit, so a fixture with a missing digit
// silently becomes shorter.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Varint, EncodesAndDecodesKnownValues) {
  struct Case {
    std::uint64_t value;
    std::string_view wire;
  };
  // Seven bits go into each byte, lowest first, with the top bit set while more follow. 300 is 2 *
  // 128 + 44, so it becomes ac 02. The values 127 and 128 sit at the step from one byte to two,
  // and kMaxValue fills nine bytes with 63 bits.
  const Case cases[] = {
      {0, "00"},     {1, "01"},     {127, "7f"},       {128, "8001"},
      {255, "ff01"}, {300, "ac02"}, {16384, "808001"}, {varint::kMaxValue, "ffffffffffffffff7f"}};
  for (const auto& c : cases) {
    EXPECT_EQ(varint::encode(c.value), hex(c.wire)) << c.value;
    EXPECT_EQ(varint::encodedSize(c.value), c.wire.size() / 2);
    auto d = varint::decode(hex(c.wire));
    ASSERT_TRUE(d) << c.wire;
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->size, c.wire.size() / 2);
  }
}

TEST(Varint, RejectsNonMinimalOverlongAndTruncatedInput) {
  const std::string_view bad[] = {
      "8000",                  // zero in two bytes
      "ff00",                  // 127 in two bytes
      "ffffffffffffffffff01",  // ten bytes (64 bits)
      "ffffffffffffffff80",    // nine bytes, still continuing
  };
  // decodePrefix must fail on these rather than ask for more input, since no further byte could
  // make them valid.
  for (auto w : bad) EXPECT_FALSE(varint::decodePrefix(hex(w))) << w;
  // The same kind of cut-off input that decodePrefix treats as incomplete is an error for decode.
  EXPECT_FALSE(varint::decode(hex("80")));
}

TEST(Varint, PrefixDecodingWaitsForMoreBytesAndIgnoresTrailingOnes) {
  // The result has two layers: the outer one tells whether the input is malformed, the inner
  // optional whether a whole varint has arrived. Check both before reading the value.
  auto partial = varint::decodePrefix(hex("ac"));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->has_value());
  auto empty = varint::decodePrefix({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  auto full = varint::decodePrefix(hex("ac02ffff"));
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ((*full)->value, 300u);
  // The size covers only the varint's own bytes, which tells a reader where the next field starts.
  EXPECT_EQ((*full)->size, 2u);
}

TEST(Base58, MatchesKnownEncodingsAndRoundTrips) {
  struct Case {
    Bytes data;
    std::string_view text;
  };
  // Each leading zero byte becomes one '1', so the two zero bytes in 0000287fb4cd give the "11" at
  // the front.
  const Case cases[] = {{{}, ""},
                        {{0}, "1"},
                        {toBytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
                        {hex("0000287fb4cd"), "11233QC4"},
                        {toBytes("hello"), "Cn8eVZg"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base58Encode(c.data), c.text);
    auto d = base58Decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.data);
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabetAndOverlongText) {
  for (std::string_view t : {"0", "O", "I", "l", "abc+", "abc def"}) {
    EXPECT_FALSE(base58Decode(t)) << t;
  }
  // '2' is in the alphabet, so the length is the only reason to refuse this text.
  EXPECT_FALSE(base58Decode(std::string(kMaxBase58Text + 1, '2')));
}

TEST(Base32, MatchesRfc4648VectorsAndReadsAnyCase) {
  // The byte for "f" is 01100110: 01100 is 12, 'm', and the remaining 110 is padded to 11000,
  // which is 24, 'y'.
  const std::pair<std::string_view, std::string_view> cases[] = {{"", ""},
                                                                 {"f", "my"},
                                                                 {"fo", "mzxq"},
                                                                 {"foo", "mzxw6"},
                                                                 {"foob", "mzxw6yq"},
                                                                 {"fooba", "mzxw6ytb"},
                                                                 {"foobar", "mzxw6ytboi"}};
  for (auto [plain, text] : cases) {
    EXPECT_EQ(zv::text::base32Encode(asBytes(plain)), text);
    auto d = zv::text::base32Decode(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(asString(*d), plain);
  }
  auto upper = zv::text::base32Decode("MZXW6YTBOI");
  ASSERT_TRUE(upper);
  EXPECT_EQ(asString(*upper), "foobar");
}

TEST(Base32, RejectsPaddingBadLengthsAndStrayBits) {
  // Lengths of 1, 3 or 6 characters match no whole number of bytes. "mz" and "mzxr" have possible
  // lengths but leave non-zero bits after the last byte, and '1' is not a base32 digit.
  for (std::string_view t : {"my======", "m", "mzx", "mzxw6y", "mz", "mzxr", "m1"}) {
    EXPECT_FALSE(zv::text::base32Decode(t)) << t;
  }
}

TEST(Multibase, DecodesEachSupportedBase) {
  // The same five bytes appear in each base, with both prefix cases for base32 and base16.
  const std::string_view texts[] = {"zCn8eVZg",    "bnbswy3dp", "BNBSWY3DP", "f68656c6c6f",
                                    "F68656C6C6F", "maGVsbG8",  "uaGVsbG8"};
  for (auto t : texts) {
    auto d = multibase::decode(t);
    ASSERT_TRUE(d) << t;
    EXPECT_EQ(asString(*d), "hello") << t;
  }
  EXPECT_EQ(multibase::encode(multibase::Base::kBase32, asBytes("hello")), "bnbswy3dp");
  // These bytes reach digits 62 and 63, the two places where the base64 alphabets differ; plain
  // base64 would give "+/8".
  EXPECT_EQ(multibase::encode(multibase::Base::kBase64Url, hex("fbff")), "u-_8");
}

TEST(Multibase, RejectsEmptyTextAndUnknownPrefixes) {
  EXPECT_FALSE(multibase::decode(""));
  // 'Q' is no known prefix, so this is reported as unsupported and not as bad text.
  auto r = multibase::decode("Qmabc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, zv::Errc::kUnsupported);
  EXPECT_FALSE(multibase::decode("f6"));
}

TEST(Multihash, EncodesSha256AndIdentityAndDecodesThemBack) {
  auto mh = multihash::sha256(asBytes("abc"));
  // 12 is the sha2-256 code and 20 the digest length, 32 in hex.
  EXPECT_EQ(multihash::encode(mh),
            hex("1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  auto back = multihash::decode(multihash::encode(mh));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, mh);
  // The identity code 00 is followed by the length 02 and the data itself, 6869 for "hi".
  EXPECT_EQ(multihash::encode(multihash::identity(asBytes("hi"))), hex("00026869"));
}

TEST(Multihash, RejectsLengthMismatchesAndBadSha256Digests) {
  // The length must equal the number of bytes that follow, neither more nor less, and sha2-256
  // also demands exactly 32. The last entry claims 4294967295 bytes and has none.
  const std::string_view bad[] = {
      "",              // nothing
      "00",            // no length
      "0003aabb",      // short digest
      "0001aabb",      // trailing byte
      "1202aabb",      // sha2-256 with a 2-byte digest
      "00ffffffff0f",  // absurd length
  };
  for (auto w : bad) EXPECT_FALSE(multihash::decode(hex(w))) << w;
}

TEST(Cid, RoundTripsALibp2pKeyAndRejectsOtherCodecs) {
  const Bytes mh = multihash::encode(multihash::identity(hex("0801122000")));
  const std::string text = cid::encodeLibp2pKey(mh);
  EXPECT_EQ(text[0], 'b');
  auto back = cid::parseLibp2pKey(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, mh);

  // Only the codec differs from a valid key, so the version check passes and the codec check has
  // to refuse it.
  Bytes dagPb = {0x01, 0x70};
  append(dagPb, mh);
  EXPECT_FALSE(cid::parseLibp2pKey(multibase::encode(multibase::Base::kBase32, dagPb)));
  // Here the codec is right and the version is 0, which exercises the version check alone.
  Bytes v0 = {0x00, 0x72};
  append(v0, mh);
  EXPECT_FALSE(cid::parseLibp2pKey(multibase::encode(multibase::Base::kBase32, v0)));
}

}  // namespace
}  // namespace libp2p
