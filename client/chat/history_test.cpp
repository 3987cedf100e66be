/*
 * Exercises saving and loading of the conversation against real files in a scratch folder, with a
 * manual clock and a background that holds delayed calls until the test takes and runs them, so
 * debounce and retry need no real waiting. The tests fill a State and an Unread, save or start a
 * History, then look at the file's bytes, the waiting calls and the log lines. The round trip
 * loads into a second State and Unread, so what comes back must stem from the file. The last test
 * needs no file and covers the counting of unread lines.
 */
#include "client/chat/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "client/chat/chat_test_util.h"
#include "client/chat/history_file.h"
#include "core/json/gojson.h"
#include "tests/support/files.h"

namespace zv::chat {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Each History made by open() works on the fixture's state and must be gone before it, since its
// destructor resets the hook in state_; the tests keep it in a local variable or a temporary for
// that.
class HistoryTest : public ::testing::Test {
 protected:
  std::unique_ptr<History> open(const fs::path& p) {
    return std::make_unique<History>(History::Options{.path = p.string(),
                                                      .state = state_,
                                                      .unread = unread_,
                                                      .background = background_,
                                                      .clock = clock_,
                                                      .log = logs_.log()});
  }
  void line(const std::string& peer, const std::string& text, std::string dir = "peer") {
    state_.PushMessage(MessageEntry{
        .when = clock_.now(), .direction = std::move(dir), .text = text, .peer = peer});
  }

  ::zv::test::ScratchDir scratch_{"chat-history"};
  const fs::path file_ = scratch_.path() / "chat-history.json";
  // The extra 250 ms show whether milliseconds survive: "when" becomes 1700000000250, while the
  // name of a damaged copy uses whole seconds, 1700000000.
  ManualClock clock_{fromUnixSeconds(1'700'000'000) + std::chrono::milliseconds(250)};
  State state_{clock_};
  Unread unread_;
  test::TestBackground background_;
  test::LogLines logs_;
};

TEST_F(HistoryTest, SavesAndRestoresLinesWithTheirAttachmentsNotesAndReadMarks) {
  // The text holds double quotes and U+2028, to put string quoting to the test along with the
  // fields.
  state_.PushMessage(MessageEntry{
      .when = clock_.now(),
      .direction = "peer",
      .path = "peer",
      .from = "Ann <ann@example.com>",
      .text = "folder \xe2\x80\xa8 \"quoted\"",
      .attach = std::make_shared<const Attachment>(
          Attachment{.name = "pics", .path = "/home/a/pics", .size = 9, .files = 3, .isDir = true}),
      .peer = "A",
      .id = "L1",
      .via = "direct"});
  state_.PushMessage(MessageEntry{.when = clock_.now(),
                                  .direction = "me",
                                  .note = std::make_shared<const ShareNote>(
                                      ShareNote{.open = true, .root = "/srv", .write = "upload"}),
                                  .peer = "A",
                                  .autoReply = true});
  unread_.markRead("A", clock_.now());
  ASSERT_TRUE(open(file_)->save().ok());

  const std::string bytes = ::zv::test::slurp(file_);
  // Exactly the indented form any JSON writer of this system gives for the same document.
  EXPECT_EQ(json::MarshalIndent(json::Parse(bytes).value()), bytes);
  EXPECT_NE(bytes.find("\n  \"messages\": [\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"when\": 1700000000250,"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"is_dir\": true"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"reads\": {\n    \"A\": 1700000000250\n  }"), std::string::npos) << bytes;
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A fresh conversation and fresh marks, so that everything found below must come from the file.
  State restored(clock_);
  Unread marks;
  History h2(History::Options{.path = file_.string(),
                              .state = restored,
                              .unread = marks,
                              .background = background_,
                              .clock = clock_,
                              .log = logs_.log()});
  h2.load();
  const auto want = state_.Snapshot().messages;
  const auto got = restored.Snapshot().messages;
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].when, want[i].when);
    EXPECT_EQ(got[i].direction, want[i].direction);
    EXPECT_EQ(got[i].from, want[i].from);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].via, want[i].via);
    EXPECT_EQ(got[i].autoReply, want[i].autoReply);
  }
  EXPECT_EQ(*got[0].attach, *want[0].attach);
  EXPECT_EQ(*got[1].note, *want[1].note);
  EXPECT_EQ(marks.lastRead("A"), clock_.now());
  EXPECT_EQ(logs_.count("[chat] restored 2 message(s) from the saved conversation"), 1);
}

