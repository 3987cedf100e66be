// Pushes between two in-process hosts on loopback: the senders of sender.h against the
// receivers of receiver.h, with the service's side played by a small fake.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <thread>

#include "client/files/push_wire.h"
#include "client/files/receiver.h"
#include "client/files/sender.h"
#include "core/partfile/partfile.h"
#include "core/proclog/proclog.h"
#include "libp2p/testing/hosts.h"
#include "libp2p/testing/streams.h"
#include "tests/support/files.h"

namespace zv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using libp2p::Bytes;
using libp2p::HostPtr;
using libp2p::StreamPtr;
using libp2p::Task;

// The receiving service's side with answers a test can set: who may push, whether the files
// service is on, and how much space is free (1 TiB unless changed). Those values are atomic and
// the lists are locked, because host tasks use them while the test thread changes or reads them.
class FakeDeps final : public ReceiverDeps {
 public:
  std::atomic<bool> allowed{true}, filesOn{true};
  std::atomic<std::uint64_t> free{std::uint64_t(1) << 40};
  std::string dir;

  Task<bool> mayPush(const libp2p::PeerId&) override { co_return allowed.load(); }
  bool filesServiceOn() const override { return filesOn; }
  std::string userOf(const libp2p::PeerId& p) override { return "user-" + p.toBase58(); }
  void setRecentPeer(const libp2p::PeerId&, const std::string& label) override {
    std::lock_guard lock(mu_);
    recent_ = label;
  }
  std::string receivedDir() const override { return dir; }
  Result<std::uint64_t> freeBytes(const std::string&) const override { return free.load(); }
  void stored(const ReceivedFile& f) override {
    std::lock_guard lock(mu_);
    stored_.push_back(f);
  }
  // Gives a copy taken under the lock, so a test can look through it while receptions go on.
  std::vector<ReceivedFile> storedFiles() {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  std::mutex mu_;
  std::string recent_;
  std::vector<ReceivedFile> stored_;
};

class HostDialer final : public PushDialer {
 public:
  explicit HostDialer(HostPtr h) : h_(std::move(h)) {}
  Task<Result<StreamPtr>> openPushStream(const libp2p::PeerId& peer,
                                         std::vector<std::string> protocols) override {
    libp2p::NewStreamOptions o;
    o.deadline = libp2p::Clock::now() + 10s;
    o.allowLimited = true;
    co_return co_await h_->newStream(peer, std::move(protocols), o);
  }

