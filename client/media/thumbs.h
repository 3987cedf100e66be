// Thumbnails of the conversation's pictures: at most 480 x 480 pixels, made once and kept in
// memory.
//
//   - A file of at most 64 KiB whose header says it already fits is passed through
//     unchanged: only its header is read, no pixel is decoded.
//   - Anything else is decoded (a GIF's first frame), box-scaled so that the longer side is
//     480 (a picture that fits keeps its size), and encoded: JPEG at quality 82 when the
//     picture is fully opaque, PNG otherwise.
//   - Only ".jpg", ".jpeg", ".png" and ".gif" files have a decoder; ".webp" and ".bmp" are
//     shown as they are.
//   - The cache key is the absolute path, the size and the modification time in
//     nanoseconds, so a changed file misses without any invalidation. The cache holds at
//     most 200 entries and 24 MiB of bodies (a single larger entry may stay); the oldest
//     added leaves first, however recently it was read. Nothing is written to disk.
//
// Threads: any thread may call any of these. The cache has one lock held only for its table
// work; thumbnails are made outside it, so two requests for one new picture may both make
// it, and the second put changes nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/media/picture_decode.h"
#include "core/base/result.h"

namespace zv::media {

inline constexpr int kThumbMaxSide = 480;
inline constexpr std::int64_t kThumbPassThroughBytes = 65536;
inline constexpr int kThumbJpegQuality = 82;

struct zvThumbPic {
  std::string body;
  std::string ctype;
  int w = 0, h = 0;
};

class zvThumbCacheT {
 public:
  static constexpr std::size_t kMaxEntries = 200;
  static constexpr std::size_t kMaxBytes = 25'165'824;

  std::shared_ptr<const zvThumbPic> get(const std::string& key) const;
  // Adds the entry unless the key is present, then evicts the oldest added entries while
  // there are more than 200, or more than 24 MiB with more than one entry left.
  void put(const std::string& key, std::string body, std::string ctype, int w, int h);
  void put(const std::string& key, std::shared_ptr<const zvThumbPic> pic);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const zvThumbPic>, std::less<>> table_;  // guarded by mu_
  std::deque<std::string> order_;                                                // guarded by mu_
  std::size_t bytes_ = 0;                                                        // guarded by mu_
};

// "absolute path|size|modification time in Unix nanoseconds".
std::string thumbCacheKey(std::string_view absPath, std::int64_t size, std::int64_t mtimeNs);

// The lower-cased extension is ".jpg", ".jpeg", ".png" or ".gif".
bool zvThumbable(std::string_view path);

// The thumbnail's size for a picture: the longer side (the width when both are equal)
// becomes 480 when either side is above it, the other side other*480/longer rounded down and
// at least 1; a picture that fits keeps its size.
PictureSize thumbSize(PictureSize picture);

// Makes the thumbnail of a picture file of `size` bytes. Errors: opening or reading the
// file, those of the decoder ("empty picture", "picture too large: ...", "damaged
// picture: ...") and of the encoders.
Result<zvThumbPic> zvMakeThumb(const std::string& path, std::int64_t size);

// The thumbnail of the picture at an absolute path, from the cache or made and cached.
// Errors: "not a picture" (kind), the file's stat error, "no decoder for this kind of
// picture", and those of zvMakeThumb.
Result<std::shared_ptr<const zvThumbPic>> zvThumbFor(zvThumbCacheT& cache, const std::string& path);

}  // namespace zv::media
