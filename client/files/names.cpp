/*
 * Turns a peer's or owner's file name into a single path element and settles which path in a
 * folder a received file gets. A plain reception goes through allocateIn, which creates the
 * folder, cleans the name and claims the first free candidate, and then moveInto, which renames,
 * links or copies the file there and goes on to later candidates when the name was taken
 * meanwhile. The set of claimed paths is shared between NameClaims and its claims under one mutex.
 * Resumable receptions use PartFile instead, where a file lock rather than that set keeps two
 * writers apart.
 */
#include "client/files/names.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/base/fd_io.h"
#include "core/text/space.h"
#include "core/text/utf8.h"

namespace zv::files {

namespace fs = std::filesystem;

namespace {

// Linux allows 255 bytes per name; a candidate may gain "-9999" and its part file
// ".part.meta", so a sanitised name keeps at most this many bytes.
constexpr std::size_t kMaxNameBytes = 240;
// A longer "extension" is part of the name, not a type to keep.
constexpr std::size_t kMaxExtBytes = 32;
constexpr int kMaxCandidate = 9999;
constexpr int kPartSlots = 64;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first n bytes of s, moved back so that no UTF-8 sequence is split.
std::string_view utf8Prefix(std::string_view s, std::size_t n) {
  // Past this point s[n] exists, so the loop may look at the first byte left out: a continuation
  // byte there means the cut falls inside a character.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string candidateName(const StemExt& se, int n) {
  if (n == 0) return se.stem + se.ext;
  return se.stem + "-" + std::to_string(n) + se.ext;
}

// The candidate's path when it names an entry directly inside dir, else empty.
std::string inside(const fs::path& dir, const std::string& name) {
  const fs::path p = (dir / name).lexically_normal();
  // A name that normalises to another folder has a different parent and is refused. The two dot
  // names are tested apart because they are directory references, not files.
  if (p.parent_path() != dir || p.filename().empty() || name == "." || name == "..") return {};
  return p.string();
}

// Taken: any answer about the path but "it does not exist".
bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as taken. A permission error
  // does too, which makes the caller try another number rather than risk an unknown entry.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status makeDir(const std::string& dir) {
  std::error_code ec;
  // create_directories returns true only when it made the folder, so a folder that already exists
  // keeps its mode. The chmod gives a new one 0755 whatever the umask took away.
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
  if (ec) return errnoError(ec.value());
  return {};
}

// Copies and then removes the source, as the fallback when a rename cannot cross file systems. The
// source goes only after the target was written and closed without error; on a failure after the
// target was created, the target is removed and the source stays.
Status copyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError(errno, "open " + from);
  // O_EXCL makes the copy fail on an existing name, as the no-replace rename does. That case comes
  // back as kExists, which moveInto takes as a sign to try the next candidate.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(in);
    return Error{err == EEXIST ? Errc::kExists : Errc::kIo, errnoError(err).text};
  }
  std::vector<std::uint8_t> buf(1 << 20);
  Status st;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = errnoError(errno, "read " + from);
      break;
    }
    if (n == 0) break;
    if (auto w = writeAllFd(out, std::span<const std::uint8_t>(buf.data(), std::size_t(n))); !w) {
      st = wrap(std::move(w).error(), "write " + to);
      break;
    }
  }
  ::close(in);
  // The target is closed in every case, but a close error is recorded only when nothing failed
  // earlier, so the first cause is the one reported.
  if (::close(out) != 0 && st) st = errnoError(errno, "close " + to);
  if (!st) {
    ::unlink(to.c_str());
    return st;
  }
  ::unlink(from.c_str());
  return {};
}

}  // namespace

std::string shownName(std::string_view headerName) {
  auto t = text::trimAsciiSpace(headerName);
  return t.empty() ? std::string("upload.bin") : std::string(t);
}

