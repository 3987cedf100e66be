// Packs, their file trees and the branding of the index page.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "client/frontend/branding.h"
#include "client/frontend/builtin.h"
#include "client/frontend/file_tree.h"
#include "client/frontend/uipacks.h"
#include "core/json/gojson.h"
#include "tests/support/files.h"

namespace zv::frontend {
namespace {

namespace fs = std::filesystem;

// Writes a zip archive holding the given entries.
void writeZip(const fs::path& out, const std::map<std::string, std::string>& entries) {
  fs::create_directories(out.parent_path());
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // ASSERT leaves only this helper, so the calling test goes on.
  ASSERT_NE(z, nullptr);
  // The entries' bytes are read when the archive is closed.
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  // Only now is the file written, so the map must live until here; this also frees the handle.
  ASSERT_EQ(zip_close(z), 0);
}

TEST(FileTrees, NothingOutsideTheRootCanBeNamed) {
  // The explicit length keeps the NUL inside the view; as a plain literal it would end at "a", a
  // valid name.
  const std::string_view bads[] = {"",    "/index.html", "../x", "a/../b", "a//b",
                                   "./a", "a/",          "a\\b", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(cleanRelativePath(bad)) << bad;
  }
  EXPECT_TRUE(cleanRelativePath("assets/app.js"));

  test::ScratchDir dir("frontend");
  test::writeFile(dir.path() / "pack" / "index.html", "<p>hi</p>");
  // Exists beside the root, so the refusal below comes from the path check and not from a missing
  // file.
  test::writeFile(dir.path() / "secret.txt", "no");
  DirTree tree((dir.path() / "pack").string());
  auto index = tree.read("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index->bytes, "<p>hi</p>");
  EXPECT_TRUE(index->modified.has_value());
  EXPECT_FALSE(tree.read("../secret.txt"));
  EXPECT_FALSE(tree.read("missing.js"));
  fs::create_directories(dir.path() / "pack" / "assets");
  EXPECT_FALSE(tree.read("assets"));  // a folder is not a file
}

TEST(ZipPacks, AreServedFromTheFolderOfTheirIndexPage) {
  struct Case {
    std::vector<std::string> names;
    std::string root;
  };
  // The shallowest index page decides: in the third case "a/b/" lies at depth 1 and "c/" at 0, so
  // "c/" wins. In the fifth the deeper "c/d/" does not break the tie between "a/" and "b/".
  const Case cases[] = {
      {{"index.html", "site/index.html"}, ""},
      {{"site/index.html", "site/assets/a.js"}, "site/"},
      {{"a/b/index.html", "c/index.html"}, "c/"},
      {{"a/index.html", "b/index.html"}, ""},  // ambiguous: the top, which then fails
      {{"a/index.html", "b/index.html", "c/d/index.html"}, ""},
      {{"readme.txt"}, ""},
      {{"site/notindex.html"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zipRoot(c.names), c.root) << c.names[0];

  test::ScratchDir dir("frontend");
  writeZip(dir.path() / "site.zip", {{"site/index.html", "<title>x</title>"},
                                     {"site/assets/a.js", "let a;"}});
  auto pack = openPack((dir.path() / "site.zip").string());
  ASSERT_TRUE(pack) << pack.error().text;
  EXPECT_EQ(*(*pack)->read("assets/a.js")->bytes, "let a;");
  EXPECT_EQ(*(*pack)->read("index.html")->bytes, "<title>x</title>");

  // A readable archive, refused only because the tie makes the top its root and no index page is
  // there.
  writeZip(dir.path() / "two.zip", {{"a/index.html", "a"}, {"b/index.html", "b"}});
  auto two = openPack((dir.path() / "two.zip").string());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text,
            "no index.html at the root (expected a built frontend, e.g. webui/frontend/dist or a "
            "zip of it)");

  test::writeFile(dir.path() / "junk.zip", "not a zip");
  auto junk = openPack((dir.path() / "junk.zip").string());
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text.starts_with("not a directory and not a readable zip: "))
      << junk.error().text;

  auto missing = openPack((dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "stat " + (dir.path() / "none").string() + ": no such file or directory");
}

TEST(ZipPacks, TheSizeLimitIsExactlyOneHundredTwentyEightMiB) {
  test::ScratchDir dir("frontend");
  const fs::path big = dir.path() / "big.zip";
  { std::ofstream(big) << "x"; }
  // Resizing sets the length without writing the content. One byte over the limit, the size in MB
  // still rounds down: 134217729 / 1048576 = 128, so both numbers in the message are equal.
  fs::resize_file(big, kMaxZipPack + 1);
  auto over = openPack(big.string());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "128 MB is too large for a UI pack (limit 128 MB)");
  // Exactly at the limit the size check lets it through, and the whole file is read before libzip
  // refuses it.
  fs::resize_file(big, kMaxZipPack);
  auto at = openPack(big.string());
  ASSERT_FALSE(at);  // accepted by size; refused as not a zip
  EXPECT_TRUE(at.error().text.starts_with("not a directory and not a readable zip"));
}

// Gives each test its own scratch folder, with paths for two pack folders and the saved choice,
// and a record of what was logged.
class Packs : public ::testing::Test {
 protected:
  // Each call gives equal options over the same scratch folder, so a second UIPacks in one test
  // stands for a restart and finds what the first one saved.
  UIPacks::Options options() {
    UIPacks::Options o;
    o.builtin = std::make_shared<MemoryTree>(
        std::map<std::string, std::string, std::less<>>{{"index.html", "built-in"}});
    o.packDirs = {(dir_.path() / "beside").string(), (dir_.path() / "config").string()};
    o.savedChoice = (dir_.path() / "config-root" / "ui-pack").string();
    o.log = [this](std::string_view l) { logs_.emplace_back(l); };
    o.err = [this](std::string_view l) { errs_.emplace_back(l); };
    return o;
  }
  // Needs a current tree with an index page, as the result of the read is used unchecked.
  std::string page(UIPacks& p) { return *p.currentRoot().first->read("index.html")->bytes; }

  test::ScratchDir dir_{"packs"};
  std::vector<std::string> logs_, errs_;
};

TEST_F(Packs, AnUnusableOverrideFallsBackToTheBuiltInOneAndSaysSo) {
  auto o = options();
  o.override = (dir_.path() / "gone").string();
  UIPacks packs(o);
  EXPECT_EQ(page(packs), "built-in");
  // The flag is false on the built-in tree and true once a pack is in use.
  EXPECT_FALSE(packs.currentRoot().second);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "[ui] -uipack " + o.override + " unusable (stat " + o.override +
                          ": no such file or directory); using the built-in UI");
  ASSERT_EQ(errs_.size(), 1u);
  EXPECT_TRUE(errs_[0].starts_with("halvik: -uipack " + o.override + " unusable (stat "));
}

TEST_F(Packs, AChoiceThroughTheApiMustBeAPackOnThisMachineAndIsKept) {
  // Two usable packs lie in the pack folders, one usable pack outside them, and one broken zip.
  // The upper-case ending must still count as a zip.
  test::writeFile(dir_.path() / "config" / "Mine" / "index.html", "mine");
  test::writeFile(dir_.path() / "elsewhere" / "index.html", "elsewhere");
  writeZip(dir_.path() / "beside" / "b.ZIP", {{"dist/index.html", "zipped"}});
  test::writeFile(dir_.path() / "beside" / "notes.zip", "not a zip");
  {
    UIPacks packs(options());
    auto list = packs.discover();
    // The built-in one, b.ZIP and Mine; the broken notes.zip is not listed, nor is the folder
    // outside.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(json::Marshal(toJson(list[0])),
              R"({"id":"builtin","name":"Built-in","kind":"builtin","path":"","active":true})");
    EXPECT_EQ(list[1].name, "b.ZIP");
    EXPECT_EQ(list[1].kind, "zip");
    EXPECT_EQ(list[2].name, "Mine");
    EXPECT_EQ(list[2].kind, "dir");

    // A usable pack, refused because it is in neither pack folder; the page served stays as it
    // was.
    auto refused = packs.selectFromAPI((dir_.path() / "elsewhere").string());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("is not one of the UI packs on this machine"),
              std::string::npos);
    EXPECT_EQ(page(packs), "built-in");

