/*
 * Tests the run log from single functions up to the whole set-up: component names, entry JSON, the
 * event logger, the terminal writer, the file store, the uploader and the process-wide start and
 * close. Entries are observed through a Capture sink, through files in scratch folders, or through
 * a local HTTP Endpoint that records its posts. The role alias, the default logger and the
 * reporter's logger are process-wide and outlast a test, so a test that depends on one sets it
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/http/server.h"
#include "core/logcenter/entry.h"
#include "core/logcenter/events.h"
#include "core/logcenter/reporter.h"
#include "core/logcenter/setup.h"
#include "core/logcenter/store.h"
#include "tests/support/files.h"

namespace zv::logcenter {
namespace {

namespace fs = std::filesystem;

// Collects the entries a sink receives.
struct Capture final : Appender {
  // Guards got during Append. The tests read got without it, because their sinks run on the test's
  // own thread.
  std::mutex mu;
  std::vector<Entry> got;
  Status Append(const Entry& e) override {
    std::lock_guard lk(mu);
    got.push_back(e);
    return {};
  }
};

using zv::test::ScratchDir;

// A file that cannot be opened gives an empty list, so the callers' checks on the number of lines
// also catch a missing file.
std::vector<std::string> readLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Component and peer id stay empty, which lets a test see whether something further on fills them
// in. The time is fixed so that the JSON can be compared as text.
Entry entry(std::string session, std::string message) {
  Entry e;
  e.time = "2026-01-02T03:04:05+01:00";
  e.sessionId = std::move(session);
  e.event = "test.event";
  e.message = std::move(message);
  return e;
}

TEST(Components, FollowTheRoleAliasAndScope) {
  SetRoleAlias("listener", "zarvane");
  struct Case {
    std::string role, scope, want;
  };
  // The second case shows that blanks are trimmed before the alias is looked up; the third and
  // fourth show that an empty part leaves no stray dot behind.
  const Case cases[] = {
      {"listener", "dir", "halvik.zarvane.dir"},
      {" listener ", "runtime", "halvik.zarvane.runtime"},
      {"", "", "halvik"},
      {"", "chat", "halvik.chat"},
      {"dialer", "", "halvik.dialer"},
  };
  for (const auto& c : cases) EXPECT_EQ(ComponentFor(c.role, c.scope), c.want) << c.role;
}

TEST(Entry, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  Entry e = entry("s1", "a <b> & c");
  e.component = "halvik.zarvane";
  EXPECT_EQ(marshalEntry(e),
            R"({"time":"2026-01-02T03:04:05+01:00","session_id":"s1","component":"halvik.zarvane",)"
            R"("event":"test.event","message":"a \u003cb\u003e \u0026 c"})");
  e.peerId = "12D3";
  // Given with "z" first on purpose: Data is a sorted map, so "a" leads in the JSON.
  e.data = {{"z", 1}, {"a", "x"}};
  auto j = toJson(e);
  EXPECT_EQ(json::Marshal(j["data"]), R"({"a":"x","z":1})");
  auto back = parseEntry(marshalEntry(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peerId, "12D3");
  EXPECT_EQ(back->data.at("z"), 1);
}

TEST(EventLogger, RecordsNothingWithoutADefaultLoggerOrSessionId) {
  SetRoleAlias("listener", "zarvane");
  auto sink = std::make_shared<Capture>();
  // Two ways to record nothing: first no default logger at all, then a logger that has a sink but
  // an empty session id.
  SetDefaultEventLogger(nullptr);
  LogRole("listener", "dir", "get.completed", "m");
  SetDefaultEventLogger(std::make_shared<EventLogger>("", sink));
  LogRole("listener", "dir", "get.completed", "m");
  EXPECT_TRUE(sink->got.empty());
  SetDefaultEventLogger(std::make_shared<EventLogger>("s1", sink));
  Data data{{"k", "v"}};
  LogRole("listener", "dir", " get.completed ", " done ", data);
  // Clears the process-wide logger, so that events from later tests do not land in this sink.
  SetDefaultEventLogger(nullptr);
  ASSERT_EQ(sink->got.size(), 1u);
  EXPECT_EQ(sink->got[0].component, "halvik.zarvane.dir");
  EXPECT_EQ(sink->got[0].event, "get.completed");
  EXPECT_EQ(sink->got[0].message, "done");
  EXPECT_EQ(sink->got[0].data, data);
  EXPECT_FALSE(sink->got[0].time.empty());
}

TEST(TerminalWriter, MakesOneEntryPerFinishedLine) {
  auto sink = std::make_shared<Capture>();
  // The event name is left empty, which makes the writer use "terminal.line".
  TerminalWriter w(sink, "s1", "halvik.zarvane", "", "", "stdlog", {{"role", "zarvane"}});
  w.Write("a\r\n\r\n");
  w.Write("2026/01/02 03:04:05.000001 first\ncontinued\npart");
  // Two writes give three entries: "a", the dated line and "continued". The blank line in the
  // first write gives none, and "part" waits because it has no line feed yet.
  ASSERT_EQ(sink->got.size(), 3u);
  EXPECT_EQ(sink->got[0].message, "a");
  EXPECT_EQ(sink->got[0].event, "terminal.line");
  EXPECT_EQ(sink->got[0].data.at("stream"), "stdlog");
  EXPECT_EQ(sink->got[0].data.at("role"), "zarvane");
  EXPECT_EQ(sink->got[1].message, "2026/01/02 03:04:05.000001 first");
  EXPECT_EQ(sink->got[2].message, "continued");
  // The peer id changes while "part" is pending, and the entry made by Close() carries the new
  // one.
  w.UpdateContext("halvik.zarvane", "12D3", {});
  w.Close();
  ASSERT_EQ(sink->got.size(), 4u);
  EXPECT_EQ(sink->got[3].message, "part");
  EXPECT_EQ(sink->got[3].peerId, "12D3");
  w.Close();  // nothing pending: nothing more
  EXPECT_EQ(sink->got.size(), 4u);
}

TEST(SessionID, HasRoleDateTimeAndRandomHex) {
  std::regex form(R"(listener-\d{8}-\d{6}-[0-9a-f]{12})");
  // Blanks and hyphens are stripped from both ends, leaving "listener". Six random bytes give the
  // twelve hex digits in the pattern.
  std::string id = NewSessionID(" -listener- ");
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  // Both ids may carry the same second, so it is the random part that tells them apart.
  EXPECT_NE(id, NewSessionID("listener"));
  // Nothing is left of "--" after stripping, so the word "session" takes the role's place.
  EXPECT_TRUE(NewSessionID("--").starts_with("session-"));
}

TEST(Store, WritesOneJsonLinePerEntryPerSession) {
  ScratchDir dir("logcenter");
  Store store((dir.path() / "logcenter").string());
  // Append passes over an entry with a blank session and still reports success, whereas
  // AppendBatch below files one under "unknown-session".
  EXPECT_TRUE(store.Append(entry(" ", "blank")));  // skipped
  EXPECT_TRUE(store.Append(entry("zarvane-1:a b", "one")));
  EXPECT_TRUE(store.Append(entry("zarvane-1:a b", "two")));
  EXPECT_TRUE(store.AppendBatch({entry("", "batch")}));
  ASSERT_TRUE(store.Close());
  // The colon and the blank of the session id become underscores in the file name, while the
  // hyphen stays.
  auto lines = readLines(dir.path() / "logcenter" / "zarvane-1_a_b.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parseEntry(lines[1])->message, "two");
  EXPECT_EQ(readLines(dir.path() / "logcenter" / "unknown-session.jsonl").size(), 1u);
  // Reading still works after Close() and takes the original session id, not the file name. A
  // limit of 0 returns both entries.
  EXPECT_EQ(store.Recent("zarvane-1:a b", 0)->size(), 2u);
  EXPECT_EQ(store.Meta("zarvane-1:a b")->structuredEntryCount, 2);
  // Ten separators between eleven letters each turn into one underscore, and the outer blanks are
  // trimmed first.
  EXPECT_EQ(Store::FileID(R"( a\b/c:d*e?f"g<h>i|j k )"), "a_b_c_d_e_f_g_h_i_j_k");
}

TEST(Store, KeepsItsFolderWithinThePartAndTotalSizes) {
  ScratchDir dir("logcenter");
  const fs::path base = dir.path() / "logcenter";
  fs::create_directories(base);
  // Two earlier runs' files, the older one first to go.
  std::ofstream(base / "old-run.jsonl") << std::string(3000, 'o') << "\n";
  // The modification time is set back by two hours, which makes this file the older one without
  // any waiting.
  fs::last_write_time(base / "old-run.jsonl",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  std::ofstream(base / "recent-run.jsonl") << std::string(1000, 'r') << "\n";
  // The two earlier files take 3001 and 1001 bytes, about 4000 of the 6000 allowed, so the live
  // session soon needs room that only removing a file can give.
  Store store(base.string(), {.partSize = 2000, .keepParts = 2, .totalSize = 6000});
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(store.Append(entry("live", "line " + std::to_string(i))));
    // An entry here is roughly 110 bytes of JSON, so the twenty between two flushes come to a
    // little over the part size of 2000. All 400 make more than 40000 bytes, far past the total.
    if (i % 20 == 0) {
      ASSERT_TRUE(store.Flush());
    }
  }
  const auto closed = store.Close();
  ASSERT_TRUE(closed) << closed.error().text;
  std::uintmax_t total = 0;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base)) {
    total += fs::file_size(e.path());
    names.push_back(e.path().filename().string());
    if (e.path().filename().string().starts_with("live")) {
      EXPECT_LE(fs::file_size(e.path()), 2000u + 4096u) << e.path();  // a part is one flush over
    }
  }
  std::sort(names.begin(), names.end());
  // The allowance on top of the total is one part of 2000 bytes plus one flush, taken as 4096,
  // since sizes can run over between two checks.
  EXPECT_LE(total, 6000u + 2000u + 4096u);
  EXPECT_FALSE(fs::exists(base / "old-run.jsonl"));
  EXPECT_TRUE(fs::exists(base / "live.jsonl"));
  // At most the two newest parts of the live session are kept.
  int parts = 0;
  // The trailing dot in the prefix counts the rolled parts and leaves out the current file,
  // live.jsonl.
  for (const auto& n : names) parts += n.starts_with("live.jsonl.") ? 1 : 0;
  EXPECT_LE(parts, 2);
  EXPECT_GE(parts, 1);
}

// A write failure used to stick to the session for the rest of the run.
TEST(Store, RecoversFromAWriteErrorOnTheNextAppend) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir("logcenter");
  fs::path file = dir.path() / "s1.jsonl";
  // Writes to /dev/full fail with "no space left", so the link makes the session's file fail
  // without filling a disk.
  fs::create_symlink("/dev/full", file);
  Store store(dir.path().string());
  // Append succeeds because the entry is only buffered; the failure shows at Flush.
  ASSERT_TRUE(store.Append(entry("s1", "lost")));
  EXPECT_FALSE(store.Flush());
  // Removes the link only. The next append must open a regular file under the same name.
  fs::remove(file);
  ASSERT_TRUE(store.Append(entry("s1", "kept")));
  ASSERT_TRUE(store.Flush());
  auto lines = readLines(file);
  // The entry from the failed flush is not written again, so only "kept" is in the file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parseEntry(lines[0])->message, "kept");
}

// Like entry(), but with the time, event and component open to choice. The message is derived from
// the time, so entries with different times differ in text too.
Entry at(std::string session, std::string time, std::string event,
         std::string component = "halvik.zarvane.dir") {
  Entry e;
  e.time = std::move(time);
  e.sessionId = std::move(session);
  e.component = std::move(component);
  e.event = std::move(event);
  e.message = "m " + e.time;
  return e;
}

TEST(StoreRead, FindsWhatWasJustAppendedAndRereadsAFileCutShort) {
  ScratchDir dir("logcenter");
  Store store(dir.path().string());
  ASSERT_TRUE(store.Append(at("s1", "2026-01-01T00:00:01Z", "a")));
  ASSERT_TRUE(store.Append(at("s1", "2026-01-01T00:00:03Z", "b")));
  // Appended last but earlier in time than "b", so the reads below can tell file order from time
  // order.
  ASSERT_TRUE(store.Append(at("s1", "2026-01-01T00:00:02Z", "c")));
  auto recent = store.Recent("s1", 2);  // flushed before reading
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  // Recent gives the last two as they were appended: "b", then "c", although "c" has the earlier
  // time.
  EXPECT_EQ((*recent)[0].event, "b");
  EXPECT_EQ((*recent)[1].event, "c");
  // A page of 2 after skipping 1. By time the order is a, c, b, so the page holds "c" and "b"
  // while the total stays 3. The order word is accepted in capitals.
  auto page = store.Session("s1", 2, 1, "ASC");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second, 3);
  ASSERT_EQ(page->first.size(), 2u);
  EXPECT_EQ(page->first[0].event, "c");
  // An offset beyond the three entries gives an empty page, not an error.
  EXPECT_TRUE(store.Session("s1", 0, 5, "asc")->first.empty());

  // Cut short from outside: read again from the start.
  std::string path = (dir.path() / "s1.jsonl").string();
  auto lines = readLines(path);
  {
    // Rewrites the file with its first line only, so it is now shorter than what the store has
    // already read.
    std::ofstream out(path, std::ios::trunc);
    out << lines[0] << "\n";
  }
  auto again = store.Recent("s1", 0);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].event, "a");
}

TEST(StoreRead, ListsSessionsOfEarlierRunsAndSearches) {
  ScratchDir dir("logcenter");
  {
    std::ofstream old(dir.path() / "old-run.jsonl");
    // The second line is not JSON. It is passed over when the entries are counted, which is why
    // old-run has one entry below.
    old << marshalEntry(at("old-run", "2025-01-01T00:00:00Z", "get.completed")) << "\nnot json\n";
  }
  Store store(dir.path().string());
  Entry withData = at("s2", "2026-01-01T00:00:00Z", "put.completed");
  withData.data = {{"file", "report.pdf"}, {"size", 42}};
  ASSERT_TRUE(store.Append(withData));
  ASSERT_TRUE(store.Append(at("s2", "2026-01-01T00:00:01Z", "terminal.line", "halvik.zarvane")));
  auto sessions = store.Sessions(0);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].sessionId, "s2");  // latest activity first
  // Only the entry whose event is "terminal.line" counts here; the other one of s2 is structured.
  EXPECT_EQ((*sessions)[0].terminalEntryCount, 1);
  EXPECT_EQ((*sessions)[1].sessionId, "old-run");
  EXPECT_EQ((*sessions)[1].entryCount, 1);

  struct Case {
    SearchOptions opts;
    int64_t total;
    size_t returned;
  };
  // The query ignores case, "completed" matches as part of an event name in both sessions, and the
  // number 42 is matched as text, so "4" finds it and "7" does not. In the last case the total
  // stays 2 though the offset leaves nothing to return.
  const Case cases[] = {
      {{.query = "REPORT"}, 1, 1},
      {{.event = "completed"}, 2, 2},
      {{.dataKey = "size", .dataValue = "4"}, 1, 1},
      {{.dataKey = "size", .dataValue = "7"}, 0, 0},
      {{.dataValue = "report"}, 1, 1},
      {{.sessionId = "old-run"}, 1, 1},
      {{.event = "completed", .offset = 5}, 2, 0},
  };
  for (const auto& c : cases) {
    auto r = store.Search(c.opts);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, c.total) << c.opts.query << c.opts.event << c.opts.dataKey;
    EXPECT_EQ(r->first.size(), c.returned) << c.opts.query << c.opts.event << c.opts.dataKey;
  }
  auto hit = store.Search({.query = "report"});
  // Searching from the back with position 0 tests for a prefix. A search hit leads with
  // session_id, unlike a plain Entry, whose JSON starts with time.
  EXPECT_EQ(json::Marshal(toJson(hit->first[0])).rfind(R"({"session_id":"s2","time":)", 0), 0u);
}

TEST(StoreRead, SummaryListsAtMostEightNamesAndOrdersTies) {
  ScratchDir dir("logcenter");
  Store store(dir.path().string());
  // Entry i gets event e(9-i) and a scope of its own, so ten names appear once each, in falling
  // order while time rises.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        store.Append(at("s1", "2026-01-01T00:00:0" + std::to_string(i) + "Z",
                        "e" + std::to_string(9 - i), "halvik.zarvane.scope" + std::to_string(i))));
  }
  // A second e5, after the one from i = 4, gives it a count of 2 and brings the entries to 11.
  ASSERT_TRUE(store.Append(at("s1", "2026-01-01T00:00:10Z", "e5")));
  auto sum = store.Summarize(0);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->totalSessions, 1);
  EXPECT_EQ(sum->totalEntries, 11);
  // Ten different names were logged and the list stops at eight.
  ASSERT_EQ(sum->events.size(), 8u);
  EXPECT_EQ(sum->events[0].name, "e5");  // the most frequent first
  EXPECT_EQ(sum->events[1].name, "e0");  // then ties by name
  EXPECT_EQ(sum->events[2].name, "e1");
  // The eleven entries have eleven different components but share the role part "zarvane", so they
  // make one role.
  ASSERT_EQ(sum->roles.size(), 1u);
  EXPECT_EQ(sum->roles[0].count, 11);
  EXPECT_EQ(sum->firstTime, "2026-01-01T00:00:00Z");
}

TEST(StoreRead, BundleWithALargerTailThanTheSessionTakesItAll) {
  ScratchDir dir("logcenter");
  Store store(dir.path().string());
  ASSERT_TRUE(store.Append(at("s1", "2026-01-01T00:00:01Z", "session.started")));
  ASSERT_TRUE(store.Append(at("s1", "2026-01-01T00:00:02Z", "terminal.line")));
  ASSERT_TRUE(store.Append(at("s1", "2026-01-01T00:00:03Z", "get.completed")));
  // The tail of 5 exceeds the three entries, so it comes back as 3 with offset 0. An empty order
  // word is reported as "desc".
  auto b = store.Bundle("s1", 0, 0, "", 5, {" GET.completed", "get.completed", ""}, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->entries.size(), 3u);
  EXPECT_EQ(b->offset, 0);
  EXPECT_EQ(b->tail, 3);
  EXPECT_FALSE(b->hasMore);
  EXPECT_EQ(b->order, "desc");
  EXPECT_EQ(b->structuredEntryCount, 2);
  EXPECT_EQ(b->terminalEntryCount, 1);
  // The names are trimmed, the empty one is dropped, and the second is a repeat when case is
  // ignored. The first spelling is the one kept.
  EXPECT_EQ(b->requestedEvents, std::vector<std::string>{"GET.completed"});
  ASSERT_EQ(b->eventHits.count("GET.completed"), 1u);
  // One entry of three from offset 0: more remain, and the next page starts at 1.
  auto page = store.Bundle("s1", 1, 0, "asc", 0, {}, 0);
  EXPECT_TRUE(page->hasMore);
  EXPECT_EQ(page->nextOffset, 1);
  auto j = toJson(*page);
  EXPECT_EQ(j["next_offset"], 1);
  // No events were asked for, so the key is left out of the JSON altogether.
  EXPECT_FALSE(j.contains("event_hits"));
  // A blank session id gives an empty bundle, not an error.
  EXPECT_TRUE(store.Bundle(" ", 0, 0, "", 0, {}, 0)->sessionId.empty());
}

// A local log endpoint that records what it receives and answers as told.
struct Endpoint {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> posts;  // path, body
  int batchStatus = 200;
  int entryStatus = 200;
  ContextPtr ctx = Context::root();
  std::string base;
  std::thread thread;

  Endpoint() {
    // Port 0 lets the system pick a free port. The address must be read before the listener is
    // moved into the thread.
    auto l = http::Listener::bind("127.0.0.1:0");
    base = "http://" + l->addr();
    thread = std::thread([this, l = std::move(*l)]() mutable {
      (void)http::serve(ctx, std::move(l), [this](const http::Request& r, http::Response& w) {
        std::lock_guard lk(mu);
        posts.emplace_back(r.path, r.body);
        // Batches and single entries come in on different paths, so a test can refuse the one and
        // accept the other.
        w.status = r.path == "/logcenter/logs" ? batchStatus : entryStatus;
      });
    });
  }
  ~Endpoint() {
    // Cancelling makes the server return. Without the join, destroying a running std::thread would
    // end the process.
    ctx->cancel();
    thread.join();
  }
  void answer(int batch, int single) {
    std::lock_guard lk(mu);
    batchStatus = batch;
    entryStatus = single;
  }
  // Empties the list as it returns it, so a second call gives only what arrived since.
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lk(mu);
    return std::exchange(posts, {});
  }
};

// Lines from the reporter's logger, kept for the whole process: a test clears the list before
// counting.
std::vector<std::string> logged;
std::mutex loggedMu;

// The test endpoint answers at once, but one exchange can take seconds on a busy machine or
// in a sanitized build; these tests are about what is sent, not about the time-out.
Reporter::Options patient() {
  Reporter::Options o;
  o.timeout = std::chrono::seconds(20);
  return o;
}

Reporter::Options slowTicks() {
  Reporter::Options o = patient();
  o.interval = std::chrono::hours(1);  // only full batches and Close() send
  return o;
}

TEST(Reporter, NeedsABaseAndCompletesItsAddresses) {
  // Nothing is left of either base once blanks and slashes are trimmed, so no reporter is made.
  EXPECT_EQ(Reporter::New("  ", "c", "p"), nullptr);
  EXPECT_EQ(Reporter::New("//", "c", "p"), nullptr);
  auto r = Reporter::New(" http://x:1/// ", "c", "p");
  ASSERT_NE(r, nullptr);
  // The trailing slashes are gone before the path is added, so there is exactly one between host
  // and path.
  EXPECT_EQ(r->batchURL(), "http://x:1/logcenter/logs");
  EXPECT_EQ(r->entryURL(), "http://x:1/logcenter/log");
}

TEST(Reporter, SendsFullBatchesAtOnceAndTheRestOnClose) {
  Endpoint ep;
  auto r = Reporter::New(ep.base, "halvik.zarvane", "12D3", slowTicks());
  r->LogEntry(entry("", "no session"));  // neither queued nor counted
  for (int i = 0; i < 100; ++i) r->LogEntry(entry("s1", std::to_string(i)));
  // The full batch leaves without waiting for a tick; Close() sends the rest.
  for (int i = 0; i < 1000; ++i) {
    {
      // Polls for up to five seconds (1000 times 5 ms). The lock is given up before each sleep so
      // that the handler can record the post.
      std::lock_guard lk(ep.mu);
      if (!ep.posts.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r->Close();
  auto posts = ep.take();
  ASSERT_EQ(posts.size(), 2u);
  auto first = json::Parse(posts[0].second);
  auto second = json::Parse(posts[1].second);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(posts[0].first, "/logcenter/logs");
  // A batch is 64 entries by default, so 100 entries split into 64 and 36.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(second->size(), 36u);
  EXPECT_EQ((*first)[0]["message"], "0");
  // The entries were queued without component and peer id; the reporter fills in those it was
  // created with.
  EXPECT_EQ((*first)[0]["component"], "halvik.zarvane");
  EXPECT_EQ((*first)[0]["peer_id"], "12D3");
  // Index 35 of the second batch is entry 64 + 35 = 99, so the order held across the two posts.
  EXPECT_EQ((*second)[35]["message"], "99");
  EXPECT_EQ(r->DroppedEntries(), 0u);
}

TEST(Reporter, SendsOnTheTickWithoutAFullBatch) {
  Endpoint ep;
  Reporter::Options o = patient();
  o.interval = std::chrono::milliseconds(20);
  auto r = Reporter::New(ep.base, "c", "", o);
  r->LogEntry(entry("s1", "only"));
  // Waits up to five seconds, 500 rounds of 10 ms, against a tick of 20 ms. take() discards the
  // post it finds, which is fine because only its arrival matters.
  for (int i = 0; i < 500 && ep.take().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (i == 499) FAIL() << "the tick never sent the batch";
  }
}

TEST(Reporter, FallsBackToOnePostPerEntryOn404And405) {
  for (int status : {404, 405}) {
    Endpoint ep;
    ep.answer(status, 200);
    Reporter::SetLogger([](std::string_view l) {
      std::lock_guard lk(loggedMu);
      logged.emplace_back(l);
    });
    logged.clear();
    auto r = Reporter::New(ep.base, "c", "", slowTicks());
    for (int i = 0; i < 3; ++i) r->LogEntry(entry("s1", std::to_string(i)));
    r->Close();
    auto posts = ep.take();
    // One refused batch, then its three entries posted singly and in order.
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[0].first, "/logcenter/logs");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(posts[i + 1].first, "/logcenter/log");
      auto one = json::Parse(posts[i + 1].second);
      ASSERT_TRUE(one && one->is_object());
      EXPECT_EQ((*one)["message"], std::to_string(i));
    }
    // The entries got through in the end, so nothing is counted as dropped and no failure is
    // logged.
    EXPECT_EQ(r->DroppedEntries(), 0u);
    std::lock_guard lk(loggedMu);
    EXPECT_TRUE(logged.empty());
  }
}

TEST(Reporter, CountsRefusedBatchesAndLogsFailureAndRecoveryOnce) {
  Endpoint ep;
  ep.answer(500, 200);
  Reporter::SetLogger([](std::string_view l) {
    std::lock_guard lk(loggedMu);
    logged.emplace_back(l);
  });
  logged.clear();
  Reporter::Options o = slowTicks();
  // With batches of 2, the four entries below make two posts, and both are answered with 500.
  o.batchSize = 2;
  auto r = Reporter::New(ep.base, "c", "", o);
  for (int i = 0; i < 4; ++i) r->LogEntry(entry("s1", "x"));  // two refused batches
  // Waits until both refusals are counted. Changing the answer sooner could let the second batch
  // through and spoil the count of 4.
  for (int i = 0; i < 500 && r->DroppedEntries() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r->DroppedEntries(), 4u);
  ep.answer(200, 200);
  r->LogEntry(entry("s1", "y"));
  r->LogEntry(entry("s1", "y"));
  r->Close();
  std::lock_guard lk(loggedMu);
  // Two failed batches give a single failure line, and the first success after them gives a single
  // recovery line.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "[logcenter] uploads to " + ep.base +
                           "/logcenter/logs are failing; entries will be dropped until it "
                           "recovers: log center returned status 500");
  EXPECT_EQ(logged[1],
            "[logcenter] uploads to " + ep.base + "/logcenter/logs are getting through again");
}

TEST(Setup, StartsWithSessionStartedAndCarriesThePeerIdOnceReporting) {
  ScratchDir dir("logcenter");
  // Folder, version, output hook and reporter options are all in place before InitLocal, which
  // already writes the first entry and hands out the terminal writer.
  SetBaseDir((dir.path() / "logcenter").string());
  SetAppVersion("v0.1.20260102030405");
  std::shared_ptr<TerminalWriter> terminal;
  SetOutputHook([&](std::shared_ptr<TerminalWriter> t) { terminal = std::move(t); });
  Endpoint ep;
  // With an hour between ticks and few entries, the upload happens in one post at Close(), which
  // makes it easy to check.
  SetReporterOptions(slowTicks());

  InitLocal("zarvane");
  ASSERT_NE(terminal, nullptr);
  terminal->Write("2026/01/02 03:04:05.000000 === halvik started ===\n");
  // An empty base leaves reporting off but still records a "reporting.updated" entry, the third
  // line of the file.
  EnableReporting("", "12D3");
  EXPECT_FALSE(ReportingEnabled());
  EnableReporting(ep.base + "/", "12D3");
  EXPECT_TRUE(ReportingEnabled());
  terminal->Write("after reporting\n");
  std::string session = SessionID();
  // A second reference, because Close() calls the hook with null and so resets terminal.
  auto t = terminal;
  ASSERT_TRUE(Close());
  EXPECT_EQ(terminal, nullptr);
  t->Write("after close\n");  // the writer's sink is gone from the default logger only

  auto lines = readLines(dir.path() / "logcenter" / (session + ".jsonl"));
  // At least five, since closing may add entries after the ones checked here.
  ASSERT_GE(lines.size(), 5u);
  auto first = parseEntry(lines[0]);
  EXPECT_EQ(first->event, "session.started");
  EXPECT_EQ(first->component, "halvik.zarvane.runtime");
  EXPECT_EQ(first->data.at("app_version"), "v0.1.20260102030405");
  EXPECT_EQ(parseEntry(lines[1])->event, "terminal.line");
  auto off = parseEntry(lines[2]);
  EXPECT_EQ(off->event, "reporting.updated");
  EXPECT_EQ(off->data.at("enabled"), false);
  auto on = parseEntry(lines[3]);
  EXPECT_EQ(on->data.at("enabled"), true);
  // The base is recorded as it was given, with its trailing slash.
  EXPECT_EQ(on->data.at("upload_base"), ep.base + "/");
  auto after = parseEntry(lines[4]);
  EXPECT_EQ(after->message, "after reporting");
  EXPECT_EQ(after->peerId, "12D3");

  // Only what came after reporting was switched on went up.
  auto posts = ep.take();
  ASSERT_EQ(posts.size(), 1u);
  auto batch = json::Parse(posts[0].second);
  // The switching-on entry itself is uploaded along with the line after it; the three earlier ones
  // are in the file only.
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0]["event"], "reporting.updated");
  EXPECT_EQ((*batch)[1]["message"], "after reporting");
}

}  // namespace
}  // namespace zv::logcenter