std::string shareCleanName(std::string_view name) {
  constexpr std::size_t kMaxCleanBytes = 180;
  std::string_view s = text::trimSpace(name);
  if (auto cut = s.find_last_of("/\\"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
  // The path is cut first, so a colon in a folder name plays no part: "dir/a:b:c.txt" becomes
  // "a:b:c.txt" and then "b:c.txt".
  if (auto colon = s.find(':'); colon != std::string_view::npos) s.remove_prefix(colon + 1);
  std::string out;
  // The limit is tested before each character, not after, so the result may pass 180 by the rest
  // of one character: 179 bytes plus a two-byte letter give 181.
  for (std::size_t i = 0; i < s.size() && out.size() < kMaxCleanBytes;) {
    const text::Utf8Char c = text::decodeUtf8(s, i);
    if (c.len == 0) {
      text::appendUtf8(out, U'\uFFFD');
      ++i;
      continue;
    }
    if (c.cp >= 32 && c.cp != 127) out.append(s.substr(i, c.len));
    i += c.len;
  }
  // Trimmed a second time because dropping control bytes can leave white space at an end that was
  // inside the name before.
  std::string_view t = text::trimSpace(out);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  return std::string(t);
}

std::string sanitizeReceivedFileName(std::string_view name) {
  std::string_view s = text::trimAsciiSpace(name);
  // A drive name without a slash, as in "C:notes.txt", would survive the separator search and turn
  // into "C_notes.txt", so it is removed here.
  if (s.size() >= 2 && isAsciiLetter(s[0]) && s[1] == ':') s.remove_prefix(2);
  while (!s.empty() && isSeparator(s.back())) s.remove_suffix(1);
  for (std::size_t i = s.size(); i > 0; --i) {
    if (isSeparator(s[i - 1])) {
      s.remove_prefix(i);
      break;
    }
  }
  if (s.empty() || s == ".") return "download.bin";
  std::string out(s);
  for (char& c : out) {
    // Where char is signed, bytes of 128 and above are negative and would pass the test for
    // control bytes, which would replace every UTF-8 letter with underscores.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' ||
        c == '"') {
      c = '_';
    }
  }
  if (out.size() <= kMaxNameBytes) return out;
  const auto dot = out.rfind('.');
  std::string ext = dot == std::string::npos ? "" : out.substr(dot);
  if (ext.size() > kMaxExtBytes) ext.clear();
  // The extension is at most 32 bytes here, so the subtraction cannot wrap and the stem keeps up
  // to 208 bytes or more. A 300-byte name ending in ".txt" gets a 236-byte stem and comes to 240.
  std::string stem(utf8Prefix(out, kMaxNameBytes - ext.size()));
  return stem + ext;
}

StemExt splitStemExt(std::string_view sanitized) {
  StemExt se;
  const auto dot = sanitized.rfind('.');
  if (dot == std::string_view::npos) {
    se.stem = std::string(sanitized);
  } else {
    se.stem = std::string(sanitized.substr(0, dot));
    se.ext = std::string(sanitized.substr(dot));
  }
  if (se.stem.empty()) se.stem = "upload";
  return se;
}

// ---------------------------------------------------------------------------------------

struct NameClaims::Shared {
  std::mutex mu;
  // Full normalised paths, so equal names in different folders do not collide.
  std::set<std::string> claimed;  // guarded by mu
};

NameClaims::NameClaims() : shared_(std::make_shared<Shared>()) {}
NameClaims::~NameClaims() = default;

NameClaims::Claim::Claim(Claim&& o) noexcept
    : shared_(std::move(o.shared_)),
      dir_(std::move(o.dir_)),
      name_(std::move(o.name_)),
      path_(std::move(o.path_)),
      next_(o.next_) {
  o.shared_.reset();
}

NameClaims::Claim& NameClaims::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    // The path held so far is given up first; overwriting path_ without this would leave the old
    // entry claimed with nobody to erase it.
    release();
    shared_ = std::move(o.shared_);
    o.shared_.reset();
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
    next_ = o.next_;
  }
  return *this;
}

NameClaims::Claim::~Claim() { release(); }

void NameClaims::Claim::release() {
  // A default-made, moved-from or already released claim has no shared state and nothing to erase.
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->claimed.erase(path_);
  shared_.reset();
}

Result<NameClaims::Claim> NameClaims::allocateIn(const std::string& dir, std::string_view name) {
  return allocateIn(dir, name, Options{});
}

Result<NameClaims::Claim> NameClaims::allocateIn(const std::string& dir, std::string_view name,
                                                 Options o) {
  if (auto st = makeDir(dir); !st) return wrap(std::move(st).error(), "create " + dir + " dir");
  return allocateFrom(dir, sanitizeReceivedFileName(name), 0, o);
}

