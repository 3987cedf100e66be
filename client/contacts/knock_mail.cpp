/*
 * Signs a knock on the knocking machine and checks it on the machine it is addressed to. Both ends
 * build the signed text through knockMailSignedBytes, so a change to its layout makes mail from
 * differing builds fail the check. Verification tests the fields, the addressee and the time
 * before it decodes keys, and checks the signature last.
 */
#include "client/contacts/knock_mail.h"

#include <fmt/format.h>

#include "core/text/base64.h"
#include "core/text/space.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::contacts {
namespace {

libp2p::BytesView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Folds only A to Z; every other byte passes unchanged, so the signed text does not depend on a
// locale.
std::string lowerMailAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string knockMailSignedBytes(std::string_view from, std::string_view to, std::string_view code,
                                 std::int64_t at) {
  return fmt::format("halvik-knock|v1|{}|{}|{}|{}", from, to, lowerMailAscii(text::trimSpace(code)),
                     at);
}

std::optional<wire::KnockMail> signKnockMail(const libp2p::PrivateKey& key, std::string_view from,
                                             std::string_view to, std::string_view code,
                                             std::int64_t at, std::string_view name,
                                             std::string_view os) {
  if (key.empty()) return std::nullopt;
  auto sig = key.sign(asBytes(knockMailSignedBytes(from, to, code, at)));
  if (!sig) return std::nullopt;
  const auto pub = key.publicKey().marshal();
  wire::KnockMail m;
  m.from = std::string(from);
  m.to = std::string(to);
  // The code travels as given; the verifier trims and lower-cases it again, so " AbC " and "abc"
  // give the same signed text.
  m.code = std::string(code);
  m.name = std::string(name);
  m.os = std::string(os);
  m.at = at;
  m.sig = text::toBase64(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  m.pub = text::toBase64(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  return m;
}

bool verifyKnockMail(std::string_view self, std::int64_t now, const wire::KnockMail& mail) {
  if (mail.from.empty() || mail.sig.empty() || mail.pub.empty() || mail.at == 0) return false;
  if (mail.to != self) return false;
  // Positive means past: at = now + 3600 gives -3600 and passes, one second more fails. INT64_MAX
  // minus INT64_MIN needs more than 64 bits.
  const __int128 age = static_cast<__int128>(now) - mail.at;
  if (age < -kMailAhead || age > kMailBehind) return false;
  auto pubBytes = text::fromBase64(mail.pub);
  if (!pubBytes) return false;
  auto pub = libp2p::PublicKey::unmarshal(asBytes(*pubBytes));
  if (!pub) return false;
  auto from = libp2p::PeerId::parse(mail.from);
  // The key arrives inside the mail, so a good signature alone would prove only that its sender
  // holds some key; this ties it to from.
  if (!from || !from->matches(*pub)) return false;
  auto sig = text::fromBase64(mail.sig);
  if (!sig) return false;
  return pub
      ->verify(asBytes(knockMailSignedBytes(mail.from, mail.to, mail.code, mail.at)), asBytes(*sig))
      .ok();
}

}  // namespace zv::contacts
