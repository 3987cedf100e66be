// Test pictures made on the spot with the system's encoders, so that no binary picture is
// kept in the tree: a photo-like RGBA pattern, JPEG, PNG (every colour type, 16-bit,
// interlaced, padded to a chosen file size) and GIF (interlaced, transparent, framed).
#pragma once

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/media/box_scale.h"
#include "client/media/picture_encode.h"

namespace zv::media::test {

// Smooth gradients with a little texture: compresses like a photo, not like noise.
inline RgbaPicture photo(int w, int h, std::uint8_t alpha = 255) {
  RgbaPicture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int grain = static_cast<int>((seed >> 16) & 7);
      std::uint8_t* px = &p.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      px[0] = static_cast<std::uint8_t>((x * 255 / std::max(1, w - 1) + grain) & 255);
      px[1] = static_cast<std::uint8_t>((y * 255 / std::max(1, h - 1) + grain) & 255);
      px[2] = static_cast<std::uint8_t>(((x + y) * 127 / std::max(1, w + h - 2) + 64) & 255);
      px[3] = alpha;
    }
  }
  return p;
}

inline RgbaPicture solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                         std::uint8_t a = 255) {
  RgbaPicture p{w, h, {}};
  for (int i = 0; i < w * h; ++i) p.pixels.insert(p.pixels.end(), {r, g, b, a});
  return p;
}

inline std::string jpegOf(const RgbaPicture& p, int quality = 90) {
  auto out = encodeJpeg(p, quality);
  if (!out) throw std::runtime_error(out.error().text);
  return *out;
}

// The first luminance quantisation table of a JPEG, in zigzag order as stored.
inline std::vector<int> jpegLumaTable(const std::string& bytes) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&c, TRUE);
  std::vector<int> t;
  if (c.quant_tbl_ptrs[0]) {
    for (int i = 0; i < DCTSIZE2; ++i) t.push_back(c.quant_tbl_ptrs[0]->quantval[i]);
  }
  jpeg_destroy_decompress(&c);
  return t;
}

// The luminance table an encoder at `quality` writes (the standard table, scaled).
inline std::vector<int> expectedLumaTable(int quality) {
  // libjpeg's jpeg_quality_scaling and its base table in natural order.
  static const int kBase[DCTSIZE2] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                      58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                      22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                      77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                      103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  std::vector<int> t(DCTSIZE2);
  for (int i = 0; i < DCTSIZE2; ++i) {
    t[static_cast<std::size_t>(i)] = std::clamp((kBase[i] * scale + 50) / 100, 1, 255);
  }
  return t;
}

struct PngSpec {
  int width = 4, height = 4;
  int colourType = PNG_COLOR_TYPE_RGB_ALPHA;
  int depth = 8;
  bool interlaced = false;
  bool transparentIndex0 = false;  // palette: index 0 fully transparent (tRNS)
  std::size_t padTo = 0;           // add a text chunk so the file has this many bytes
  int tile = 1;                    // blocks of tile x tile equal pixels (compresses well)
};

// Pixel (x, y) of the test pattern, as 16-bit RGBA. The channels are counted in unsigned
// arithmetic: on a large picture x * y * 29 * 251 passes what an int holds.
inline void pngPattern(int x, int y, std::uint16_t out[4]) {
  const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
  out[0] = static_cast<std::uint16_t>((ux * 37 + uy * 11) * 257 % 65536);
  out[1] = static_cast<std::uint16_t>((uy * 53 + 7) * 263 % 65536);
  out[2] = static_cast<std::uint16_t>((ux * uy * 29 + 3) * 251 % 65536);
  out[3] = static_cast<std::uint16_t>(((x + 2 * y) % 5 == 0) ? 0 : ((x + y) % 3 + 1) * 21845);
}

