/*
 * Feeds the header reader, the scaling decoder and the box scaler with pictures built in memory,
 * and checks sizes, pixels, the opaque flag and error texts. For PNG and GIF the generators also
 * hand back the RGBA a decoder should produce, so one spec yields both input and expectation.
 * Decoding goes through decode(), whose fit callback names the output size, and expectSamePixels()
 * judges the result. Damaged files come largely from cutting or patching valid ones, which ties a
 * failure to one known spot.
 */
#include "client/media/picture_decode.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/media/picture_header.h"
#include "client/media/picture_test_util.h"

namespace zv::media {
namespace {

using test::GifSpec;
using test::PngSpec;

// The span borrows the string's storage, so the string must outlive it and stay unmodified while
// it is in use.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Without a fit callback the picture is asked for at its own size, so the pixel comparisons below
// see decoded values and no scaling.
Result<DecodedPicture> decode(
    const std::string& bytes, FitFn fit = [](PictureSize s) { return s; }) {
  MemorySource src(bytesOf(bytes));
  return decodePictureScaled(src, fit);
}

// Equal alpha; colour within 1 where the pixel is seen at all (premultiplied means lose the
// last bit of translucent colour), 0 where it is fully transparent.
void expectSamePixels(const RgbaPicture& got, const RgbaPicture& want) {
  // The sizes are settled first because the loop indexes both pictures with offsets taken from the
  // wanted one.
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  for (std::size_t i = 0; i < want.pixels.size(); i += 4) {
    const auto* g = &got.pixels[i];
    const auto* w = &want.pixels[i];
    ASSERT_EQ(g[3], w[3]) << "pixel " << i / 4;
    for (int c = 0; c < 3; ++c) {
      // A wanted pixel of 200, 10, 10 with alpha 0 must come back as 0, 0, 0; with alpha 85 its
      // red may be 199 to 201; with alpha 255 it must be exactly 200.
      const int expected = w[3] == 0 ? 0 : w[c];
      ASSERT_LE(std::abs(g[c] - expected), w[3] == 255 ? 0 : 1)
          << "pixel " << i / 4 << " channel " << c;
    }
  }
}

TEST(PictureHeader, ReadsTheDeclaredSizeOfEachFormat) {
  auto jpeg = test::jpegOf(test::photo(33, 17));
  auto png = test::pngOf({.width = 640, .height = 3});
  auto gif = test::gifOf({.screenW = 300, .screenH = 200, .width = 8, .height = 8});
  struct Case {
    std::string bytes;
    PictureFormat format;
    int w, h;
  } cases[] = {{jpeg, PictureFormat::kJpeg, 33, 17},
               {png, PictureFormat::kPng, 640, 3},
               {gif, PictureFormat::kGif, 300, 200}};  // a GIF's size is its screen
  for (const auto& c : cases) {
    auto h = readPictureHeader(bytesOf(c.bytes));
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(h->format, c.format);
    EXPECT_EQ(h->width, c.w);
    EXPECT_EQ(h->height, c.h);
  }
  // Fill bytes and stray bytes between JPEG segments are passed over, as decoders do.
  std::string padded = jpeg.substr(0, 2) + "junk\xFF\xFF" + jpeg.substr(2);
  // The walk starts after the two SOI bytes, skips "junk" up to the first 0xFF, then passes a run
  // of three: the two added here and the one that opens the next real segment. The byte after the
  // run is taken as the marker.
  auto h = readPictureHeader(bytesOf(padded));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 33);
}

TEST(PictureHeader, RefusesWhatItCannotRead) {
  auto png = test::pngOf({});
  auto jpeg = test::jpegOf(test::photo(8, 8));
  std::string zeroPng = test::pngDeclaring(0, 5);
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"", "unknown picture format"},
      {"BM\x36\x00", "unknown picture format"},
      {png.substr(0, 20), "damaged picture header"},
      {jpeg.substr(0, 4), "damaged picture header"},
      {std::string("\xFF\xD8\xFF\xD9", 4), "damaged picture header"},  // ends before a frame
      {"GIF89a\x01", "damaged picture header"},
      {zeroPng, "empty picture"},
      {std::string("GIF87a\x00\x00\x05\x00", 10), "empty picture"},
  };
  // The cases with an explicit length hold zero bytes or end exactly where intended; a plain
  // literal would stop at its first zero. The recognised but short inputs show that the signature
  // is judged before the length: 20 bytes of PNG are too few for the 29 its header needs, yet the
  // format is known.
  for (const auto& c : cases) {
    auto h = readPictureHeader(bytesOf(c.bytes));
    ASSERT_FALSE(h) << c.error;
    EXPECT_EQ(h.error().text, c.error);
  }
}

