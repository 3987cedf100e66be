/*
 * Loops over write(2) until the buffer is used up, and on Linux steers write-back of a byte range
 * through sync_file_range. There both write-back functions go through syncRange, which retries
 * interrupted calls and tells files that cannot do this from real write errors. Elsewhere they
 * just give kUnsupported.
 */
#include "core/base/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zv {

Status writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(errno);
    // Without this, a write that takes nothing would be repeated forever; errno is not set here,
    // so EIO stands in.
    if (n == 0) return errnoError(EIO);
    // After 600 of 1000 bytes, the next round offers the remaining 400.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status writeAllFd(int fd, std::span<const std::uint8_t> bytes) {
  return writeAllFd(fd,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

#if defined(__linux__)

namespace {

Status syncRange(int fd, std::uint64_t offset, std::uint64_t length, unsigned flags) {
  int rc;
  do {
    rc = ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), flags);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  // Not a disk failure: this kind of file has no write-back to steer.
  if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    return makeError(Errc::kUnsupported, "no write-back control for this file");
  }
  return errnoError(errno);
}

}  // namespace

Status startWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
  return syncRange(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

Status settleAndForget(int fd, std::uint64_t offset, std::uint64_t length) {
  // Waits for write-back already under way, starts it for pages still dirty, then waits for that
  // too; only clean pages can be dropped below.
  auto st =
      syncRange(fd, offset, length,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  if (!st) return st;
  // Only advice: the bytes are on the disk either way.
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_DONTNEED);
  return {};
}

#else

Status startWriteback(int, std::uint64_t, std::uint64_t) {
  return makeError(Errc::kUnsupported, "no write-back control on this system");
}
Status settleAndForget(int fd, std::uint64_t offset, std::uint64_t length) {
  return startWriteback(fd, offset, length);
}

#endif

}  // namespace zv
