// The chat area between real hosts on loopback: delivery, refusals, the own-account circle,
// the outbox across restarts, the automatic reply, what the handler does with odd messages,
// and the sender's reading of odd replies.

// GCC 12 reports -Wmismatched-new-delete for the frames of the raw-stream coroutines below: it
// pairs Asio's frame deallocation with an aligned_alloc it inlined from elsewhere. The frames
// are allocated and freed by Asio's own matching pair.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "client/chat/chat_area.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/chat/chat_test_util.h"
#include "client/chat/chat_wire.h"
#include "client/chat/history_file.h"
#include "client/chat/host_opener.h"
#include "core/json/gojson.h"
#include "libp2p/testing/hosts.h"
#include "tests/support/files.h"

namespace zv::chat {
namespace {

namespace fs = std::filesystem;
using libp2p::Clock;
using std::chrono::seconds;

// The listener host's road, which a test can make fail as an unreachable peer would.
class SwitchOpener final : public StreamOpener {
 public:
  explicit SwitchOpener(libp2p::Host& host) : real_(host) {}
  libp2p::Task<Result<OpenedStream>> openStream(const libp2p::PeerId& peer,
                                                std::string_view direction,
                                                std::vector<std::string> protocols,
                                                std::string_view limitedReason,
                                                Clock::time_point deadline) override {
    // Fails before any dialling, and this text is what the waiting line later shows as its reason.
    if (down) co_return makeError(Errc::kClosed, "failed to dial: connection refused");
    co_return co_await real_.openStream(peer, direction, std::move(protocols), limitedReason,
                                        deadline);
  }
  // Atomic because a test flips it while a delivery may be reading it on another thread.
  std::atomic<bool> down{false};

 private:
  HostStreamOpener real_;
};

class CountingTaskbar final : public Taskbar {
 public:
  void flashForMessage() override { ++flashes; }
  std::atomic<int> flashes{0};
};

// One machine: a host, its neighbours' stand-ins and a chat area over files in its own folder.
struct Node {
  // The machine's id and name must be set before start(), since the area built there works with
  // them.
  Node(libp2p::test::LoopbackHosts& net, const fs::path& folder, std::string name)
      : host(net.listening()), dir(folder), streams(*host), tasks(net.runner().executor()) {
    fs::create_directories(dir);
    machine.id = host->id().toBase58();
    machine.host = std::move(name);
    start();
    // The handler looks up area on each call, so after a restart the same registration reaches the
    // new area. No peer may send to this node between the reset and the new area.
    host->setStreamHandler(
        std::string(kChatProtocol),
        [this](libp2p::StreamPtr s) { return area->handleChatStream(std::move(s)); },
        {.allowLimited = true});
  }
  ~Node() { area.reset(); }
  // Every area of a node gets the same folder, clock, fakes and log, so what a new one knows of
  // earlier lines comes from the files alone.
  void start() {
    area = std::make_unique<ChatArea>(ChatArea::Deps{.access = access,
                                                     .account = account,
                                                     .machine = machine,
                                                     .streams = streams,
                                                     .tasks = tasks,
                                                     .blocking = blocking,
                                                     .taskbar = taskbar,
                                                     .clock = clock,
                                                     .paths = StatePaths::inFolder(dir.string()),
                                                     .log = logs.log()});
    area->start();
  }
  // A restart: the area stops (saving what was waiting) and a new one reads the files.
  void restart() {
    // The old area must be gone before the new one is built, because its destructor writes the
    // last history change that start() then reads.
    area.reset();
    start();
  }
  // Waits until the area's background work (deliveries, replies) has ended.
  bool idle() const {
    return test::eventually([&] { return area->running().empty(); });
  }
  void knows(const Node& other) {
    // Puts the other host's addresses in the peer store, which lets this host dial it. It works
    // one way only.
    host->peerStore().addAddrs(other.host->id(), other.host->listenAddrs(), std::chrono::hours(1));
  }
  const std::string& id() const { return machine.id; }
  json::Json lines(const Node& with) const { return area->conversation(with.id())["messages"]; }

