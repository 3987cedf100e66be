#include "p2p/base/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/base/fd_io.h"
#include "core/configfile/configfile.h"

namespace zv::p2p {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<libp2p::PrivateKey> ReadKeyFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  // Errors of the file system never read as kInvalid, which means "no key in the bytes".
  auto sysError = [](int e, std::string context) {
    Error err = errnoError(e, context);
    if (err.kind == Errc::kInvalid) err.kind = Errc::kIo;
    return err;
  };
  if (f.fd < 0) return sysError(errno, "open " + path);
  // One byte over the bound tells a too-long file from one of exactly the bound.
  std::vector<std::uint8_t> buf(libp2p::kMaxEncodedKeySize + 1);
  std::size_t have = 0;
  while (have < buf.size()) {
    ssize_t n = ::read(f.fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(errno, "read " + path);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have == 0) return makeError(Errc::kInvalid, "key file " + path + " is empty");
  if (have > libp2p::kMaxEncodedKeySize) {
    return makeError(Errc::kInvalid, "key file " + path + " is too large");
  }
  auto key = libp2p::PrivateKey::unmarshal(libp2p::BytesView(buf.data(), have));
  std::fill(buf.begin(), buf.end(), 0);
  if (!key) {
    Error e = wrap(std::move(key).error(), "decode key " + path);
    e.kind = Errc::kInvalid;
    return e;
  }
  return std::move(key).value();
}

Result<LoadedKey> LoadOrCreateKey(const std::string& path) {
  auto existing = ReadKeyFile(path);
  if (existing) return LoadedKey{std::move(existing).value(), false};
  if (existing.error().kind != Errc::kNotFound) return std::move(existing).error();

  auto key = libp2p::PrivateKey::generateEd25519();
  if (!key) return wrap(std::move(key).error(), "generate key");
  libp2p::Bytes bytes = key->marshal();
  // Written whole beside the target and linked in: a crash never leaves a short key, and a
  // file that appeared meanwhile is never overwritten.
  auto written = configfile::WriteNew(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      std::filesystem::perms(0600));
  std::fill(bytes.begin(), bytes.end(), 0);
  if (!written) return wrap(std::move(written).error(), "write key " + path);
  return LoadedKey{std::move(key).value(), true};
}

}  // namespace zv::p2p
