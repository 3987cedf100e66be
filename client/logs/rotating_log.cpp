/*
 * Appends to a live log file and moves it aside as a numbered part when the next write would make
 * it too big. Write does the work under the lock: it reopens a lost file, asks rotateLocked for a
 * fresh one if needed, then writes and counts the bytes in size_. The free functions work on names
 * alone: partPath builds a part's name, runKeyOf turns it back into its run, and the two prune
 * functions use them to choose what to delete.
 */
#include "client/logs/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

namespace zv::logs {

namespace fs = std::filesystem;

namespace {

int openAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

Result<std::unique_ptr<RotatingLog>> RotatingLog::Open(std::string path, Limits limits) {
  int fd = openAppend(path);
  if (fd < 0) return errnoError(errno, "open " + path);
  struct stat st {};
  int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return std::unique_ptr<RotatingLog>(new RotatingLog(std::move(path), limits, fd, size));
}

RotatingLog::RotatingLog(std::string path, Limits limits, int fd, int64_t size)
    : path_(std::move(path)), limits_(limits), fd_(fd), size_(size) {}

RotatingLog::~RotatingLog() { Close(); }

void RotatingLog::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

Status RotatingLog::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  // After Close the file must stay shut, so only a descriptor lost by a failure is opened again.
  if (fd_ < 0 && !closed_) {
    fd_ = openAppend(path_);
    struct stat st {};
    if (fd_ >= 0) size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  }
  if (fd_ < 0) return {};
  // With a part size of 10 and 9 bytes in the file, 1 more byte still fits, but 2 more rotate
  // first. An empty file takes a write of whatever size.
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > limits_.partSize) {
    rotateLocked();
    if (fd_ < 0) return {};
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than asked for, so the loop goes on from off; a call interrupted
    // by a signal is simply repeated.
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Counts the bytes that did get out before the error, so size_ still matches the file.
      size_ += static_cast<int64_t>(off);
      return errnoError(errno, "write " + path_);
    }
    off += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(off);
  return {};
}

// Needs mu_ held and fd_ open. It may return with fd_ at -1, which Write checks right after the
// call.
void RotatingLog::rotateLocked() {
  if (::close(fd_) != 0) {
    // The descriptor is gone either way; reopen so that logging goes on.
    fd_ = openAppend(path_);
    return;
  }
  fd_ = -1;
  ++seq_;
  std::error_code ec;
  fs::rename(path_, partPath(path_, seq_), ec);
  if (ec) {
    // size_ stays, so the next write tries again with the next part number.
    fd_ = openAppend(path_);
    return;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  size_ = 0;
  prunePartsOlderThan(path_, seq_, limits_.keepParts);
}

std::string partPath(std::string_view path, int n) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "a.d/noext" with 2 gives "a.d/noext.2".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::string(path) + "." + std::to_string(n);
  }
  return std::string(path.substr(0, dot)) + "." + std::to_string(n) + std::string(path.substr(dot));
}

void prunePartsOlderThan(std::string_view path, int n, int keep) {
  // With n = 6 and keep = 4 this tries part 2, then part 1; with n up to keep it does nothing.
  for (int k = n - keep; k >= 1; --k) {
    std::error_code ec;
    std::string p = partPath(path, k);
    if (!fs::exists(fs::symlink_status(p, ec))) return;
    fs::remove(p, ec);  // a removal that fails is skipped; older parts are still tried
  }
}

std::string runKeyOf(std::string_view name) {
  if (name.ends_with(".log")) name.remove_suffix(4);
  auto dot = name.rfind('.');
  // The second test keeps a name that ends in a dot whole, since all_of would accept an empty run
  // of digits.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    auto digits = name.substr(dot + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      name = name.substr(0, dot);
    }
  }
  return std::string(name);
}

void pruneOldRunLogs(const std::string& dir, std::string_view name, int keep) {
  const std::string prefix = "halvik_" + std::string(name) + "_";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<std::string, std::string>> files;  // file name, run key
  std::set<std::string> keys;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& e = *it;
    std::error_code e2;
    if (e.is_directory(e2)) continue;
    std::string fname = e.path().filename().string();
    if (!fname.starts_with(prefix) || !fname.ends_with(".log")) continue;
    // A live file and its parts give the same key, so they count as one run and are kept or
    // removed together.
    files.emplace_back(fname, runKeyOf(fname));
    keys.insert(files.back().second);
  }
  // Also guards std::prev below, which needs at least keep keys to step back over.
  if (keys.size() <= static_cast<size_t>(keep)) return;
  // Byte order puts the time stamps in the names oldest first.
  std::set<std::string> drop(keys.begin(), std::prev(keys.end(), keep));
  for (const auto& [fname, key] : files) {
    if (drop.count(key)) fs::remove(fs::path(dir) / fname, ec);
  }
}

}  // namespace zv::logs
