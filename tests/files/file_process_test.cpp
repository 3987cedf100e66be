// Two copies of the program, A and B (B lists A and a test peer with a key of its own): a file
// uploaded to A's management API is pushed to B, lands in B's "received" folder and in both
// conversations, and shows in both transfer lists and in B's activity; a large file arrives
// with the same XXH64; with B's file service switched off the push is refused and A's
// conversation says why. The test peer (zvtool file-push) pushes into B what a second program
// cannot easily do: a push cut off by SIGKILL and resumed, a partial file altered in between,
// names a peer chooses, two pushes of one name at once, a sender B does not list, a size that
// does not fit, and a paced push whose live row is watched.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>

#include "core/http/http.h"
#include "core/json/gojson.h"
#include "core/testing/eventually.h"
#include "libp2p/crypto/peer_id.h"
#include "p2p/base/key_file.h"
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

// A file of random bytes, written a MiB at a time (large files never sit in memory).
void writeRandomFile(const fs::path& p, std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(bytes - done, block.size() * 8)));
  }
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

// The rows of `name` in the machine's transfer list.
std::vector<Json> rowsOf(const Machine& on, std::string_view name) {
  std::vector<Json> out;
  for (const auto& row : get(on.api() + "/api/peers/transfers").value("transfers", Json())) {
    if (row.value("name", "") == name) out.push_back(row);
  }
  return out;
}

// ZVTOOL_BIN, else the zvtool of this build.
std::string zvtoolBin() {
  if (const char* bin = std::getenv("ZVTOOL_BIN")) return bin;
  return ZV_ZVTOOL_BIN;
}

// One run of zvtool with its output in files of its own below `dir`.
class Tool {
 public:
  Tool(const fs::path& dir, std::vector<std::string> args) {
    static int runs = 0;
    const fs::path out = dir / ("tool-" + std::to_string(++runs));
    fs::create_directories(out);
    out_ = out / "stdout.txt";
    err_ = out / "stderr.txt";
    args.insert(args.begin(), zvtoolBin());
    child_ = std::make_unique<Child>(std::move(args),
                                     ChildOptions{.stdoutFile = out_, .stderrFile = err_});
  }
  int wait(std::chrono::milliseconds limit = 60s) { return child_->wait(limit); }
  bool running() const { return child_->running(); }
  void kill() {
    child_->signal(SIGKILL);
    child_->wait(10s);
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  std::string all() const { return out() + err(); }

 private:
  fs::path out_, err_;
  std::unique_ptr<Child> child_;
};

// The file's XXH64 as 16 hex digits: Debian's xxhsum when it is installed (a second
// implementation), else zvtool's.
std::string xxh64Of(const fs::path& dir, const fs::path& file) {
  const bool xxhsum = fs::exists("/usr/bin/xxhsum");
  std::vector<std::string> args =
      xxhsum ? std::vector<std::string>{"/usr/bin/xxhsum", "-H1", file.string()}
             : std::vector<std::string>{zvtoolBin(), "xxh64", file.string()};
  const fs::path out = dir / "hash.txt";
  Child c(std::move(args), ChildOptions{.stdoutFile = out});
  if (c.wait(60s) != 0) return "(no hash)";
  return slurp(out).substr(0, 16);
}

class FileProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startB());
    ASSERT_NO_FATAL_FAILURE(a_->start({{"TMPDIR", staging().string()}}));
  }
  // B lists A and the test peer; A is made but not started.
  void startB() {
    net_.start({"signal", "web"});
    ASSERT_TRUE(net_.up());
    a_ = std::make_unique<Machine>("A", net_);
    b_ = std::make_unique<Machine>("B", net_);
    b_->allow({a_.get()});
    b_->allowPeer(testPeer_, "test peer");
    fs::create_directories(staging());
    ASSERT_NO_FATAL_FAILURE(b_->start());
  }
  fs::path staging() const { return scratch_.path() / "tmp"; }
  fs::path received() const { return b_->runDir() / "received"; }

  // A key file of the test peer's own, and its peer id.
  static std::string makeKey(const fs::path& file) {
    auto key = p2p::LoadOrCreateKey(file.string());
    EXPECT_TRUE(key) << key.error().text;
    return key ? libp2p::PeerId::fromPublicKey(key->key.publicKey()).toBase58() : "";
  }

  // The test peer pushing `file` to B (more flags may follow).
  std::unique_ptr<Tool> push(const fs::path& file, std::vector<std::string> more = {},
                             const fs::path& key = {}) {
    std::vector<std::string> args{"file-push", b_->p2pAddr(), file.string(), "--key",
                                  (key.empty() ? testPeerKey() : key).string()};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Tool>(scratch_.path(), std::move(args));
  }
  fs::path testPeerKey() const { return scratch_.path() / "test-peer.key"; }

  // The entries of B's "received" folder.
  std::set<std::string> receivedNames() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(received(), ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  Testnet net_{"file-net"};
  ScratchDir scratch_{"file-test"};
  const std::string testPeer_ = makeKey(testPeerKey());
  std::unique_ptr<Machine> a_, b_;
};

