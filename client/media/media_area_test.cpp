/*
 * Tests the media area through its public methods, on real files in a scratch folder. The fixture
 * plays the chat area with a plain list of lines, the file area with a simple name chooser, and
 * time with a manual clock, so tests can add lines, start the loopback server or let a ticket
 * expire by changing a member. The last test leaves the fixture aside and calls copyThenRemove
 * directly.
 */
#include "client/media/media_area.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "client/media/picture_test_util.h"
#include "tests/support/files.h"

namespace zv::media {
namespace {

using namespace std::chrono_literals;
using zv::test::ScratchDir;
using zv::test::slurp;
using zv::test::writeFile;

constexpr std::string_view kPeer = "12D3KooWPeerA";
constexpr std::string_view kLocal = "127.0.0.1:50000";

struct Line {
  std::string peer, path;
  bool isDir = false;
};

// Test doubles of the chat area's attachment walk and the file area's name choice.
ConversationFiles walk(const std::vector<Line>& lines) {
  // The list is captured by reference, so lines added after the area was built are found too; the
  // list must outlive the returned function.
  return [&lines](const AttachmentVisitor& visit) {
    for (const auto& l : lines) {
      if (visit({l.peer, l.path, l.isDir})) return;
    }
  };
}

// Gives the plain name first and then numbers it before the extension: a.png, a-1.png, a-2.png. It
// creates the folder if needed and gives up after 100 names.
Result<std::string> firstFreeName(const std::string& dir, std::string_view name) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path n(name);
  for (int i = 0; i < 100; ++i) {
    auto candidate = std::filesystem::path(dir) /
                     (i == 0 ? n
                             : std::filesystem::path(n.stem().string() + "-" + std::to_string(i) +
                                                     n.extension().string()));
    if (!std::filesystem::exists(candidate)) return candidate.string();
  }
  return makeError("no free name");
}

class MediaAreaTest : public ::testing::Test {
 protected:
  MediaAreaTest() {
    photo_ = test::jpegOf(test::photo(1920, 1080));
    add("photo.jpg", photo_);
    add("notes.txt", "plain words");
    // These bytes are no real video, nor is the webp below a real picture: kind and type are
    // expected to follow from the name, here with its extension in capitals.
    add("clip.MOV", std::string(5000, 'v'));
    add("pic.webp", "RIFF....WEBP....");
    // Cut off after 3000 bytes, so the name says picture but no thumbnail can be made from it.
    add("broken.png", test::pngOf({.width = 600, .height = 600}).substr(0, 3000));
    std::filesystem::create_directories(dir_.path() / "album.png");
    // A folder named like a picture, so that only the isDir mark can keep it from being served.
    lines_.push_back({std::string(kPeer), "album.png", true});
    // The file exists on disk but hangs on another peer's line. The add() below therefore writes
    // it without attaching it to kPeer.
    lines_.push_back({"12D3KooWOther", (dir_.path() / "other.jpg").string()});
    add("other.jpg", photo_, /*attach=*/false);
  }

  void add(const std::string& name, const std::string& bytes, bool attach = true) {
    writeFile(dir_.path() / name, bytes);
    if (attach) lines_.push_back({std::string(kPeer), name});  // relative to the work dir
  }

  // A GET from a loopback address unless told otherwise. The request keeps only a view of the
  // address, so the string behind it must live as long as the request.
  static MediaRequest get(std::string_view remote = kLocal) {
    return {.http = {.method = "GET"}, .remoteAddr = remote};
  }

