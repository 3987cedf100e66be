/*
 * Pictures are generated in memory, written to a scratch folder and sent through zvThumbFor, so
 * stat, key, cache, decoder and encoder are exercised together; the size rule and the eviction
 * rule are tested alone on plain values. The fixture's thumb() also parses the returned body and
 * compares it with the reported size and type, so those checks run in each test that calls it.
 * Every fixture test starts with its own empty folder and cache, which the entry counts rely on.
 */
#include "client/media/thumbs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/media/picture_header.h"
#include "client/media/picture_test_util.h"
#include "tests/support/files.h"

namespace zv::media {
namespace {

using zv::test::ScratchDir;
using zv::test::slurp;
using zv::test::writeFile;

std::span<const std::uint8_t> thumbBytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ThumbTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    const auto p = dir_.path() / name;
    writeFile(p, bytes);
    return p.string();
  }
  // The thumbnail and what its own bytes say it is.
  std::shared_ptr<const zvThumbPic> thumb(const std::string& path) {
    auto t = zvThumbFor(cache_, path);
    // These checks are non-fatal because ASSERT_ macros cannot be used in a function that returns
    // a value; callers must test the pointer for null themselves.
    EXPECT_TRUE(t) << (t ? "" : t.error().text);
    if (!t) return nullptr;
    auto h = readPictureHeader(thumbBytesOf((*t)->body));
    EXPECT_TRUE(h);
    if (h) {
      EXPECT_EQ(h->width, (*t)->w);
      EXPECT_EQ(h->height, (*t)->h);
      // Whatever is not JPEG is expected to be labelled PNG, so the helper fits only pictures
      // whose thumbnail is one of the two.
      EXPECT_EQ(h->format == PictureFormat::kJpeg ? "image/jpeg" : "image/png", (*t)->ctype);
    }
    return *t;
  }

  ScratchDir dir_{"thumbs"};
  zvThumbCacheT cache_;
};

TEST(ThumbSize, LongerSideBecomes480) {
  // 1000 x 999 shows the rounding: 999 * 480 / 1000 is 479.52 and becomes 479. 481 x 481 is the
  // smallest square that is scaled, 480 x 480 the largest that is left alone.
  struct Case {
    PictureSize in, out;
  } cases[] = {
      {{1920, 1080}, {480, 270}}, {{1080, 1920}, {270, 480}}, {{4000, 1}, {480, 1}},
      {{1, 4000}, {1, 480}},      {{481, 481}, {480, 480}},   {{480, 480}, {480, 480}},
      {{300, 200}, {300, 200}},   {{1000, 999}, {480, 479}},
  };
  for (const auto& c : cases) {
    const PictureSize got = thumbSize(c.in);
    EXPECT_EQ(got.width, c.out.width) << c.in.width << "x" << c.in.height;
    EXPECT_EQ(got.height, c.out.height) << c.in.width << "x" << c.in.height;
  }
}

TEST_F(ThumbTest, SmallPictureThatFitsIsPassedThroughUnchanged) {
  const std::string png = test::pngOf({.width = 400,
                                       .height = 300,
                                       .colourType = PNG_COLOR_TYPE_RGB,
                                       .padTo = 60 * 1024,
                                       .tile = 16});
  // The padding must leave the file at or under 65536 bytes, here 61440, or the pass-through
  // branch would not be taken.
  ASSERT_EQ(png.size(), 60u * 1024);
  auto t = thumb(put("small.png", png));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, png);
  EXPECT_EQ(t->ctype, "image/png");
  EXPECT_EQ(t->w, 400);
  EXPECT_EQ(t->h, 300);

  // The same picture over 64 KiB is decoded and made again at its own size.
  const std::string big = test::pngOf({.width = 400,
                                       .height = 300,
                                       .colourType = PNG_COLOR_TYPE_RGB,
                                       .padTo = 200 * 1024,
                                       .tile = 16});
  t = thumb(put("big.png", big));
  ASSERT_TRUE(t);
  EXPECT_NE(t->body, big);
  EXPECT_EQ(t->ctype, "image/jpeg");  // opaque
  EXPECT_EQ(t->w, 400);
  EXPECT_EQ(t->h, 300);
}

TEST_F(ThumbTest, OpaquePhotoBecomesJpegAtQuality82) {
  auto t = thumb(put("photo.jpg", test::jpegOf(test::photo(1920, 1080))));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ctype, "image/jpeg");
  EXPECT_EQ(t->w, 480);
  EXPECT_EQ(t->h, 270);
  // A JPEG does not record its quality number, so the luma quantisation table is compared with the
  // one expected for 82.
  EXPECT_EQ(test::jpegLumaTable(t->body), test::expectedLumaTable(82));

  t = thumb(put("tall.jpeg", test::jpegOf(test::photo(1080, 1920))));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->w, 270);
  EXPECT_EQ(t->h, 480);
}