namespace detail {
inline void pngAppend(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
inline void pngFlush(png_structp) {}
}  // namespace detail

// A PNG of the test pattern reduced to the colour type and depth asked for. The 8-bit RGBA
// picture that a decoder should give back is returned through `expect` when not null.
inline std::string pngOf(const PngSpec& s, RgbaPicture* expect = nullptr) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png encoder failed");
  png_set_write_fn(png, &out, detail::pngAppend, detail::pngFlush);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colourType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  if (s.colourType == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 16; ++i) {
      palette.push_back({static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16),
                         static_cast<png_byte>(i * 7)});
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (s.transparentIndex0) {
      png_byte alpha[1] = {0};
      png_set_tRNS(png, info, alpha, 1, nullptr);
    }
  }
  if (s.padTo) {
    // The finished file without padding is measured first, then a tEXt chunk fills the gap
    // (a chunk costs 12 bytes plus the keyword, its zero byte and the text).
    const std::string bare = [&] {
      PngSpec b = s;
      b.padTo = 0;
      return pngOf(b);
    }();
    const std::size_t overhead = 12 + 4 + 1;
    if (s.padTo < bare.size() + overhead) throw std::runtime_error("png already larger");
    static std::string filler;
    filler.assign(s.padTo - bare.size() - overhead, 'x');
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("note");
    text.text = filler.data();
    text.text_length = filler.size();
    png_set_text(png, info, &text, 1);
  }
  png_write_info(png, info);
  if (s.depth == 16) png_set_swap(png);

  const int channels = png_get_channels(png, info);
  const int bytesPer = s.depth == 16 ? 2 : 1;
  std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(s.height));
  if (expect) *expect = RgbaPicture{s.width, s.height, {}};
  for (int y = 0; y < s.height; ++y) {
    auto& row = rows[static_cast<std::size_t>(y)];
    row.resize(static_cast<std::size_t>(s.width) * channels * bytesPer);
    for (int x = 0; x < s.width; ++x) {
      std::uint16_t v[4];
      pngPattern(x / s.tile, y / s.tile, v);
      std::uint16_t c[4];  // the stored channels, 16-bit
      std::uint8_t e[4];   // what a decoder gives back, 8-bit RGBA
      if (s.colourType == PNG_COLOR_TYPE_PALETTE) {
        const int index = (x / s.tile + y / s.tile * 3) % 16;
        c[0] = static_cast<std::uint16_t>(index);
        e[0] = palette[index].red;
        e[1] = palette[index].green;
        e[2] = palette[index].blue;
        e[3] = (s.transparentIndex0 && index == 0) ? 0 : 255;
      } else if (s.colourType == PNG_COLOR_TYPE_GRAY || s.colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        c[0] = s.depth == 16 ? v[0] : static_cast<std::uint16_t>(v[0] >> 8);
        c[1] = s.depth == 16 ? v[3] : static_cast<std::uint16_t>(v[3] >> 8);
        e[0] = e[1] = e[2] = static_cast<std::uint8_t>(v[0] >> 8);
        e[3] =
            s.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? static_cast<std::uint8_t>(v[3] >> 8) : 255;
      } else {
        for (int k = 0; k < 4; ++k) {
          c[k] = s.depth == 16 ? v[k] : static_cast<std::uint16_t>(v[k] >> 8);
          e[k] = static_cast<std::uint8_t>(v[k] >> 8);
        }
        if (s.colourType == PNG_COLOR_TYPE_RGB) e[3] = 255;
      }
      for (int k = 0; k < channels; ++k) {
        png_byte* dst = &row[(static_cast<std::size_t>(x) * channels + k) * bytesPer];
        if (bytesPer == 2) {
          std::memcpy(dst, &c[k], 2);
        } else {
          dst[0] = static_cast<png_byte>(c[k]);
        }
      }
      if (expect) expect->pixels.insert(expect->pixels.end(), e, e + 4);
    }
  }
  std::vector<png_bytep> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  png_write_image(png, ptrs.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The 8-bit RGBA pixels of a PNG as written by pngOf for an 8-bit RGBA picture.
inline std::string pngOfPicture(const RgbaPicture& p) {
  auto out = encodePng(p);
  if (!out) throw std::runtime_error(out.error().text);
  return *out;
}

struct GifSpec {
  int screenW = 8, screenH = 8;
  int left = 0, top = 0, width = 8, height = 8;  // the first frame
  bool interlaced = false;
  int transparent = -1;  // palette index, or none
};

namespace detail {
inline int gifAppend(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}
}  // namespace detail

// A GIF whose first frame has pixel (x, y) = palette index (x + 2y) % 8; a second frame
// follows that a decoder must ignore. The expected 8-bit RGBA of the first frame comes back
// through `expect`.
inline std::string gifOf(const GifSpec& s, RgbaPicture* expect = nullptr) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, detail::gifAppend, &err);
  GifColorType colours[8];
  for (int i = 0; i < 8; ++i) {
    colours[i] = {static_cast<GifByteType>(i * 30), static_cast<GifByteType>(200 - i * 20),
                  static_cast<GifByteType>(i * 11)};
  }
  ColorMapObject* map = GifMakeMapObject(8, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, s.screenW, s.screenH, 8, 0, map);
  if (s.transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = s.transparent;
    GifByteType ext[4];
    const std::size_t len = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
  }
  EGifPutImageDesc(gif, s.left, s.top, s.width, s.height, s.interlaced, nullptr);
  auto index = [](int x, int y) { return static_cast<GifPixelType>((x + 2 * y) % 8); };
  std::vector<GifPixelType> line(static_cast<std::size_t>(s.width));
  const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
  for (int pass = 0; pass < (s.interlaced ? 4 : 1); ++pass) {
    for (int y = s.interlaced ? starts[pass] : 0; y < s.height;
         y += s.interlaced ? steps[pass] : 1) {
      for (int x = 0; x < s.width; ++x) line[static_cast<std::size_t>(x)] = index(x, y);
      EGifPutLine(gif, line.data(), s.width);
    }
  }
  // A second frame, all index 1.
  EGifPutImageDesc(gif, 0, 0, 1, 1, false, nullptr);
  GifPixelType one = 1;
  EGifPutLine(gif, &one, 1);
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  if (expect) {
    *expect = RgbaPicture{s.width, s.height, {}};
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        const int i = index(x, y);
        if (i == s.transparent) {
          expect->pixels.insert(expect->pixels.end(), {0, 0, 0, 0});
        } else {
          expect->pixels.insert(expect->pixels.end(),
                                {colours[i].Red, colours[i].Green, colours[i].Blue, 255});
        }
      }
    }
  }
  return out;
}

// Writes a big-endian 32-bit value at `at`.
inline void putBe32(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v >> 24);
  s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v);
}

// A PNG that declares width x height but holds a few bytes of data: the IHDR's size is
// patched and its checksum recomputed.
inline std::string pngDeclaring(std::uint32_t w, std::uint32_t h) {
  std::string p = pngOf({.width = 2, .height = 2});
  putBe32(p, 16, w);
  putBe32(p, 20, h);
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(p.data() + 12), 17));  // "IHDR" and its 13 bytes
  putBe32(p, 29, crc);
  return p;
}

}  // namespace zv::media::test
