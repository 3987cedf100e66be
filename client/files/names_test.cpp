/*
 * Checks the naming rules against real files in a scratch folder. Table tests feed raw names
 * through the cleaning functions, and the fixture tests then drive allocation, moving and part
 * locking, with files written by hand standing in for other programs. Claims and part files are
 * kept in local variables, so the scope of each one decides when its name or lock becomes free
 * again.
 */
#include "client/files/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/files.h"

namespace zv::files {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::writeFile;

class NamesTest : public ::testing::Test {
 protected:
  test::ScratchDir scratch_{"names"};
  // Initialised from scratch_, so it has to be declared after it. The folder does not exist yet;
  // allocateIn or PartFile::open creates it when a test has not.
  const std::string dir_ = (scratch_.path() / "received").string();
  NameClaims claims_;

  // Gives the allocated path relative to the folder, or the error text. The claim ends on return
  // and no file is created, so asking for the same name again gives the same answer.
  std::string placed(std::string_view name) {
    auto c = claims_.allocateIn(dir_, name);
    if (!c) return "error: " + c.error().text;
    return fs::path(c->path()).lexically_relative(dir_).string();
  }
};

TEST(ShareCleanName, KeepsOneSafeBaseName) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\a\\My photo.jpg", "My photo.jpg"},
      {"../../x.txt", "x.txt"},
      {".hidden", "hidden"},
      {"file:stream", "stream"},
      {" \tdir/a:b:c.txt ", "b:c.txt"},
      {"a\x01\x7f"
       "b.txt",
       "ab.txt"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      {"...", ""},
      {"  ", ""},
      {"dir/", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shareCleanName(in), want) << in;
  // The copy stops at 180 bytes or more; the character crossing the limit stays whole.
  EXPECT_EQ(shareCleanName(std::string(200, 'n')), std::string(180, 'n'));
  std::string wide = std::string(179, 'n') + "\xc3\xa9" + "tail";
  // After 179 bytes the loop still runs, the two-byte letter brings the copy to 181, and "tail" is
  // left out.
  EXPECT_EQ(shareCleanName(wide), std::string(179, 'n') + "\xc3\xa9");
}

TEST_F(NamesTest, PeerNamesLandCleanedDirectlyInsideTheFolder) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"../../x.txt", "x.txt"},
      {"..\\..\\x", "x"},
      {"C:notes.txt", "notes.txt"},
      {"C:\\Windows\\evil.dll", "evil.dll"},
      {"report:final?.txt", "report_final_.txt"},
      {".bashrc", "upload.bashrc"},
      {"a<b>c|d*e\"f.txt", "a_b_c_d_e_f.txt"},
      {"line\nbreak\x7f.txt", "line_break\x7f.txt"},
      {"folder/", "folder"},
      {"   ", "download.bin"},
      {".", "download.bin"},
      {"/", "download.bin"},
      {"..", ".-1."},  // ".." names the parent, which exists: never used
  };
  // Three inputs expect a plain "download.bin" in a row, which holds because placed releases its
  // claim each time. The ".." row splits into stem "." and extension ".", so candidate 1 is
  // ".-1.".
  for (const auto& c : cases) EXPECT_EQ(placed(c.name), c.want) << c.name;
}

TEST_F(NamesTest, AnOverlongNameIsCutToFitTheFileSystemAndKeepsItsExtension) {
  const std::string name = std::string(296, 'n') + ".txt";
  ASSERT_EQ(name.size(), 300u);
  const std::string got = placed(name);
  EXPECT_LE(got.size(), 240u);
  // The four bytes of ".txt" are set aside before the stem is cut to 236, so the cut cannot eat
  // into the extension.
  EXPECT_EQ(got.substr(got.size() - 4), ".txt");
  EXPECT_EQ(got.substr(0, 10), std::string(10, 'n'));
  // A multi-byte character at the cut is not split.
  const std::string wide = std::string(235, 'w') + "\xc3\xa9\xc3\xa9\xc3\xa9" + ".bin";
  // The name has 245 bytes and the stem may have 236. Byte 236 is the second half of the first
  // accented letter, so the cut moves back to 235.
  EXPECT_EQ(sanitizeReceivedFileName(wide), std::string(235, 'w') + ".bin");
  const std::string wide2 = std::string(234, 'w') + "\xc3\xa9\xc3\xa9\xc3\xa9" + ".bin";
  // With one letter less in front, the cut at 236 falls right after the first accented letter,
  // which therefore stays.
  EXPECT_EQ(sanitizeReceivedFileName(wide2), std::string(234, 'w') + "\xc3\xa9" + ".bin");
  // It can be created, with room for "-9999" and ".part.meta".
  writeFile(fs::path(dir_) / (got.substr(0, got.size() - 4) + "-9999.txt.part.meta"), "x");
}

