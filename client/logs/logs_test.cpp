/*
 * Checks the run log files and the libp2p log bridge by their results: file names and contents in
 * a scratch folder, formatted text, and lines in the process log tail. The rotation tests use part
 * sizes of a few bytes, so that short writes reach the limit. The bridge tests share one
 * process-wide switch, so each begins with installLibp2pLogging(false) and turns the switch off at
 * its end. Those that count lines first take the tail's next number and then read only what came
 * after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "client/logs/libp2p_log.h"
#include "client/logs/rotating_log.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "tests/support/files.h"

namespace zv::logs {
namespace {

namespace fs = std::filesystem;

// A scratch folder, with helpers to list and fill it.
struct TempDir : zv::test::ScratchDir {
  TempDir() : ScratchDir("listener") {}
  std::set<std::string> names() const {
    // A set, so the order in which the folder is walked does not matter when names are compared.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path())) out.insert(e.path().filename().string());
    return out;
  }
  void touch(const std::string& name, std::string_view body = "x") const {
    // The stream is a temporary, so the file is flushed and closed when the statement ends.
    std::ofstream(path() / name) << body;
  }
};

using zv::test::slurp;

TEST(PartPath, PutsTheNumberBeforeTheExtension) {
  EXPECT_EQ(partPath("logs/halvik_zarvane_20260102-030405.log", 3),
            "logs/halvik_zarvane_20260102-030405.3.log");
  EXPECT_EQ(partPath("logs/noext", 1), "logs/noext.1");
  // The only dot is in the folder name, so the number goes at the end and does not split "a.d".
  EXPECT_EQ(partPath("a.d/noext", 2), "a.d/noext.2");
}

TEST(RunKeyOf, MapsAFileAndItsPartsToOneKey) {
  struct Case {
    std::string name, key;
  };
  // Only a final piece made of digits is taken as a part number, so "x" stays in the key. A name
  // that does not end in ".log" keeps its whole ending, since "bak" is not a number either.
  const Case cases[] = {
      {"halvik_zarvane_20260102-030405.log", "halvik_zarvane_20260102-030405"},
      {"halvik_zarvane_20260102-030405.12.log", "halvik_zarvane_20260102-030405"},
      {"halvik_zarvane_20260102-030405.x.log", "halvik_zarvane_20260102-030405.x"},
      {"halvik_zarvane_20260102-030405.log.bak", "halvik_zarvane_20260102-030405.log.bak"},
  };
  for (const auto& c : cases) EXPECT_EQ(runKeyOf(c.name), c.key) << c.name;
}

TEST(RotatingLog, RotatesBeforeAWriteThatWouldPassThePartSize) {
  TempDir dir;
  std::string live = (dir.path() / "halvik_zarvane_1.log").string();
  auto log = RotatingLog::Open(live, {.partSize = 10, .keepParts = 4});
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Write("123456789"));  // 9 bytes: one short of the limit
  ASSERT_TRUE((*log)->Write("ab"));         // would make 11: rotate first
  EXPECT_EQ(slurp(dir.path() / "halvik_zarvane_1.1.log"), "123456789");
  // After the rotation the live file holds only the write that caused it.
  EXPECT_EQ(slurp(live), "ab");
  // A single write into an empty file is never split, whatever its size.
  auto big = RotatingLog::Open((dir.path() / "big.log").string(), {.partSize = 4, .keepParts = 4});
  ASSERT_TRUE((*big)->Write("0123456789"));
  EXPECT_EQ(slurp(dir.path() / "big.log"), "0123456789");
  EXPECT_FALSE(fs::exists(dir.path() / "big.1.log"));
}

TEST(RotatingLog, KeepsTheFourNewestPartsAfterTheSixthRotation) {
  TempDir dir;
  std::string live = (dir.path() / "halvik_zarvane_1.log").string();
  auto log = RotatingLog::Open(live, {.partSize = 4, .keepParts = 4});
  ASSERT_TRUE(log);
  // Seven writes of 4 bytes at a part size of 4: the first goes into the empty file, and each of
  // the other six rotates first. Part n therefore holds "abc" followed by n-1, which is why part 3
  // holds "abc2". The fifth rotation removes part 1 and the sixth removes part 2.
  for (int i = 0; i <= 6; ++i) ASSERT_TRUE((*log)->Write("abc" + std::to_string(i)));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"halvik_zarvane_1.log", "halvik_zarvane_1.3.log",
                                                "halvik_zarvane_1.4.log", "halvik_zarvane_1.5.log",
                                                "halvik_zarvane_1.6.log"}));
  EXPECT_EQ(slurp(live), "abc6");
  EXPECT_EQ(slurp(dir.path() / "halvik_zarvane_1.3.log"), "abc2");
}

TEST(RotatingLog, TakesUpAgainAfterItsFileWasLost) {
  TempDir dir;
  fs::create_directories(dir.path() / "sub");
  std::string live = (dir.path() / "sub" / "run.log").string();
  auto log = RotatingLog::Open(live, {.partSize = 4, .keepParts = 4});
  ASSERT_TRUE((*log)->Write("abcd"));
  // The folder disappears: rotation cannot recreate the live file and the write is dropped.
  fs::remove_all(dir.path() / "sub");
  // 4 + 4 bytes pass the limit of 4, so this write rotates. Without the folder both the rename and
  // the reopen fail, and Write reports success for the dropped bytes.
  EXPECT_TRUE((*log)->Write("lost"));
  fs::create_directories(dir.path() / "sub");
  // No file is open at this point, so Write opens the live path itself and finds a size of 0,
  // which means no rotation.
  ASSERT_TRUE((*log)->Write("back"));
  EXPECT_EQ(slurp(live), "back");
}

TEST(PruneOldRunLogs, KeepsTheNewestRunsOfTheNameOnly) {
  TempDir dir;
  for (int i = 10; i < 35; ++i) {  // 25 runs, some with parts
    // Days 10 to 34 are not all real dates; pruning compares the names as text only.
    std::string stamp = "202601" + std::to_string(i) + "-000000";
    dir.touch("halvik_zarvane_" + stamp + ".log");
    // Days 10, 15, 20, 25 and 30 get a part, which must not count as a run of its own.
    if (i % 5 == 0) dir.touch("halvik_zarvane_" + stamp + ".1.log");
  }
  dir.touch("halvik_zarvane_x.log.bak");
  dir.touch("halvik_other_20260101-000000.log");
  dir.touch("notes.txt");
  // The name would sort before every run, so it would be dropped first if folders were counted.
  fs::create_directories(dir.path() / "halvik_zarvane_00000000-000000.log");
  pruneOldRunLogs(dir.path().string(), "zarvane", 20);
  auto names = dir.names();
  // 25 runs less the 20 kept leaves days 10 to 14 to drop, and the part of day 10 goes with its
  // run.
  EXPECT_FALSE(names.count("halvik_zarvane_20260114-000000.log"));
  EXPECT_FALSE(names.count("halvik_zarvane_20260110-000000.1.log"));
  EXPECT_TRUE(names.count("halvik_zarvane_20260115-000000.log"));
  EXPECT_TRUE(names.count("halvik_zarvane_20260115-000000.1.log"));
  EXPECT_TRUE(names.count("halvik_zarvane_20260134-000000.log"));
  EXPECT_TRUE(names.count("halvik_zarvane_x.log.bak"));
  EXPECT_TRUE(names.count("halvik_other_20260101-000000.log"));
  EXPECT_TRUE(names.count("notes.txt"));
  EXPECT_TRUE(names.count("halvik_zarvane_00000000-000000.log"));  // a folder: ignored
  // 20 runs of zarvane, 4 of them with a part, plus the four strangers.
  EXPECT_EQ(names.size(), 20u + 4u + 4u);
}

TEST(Libp2pLogBridge, PassesOnlyErrorsUnlessHolePunchDetailIsOn) {
  installLibp2pLogging(false);
  // The "logger" attribute becomes the subsystem and is left out of the text; "peer" stays with
  // the bridge and is printed before the record's own attributes.
  auto punch = rootLibp2pLogBridge().withAttrs({{"logger", "p2p-holepunch"}, {"peer", "12D3"}});
  auto other = rootLibp2pLogBridge().withAttrs({{"logger", "swarm2"}});
  EXPECT_EQ(punch.system(), "p2p-holepunch");
  EXPECT_FALSE(punch.enabled(LogLevel::kWarn));
  EXPECT_TRUE(punch.enabled(LogLevel::kError));
  EXPECT_EQ(
      punch.format(
          {LogLevel::kError, "punch failed", {{"addr", "/ip4/1.2.3.4"}, {"source", "x.go:1"}}}),
      "[p2p/p2p-holepunch] punch failed peer=12D3 addr=/ip4/1.2.3.4");
  // The group is dropped and the root bridge has no subsystem, so the tag falls back to "libp2p".
  EXPECT_EQ(rootLibp2pLogBridge().withGroup("g").format({LogLevel::kError, "m", {}}),
            "[p2p/libp2p] m");
  ASSERT_TRUE(setLibp2pDebug(true));
  // This bridge was made while the switch was off, so enabled has to read the switch at each call.
  EXPECT_TRUE(punch.enabled(LogLevel::kDebug));
  // "swarm2" is not a followed subsystem, so the switch leaves its level at errors only.
  EXPECT_FALSE(other.enabled(LogLevel::kWarn));
  EXPECT_TRUE(other.enabled(LogLevel::kError));
  setLibp2pDebug(false);
}

TEST(Libp2pLogBridge, AStackHookFollowsTheSwitchAtEachLine) {
  installLibp2pLogging(false);
  auto punch = libp2pLogHook("p2p-holepunch", LogLevel::kDebug);
  auto circuit = libp2pLogHook("p2p-circuit", LogLevel::kError);
  auto before = proclog::Tail().Since(0, 0).next;
  punch("dcutr: punch 12D3 as initiator");
  circuit("relay: reservation on 12D3: refused");
  auto page = proclog::Tail().Since(before, 0);
  // With the switch off the debug line is dropped, and only the relay client's error reaches the
  // tail.
  ASSERT_EQ(page.lines.size(), 1u);
  EXPECT_EQ(page.lines[0].text, "[p2p/p2p-circuit] relay: reservation on 12D3: refused");

  ASSERT_TRUE(setLibp2pDebug(true));
  before = proclog::Tail().Since(0, 0).next;
  // The same hook object as before, now let through.
  punch("dcutr: punch 12D3 as initiator");
  page = proclog::Tail().Since(before, 0);
  ASSERT_EQ(page.lines.size(), 1u);
  EXPECT_EQ(page.lines[0].text, "[p2p/p2p-holepunch] dcutr: punch 12D3 as initiator");
  setLibp2pDebug(false);
}

TEST(Libp2pLogBridge, SwitchingToTheSameValueLogsNothing) {
  installLibp2pLogging(false);
  auto before = proclog::Tail().Since(0, 0).next;
  EXPECT_TRUE(setLibp2pDebug(true));
  EXPECT_FALSE(setLibp2pDebug(true));
  auto page = proclog::Tail().Since(before, 0);
  // Two calls, one line: the second changed nothing.
  ASSERT_EQ(page.lines.size(), 1u);
  EXPECT_EQ(page.lines[0].text,
            "[p2p] hole-punch logging ON (autonat, p2p-autonat, p2p-holepunch) — every punch "
            "attempt, address and error from here on");
  EXPECT_TRUE(setLibp2pDebug(false));
  // Two lines follow the mark by now, so the last one is checked.
  EXPECT_EQ(proclog::Tail().Since(before, 0).lines.back().text,
            "[p2p] hole-punch logging off; libp2p errors still come through");
}

}  // namespace
}  // namespace zv::logs
