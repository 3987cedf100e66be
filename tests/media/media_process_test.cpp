// The program showing a conversation's pictures: a photo and a translucent picture that came
// in as attachments, a note and a picture that has since gone, and another conversation's
// picture. The link route, the file with its ranges and conditions, the thumbnails, and
// refusals of everything the conversation does not carry.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "client/media/picture_test_util.h"
#include "core/http/client.h"
#include "core/http/http.h"
#include "core/http/server.h"
#include "core/testing/eventually.h"
#include "tests/media/media_fixture.h"
#include "tests/support/curl.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace zv::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

// All tests of the suite use one running program and one set of files through s_, so a test must
// leave both as it found them.
class MediaProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Shared();
    // A fetch that fails while the program is still starting counts as not ready and is tried
    // again.
    ASSERT_TRUE(eventually([] {
      auto r = http::fetch({.url = s_->api + "/api/ready"});
      return r && r->status == 200;
    })) << s_->program->err();
  }
  static void TearDownTestSuite() {
    s_->program->signal(SIGTERM);
    EXPECT_EQ(s_->program->wait(30s), 0);
    delete s_;
    s_ = nullptr;
  }

  // The pictures below the working directory and the lines that carry them.
  struct Shared {
    // The order of the members matters: dir comes first because the constructor writes below it,
    // and program comes last so that it is destroyed before the folder it works in.
    ProgramDir dir{"media-process"};
    const std::string peer = madeUpPeer(), other = madeUpPeer();
    const std::string photo = media::test::jpegOf(media::test::photo(1920, 1080));
    // The alpha of 128 makes the picture translucent, which the thumbnail test relies on to get a
    // PNG back.
    const std::string glass = media::test::pngOfPicture(media::test::photo(1000, 500, 128));
    const std::string api = "http://" + freeLoopbackAddr();
    std::unique_ptr<Program> program;

    Shared() {
      writeFile(dir.path() / "received" / "photo.jpg", photo);
      writeFile(dir.path() / "received" / "glass.png", glass);
      writeFile(dir.path() / "received" / "notes.txt", "plain words");
      writeFile(dir.path() / "received" / "theirs.jpg", photo);
      // The lines cover both ways of carrying a path, relative and absolute. The file gone.jpg has
      // a line but is never written, and theirs.jpg has the same bytes as photo.jpg, so only the
      // conversation tells those two apart. The size 11 is the length of "plain words".
      writeConversation(dir.state(), {{peer, "received/photo.jpg", std::int64_t(photo.size())},
                                      {peer, (dir.path() / "received/glass.png").string(),
                                       std::int64_t(glass.size())},
                                      {peer, "received/notes.txt", 11},
                                      {peer, "received/gone.jpg", 100},
                                      {other, "received/theirs.jpg", std::int64_t(photo.size())}});
      program = std::make_unique<Program>(
          dir.path(),
          std::vector<std::string>{"-ui", "webui", "-adminaddr", api.substr(7), "-wsport", "0"},
          std::map<std::string, std::string>{{"HALVIK_STATE_DIR", dir.state().string()},
                                             {"BROWSER", "true"}});
    }
  };

  // A failed request or an unreadable body gives an empty object, so a test's value() calls fall
  // back to their defaults and fail as expectations instead of throwing. The status is not looked
  // at, because refusals are read through here as well.
  static Json linkFor(const std::string& peer, const std::string& path, bool thumb) {
    auto r =
        http::fetch({.url = s_->api + "/api/peers/file/viewurl?peer=" + http::queryEscape(peer) +
                            "&path=" + http::queryEscape(path) + (thumb ? "&thumb=1" : ""),
                     .timeout = kRequestRoom});
    if (!r) return Json::object();
    auto j = json::Parse(r->body);
    return j ? *j : Json::object();
  }
  // Builds the address by hand instead of asking the link route, so a refusal seen here is the
  // view route's own.
  static std::string viewUrl(const std::string& peer, const std::string& path) {
    return s_->api + "/api/peers/file/view?peer=" + http::queryEscape(peer) +
           "&path=" + http::queryEscape(path);
  }

  static Shared* s_;
};
MediaProcessTest::Shared* MediaProcessTest::s_ = nullptr;

