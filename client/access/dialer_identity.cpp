/*
 * Reads the dialer's private key from its file, or makes one when nothing is there. Whatever
 * exists at the path ends in a loaded key or an error and does not lead on to generation. A new
 * key is returned after it has been written, so the caller does not go on with an identity that
 * would be gone at the next start.
 */
#include "client/access/dialer_identity.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/configfile/configfile.h"
#include "core/statedir/statedir.h"

namespace zv::access {

namespace fs = std::filesystem;

namespace {
// A key file is under 100 bytes; anything much larger is not one.
constexpr std::uintmax_t kKeyFileLimit = 64 * 1024;
}  // namespace

Result<libp2p::PrivateKey> loadOrCreateDialerIdentityAt(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!ec && fs::exists(status)) {
    if (fs::is_directory(status)) {
      return makeError(Errc::kIo, "read dialer identity " + path + ": is a directory");
    }
    // The size is checked before reading, so a huge file at this path is not pulled into memory. A
    // file of exactly 64 KiB is still read.
    const auto size = fs::file_size(path, ec);
    if (ec) return makeError(Errc::kIo, "read dialer identity " + path + ": " + ec.message());
    if (size > kKeyFileLimit) {
      return makeError(Errc::kTooLarge, "read dialer identity " + path + ": file too large");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return wrap(errnoError(errno), "read dialer identity " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return wrap(errnoError(errno), "read dialer identity " + path);
    auto key = libp2p::PrivateKey::unmarshal(libp2p::asBytes(bytes));
    if (!key) return wrap(std::move(key).error(), "parse dialer identity " + path);
    return std::move(*key);
  }
  // A missing file can show up as an error code too, and that one alone may go on to a new key.
  // Any other error, such as denied access to a parent folder, stops here, because a key may exist
  // that could not be seen.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return makeError(Errc::kIo, "read dialer identity " + path + ": " + ec.message());
  }

  auto key = libp2p::PrivateKey::generateEd25519();
  if (!key) return wrap(std::move(key).error(), "generate dialer identity");
  const fs::path dir = fs::path(path).parent_path();
  // A bare file name has an empty parent path, which needs no folder.
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return makeError(Errc::kIo, "create " + dir.string() + ": " + ec.message());
    // Just the innermost folder gets this mode, and only when it was not found before; the mode of
    // an existing folder is left alone. The error code is not read afterwards, so failing to set
    // the mode does not stop the key from being saved.
    fs::permissions(dir, fs::perms(0755), ec);
  }
  const auto bytes = key->marshal();
  // 0600 keeps the private key readable by its owner only.
  ZV_TRY_STATUS(configfile::Write(path, libp2p::asString(bytes), fs::perms(0600)));
  return std::move(*key);
}

Result<libp2p::PrivateKey> loadOrCreateDialerIdentity() {
  auto path = statedir::Path(kDialerIdentityFile);
  if (!path) return wrap(std::move(path).error(), "locate dialer identity");
  return loadOrCreateDialerIdentityAt(*path);
}

}  // namespace zv::access