  ScratchDir dir_{"media"};
  std::vector<Line> lines_;
  ManualClock clock_;
  std::string loopback_;
  std::string photo_;
  // Declared last because its initializers use the members above, which must be built before it
  // and destroyed after it. The conversation and the loopback lambda read lines_ and loopback_ at
  // each call, so the constructor body can still fill the list.
  MediaArea area_{MediaDeps{.conversation = walk(lines_),
                            .workDir = dir_.path().string(),
                            .clock = clock_,
                            .loopbackBase = [this] { return loopback_; },
                            .allocateIn = firstFreeName}};
};

TEST_F(MediaAreaTest, ViewUrlGivesThumbnailSizeAndRelativeLink) {
  // The blanks around the peer key must be gone from the link. 1920x1080 comes out as 480x270, a
  // quarter each way. Comparing the dumped text also fixes the order of the keys, which
  // ordered_json keeps as inserted.
  auto j = area_.viewUrl(get(), " 12D3KooWPeerA ", "photo.jpg", "1");
  EXPECT_EQ(
      j.dump(),
      R"({"kind":"image","w":480,"h":270,"url":"/api/peers/file/thumb?path=photo.jpg&peer=12D3KooWPeerA","relative":true})");
  // Without thumb=1: the file itself, no size; a video is never sent to the thumbnail route.
  EXPECT_EQ(
      area_.viewUrl(get(), kPeer, "photo.jpg", "").dump(),
      R"({"kind":"image","url":"/api/peers/file/view?path=photo.jpg&peer=12D3KooWPeerA","relative":true})");
  EXPECT_EQ(
      area_.viewUrl(get(), kPeer, "clip.MOV", "1").dump(),
      R"({"kind":"video","url":"/api/peers/file/view?path=clip.MOV&peer=12D3KooWPeerA","relative":true})");
}

TEST_F(MediaAreaTest, NativeWindowGetsTicketLinksOnTheLoopbackServer) {
  // With an empty remote address, only the native window flag makes this request local; the
  // refusals test shows the same address turned away without it.
  MediaRequest window = get("");
  window.fromNativeWindow = true;
  // Before the loopback server runs, the relative link is the only way.
  EXPECT_TRUE(area_.viewUrl(window, kPeer, "photo.jpg", "1").contains("relative"));

  // The area asks for the base on each call, so setting the member now is enough to switch the
  // links over.
  loopback_ = "http://127.0.0.1:41234";
  auto j = area_.viewUrl(window, kPeer, "photo.jpg", "1");
  const std::string url = j["url"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      url, m, std::regex(R"(http://127\.0\.0\.1:41234/media\?t=([0-9a-f]{32})&thumb=1)")))
      << url;
  EXPECT_FALSE(j.contains("relative"));

  // The ticket serves the thumbnail, any number of times, for 30 minutes.
  const std::string ticket = m[1];
  clock_.advance(29min);
  for (int i = 0; i < 2; ++i) {
    // This request has neither an address nor the window flag, so the ticket alone must open the
    // file.
    Answer a = area_.media(get(""), ticket, "1");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  }
  // Without thumb=1 the same ticket gives the whole original as a file range.
  Answer whole = area_.media(get(""), ticket, "");
  EXPECT_EQ(whole.status, 200);
  ASSERT_TRUE(whole.file);
  EXPECT_EQ(whole.file->length, static_cast<std::int64_t>(photo_.size()));

  // Together with the 29 minutes above this is 30 minutes and 1 second after issue, so the uses in
  // between must not have extended the ticket.
  clock_.advance(1min + 1s);
  Answer expired = area_.media(get(""), ticket, "1");
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.body, "halvik: that link has expired - open the file again\n");
  EXPECT_EQ(area_.media(get(""), "not-a-ticket", "").status, 403);
}

TEST_F(MediaAreaTest, ViewServesRangesConditionsAndHead) {
  MediaRequest r = get();
  // Both ends of a byte range count, so 0-9 is ten bytes.
  r.http.range = "bytes=0-9";
  Answer a = area_.view(r, kPeer, "photo.jpg");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(a.header("Cache-Control"), "private, no-cache");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Content-Range"), "bytes 0-9/" + std::to_string(photo_.size()));
  ASSERT_TRUE(a.file);
  std::string got(10, '\0');
  // Read through the answer's own descriptor and offset, as a route would when sending it.
  ASSERT_EQ(::pread(a.file->fd.get(), got.data(), 10, a.file->offset), 10);
  EXPECT_EQ(got, photo_.substr(0, 10));
  EXPECT_EQ(a.file->length, 10);

  MediaRequest head = get();
  head.http.method = "HEAD";
  a = area_.view(head, kPeer, "clip.MOV");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "video/mp4");
  // HEAD still announces the 5000 bytes of the clip, though no file is attached to the answer.
  EXPECT_EQ(a.header("Content-Length"), "5000");
  EXPECT_FALSE(a.file);

  MediaRequest again = get();
  // Copied into a string at once, because header() returns a view into an answer that is gone
  // after this statement.
  const std::string lastModified(area_.view(get(), kPeer, "photo.jpg").header("Last-Modified"));
  again.http.ifModifiedSince = lastModified;
  a = area_.view(again, kPeer, "photo.jpg");
  EXPECT_EQ(a.status, 304);
  // An empty result here means the header is absent, as header() does not tell the two apart.
  EXPECT_EQ(a.header("Content-Type"), "");
  EXPECT_FALSE(a.file);

  MediaRequest post = get();
  post.http.method = "POST";
  a = area_.view(post, kPeer, "photo.jpg");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.header("Allow"), "GET, HEAD");
  EXPECT_EQ(a.body, "halvik: use GET\n");
  // The file passes the checks for locality, conversation and kind, so the method is the only
  // reason left to refuse.
  EXPECT_EQ(area_.thumb(post, kPeer, "photo.jpg").status, 405);
}

