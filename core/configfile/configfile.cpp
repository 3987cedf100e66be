/*
 * Saves files so that a reader of the target finds either the old content or the new, not a
 * half-written one. Write and WriteNew take the same route: lock the path, create the folder, fill
 * a temporary file beside the target, close it, set its mode, then publish it under the real name.
 * Write publishes by rename and replaces; WriteNew links and refuses an existing target.
 * SweepTemporaries clears what an interrupted write leaves behind, and KeepDamagedCopy stores its
 * copy through Write.
 */
#include "core/configfile/configfile.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/base/fd_io.h"

namespace zv::configfile {

namespace fs = std::filesystem;

namespace {

// One lock per target path, created on first use and kept for the life of the process.
std::unique_lock<std::mutex> lockPath(const std::string& path) {
  // tableMu covers only the lookup; waiting for one path's mutex must not hold up writers of other
  // paths. The pointer stays valid afterwards because entries are never erased.
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::mutex* m;
  {
    std::lock_guard lock(tableMu);
    auto& slot = table[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

// A generator per thread needs no lock. SweepTemporaries relies on the suffix being digits only.
std::string randomDigits() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10'000'000'000ULL);
}

// Creates ".<base>.<digits>" in dir exclusively, like a temporary-file call would.
Result<std::pair<int, std::string>> createTemp(const std::string& dir, const std::string& base) {
  for (int i = 0; i < 10000; ++i) {
    std::string tmp = (fs::path(dir) / ("." + base + "." + randomDigits())).string();
    // O_EXCL makes a taken name fail with EEXIST, which draws new digits; other errors end the
    // search. Mode 0600 keeps the bytes private until the final mode is set.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    if (errno != EEXIST) return errnoError(errno);
  }
  return errnoError(EEXIST);
}

// Creates a folder and its missing parents with mode 0755 (less the umask).
Status mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status{} : Status{errnoError(ENOTDIR)};
  }
  const std::string parent = fs::path(dir).parent_path().string();
  // Stops at a relative path's empty parent and at the root, which is its own parent. For a/b/c it
  // makes a, then a/b, then a/b/c.
  if (!parent.empty() && parent != dir) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoError(errno);
  return {};
}

// The pause of the slow-write test hook for a file name; zero almost always.
std::chrono::milliseconds slowWriteFor(const std::string& base) {
  // Read from the environment once per process. The last colon splits, so a.json:500 pauses writes
  // of a.json by 500 ms; a missing, partly numeric or non-positive number turns the hook off.
  static const std::pair<std::string, std::chrono::milliseconds> hook = [] {
    const char* v = std::getenv("ZV_TEST_SLOW_WRITE");
    const std::string_view text = v ? v : "";
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return std::pair{std::string(), std::chrono::milliseconds(0)};
    long ms = 0;
    const auto digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (ec != std::errc() || end != digits.data() + digits.size() || ms <= 0) {
      return std::pair{std::string(), std::chrono::milliseconds(0)};
    }
    return std::pair{std::string(text.substr(0, colon)), std::chrono::milliseconds(ms)};
  }();
  return !hook.first.empty() && hook.first == base ? hook.second : std::chrono::milliseconds(0);
}

Status writeBytes(int fd, std::string_view bytes, const std::string& base) {
  if (const auto pause = slowWriteFor(base); pause.count() > 0) {
    // The first half is flushed before the pause, so the unfinished temporary file can be observed
    // meanwhile; 5 bytes split into 2 and 3.
    const auto half = bytes.size() / 2;
    if (auto st = writeAllFd(fd, bytes.substr(0, half)); !st) return st;
    ::fsync(fd);
    std::this_thread::sleep_for(pause);
    return writeAllFd(fd, bytes.substr(half));
  }
  return writeAllFd(fd, bytes);
}

Status syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder at all; that is not a failed write.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return errnoError(err);
  return {};
}

}  // namespace