TEST(PictureDecode, EveryPngLayoutGivesBackItsPixels) {
  const PngSpec specs[] = {
      {.width = 13, .height = 11, .colourType = PNG_COLOR_TYPE_RGB_ALPHA},
      {.width = 13, .height = 11, .colourType = PNG_COLOR_TYPE_RGB},
      {.width = 13, .height = 11, .colourType = PNG_COLOR_TYPE_RGB_ALPHA, .depth = 16},
      {.width = 13, .height = 11, .colourType = PNG_COLOR_TYPE_GRAY},
      {.width = 13, .height = 11, .colourType = PNG_COLOR_TYPE_GRAY_ALPHA, .depth = 16},
      {.width = 13, .height = 11, .colourType = PNG_COLOR_TYPE_PALETTE},
      {.width = 13, .height = 11, .colourType = PNG_COLOR_TYPE_PALETTE, .transparentIndex0 = true},
      // Interlaced pictures arrive as seven reduced pictures; every pixel must land in place.
      {.width = 13, .height = 11, .colourType = PNG_COLOR_TYPE_RGB_ALPHA, .interlaced = true},
      {.width = 1, .height = 9, .colourType = PNG_COLOR_TYPE_RGB, .interlaced = true},
      {.width = 17,
       .height = 2,
       .colourType = PNG_COLOR_TYPE_RGB_ALPHA,
       .depth = 16,
       .interlaced = true},
  };
  for (const auto& s : specs) {
    SCOPED_TRACE(::testing::Message() << "colour " << s.colourType << " depth " << s.depth
                                      << " interlaced " << s.interlaced);
    RgbaPicture want;
    auto d = decode(test::pngOf(s, &want));
    ASSERT_TRUE(d) << d.error().text;
    expectSamePixels(d->picture, want);
    // The opaque flag is checked against the pixels, not the colour type: a single wanted alpha
    // other than 255 must clear it, and a palette without transparency must leave it set.
    bool anyTranslucent = false;
    for (std::size_t i = 3; i < want.pixels.size(); i += 4) anyTranslucent |= want.pixels[i] != 255;
    EXPECT_EQ(d->opaque, !anyTranslucent);
  }
}

TEST(PictureDecode, GifGivesItsFirstFrameWithItsTransparency) {
  const GifSpec specs[] = {
      {.screenW = 10, .screenH = 12, .width = 10, .height = 12},
      {.screenW = 10, .screenH = 20, .width = 10, .height = 20, .interlaced = true},
      {.screenW = 30,
       .screenH = 30,
       .left = 5,
       .top = 7,
       .width = 9,
       .height = 6,
       .transparent = 3},
  };
  for (const auto& s : specs) {
    SCOPED_TRACE(::testing::Message()
                 << "interlaced " << s.interlaced << " transparent " << s.transparent);
    RgbaPicture want;
    auto d = decode(test::gifOf(s, &want));
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->source.width, s.width);  // the frame, not the screen
    expectSamePixels(d->picture, want);
    // Index 3 does occur in the transparent case, first at x = 3, y = 0, since the pattern is (x +
    // 2y) % 8. The frame therefore really has clear pixels and the flag must be false.
    EXPECT_EQ(d->opaque, s.transparent < 0);
  }
}

TEST(PictureDecode, JpegIsDecodedStraightToTheSizeAsked) {
  // A uniform picture stays uniform whatever DCT scale the decoder picks.
  auto jpeg = test::jpegOf(test::solid(1920, 1080, 200, 40, 90), 95);
  // 480x270 is exactly a quarter of 1920x1080 on both sides, a ratio that JPEG's reduced DCT sizes
  // can give directly.
  auto d = decode(jpeg, [](PictureSize) { return PictureSize{480, 270}; });
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->source.width, 1920);
  EXPECT_EQ(d->source.height, 1080);
  ASSERT_EQ(d->picture.width, 480);
  ASSERT_EQ(d->picture.height, 270);
  EXPECT_TRUE(d->opaque);
  // JPEG's colour conversion and quantisation round the values, hence the margin of 3 on colour.
  // Alpha is not stored in the file, so it must be exactly 255.
  for (std::size_t i = 0; i < d->picture.pixels.size(); i += 4) {
    ASSERT_NEAR(d->picture.pixels[i], 200, 3);
    ASSERT_NEAR(d->picture.pixels[i + 1], 40, 3);
    ASSERT_NEAR(d->picture.pixels[i + 2], 90, 3);
    ASSERT_EQ(d->picture.pixels[i + 3], 255);
  }
  // An odd target that no DCT scale gives exactly still comes out at that size.
  d = decode(jpeg, [](PictureSize) { return PictureSize{301, 7}; });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->picture.width, 301);
  EXPECT_EQ(d->picture.height, 7);
}