TEST_F(NamesTest, TakenNamesGetANumberBeforeTheExtension) {
  writeFile(fs::path(dir_) / "a.tar.gz", "old");
  writeFile(fs::path(dir_) / "a.tar-1.gz", "old");
  // Only the last dot splits the name, so the number goes after "a.tar"; candidates 0 and 1 are on
  // disk already.
  EXPECT_EQ(placed("a.tar.gz"), "a.tar-2.gz");
  EXPECT_EQ(placed("plain"), "plain");
  EXPECT_EQ(shownName("  "), "upload.bin");
  EXPECT_EQ(shownName(" r.txt "), "r.txt");
}

TEST_F(NamesTest, AClaimedNameIsNotHandedOutAgainUntilReleased) {
  auto first = claims_.allocateIn(dir_, "same.bin");
  auto second = claims_.allocateIn(dir_, "same.bin");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  // Copied out now, because the move below takes the path away from the claim.
  const std::string firstPath = first->path();
  { auto released = std::move(*first); }
  auto third = claims_.allocateIn(dir_, "same.bin");
  ASSERT_TRUE(third);
  // The second claim is still alive, so only the released number is available and the search,
  // starting again at 0, finds it.
  EXPECT_EQ(third->path(), firstPath);
}

TEST_F(NamesTest, APlainReceptionSkipsNamesWhosePartFileExists) {
  writeFile(fs::path(dir_) / "doc.pdf.part", "a resumable reception's bytes");
  // No doc.pdf itself exists; the part file alone rules out candidate 0.
  auto c = claims_.allocateIn(dir_, "doc.pdf", {.partFree = true});
  ASSERT_TRUE(c);
  EXPECT_EQ(fs::path(c->path()).filename(), "doc-1.pdf");
}

TEST_F(NamesTest, MovingIntoAClaimNeverReplacesAFileThatAppearedMeanwhile) {
  auto c = claims_.allocateIn(dir_, "r.txt");
  ASSERT_TRUE(c);
  // Written after the claim, since a file already there during allocation would just have led to
  // another number and never reached the retry in moveInto.
  writeFile(c->path(), "someone else's");  // another program took the name
  const fs::path src = scratch_.path() / "incoming";
  writeFile(src, "ours");
  auto moved = claims_.moveInto(src.string(), *c);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(fs::path(*moved).filename(), "r-1.txt");
  EXPECT_EQ(slurp(*moved), "ours");
  EXPECT_EQ(slurp(fs::path(dir_) / "r.txt"), "someone else's");
  EXPECT_FALSE(fs::exists(src));
}

TEST_F(NamesTest, AnUncreatableFolderIsReported) {
  // A regular file in the place of a parent folder makes creation fail whatever rights the test
  // runs with.
  writeFile(scratch_.path() / "file", "x");
  auto c = claims_.allocateIn((scratch_.path() / "file" / "sub").string(), "a");
  ASSERT_FALSE(c);
  // A search limited to position 0 tests for a prefix; the cause after it comes from the system
  // and is not compared.
  EXPECT_EQ(
      c.error().text.rfind("create " + (scratch_.path() / "file" / "sub").string() + " dir: ", 0),
      0u)
      << c.error().text;
}

TEST_F(NamesTest, ASecondReceptionOfANameTakesTheNextPartSlot) {
  auto first = PartFile::open(dir_, "same.bin");
  // Both opens happen in one process, so this relies on flock telling open file descriptions
  // apart, not processes.
  auto second = PartFile::open(dir_, "same.bin");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(fs::path(first->path()).filename(), "same.bin.part");
  EXPECT_EQ(fs::path(second->path()).filename(), "same-1.bin.part");
  struct stat st {};
  ASSERT_EQ(::stat(first->path().c_str(), &st), 0);
  // Write permission for group and others is masked out on both sides, so the check covers the
  // remaining bits of 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  { PartFile done = std::move(*first); }  // the first slot is free again
  auto third = PartFile::open(dir_, "same.bin");
  ASSERT_TRUE(third);
  // Destroying a PartFile unlocks the file but leaves it in the folder, so the slot is reused by
  // opening the existing part.
  EXPECT_EQ(fs::path(third->path()).filename(), "same.bin.part");
}

}  // namespace
}  // namespace zv::files