 private:
  HostPtr h_;
};

// Gives the hash in the form the trailer uses: XXH64 with seed 0 as 16 lowercase hex digits,
// padded with zeros, so 0x1f becomes "000000000000001f". Without the padding, a hash with leading
// zeros would not match the receiver's text.
std::string xxh(const Bytes& b) { return fmt::format("{:016x}", XXH64(b.data(), b.size(), 0)); }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Polls up to 500 times, 20 ms apart, so about 10 s at most. It looks before it sleeps, so a
// condition that already holds costs no wait.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool logHas(std::string_view text) {
  for (const auto& l : proclog::Tail().Since(0, 0).lines) {
    if (l.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// Steps of a resumable push done by hand, for what the real sender never does.
Task<Result<StreamPtr>> openOn(HostPtr from, libp2p::PeerId to, std::string protocol) {
  // Just one protocol is offered, so the stream speaks that one or fails to open; there is no
  // falling back as with the real sender.
  std::vector<std::string> protocols(1, std::move(protocol));
  libp2p::NewStreamOptions o;
  o.deadline = libp2p::Clock::now() + 10s;
  co_return co_await from->newStream(to, std::move(protocols), o);
}
// Sends the opening record and waits for the answer to it. The answer's type cannot be deduced
// from the arguments, so callers name both types. The stream pointer is taken by value, which
// keeps the stream alive while the coroutine is suspended.
template <class Header, class Answer>
Task<Result<Answer>> exchangeFirst(StreamPtr s, Header h) {
  if (auto st = co_await writeRecord(*s, h); !st) co_return std::move(st).error();
  Answer a;
  if (auto st = co_await readRecord(*s, a); !st) co_return std::move(st).error();
  co_return a;
}
// The bytes are taken by value so that they stay in the coroutine's frame until the write has
// finished.
Task<Status> writeBytes(StreamPtr s, Bytes b) { co_return co_await s->write(b); }
// Ends a push by hand: sends the hash trailer if one is given, then waits for the acknowledgement.
// The hash is the caller's choice, so a test can send a wrong one.
Task<Result<FileTransferAck>> finishWith(StreamPtr s, std::optional<std::string> trailerHash) {
  if (trailerHash) {
    const HashTrailer t{*trailerHash};
    if (auto st = co_await writeRecord(*s, t); !st) co_return std::move(st).error();
  }
  FileTransferAck ack;
  if (auto st = co_await readRecord(*s, ack); !st) co_return std::move(st).error();
  co_return ack;
}

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.dir = (scratch_.path() / "received").string();
    receiver_.registerOn(*b_);
    ASSERT_TRUE(net_.connect(a_, b_));
  }
  void TearDown() override { net_.close(); }

  std::string source(const std::string& name, const Bytes& content) {
    const fs::path p = scratch_.path() / "src" / name;
    test::writeFile(p, std::string(content.begin(), content.end()));
    return p.string();
  }
  // Runs the real sender to its end and gives its result. The announced size is the file's actual
  // one, so tests that need a false size or a missing file call sendFileOn themselves.
  Status push(const std::string& path, const std::string& name, SendHooks hooks = {}) {
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    return net_.run(sendFileOn(dialer_, systemClock(), b_->id(), path, name, size, hooks));
  }
  fs::path received(const std::string& name) { return fs::path(deps_.dir) / name; }
  // Sorted because a directory is listed in no particular order. With the error code, a folder
  // that does not exist counts as empty instead of throwing, which suits pushes refused before
  // anything was stored.
  std::vector<std::string> receivedNames() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(deps_.dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  Bytes contentOf(const fs::path& p) { return bytesOf(test::slurp(p)); }
  // A part file as an earlier, cut push of `path` would have left it.
  void leavePart(const std::string& name, const Bytes& prefix, const std::string& path) {
    const std::string part = (received(name).string()) + ".part";
    // The record beside the part holds the source's size and its modification time in seconds.
    // They are taken from the real file, so they agree with what a later push of that file
    // announces.
    test::writeFile(part, std::string(prefix.begin(), prefix.end()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_TRUE(partfile::WritePartMeta(
        part, {static_cast<std::int64_t>(fs::file_size(path)), st.st_mtim.tv_sec}));
  }
  std::optional<TransferRow> lastRow() {
    auto rows = table_.snapshot("");
    // Empty while there is no row, so eventually() can poll before the reception has made one.
    if (rows.empty()) return std::nullopt;
    return rows.back();
  }

  // Built from top to bottom: receiver_ keeps references to the members above it and so must come
  // after them. The table here is the receiver's; the sender in these tests reports through its
  // hooks.
  test::ScratchDir scratch_{"push"};
  libp2p::test::LoopbackHosts net_;
  HostPtr a_ = net_.listening();
  HostPtr b_ = net_.listening();
  FakeDeps deps_;
  PanelState panel_{systemClock()};
  TransferTable table_{systemClock()};
  NameClaims claims_;
  Receiver receiver_{deps_, systemClock(), panel_, &table_, claims_};
  HostDialer dialer_{a_};
};

TEST_F(PushTest, AResumablePushArrivesWholeAndIsRecordedEverywhere) {
  // The 17 extra bytes make the length uneven, so the last piece of the body is a short one.
  const Bytes content = libp2p::test::pattern(3 * 1024 * 1024 + 17, 1);
  std::uint64_t progressed = 0;
  const libp2p::Connection* via = nullptr;
  SendHooks hooks;
  hooks.progress = [&](std::uint64_t n) { progressed += n; };
  hooks.connection = [&](const libp2p::Connection* c) { via = c; };
  // The spaces around the name must be gone from the stored file, as the checks below expect.
  auto st = push(source("photo.raw", content), " photo.raw ", hooks);
  ASSERT_TRUE(st) << st.error().text;
  const auto row = lastRow();  // before the slow checks: a finished row leaves after 2 s
  EXPECT_EQ(progressed, content.size());
  EXPECT_NE(via, nullptr);
  EXPECT_EQ(xxh(contentOf(received("photo.raw"))), xxh(content));
  EXPECT_EQ(receivedNames(), std::vector<std::string>{"photo.raw"});  // no part, no record

  const auto stored = deps_.storedFiles();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].label, "user-" + a_->id().toBase58());
  EXPECT_EQ(stored[0].name, "photo.raw");
  EXPECT_EQ(stored[0].storedPath, received("photo.raw").string());
  EXPECT_EQ(stored[0].size, std::int64_t(content.size()));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->dir, "down");
  EXPECT_EQ(row->origin, "paperclip");
  EXPECT_EQ(row->kind, "direct");
  EXPECT_FALSE(row->failed);
  EXPECT_EQ(row->done, std::int64_t(content.size()));
  const auto panel = panel_.Snapshot();
  ASSERT_EQ(panel.history.size(), 1u);
  EXPECT_EQ(panel.history[0].remotePath, received("photo.raw").string());
  EXPECT_EQ(panel.status, "received from user-" + a_->id().toBase58());
}

TEST_F(PushTest, AReceiverThatSpeaksOnlyThePlainProtocolGetsThePlainPush) {
  // With the resumable handler gone, the sender has to settle for the plain protocol that the
  // receiver still offers.
  b_->removeStreamHandler(std::string(kResumableProtocol));
  const Bytes content = libp2p::test::pattern(1500 * 1024, 2);
  ASSERT_TRUE(push(source("a.bin", content), "a.bin"));
  EXPECT_EQ(contentOf(received("a.bin")), content);
  EXPECT_EQ(receivedNames(), std::vector<std::string>{"a.bin"});
}

TEST_F(PushTest, AMatchingPartIsResumedAndOnlyTheRestTravels) {
  const Bytes content = libp2p::test::pattern(3 * 1024 * 1024, 3);
  const std::string path = source("big.bin", content);
  // The receiver already holds 1 MiB of 3. The sender must report a resume at 1 MiB and progress
  // of 2 MiB, while the row ends at the full 3 MiB because it counts the part too.
  leavePart("big.bin", Bytes(content.begin(), content.begin() + 1024 * 1024), path);
  std::int64_t resumedAt = -1;
  std::uint64_t sent = 0;
  SendHooks hooks;
  hooks.resumed = [&](std::int64_t off) { resumedAt = off; };
  hooks.progress = [&](std::uint64_t n) { sent += n; };
  ASSERT_TRUE(push(path, "big.bin", hooks));
  const auto row = lastRow();  // before the slow checks: a finished row leaves after 2 s
  EXPECT_EQ(resumedAt, 1024 * 1024);
  EXPECT_EQ(sent, 2u * 1024 * 1024);
  EXPECT_EQ(xxh(contentOf(received("big.bin"))), xxh(content));
  EXPECT_TRUE(logHas("(resumed from 1.0 MiB)"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->done, std::int64_t(content.size()));
}

TEST_F(PushTest, APartWithAnAlteredPrefixIsSentAgainFromTheStart) {
  const Bytes content = libp2p::test::pattern(2 * 1024 * 1024, 4);
  const std::string path = source("doc.pdf", content);
  Bytes altered(content.begin(), content.begin() + 512 * 1024);
  // One flipped byte leaves the part's length and its record correct, so nothing but comparing the
  // content can tell that the prefix differs. The resumed hook must then stay silent and the whole
  // file be sent.
  altered[1000] ^= 0xff;
  leavePart("doc.pdf", altered, path);
  bool resumed = false;
  SendHooks hooks;
  hooks.resumed = [&](std::int64_t) { resumed = true; };
  auto st = push(path, "doc.pdf", hooks);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(resumed);
  EXPECT_EQ(contentOf(received("doc.pdf")), content);
  EXPECT_TRUE(
      logHas("doc.pdf: the other end held a different partial file; sending it again "
             "from the start"));
}

TEST_F(PushTest, AFileWhoseTrailerDiffersIsNeverDelivered) {
  const Bytes content = libp2p::test::pattern(200 * 1024, 5);
  auto s = net_.run(openOn(a_, b_->id(), std::string(kResumableProtocol)));
  ASSERT_TRUE(s);
  // The size is true and no part exists, so the answer is offset 0 and the body is accepted; the
  // trailer alone will be wrong.
  const ResumeHeader h{"evil.bin", std::int64_t(content.size()), "", 7, true, false};
  auto answer = net_.run(exchangeFirst<ResumeHeader, ResumeAck>(*s, h));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->offset, 0);
  EXPECT_EQ(answer->hashAlgo, "xxh64");
  ASSERT_TRUE(net_.run(writeBytes(*s, content)));
  // A well-formed hash of 16 digits that does not belong to the content. The refusal names the
  // computed hash first and the received one second.
  auto ack = net_.run(finishWith(*s, std::string("0123456789abcdef")));
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->ok);
  EXPECT_EQ(ack->err, "the file arrived corrupted (" + xxh(content) +
                          " != 0123456789abcdef); it was not kept");
  // No part is left behind either, so a later push cannot resume from the corrupted bytes.
  EXPECT_TRUE(receivedNames().empty());
  const auto row = lastRow();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->failed);
  EXPECT_EQ(row->error, ack->err);
  EXPECT_TRUE(panel_.Snapshot().history.at(0).failed);
  EXPECT_TRUE(deps_.storedFiles().empty());
}

