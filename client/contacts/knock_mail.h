// Mailed knocks: a knock left at the signal for a machine that could not be reached. The
// knocker signs "halvik-knock|v1|<from>|<to>|<code, trimmed and lower-cased>|<at>" with its
// identity key and sends its public key along, so the target can check who knocked, that the
// knock is addressed to it and that it is recent. The name and the OS label travel beside the
// signature and are not covered by it. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire/signal_records.h"
#include "libp2p/crypto/keys.h"

namespace zv::contacts {

// How far a mailed knock's time may lie ahead of now, and behind it.
inline constexpr std::int64_t kMailAhead = 3600;
inline constexpr std::int64_t kMailBehind = 7 * 24 * 3600;

std::string knockMailSignedBytes(std::string_view from, std::string_view to, std::string_view code,
                                 std::int64_t at);

// The signed record; nullopt when the key is missing or signing or encoding failed.
std::optional<wire::KnockMail> signKnockMail(const libp2p::PrivateKey& key, std::string_view from,
                                             std::string_view to, std::string_view code,
                                             std::int64_t at, std::string_view name,
                                             std::string_view os);

// Whether a mailed knock holds: from, sig and pub present and at not 0; addressed to `self`;
// now - at within -1 h and +7 d, both ends included; pub a libp2p public key whose peer id is
// from; sig a valid signature of the signed text under it.
bool verifyKnockMail(std::string_view self, std::int64_t now, const wire::KnockMail& mail);

}  // namespace zv::contacts
