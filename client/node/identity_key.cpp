#include "client/node/identity_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core/proclog/proclog.h"
#include "core/statedir/statedir.h"
#include "p2p/base/key_file.h"

namespace zv::node {
namespace {

std::mutex pathMu;
KeyPathFn pathFn;  // guarded by pathMu; empty: the state folder

}  // namespace

void setListenerIdentityPath(KeyPathFn fn) {
  std::lock_guard lock(pathMu);
  pathFn = std::move(fn);
}

Result<std::string> listenerIdentityPath() {
  KeyPathFn fn;
  {
    std::lock_guard lock(pathMu);
    fn = pathFn;
  }
  if (fn) return fn();
  return statedir::IdentityKeyPath(kListenerIdentityFile);
}

Result<libp2p::PrivateKey> loadOrCreateListenerIdentity() {
  auto path = listenerIdentityPath();
  if (!path) return std::move(path).error();
  auto existing = p2p::ReadKeyFile(*path);
  if (existing) return existing;
  if (existing.error().kind != Errc::kNotFound) return std::move(existing).error();

  std::filesystem::path parent = std::filesystem::path(*path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return makeError(Errc::kIo, "create " + parent.string() + ": " + ec.message());
  }
  auto made = p2p::LoadOrCreateKey(*path);
  if (!made) return std::move(made).error();
  return std::move(made->key);
}

std::string listenerIdentityWarning() {
  auto path = listenerIdentityPath();
  if (!path) return "";
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "" : errnoError(errno, "open " + *path).text;
  char probe;
  std::string warning;
  if (::read(fd, &probe, 1) < 0) warning = errnoError(errno, "read " + *path).text;
  ::close(fd);
  return warning;
}

Result<bool> ForgetListenerIdentity() {
  auto path = listenerIdentityPath();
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
