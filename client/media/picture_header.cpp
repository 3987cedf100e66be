#include "client/media/picture_header.h"

#include <cstring>

namespace zv::media {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

Error damaged() { return makeError(Errc::kInvalid, "damaged picture header"); }

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

Result<PictureHeader> sized(PictureFormat f, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return makeError(Errc::kInvalid, "empty picture");
  return PictureHeader{f, static_cast<int>(w), static_cast<int>(h)};
}

// Walks the markers up to the first frame header (SOF0..SOF15 but DHT, JPG and DAC).
Result<PictureHeader> jpegHeader(std::span<const std::uint8_t> b) {
  std::size_t i = 2;  // after SOI
  while (true) {
    // Anything between segments that is not a marker is skipped, as decoders do; a marker
    // may be preceded by any number of 0xFF fill bytes.
    while (i < b.size() && b[i] != 0xFF) ++i;
    while (i < b.size() && b[i] == 0xFF) ++i;
    if (i >= b.size()) return damaged();
    const std::uint8_t m = b[i++];
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // no length field
    if (m == 0xD9 || m == 0xDA) return damaged();  // end of image or a scan before any frame
    if (i + 2 > b.size()) return damaged();
    const std::size_t len = be16(&b[i]);
    if (len < 2) return damaged();
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      // length(2) precision(1) height(2) width(2) ...
      if (len < 7 || i + 7 > b.size()) return damaged();
      return sized(PictureFormat::kJpeg, be16(&b[i + 5]), be16(&b[i + 3]));
    }
    i += len;
  }
}

bool validPngDepth(std::uint8_t depth, std::uint8_t colourType) {
  switch (colourType) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

Result<PictureHeader> pngHeader(std::span<const std::uint8_t> b) {
  // signature(8) length(4) "IHDR"(4) width(4) height(4) depth colour compression filter
  // interlace
  if (b.size() < 8 + 8 + 13) return damaged();
  if (be32(&b[8]) != 13 || std::memcmp(&b[12], "IHDR", 4) != 0) return damaged();
  const std::uint32_t w = be32(&b[16]), h = be32(&b[20]);
  if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return damaged();
  if (!validPngDepth(b[24], b[25]) || b[26] != 0 || b[27] != 0 || b[28] > 1) return damaged();
  return sized(PictureFormat::kPng, w, h);
}

Result<PictureHeader> gifHeader(std::span<const std::uint8_t> b) {
  if (b.size() < 10) return damaged();
  return sized(PictureFormat::kGif, b[6] | (std::uint32_t{b[7]} << 8),
               b[8] | (std::uint32_t{b[9]} << 8));
}

}  // namespace

std::optional<PictureFormat> sniffPictureFormat(std::span<const std::uint8_t> h) {
  if (h.size() >= 2 && h[0] == 0xFF && h[1] == 0xD8) return PictureFormat::kJpeg;
  if (h.size() >= 8 && std::memcmp(h.data(), kPngSignature, 8) == 0) return PictureFormat::kPng;
  if (h.size() >= 6 &&
      (std::memcmp(h.data(), "GIF87a", 6) == 0 || std::memcmp(h.data(), "GIF89a", 6) == 0)) {
    return PictureFormat::kGif;
  }
  return std::nullopt;
}

Result<PictureHeader> readPictureHeader(std::span<const std::uint8_t> bytes) {
  const auto format = sniffPictureFormat(bytes);
  if (!format) return makeError(Errc::kUnsupported, "unknown picture format");
  switch (*format) {
    case PictureFormat::kJpeg:
      return jpegHeader(bytes);
    case PictureFormat::kPng:
      return pngHeader(bytes);
    case PictureFormat::kGif:
      return gifHeader(bytes);
  }
  return damaged();
}

}  // namespace zv::media