TEST_F(ThumbTest, TransparencyDecidesPngOverJpeg) {
  // Re-encoded pictures: with transparent pixels PNG, fully opaque JPEG, whatever the source.
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"alpha.png", test::pngOfPicture(test::photo(900, 600, 128)), "image/png"},
      {"opaque.png", test::pngOfPicture(test::photo(900, 600, 255)), "image/jpeg"},
      {"clear.gif",
       test::gifOf({.screenW = 600, .screenH = 500, .width = 600, .height = 500, .transparent = 2}),
       "image/png"},
      {"solid.gif", test::gifOf({.screenW = 600, .screenH = 500, .width = 600, .height = 500}),
       "image/jpeg"},
  };
  // Both source widths exceed 480, which rules out pass-through and leaves the type to the
  // encoding step.
  for (const auto& c : cases) {
    auto t = thumb(put(c.name, c.bytes));
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->ctype, c.type) << c.name;
    EXPECT_EQ(t->w, 480) << c.name;
  }
}

TEST_F(ThumbTest, SecondRequestComesFromTheCacheUntilTheFileChanges) {
  const std::string path = put("cached.jpg", test::jpegOf(test::photo(1000, 800)));
  auto first = thumb(path);
  auto second = thumb(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());  // the very same entry, not a new thumbnail
  EXPECT_EQ(cache_.size(), 1u);

  // A new modification time is a new key: the changed picture is made again.
  put("cached.jpg", test::jpegOf(test::photo(500, 800)));
  // The time is set by hand since a quick rewrite could otherwise keep the same timestamp;
  // UTIME_OMIT leaves the access time as it is.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'800'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto third = thumb(path);
  ASSERT_TRUE(third);
  // 500 x 800 is tall, so the width becomes 500 * 480 / 800 = 300.
  EXPECT_EQ(third->w, 300);
  EXPECT_EQ(cache_.size(), 2u);
}

TEST_F(ThumbTest, RefusalsNameTheirReason) {
  // The .webp and .bmp rows are refused by extension before the file is opened, so their contents
  // do not matter.
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"notes.txt", "hello", "not a picture"},
      {"clip.mp4", "....", "not a picture"},
      {"pic.webp", "RIFF....WEBP", "no decoder for this kind of picture"},
      {"pic.bmp", "BM......", "no decoder for this kind of picture"},
      {"broken.png", test::pngOf({.width = 600, .height = 600}).substr(0, 2000),
       "damaged picture: "},
      {"empty.gif", "", "unknown picture format"},
  };
  for (const auto& c : cases) {
    auto t = zvThumbFor(cache_, put(c.name, c.bytes));
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().text.rfind(c.error, 0), 0u) << c.name << ": " << t.error().text;
  }
  // The name ends in .png so that the kind check passes and the missing file is found by stat.
  auto gone = zvThumbFor(cache_, (dir_.path() / "gone.png").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Errc::kNotFound);
  // No failure is cached, so a later request for the same file tries again.
  EXPECT_EQ(cache_.size(), 0u);
}

TEST(ThumbCache, OldestAddedLeavesFirstByCountAndBySize) {
  zvThumbCacheT cache;
  for (int i = 0; i < 200; ++i) cache.put("k" + std::to_string(i), "body", "image/png", 1, 1);
  ASSERT_TRUE(cache.get("k0"));  // reading does not make it younger
  cache.put("k200", "body", "image/png", 1, 1);
  EXPECT_EQ(cache.size(), 200u);
  EXPECT_FALSE(cache.get("k0"));
  EXPECT_TRUE(cache.get("k1"));
  EXPECT_TRUE(cache.get("k200"));

  // A key already present changes nothing.
  cache.put("k1", "other", "image/jpeg", 9, 9);
  EXPECT_EQ(cache.get("k1")->body, "body");

  zvThumbCacheT bySize;
  const std::string thirteen(13 << 20, 'x');
  bySize.put("a", thirteen, "image/png", 1, 1);
  bySize.put("b", thirteen, "image/png", 1, 1);
  EXPECT_FALSE(bySize.get("a"));
  EXPECT_TRUE(bySize.get("b"));
  EXPECT_EQ(bySize.bytes(), thirteen.size());
  // A single entry over the limit stays while it is alone.
  bySize.put("huge", std::string(30 << 20, 'y'), "image/png", 1, 1);
  // Adding 30 MiB to the 13 MiB of "b" is over the limit, so "b" leaves first; the loop then stops
  // at the last entry.
  EXPECT_EQ(bySize.size(), 1u);
  EXPECT_TRUE(bySize.get("huge"));
}

}  // namespace
}  // namespace zv::media