TEST_F(MediaAreaTest, RefusalsOfTheThreeRoutes) {
  // One row runs through all three routes. An empty viewUrlError means that a link is expected,
  // and an empty viewBody means that the body of the view answer is not compared.
  struct Case {
    const char* name;
    std::string_view remote, peer;
    std::string path;
    std::string viewUrlError;
    int view;
    std::string viewBody;
    int thumb;
  } cases[] = {
      {"another machine", "192.168.1.20:5000", kPeer, "photo.jpg",
       "halvik is running on another machine, so its files are not opened here", 403,
       "halvik: not opened from another machine\n", 403},
      {"no remote address", "", kPeer, "photo.jpg",
       "halvik is running on another machine, so its files are not opened here", 403,
       "halvik: not opened from another machine\n", 403},
      {"empty path", kLocal, kPeer, "  ", "no such file in this conversation", 404,
       "halvik: no such file in this conversation\n", 404},
      {"another conversation's file", kLocal, kPeer, (dir_.path() / "other.jpg").string(),
       "that file is not part of this conversation", 404,
       "halvik: that file is not part of this conversation\n", 404},
      {"a folder", kLocal, kPeer, "album.png", "that file is not part of this conversation", 404,
       "halvik: that file is not part of this conversation\n", 404},
      {"not media", kLocal, kPeer, "notes.txt", "not a picture or a video", 415,
       "halvik: not a picture or a video\n", 415},
      {"a video to the thumbnail route", kLocal, kPeer, "clip.MOV", "", 200, "", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked with thumb=1 even for the video row, which must still get a link and no error.
    auto j = area_.viewUrl(get(c.remote), c.peer, c.path, "1");
    if (c.viewUrlError.empty()) {
      EXPECT_FALSE(j.contains("error"));
    } else {
      EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"error", c.viewUrlError}}).dump());
    }
    Answer v = area_.view(get(c.remote), c.peer, c.path);
    EXPECT_EQ(v.status, c.view);
    if (!c.viewBody.empty()) {
      EXPECT_EQ(v.body, c.viewBody);
      EXPECT_EQ(v.header("Content-Type"), "text/plain; charset=utf-8");
    }
    Answer t = area_.thumb(get(c.remote), c.peer, c.path);
    EXPECT_EQ(t.status, c.thumb);
    // Picks out the video row, the one the view route serves and the thumbnail route refuses, with
    // a message of its own that does not mention videos.
    if (c.thumb == 415 && c.view == 200) {
      EXPECT_EQ(t.body, "halvik: not a picture\n");
    }
  }
}

TEST_F(MediaAreaTest, ThumbnailRouteFallsBackToTheFileItself) {
  for (const char* name : {"pic.webp", "broken.png"}) {
    Answer a = area_.thumb(get(), kPeer, name);
    EXPECT_EQ(a.status, 200) << name;
    // A file in the answer shows the fallback: thumbnails travel in the body, and the length must
    // be that of the whole original.
    ASSERT_TRUE(a.file) << name;
    EXPECT_EQ(a.file->length, static_cast<std::int64_t>(slurp(dir_.path() / name).size())) << name;
  }
  Answer ok = area_.thumb(get(), kPeer, "photo.jpg");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "image/jpeg");
  EXPECT_FALSE(ok.file);
  EXPECT_FALSE(ok.body.empty());
  MediaRequest head = get();
  head.http.method = "HEAD";
  Answer headers = area_.thumb(head, kPeer, "photo.jpg");
  EXPECT_EQ(headers.status, 200);
  // The length is compared with the body of the earlier GET, so both methods must describe the
  // same thumbnail.
  EXPECT_EQ(headers.header("Content-Length"), std::to_string(ok.body.size()));
  EXPECT_TRUE(headers.body.empty());
}

