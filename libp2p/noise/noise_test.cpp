/*
 * Tests the Noise code from the inside out: XXHandshake against set vectors, CipherState against
 * libsodium, Handshake with its identity payload, and last the framed Encryptor and Decryptor.
 * `run` carries messages between two handshakes until both complete or one fails, while
 * `respondWith` puts a payload of the test's choice into a properly encrypted message 2. Channel
 * gives both ends one constant key, so frames sealed by one Channel can be fed to another. Cases
 * that expect a frame to fail take a new Channel, because the decryptor's counter must start at 0
 * for them to mean anything.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "libp2p/noise/cipher.h"
#include "libp2p/noise/handshake.h"
#include "libp2p/noise/xx.h"
#include "libp2p/proto/noise.pb.h"
#include "libp2p/proto/parse.h"

namespace libp2p::noise {
namespace {

// Two digits make one byte, so "4a6f" gives 4a 6f. An odd last digit is dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// `h` must give at least k.size() bytes, since the copy reads that many whatever the length of the
// string.
DhKey dhKey(std::string_view h) {
  DhKey k;
  const Bytes b = hex(h);
  std::memcpy(k.data(), b.data(), k.size());
  return k;
}

// A published Noise test vector for this exact protocol name (prologue "John Galt").
TEST(NoiseXX, ReproducesThePublishedTestVector) {
  const Bytes prologue = hex("4a6f686e2047616c74");
  // Both key pairs of each side are set by the test; a generated one would change the messages
  // from run to run and nothing could be compared.
  XXHandshake init(Role::kInitiator,
                   {prologue,
                    KeyPair::fromPrivate(
                        dhKey("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1")),
                    KeyPair::fromPrivate(dhKey(
                        "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"))});
  XXHandshake resp(Role::kResponder,
                   {prologue,
                    KeyPair::fromPrivate(
                        dhKey("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893")),
                    KeyPair::fromPrivate(dhKey(
                        "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"))});
  struct Msg {
    std::string_view payload, ciphertext;
  };
  const Msg handshake[] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e"
       "204d69736573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c4837"
       "8ffce2b65285e08d6b68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f898"
       "2ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a"
       "89be0865b57f58c9fea0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
  };
  for (int i = 0; i < 3; ++i) {
    // The initiator writes messages 0 and 2, the responder message 1.
    XXHandshake& writer = i % 2 == 0 ? init : resp;
    XXHandshake& reader = i % 2 == 0 ? resp : init;
    ASSERT_TRUE(writer.wantsWrite());
    auto msg = writer.writeMessage(hex(handshake[i].payload));
    ASSERT_TRUE(msg) << msg.error().text;
    // Message 0 is not encrypted yet: its expected bytes are the 32-byte ephemeral key followed by
    // the payload in clear.
    EXPECT_EQ(*msg, hex(handshake[i].ciphertext)) << "message " << i;
    auto payload = reader.readMessage(*msg);
    ASSERT_TRUE(payload) << payload.error().text;
    EXPECT_EQ(*payload, hex(handshake[i].payload));
  }
  ASSERT_TRUE(init.complete() && resp.complete());
  const Bytes hash = hex("c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e");
  // The hash covers the whole exchange, so matching the vector and the other side shows that both
  // saw the same messages.
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), init.handshakeHash().begin()));
  EXPECT_EQ(init.handshakeHash(), resp.handshakeHash());

  // Transport messages continue the alternation: responder, initiator, responder.
  auto keys = init.split();
  ASSERT_TRUE(keys);
  // Both ciphers encrypt, although one side would normally decrypt with one of them: the test
  // compares sealed bytes and needs each direction's sending half.
  CipherState i2r(keys->first, CipherState::Direction::kEncrypt);
  CipherState r2i(keys->second, CipherState::Direction::kEncrypt);
  const Msg transport[] = {
      {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
      {"4a65616e2d426170746973746520536179",
       "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
  };
  for (int i = 0; i < 3; ++i) {
    const Bytes plain = hex(transport[i].payload);
    Bytes out(plain.size() + kTagSize);
    // Each direction counts for itself: r2i seals entries 0 and 2 under nonces 0 and 1, and i2r
    // seals entry 1 under its own nonce 0.
    ASSERT_TRUE((i % 2 == 0 ? r2i : i2r).encrypt({}, plain, out.data()));
    EXPECT_EQ(out, hex(transport[i].ciphertext)) << "transport " << i;
  }
}

TEST(NoiseCipher, UsesFourZeroBytesAndALittleEndianCounterAsNonce) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes plain = toBytes("a message under a high nonce");
  // The third value has eight different bytes, so a wrong byte order would show: it must be
  // written as 08 07 06 05 04 03 02 01. With 0 alone any order would pass.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708}}) {
    CipherState enc(key, CipherState::Direction::kEncrypt);
    enc.setNonce(n);
    Bytes ct(plain.size() + kTagSize);
    ASSERT_TRUE(enc.encrypt(asBytes("ad"), plain, ct.data()));
    EXPECT_EQ(enc.nonce(), n + 1);
    // Decrypt with libsodium's IETF construction as an independent reference.
    std::uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    Bytes back(plain.size());
    unsigned long long len = 0;
    // The 2 is the length of "ad". The call returns 0 only when the tag verifies, so this checks
    // the nonce layout, the associated data and the place of the tag at once.
    ASSERT_EQ(
        crypto_aead_chacha20poly1305_ietf_decrypt(back.data(), &len, nullptr, ct.data(), ct.size(),
                                                  asBytes("ad").data(), 2, nonce, key.data()),
        0)
        << n;
    EXPECT_EQ(back, plain);
  }
}

struct Peer {
  PrivateKey key;
  PeerId id;
  static Peer make() {
    auto k = PrivateKey::generateEd25519();
    EXPECT_TRUE(k);
    // The id is taken before the key is moved out of `k` below.
    PeerId id = PeerId::fromPublicKey(k->publicKey());
    return {std::move(*k), id};
  }
};

// Runs a handshake to the end or to the first error; returns that error.
std::optional<zv::Error> run(Handshake& a, Handshake& b) {
  while (!a.complete() || !b.complete()) {
    // If both sides wait for a message, no further step can change that, and the loop would run
    // forever without this exit.
    if (!a.wantsWrite() && !b.wantsWrite()) return zv::makeError("handshake stalled");
    Handshake& w = a.wantsWrite() ? a : b;
    Handshake& r = a.wantsWrite() ? b : a;
    auto msg = w.writeMessage();
    if (!msg) return msg.error();
    if (auto s = r.readMessage(*msg); !s) return s.error();
  }
  return std::nullopt;
}

TEST(NoiseHandshake, AuthenticatesBothPeersAndSetsUpWorkingCiphers) {
  Peer alice = Peer::make(), bob = Peer::make();
  // Only the initiator names an expected peer and a muxer; the responder accepts whoever calls and
  // learns the identity from message 3.
  auto init = Handshake::create(Role::kInitiator,
                                {alice.key, bob.id, {{}, {"/yamux/1.0.0"}}, std::nullopt});
  auto resp = Handshake::create(Role::kResponder, {bob.key, std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(init && resp);
  EXPECT_TRUE(init->wantsWrite());
  EXPECT_FALSE(resp->wantsWrite());
  auto first = init->writeMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);  // just the ephemeral key
  ASSERT_TRUE(resp->readMessage(*first));
  // The first message was passed by hand to check its size. `run` asks the handshakes whose turn
  // it is, so it carries on from message 2. An empty result means no error.
  ASSERT_FALSE(run(*init, *resp));
  ASSERT_TRUE(init->complete() && resp->complete());
  EXPECT_EQ(init->remotePeer(), bob.id);
  EXPECT_EQ(resp->remotePeer(), alice.id);

  auto a = init->finish();
  auto b = resp->finish();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->remoteKey, alice.key.publicKey());
  // The muxer was announced by the initiator, so it appears in the responder's session.
  EXPECT_EQ(b->remoteExtensions.streamMuxers, std::vector<std::string>{"/yamux/1.0.0"});

  // Both directions are tried because each has its own key; swapped keys in finish() would fail
  // here. Two frames of 2 + 4 + 16 bytes arrive as one 44-byte buffer, and their plaintexts come
  // out joined.
  for (auto [from, to] : {std::pair{&*a, &*b}, std::pair{&*b, &*a}}) {
    Bytes wire, plain;
    ASSERT_TRUE(from->encryptor.encrypt(asBytes("ping"), wire));
    ASSERT_TRUE(from->encryptor.encrypt(asBytes("pong"), wire));
    ASSERT_TRUE(to->decryptor.decrypt(wire, plain));
    EXPECT_EQ(asString(plain), "pingpong");
  }
}

TEST(NoiseHandshake, InitiatorRejectsAResponderWithAnotherPeerId) {
  Peer alice = Peer::make(), bob = Peer::make(), mallory = Peer::make();
  auto init = Handshake::create(Role::kInitiator, {alice.key, bob.id, {}, std::nullopt});
  // The responder signs properly with its own key, so the signature check passes and only the
  // comparison of ids can refuse it.
  auto resp = Handshake::create(Role::kResponder, {mallory.key, std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(init && resp);
  auto err = run(*init, *resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, zv::Errc::kDenied);
  EXPECT_EQ(err->text,
            "peer id mismatch: expected " + bob.id.toBase58() + ", got " + mallory.id.toBase58());
  // The failure sticks: the handshake does not count as complete, gives no session and will not
  // write message 3.
  EXPECT_FALSE(init->complete());
  EXPECT_FALSE(init->finish());
  EXPECT_FALSE(init->writeMessage());
}

// A responder speaking raw XX so the test controls its payload.
std::optional<zv::Error> respondWith(const Bytes& payload) {
  Peer alice = Peer::make();
  auto init = Handshake::create(Role::kInitiator, {alice.key, std::nullopt, {}, std::nullopt});
  XXHandshake raw(Role::kResponder, {});
  auto m1 = init->writeMessage();
  if (!raw.readMessage(*m1)) return zv::makeError("raw read failed");
  // The payload is encrypted correctly, so a refusal comes from the payload checks and not from
  // decryption.
  auto m2 = raw.writeMessage(payload);
  if (auto s = init->readMessage(*m2); !s) return s.error();
  return std::nullopt;
}

// Makes a well-formed payload whose signature is genuine but covers whatever bytes the caller
// passes.
Bytes payloadOf(const PrivateKey& key, BytesView signedBytes) {
  pb::NoiseHandshakePayload p;
  const Bytes k = key.publicKey().marshal();
  const Bytes sig = *key.sign(signedBytes);
  p.set_identity_key(k.data(), k.size());
  p.set_identity_sig(sig.data(), sig.size());
  return proto::serialize(p);
}

TEST(NoiseHandshake, RejectsPayloadsThatDoNotProveTheStaticKey) {
  Peer bob = Peer::make();
  // The prefix lacks its final colon, and the 32 bytes after it are not the responder's static
  // key, so the signature covers other data than the initiator checks.
  Bytes wrongPrefix = toBytes("noise-libp2p-static-key");  // signs something else
  append(wrongPrefix, Bytes(32, 1));
  struct Case {
    const char* name;
    Bytes payload;
    zv::Errc kind;
  };
  // A signature that does not match is told apart by kDenied; payloads that hold no usable
  // identity count as kProtocol.
  const Case cases[] = {
      {"signature over other bytes", payloadOf(bob.key, wrongPrefix), zv::Errc::kDenied},
      {"no payload", {}, zv::Errc::kProtocol},
      {"garbage payload", Bytes{0xff, 0xff, 0xff}, zv::Errc::kProtocol},
  };
  for (const auto& c : cases) {
    auto err = respondWith(c.payload);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->kind, c.kind) << c.name << ": " << err->text;
  }
  EXPECT_EQ(respondWith(payloadOf(bob.key, wrongPrefix))->text, "invalid handshake signature");
}

TEST(NoiseHandshake, FailsOnATamperedOrTruncatedMessage) {
  // In message 2 the ephemeral key takes bytes 0 to 31, the sealed static key 32 to 79, and the
  // sealed payload starts at 80. The three flips hit one part each.
  for (std::size_t flip : {std::size_t{0}, std::size_t{40}, std::size_t{100}}) {
    Peer alice = Peer::make(), bob = Peer::make();
    auto init = Handshake::create(Role::kInitiator, {alice.key, std::nullopt, {}, std::nullopt});
    auto resp = Handshake::create(Role::kResponder, {bob.key, std::nullopt, {}, std::nullopt});
    ASSERT_TRUE(resp->readMessage(*init->writeMessage()));
    Bytes m2 = *resp->writeMessage();
    ASSERT_LT(flip, m2.size());
    m2[flip] ^= 1;
    auto s = init->readMessage(m2);
    ASSERT_FALSE(s) << flip;
    // A changed ephemeral key leads to another shared secret, so even flip 0 shows up as a failed
    // decryption with the same error kind.
    EXPECT_EQ(s.error().kind, zv::Errc::kProtocol) << s.error().text;
  }
  Peer bob = Peer::make();
  auto resp = Handshake::create(Role::kResponder, {bob.key, std::nullopt, {}, std::nullopt});
  // One byte short of an ephemeral key. The failed read ends the handshake, so the write after it
  // is refused.
  EXPECT_FALSE(resp->readMessage(Bytes(31, 9)));
  EXPECT_FALSE(resp->writeMessage());
}

TEST(NoiseHandshake, RefusesCallsOutOfTurnAndKeysThatCannotSign) {
  Peer alice = Peer::make();
  auto init = Handshake::create(Role::kInitiator, {alice.key, std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(init);
  // The initiator has to write first, so a read is out of turn even with a message of the right
  // size.
  EXPECT_FALSE(init->readMessage(Bytes(32, 1)));
  // Default options hold an empty identity, which create() refuses.
  EXPECT_FALSE(Handshake::create(Role::kInitiator, {}));
}

// Both ends share one key, and every make() starts again with that key and nonce 0. That is what
// lets a test open in one Channel what another has sealed.
struct Channel {
  Encryptor enc;
  Decryptor dec;
  static Channel make() {
    Key k;
    k.fill(0x42);
    return {Encryptor(k), Decryptor(k)};
  }
};

TEST(NoiseTransport, SplitsLargeWritesIntoBoundedFramesAndReassemblesAnyChunking) {
  // Three full frames and a short one: 196557 + 1234 = 197791 bytes of plaintext, and 4 * 18 more
  // on the wire, 197863 in all.
  Bytes big(3 * kMaxPlaintextSize + 1234);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  // Chunks of 1 split even the length prefix, chunks of 7 end at shifting places inside frames,
  // and 65537 is exactly one full frame (2 + 65535), so nothing is left over between those calls.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65537}}) {
    Channel ch = Channel::make();
    Bytes wire;
    ASSERT_TRUE(ch.enc.encrypt(big, wire));
    EXPECT_EQ(wire.size(), sealedSize(big.size()));
    // Four frames, none over the limit.
    std::size_t frames = 0;
    BytesView rest = wire;
    while (true) {
      const auto f = nextFrame(rest);
      if (!f) break;
      EXPECT_LE(f->body.size(), kMaxFrameSize);
      rest = rest.subspan(f->consumed);
      ++frames;
    }
    // The walk must end exactly on a frame boundary; leftover bytes would mean a wrong length
    // prefix.
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(frames, 4u);
    Bytes plain;
    for (std::size_t off = 0; off < wire.size(); off += chunk) {
      ASSERT_TRUE(
          ch.dec.decrypt(BytesView(wire).subspan(off, std::min(chunk, wire.size() - off)), plain));
    }
    // After the last chunk no partial frame may remain, or the end of the data would still be
    // waiting.
    EXPECT_EQ(ch.dec.pending(), 0u);
    EXPECT_EQ(plain, big) << chunk;
  }
}

// The connection's receive path: a frame half-read through decrypt() is handed over and
// finished in place, and each read may end inside a frame.
TEST(NoiseTransport, DecryptsInPlaceAfterTakingOverAPartialFrame) {
  Bytes big(2 * kMaxPlaintextSize + 999);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  Channel ch = Channel::make();
  Bytes wire;
  ASSERT_TRUE(ch.enc.encrypt(asBytes("head"), wire));
  ASSERT_TRUE(ch.enc.encrypt(big, wire));
  // "head" takes 2 + 4 + 16 = 22 bytes, so the first read also brings the length prefix and 998
  // body bytes of the next frame.
  const std::size_t firstRead = 22 + 1000;  // "head" and the start of the next frame
  Bytes plain;
  ASSERT_TRUE(ch.dec.decrypt(BytesView(wire).first(firstRead), plain));
  EXPECT_EQ(asString(plain), "head");
  // decryptInPlace requires that nothing is pending, so the partial frame moves into `buf`, prefix
  // included. The decryptor keeps its counter, which now stands at 1.
  Bytes buf = ch.dec.takePending();
  EXPECT_EQ(buf.size(), 1000u);
  EXPECT_EQ(ch.dec.pending(), 0u);

  std::size_t off = firstRead;
  // The first read makes 71000 bytes: one full frame of 65537 is used and 5463 remain. The second
  // adds 3 and completes nothing, so used is 0. The third brings the last 61088, and the 66554
  // bytes then held are exactly the remaining frames, 65537 + 1017.
  for (std::size_t read : {std::size_t{70000}, std::size_t{3}, wire.size()}) {
    const std::size_t n = std::min(read, wire.size() - off);
    buf.insert(buf.end(), wire.begin() + off, wire.begin() + off + n);
    off += n;
    std::vector<BytesView> pieces;
    auto used = ch.dec.decryptInPlace(buf, pieces);
    ASSERT_TRUE(used);
    // The pieces point into `buf`, so they are copied out before the erase below moves its bytes.
    for (auto p : pieces) append(plain, p);
    buf.erase(buf.begin(), buf.begin() + *used);
  }
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(BytesView(plain).subspan(4).size(), big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), plain.begin() + 4));

  Channel c = Channel::make();
  Bytes bad = wire;
  // Byte 10 lies in the tag of the "head" frame (bytes 6 to 21). The very first frame fails, so no
  // view is added even though intact frames follow.
  bad[10] ^= 1;
  std::vector<BytesView> pieces;
  auto r = c.dec.decryptInPlace(bad, pieces);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "decrypt: authentication failed");
  EXPECT_TRUE(pieces.empty());
}

TEST(NoiseTransport, RejectsTamperedReplayedAndShortFrames) {
  Channel ch = Channel::make();
  Bytes one, two;
  ASSERT_TRUE(ch.enc.encrypt(asBytes("first"), one));
  ASSERT_TRUE(ch.enc.encrypt(asBytes("second"), two));
  Bytes plain;
  {
    Channel c = Channel::make();
    Bytes bad = one;
    // Byte 5 is ciphertext: the prefix takes bytes 0 and 1, and "first" takes 2 to 6. The frame
    // length stays valid and only authentication can notice.
    bad[5] ^= 0x80;
    auto s = c.dec.decrypt(bad, plain);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "decrypt: authentication failed");
  }
  {
    Channel c = Channel::make();  // frames out of order: the nonce does not match
    // "second" was sealed under nonce 1, but a new decryptor tries nonce 0.
    EXPECT_FALSE(c.dec.decrypt(two, plain));
  }
  {
    Channel c = Channel::make();
    // Opening the frame moves the counter to 1, so the same bytes no longer match when they come
    // again.
    ASSERT_TRUE(c.dec.decrypt(one, plain));
    EXPECT_FALSE(c.dec.decrypt(one, plain));  // a replay
  }
  {
    Channel c = Channel::make();
    // The prefix 00 03 promises three bytes and all three are there, so the frame is complete but
    // shorter than the 16-byte tag. It is refused before the cipher runs.
    auto s = c.dec.decrypt(Bytes{0x00, 0x03, 1, 2, 3}, plain);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "noise frame too short");
  }
  // The cases share `plain`; the failed ones must leave nothing in it, so it can hold only the
  // single frame that opened.
  EXPECT_TRUE(plain.empty() || asString(plain) == "first");
}

}  // namespace
}  // namespace libp2p::noise
