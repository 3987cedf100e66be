// The owner's sends against a receiver on a second in-process host.
#include "client/files/push_sends.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <thread>

#include "client/files/receiver.h"
#include "core/json/gojson.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"
#include "tests/support/files.h"

namespace zv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using libp2p::HostPtr;
using libp2p::Task;

// The receiving side's answers. The flag is atomic because a test changes it on its own thread
// while the hosts' tasks read it.
class OpenDoor final : public ReceiverDeps {
 public:
  std::atomic<bool> allowed{true};
  std::string dir;
  Task<bool> mayPush(const libp2p::PeerId&) override { co_return allowed.load(); }
  bool filesServiceOn() const override { return true; }
  std::string userOf(const libp2p::PeerId& p) override { return p.toBase58(); }
  void setRecentPeer(const libp2p::PeerId&, const std::string&) override {}
  std::string receivedDir() const override { return dir; }
  Result<std::uint64_t> freeBytes(const std::string& d) const override { return freeBytesOn(d); }
  void stored(const ReceivedFile&) override {}
};

// Plays the service for the sending side: it dials through a real host, counts the running tasks
// and turns conversation lines into plain strings that a test can compare.
class SendsDeps final : public PushSendsDeps {
 public:
  SendsDeps(HostPtr h, boost::asio::any_io_executor ex, fs::path root)
      : h_(std::move(h)), ex_(std::move(ex)), root_(std::move(root)) {}

  Task<Result<libp2p::StreamPtr>> openPushStream(const libp2p::PeerId& peer,
                                                 std::vector<std::string> protocols) override {
    libp2p::NewStreamOptions o;
    // The deadline makes a dial that gets no answer fail instead of hanging the test.
    o.deadline = libp2p::Clock::now() + 10s;
    co_return co_await h_->newStream(peer, std::move(protocols), o);
  }
  void spawn(std::string, Task<void> task) override {
    // Counted before the task is spawned, so settle() cannot see zero while a push is about to
    // start. The completion handler also runs when the task throws, so the count still comes down.
    ++running_;
    boost::asio::co_spawn(ex_, std::move(task), [this](std::exception_ptr) { --running_; });
  }
  void sentLine(const std::string& peer, const SentFile& f) override {
    std::lock_guard lock(mu_);
    lines_.push_back("sent " + f.name + " " + f.path + " " + std::to_string(f.size));
  }
  void sendErrorLine(const std::string& peer, const std::string& text) override {
    std::lock_guard lock(mu_);
    lines_.push_back("error " + text);
  }
  Result<std::string> keepSentCopy(const std::string& staged, const std::string& name) override {
    // The name is claimed first and the staged file then moved onto it, which is why the staging
    // folder is empty after a successful send.
    auto claim = claims_.allocateIn((root_ / "sent").string(), name);
    if (!claim) return std::move(claim).error();
    return claims_.moveInto(staged, *claim);
  }
  std::string stagingDir() const override { return (root_ / "staging").string(); }