  libp2p::HostPtr host;
  fs::path dir;
  test::FakeAccess access;
  test::FakeAccount account;
  test::FakeMachine machine;
  SwitchOpener streams;
  TaskGroup tasks;
  BlockingPool blocking{2};
  CountingTaskbar taskbar;
  // Chat time stands still until a test advances it, so due times, grants and duplicate windows
  // are exact. Stream deadlines use libp2p's own clock and do run.
  ManualClock clock{fromUnixSeconds(1'700'000'000)};
  test::LogLines logs;
  // Declared last because it holds references to the members above.
  std::unique_ptr<ChatArea> area;
};

class ChatAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<Node>(net_, scratch_.path() / "a", "pc-a");
    b_ = std::make_unique<Node>(net_, scratch_.path() / "b", "pc-b");
    a_->knows(*b_);
    b_->knows(*a_);
  }
  void TearDown() override {
    // c_ is null unless the test called third(). Waiting for the deliveries first keeps the
    // network from closing under one that is still running.
    for (Node* m : {a_.get(), b_.get(), c_.get()}) {
      if (m) {
        EXPECT_TRUE(m->idle());
      }
    }
    net_.close();
  }
  // Joins the new node with a_ only. A test that sends from it to b_ must introduce the two
  // itself.
  Node& third() {
    c_ = std::make_unique<Node>(net_, scratch_.path() / "c", "pc-c");
    a_->knows(*c_);
    c_->knows(*a_);
    return *c_;
  }
  // The sent line's id, after checking the answer.
  std::string send(Node& from, const Node& to, std::string_view text) {
    // "sent" means that the line was filed and its delivery started, so callers still have to wait
    // for the outcome they expect.
    const auto answer = from.area->sendFromWeb(to.id(), text);
    EXPECT_EQ(answer["sent"], true) << json::Marshal(answer);
    const std::string id = answer.value("id", std::string());
    EXPECT_EQ(id.size(), 22u);
    return id;
  }
  static std::size_t countText(const json::Json& lines, std::string_view text) {
    std::size_t n = 0;
    // Adds 1 for each line whose text is exactly equal. A line without text counts as the empty
    // string.
    for (const auto& l : lines) n += l.value("text", std::string()) == text;
    return n;
  }

  libp2p::test::LoopbackHosts net_;
  ::zv::test::ScratchDir scratch_{"chat-area"};
  // Declared after the network and the folder, so the nodes are destroyed first and their areas
  // can still flush into an existing folder.
  std::unique_ptr<Node> a_, b_, c_;
};

// Follows one admitted line to both ends. The blanks in " hi " are gone on each side, because the
// sender trims the text before filing and sending it.
TEST_F(ChatAreaTest, ALineIsFiledSavedAndAcknowledgedAndTheSenderStoresItsRoute) {
  b_->access.admit(a_->id());
  send(*a_, *b_, " hi ");
  // The line is filed before send() returns, so index 0 exists at once. Only "via" has to be
  // awaited, as it comes with the acknowledgement.
  ASSERT_TRUE(test::eventually([&] { return a_->lines(*b_)[0].contains("via"); }));
  const auto mine = a_->lines(*b_)[0];
  EXPECT_EQ(mine["text"], "hi");
  EXPECT_EQ(mine["via"], "direct");
  EXPECT_FALSE(mine.contains("state"));
  // A line delivered at the first attempt never enters the outbox.
  EXPECT_EQ(a_->area->outbox().count(), 0u);

  const auto theirs = b_->lines(*a_);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]["dir"], "them");
  EXPECT_EQ(theirs[0]["from"], "pc-a");
  EXPECT_EQ(theirs[0]["via"], "direct");
  // Saved before the acknowledgement went out.
  const auto file = decodeHistory(::zv::test::slurp(b_->dir / "chat-history.json"));
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->messages.size(), 1u);
  EXPECT_EQ(file->messages[0].text, "hi");
  EXPECT_EQ(b_->taskbar.flashes, 1);
  EXPECT_EQ(b_->area->countUnread(a_->id()), 1u);
  EXPECT_EQ(b_->machine.recent, a_->id() + "/pc-a");
}

