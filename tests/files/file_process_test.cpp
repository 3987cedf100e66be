// Two copies of the program, A and B (B lists A): a file uploaded to A's management API is
// pushed to B, lands in B's "received" folder and in both conversations, and shows in both
// transfer lists and in B's activity; with B's file service switched off the push is refused
// and A's conversation says why.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "core/http/http.h"
#include "core/json/gojson.h"
#include "core/testing/eventually.h"
#include "tests/support/curl.h"
#include "tests/support/machine.h"
#include "tests/support/testnet.h"

namespace zv::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

std::string randomBytes(std::size_t n) {
  std::mt19937_64 gen(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

Json lines(const Machine& on, const Machine& with) {
  return get(on.api() + "/api/peers/chat?peer=" + with.id()).value("messages", Json::array());
}

// The finished, not failed row of `name` in the machine's transfer list, or null.
Json finishedRow(const Machine& on, std::string_view name, std::int64_t size) {
  for (const auto& row : get(on.api() + "/api/peers/transfers").value("transfers", Json())) {
    if (row.value("name", "") == name && row.value("done", -1) == size &&
        !row.value("failed", true)) {
      return row;
    }
  }
  return Json();
}

class FileProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.start({"signal", "web"});
    ASSERT_TRUE(net_.up());
    a_ = std::make_unique<Machine>("A", net_);
    b_ = std::make_unique<Machine>("B", net_);
    b_->allow({a_.get()});
    fs::create_directories(staging());
    ASSERT_NO_FATAL_FAILURE(b_->start());
    ASSERT_NO_FATAL_FAILURE(a_->start({{"TMPDIR", staging().string()}}));
  }
  fs::path staging() const { return scratch_.path() / "tmp"; }

  Testnet net_{"file-net"};
  ScratchDir scratch_{"file-test"};
  std::unique_ptr<Machine> a_, b_;
};

TEST_F(FileProcessTest, AnUploadArrivesWholeAndShowsInBothConversationsAndTransferLists) {
  const std::string name = "report final.bin";
  const std::string bytes = randomBytes((3u << 20) + 123);
  const fs::path source = scratch_.path() / "source.bin";
  writeFile(source, bytes);
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());

  auto sent = curl({"-X", "POST", "--data-binary", "@" + source.string(), "-H",
                    "Content-Type: application/octet-stream",
                    a_->api() + "/api/peers/file/send?peer=" + b_->id() +
                        "&name=" + http::queryEscape("C:\\docs\\" + name)});
  ASSERT_EQ(sent.status, 200) << sent.err;
  EXPECT_EQ(json::Parse(sent.body).valueOr(Json()),
            Json({{"sent", true}, {"name", name}, {"size", size}}))
      << sent.body;

  // Both transfer lists show the finished row (a finished row goes 2 s after it ended, so
  // they are watched while the file travels).
  Json up, down;
  const fs::path received = b_->runDir() / "received" / name;
  ASSERT_TRUE(eventually(
      [&] {
        if (up.is_null()) up = finishedRow(*a_, name, size);
        if (down.is_null()) down = finishedRow(*b_, name, size);
        return !up.is_null() && !down.is_null() && fs::exists(received);
      },
      20s))
      << a_->log() << b_->log();
  EXPECT_EQ(slurp(received), bytes);
  EXPECT_EQ(up["dir"], "up");
  EXPECT_EQ(up["peer"], b_->id());
  EXPECT_EQ(up["origin"], "paperclip");
  EXPECT_EQ(up["kind"], "direct");
  EXPECT_EQ(down["dir"], "down");
  EXPECT_EQ(down["peer"], a_->id());

  // B's conversation with A holds the received file; A's its own line with the kept copy.
  Json theirs, mine;
  ASSERT_TRUE(eventually([&] {
    theirs = lines(*b_, *a_);
    mine = lines(*a_, *b_);
    return theirs.size() == 1 && mine.size() == 1;
  })) << theirs.dump()
      << mine.dump();
  EXPECT_EQ(theirs[0]["dir"], "them");
  EXPECT_EQ(theirs[0]["attach"],
            Json({{"name", name}, {"path", "received/" + name}, {"size", size}, {"files", 1}}))
      << theirs.dump();
  EXPECT_EQ(mine[0]["dir"], "me");
  EXPECT_EQ(mine[0]["attach"],
            Json({{"name", name}, {"path", "sent/" + name}, {"size", size}, {"files", 1}}))
      << mine.dump();
  EXPECT_EQ(slurp(a_->runDir() / "sent" / name), bytes);
  for (const auto& e : fs::directory_iterator(staging())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("zarvane-send-")) << e.path();
  }

  const Json activity = get(b_->api() + "/api/activity");
  ASSERT_EQ(activity["files"].size(), 1u) << activity.dump();
  EXPECT_EQ(activity["files"][0]["size"], size);
  EXPECT_EQ(activity["files"][0]["failed"], false);
}

TEST_F(FileProcessTest, WithTheFileServiceOffThePushIsRefusedAndTheReasonShows) {
  ASSERT_EQ(get(b_->api() + "/api/files/mode?on=0"), Json({{"on", false}}));
  const fs::path local = scratch_.path() / "notes.txt";
  writeFile(local, "not today");
  const Json sent = get(a_->api() + "/api/peers/file/sendlocal?peer=" + b_->id() +
                        "&path=" + http::queryEscape(local.string()));
  ASSERT_EQ(sent, Json({{"sent", true}, {"name", "notes.txt"}, {"size", 9}}));
  Json mine;
  ASSERT_TRUE(eventually([&] {
    mine = lines(*a_, *b_);
    return mine.size() == 1;
  })) << a_->log();
  EXPECT_EQ(mine[0]["from"], "error");
  EXPECT_EQ(mine[0]["text"],
            "the other end refused the file: the file service is switched off on that machine - "
            "its owner can turn it back on from the file service page");
  EXPECT_FALSE(fs::exists(b_->runDir() / "received" / "notes.txt"));
  EXPECT_TRUE(lines(*b_, *a_).empty());
  EXPECT_EQ(slurp(local), "not today");

  // The purge route takes only POST and an id.
  EXPECT_EQ(curl({a_->api() + "/api/peers/transfers/purge?id=x1"}).status, 405);
  EXPECT_EQ(curl({"-X", "POST", a_->api() + "/api/peers/transfers/purge"}).status, 400);
}

}  // namespace
}  // namespace zv::test