TEST_F(HistoryTest, AnEmptyConversationIsSavedAsNullWithoutReadsAndLoadsBack) {
  // Nothing has changed yet, but a History that has never saved always writes, so the file
  // appears.
  ASSERT_TRUE(open(file_)->save().ok());
  EXPECT_EQ(::zv::test::slurp(file_), "{\n  \"messages\": null\n}");
  open(file_)->load();
  EXPECT_TRUE(state_.Snapshot().messages.empty());
}

TEST_F(HistoryTest, LoadsAFileWithAByteOrderMarkAndKeepsTheNewestLines) {
  std::vector<MessageEntry> lines;
  // The texts run from "0" to "2499". With room for 2000 lines the oldest 500 go, which makes
  // "500" the first one left.
  for (int i = 0; i < 2500; ++i) {
    lines.push_back(MessageEntry{.when = fromUnixSeconds(1'600'000'000 + i),
                                 .direction = "peer",
                                 .text = std::to_string(i)});
  }
  ::zv::test::writeFile(file_, "\xEF\xBB\xBF" + encodeHistory(lines, {}));
  auto h = open(file_);
  h->load();
  const auto snap = state_.Snapshot();
  ASSERT_EQ(snap.messages.size(), kListenerMaxMessages);
  EXPECT_EQ(snap.messages.front().text, "500");
  // The log gives the number of lines in the file, counted before the conversation trims them.
  EXPECT_EQ(logs_.count("[chat] restored 2500 message(s)"), 1);
  ASSERT_TRUE(h->save().ok());
  EXPECT_EQ(decodeHistory(::zv::test::slurp(file_))->messages.size(), kListenerMaxMessages);
}

TEST_F(HistoryTest, ADamagedFileIsKeptAsideAndTheConversationStartsEmpty) {
  // Valid JSON, but "when" is a string where a number is required, so decoding fails on the type.
  const std::string damaged = R"({"messages": [{"when": "yesterday", "dir": "peer"}]})";
  ::zv::test::writeFile(file_, damaged);
  auto h = open(file_);
  h->load();
  EXPECT_TRUE(state_.Snapshot().messages.empty());
  EXPECT_EQ(logs_.count("[chat] the saved conversation could not be read ("), 1);
  EXPECT_EQ(::zv::test::slurp(file_.string() + ".damaged-1700000000"), damaged);
  line("A", "fresh");
  ASSERT_TRUE(h->save().ok());
  EXPECT_EQ(decodeHistory(::zv::test::slurp(file_))->messages.size(), 1u);
}

TEST_F(HistoryTest, ABurstOfChangesGivesOneDelayedSave) {
  auto h = open(file_);
  h->start();
  // Each line fires the change hook, yet the first call sets the pending flag and the others, like
  // the explicit schedule() below, return at once.
  for (int i = 0; i < 10; ++i) line("A", std::to_string(i));
  unread_.markRead("A", clock_.now());
  h->schedule();
  auto delayed = background_.takeDelayed();
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed[0].delay, History::kDebounce);
  EXPECT_FALSE(fs::exists(file_));
  delayed[0].fn();
  EXPECT_EQ(decodeHistory(::zv::test::slurp(file_))->messages.size(), 10u);
  line("A", "later");  // after the save ran, a change asks for the next one
  EXPECT_EQ(background_.takeDelayed().size(), 1u);
}

TEST_F(HistoryTest, ASaveThatFindsItsChangesWrittenDoesNotWriteAgain) {
  auto h = open(file_);
  line("A", "x");
  ASSERT_TRUE(h->save().ok());
  // With the file removed, its absence after the next save proves that nothing was written.
  fs::remove(file_);
  ASSERT_TRUE(h->save().ok());
  EXPECT_FALSE(fs::exists(file_));
  // A read mark raises only the version of the marks, and that alone must be enough for a new
  // write.
  unread_.markRead("A", clock_.now());
  ASSERT_TRUE(h->save().ok());
  EXPECT_TRUE(fs::exists(file_));
}