// Three refusals in a row, from no grant at all to one that has run out. The cases build on each
// other: the first needs b_ to know nothing of a_, so it must stay first.
TEST_F(ChatAreaTest, ARefusalIsFinalAndShowsTheReceiversReason) {
  struct Case {
    std::function<void()> setUp;
    std::string_view reason;
  };
  const Case cases[] = {
      {[] {}, kNotAContactText},
      {[&] {
         b_->access.admit(a_->id(), {"ask", 0});
       },
       kNoChatGrantText},
      {[&] {
         // The grant ends at 1'700'000'000, exactly where b_'s clock stands, so a grant is already
         // over at its end time.
         b_->access.admit(a_->id(), {"until", 1'700'000'000});
       },
       kNoChatGrantText},
  };
  for (const auto& c : cases) {
    c.setUp();
    send(*a_, *b_, "let me in");
    // The reason is filed as a line from the other side. The line just sent is the last one until
    // that arrives, so this cannot match the refusal of an earlier round.
    ASSERT_TRUE(test::eventually([&] { return a_->lines(*b_).back()["dir"] == "them"; }));
    EXPECT_EQ(a_->lines(*b_).back()["text"].get<std::string>(), c.reason);
    EXPECT_EQ(a_->area->state().Snapshot().status, c.reason);
    EXPECT_EQ(a_->area->outbox().count(), 0u);
    EXPECT_TRUE(b_->lines(*a_).empty());
    a_->area->state().PushOwnWithID(b_->id(), "peer", "me", "next", "", nullptr);
  }
  // One case has no contact and two have a contact without a valid grant, which gives 1 and 2 here
  // and 3 refusals logged by the sender.
  EXPECT_EQ(b_->logs.count("[chat] unauthorized session from"), 1);
  EXPECT_EQ(b_->logs.count("may not message this machine"), 2);
  EXPECT_EQ(a_->logs.count("event send.refused"), 3);
}

// b_ does not know a_ as a contact, but its account lists a_, so the first line sets off a circle
// pass that grants it and the same line is accepted.
TEST_F(ChatAreaTest, AMachineOfTheOwnAccountIsAdmittedOnItsFirstLineAndOthersWaitTheirTurn) {
  b_->account.own.ids = {a_->id(), b_->id()};
  b_->account.own.hostNames = {{a_->id(), "desk-a"}};
  send(*a_, *b_, "it's me");
  ASSERT_TRUE(test::eventually([&] { return b_->lines(*a_).size() == 1; }));
  EXPECT_EQ(b_->access.ensured, std::vector<std::string>{a_->id() + "/desk-a"});
  EXPECT_EQ(b_->access.marked, std::vector<std::string>{a_->id() + "/account"});

  Node& c = third();
  c.knows(*b_);
  // b_'s clock has not moved since the pass for a_, so no new one is allowed and the account is
  // not asked again.
  send(c, *b_, "me too");  // within 3 s of that pass: refused without another
  ASSERT_TRUE(test::eventually([&] { return c.lines(*b_).back()["dir"] == "them"; }));
  EXPECT_EQ(c.lines(*b_).back()["text"].get<std::string>(), kNotAContactText);
  EXPECT_EQ(b_->account.asked, 1);

  // Exactly 3 s is enough for another pass.
  b_->clock.advance(seconds(3));
  // The account lists this machine from the next line on, so only the forgotten note can explain
  // the refusal that follows.
  b_->area->noteForgotten(c.id());
  b_->account.own.ids.push_back(c.id());
  send(c, *b_, "again");  // a fresh pass, but the user forgot this machine a moment ago
  // The first of the two refusals is from "me too", the second from "again".
  ASSERT_TRUE(test::eventually([&] { return countText(c.lines(*b_), kNotAContactText) == 2; }));
  // The second question shows that a pass did run, so the refusal does not come from the 3 s
  // limit.
  EXPECT_EQ(b_->account.asked, 2);
}

// Follows one id through a failed delivery, a failed retry, two direct sends and restarts of both
// nodes. It must end as one line at b_ and an empty outbox at a_.
TEST_F(ChatAreaTest, AWaitingLineReachesThePeerExactlyOnceAcrossRestartsOfBothSides) {
  b_->access.admit(a_->id());
  a_->streams.down = true;
  const std::string id = send(*a_, *b_, "are you there");
  ASSERT_TRUE(test::eventually([&] { return a_->area->outbox().count() == 1; }));
  auto mine = a_->lines(*b_)[0];
  EXPECT_EQ(mine["state"], "waiting");
  EXPECT_EQ(mine["tries"], 1);
  EXPECT_EQ(mine["why"], "failed to dial: connection refused");

  // The failed delivery was try 1. Ten seconds later the row is due, and this pass makes it 2.
  a_->clock.advance(seconds(10));  // a retry that fails too: one more try
  net_.run(a_->area->outboxPass());
  EXPECT_EQ(a_->lines(*b_)[0]["tries"], 2);

  // The sender restarts while the line waits; then the line gets through, but the
  // acknowledgement is lost (as when the receiver is killed right after sending it).
  a_->restart();
  a_->streams.down = false;
  EXPECT_EQ(a_->lines(*b_)[0]["state"], "waiting");
  // Sending directly with the same id goes around the outbox, so b_ has the line while a_'s row
  // still waits, just as after a lost acknowledgement.
  auto first = net_.run(
      a_->area->sender().sendChatLine(b_->host->id(), id, "are you there", a_->clock.now()));
  ASSERT_TRUE(first.delivered()) << first.text;
  auto again = net_.run(
      a_->area->sender().sendChatLine(b_->host->id(), id, "are you there", a_->clock.now()));
  ASSERT_TRUE(again.delivered()) << again.text;  // within 30 minutes: acknowledged, not filed
  EXPECT_EQ(b_->logs.count("DUPLICATE"), 1);
  // The duplicate in the next pass has to be recognised from what b_ saved, since the new area has
  // received nothing itself.
  b_->restart();

  net_.run(a_->area->outboxPass());  // loaded rows are due at once
  EXPECT_EQ(a_->area->outbox().count(), 0u);
  EXPECT_FALSE(a_->lines(*b_)[0].contains("state"));
  EXPECT_EQ(countText(b_->lines(*a_), "are you there"), 1u);
  // The log belongs to the node and survives the restart: one duplicate from before it and one
  // from after.
  EXPECT_EQ(b_->logs.count("DUPLICATE"), 2);
  // Two failed tries and this success make 3. The direct sends are not counted, as they never
  // touched the row.
  EXPECT_EQ(a_->logs.count("ok after 3 attempt(s): are you there"), 1);
}

// Both sides must admit each other, because the reply goes back as an ordinary chat line that a_
// may refuse like any other.
TEST_F(ChatAreaTest, HelloGetsTheAutomaticReplyUnlessItIsSwitchedOff) {
  b_->access.admit(a_->id());
  a_->access.admit(b_->id());
  send(*a_, *b_, " HELLO ");
  ASSERT_TRUE(test::eventually([&] { return countText(a_->lines(*b_), "Hello World!") == 1; }));
  // a_ files the reply before b_ has handled the acknowledgement, so b_'s own line has its "via"
  // only once its task has ended.
  ASSERT_TRUE(b_->idle());
  const auto reply = b_->lines(*a_).back();
  EXPECT_EQ(reply["text"], "Hello World!");
  EXPECT_EQ(reply["from"], "bot");
  EXPECT_EQ(reply["auto"], true);
  EXPECT_EQ(reply["via"], "direct");
  // "bot" is only b_'s own label for the line. The peer sees the machine's name.
  EXPECT_EQ(a_->lines(*b_).back()["from"], "pc-b");

  // The setting is read for each incoming line, so the change needs no restart.
  b_->machine.botReply = " Off ";
  send(*a_, *b_, "hello");
  // Acknowledged: the handler has decided on the reply by then.
  ASSERT_TRUE(test::eventually([&] { return a_->lines(*b_).back().contains("via"); }));
  ASSERT_TRUE(b_->idle());
  EXPECT_EQ(countText(a_->lines(*b_), "Hello World!"), 1u);
}

// Feeds the handler raw bytes that the normal sender would not produce. Each must end the stream
// without a reply and leave the conversation empty.
TEST_F(ChatAreaTest, TheHandlerAnswersNothingToWhatIsNoLine) {
  b_->access.admit(a_->id());
  struct Case {
    std::string wire;
    std::string log;  // "" when the handler logs nothing particular
  };
  // In the first row the text alone fills the limit, so the JSON around it takes the message over.
  // The last row has no newline and ends with the closing of the write side.
  const Case cases[] = {
      {"{\"type\":\"chat\",\"text\":\"" + std::string(kMaxChatMessageBytes, 'x') + "\"}\n",
       "failed: a chat message may not be larger than 1048576 bytes"},
      {"{\"type\":\"chat\",\"text\":\" \\t \"}\n", "[chat] empty message from"},
      {"{\"type\":\"ack\",\"text\":\"ok\"}\n", ""},
      {"[\"chat\"]", "failed: a chat message must be a JSON object"},
  };
  for (const auto& c : cases) {
    // The coroutine uses the lambda's captures after it suspends. That works because the temporary
    // lambda lives until run() has returned.
    auto got = net_.run([&]() -> libp2p::Task<Result<std::size_t>> {
      std::vector<std::string> protocols{std::string(kChatProtocol)};
      auto s = co_await a_->host->newStream(b_->host->id(), std::move(protocols),
                                            {.deadline = Clock::now() + seconds(10)});
      if (!s) co_return s.error();
      (*s)->setDeadline(Clock::now() + seconds(10));  // well before the handler's 30 s
      (void)co_await (*s)->write(libp2p::asBytes(c.wire));
      (*s)->closeWrite();
      std::array<std::uint8_t, 64> buf{};
      auto n = co_await (*s)->readSome(buf);
      (*s)->close();
      co_return n;
    }());
    // The stream ends without a reply (or is reset), and never by the read deadline.
    if (got.ok()) {
      // Zero bytes means that the stream ended cleanly with no answer. A reset is accepted too,
      // but a timeout would mean the handler had left the stream hanging.
      EXPECT_EQ(*got, 0u) << c.wire.substr(0, 40);
    } else {
      EXPECT_NE(got.error().kind, Errc::kTimeout) << got.error().text;
    }
    if (!c.log.empty()) {
      // The log line may come after the stream has ended, so it is awaited rather than checked at
      // once.
      EXPECT_TRUE(test::eventually([&] { return b_->logs.count(c.log) == 1; })) << c.log;
    }
  }
  EXPECT_TRUE(b_->lines(*a_).empty());
}

// Both messages arrive over a plain stream, and each must be acknowledged like a text line. The
// share note has no text at all, so a note alone is enough to make a message valid.
TEST_F(ChatAreaTest, ShareNotesAndAttachmentsAreFiledAsTheyArrive) {
  b_->access.admit(a_->id());
  auto exchange = [&](wire::ChatMessage m) {
    return net_.run([&]() -> libp2p::Task<Result<wire::ChatMessage>> {
      std::vector<std::string> protocols{std::string(kChatProtocol)};
      auto s = co_await a_->host->newStream(b_->host->id(), std::move(protocols),
                                            {.deadline = Clock::now() + seconds(10)});
      if (!s) co_return s.error();
      if (auto st = co_await writeChatMessage(**s, m); !st) co_return st.error();
      auto reply = co_await readChatMessage(**s);
      (*s)->close();
      co_return reply;
    }());
  };
  b_->area->state().PushOwnWithID(a_->id(), "peer", "me", "on screen", "", nullptr);
  // Sent 30 s in the past, so it has to sort before "on screen", which was filed earlier but
  // carries the current time.
  auto note = chatLine(" ", "", b_->clock.now() - seconds(30), "n1");
  note.share = wire::WireShareNote{.open = true, .root = "/srv", .write = "upload"};
  auto noteReply = exchange(note);
  ASSERT_TRUE(noteReply.ok()) << noteReply.error().text;
  EXPECT_EQ(noteReply->type, "ack");
  auto file = chatLine("pc-a", "a file", b_->clock.now(), "f1");
  file.attach = wire::WireAttachment{.name = "a.txt", .path = "C:\\secret\\a.txt", .size = 3};
  auto fileReply = exchange(file);
  ASSERT_TRUE(fileReply.ok()) << fileReply.error().text;
  EXPECT_EQ(fileReply->type, "ack");

  const auto lines = b_->lines(*a_);
  // In order: the note, "on screen" and the file.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["note"]["root"], "/srv");               // kept its own, earlier time
  EXPECT_EQ(lines[0]["from"].get<std::string>(), a_->id());  // a blank "from" names the peer
  EXPECT_EQ(lines[2]["attach"]["name"], "a.txt");
  EXPECT_EQ(lines[2]["attach"]["path"], "");  // the sender's path is not kept
  // The one flash is for the file.
  EXPECT_EQ(b_->taskbar.flashes, 1);          // the note does not flash
  EXPECT_EQ(b_->logs.count("[share note: opened /srv (upload)]"), 1);
}

// A peer that reads the line and answers with a fixed reply, or with none.
TEST_F(ChatAreaTest, TheSenderTellsRefusalsFromFailures) {
  struct Case {
    std::optional<wire::ChatMessage> reply;
    SendOutcome::Kind kind;
    std::string text;
  };
  // A blank reason is replaced by a default and a given one is trimmed. An unknown reply type and
  // a missing reply are failures, not refusals, and a failure is what the area would queue for
  // another try.
  const Case cases[] = {
      {wire::ChatMessage{.type = "denied", .text = "  "}, SendOutcome::Kind::kRefused,
       "that machine refused the message"},
      {wire::ChatMessage{.type = "denied", .text = " busy "}, SendOutcome::Kind::kRefused, "busy"},
      {wire::ChatMessage{.type = "weird"}, SendOutcome::Kind::kFailed,
       "unexpected chat ack \"weird\""},
      {std::nullopt, SendOutcome::Kind::kFailed, "unexpected end of stream"},
  };
  for (const auto& c : cases) {
    // Replaces the handler of b_'s area for each case, so the area has no part in the answer.
    b_->host->setStreamHandler(std::string(kChatProtocol),
                               [&](libp2p::StreamPtr s) -> libp2p::Task<void> {
                                 (void)co_await readChatMessage(*s);
                                 if (c.reply) (void)co_await writeChatMessage(*s, *c.reply);
                                 s->close();
                               });
    const std::string noId;
    // Calls the sender directly, so the outcome comes back here and nothing is filed or queued.
    auto got = net_.run(a_->area->sender().sendChatLine(b_->host->id(), noId, "x", WallTime{}));
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.text, c.text);
  }
}

// The user has two connections. b_ never admitted a_ and refuses, which moves the delivery on to
// c.
TEST_F(ChatAreaTest, ALineToAUserTriesItsConnectionsInTurn) {
  Node& c = third();
  c.access.admit(a_->id());
  const std::string user = "12D3KooWUserOfTwoMachines0123456789";
  a_->access.listed = {{.id = user, .label = "U"}};
  a_->access.conns[user] = {b_->id(), c.id()};
  // The label is taken from the first connection before any delivery is tried, so b_'s label is
  // the one in the status below.
  a_->access.labels[b_->id()] = "Laptop";

  // The short form ends in the last ten characters of the user id, here 0123456789.
  const auto answer = a_->area->sendToUser("…0123456789", " hey ");  // the short form
  // No id in the answer, since a line sent this way has none.
  EXPECT_EQ(json::Marshal(answer), R"({"sent":true})");
  ASSERT_TRUE(
      test::eventually([&] { return a_->area->state().Snapshot().status == "sent to Laptop"; }));
  EXPECT_EQ(countText(c.lines(*a_), "hey"), 1u);  // the first machine refused it
  // The line is filed under the user's id, not under that of the connection that took it.
  EXPECT_EQ(a_->area->thread(user)["messages"][0]["text"], "hey");

  EXPECT_EQ(a_->area->sendToUser(user, "  ")["error"], "nothing to send");
  EXPECT_EQ(a_->area->sendToUser("nobody", "x")["error"], "no such peer on the list");
  // The user stays on the list, so the next call passes the lookup and stops at the connection
  // check.
  a_->access.conns.clear();
  EXPECT_EQ(a_->area->sendToUser(user, "x")["error"], "that device is not connected right now");
  EXPECT_EQ(a_->area->sendFromWeb(b_->id(), " ")["error"], "nothing to send");
  EXPECT_EQ(a_->area->sendFromWeb("not a peer", "x")["error"], "bad peer id");
}

}  // namespace
}  // namespace zv::chat
