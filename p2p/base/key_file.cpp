#include "p2p/base/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/fd_io.h"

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
  if (f.fd < 0) {
    int e = errno;
    Error err = errnoError(e, "open " + path);
    if (e == ENOENT) err.kind = Errc::kNotFound;
    return err;
  }
  // One byte over the bound tells a too-long file from one of exactly the bound.
  std::vector<std::uint8_t> buf(libp2p::kMaxEncodedKeySize + 1);
  std::size_t have = 0;
  while (have < buf.size()) {
    ssize_t n = ::read(f.fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, "read " + path);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > libp2p::kMaxEncodedKeySize) {
    return makeError(Errc::kTooLarge, "key file " + path + " is too large");
  }
  auto key = libp2p::PrivateKey::unmarshal(libp2p::BytesView(buf.data(), have));
  std::fill(buf.begin(), buf.end(), 0);
  if (!key) return wrap(std::move(key).error(), "decode key " + path);
  return std::move(key).value();
}

Result<LoadedKey> LoadOrCreateKey(const std::string& path) {
  auto existing = ReadKeyFile(path);
  if (existing) return LoadedKey{std::move(existing).value(), false};
  if (existing.error().kind != Errc::kNotFound) return std::move(existing).error();

  auto key = libp2p::PrivateKey::generateEd25519();
  if (!key) return wrap(std::move(key).error(), "generate key");
  libp2p::Bytes bytes = key->marshal();
  // O_EXCL: a file that appeared meanwhile is never overwritten.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (f.fd < 0) {
    std::fill(bytes.begin(), bytes.end(), 0);
    return errnoError(errno, "write key " + path);
  }
  auto written = writeAllFd(f.fd, bytes);
  std::fill(bytes.begin(), bytes.end(), 0);
  if (!written) {
    ::unlink(path.c_str());
    return wrap(std::move(written).error(), "write key " + path);
  }
  if (::fsync(f.fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return errnoError(e, "write key " + path);
  }
  return LoadedKey{std::move(key).value(), true};
}

}  // namespace zv::p2p