TEST_F(MediaProcessTest, APreviewLinkGivesASmallThumbnail) {
  const Json link = linkFor(s_->peer, "received/photo.jpg", true);
  EXPECT_EQ(link.value("kind", ""), "image") << link.dump();
  // The width comes down to 480 and the height follows in proportion: 1920x1080 is divided by 4
  // and gives 480x270, and the 1000x500 picture below gives 480x240.
  EXPECT_EQ(link.value("w", 0), 480);
  EXPECT_EQ(link.value("h", 0), 270);
  EXPECT_EQ(link.value("relative", false), true);
  // The slash in the path is escaped as %2F, while a base58 peer id has nothing to escape. The
  // link names no host, so the test puts api in front before fetching it.
  EXPECT_EQ(link.value("url", ""),
            "/api/peers/file/thumb?path=received%2Fphoto.jpg&peer=" + s_->peer);

  const CurlAnswer thumb = curl({s_->api + link.value("url", "")});
  EXPECT_EQ(thumb.status, 200) << thumb.body;
  EXPECT_EQ(thumb.header("Content-Type"), "image/jpeg");
  // The size is read from the returned bytes, which checks the link's w and h against the picture
  // really sent.
  auto picture = pictureOf(thumb.body);
  ASSERT_TRUE(picture) << picture.error().text;
  EXPECT_EQ(picture->format, media::PictureFormat::kJpeg);
  EXPECT_EQ(picture->width, 480);
  EXPECT_EQ(picture->height, 270);
  EXPECT_LT(thumb.body.size() * 4, s_->photo.size());
  EXPECT_EQ(curl({s_->api + link.value("url", "")}).body, thumb.body);  // the cached one

  // A translucent picture, attached by its absolute path, stays a PNG.
  const std::string glassPath = (s_->dir.path() / "received/glass.png").string();
  const Json glass = linkFor(s_->peer, glassPath, true);
  EXPECT_EQ(glass.value("w", 0), 480) << glass.dump();
  EXPECT_EQ(glass.value("h", 0), 240);
  const CurlAnswer glassThumb = curl({s_->api + glass.value("url", "")});
  EXPECT_EQ(glassThumb.header("Content-Type"), "image/png");
  picture = pictureOf(glassThumb.body);
  ASSERT_TRUE(picture) << picture.error().text;
  EXPECT_EQ(picture->format, media::PictureFormat::kPng);
}

TEST_F(MediaProcessTest, TheFileIsServedWithRangesAndConditions) {
  const Json link = linkFor(s_->peer, "received/photo.jpg", false);
  EXPECT_EQ(link.value("kind", ""), "image");
  EXPECT_FALSE(link.contains("w"));
  const std::string url = s_->api + link.value("url", "");
  EXPECT_EQ(link.value("url", ""),
            "/api/peers/file/view?path=received%2Fphoto.jpg&peer=" + s_->peer);
  const std::string size = std::to_string(s_->photo.size());

  const CurlAnswer whole = curl({url});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  // Compared inside EXPECT_TRUE so that a mismatch prints a length and not the whole binary
  // picture.
  EXPECT_TRUE(whole.body == s_->photo) << whole.body.size() << " bytes";

  // Both ends of a byte range are included, so 0-9 is ten bytes. The form "-5" below asks for the
  // last five.
  const CurlAnswer first = curl({"-r", "0-9", url});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.header("Content-Range"), "bytes 0-9/" + size);
  EXPECT_EQ(first.body, s_->photo.substr(0, 10));
  const CurlAnswer tail = curl({"-r", "-5", url});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, s_->photo.substr(s_->photo.size() - 5));
  // The last byte is at size - 1, so a range that starts at size holds nothing and is answered
  // with 416 and the full length.
  const CurlAnswer beyond = curl({"-r", size + "-", url});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + size);

  const CurlAnswer head = curl({"-I", url});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), size);
  const std::string modified = whole.header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // The server's own date is sent back unchanged, and an equal time counts as not modified.
  EXPECT_EQ(curl({"-H", "If-Modified-Since: " + modified, url}).status, 304);
  EXPECT_EQ(curl({"-X", "POST", url}).status, 405);
}

TEST_F(MediaProcessTest, OnlyTheConversationsOwnPicturesAreOpened) {
  // The status is what the view route answers; the link route is checked by its error text alone.
  struct Case {
    std::string peer, path, error;
    int status;
  };
  const std::string key = (s_->dir.state() / "listener_identity.key").string();
  // The cases fail at different points. The first four paths are not carried by the asking
  // conversation, even where the file exists or the path starts in a folder the conversation uses.
  // The file gone.jpg is carried but missing on disk, and notes.txt is carried and present but of
  // the wrong kind, hence 415 instead of 404.
  const std::vector<Case> cases = {
      {s_->peer, "received/theirs.jpg", "that file is not part of this conversation", 404},
      {s_->other, "received/photo.jpg", "that file is not part of this conversation", 404},
      {s_->peer, key, "that file is not part of this conversation", 404},
      {s_->peer, "received/../state/listener_identity.key",
       "that file is not part of this conversation", 404},
      {s_->peer, "", "no such file in this conversation", 404},
      {s_->peer, "received/gone.jpg", "gone.jpg is not there any more", 404},
      {s_->peer, "received/notes.txt", "not a picture or a video", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The whole object is compared, so a refusal that also carried a url would fail.
    EXPECT_EQ(linkFor(c.peer, c.path, true), Json({{"error", c.error}}));
    const CurlAnswer view = curl({viewUrl(c.peer, c.path)});
    EXPECT_EQ(view.status, c.status);
    // The view route gives the same words as the link route, but as plain text with a prefix and a
    // line end.
    EXPECT_EQ(view.body, "halvik: " + c.error + "\n");
  }
  // The other conversation's own picture opens for it.
  EXPECT_EQ(curl({viewUrl(s_->other, "received/theirs.jpg")}).status, 200);
}

}  // namespace
}  // namespace zv::test
