// The cryptography of held chat mail.
//
// A machine publishes an X25519 sealing key together with its identity key's signature over
// the seal binding "zarvane-seal|v1|<its base58 peer id>|<standard base64 of the key>", so
// that a sender can check the key belongs to the peer before sealing to it. A held line is a
// MailBody signed by the sender's identity key over the mail binding, encoded as compact JSON
// and sealed in an anonymous sealed box (an ephemeral X25519 key, XSalsa20-Poly1305, the
// nonce from BLAKE2b over both public keys; 48 bytes longer than the plaintext) to the
// recipient's key; the signal only ever sees the box.
//
// Pure functions and a key value; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/json/json_fwd.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::heldmail {

inline constexpr std::size_t kBoxKeySize = 32;

// Failure texts that the outbox shows and the log names.
inline constexpr std::string_view kNoUsableKey = "that machine published no usable sealing key";
inline constexpr std::string_view kKeyNotSigned = "that machine's sealing key is not signed";
inline constexpr std::string_view kIdWithoutKey =
    "that machine's peer id does not carry its public key";
inline constexpr std::string_view kKeyNotTheirs =
    "that machine's sealing key does not match its identity";
inline constexpr std::string_view kCannotOpen =
    "this message could not be opened with this machine's key";

// An X25519 key pair. The private half is wiped when the value goes away.
class BoxKeyPair {
 public:
  using Key = std::array<std::uint8_t, kBoxKeySize>;

  // 32 bytes from the secure random source as the private key.
  static Result<BoxKeyPair> generate();
  // The pair of a private key; the public key is X25519 of it and the base point. Errors
  // (kInvalid) for a length other than 32 bytes.
  static Result<BoxKeyPair> fromPrivate(std::string_view priv);

  BoxKeyPair(const BoxKeyPair&) = default;
  BoxKeyPair& operator=(const BoxKeyPair&) = default;
  ~BoxKeyPair();

  const Key& priv() const { return priv_; }
  const Key& pub() const { return pub_; }
  std::string pubBase64() const;
  std::string privBase64() const;

 private:
  BoxKeyPair() = default;
  Key priv_{};
  Key pub_{};
};

// "zarvane-seal|v1|" + peer id + "|" + public key text.
std::string sealBinding(std::string_view peerId, std::string_view pubBase64);

// Seals plaintext to a peer's published key after checking the published signature against
// the key inside its peer id. The result is the box in standard base64. Surrounding blanks of
// the published texts are ignored. Errors: kNoUsableKey, kKeyNotSigned, kIdWithoutKey,
// kKeyNotTheirs (all kInvalid), or the sealing failure.
Result<std::string> sealTo(const libp2p::PeerId& peer, std::string_view pubText,
                           std::string_view sigText, std::string_view plaintext);

// Opens a box (standard base64, surrounding blanks ignored) with this machine's pair.
// Errors: "illegal base64 data" (kInvalid) for text that is not base64, kCannotOpen (kDenied).
Result<std::string> openSealed(const BoxKeyPair& key, std::string_view boxText);

// The signed body inside a held line's box.
struct MailBody {
  std::string from;     // "from": the sender's peer id
  std::string to;       // "to": the recipient's peer id
  std::string id;       // "id": the chat line id
  std::int64_t at = 0;  // "at": the line's time, unix seconds
  std::string text;     // "text"
  std::string name;     // "name", omit: the sender's machine name
  std::string sig;      // "sig": standard base64 of the identity signature over mailBinding
};
ZV_JSON_RECORD(MailBody);

// "zarvane-mail|v1|from|to|id|<at in RFC 3339, UTC, no fraction>|name|text".
std::string mailBinding(const MailBody& body);

// RFC 3339 of unix seconds in UTC without a fraction ("1970-01-01T00:00:00Z"), for any
// 64-bit value: years before 0 or after 9999 are written with their sign and all digits.
std::string utcSeconds(std::int64_t at);

}  // namespace zv::heldmail
