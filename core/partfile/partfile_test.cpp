/*
 * Tests the digest text, the prefix hash and the side record against real files in a temporary
 * directory. Expected digests come from the one-shot XXH64 function, so the streaming wrapper is
 * compared with an independent call. The record is checked through a write and read back, then
 * with damaged texts put in its place.
 */
#include "core/partfile/partfile.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <filesystem>
#include <fstream>

namespace zv::partfile {
namespace {

namespace fs = std::filesystem;

class PartFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // creates.
    char tmpl[] = "/tmp/zv-partfile-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string put(std::string_view name, std::string_view bytes) {
    const auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(PartFileTest, DigestTextHasSixteenDigits) {
  Xxh64 h;
  EXPECT_EQ(HashHex(h), "ef46db3751d8e999");  // XXH64 of nothing, seed 0
  h.update(std::string_view("a"));
  EXPECT_EQ(HashHex(h), fmt::format("{:016x}", XXH64("a", 1, 0)));
  // Find input whose digest is below 2^60, to see the leading zero kept.
  for (int i = 0;; ++i) {
    const std::string s = std::to_string(i);
    // Below 2^60 the top four of the 64 bits are zero, so the number has at most 15 hex digits
    // without padding. About one input in 16 qualifies, so the search ends quickly.
    if (XXH64(s.data(), s.size(), 0) < (1ULL << 60)) {
      Xxh64 small;
      small.update(s);
      const std::string hex = HashHex(small);
      EXPECT_EQ(hex.size(), 16u);
      EXPECT_EQ(hex[0], '0');
      break;
    }
  }
}

TEST_F(PartFileTest, HashesExactlyThePrefix) {
  const std::string content = "hello, partial world";
  const std::string path = put("f.part", content);
  struct Case {
    std::uint64_t n;
    bool ok;
    std::string_view err;
  };
  // The content has 20 bytes. Asking for 21 reads all 20 and then meets the end, hence "unexpected
  // EOF"; the empty file below ends before the first byte and gives "EOF".
  const Case cases[] = {{0, true, ""},
                        {5, true, ""},
                        {content.size(), true, ""},
                        {content.size() + 1, false, "unexpected EOF"}};
  for (const auto& c : cases) {
    Xxh64 h;
    auto got = HashFilePrefix(path, c.n, h);
    ASSERT_EQ(got.ok(), c.ok) << c.n;
    if (c.ok) {
      EXPECT_EQ(*got, fmt::format("{:016x}", XXH64(content.data(), c.n, 0)));
    } else {
      EXPECT_EQ(got.error().text, c.err);
    }
  }
  Xxh64 h;
  EXPECT_EQ(HashFilePrefix(put("empty", ""), 1, h).error().text, "EOF");
  auto missing = HashFilePrefix((dir_ / "nope").string(), 1, h);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text,
            "open " + (dir_ / "nope").string() + ": no such file or directory");

  // A running digest continues across calls.
  Xxh64 running;
  running.update(std::string_view("hello"));
  auto cont = HashFilePrefix(path, content.size(), running);
  ASSERT_TRUE(cont.ok());
  const std::string joined = "hello" + content;
  EXPECT_EQ(*cont, fmt::format("{:016x}", XXH64(joined.data(), joined.size(), 0)));
}

TEST_F(PartFileTest, SideRecordRoundTripsAndToleratesDamage) {
  const std::string part = (dir_ / "big.iso.part").string();
  EXPECT_FALSE(ReadPartMeta(part).found);
  ASSERT_TRUE(WritePartMeta(part, PartMeta{1234, 1757863690}).ok());
  std::ifstream in(part + ".meta");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            R"({"size":1234,"mod_time":1757863690})");
  struct stat st;
  ASSERT_EQ(::stat((part + ".meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto got = ReadPartMeta(part);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.meta.size, 1234);
  EXPECT_EQ(got.meta.modTime, 1757863690);

  struct Case {
    std::string_view text;
    bool found;
    std::int64_t size;
  };
  // A missing mod_time stays 0 and an unknown key is ignored, but a size given as a string makes
  // the whole record not found.
  const Case cases[] = {{R"({"size":5})", true, 5},
                        {R"({"size":5,"other":1})", true, 5},
                        {"{not json", false, 0},
                        {R"({"size":"5"})", false, 0},
                        {"", false, 0}};
  for (const auto& c : cases) {
    put("x.part.meta", c.text);
    auto m = ReadPartMeta((dir_ / "x.part").string());
    EXPECT_EQ(m.found, c.found) << c.text;
    EXPECT_EQ(m.meta.size, c.size) << c.text;
    EXPECT_EQ(m.meta.modTime, 0) << c.text;
  }
  // A side file far larger than any record of ours is not read whole.
  put("x.part.meta", std::string(70 * 1024, ' ') + R"({"size":5})");
  // The text is valid JSON after 70 KiB of leading spaces, so it is the 64 KiB limit that refuses
  // it.
  EXPECT_FALSE(ReadPartMeta((dir_ / "x.part").string()).found);
}

}  // namespace
}  // namespace zv::partfile