Result<NameClaims::Claim> NameClaims::allocateFrom(const std::string& dir, const std::string& name,
                                                   int first, Options o) {
  const fs::path base = fs::path(dir).lexically_normal();
  const StemExt se = splitStemExt(name);
  for (int n = first; n <= kMaxCandidate; ++n) {
    const std::string path = inside(base, candidateName(se, n));
    // The disk is checked without the lock, so this is only a filter. The insert below decides
    // between threads, and the no-replace move decides against files that appear later.
    if (path.empty() || exists(path) || (o.partFree && exists(path + ".part"))) continue;
    std::lock_guard lock(shared_->mu);
    if (!shared_->claimed.insert(path).second) continue;
    Claim c;
    c.shared_ = shared_;
    c.dir_ = dir;
    c.name_ = name;
    c.path_ = path;
    // Lets moveInto resume after this number instead of testing the earlier candidates again.
    c.next_ = n + 1;
    return c;
  }
  return makeError(Errc::kExists, "too many files named " + name);
}

Result<std::string> NameClaims::moveInto(const std::string& from, Claim& claim) {
  for (;;) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, claim.path_.c_str(), RENAME_NOREPLACE) == 0) {
      return claim.path_;
    }
    int err = errno;
    // The errors fall through in order: a failed link replaces err, so EEXIST from it leads to the
    // next candidate, and EPERM, which link gives where hard links are unsupported, leads to the
    // copy.
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace rename: a hard link fails on an existing name.
      if (::link(from.c_str(), claim.path_.c_str()) == 0) {
        ::unlink(from.c_str());
        return claim.path_;
      }
      err = errno;
    }
    if (err == EXDEV || err == EPERM) {
      auto st = copyFile(from, claim.path_);
      if (st) return claim.path_;
      if (st.error().kind != Errc::kExists) return std::move(st).error();
      err = EEXIST;
    }
    if (err != EEXIST) return errnoError(err);
    // Each round starts above the number that just failed, so the loop ends at the latest when the
    // candidates run out. The new path is claimed before the assignment releases the old one.
    auto next = allocateFrom(claim.dir_, claim.name_, claim.next_, Options{});
    if (!next) return std::move(next).error();
    claim = std::move(*next);
  }
}

// ---------------------------------------------------------------------------------------

Result<PartFile> PartFile::open(const std::string& dir, std::string_view name) {
  if (auto st = makeDir(dir); !st) return wrap(std::move(st).error(), "create received dir");
  std::string clean = sanitizeReceivedFileName(name);
  // A blank name can still come out of the cleaning: "a/ /" loses its last slash and then its
  // folder, which leaves one space.
  if (text::trimAsciiSpace(clean).empty()) clean = "upload.bin";
  const StemExt se = splitStemExt(clean);
  const fs::path base = fs::path(dir);
  for (int slot = 0; slot < kPartSlots; ++slot) {
    // Slot 0 uses the whole cleaned name rather than stem plus extension, so ".bashrc" gives
    // ".bashrc.part" first and "upload-1.bashrc.part" next.
    const std::string path =
        (base / ((slot == 0 ? clean : candidateName(se, slot)) + ".part")).string();
    // The file at the path may be renamed or removed by the reception that held it between
    // our open and our lock; then the lock is on a file that is no longer the part, and the
    // path is opened again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return wrap(errnoError(errno), "open the partial file");
      // The lock belongs to the open file description, so a second open in this same process is
      // refused as well. LOCK_NB makes it return at once instead of waiting.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        break;  // another reception writes this one: next slot
      }
      struct stat held {
      }, named{};
      // Device and inode together identify a file; equal pairs show that the path still names the
      // file that was locked.
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        return PartFile(path, fd);
      }
      ::close(fd);
    }
  }
  return makeError(Errc::kExists, "too many receptions of " + clean + " at once");
}

PartFile::PartFile(PartFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    // Closing the descriptor also gives up the lock on the part held so far.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t PartFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Status PartFile::startOver() {
  // The record goes first, so an interruption between the two steps leaves a part without a
  // record, not a record describing bytes that are gone.
  dropMeta();
  if (::ftruncate(fd_, 0) != 0) return errnoError(errno);
  return {};
}

void PartFile::discard() {
  ::unlink(path_.c_str());
  dropMeta();
}

void PartFile::dropMeta() { ::unlink((path_ + ".meta").c_str()); }

}  // namespace zv::files
