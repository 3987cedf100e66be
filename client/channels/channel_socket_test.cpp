// The channel socket's logic: the owner rule, tickets, the frames each window gets, the
// messages it sends, and what the watcher pushes when.
#include "client/channels/channel_socket.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/channels/channel_engine.h"
#include "core/runtime/runtime.h"
#include "libp2p/testing/hosts.h"
#include "tests/support/files.h"

namespace zv::channels {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Empties the queue, so the next drain shows only what was sent in between. Parsing throws on text
// that is not JSON, which fails the test.
std::vector<Json> drain(FrameQueue& q) {
  std::vector<Json> out;
  while (auto f = q.take()) out.push_back(Json::parse(*f));
  return out;
}
// Gives the first frame of that type, or a null value when there is none; comparing a field of it
// then fails as an ordinary expectation.
Json frameOf(const std::vector<Json>& frames, std::string_view type) {
  for (const auto& f : frames) {
    if (f.value("type", "") == type) return f;
  }
  return Json();
}

TEST(ChannelSocketTickets, WorkOnceAndForThirtySeconds) {
  // Time moves only through advance(), so the expiry checks need no waiting and give the same
  // result on each run.
  ManualClock clock;
  TicketBook book(clock);
  auto t = book.issue();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(
      t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_TRUE(book.spend(*t));
  EXPECT_FALSE(book.spend(*t));
  // A ticket is used up by the first attempt, so each side of the 30 second limit needs its own:
  // one tried after 31 s fails, another tried after 29 s works.
  auto late = book.issue();
  clock.advance(31s);
  EXPECT_FALSE(book.spend(*late));
  auto inTime = book.issue();
  clock.advance(29s);
  EXPECT_TRUE(book.spend(*inTime));
  EXPECT_FALSE(book.spend(""));
  EXPECT_FALSE(book.spend("unknown"));
}

TEST(ChannelSocketQueue, HoldsEightFramesAndRemembersADrop) {
  FrameQueue q;
  int rung = 0;
  // Counts the wakes: eight accepted frames ring eight times, and the refused ninth does not ring.
  q.onFrame([&] { ++rung; });
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(q.offer(std::to_string(i)));
  EXPECT_FALSE(q.takeDropped());
  EXPECT_FALSE(q.offer("lost"));
  EXPECT_EQ(rung, 8);
  EXPECT_TRUE(q.takeDropped());
  EXPECT_FALSE(q.takeDropped());
  // The oldest frame is still at the front, so the drop cost the new frame and not one that was
  // waiting.
  EXPECT_EQ(q.take(), "0");
}

class Socket : public ::testing::Test {
 protected:
  // A null engine stands for none running. The builders for knocks and transfers stay unset, so
  // those frames hold only the keys the socket adds, and the conversation follows lines_, which a
  // test can edit between looks.
  SocketDeps deps(zarvaneChannels* engine) {
    SocketDeps d;
    d.clock = &clock_;
    d.withEngine = [engine](const std::function<void(zarvaneChannels*)>& fn) { fn(engine); };
    d.conversation = [this](const std::string& peer) {
      return Json{{"messages", Json::array({lines_[peer]})}};
    };
    return d;
  }
  std::unique_ptr<zarvaneChannels> startEngine() {
    EngineDeps d;
    d.host = host_;
    d.paths = StatePaths::inFolder(dir_.path().string());
    d.tasks = &rt_.tasks();
    d.blocking = &rt_.blocking();
    EngineParams p;
    p.channels = "lan";
    return zarvaneChannels::start(std::move(d), std::move(p));
  }

  ManualClock clock_;
  std::map<std::string, std::string> lines_;
  test::ScratchDir dir_{"chansock"};
  Runtime rt_{2};
  libp2p::test::LoopbackHosts net_;
  libp2p::HostPtr host_ = net_.make();
  // Only the ids of these hosts are kept: a focus needs a peer id that parses, not a connection.
  std::string peerA_ = net_.make()->id().toBase58(), peerB_ = net_.make()->id().toBase58();
};

TEST_F(Socket, TheLatestFocusOwnsTheAimAndTheOthersSeeWhereItIs) {
  auto engine = startEngine();
  ASSERT_NE(engine, nullptr);
  zvChannelSocket s(deps(engine.get()));
  auto one = s.open(), two = s.open();
  auto first = drain(*one.out);
  EXPECT_EQ(first.size(), 4u);  // every frame once on opening
  EXPECT_EQ(frameOf(first, "channels"),
            Json({{"type", "channels"}, {"idle", true}, {"channels", Json::array()}}));
  // Clears the opening frames, so that later counts start from an empty queue.
  drain(*two.out);

  s.onMessage(one.id, R"({"type":"focus","peer":")" + peerA_ + R"("})");
  EXPECT_EQ(engine->focused(), peerA_);
  auto f = frameOf(drain(*one.out), "channels");
  EXPECT_EQ(f["owner"], true);
  EXPECT_EQ(f["peer"], peerA_);
  // One row, because the engine was started with "lan" as its only path.
  ASSERT_EQ(f["channels"].size(), 1u);
  EXPECT_EQ(f["channels"][0]["name"], "lan");

  // Makes the second focus strictly later, so window two wins by time and not by the rule for
  // equal times.
  clock_.advance(1s);
  s.onMessage(two.id, R"({"type":"focus","peer":")" + peerB_ + R"("})");
  EXPECT_EQ(engine->focused(), peerB_);
  EXPECT_EQ(s.viewers().owner().id, two.id);
  // The snapshot is in id order, so [0] is window one. Its frames are built directly because a
  // focus pushes only to the window that sent it.
  auto elsewhere = s.framesFor(s.viewers().snapshot()[0], s.viewers().owner())["channels"];
  EXPECT_EQ(elsewhere, Json({{"type", "channels"},
                             {"aimed_elsewhere", true},
                             {"aimed_at", peerB_},
                             {"channels", Json::array()}}));

  // Picks from the window that is not the owner are ignored; the owner's reach every window.
  drain(*one.out);
  s.onMessage(one.id, R"({"type":"pick","name":"lan"})");
  EXPECT_EQ(engine->picks().all, "");
  EXPECT_TRUE(drain(*one.out).empty());
  s.onMessage(two.id, R"({"type":"pick","name":"lan","dir":"up"})");
  EXPECT_EQ(engine->picks().up, "lan");
  EXPECT_EQ(drain(*one.out).size(), 4u);

  // Unreadable messages and peer ids change nothing and send nothing.
  drain(*two.out);
  // One case for each way out: text that is not JSON, JSON that is not an object, a peer id that
  // does not parse, an unknown type and a type that is not a string.
  for (const char* bad : {"", "nonsense", "[]", R"({"type":"focus","peer":"not-a-peer"})",
                          R"({"type":"dance"})", R"({"type":7})"}) {
    s.onMessage(two.id, bad);
  }
  EXPECT_TRUE(drain(*two.out).empty());
  EXPECT_EQ(engine->focused(), peerB_);

  // The owner goes: the earlier window owns the aim again.
  s.close(two.id);
  EXPECT_EQ(engine->focused(), peerA_);
  // An empty focus makes the last window idle and the engine aims at no one.
  s.onMessage(one.id, R"({"type":"focus","peer":""})");
  EXPECT_EQ(engine->focused(), "");
  EXPECT_EQ(s.viewers().owner().id, 0u);
}

TEST_F(Socket, TheWatcherSendsChangesEveryFrameEveryTenSecondsAndEverythingAfterADrop) {
  // Without an engine the channels frame stays the same from look to look, which leaves the
  // conversation as the only frame that can change.
  zvChannelSocket s(deps(nullptr));
  auto v = s.open();
  s.onMessage(v.id, R"({"type":"focus","peer":")" + peerA_ + R"("})");
  EXPECT_EQ(frameOf(drain(*v.out), "channels")["off"], true);  // no engine

  // The focus pushed these frames already, but direct pushes are not entered in the watcher's
  // record, so all four count as new.
  s.watchOnce();  // the first look sends what it has not sent before
  EXPECT_EQ(drain(*v.out).size(), 4u);
  clock_.advance(700ms);
  s.watchOnce();
  EXPECT_TRUE(drain(*v.out).empty()) << "nothing changed";

  lines_[peerA_] = "hello";
  clock_.advance(700ms);
  s.watchOnce();
  auto changed = drain(*v.out);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["type"], "conversation");
  EXPECT_EQ(changed[0]["peer"], peerA_);
  EXPECT_EQ(changed[0]["messages"][0], "hello");

  // The looks so far were at 0, 0.7 and 1.4 s; this one is at 11.4 s, past the 10 second mark
  // counted from construction, so unchanged frames go out too.
  clock_.advance(10s);
  s.watchOnce();
  EXPECT_EQ(drain(*v.out).size(), 4u) << "everything every 10 s";

  // A full queue drops the change; the next look sends every frame again.
  for (int i = 0; i < 8; ++i) v.out->offer("{}");
  lines_[peerA_] = "lost at first";
  clock_.advance(700ms);
  s.watchOnce();
  EXPECT_EQ(drain(*v.out).size(), 8u);  // only the fillers
  clock_.advance(700ms);
  // At 12.8 s only 1.4 s have passed since the last full push and the text equals what was
  // recorded, so the four frames can come only from the dropped flag.
  s.watchOnce();
  auto mended = drain(*v.out);
  EXPECT_EQ(mended.size(), 4u);
  EXPECT_EQ(frameOf(mended, "conversation")["messages"][0], "lost at first");
}

}  // namespace
}  // namespace zv::channels