TEST_F(MediaAreaTest, AttachmentThatWentAwayIsNamed) {
  ASSERT_TRUE(area_.attachmentPath(kPeer, " photo.jpg "));
  EXPECT_EQ(*area_.attachmentPath(kPeer, "photo.jpg"), (dir_.path() / "photo.jpg").string());
  // The line stays in the conversation, so the lookup still succeeds and the error has to come
  // from the check on disk. It names only the base name, not the folder.
  std::filesystem::remove(dir_.path() / "photo.jpg");
  auto gone = area_.attachmentPath(kPeer, "photo.jpg");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "photo.jpg is not there any more");

  // No conversation is set, so even notes.txt, which exists in the working directory, must not
  // resolve.
  MediaArea noChat{MediaDeps{.workDir = dir_.path().string(), .clock = clock_}};
  auto none = noChat.attachmentPath(kPeer, "notes.txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no such file in this conversation");
}

TEST_F(MediaAreaTest, SentCopyMovesIntoSentWithAFreeName) {
  writeFile(dir_.path() / "staged-1", "first");
  writeFile(dir_.path() / "staged-2", "second");
  // Both uploads ask for the same name, so the second must get a number instead of replacing the
  // first. The results are relative to the working directory, the form in which a line stores
  // them.
  auto a = area_.keepSentCopy((dir_.path() / "staged-1").string(), "a.png");
  auto b = area_.keepSentCopy((dir_.path() / "staged-2").string(), "a.png");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "sent/a.png");
  EXPECT_EQ(*b, "sent/a-1.png");
  EXPECT_EQ(slurp(dir_.path() / "sent" / "a-1.png"), "second");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "staged-2"));
  // The kept path resolves from the working directory once a line carries it.
  lines_.push_back({std::string(kPeer), *b});
  EXPECT_EQ(*area_.attachmentPath(kPeer, *b), (dir_.path() / "sent" / "a-1.png").string());
}

TEST(SentCopy, CopyKeepsTheSourcesPrivacyAndCleansUpAfterAFailure) {
  ScratchDir dir("sentcopy");
  ::umask(022);
  // Source mode and the mode expected of the copy under the 022 mask. 0666 loses write for group
  // and others and becomes 0644, while 0640 must become 0600, without the group's read.
  struct Case {
    mode_t source, copy;
  } cases[] = {{0644, 0644}, {0666, 0644}, {0600, 0600}, {0640, 0600}};
  for (const auto& c : cases) {
    const std::string from = (dir.path() / "from").string(), to = (dir.path() / "to").string();
    writeFile(from, "bytes");
    ASSERT_EQ(::chmod(from.c_str(), c.source), 0);
    ASSERT_TRUE(copyThenRemove(from, to));
    struct stat st {};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.copy) << std::oct << c.source;
    EXPECT_EQ(slurp(to), "bytes");
    EXPECT_FALSE(std::filesystem::exists(from));
    // Clears the destination for the next round, since an existing one is refused.
    std::filesystem::remove(to);
  }
  // A source that cannot be read: the partial copy goes, the source stays.
  const std::string folder = (dir.path() / "folder").string();
  // Linux lets a folder be opened for reading but fails the read itself, which makes it a handy
  // source that cannot be copied.
  std::filesystem::create_directories(folder);
  const std::string to = (dir.path() / "to").string();
  EXPECT_FALSE(copyThenRemove(folder, to));
  EXPECT_FALSE(std::filesystem::exists(to));
  EXPECT_TRUE(std::filesystem::exists(folder));
  // An existing destination is never replaced.
  writeFile(to, "keep");
  writeFile(dir.path() / "from", "new");
  auto clash = copyThenRemove((dir.path() / "from").string(), to);
  ASSERT_FALSE(clash);
  // The error kind is checked as well as the failure, so callers can tell a taken name from other
  // errors; the old content must be intact.
  EXPECT_EQ(clash.error().kind, Errc::kExists);
  EXPECT_EQ(slurp(to), "keep");
}

}  // namespace
}  // namespace zv::media
