#include <gtest/gtest.h>

#include "client/api/routes/routes.h"
#include "client/media/media_area.h"
#include "tests/support/files.h"

namespace zv::api {
namespace {

// "/media" on a loopback server's table: a ticket of this area serves its file (a range goes
// out as a part of the file itself); any other ticket is refused.
TEST(MediaTicketRoute, ServesItsOwnTicketsOnly) {
  test::ScratchDir dir("media-route");
  const std::string path = (dir.path() / "clip.mp4").string();
  test::writeFile(path, "0123456789");
  ManualClock clock;
  media::MediaArea area({.workDir = dir.path().string(), .clock = clock});
  media::MediaArea elsewhere({.workDir = dir.path().string(), .clock = clock});
  http::Mux loopback;
  registerMediaTicketRoute(loopback, area);

  auto get = [&](const std::string& ticket) {
    http::Request req;
    req.method = "GET";
    req.path = "/media";
    req.rawQuery = "t=" + ticket;
    req.headers = {{"Range", "bytes=2-5"}};
    req.remoteAddr = "127.0.0.1:40000";
    http::Response w;
    loopback.serve(req, w);
    return w;
  };
  const http::Response served = get(area.tickets().issue(path).value());
  EXPECT_EQ(served.status, 206);
  EXPECT_EQ(served.header("Content-Type"), "video/mp4");
  EXPECT_EQ(served.header("Content-Range"), "bytes 2-5/10");
  ASSERT_TRUE(served.file);
  EXPECT_EQ(served.file->offset, 2);
  EXPECT_EQ(served.file->length, 4);

  for (const std::string& foreign : {elsewhere.tickets().issue(path).value(), std::string()}) {
    const http::Response refused = get(foreign);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "halvik: that link has expired - open the file again\n");
    EXPECT_FALSE(refused.file);
  }
}

}  // namespace
}  // namespace zv::api
