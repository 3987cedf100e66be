/*
 * Keeps the listener's key in one file and turns the result of reading it into one of three
 * courses: run with it, set it aside and make another, or leave it alone and report the error. No
 * key is cached here, so each call looks at the file again and sees changes made while the host
 * runs.
 */
#include "client/node/identity_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/proclog/proclog.h"
#include "p2p/base/key_file.h"

namespace zv::node {

Result<std::string> listenerIdentityPath(const StatePaths& paths) {
  return paths.identityKeyPath(kListenerIdentityFile);
}

IdentityLoad loadOrCreateListenerIdentity(const StatePaths& paths, WallTime now) {
  IdentityLoad out;
  auto path = listenerIdentityPath(paths);
  if (!path) {
    out.key = std::move(path).error();
    return out;
  }
  auto existing = p2p::ReadKeyFile(*path);
  if (existing) {
    out.key = std::move(existing).value();
    return out;
  }
  const Error why = existing.error();
  // A missing file skips this block and goes straight to making a key, with no warning.
  if (why.kind != Errc::kNotFound) {
    if (why.kind != Errc::kInvalid) {
      // Unreadable: perhaps another account's key. Never replaced.
      out.key = why;
      out.warning = why.text;
      return out;
    }
    const std::string aside = fmt::format("{}.damaged-{}", *path, unixSeconds(now));
    // The rename must come before LoadOrCreateKey, which needs the name vacant to make a key
    // there. With now at 1700000000 the copy ends in ".damaged-1700000000".
    if (std::rename(path->c_str(), aside.c_str()) != 0) {
      out.key = errnoError(errno, "set aside the damaged key " + *path);
      out.warning = why.text + "; it could not be set aside: " + out.key.error().text;
      return out;
    }
    out.warning = fmt::format(
        "the identity key {} was damaged ({}); it was kept as {} and this machine has a new peer "
        "id",
        *path, why.text, aside);
    proclog::Logf("[listener] {}", out.warning);
  }
  auto made = p2p::LoadOrCreateKey(*path);
  if (!made) {
    out.key = std::move(made).error();
    // An earlier warning about a damaged file is kept, since it tells where the old bytes went;
    // the new error is still in out.key.
    if (out.warning.empty()) out.warning = out.key.error().text;
    return out;
  }
  out.key = std::move(made->key);
  return out;
}

std::string listenerIdentityWarning(const StatePaths& paths) {
  auto path = listenerIdentityPath(paths);
  if (!path) return "";
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "" : errnoError(errno, "open " + *path).text;
  char probe;
  std::string warning;
  // Opening is not proof enough: a folder opens read-only and fails at the first read. An empty
  // file reads 0 bytes, which is not an error and gives no warning.
  if (::read(fd, &probe, 1) < 0) warning = errnoError(errno, "read " + *path).text;
  ::close(fd);
  return warning;
}

bool identityPersistent(const StatePaths& paths, const libp2p::PeerId& running) {
  auto path = listenerIdentityPath(paths);
  if (!path) return false;
  auto stored = p2p::ReadKeyFile(*path);
  // Compares ids derived from the public keys, so a throw-away host, or a file removed or replaced
  // since the start, gives false.
  return stored && libp2p::PeerId::fromPublicKey(stored->publicKey()) == running;
}

Result<bool> ForgetListenerIdentity(const StatePaths& paths) {
  auto path = listenerIdentityPath(paths);
  if (!path) return std::move(path).error();
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return false;
    return errnoError(errno, "remove " + *path);
  }
  proclog::Log("[listener] identity cleared; this machine gets a new peer id when it next starts");
  return true;
}

Result<libp2p::PrivateKey> loadOrCreateKey(const std::string& path) {
  auto r = p2p::LoadOrCreateKey(path);
  if (!r) return std::move(r).error();
  if (r->created) {
    proclog::Logf(
        "[{}] no identity key at {}, so a new one was made; keep it - it is what other machines "
        "know this one by",
        "zarvane", path);
  }
  return std::move(r->key);
}

}  // namespace zv::node
