/*
 * Computes running XXH64 digests over memory or the start of a file, and keeps a small JSON record
 * beside a partial file. HashFilePrefix adds to the digest it is given without resetting it, so
 * earlier input counts too. Reading the record reports any failure as not found, whereas writing
 * returns the error.
 */
#include "core/partfile/partfile.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <fstream>

#include "core/base/fd_io.h"
#include "core/json/gojson.h"
#include "core/json/record.h"

namespace zv::partfile {

struct Xxh64::State {
  XXH64_state_t* s = XXH64_createState();
  ~State() { XXH64_freeState(s); }
};

Xxh64::Xxh64() : state_(std::make_unique<State>()) { reset(); }
Xxh64::~Xxh64() = default;

void Xxh64::update(std::span<const std::uint8_t> bytes) {
  XXH64_update(state_->s, bytes.data(), bytes.size());
}
void Xxh64::update(std::string_view bytes) { XXH64_update(state_->s, bytes.data(), bytes.size()); }
std::uint64_t Xxh64::digest() const { return XXH64_digest(state_->s); }
void Xxh64::reset() { XXH64_reset(state_->s, 0); }

std::string HashHex(const Xxh64& h) { return fmt::format("{:016x}", h.digest()); }

Result<std::string> HashFilePrefix(const std::string& path, std::uint64_t n, Xxh64& h) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + path);
  std::uint8_t buf[64 * 1024];
  std::uint64_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, n - done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return errnoError(err, "read " + path);
    }
    // The file ended before n bytes. h has already taken in the bytes read so far, so after an
    // error it no longer holds its earlier value.
    if (got == 0) {
      ::close(fd);
      return makeError(Errc::kClosed, done == 0 ? "EOF" : "unexpected EOF");
    }
    h.update({buf, static_cast<std::size_t>(got)});
    done += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return HashHex(h);
}

ZV_RECORD_FIELDS(PartMeta) {
  v("size", r.size, json::kAlways);
  v("mod_time", r.modTime, json::kAlways);
}
ZV_JSON_RECORD_IMPL(PartMeta)

Status WritePartMeta(const std::string& partPath, const PartMeta& meta) {
  const std::string path = partPath + ".meta";
  const std::string text = json::Marshal(toJson(meta));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError(errno, "open " + path);
  if (auto st = writeAllFd(fd, text); !st) {
    ::close(fd);
    return wrap(std::move(st).error(), "write " + path);
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return errnoError(errno, "close " + path);
  return {};
}

FoundMeta ParsePartMeta(std::string_view text) {
  FoundMeta out;
  // Returns a fresh value because a failed decode may have filled part of out.meta.
  if (!json::unmarshal(text, out.meta)) return {};
  out.found = true;
  return out;
}

FoundMeta ReadPartMeta(const std::string& partPath) {
  constexpr std::size_t kLimit = 64 * 1024;
  std::ifstream in(partPath + ".meta", std::ios::binary);
  if (!in) return {};
  // The one extra byte tells a file of exactly 64 KiB, which is accepted, from a longer one. A
  // shorter file sets the stream's fail bit but not its bad bit, so it passes the check below.
  std::string text(kLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return {};
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kLimit) return {};
  return ParsePartMeta(text);
}

}  // namespace zv::partfile