TEST(PictureDecode, BombsAreRefusedFromTheirDeclaredSize) {
  std::string jpeg = test::jpegOf(test::photo(16, 16));
  // The frame header's height and width, patched in place.
  const auto sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // From the 0xFF of the marker, the length is at +2, the precision at +4, the height at +5 and
  // the width at +7, both high byte first. 20000 is 0x4E20, so each pair becomes 0x4E, 0x20.
  jpeg[sof + 5] = jpeg[sof + 7] = static_cast<char>(20000 >> 8);
  jpeg[sof + 6] = jpeg[sof + 8] = static_cast<char>(20000 & 255);
  std::string gif = test::gifOf({});
  // The GIF screen's width at offset 6 and height at 8 are stored low byte first, the reverse of
  // JPEG, and no checksum covers them.
  gif[6] = gif[8] = static_cast<char>(20000 & 255);
  gif[7] = gif[9] = static_cast<char>(20000 >> 8);
  for (const std::string& bomb : {test::pngDeclaring(20000, 20000), jpeg, gif}) {
    auto d = decode(bomb);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, Errc::kTooLarge);
    EXPECT_EQ(d.error().text, "picture too large: 20000x20000");
  }
  // Within the bound but over what the caller's 32-bit arithmetic could hold.
  auto wide = decode(test::pngDeclaring(0x7FFFFFFF, 1));
  ASSERT_FALSE(wide);
  // The header reader accepts a PNG side up to 0x7FFFFFFF, so this width is still well formed; the
  // error kind tells a refusal for size from one for damage.
  EXPECT_EQ(wide.error().kind, Errc::kTooLarge);
}

TEST(PictureDecode, DamagedPicturesGiveAClearError) {
  const std::string jpeg = test::jpegOf(test::photo(64, 64));
  const std::string png = test::pngOf({.width = 40, .height = 40});
  std::string badCrc = png;
  // Four bytes of chunk name and two of zlib header come before the changed byte, so the flip hits
  // the compressed data while the chunk's stored checksum stays as it was.
  badCrc[badCrc.find("IDAT") + 6] ^= 0x55;
  std::string noTable = test::gifOf({});
  noTable[10] = 0;  // no global colour table flag: the frame has no colours
  const std::string gif = test::gifOf({.screenW = 16, .screenH = 16, .width = 16, .height = 16});
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // the start of the error text
  } cases[] = {
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), "damaged picture: "},
      {"jpeg header only", jpeg.substr(0, 200), "damaged picture: "},
      {"png checksum", badCrc, "damaged picture: "},
      {"truncated png", png.substr(0, png.size() - 30), "damaged picture: "},
      {"png signature only", png.substr(0, 8), "damaged picture: "},
      {"gif without colours", noTable, "damaged picture: "},
      {"truncated gif", gif.substr(0, 30), "damaged picture: "},
      {"frame outside the screen",
       test::gifOf({.screenW = 4, .screenH = 4, .left = 2, .width = 4, .height = 4}),
       "damaged picture: frame bounds"},
      {"not a picture", "hello", "unknown picture format"},
  };
  for (const auto& c : cases) {
    auto d = decode(c.bytes);
    ASSERT_FALSE(d) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the text may be the library's own wording.
    EXPECT_EQ(d.error().text.rfind(c.error, 0), 0u) << c.name << ": " << d.error().text;
  }
}

TEST(BoxScale, MeansBlocksAndKeepsHiddenColourOut) {
  // 4x2 to 2x1: each destination pixel is the mean of a 2x2 block.
  RgbaPicture src{4, 2, {}};
  // Row by row: the left block holds 0, 100, 50 and 150, the right one 200, 255, 250 and 5.
  const std::uint8_t values[] = {0, 100, 200, 255, 50, 150, 250, 5};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t v = values[y * 4 + x];
      src.pixels.insert(src.pixels.end(), {v, v, v, 255});
    }
  }
  auto out = zvBoxScale(src, 2, 1);
  ASSERT_EQ(out.pixels.size(), 8u);
  EXPECT_EQ(out.pixels[0], (0 + 100 + 50 + 150) / 4);
  EXPECT_EQ(out.pixels[4], 178);  // 710 * 257 / 4 = 45617 in 16 bits; its top 8 bits
  EXPECT_EQ(out.pixels[7], 255);

  // Opaque red beside a fully transparent green: the green must not show.
  RgbaPicture pair{2, 1, {255, 0, 0, 255, 0, 255, 0, 0}};
  // Alpha averages 255 and 0 to 127.5, which is cut to 127. Colour counts by its alpha, so red
  // stays 255 instead of halving.
  out = zvBoxScale(pair, 1, 1);
  EXPECT_EQ(out.pixels[0], 255);
  EXPECT_EQ(out.pixels[1], 0);
  EXPECT_EQ(out.pixels[3], 127);

  // Uneven blocks: 5 source rows onto 2 take 2 and 3 rows.
  RgbaPicture column{1, 5, {}};
  for (std::uint8_t v : {10, 20, 100, 100, 100})
    column.pixels.insert(column.pixels.end(), {v, v, v, 255});
  // Rows 10 and 20 give 15 and the three rows of 100 give 100; a split of 3 and 2 would give 43 in
  // the first pixel.
  out = zvBoxScale(column, 1, 2);
  EXPECT_EQ(out.pixels[0], 15);
  EXPECT_EQ(out.pixels[4], 100);
}

}  // namespace
}  // namespace zv::media
