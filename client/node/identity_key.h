// The listener's identity: one Ed25519 key in "listener_identity.key" of the state folder,
// made on the first start and then only read. A key file that exists but cannot be read or
// decoded is reported and never replaced; forgetting it removes the file so that the next
// start makes a new peer id. The file-system functions may run on any thread.
#pragma once

#include <functional>
#include <string>

#include "core/base/result.h"
#include "libp2p/crypto/keys.h"

namespace zv::node {

inline constexpr std::string_view kListenerIdentityFile = "listener_identity.key";

// Where the key lives; statedir's identity-key path unless a test replaces it.
using KeyPathFn = std::function<Result<std::string>()>;
void setListenerIdentityPath(KeyPathFn fn);
Result<std::string> listenerIdentityPath();

// Loads the key, or makes it (folder 0755, file 0600) when no file exists.
Result<libp2p::PrivateKey> loadOrCreateListenerIdentity();
// The read error's text for a key file that exists but cannot be read; "" otherwise.
std::string listenerIdentityWarning();
// Removes the key file: true when one was removed, false when there was none.
Result<bool> ForgetListenerIdentity();
// A path host's key file; logs when a new key was made.
Result<libp2p::PrivateKey> loadOrCreateKey(const std::string& path);

}  // namespace zv::node
