// What a chat line costs without the network: writing and reading its wire text, filing it in
// a full conversation (the duplicate checks included), and saving the history it ends up in.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "client/chat/chat_wire.h"
#include "client/chat/conversation.h"
#include "client/chat/history.h"
#include "client/chat/history_file.h"
#include "client/chat/seen_lines.h"

namespace {

using namespace zv;
using namespace zv::chat;

// A fixed whole-second time, so the wire text made from it is the same in each run.
const WallTime kT0 = fromUnixSeconds(1'700'000'000);

// Both wire benchmarks use this one line, so their figures are for the same text.
zv::wire::ChatMessage sampleLine() {
  return chatLine("desk-pc", "see you at the station at half past seven, platform 4", kT0,
                  "Q2hhdExpbmVJZDAxMjM0NQ");
}

// Entries lie one second apart and carry the ids id0 to id(n-1), with no duplicates. All come from
// one peer, so they belong to a single conversation. The save benchmark relies on id0 being
// present.
void fill(State& state, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    state.PushMessage(MessageEntry{.when = kT0 + std::chrono::seconds(i),
                                   .direction = "peer",
                                   .path = "peer",
                                   .from = "desk-pc",
                                   .text = "line " + std::to_string(i) + " of an ordinary chat",
                                   .peer = "12D3KooWPeerIdOfTheOtherMachine00000000000000",
                                   .id = "id" + std::to_string(i),
                                   .via = "direct"});
  }
}

void BM_EncodeChatLine(benchmark::State& st) {
  const auto m = sampleLine();
  // Without DoNotOptimize the compiler could drop the encoding, as its result is not used.
  for (auto _ : st) benchmark::DoNotOptimize(encodeChatMessage(m));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EncodeChatLine);

void BM_DecodeChatLine(benchmark::State& st) {
  // The text is made before the loop, so only reading it is timed.
  const std::string wire = encodeChatMessage(sampleLine());
  for (auto _ : st) {
    // A reader serves one message: once complete, feed() takes nothing more. Each pass therefore
    // needs a new one, and its construction is part of the measured cost.
    ChatFrameReader r;
    benchmark::DoNotOptimize(r.feed(wire));
    benchmark::DoNotOptimize(r.message());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecodeChatLine);

// The receiver's work on a line once read: the two duplicate checks and the filing, into a
// conversation that holds its 2000 lines already.
void BM_FileReceivedLineInFullConversation(benchmark::State& st) {
  // An hour after kT0 is later than the whole filled history: 2000 lines one second apart end at
  // kT0 + 1999 s, about 33 minutes in. The new lines thus arrive in time order, at the end.
  ManualClock clock(kT0 + std::chrono::hours(1));
  State state(clock);
  fill(state, kListenerMaxMessages);
  SeenLines seen;
  // Must match the peer id in fill(), so that the new lines go to the conversation that is already
  // full.
  const std::string peer = "12D3KooWPeerIdOfTheOtherMachine00000000000000";
  std::int64_t n = 0;
  for (auto _ : st) {
    // Ids run new0, new1 and so on, and cannot equal the "id" names from fill(). A repeated id
    // would be stopped by the checks, and the pass would then leave out the filing. Building the
    // id is timed too.
    const std::string id = "new" + std::to_string(n++);
    if (seen.firstTime(peer, id, clock.now()) && !state.HasReceived(peer, id)) {
      state.ReceiveIncomingAt(IncomingLine{.peer = peer,
                                           .from = "desk-pc",
                                           .text = "a new line",
                                           .status = "incoming from desk-pc",
                                           .id = id,
                                           .via = "direct",
                                           .when = clock.now()});
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FileReceivedLineInFullConversation);

void BM_EncodeFullHistory(benchmark::State& st) {
  ManualClock clock(kT0);
  State state(clock);
  fill(state, kListenerMaxMessages);
  // Taken once before the loop, so the figure covers the encoding and not the snapshot.
  const auto lines = state.Snapshot().messages;
  std::size_t bytes = 0;
  for (auto _ : st) {
    const std::string out = encodeHistory(lines, {{"peer", 1}});
    // The lines do not change between passes, so the size of the last output times the number of
    // passes gives the total bytes.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_EncodeFullHistory);

// Drops spawned tasks and delayed calls and runs blocking work on the calling thread. No save that
// is put off for later can then run beside the ones being timed.
class NoBackground final : public Background {
 public:
  void spawn(std::string, libp2p::Task<void>) override {}
  void after(std::chrono::milliseconds, std::string, std::function<void()>) override {}
  libp2p::Task<void> blocking(std::function<void()> fn) override {
    fn();
    co_return;
  }
};

// A full history written through the atomic write into the temporary folder: unflushed, as
// a received line's save before its acknowledgement (argument 0), and flushed, as the
// debounced save after it (argument 1).
void BM_SaveFullHistoryToDisk(benchmark::State& st) {
  // The process id keeps two benchmark processes running at once from writing to the same file.
  // Both arguments of one process share the folder, which is removed at the end of each run.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv-chat-bench-" + std::to_string(::getpid()));
  ManualClock clock(kT0);
  State state(clock);
  Unread unread;
  NoBackground background;
  fill(state, kListenerMaxMessages);
  History history(History::Options{.path = (dir / "chat-history.json").string(),
                                   .state = state,
                                   .unread = unread,
                                   .background = background,
                                   .clock = clock,
                                   .log = ChatLog([](std::string_view) {})});
  const auto durability =
      st.range(0) == 0 ? zv::configfile::Durability::kNoFlush : zv::configfile::Durability::kFlush;
  std::int64_t n = 0;
  for (auto _ : st) {
    // The counter gives id0 a different value on each pass ("relayed 0", then "relayed 1"), so no
    // save has the same contents as the one before it.
    state.SetVia("id0", "relayed " + std::to_string(n++));  // a change to write
    if (!history.save(durability).ok()) st.SkipWithError("save failed");
  }
  st.SetItemsProcessed(st.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveFullHistoryToDisk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