// The test peer pushes; A is not needed.
class TestPeerPushTest : public FileProcessTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startB()); }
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

TEST_F(FileProcessTest, ALargeFileArrivesWithTheSameXxh64AndBecomesALineInBsConversation) {
  // The suite keeps to a size that is quick; ZV_BIG_PUSH_MIB=1024 makes the full-size run.
  std::int64_t mib = 128;
  if (const char* v = std::getenv("ZV_BIG_PUSH_MIB")) mib = std::max(1, std::atoi(v));
  const std::int64_t size = (mib << 20) + 4097;
  const fs::path source = scratch_.path() / "big.bin";
  writeRandomFile(source, static_cast<std::size_t>(size), 7);
  const Json sent = get(a_->api() + "/api/peers/file/sendlocal?peer=" + b_->id() +
                        "&path=" + http::queryEscape(source.string()));
  ASSERT_EQ(sent, Json({{"sent", true}, {"name", "big.bin"}, {"size", size}}));

  Json theirs, mine;
  ASSERT_TRUE(eventually(
      [&] {
        theirs = lines(*b_, *a_);
        mine = lines(*a_, *b_);
        return theirs.size() == 1 && mine.size() == 1;
      },
      90s))
      << a_->log() << b_->log();
  const fs::path stored = received() / "big.bin";
  EXPECT_EQ(fs::file_size(stored), static_cast<std::uintmax_t>(size));
  const std::string want = xxh64Of(scratch_.path(), source);
  EXPECT_EQ(want.size(), 16u) << want;
  EXPECT_EQ(xxh64Of(scratch_.path(), stored), want);
  EXPECT_EQ(theirs[0]["dir"], "them");
  EXPECT_EQ(theirs[0]["attach"],
            Json({{"name", "big.bin"}, {"path", "received/big.bin"}, {"size", size}, {"files", 1}}))
      << theirs.dump();
  EXPECT_EQ(mine[0]["dir"], "me");
  EXPECT_EQ(mine[0]["attach"]["path"], source.string());
  EXPECT_EQ(receivedNames(), std::set<std::string>{"big.bin"});  // no part or record left
  const std::string log = b_->log();
  EXPECT_NE(log.find("[file] received big.bin ("), std::string::npos) << log;
  EXPECT_NE(log.find(" from " + a_->id() + " -> received/big.bin\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("resumed from"), std::string::npos) << log;
  std::printf("pushed %lld bytes A -> B, XXH64 %s on both sides\n", static_cast<long long>(size),
              want.c_str());
}

// Waits until B has at least `part` of `size` bytes of `name` and kills the sender then.
void killPartWay(const Machine& b, Tool& sender, std::string_view name, std::int64_t size,
                 double part) {
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& row : rowsOf(b, name)) {
          if (row.value("done", std::int64_t{0}) >= static_cast<std::int64_t>(size * part)) {
            return true;
          }
        }
        return false;
      },
      30s))
      << sender.all() << b.log();
  sender.kill();
}