TEST_F(PushTest, TwoReceptionsOfOneNameAtOnceBothArriveWholeUnderTwoNames) {
  const Bytes one = libp2p::test::pattern(700 * 1024, 6),
              two = libp2p::test::pattern(900 * 1024, 7);
  auto s1 = net_.run(openOn(a_, b_->id(), std::string(kResumableProtocol)));
  auto s2 = net_.run(openOn(a_, b_->id(), std::string(kResumableProtocol)));
  ASSERT_TRUE(s1 && s2);
  // Both are admitted and hold their part files before either body moves.
  const ResumeHeader h1{"same.bin", std::int64_t(one.size()), "", 1, true, false};
  const ResumeHeader h2{"same.bin", std::int64_t(two.size()), "", 2, true, false};
  ASSERT_TRUE(net_.run(exchangeFirst<ResumeHeader, ResumeAck>(*s1, h1)));
  ASSERT_TRUE(net_.run(exchangeFirst<ResumeHeader, ResumeAck>(*s2, h2)));
  // The second reception gets its body and ends first, so the two overlap. Which of them gets the
  // plain name is left open: the test requires two different names and reads each content back
  // from the path in its own acknowledgement.
  ASSERT_TRUE(net_.run(writeBytes(*s2, two)));
  ASSERT_TRUE(net_.run(writeBytes(*s1, one)));
  auto ack2 = net_.run(finishWith(*s2, xxh(two)));
  auto ack1 = net_.run(finishWith(*s1, xxh(one)));
  ASSERT_TRUE(ack1 && ack2);
  ASSERT_TRUE(ack1->ok) << ack1->err;
  ASSERT_TRUE(ack2->ok) << ack2->err;
  EXPECT_NE(ack1->storedAs, ack2->storedAs);
  EXPECT_EQ(contentOf(ack1->storedAs), one);
  EXPECT_EQ(contentOf(ack2->storedAs), two);
  EXPECT_EQ(receivedNames(), (std::vector<std::string>{"same-1.bin", "same.bin"}));
}