// A save reuses the text of lines it wrote before: each file must still be the conversation as
// it is at that save, after lines are inserted before others, changed, trimmed or restored.
TEST_F(HistoryTest, EverySaveWritesTheConversationAsItIsThen) {
  // Room for three lines, so that the fourth push trims one.
  State small(clock_, 3);
  History h(History::Options{.path = file_.string(),
                             .state = small,
                             .unread = unread_,
                             .background = background_,
                             .clock = clock_,
                             .log = logs_.log()});
  auto push = [&](std::string id, int secondsAgo) {
    small.PushMessage(MessageEntry{.when = clock_.now() - seconds(secondsAgo),
                                   .direction = "peer",
                                   .text = "line " + id,
                                   .peer = "A",
                                   .id = std::move(id)});
  };
  // By time the order is L1, L2, then L1, L3, L2 once the line from 7 seconds ago slips in. L4
  // makes four, so L1 goes and L3, L2, L4 remain. The restore then replaces these with lines read
  // from the file, which must not be paired with stale cached text.
  const std::vector<std::pair<std::string, std::function<void()>>> steps{
      {"first lines",
       [&] {
         push("L1", 10);
         push("L2", 5);
       }},
      {"a line placed before a saved one", [&] { push("L3", 7); }},
      {"a saved line changed", [&] { small.SetVia("L2", "relayed via r1"); }},
      {"the oldest trimmed", [&] { push("L4", 0); }},
      {"a changed line changed again", [&] { small.SetVia("L2", "direct"); }},
      {"restored from the file",
       [&] { small.Restore(decodeHistory(::zv::test::slurp(file_))->messages); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    ASSERT_TRUE(h.save().ok());
    // encodeHistory() works without the cache, so a reused text that no longer fits its line shows
    // up as a difference.
    EXPECT_EQ(::zv::test::slurp(file_), encodeHistory(small.Snapshot().messages, {}));
  }
  EXPECT_NE(::zv::test::slurp(file_).find("\"via\": \"direct\""), std::string::npos);
}

TEST_F(HistoryTest, AFailedSaveIsLoggedAndTriedAgainUntilItWorks) {
  // A plain file in the folder's place makes every open below it fail, whatever the user's rights,
  // so this works for root too.
  const fs::path blocked = scratch_.path() / "blocked";
  ::zv::test::writeFile(blocked, "a file where the folder should be");
  auto h = open(blocked / "chat-history.json");
  h->start();  // the write check fails, start-up goes on
  EXPECT_EQ(logs_.count("[chat] this conversation CANNOT be saved to"), 1);

  line("A", "kept in memory");
  background_.takeDelayed();  // the debounced save: run it by hand below
  EXPECT_FALSE(h->save().ok());
  // The second failure only doubles the next wait again, from 10 s to 20 s; it finds a retry
  // waiting and neither logs nor queues another.
  EXPECT_FALSE(h->save().ok());
  auto retry = background_.takeDelayed();
  ASSERT_EQ(retry.size(), 1u);  // one retry waits, however many saves failed
  EXPECT_EQ(retry[0].delay, History::kFirstRetry);
  EXPECT_EQ(logs_.count("[chat] could not save the conversation ("), 1);

  retry[0].fn();  // still failing: the next retry waits longer
  retry = background_.takeDelayed();
  ASSERT_EQ(retry.size(), 1u);
  // Two earlier failures have raised the wait to 20 s.
  EXPECT_GT(retry[0].delay, History::kFirstRetry);

  // The folder itself does not exist at this point, so the write has to create it for the retry to
  // succeed.
  fs::remove(blocked);
  retry[0].fn();
  EXPECT_EQ(decodeHistory(::zv::test::slurp(blocked / "chat-history.json"))->messages.size(), 1u);
  EXPECT_EQ(logs_.count("[chat] the conversation is saved to"), 1);
  EXPECT_TRUE(background_.takeDelayed().empty());
}

TEST(Unread, CountsReceivedAndErrorLinesAfterTheMark) {
  ManualClock clock(fromUnixSeconds(1'700'000'000));
  State state(clock);
  Unread unread;
  // The last argument is in seconds after the base time, the same scale as the marks set below.
  auto add = [&](const char* peer, const char* dir, int at) {
    state.PushMessage(
        MessageEntry{.when = fromUnixSeconds(1'700'000'000 + at), .direction = dir, .peer = peer});
  };
  add("A", "peer", 0);
  add("A", "err", 1);
  add("A", "me", 2);
  add("B", "peer", 3);
  auto count = [&](const char* peer) {
    return countUnread(state.Snapshot(), peer, unread.lastRead(peer));
  };
  EXPECT_EQ(count("A"), 2u);  // no mark yet: every line that is not own
  EXPECT_EQ(count(""), 0u);
  EXPECT_FALSE(unread.markRead("", clock.now()));
  ASSERT_TRUE(unread.markRead("A", fromUnixSeconds(1'700'000'000 + 5)));
  EXPECT_EQ(count("A"), 0u);
  add("A", "peer", 4);  // arrived later, but stamped before the mark
  add("A", "peer", 6);
  EXPECT_EQ(count("A"), 1u);
  // B has no mark, so A's mark leaves its count alone.
  EXPECT_EQ(count("B"), 1u);
}

}  // namespace
}  // namespace zv::chat
