// Decoding pictures (JPEG, PNG, GIF's first frame) straight into a smaller size, through the
// system's libraries (libjpeg-turbo, libpng, giflib). The decoders hand their rows to a
// BoxScaler as they come, so memory stays near the size of the result whatever the source;
// a JPEG is decoded with the library's DCT scaling at the smallest size that still covers
// the target, which makes a 12-megapixel photo cheap.
//
// Pictures are outside input. Declared sizes are checked before anything is allocated: more
// than kMaxPicturePixels pixels, or a side over kMaxPictureSide, is refused. Every library failure
// becomes an error value; nothing here crashes or throws on damaged input. Any thread; no shared
// state.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "client/media/box_scale.h"
#include "core/base/result.h"

namespace zv::media {

// 134 megapixels: room for the largest camera photos (a 108-megapixel phone picture is
// 12000 x 9000), far below a 20000 x 20000 bomb.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t{1} << 27;
// Each side, so that one row (and the scaler's column map) stays small: JPEG and GIF cannot
// go beyond it anyway.
inline constexpr std::int64_t kMaxPictureSide = 65535;

// Where a decoder reads from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<std::size_t> read(std::uint8_t* buf, std::size_t n) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

 private:
  std::span<const std::uint8_t> rest_;
};

// Reads an open file from its current offset; the descriptor stays the caller's.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

 private:
  int fd_;
};

struct PictureSize {
  int width = 0, height = 0;
};

// Chooses the result's size from the decoded picture's size; the answer must lie within
// 1 .. the source in each direction.
using FitFn = std::function<PictureSize(PictureSize source)>;

struct DecodedPicture {
  RgbaPicture picture;  // at the chosen size
  PictureSize source;   // the picture's own size (a GIF's first frame)
  bool opaque = true;   // no pixel of the source has an alpha below full
};

// Errors: "unknown picture format"; "empty picture"; "picture too large: WxH" (kTooLarge);
// "damaged picture: <the library's reason>"; the source's read errors.
Result<DecodedPicture> decodePictureScaled(ByteSource& source, const FitFn& fit);

}  // namespace zv::media
