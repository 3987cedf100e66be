// The dialer identity key: the key this machine's dialer proves itself with in every
// authorisation handshake, whatever path it comes over. Its base58 peer id is the user id
// listeners list this machine under. Kept in "dialer_identity.key" (the libp2p private-key
// serialisation, owner-only). An existing file is never rewritten: a damaged or unreadable one
// is reported and left alone, so a key a listener knows is never silently replaced.
#pragma once

#include <string>

#include "core/base/result.h"
#include "libp2p/crypto/keys.h"

namespace zv::access {

inline constexpr const char* kDialerIdentityFile = "dialer_identity.key";

// Loads the key at path, or makes and saves a new Ed25519 key when the file does not exist.
Result<libp2p::PrivateKey> loadOrCreateDialerIdentityAt(const std::string& path);
// The same for the state folder's "dialer_identity.key".
Result<libp2p::PrivateKey> loadOrCreateDialerIdentity();

}  // namespace zv::access