TEST_F(TestPeerPushTest, APushKilledPartWayResumesAndAnAlteredPartStartsOver) {
  const std::int64_t size = 48 << 20;
  const fs::path source = scratch_.path() / "resume.bin";
  writeRandomFile(source, static_cast<std::size_t>(size), 11);
  const std::string want = xxh64Of(scratch_.path(), source);

  // Cut off with SIGKILL at about 40%: B's row ends failed with the reason, the part and its
  // record stay.
  auto first = push(source, {"--rate", "16"});
  ASSERT_NO_FATAL_FAILURE(killPartWay(*b_, *first, "resume.bin", size, 0.4));
  Json failed;
  ASSERT_TRUE(eventually([&] {
    for (const auto& row : rowsOf(*b_, "resume.bin")) {
      if (row.value("failed", false)) failed = row;
    }
    return !failed.is_null();
  })) << b_->log();
  EXPECT_TRUE(failed.value("error", "").starts_with("receive file body: ")) << failed.dump();
  EXPECT_LT(failed.value("done", size), size);
  const fs::path part = received() / "resume.bin.part";
  ASSERT_TRUE(fs::exists(part)) << b_->log();
  const auto held = static_cast<std::int64_t>(fs::file_size(part));
  EXPECT_GE(held, size * 3 / 10);
  EXPECT_LT(held, size);
  EXPECT_TRUE(fs::exists(received() / "resume.bin.part.meta"));

  // Pushed again: only the rest travels, and the file is whole.
  auto again = push(source);
  ASSERT_EQ(again->wait(), 0) << again->all();
  EXPECT_NE(again->err().find("resumed from "), std::string::npos) << again->all();
  const std::string pushed = again->out();
  EXPECT_NE(pushed.find("pushed resume.bin (" + std::to_string(size) + " bytes, " +
                        std::to_string(size - held) + " sent)"),
            std::string::npos)
      << pushed;
  ASSERT_TRUE(eventually([&] { return b_->log().find("(resumed from ") != std::string::npos; }))
      << b_->log();
  EXPECT_EQ(xxh64Of(scratch_.path(), received() / "resume.bin"), want);
  EXPECT_EQ(receivedNames(), std::set<std::string>{"resume.bin"});

  // Cut off again (another file), and the part's first byte changed meanwhile: the prefix
  // hashes differ, the sender starts over with reset, and the whole file arrives intact.
  const fs::path other = scratch_.path() / "altered.bin";
  writeRandomFile(other, static_cast<std::size_t>(size), 12);
  auto cut = push(other, {"--rate", "16"});
  ASSERT_NO_FATAL_FAILURE(killPartWay(*b_, *cut, "altered.bin", size, 0.4));
  const fs::path otherPart = received() / "altered.bin.part";
  ASSERT_TRUE(eventually([&] { return fs::exists(otherPart) && fs::file_size(otherPart) > 0; }));
  ASSERT_TRUE(eventually([&] {
    // The reception has ended once B's row is failed; only then is the part left alone.
    for (const auto& row : rowsOf(*b_, "altered.bin")) {
      if (row.value("failed", false)) return true;
    }
    return false;
  })) << b_->log();
  {
    std::fstream f(otherPart, std::ios::in | std::ios::out | std::ios::binary);
    char c = 0;
    f.read(&c, 1);
    f.seekp(0);
    c = static_cast<char>(c ^ 0x5a);
    f.write(&c, 1);
  }
  auto fresh = push(other);
  ASSERT_EQ(fresh->wait(), 0) << fresh->all();
  EXPECT_NE(fresh->err().find("[file] altered.bin: the other end held a different partial file; "
                              "sending it again from the start"),
            std::string::npos)
      << fresh->all();
  EXPECT_EQ(fresh->err().find("resumed from "), std::string::npos) << fresh->all();
  EXPECT_NE(
      fresh->out().find("(" + std::to_string(size) + " bytes, " + std::to_string(size) + " sent)"),
      std::string::npos)
      << fresh->out();
  EXPECT_EQ(xxh64Of(scratch_.path(), received() / "altered.bin"), xxh64Of(scratch_.path(), other));
  EXPECT_EQ(receivedNames(), (std::set<std::string>{"resume.bin", "altered.bin"}));
  const std::string log = b_->log();
  EXPECT_NE(log.find("[file] received altered.bin (48.0 MiB) from " + testPeer_ +
                     " -> received/altered.bin\n"),
            std::string::npos)
      << log;
}