Status Write(const std::string& path, std::string_view bytes, fs::perms perms,
             Durability durability) {
  const bool flush = durability == Durability::kFlush;
  auto guard = lockPath(path);

  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto st = mkdirAll(dir); !st) return wrap(st.error(), "create " + dir);
  const std::string base = fs::path(path).filename().string();

  auto temp = createTemp(dir, base);
  if (!temp) return wrap(std::move(temp).error(), "create a temporary file in " + dir);
  auto [fd, tmp] = *temp;
  // For failures between creation and rename: removes the temporary file and passes the error on.
  auto fail = [&, tmpPath = tmp](Error e) {
    ::unlink(tmpPath.c_str());
    return e;
  };

  if (auto st = writeBytes(fd, bytes, base); !st) {
    ::close(fd);
    return fail(wrap(st.error(), "write " + tmp));
  }
  // Must precede the rename, or a power cut could leave the new name on bytes that never reached
  // the disk.
  if (flush && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errnoError(err, "flush " + tmp));
  }
  if (::close(fd) != 0) return fail(errnoError(errno, "close " + tmp));
  // chmod is not subject to the umask, unlike the mode given to open.
  if (::chmod(tmp.c_str(), static_cast<mode_t>(perms) & 07777) != 0) {
    return fail(errnoError(errno, "chmod " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(errnoError(errno, "rename onto " + path));
  }
  // Without this the rename can be lost in a power cut even though the file's bytes are safe.
  if (flush) {
    // No clean-up here: the temporary name is gone and the target already holds the new bytes,
    // even though an error is returned.
    if (auto st = syncDir(dir); !st) return wrap(st.error(), "flush " + dir);
  }
  return {};
}

Status WriteNew(const std::string& path, std::string_view bytes, fs::perms perms) {
  auto guard = lockPath(path);

  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto st = mkdirAll(dir); !st) return wrap(st.error(), "create " + dir);
  const std::string base = fs::path(path).filename().string();

  auto temp = createTemp(dir, base);
  if (!temp) return wrap(std::move(temp).error(), "create a temporary file in " + dir);
  auto [fd, tmp] = *temp;
  // The temporary name goes whatever happens: after the link the target holds the bytes.
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } drop{tmp};

  if (auto st = writeBytes(fd, bytes, base); !st) {
    ::close(fd);
    return wrap(st.error(), "write " + tmp);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return errnoError(err, "flush " + tmp);
  }
  if (::close(fd) != 0) return errnoError(errno, "close " + tmp);
  if (::chmod(tmp.c_str(), static_cast<mode_t>(perms) & 07777) != 0) {
    return errnoError(errno, "chmod " + tmp);
  }
  // link() never replaces: a file that appeared meanwhile stays.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    Error e = errnoError(errno, "link onto " + path);
    if (errno == EEXIST) e.kind = Errc::kExists;
    return e;
  }
  if (auto st = syncDir(dir); !st) return wrap(st.error(), "flush " + dir);
  return {};
}

// Takes no path lock and would remove the file of a write in progress, so call it while nothing
// writes to the folder. A folder that cannot be opened gives an empty list.
std::vector<std::string> SweepTemporaries(const std::string& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ".<name>.<digits>" with a non-empty name.
    const auto dot = name.rfind('.');
    // Lets .a.1 through, the shortest match; .profile has its last dot at 0 and ..12 at 1, so both
    // stay.
    if (name.size() < 4 || name[0] != '.' || dot == std::string::npos || dot < 2 ||
        dot + 1 == name.size()) {
      continue;
    }
    if (!std::all_of(name.begin() + dot + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    if (fs::remove(it->path(), e2)) removed.push_back(name);
  }
  return removed;
}

// Reports a failed save to the log hook, if there is one, and to stderr, and still returns it to
// the caller.
Status WriteLogged(std::string_view description, const std::string& path, std::string_view bytes,
                   fs::perms perms, const LogHook& log) {
  auto st = Write(path, bytes, perms);
  if (st) return st;
  if (log) log(fmt::format("[config] could not save {}: {}", description, st.error().text));
  std::fputs(fmt::format("halvik: could not save {} ({})\n", description, st.error().text).c_str(),
             stderr);
  return st;
}

Result<std::string> Read(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    auto e = errnoError(err, "open " + path);
    if (err == ENOENT) e.kind = Errc::kNotFound;
    return e;
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return errnoError(err, "read " + path);
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds limit. With a limit of 100000, a full first
    // chunk of 65536 leaves room for 34464 more bytes; a file of exactly limit bytes passes.
    if (out.size() + std::size_t(n) > limit) {
      ::close(fd);
      return makeError(Errc::kTooLarge, fmt::format("{} is larger than {} bytes", path, limit));
    }
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> KeepDamagedCopy(const std::string& path, std::string_view bytes,
                                    std::int64_t unixSeconds) {
  // a.json at 1700000000 becomes a.json.damaged-1700000000, which SweepTemporaries leaves alone as
  // its ending is not all digits. A second copy within the same second replaces the first.
  std::string copy = fmt::format("{}.damaged-{}", path, unixSeconds);
  if (auto st = Write(copy, bytes, fs::perms::owner_read | fs::perms::owner_write); !st) {
    return std::move(st).error();
  }
  return copy;
}

}  // namespace zv::configfile
