/*
 * Implements the byte streams over memory, a string and file descriptors, plus the loop that fills
 * a buffer from any reader. Readers may return fewer bytes than asked and signal the end with 0;
 * readFull hides those short reads from its callers.
 */
#include "core/wire/bytes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/fd_io.h"

namespace zv::wire {

Status readFull(ByteReader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  // An empty buf succeeds without a read, so readSome is not handed an empty span, whose 0 would
  // look like the end of the stream.
  while (got < buf.size()) {
    auto n = r.readSome(buf.subspan(got));
    if (!n) return std::move(n).error();
    if (*n == 0) return makeError(Errc::kClosed, got == 0 ? "EOF" : "unexpected EOF");
    got += *n;
  }
  return {};
}

Result<std::size_t> MemoryReader::readSome(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), data_.size());
  if (n > 0) std::memcpy(buf.data(), data_.data(), n);
  // Dropping the bytes handed out moves the reader on; once none are left, n is 0 and signals the
  // end.
  data_.remove_prefix(n);
  return n;
}

Status StringWriter::write(std::span<const std::uint8_t> bytes) {
  data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

Result<std::size_t> FdReader::readSome(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that interrupts the read before any data arrives is no failure, so the call is
    // repeated.
    if (errno != EINTR) return errnoError(errno, "read");
  }
}

Status FdWriter::write(std::span<const std::uint8_t> bytes) {
  if (auto st = writeAllFd(fd_, bytes); !st) return wrap(std::move(st).error(), "write");
  return {};
}

}  // namespace zv::wire
