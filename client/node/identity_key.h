// The listener's identity: one Ed25519 key in "listener_identity.key" of the state folder,
// made on the first start and then only read. The key is written whole or not at all (a
// temporary file linked in under the name once it is on disk), so a crash during the first
// start never leaves a short key behind.
//
// A key file that reads but holds no key (empty, cut short, not a key) is set aside as
// "listener_identity.key.damaged-<unix seconds>" and a new key is made: the old bytes name no
// identity that could still be used, and the copy keeps them for the owner. A key file that
// cannot be read at all (permissions, I/O errors) is never touched: the run goes on with a
// throw-away identity and reports the error. "/api/identity" says "persistent" only while the
// file holds the running host's key. The file-system functions may run on any thread.
#pragma once

#include <string>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/statedir/state_paths.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::node {

inline constexpr std::string_view kListenerIdentityFile = "listener_identity.key";

Result<std::string> listenerIdentityPath(const StatePaths& paths);

struct IdentityLoad {
  // The key to run with; an error means a throw-away identity for this run.
  Result<libp2p::PrivateKey> key = makeError(Errc::kNotFound, "no key");
  // What the user interface shows about the key file; "" when all is well.
  std::string warning;
};
// Loads the key, makes it (folder 0755, file 0600) when no file exists, or sets a damaged
// one aside and makes a new one. `now` names the copy of a damaged key.
IdentityLoad loadOrCreateListenerIdentity(const StatePaths& paths, WallTime now);
// The read error's text for a key file that exists but cannot be read; "" otherwise.
std::string listenerIdentityWarning(const StatePaths& paths);
// Whether the key file holds the key of `running` (what "persistent" reports).
bool identityPersistent(const StatePaths& paths, const libp2p::PeerId& running);
// Removes the key file: true when one was removed, false when there was none.
Result<bool> ForgetListenerIdentity(const StatePaths& paths);
// A path host's key file; logs when a new key was made.
Result<libp2p::PrivateKey> loadOrCreateKey(const std::string& path);

}  // namespace zv::node
