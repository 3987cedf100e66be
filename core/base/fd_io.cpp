#include "core/base/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace zv {

Status writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(errno);
    if (n == 0) return errnoError(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status writeAllFd(int fd, std::span<const std::uint8_t> bytes) {
  return writeAllFd(fd,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zv
