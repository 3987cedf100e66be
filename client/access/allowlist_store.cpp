/*
 * Chooses the allowlist's path and moves the file's bytes between disk and memory.
 * listenerAuthAllowlistPath gets the state path and runs the legacy migration before the rescue,
 * so a list that was just migrated counts as the machine's own before a per-user copy is
 * considered. Reads go through readAllowlistBytes, whose kNotFound lets the rescue tell a missing
 * file from an unreadable one. The functions share no state beyond the files themselves.
 */
#include "client/access/allowlist_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "client/access/access_log.h"
#include "client/access/allowlist_file.h"
#include "core/configfile/configfile.h"
#include "core/statedir/statedir.h"

namespace zv::access {

namespace {
constexpr auto kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
}  // namespace

Result<std::string> readAllowlistBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    auto e = errnoError(err, "open " + path);
    if (err == ENOENT) e.kind = Errc::kNotFound;
    return e;
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoError(err, "read " + path);
    }
    if (n == 0) break;
    // Tested before the append, so the buffer never exceeds the limit: exactly 67,108,864 bytes
    // pass, one more is refused. Counting what was read also bounds a file that grows meanwhile.
    if (out.size() + std::size_t(n) > kMaxAllowlistBytes) {
      ::close(fd);
      return makeError(Errc::kTooLarge,
                       fmt::format("{} is larger than {} bytes", path, kMaxAllowlistBytes));
    }
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

Status writeAllowlistBytes(const std::string& path, std::string_view bytes, const LogHook& log) {
  return configfile::WriteLogged("the authorized-peer list", path, bytes, kOwnerOnly, log);
}

Result<DamagedCopy> keepDamagedCopy(const std::string& path, std::string_view bytes, WallTime now) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const std::string prefix = target.filename().string() + ".damaged-";
  std::error_code ec;
  fs::path folder = target.parent_path();
  // A bare file name has an empty parent, which cannot be opened as a folder.
  if (folder.empty()) folder = ".";
  // The error-code forms keep a failing scan from throwing. It merely ends the search, and a new
  // copy is written below.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code sizeEc;
    // Comparing sizes first avoids reading copies that cannot match. The call fills sizeEc before
    // it is tested, and a file whose size is unknown is skipped.
    if (fs::file_size(it->path(), sizeEc) != bytes.size() || sizeEc) continue;
    auto earlier = readAllowlistBytes(it->path().string());
    if (earlier && *earlier == bytes) return DamagedCopy{it->path().string(), false};
  }
  std::string copy = fmt::format("{}.damaged-{}", path, unixSeconds(now));
  if (auto st = configfile::Write(copy, bytes, kOwnerOnly); !st) return st.error();
  return DamagedCopy{copy, true};
}

// Failure and an empty list look the same to the caller. Code that must tell them apart reads and
// decodes in two steps, as rescueEmptyAllowlist does.
std::vector<AuthUser> loadAuthUsers(const std::string& path) {
  auto bytes = readAllowlistBytes(path);
  if (!bytes) return {};
  auto users = decodeAllowlist(*bytes);
  if (!users) return {};
  return std::move(*users);
}

void migrateLegacyAllowlist(const std::string& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so even a dangling link at the path stops the
  // migration.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec) return;
  auto legacy = readAllowlistBytes(std::string(kLegacyAllowlistName));
  if (!legacy) return;
  // The new file is written before the old one is renamed, so a crash in between loses nothing:
  // the next start finds the path taken and returns above. The bytes are not decoded, so a damaged
  // legacy file moves as it is.
  if (auto st = configfile::Write(path, *legacy, kOwnerOnly); !st) {
    detail::logLine(
        fmt::format("[auth] could not migrate the allowlist to {}: {}", path, st.error().text));
    return;
  }
  std::string old(kLegacyAllowlistName);
  std::filesystem::rename(old, old + ".migrated", ec);
  if (ec) {
    detail::logLine(fmt::format(
        "[auth] migrated the allowlist but could not rename the old file: {}", ec.message()));
  }
  detail::logLine(fmt::format("[auth] moved the allowlist from ./{} to {}", old, path));
}

void rescueEmptyAllowlist(const std::string& path) {
  // Only a missing file or one that reads as an empty list is replaced: a file that exists but
  // cannot be read or decoded is the owner's to sort out, never overwritten here.
  auto own = readAllowlistBytes(path);
  if (own) {
    auto users = decodeAllowlist(*own);
    if (!users || !users->empty()) return;
  } else if (own.error().kind != Errc::kNotFound) {
    return;
  }
  auto userPath = statedir::UserPath(kAllowlistName);
  if (!userPath || userPath->empty() || *userPath == path) return;
  auto bytes = readAllowlistBytes(*userPath);
  if (!bytes) return;
  auto users = decodeAllowlist(*bytes);
  // The per-user copy must decode and hold at least one entry before it may replace anything.
  if (!users || users->empty()) return;
  // The original bytes are written rather than a fresh encoding, so keys the decoder ignores
  // survive.
  if (auto st = configfile::Write(path, *bytes, kOwnerOnly); !st) {
    detail::logLine(fmt::format("[auth] could not adopt the {} device(s) from {}: {}",
                                users->size(), *userPath, st.error().text));
    return;
  }
  detail::logLine(fmt::format(
      "[auth] adopted {} authorised device(s) from {}: this machine had none, and a service and "
      "a desktop copy must not disagree about who may reach it",
      users->size(), *userPath));
}

std::string listenerAuthAllowlistPath(const StatePaths& paths) {
  auto path = paths.path(kAllowlistName);
  if (!path) {
    detail::logLine(fmt::format(
        "[auth] nowhere to keep state ({}); keeping the allowlist in the working directory",
        path.error().text));
    // This name is relative, so the file depends on the working directory; neither migration nor
    // rescue runs.
    return std::string(kLegacyAllowlistName);
  }
  migrateLegacyAllowlist(*path);
  // A named state folder is a world of its own (a scratch instance, a test, a second copy):
  // it never takes devices from the user's own configuration.
  if (!paths.explicitFolder()) rescueEmptyAllowlist(*path);
  return *path;
}

}  // namespace zv::access
