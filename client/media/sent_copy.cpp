/*
 * Each attempt asks the caller's allocator for a path, then tries a non-replacing rename, and
 * copies the bytes when the rename fails for a reason other than a taken name. A taken name,
 * whichever step finds it, leads to a fresh attempt, up to eight in all. The source is unlinked
 * only once the copy is written and closed without error.
 */
#include "client/media/sent_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/base/fd_io.h"
#include "core/base/unique_fd.h"

namespace zv::media {

Status copyThenRemove(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errnoError(errno, "open " + from);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errnoError(errno, "stat " + from);
  // The copy is no more readable than the file it replaces.
  const mode_t mode = (st.st_mode & S_IROTH) ? 0644 : 0600;
  // O_EXCL makes the create fail on an existing file, so the cleanup below can only unlink a file
  // this call made.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!out) return errnoError(errno, "create " + to);
  Status copied;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = errnoError(errno, "read " + from);
      break;
    }
    if (n == 0) break;
    if (auto w = writeAllFd(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w) {
      copied = wrap(std::move(w).error(), "write " + to);
      break;
    }
  }
  // Closing by hand lets a late write error count as a failed copy; release() gives up ownership
  // first, so the descriptor is not closed twice.
  if (copied && ::close(out.release()) != 0) copied = errnoError(errno, "close " + to);
  if (!copied) {
    out.reset();
    ::unlink(to.c_str());
    return copied;
  }
  ::unlink(from.c_str());
  return okStatus();
}

Result<std::string> keepSentCopy(std::string_view workDir, const AllocateIn& allocateIn,
                                 const std::string& source, std::string_view name) {
  const std::string dir = (std::filesystem::path(workDir) / "sent").string();
  // A name another process takes between the choice and the move is chosen again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto to = allocateIn(dir, name);
    if (!to) return std::move(to).error();
    const std::string relative = "sent/" + std::filesystem::path(*to).filename().string();
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) == 0) {
      return relative;
    }
    if (errno == EEXIST) continue;
    // Reached for any rename error but EEXIST, for example EXDEV between file systems.
    auto st = copyThenRemove(source, *to);
    if (!st && st.error().kind == Errc::kExists) continue;
    if (!st) return std::move(st).error();
    return relative;
  }
  return makeError(Errc::kExists, "no free name in " + dir + " for " + std::string(name));
}

}  // namespace zv::media
