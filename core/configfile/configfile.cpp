#include "core/configfile/configfile.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "core/base/fd_io.h"

namespace zv::configfile {

namespace fs = std::filesystem;

namespace {

LogSlot& logSlot() {
  static LogSlot slot;
  return slot;
}

// One lock per target path, created on first use and kept for the life of the process.
std::unique_lock<std::mutex> lockPath(const std::string& path) {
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

std::string randomDigits() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10'000'000'000ULL);
}

// Creates ".<base>.<digits>" in dir exclusively, like a temporary-file call would.
Result<std::pair<int, std::string>> createTemp(const std::string& dir, const std::string& base) {
  for (int i = 0; i < 10000; ++i) {
    std::string tmp = (fs::path(dir) / ("." + base + "." + randomDigits())).string();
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
  if (!parent.empty() && parent != dir) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoError(errno);
  return {};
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

Status Write(const std::string& path, std::string_view bytes, fs::perms perms) {
  auto guard = lockPath(path);

  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto st = mkdirAll(dir); !st) return wrap(st.error(), "create " + dir);
  const std::string base = fs::path(path).filename().string();

  auto temp = createTemp(dir, base);
  if (!temp) return wrap(std::move(temp).error(), "create a temporary file in " + dir);
  auto [fd, tmp] = *temp;
  auto fail = [&, tmpPath = tmp](Error e) {
    ::unlink(tmpPath.c_str());
    return e;
  };

  if (auto st = writeAllFd(fd, bytes); !st) {
    ::close(fd);
    return fail(wrap(st.error(), "write " + tmp));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errnoError(err, "flush " + tmp));
  }
  if (::close(fd) != 0) return fail(errnoError(errno, "close " + tmp));
  if (::chmod(tmp.c_str(), static_cast<mode_t>(perms) & 07777) != 0) {
    return fail(errnoError(errno, "chmod " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(errnoError(errno, "rename onto " + path));
  }
  // Without this the rename can be lost in a power cut even though the file's bytes are safe.
  if (auto st = syncDir(dir); !st) return wrap(st.error(), "flush " + dir);
  return {};
}

void WriteLogged(std::string_view description, const std::string& path, std::string_view bytes,
                 fs::perms perms) {
  auto st = Write(path, bytes, perms);
  if (st) return;
  logSlot().log(fmt::format("[config] could not save {}: {}", description, st.error().text));
  std::fputs(fmt::format("halvik: could not save {} ({})\n", description, st.error().text).c_str(),
             stderr);
}

Result<std::string> Read(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errnoError(errno, "read " + path);
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return errnoError(err, "read " + path);
    }
    if (n == 0) break;
    if (out.size() + std::size_t(n) > limit) {
      ::close(fd);
      return makeError(Errc::kTooLarge, fmt::format("{} is over {} bytes", path, limit));
    }
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

void SetLogger(LogHook hook) { logSlot().set(std::move(hook)); }

}  // namespace zv::configfile