TEST_F(PushTest, APushLargerThanTheFreeSpaceIsRefusedBeforeAnyByteIsWritten) {
  // A file of 40 MiB would fit into 60, but just 20 would remain where 64 must stay free. By the
  // same rule even the 5 bytes pushed at the end of this test are refused.
  deps_.free = 60 * 1024 * 1024;  // less than the 64 MiB that must stay free
  const std::string want =
      "not enough free space on that machine: the file needs 40.0 MiB and 60.0 MiB are free";
  // 1.1.0: the refusal is the resume answer.
  auto s = net_.run(openOn(a_, b_->id(), std::string(kResumableProtocol)));
  ASSERT_TRUE(s);
  const ResumeHeader h{"huge.iso", 40 * 1024 * 1024, "", 1, true, false};
  auto answer = net_.run(exchangeFirst<ResumeHeader, ResumeAck>(*s, h));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->offset, 0);
  EXPECT_EQ(answer->err, want);
  // 1.0.0: the refusal is the acknowledgement.
  auto p = net_.run(openOn(a_, b_->id(), std::string(kPlainProtocol)));
  ASSERT_TRUE(p);
  const FileTransferHeader ph{"huge.iso", 40 * 1024 * 1024, ""};
  auto ack = net_.run(exchangeFirst<FileTransferHeader, FileTransferAck>(*p, ph));
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->ok);
  EXPECT_EQ(ack->err, want);
  EXPECT_TRUE(receivedNames().empty());
  // The sender shows it as the peer's refusal.
  auto st = push(source("small.txt", bytesOf("hello")), "small.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "the other end refused the file: not enough free space on that "
            "machine: the file needs 5 B and 60.0 MiB are free");
}

