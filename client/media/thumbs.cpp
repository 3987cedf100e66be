/*
 * A request runs from zvThumbFor, which checks the kind, stats the file and builds the cache key,
 * to zvMakeThumb, which runs only on a miss. zvMakeThumb either hands back a small file's own
 * bytes or decodes it with thumbSize as the fitting rule and passes the result to encodeThumb.
 * Finished pictures are shared through const pointers, so one evicted from the cache stays valid
 * for whoever still holds it.
 */
#include "client/media/thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/media/media_types.h"
#include "client/media/picture_encode.h"
#include "client/media/picture_header.h"
#include "core/base/unique_fd.h"

namespace zv::media {

std::shared_ptr<const zvThumbPic> zvThumbCacheT::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second;
}

void zvThumbCacheT::put(const std::string& key, std::string body, std::string ctype, int w, int h) {
  put(key, std::make_shared<const zvThumbPic>(zvThumbPic{std::move(body), std::move(ctype), w, h}));
}

void zvThumbCacheT::put(const std::string& key, std::shared_ptr<const zvThumbPic> pic) {
  std::lock_guard lock(mu_);
  if (table_.count(key)) return;
  bytes_ += pic->body.size();
  table_.emplace(key, std::move(pic));
  // order_ holds exactly the table's keys, oldest first, which is why eviction can use find()
  // without checking its result.
  order_.push_back(key);
  // With two bodies of 13 MiB the total of 26 MiB is over the limit, so the older goes and 13 MiB
  // remain; a lone body of 30 MiB stops the loop.
  while (table_.size() > kMaxEntries || (bytes_ > kMaxBytes && table_.size() > 1)) {
    auto it = table_.find(order_.front());
    bytes_ -= it->second->body.size();
    table_.erase(it);
    order_.pop_front();
  }
}

std::size_t zvThumbCacheT::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::size_t zvThumbCacheT::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::string thumbCacheKey(std::string_view absPath, std::int64_t size, std::int64_t mtimeNs) {
  std::string key(absPath);
  key += '|';
  key += std::to_string(size);
  key += '|';
  key += std::to_string(mtimeNs);
  return key;
}

bool zvThumbable(std::string_view path) {
  const std::string ext = mediaExtension(path);
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif";
}

PictureSize thumbSize(PictureSize p) {
  if (p.width <= kThumbMaxSide && p.height <= kThumbMaxSide) return p;
  auto scaled = [](int other, int longer) {
    // For 1920 x 1080 this gives 1080 * 480 / 1920 = 270; for 4000 x 1 the division gives 0 and
    // max lifts it to 1. The 64-bit product cannot overflow as an int product could.
    return std::max(1, static_cast<int>(std::int64_t{other} * kThumbMaxSide / longer));
  };
  if (p.width >= p.height) return {kThumbMaxSide, scaled(p.height, p.width)};
  return {scaled(p.width, p.height), kThumbMaxSide};
}

namespace {

// Reads the whole of a small file; none when it holds more than `limit` bytes (it grew).
Result<std::optional<std::string>> readSmall(int fd, std::int64_t limit) {
  // The spare byte tells a file of exactly `limit` bytes from a longer one without a further size
  // query.
  std::string out(static_cast<std::size_t>(limit) + 1, '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(errno, "read picture");
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > static_cast<std::size_t>(limit)) return std::optional<std::string>();
  out.resize(have);
  return std::optional<std::string>(std::move(out));
}

Result<zvThumbPic> encodeThumb(const DecodedPicture& d) {
  const int w = d.picture.width, h = d.picture.height;
  if (d.opaque) {
    auto jpeg = encodeJpeg(d.picture, kThumbJpegQuality);
    if (!jpeg) return std::move(jpeg).error();
    return zvThumbPic{std::move(*jpeg), "image/jpeg", w, h};
  }
  auto png = encodePng(d.picture);
  if (!png) return std::move(png).error();
  return zvThumbPic{std::move(*png), "image/png", w, h};
}

}  // namespace

Result<zvThumbPic> zvMakeThumb(const std::string& path, std::int64_t size) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errnoError(errno, "open " + path);
  const FitFn fit = thumbSize;
  if (size <= kThumbPassThroughBytes) {
    // The limit is the constant, not `size`, because the file may have grown since it was
    // measured.
    auto small = readSmall(fd.get(), kThumbPassThroughBytes);
    if (!small) return std::move(small).error();
    if (*small) {
      const std::string& bytes = **small;
      const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size());
      auto header = readPictureHeader(view);
      // An unreadable header is not an error at this point: the decoder runs next and reports its
      // own.
      if (header && header->width <= kThumbMaxSide && header->height <= kThumbMaxSide) {
        return zvThumbPic{bytes, std::string(zvMediaType(path)), header->width, header->height};
      }
      MemorySource source(view);
      auto decoded = decodePictureScaled(source, fit);
      if (!decoded) return std::move(decoded).error();
      return encodeThumb(*decoded);
    }
    // readSmall moved the file offset, so the streaming decoder needs it back at the start.
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return errnoError(errno, "seek " + path);
  }
  FdSource source(fd.get());
  auto decoded = decodePictureScaled(source, fit);
  if (!decoded) return std::move(decoded).error();
  return encodeThumb(*decoded);
}

Result<std::shared_ptr<const zvThumbPic>> zvThumbFor(zvThumbCacheT& cache,
                                                     const std::string& path) {
  if (zvMediaKind(path) != "image") return makeError(Errc::kUnsupported, "not a picture");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError(errno, "stat " + path);
  const std::int64_t mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::string key = thumbCacheKey(path, st.st_size, mtimeNs);
  if (auto hit = cache.get(key)) return hit;
  if (!zvThumbable(path)) {
    return makeError(Errc::kUnsupported, "no decoder for this kind of picture");
  }
  auto made = zvMakeThumb(path, st.st_size);
  if (!made) return std::move(made).error();
  auto pic = std::make_shared<const zvThumbPic>(std::move(*made));
  // If another thread stored this key first, the cache keeps that entry and this caller still
  // returns the picture it made.
  cache.put(key, pic);
  return pic;
}

}  // namespace zv::media
