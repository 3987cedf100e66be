// Identity key files: one private key in the libp2p protobuf form, nothing else.
// A key file is written once, only when missing, with mode 0600, whole or not at all (see
// configfile::WriteNew); an existing file that cannot be read or decoded is reported and
// never replaced here. Any thread may call these.
#pragma once

#include <string>

#include "core/base/result.h"
#include "libp2p/crypto/keys.h"

namespace zv::p2p {

struct LoadedKey {
  libp2p::PrivateKey key;
  bool created = false;  // the key was made now
};

// Reads the key at `path`, or makes a new Ed25519 key there when no file exists (the
// folder must exist). Errors: the read error of an unreadable file, the decoding error of
// a damaged one, or the generation or write error.
Result<LoadedKey> LoadOrCreateKey(const std::string& path);

// Reads and decodes an existing key file; kNotFound when it does not exist, kInvalid when it
// was read but holds no key (empty, too large, not a key), the file system's error else.
Result<libp2p::PrivateKey> ReadKeyFile(const std::string& path);

}  // namespace zv::p2p