TEST_F(PushTest, ASenderThatMayNotPushGetsTheRefusal) {
  const std::string path = source("note.txt", bytesOf("hi"));
  deps_.allowed = false;
  auto st = push(path, "note.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "the other end refused the file: not in your circle: add each other first");
  // The handler stays removed for the rest of the test, so both later refusals come over the plain
  // protocol and carry its wording, "listener rejected file".
  b_->removeStreamHandler(std::string(kResumableProtocol));
  st = push(path, "note.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "listener rejected file: not in your circle: add each other first");
  deps_.allowed = true;
  deps_.filesOn = false;
  st = push(path, "note.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "listener rejected file: " + std::string(kFilesOff));
  EXPECT_TRUE(receivedNames().empty());
  // A refused push leaves no row at all, unlike one that breaks off after it was accepted.
  EXPECT_TRUE(table_.snapshot("").empty());
}

TEST_F(PushTest, ACutPushEndsFailedWithItsReasonAndTheNextOneResumes) {
  const Bytes content = libp2p::test::pattern(2 * 1024 * 1024, 8);
  const std::string path = source("movie.mkv", content);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto s = net_.run(openOn(a_, b_->id(), std::string(kResumableProtocol)));
  ASSERT_TRUE(s);
  // The file's real modification time is announced here, so that the part left by this push
  // matches when the real sender offers the same file.
  const ResumeHeader h{"movie.mkv", std::int64_t(content.size()), "", st.st_mtim.tv_sec, true,
                       false};
  ASSERT_TRUE(net_.run(exchangeFirst<ResumeHeader, ResumeAck>(*s, h)));
  const Bytes half(content.begin(), content.begin() + 1024 * 1024);
  ASSERT_TRUE(net_.run(writeBytes(*s, half)));
  // The stream may be reset only once the receiver has counted the whole 1 MiB; bytes still on
  // their way could be lost, and the resume offset checked below would then be smaller.
  ASSERT_TRUE(eventually([&] {
    auto r = lastRow();
    return r && r->done == std::int64_t(half.size());
  }));
  (*s)->reset();
  // The reception notices the reset on its own time, so its end is awaited before the row and the
  // folder are looked at.
  ASSERT_TRUE(eventually([&] {
    auto r = lastRow();
    return r && r->finished;
  }));
  const auto row = lastRow();
  EXPECT_TRUE(row->failed);
  // Searching backwards from position 0 finds the text only at the very start, so this checks the
  // prefix and leaves the rest of the reason open.
  EXPECT_EQ(row->error.rfind("receive file body: ", 0), 0u) << row->error;
  EXPECT_EQ(receivedNames(), (std::vector<std::string>{"movie.mkv.part", "movie.mkv.part.meta"}));

  std::int64_t resumedAt = -1;
  SendHooks hooks;
  hooks.resumed = [&](std::int64_t off) { resumedAt = off; };
  ASSERT_TRUE(push(path, "movie.mkv", hooks));
  EXPECT_EQ(resumedAt, std::int64_t(half.size()));
  EXPECT_EQ(contentOf(received("movie.mkv")), content);
  // The part and its record are both gone once the resumed push has delivered the file.
  EXPECT_EQ(receivedNames(), std::vector<std::string>{"movie.mkv"});
}

TEST_F(PushTest, SendingReportsAMissingOrShortFile) {
  // An ordinary push goes first, so the failures that follow come from the files and not from the
  // connection.
  auto st = push(source("x", bytesOf("abc")), "x");
  ASSERT_TRUE(st);
  const std::string missing = (scratch_.path() / "nope").string();
  st = net_.run(sendFileOn(dialer_, systemClock(), b_->id(), missing, "nope", 3, {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "open file: open " + missing + ": no such file or directory");
  const std::string shortFile = source("short", bytesOf("abc"));
  // The file holds 3 bytes but 10 are announced, so the sender runs out of data and must report it
  // instead of ending as if all was sent.
  st = net_.run(sendFileOn(dialer_, systemClock(), b_->id(), shortFile, "short", 10, {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "unexpected eof while reading short");
}

}  // namespace
}  // namespace zv::files
