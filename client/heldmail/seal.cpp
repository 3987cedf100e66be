/*
 * Makes sealing key pairs, seals text to a peer's published key and opens boxes sealed to this
 * machine. It also builds the exact texts that identity keys sign: sealBinding ties a sealing key
 * to a peer id, mailBinding covers a mail body. A sealed box does not say who made it, so the
 * sender is established by the signature inside the body, not by opening the box. Signer and
 * checker must build a binding byte for byte alike, so changing a format breaks signatures made
 * with the old one.
 */
#include "client/heldmail/seal.h"

#include <fmt/format.h>
#include <sodium.h>

#include "core/json/record.h"
#include "core/text/base64.h"
#include "core/text/space.h"

namespace zv::heldmail {
namespace {

Status sodiumReady() {
  // sodium_init returns 1 when the library is already running, so calling this before each use is
  // fine and only a negative result is a failure.
  if (sodium_init() < 0) return makeError("the crypto library could not start");
  return {};
}

// Only a view: the text must outlive the call that uses it.
libp2p::BytesView sealBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string asText(const BoxKeyPair::Key& k) {
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

// Division in C++ rounds toward zero, which would put times just before 1970 on the wrong day: -1
// / 86400 is 0, while this gives -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

ZV_RECORD_FIELDS(MailBody) {
  using json::kAlways;
  using json::kOmitEmpty;
  v("from", r.from, kAlways);
  v("to", r.to, kAlways);
  v("id", r.id, kAlways);
  v("at", r.at, kAlways);
  v("text", r.text, kAlways);
  v("name", r.name, kOmitEmpty);
  v("sig", r.sig, kAlways);
}
ZV_JSON_RECORD_IMPL(MailBody)

Result<BoxKeyPair> BoxKeyPair::generate() {
  ZV_TRY_STATUS(sodiumReady());
  BoxKeyPair k;
  randombytes_buf(k.priv_.data(), k.priv_.size());
  if (crypto_scalarmult_base(k.pub_.data(), k.priv_.data()) != 0) {
    return makeError("could not derive the public sealing key");
  }
  return k;
}

Result<BoxKeyPair> BoxKeyPair::fromPrivate(std::string_view priv) {
  // Must come before the copy below, which writes as many bytes as it is given into a 32-byte
  // array.
  if (priv.size() != kBoxKeySize) {
    return makeError(Errc::kInvalid,
                     fmt::format("a sealing key has 32 bytes, not {}", priv.size()));
  }
  ZV_TRY_STATUS(sodiumReady());
  BoxKeyPair k;
  std::copy(priv.begin(), priv.end(), reinterpret_cast<char*>(k.priv_.data()));
  if (crypto_scalarmult_base(k.pub_.data(), k.priv_.data()) != 0) {
    return makeError(Errc::kInvalid, "could not derive the public sealing key");
  }
  return k;
}

// sodium_memzero is used because a plain memset on memory about to go away may be optimised out.
BoxKeyPair::~BoxKeyPair() { sodium_memzero(priv_.data(), priv_.size()); }

std::string BoxKeyPair::pubBase64() const { return text::toBase64(asText(pub_)); }
std::string BoxKeyPair::privBase64() const { return text::toBase64(asText(priv_)); }

std::string sealBinding(std::string_view peerId, std::string_view pubBase64) {
  return fmt::format("zarvane-seal|v1|{}|{}", peerId, pubBase64);
}

Result<std::string> sealTo(const libp2p::PeerId& peer, std::string_view pubText,
                           std::string_view sigText, std::string_view plaintext) {
  auto pub = text::fromBase64(text::trimSpace(pubText));
  if (!pub || pub->size() != kBoxKeySize)
    return makeError(Errc::kInvalid, std::string(kNoUsableKey));
  auto sig = text::fromBase64(text::trimSpace(sigText));
  if (!sig || sig->empty()) return makeError(Errc::kInvalid, std::string(kKeyNotSigned));
  // The identity key comes out of the peer id itself, so the check needs no lookup, and ids that
  // hold only a hash are refused.
  auto idKey = peer.inlinedPublicKey();
  if (!idKey) return makeError(Errc::kInvalid, std::string(kIdWithoutKey));
  // The key is encoded again from its decoded bytes, so spaces around the published text do not
  // change what the signature is checked against.
  const std::string binding = sealBinding(peer.toBase58(), text::toBase64(*pub));
  if (!idKey->verify(sealBytes(binding), sealBytes(*sig))) {
    return makeError(Errc::kInvalid, std::string(kKeyNotTheirs));
  }
  ZV_TRY_STATUS(sodiumReady());
  // A sealed box adds 48 bytes, a one-time public key of 32 and a tag of 16: "hi" gives 50 bytes,
  // or 68 base64 characters.
  std::string box(plaintext.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()),
                      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                      reinterpret_cast<const unsigned char*>(pub->data())) != 0) {
    return makeError("could not seal the message");
  }
  return text::toBase64(box);
}

Result<std::string> openSealed(const BoxKeyPair& key, std::string_view boxText) {
  auto box = text::fromBase64(text::trimSpace(boxText));
  if (!box) return makeError(Errc::kInvalid, "illegal base64 data");
  ZV_TRY_STATUS(sodiumReady());
  // Keeps the unsigned subtraction below from wrapping. A box of exactly 48 bytes passes and holds
  // an empty text.
  if (box->size() < crypto_box_SEALBYTES) return makeError(Errc::kDenied, std::string(kCannotOpen));
  std::string plain(box->size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                           reinterpret_cast<const unsigned char*>(box->data()), box->size(),
                           key.pub().data(), key.priv().data()) != 0) {
    return makeError(Errc::kDenied, std::string(kCannotOpen));
  }
  return plain;
}

// Worked example: 1700000000 is day 19675 with 80000 seconds left, which comes out as
// 2023-11-14T22:13:20Z.
std::string utcSeconds(std::int64_t at) {
  const std::int64_t days = floorDiv(at, 86400);
  // From the remainder, not at - days * 86400: that product leaves the range near INT64_MIN.
  const std::int64_t rem = at % 86400;
  // For -1 the remainder is -1, which becomes 86399, or 23:59:59 on day -1.
  const std::int64_t secs = rem < 0 ? rem + 86400 : rem;
  // Civil date from a day count (proleptic Gregorian calendar, eras of 400 years).
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March, so the leap day falls at the end of the counted year. January
  // and February are 10 and 11 there and belong to the next calendar year, hence the added 1
  // below.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // The sign is written apart because a width of 4 would count it: -1 would give "-001" instead of
  // "-0001".
  const std::string y = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, month, day, secs / 3600,
                     secs % 3600 / 60, secs % 60);
}

// The sig field is left out, since it is made over this text. An empty name still keeps its place
// between two bars, although the JSON omits it.
std::string mailBinding(const MailBody& b) {
  return fmt::format("zarvane-mail|v1|{}|{}|{}|{}|{}|{}", b.from, b.to, b.id, utcSeconds(b.at),
                     b.name, b.text);
}

}  // namespace zv::heldmail