TEST_F(TestPeerPushTest, NamesFromThePeerLandCleanedInsideReceived) {
  const std::string longStem(296, 'n');
  const struct {
    std::string sent, stored;
  } cases[] = {
      {"../../x.txt", "x.txt"},
      {"..\\..\\y.txt", "y.txt"},
      {"C:notes.txt", "notes.txt"},
      {"report:final?.txt", "report_final_.txt"},
      {".bashrc", "upload.bashrc"},
      {longStem + ".txt", std::string(236, 'n') + ".txt"},  // 300 bytes cut to fit, type kept
  };
  std::set<std::string> want;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path file = scratch_.path() / ("name-" + std::to_string(i));
    writeFile(file, "file number " + std::to_string(i));
    auto p = push(file, {"--name", cases[i].sent});
    ASSERT_EQ(p->wait(), 0) << cases[i].sent << "\n" << p->all();
    EXPECT_EQ(slurp(received() / cases[i].stored), "file number " + std::to_string(i))
        << cases[i].sent;
    want.insert(cases[i].stored);
  }
  EXPECT_EQ(receivedNames(), want);
  for (const fs::path& outside : {b_->runDir() / "x.txt", b_->runDir().parent_path() / "x.txt"}) {
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
  // The conversation shows the name as sent and the path as stored.
  const Json chat = get(b_->api() + "/api/peers/chat?peer=" + testPeer_);
  ASSERT_EQ(chat.value("messages", Json::array()).size(), std::size(cases)) << chat.dump();
  EXPECT_EQ(chat["messages"][0]["attach"]["name"], "../../x.txt");
  EXPECT_EQ(chat["messages"][0]["attach"]["path"], "received/x.txt");

  // Two pushes of one name at once (each paced, so that they overlap): both land whole, under
  // two names.
  const std::int64_t size = 12 << 20;
  const fs::path one = scratch_.path() / "one.bin", two = scratch_.path() / "two.bin";
  writeRandomFile(one, static_cast<std::size_t>(size), 21);
  writeRandomFile(two, static_cast<std::size_t>(size), 22);
  auto p1 = push(one, {"--name", "same.bin", "--rate", "6"});
  auto p2 = push(two, {"--name", "same.bin", "--rate", "6"});
  EXPECT_TRUE(eventually([&] {
    int live = 0;
    for (const auto& row : rowsOf(*b_, "same.bin")) {
      if (row.value("done", size) < size && !row.value("failed", true)) ++live;
    }
    return live == 2;
  })) << "the two pushes never overlapped";
  ASSERT_EQ(p1->wait(), 0) << p1->all();
  ASSERT_EQ(p2->wait(), 0) << p2->all();
  const std::set<std::string> arrived{xxh64Of(scratch_.path(), received() / "same.bin"),
                                      xxh64Of(scratch_.path(), received() / "same-1.bin")};
  EXPECT_EQ(arrived,
            (std::set<std::string>{xxh64Of(scratch_.path(), one), xxh64Of(scratch_.path(), two)}));
  want.insert({"same.bin", "same-1.bin"});
  EXPECT_EQ(receivedNames(), want);
}