    ASSERT_TRUE(packs.selectFromAPI(list[2].id));
    EXPECT_EQ(page(packs), "mine");
    EXPECT_TRUE(packs.currentRoot().second);
    EXPECT_TRUE(packs.discover()[2].active);
  }
  {
    UIPacks again(options());  // the next start takes the saved choice
    EXPECT_EQ(page(again), "mine");
    // An empty id goes back to the built-in one and empties the saved choice.
    ASSERT_TRUE(again.selectFromAPI(""));
    EXPECT_EQ(page(again), "built-in");
    EXPECT_EQ(test::slurp(dir_.path() / "config-root" / "ui-pack"), "");
  }
  {
    auto o = options();
    o.override = (dir_.path() / "elsewhere").string();  // the command line always wins
    UIPacks overridden(o);
    EXPECT_EQ(page(overridden), "elsewhere");
    auto list = overridden.discover();
    EXPECT_EQ(list.back().path, o.override);  // listed last, as active
    EXPECT_TRUE(list.back().active);
    // The same folder the API refused above is accepted here because it was given as the override.
    EXPECT_TRUE(overridden.selectFromAPI(o.override));
  }
}

TEST_F(Packs, WithoutABuiltInUserInterfaceNothingIsServed) {
  auto o = options();
  o.builtin = nullptr;
  UIPacks packs(o);
  // The root is still a tree that can be asked, not null; it just holds no index page.
  EXPECT_FALSE(packs.currentRoot().first->read("index.html"));
  auto st = packs.switchTo("builtin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "this build has no built-in web UI");
}

TEST(BuiltIn, HoldsAnIndexPageAndTheIcon) {
  auto ui = builtinUI();
  ASSERT_TRUE(ui);
  auto index = ui->read("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes->find("<title>"), std::string::npos);
  const std::string_view icon = programIcon();
  ASSERT_GT(icon.size(), 6u);
  // The length is given since the literal starts with NUL, where a plain string would end.
  EXPECT_EQ(icon.substr(0, 6), std::string_view("\0\0\1\0\6\0", 6));  // an icon of six images
}

TEST(Branding, TheIndexPageCarriesTheTitleAndOneIconLink) {
  // Blanks and the line end around the name must be trimmed, and its markup characters escaped in
  // the page but not in the plain title.
  Branding b("Zarvane", "ico", [] { return std::string(" box<1> & co \n"); });
  EXPECT_EQ(b.currentTitle(), "Zarvane \u00b7 box<1> & co");
  const std::string title = "<title>Zarvane \u00b7 box&lt;1&gt; &amp; co</title>";
  const std::string link = "\n  <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">";
  struct Case {
    std::string in, out;
  };
  // In order: an icon link already there stays the only one; the link goes in front of the title,
  // also behind a head with attributes; without a head no link is added; an unclosed title is left
  // alone; single quotes around icon count too.
  const Case cases[] = {
      {"<head><title>halvik</title><link rel=\"icon\" href=\"x\"></head>",
       "<head>" + title + "<link rel=\"icon\" href=\"x\"></head>"},
      {"<head><title>a</title></head>", "<head>" + link + title + "</head>"},
      {"<head lang=\"en\"><title>a</title>", "<head lang=\"en\">" + link + title},
      {"<title>a</title><p>", title + "<p>"},
      {"<head><title>open", "<head>" + link + "<title>open"},
      {"<link rel='icon'><title>a</title>", "<link rel='icon'>" + title},
  };
  for (const auto& c : cases) EXPECT_EQ(b.brandIndex(c.in), c.out) << c.in;
  Branding noHost("Zarvane", "", [] { return std::string(); });
  // A blank role and an empty host leave no stray separator.
  EXPECT_EQ(noHost.windowTitle("  "), "Zarvane");
  EXPECT_EQ(noHost.windowTitle(" Role "), "Zarvane \u00b7 Role");
}

TEST(Branding, KeepsOnlyEnglishOrChinese) {
  Branding b("Zarvane", "");
  EXPECT_EQ(b.language(), "en");
  EXPECT_TRUE(b.setLanguage(" ZH "));
  // Unchanged, then refused: both give false and "zh" stays.
  EXPECT_FALSE(b.setLanguage("zh"));
  EXPECT_FALSE(b.setLanguage("fr"));
  EXPECT_EQ(b.language(), "zh");
  EXPECT_TRUE(b.setLanguage("en"));
  EXPECT_EQ(b.language(), "en");
}

}  // namespace
}  // namespace zv::frontend
