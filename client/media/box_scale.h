// Box scaling: each pixel of the smaller picture is the mean of the block of source pixels it
// covers. Destination row y takes the source rows from h*y/H up to, not including,
// h*(y+1)/H (integer division); columns the same way. Means are taken on 16-bit components
// with colour premultiplied by alpha, so the hidden colour of transparent pixels does not
// bleed into their neighbours; the result holds 8-bit colour that is not premultiplied.
//
// The scaler takes the source row by row, in any order and in pieces (interlaced pictures
// deliver every 8th pixel first), so a decoder never needs the whole source picture in
// memory: only the destination's sums (32 bytes a destination pixel).
// One scaler is used by one thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zv::media {

// 8-bit red, green, blue and alpha per pixel, row after row; colour not premultiplied.
struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

class BoxScaler {
 public:
  // A srcW x srcH picture scaled to dstW x dstH; 1 <= dst <= src in each direction.
  BoxScaler(int srcW, int srcH, int dstW, int dstH);

  // `n` pixels of source row y, at columns x0, x0 + dx, x0 + 2dx, ...; each pixel is
  // `channels` bytes: 3 (RGB, opaque) or 4 (RGBA, not premultiplied).
  void addRow8(int y, const std::uint8_t* px, int n, int channels, int x0 = 0, int dx = 1);
  // The same for 16-bit RGBA in host byte order.
  void addRow16(int y, const std::uint16_t* px, int n, int x0 = 0, int dx = 1);

  // No pixel added so far had an alpha below full.
  bool opaque() const { return opaque_; }

  // The scaled picture; sources that were never added count as transparent black.
  RgbaPicture finish() const;

 private:
  void add(std::uint64_t* sum, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a);

  int dstW_, dstH_;
  std::vector<int> rowTo_, colTo_;     // source row/column -> destination row/column
  std::vector<std::uint32_t> rowsIn_;  // source rows per destination row
  std::vector<std::uint32_t> colsIn_;  // source columns per destination column
  std::vector<std::uint64_t> sums_;    // premultiplied R, G, B and A per destination pixel
  bool opaque_ = true;
};

// Scales a whole picture (the same arithmetic as BoxScaler).
RgbaPicture zvBoxScale(const RgbaPicture& source, int width, int height);

}  // namespace zv::media