  // Waits for every spawned send; the conversation lines they filed.
  std::vector<std::string> settle() {
    // Waits at most 500 times 20 ms, about 10 s. send() files its line before its task completes,
    // so once the count is zero the lines are all there.
    for (int i = 0; i < 500 && running_ > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(running_, 0);
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  HostPtr h_;
  boost::asio::any_io_executor ex_;
  fs::path root_;
  NameClaims claims_;
  std::atomic<int> running_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class PushSendsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The staging folder must exist beforehand, since beginUpload creates a file in it but not the
    // folder itself.
    fs::create_directories(scratch_.path() / "staging");
    door_.dir = (scratch_.path() / "received").string();
    receiver_.registerOn(*b_);
    ASSERT_TRUE(net_.connect(a_, b_));
  }
  // Closes the hosts while the objects their tasks refer to still exist; the fixture's members are
  // destroyed after this.
  void TearDown() override { net_.close(); }

  // An upload whose body arrives in two pieces and ends with `how`.
  Result<PushSends::Accepted> upload(std::string body, std::int64_t declared,
                                     std::string name = "C:\\docs\\report.txt", Status how = {}) {
    // The spaces around the id check that it is trimmed. The default name, a Windows path, checks
    // that just its last part reaches the peer.
    auto up = sends_.beginUpload(" " + b_->id().toBase58() + " ", name, declared);
    if (!up) return std::move(up).error();
    // A body of 17 bytes goes in as 8 and 9; an empty one makes two empty writes, which must
    // succeed too.
    const std::size_t half = body.size() / 2;
    EXPECT_TRUE((*up)->write(std::string_view(body).substr(0, half)));
    EXPECT_TRUE((*up)->write(std::string_view(body).substr(half)));
    return sends_.finishUpload(std::move(up).value(), how);
  }
  std::size_t stagedFiles() {
    return std::distance(fs::directory_iterator(scratch_.path() / "staging"), {});
  }
  TransferRow onlyRow() {
    auto rows = table_.snapshot("");
    EXPECT_EQ(rows.size(), 1u);
    // A failed EXPECT does not stop the test, so an empty row is returned rather than indexing an
    // empty list.
    return rows.empty() ? TransferRow{} : rows[0];
  }

  // The order of these members matters: they are built from top to bottom and later ones keep
  // references to earlier ones, such as sends_ to deps_ and table_. The receiver has a table of
  // its own, bTable_, so table_ holds nothing but the sends and onlyRow() can expect a single row.
  test::ScratchDir scratch_{"sends"};
  libp2p::test::LoopbackHosts net_;
  HostPtr a_ = net_.listening();
  HostPtr b_ = net_.listening();
  OpenDoor door_;
  PanelState panel_{systemClock()};
  TransferTable bTable_{systemClock()};
  NameClaims bClaims_;
  Receiver receiver_{door_, systemClock(), panel_, &bTable_, bClaims_};
  TransferTable table_{systemClock()};
  SendsDeps deps_{a_, net_.executor(), scratch_.path()};
  PushSends sends_{deps_, systemClock(), &table_};
};

TEST_F(PushSendsTest, AnUploadIsStagedPushedAndKeptAsASentCopy) {
  // The declared length equals the 17 bytes of the body, so the test for a short body passes.
  auto r = upload("quarterly numbers", 17);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(json::Marshal(sendAnswerJson(r)), R"({"sent":true,"name":"report.txt","size":17})");
  const auto lines = deps_.settle();
  const std::string kept = (scratch_.path() / "sent" / "report.txt").string();
  ASSERT_EQ(lines, std::vector<std::string>{"sent report.txt " + kept + " 17"});
  EXPECT_EQ(test::slurp(kept), "quarterly numbers");
  EXPECT_EQ(test::slurp(fs::path(door_.dir) / "report.txt"), "quarterly numbers");
  EXPECT_EQ(stagedFiles(), 0u);
  const auto row = onlyRow();
  EXPECT_EQ(row.dir, "up");
  EXPECT_EQ(row.phase, "sending");
  EXPECT_FALSE(row.failed);
  EXPECT_EQ(row.done, 17);
  EXPECT_EQ(row.kind, "direct");
}

TEST_F(PushSendsTest, AnUploadThatDoesNotEndWellFailsAndLeavesNoStagingFile) {
  struct Case {
    std::string body;
    std::int64_t declared;
    Status how;
    std::string error;
  };
  // The first body has 9 of its 100 declared bytes, the second reports an error of its own, and
  // the third is empty. The last two declare no length; an empty body with a positive length would
  // give the error for a short one instead.
  const Case cases[] = {
      {"only part", 100, {}, "the upload did not finish"},
      {"cut off", -1, makeError(Errc::kClosed, "the client went away"),
       "the upload did not finish"},
      {"", -1, {}, "that file was empty"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.body, c.declared, "a.bin", c.how);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text, c.error) << c.body;
    EXPECT_EQ(stagedFiles(), 0u) << c.body;
  }
  for (const auto& row : table_.snapshot("")) EXPECT_TRUE(row.failed) << row.error;
  // An upload dropped before its end (the request went away) leaves nothing either.
  auto dropped = sends_.beginUpload(b_->id().toBase58(), "x", 5);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE((*dropped)->write("12"));
  // This resets the unique_ptr inside the Result, so the upload's destructor runs with the
  // descriptor still open and must delete the file.
  dropped->reset();
  EXPECT_EQ(stagedFiles(), 0u);
  // None of these uploads got as far as spawning a push, so the conversation shows nothing.
  EXPECT_TRUE(deps_.settle().empty());
  // The error is put into the Result type that finishUpload gives, because sendAnswerJson takes
  // that type.
  const Result<PushSends::Accepted> badPeer = sends_.beginUpload("not a peer", "a", 1).error();
  EXPECT_EQ(json::Marshal(sendAnswerJson(badPeer)), R"({"error":"bad peer id"})");
}

