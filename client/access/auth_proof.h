// The identity proof of the authorisation handshake: a libp2p public key and its signature
// over a message, both in standard base64. A valid proof names the user: the base58 peer id
// of that key. Plain function; every failure is just "not ok".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zv::access {

struct ProofCheck {
  bool ok = false;
  std::string userId;
  std::string shortLabel;
};
ProofCheck verifyAuthProof(std::string_view message, std::string_view publicKey,
                           std::string_view signature);

}  // namespace zv::access
