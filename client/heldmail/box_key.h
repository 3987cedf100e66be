// This machine's sealing key, kept in "zarvane-boxkey.json": the X25519 key that other
// machines seal held lines to. It is loaded (or made, when the file is missing or unusable)
// once at start and signed with the identity key; the public key and the signature go out in
// every registration. Until start() succeeded the key is not ready: nothing is published and
// nothing can be opened.
//
// File: {"priv": "<standard base64 of the 32-byte private key>", "note": "..."}, indented by
// two spaces, written 0600 through the logged atomic write; a missing state folder is made
// owner-only (0700), and a key file found readable by others is narrowed to 0600 at start.
//
// Any thread may call any method; one lock guards the key.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/heldmail/seal.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "libp2p/crypto/keys.h"

namespace zv::heldmail {

inline constexpr std::string_view kBoxKeyNote =
    "X25519 sealing key. Held messages are encrypted to it; the signal stores only ciphertext.";
inline constexpr std::string_view kNoSealingKey = "this machine has no sealing key";

// The file's bytes for a private key, and the key of a file's bytes (errors name the fault).
std::string encodeBoxKeyFile(const BoxKeyPair& key);
Result<BoxKeyPair> decodeBoxKeyFile(std::string_view bytes);

class BoxKey {
 public:
  // `path` is where the state folder keeps the key (its error is logged); `identity` may be
  // null (no identity key). Runs once.
  void start(const Result<std::string>& path, const libp2p::PrivateKey* identity,
             const LogHook& log);

  struct Published {
    std::string pub;  // "box_pub": standard base64 of the public key
    std::string sig;  // "box_sig": standard base64 of the identity signature over the binding
  };
  // Empty texts while the key is not ready.
  Published published() const;
  bool ready() const;

  // Opens a box sealed to this machine. Errors: kNoSealingKey, and those of openSealed.
  Result<std::string> open(std::string_view boxText) const;
  // A copy of the key pair once ready.
  std::optional<BoxKeyPair> pair() const;

 private:
  mutable std::mutex mu_;
  std::optional<BoxKeyPair> key_;  // guarded by mu_; set with sig_ once signed
  std::string sig_;                // guarded by mu_
};

}  // namespace zv::heldmail