TEST_F(TestPeerPushTest, AStrangerAndAFileThatDoesNotFitAreRefusedBeforeAnyByteIsWritten) {
  const fs::path file = scratch_.path() / "small.bin";
  writeFile(file, "nine byte");

  auto stranger = push(file, {}, scratch_.path() / "stranger.key");
  EXPECT_EQ(stranger->wait(), 1);
  EXPECT_NE(stranger->err().find(
                "the other end refused the file: not in your circle: add each other first"),
            std::string::npos)
      << stranger->all();

  // 1 PiB announced for a file of nine bytes: refused on the size alone.
  auto huge = push(file, {"--size", std::to_string(1ll << 50)});
  EXPECT_EQ(huge->wait(), 1);
  EXPECT_NE(huge->err().find("the other end refused the file: not enough free space on that "
                             "machine: the file needs "),
            std::string::npos)
      << huge->all();

  EXPECT_EQ(receivedNames(), std::set<std::string>{}) << "something was written";
  EXPECT_TRUE(rowsOf(*b_, "small.bin").empty());
  const std::string log = b_->log();
  EXPECT_NE(
      log.find("[file] refused resumable session from " + testPeer_ + ": not enough free space"),
      std::string::npos)
      << log;
  EXPECT_EQ(get(b_->api() + "/api/peers/chat?peer=" + testPeer_).value("messages", Json::array()),
            Json::array());
}

TEST_F(TestPeerPushTest, TheLiveRowShowsRateAndTimeLeftWhileAPushRunsThenItsEnd) {
  const std::int64_t size = 40 << 20;
  const fs::path source = scratch_.path() / "watched.bin";
  writeRandomFile(source, static_cast<std::size_t>(size), 31);
  auto p = push(source, {"--rate", "10"});

  // Watched while the sender runs. B finishes its row before it acknowledges, and a finished
  // row stays listed for 2 s, so the listing right after the sender's end shows the end.
  std::vector<Json> live;
  Json last;
  const std::string url = b_->api() + "/api/peers/transfers?peer=" + testPeer_;
  const auto look = [&] {
    const Json listing = get(url);
    EXPECT_EQ(listing.value("peer", ""), testPeer_);
    for (const auto& row : listing.value("transfers", Json::array())) {
      if (row.value("name", "") != "watched.bin") continue;
      last = row;
      if (row.value("done", size) < size && !row.value("failed", true)) live.push_back(row);
    }
  };
  ASSERT_TRUE(eventually(
      [&] {
        look();
        return !p->running();
      },
      60s, 50ms));
  ASSERT_EQ(p->wait(), 0) << p->all();
  look();

  ASSERT_FALSE(live.empty());
  bool moving = false;
  for (const auto& row : live) {
    SCOPED_TRACE(row.dump());
    EXPECT_TRUE(row.value("id", "").starts_with("x"));
    EXPECT_EQ(row["peer"], testPeer_);
    EXPECT_EQ(row["dir"], "down");
    EXPECT_EQ(row["phase"], "sending");
    EXPECT_EQ(row["origin"], "paperclip");
    EXPECT_EQ(row["kind"], "direct");
    EXPECT_TRUE(row.value("route", "").starts_with("/ip4/127.0.0.1/tcp/"));
    EXPECT_EQ(row["has_file"], true);
    EXPECT_EQ(row["size"], size);
    const auto done = row.value("done", std::int64_t{-1});
    const auto rate = row.value("rate", std::int64_t{-1});
    const auto eta = row.value("eta", std::int64_t{-2});
    EXPECT_GE(done, 0);
    EXPECT_GE(rate, 0);
    if (rate > 0) {
      moving = true;
      // The time left is what remains at the row's rate.
      EXPECT_NEAR(static_cast<double>(eta), static_cast<double>(size - done) / rate, 1.0);
    } else {
      EXPECT_EQ(eta, -1);
    }
  }
  EXPECT_TRUE(moving) << "no live row had a rate";
  // Its end: whole, not failed, no rate, no time left.
  EXPECT_EQ(last["done"], size) << last.dump();
  EXPECT_EQ(last["failed"], false);
  EXPECT_EQ(last["rate"], 0);
  EXPECT_EQ(last["eta"], -1);
  EXPECT_EQ(slurp(received() / "watched.bin").size(), static_cast<std::size_t>(size));
}

}  // namespace
}  // namespace zv::test