TEST_F(PushSendsTest, ARefusedPushBecomesAnErrorLineAndAFailedRow) {
  door_.allowed = false;
  // The upload itself is accepted, since finishUpload answers before the push runs; the refusal
  // shows up later, in the line and the row.
  ASSERT_TRUE(upload("secret", -1));
  const auto lines = deps_.settle();
  ASSERT_EQ(lines, std::vector<std::string>{
                       "error the other end refused the file: not in your circle: add each "
                       "other first"});
  const auto row = onlyRow();
  EXPECT_TRUE(row.failed);
  EXPECT_EQ(row.error, "the other end refused the file: not in your circle: add each other first");
  EXPECT_EQ(stagedFiles(), 0u);
}

TEST_F(PushSendsTest, ALocalFileIsPushedFromWhereItLies) {
  const fs::path local = scratch_.path() / "local" / "song.ogg";
  test::writeFile(local, "la la la");
  const std::string peer = b_->id().toBase58();
  // The calls refused here start no row, which is why the listing further down holds exactly one.
  EXPECT_EQ(sends_.sendLocal(peer, (scratch_.path() / "local").string()).error().text,
            "that is a folder, not a file");
  EXPECT_EQ(sends_.sendLocal("nope", local.string()).error().text, "bad peer id");
  const std::string missing = (scratch_.path() / "gone").string();
  EXPECT_EQ(sends_.sendLocal(peer, missing).error().text,
            "stat " + missing + ": no such file or directory");
  auto r = sends_.sendLocal(peer, local.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 8);
  // The line names the original path and no copy is made, because a local file is not staged.
  EXPECT_EQ(deps_.settle(), std::vector<std::string>{"sent song.ogg " + local.string() + " 8"});
  EXPECT_EQ(test::slurp(local), "la la la");
  const auto rows = table_.snapshot(peer);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::Marshal(sends_.transfers(peer)["transfers"][0]["has_file"]), "true");
}

TEST_F(PushSendsTest, PurgeRemovesTheRowAndOnRequestItsFileOrPart) {
  const fs::path f = scratch_.path() / "dl.bin";
  // Only the part file exists, so deleting dl.bin itself fails and purge falls back to the ".part"
  // path, which it then reports.
  test::writeFile(fs::path(f.string() + ".part"), "half");
  const auto id = table_.start("p", "dl.bin", 10, kDirDown, kPhaseSending, kOriginTheirs);
  table_.setLocalPath(id, f.string());
  EXPECT_EQ(sends_.purge("x999", true), "");
  EXPECT_EQ(sends_.purge(" " + id + " ", true), f.string() + ".part");
  EXPECT_FALSE(fs::exists(f.string() + ".part"));
  EXPECT_EQ(json::Marshal(sends_.transfers("")), R"({"peer":"","transfers":[]})");
  const auto keep = table_.start("p", "k.bin", 10, kDirDown, kPhaseSending, kOriginTheirs);
  test::writeFile(f, "whole");
  table_.setLocalPath(keep, f.string());
  // Without the request to delete, the row goes but the file stays, and the answer is empty.
  EXPECT_EQ(sends_.purge(keep, false), "");
  EXPECT_TRUE(fs::exists(f));
}

}  // namespace
}  // namespace zv::files
