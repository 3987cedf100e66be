// The bind signature: a machine's own claim to be on an account. The text signed is
// "halvik-bind|v1|<peer>|<e-mail>|<host>|<role>|<unix seconds>" with the e-mail trimmed and
// lower-cased; the signature and the public key (libp2p's public-key encoding) travel in
// standard base64 with padding. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"
#include "core/json/json_fwd.h"
#include "libp2p/crypto/keys.h"

namespace zv::accounts {

std::string normaliseEmail(std::string_view email);
std::string bindSignedBytes(std::string_view peer, std::string_view email, std::string_view host,
                            std::string_view role, std::int64_t at);

// (sig, sig_pub); two empty texts without a key or when signing fails.
std::pair<std::string, std::string> signBind(const libp2p::PrivateKey* key, std::string_view peer,
                                             std::string_view email, std::string_view host,
                                             std::int64_t at, std::string_view role);

// True only when the row's own key signed its binding under `email`: "peer", "sig" and
// "sig_pub" are texts, "sig_at" is a non-zero whole number (a JSON number, or decimal text as
// the bind request sends it), the key's peer id is "peer", and the signature holds over the
// row's host and role ("listener" when missing).
bool verifyMachineRow(const json::Json& row, std::string_view email);

std::string base64(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> unbase64(std::string_view text);

}  // namespace zv::accounts
