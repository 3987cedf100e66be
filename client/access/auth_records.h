// The records of the authorisation handshake and the checks on them. Each record travels as
// one JSON value followed by a line feed; keys are written in a fixed order and the optional
// ones are left out when empty. Plain values and functions, no state; any thread may call them.
//
//   version 1: listener -> AuthChallenge, dialer -> AuthProof, listener -> AuthResult
//   version 2: dialer -> AuthAssert, listener -> AuthResult
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/json/value_scanner.h"
#include "libp2p/crypto/keys.h"

namespace zv::access {

inline constexpr std::string_view kAuthProtocolV1 = "/halvik/auth/1.0.0";
inline constexpr std::string_view kAuthProtocolV2 = "/halvik/auth/2.0.0";

// Largest record either side reads; a handshake record is a few hundred bytes.
inline constexpr std::size_t kAuthRecordLimit = 64 * 1024;

// How far the dialer's clock may be from the listener's; exactly this much still passes.
inline constexpr std::chrono::seconds kAssertSkew{120};

inline constexpr std::string_view kInvalidProofText = "invalid proof";
inline constexpr std::string_view kClockOffText = "clock too far off";
inline constexpr std::string_view kOtherMachineText = "this proof was made out to another machine";
inline constexpr std::string_view kOtherConnText = "this proof belongs to a different connection";

struct AuthChallenge {
  std::string nonce;  // standard base64 of 32 random bytes
};

// What both proofs carry beside the key and signature; sent unsigned.
struct AuthExtras {
  std::string code;
  std::string hostname;
  std::string os;
  bool wantEmailCode = false;
};

struct AuthProof {
  std::string pubkey;  // standard base64 of the marshalled public key
  std::string sig;     // standard base64 of the signature over the 32 raw nonce bytes
  AuthExtras extras;
};

struct AuthAssert {
  std::string pubkey;
  std::string sig;     // over signedAssertText(target, conn, at)
  std::string target;  // the listener's base58 peer id
  std::string conn;    // the base58 peer id of the dialer-side host of the connection
  std::int64_t at = 0;
  AuthExtras extras;
};

struct AuthResult {
  bool ok = false;
  std::string userId;
  std::string err;
  std::string code;  // "invited", "spent", "removed", "emailed" or ""
  std::int64_t expiresAt = 0;

  static AuthResult refused(std::string err, std::string code = {}) {
    AuthResult r;
    r.err = std::move(err);
    r.code = std::move(code);
    return r;
  }
  bool operator==(const AuthResult&) const = default;
};

std::string encodeChallenge(const AuthChallenge& c);  // each encoder ends with "\n"
std::string encodeProof(const AuthProof& p);
std::string encodeAssert(const AuthAssert& a);
std::string encodeResult(const AuthResult& r);

// Decoders take the text of one JSON value. Errors (kProtocol) for anything that is not an
// object with fields of the right types; unknown keys are ignored.
Result<AuthChallenge> decodeChallenge(std::string_view text);
Result<AuthProof> decodeProof(std::string_view text);
Result<AuthAssert> decodeAssert(std::string_view text);
Result<AuthResult> decodeResult(std::string_view text);

// Standard base64 (RFC 4648 alphabet, with padding).
std::string toBase64(std::string_view bytes);
std::optional<std::string> fromBase64(std::string_view text);

// The signed text of version 2: "halvik-auth-v2\0" target "\0" conn "\0" decimal at.
std::string signedAssertText(std::string_view target, std::string_view conn, std::int64_t at);

// A signed statement made out to `target` for the connection whose dialer-side peer is `conn`.
Result<AuthAssert> signAuthAssert(const libp2p::PrivateKey& key, std::string_view target,
                                  std::string_view conn, std::chrono::system_clock::time_point at,
                                  AuthExtras extras);

// A version 1 proof for a challenge: the nonce's 32 raw bytes signed with the key.
Result<AuthProof> signAuthProof(const libp2p::PrivateKey& key, std::string_view nonceText,
                                AuthExtras extras);

struct ProvenUser {
  std::string userId;
  std::string shortLabel;
};
// The listener's check of a statement; the first failing check gives the error text
// (kDenied): another machine, another connection, clock, unreadable key or signature, proof.
Result<ProvenUser> verifyAuthAssert(std::string_view selfPeer, std::string_view remotePeer,
                                    std::chrono::system_clock::time_point now, const AuthAssert& a);

// Finds where one JSON value ends in a growing buffer: feed bytes until complete() says so.
// Only objects and arrays are accepted (every record is an object); leading blanks are skipped.
class JsonValueSplitter {
 public:
  explicit JsonValueSplitter(std::size_t limit = kAuthRecordLimit)
      : limit_(limit), scan_(limit, /*arrays=*/true) {}
  // Takes bytes; returns how many were used (the rest belong after the value).
  // Errors: kTooLarge past the limit, kProtocol for a value that does not start with { or [.
  Result<std::size_t> feed(std::string_view bytes);
  bool complete() const { return scan_.complete(); }
  const std::string& value() const { return scan_.value(); }

 private:
  std::size_t limit_;
  json::ValueScanner scan_;
};

}  // namespace zv::access
