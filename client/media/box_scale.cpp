/*
 * Shrinks a picture by summing the source pixels of each block and dividing once at the end. The
 * constructor fixes which block each column and row falls into, the addRow methods add pixels to
 * the block sums, and finish divides them and takes the alpha back out. The divisor comes from the
 * geometry and not from the pixels received, so a pixel handed in twice counts twice.
 */
#include "client/media/box_scale.h"

#include <algorithm>
#include <cassert>

namespace zv::media {
namespace {

// The destination index of each source index, and the source count of each destination.
void blockMap(int src, int dst, std::vector<int>& to, std::vector<std::uint32_t>& count) {
  to.resize(static_cast<std::size_t>(src));
  count.assign(static_cast<std::size_t>(dst), 0);
  // One block ends where the next begins, so no source index is skipped or shared. With src 5 and
  // dst 2 the blocks are 0..1 and 2..4, with counts 2 and 3. As dst <= src, no count is zero, and
  // finish can divide by it.
  for (int d = 0; d < dst; ++d) {
    const std::int64_t from = std::int64_t{src} * d / dst;
    const std::int64_t until = std::int64_t{src} * (d + 1) / dst;
    for (std::int64_t s = from; s < until; ++s) to[static_cast<std::size_t>(s)] = d;
    count[static_cast<std::size_t>(d)] = static_cast<std::uint32_t>(until - from);
  }
}

}  // namespace

BoxScaler::BoxScaler(int srcW, int srcH, int dstW, int dstH) : dstW_(dstW), dstH_(dstH) {
  assert(dstW >= 1 && dstH >= 1 && dstW <= srcW && dstH <= srcH);
  blockMap(srcW, dstW, colTo_, colsIn_);
  blockMap(srcH, dstH, rowTo_, rowsIn_);
  sums_.assign(static_cast<std::size_t>(dstW) * static_cast<std::size_t>(dstH) * 4, 0);
}

inline void BoxScaler::add(std::uint64_t* sum, std::uint32_t r, std::uint32_t g, std::uint32_t b,
                           std::uint32_t a) {
  if (a != 0xFFFF) {
    opaque_ = false;
    // Components are at most 0xFFFF, so the product is at most 4294836225 and still fits 32 bits.
    r = r * a / 0xFFFF;
    g = g * a / 0xFFFF;
    b = b * a / 0xFFFF;
  }
  sum[0] += r;
  sum[1] += g;
  sum[2] += b;
  sum[3] += a;
}

void BoxScaler::addRow8(int y, const std::uint8_t* px, int n, int channels, int x0, int dx) {
  std::uint64_t* row =
      &sums_[static_cast<std::size_t>(rowTo_[static_cast<std::size_t>(y)]) * dstW_ * 4];
  for (int i = 0, x = x0; i < n; ++i, x += dx, px += channels) {
    // Multiplying by 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and 128
    // becomes 32896. The shift by 8 in finish reverses it.
    const std::uint32_t a = channels == 4 ? px[3] * 257u : 0xFFFFu;
    add(row + colTo_[static_cast<std::size_t>(x)] * 4, px[0] * 257u, px[1] * 257u, px[2] * 257u, a);
  }
}

void BoxScaler::addRow16(int y, const std::uint16_t* px, int n, int x0, int dx) {
  std::uint64_t* row =
      &sums_[static_cast<std::size_t>(rowTo_[static_cast<std::size_t>(y)]) * dstW_ * 4];
  for (int i = 0, x = x0; i < n; ++i, x += dx, px += 4) {
    add(row + colTo_[static_cast<std::size_t>(x)] * 4, px[0], px[1], px[2], px[3]);
  }
}

RgbaPicture BoxScaler::finish() const {
  RgbaPicture out;
  out.width = dstW_;
  out.height = dstH_;
  out.pixels.resize(static_cast<std::size_t>(dstW_) * dstH_ * 4);
  std::uint8_t* o = out.pixels.data();
  const std::uint64_t* s = sums_.data();
  for (int y = 0; y < dstH_; ++y) {
    for (int x = 0; x < dstW_; ++x, s += 4, o += 4) {
      const std::uint64_t n = std::uint64_t{rowsIn_[static_cast<std::size_t>(y)]} *
                              colsIn_[static_cast<std::size_t>(x)];
      const std::uint64_t a = s[3] / n;
      o[3] = static_cast<std::uint8_t>(a >> 8);
      for (int c = 0; c < 3; ++c) {
        const std::uint64_t premul = s[c] / n;
        // Dividing by the mean alpha restores the colour: pure red at alpha 128 has premul and a
        // both 32896, which gives 65535 and so 255. A fully transparent block has nothing to
        // divide by and becomes black.
        const std::uint64_t v = a == 0 ? 0 : std::min<std::uint64_t>(premul * 0xFFFF / a, 0xFFFF);
        o[c] = static_cast<std::uint8_t>(v >> 8);
      }
    }
  }
  return out;
}

RgbaPicture zvBoxScale(const RgbaPicture& source, int width, int height) {
  BoxScaler scaler(source.width, source.height, width, height);
  const std::size_t stride = static_cast<std::size_t>(source.width) * 4;
  for (int y = 0; y < source.height; ++y) {
    scaler.addRow8(y, &source.pixels[y * stride], source.width, 4);
  }
  return scaler.finish();
}

}  // namespace zv::media
