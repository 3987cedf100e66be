/*
 * Plays the calling and the serving functions of the throughput protocols against each other, or
 * against a hand-written peer that writes and reads raw bytes, all in memory. A test hands two
 * coroutines to the fixture, which drives both on one io_context and returns when no work is left.
 * The coroutines store what they saw in locals captured by reference, and the checks on those
 * locals mostly run after that return. Results are often held in an optional, so a coroutine that
 * never reached its result can be told from one that ended with an error. Either side must close
 * its stream when done, since the peer may be reading until the end.
 */
#include "p2p/speedwire/speedwire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

#include "p2p/speedwire/memory_stream.h"

namespace zv::speedwire {
namespace {

namespace asio = boost::asio;
using libp2p::StreamPtr;
using std::chrono::milliseconds;

// Runs `caller` and `answerer` against each other over an in-memory stream pair until both
// have finished.
class SpeedWireTest : public ::testing::Test {
 protected:
  // May be called several times in one test. The coroutines refer to caller and answerer by
  // reference, which holds because ioc_.run() returns before these parameters go away.
  void run(std::function<Task<void>(Stream&)> caller, std::function<Task<void>(Stream&)> answerer) {
    // run() leaves the context stopped when it runs out of work; without a restart the next run()
    // would return at once and no coroutine would proceed.
    ioc_.restart();
    auto [a, b] = memoryStreamPair();
    // The lambda itself is passed, not called: co_spawn keeps the function object for as long as
    // the coroutine runs, so the captured stream pointer stays valid. The init-capture makes a
    // copy of the structured binding.
    asio::co_spawn(
        ioc_, [&, a = a]() -> Task<void> { co_await caller(*a); }, asio::detached);
    asio::co_spawn(
        ioc_, [&, b = b]() -> Task<void> { co_await answerer(*b); }, asio::detached);
    ioc_.run();
  }
  asio::io_context ioc_;
};

// Collects bytes until the stream ends or a read fails. The two are not told apart, so an empty
// result means that nothing arrived, not that the end was orderly. It returns only once the far
// end closes or the stream breaks.
Task<std::vector<std::uint8_t>> readAll(Stream& s) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// Two requests follow each other on one stream. The hook of the serving side is expected once per
// request with the full count, while the caller's progress is summed over both directions.
TEST_F(SpeedWireTest, SizedUploadIsAcknowledgedWithTheCountAndDownloadGetsZeros) {
  std::optional<Result<std::chrono::nanoseconds>> up, down;
  std::vector<std::uint64_t> served;
  std::uint64_t progressed = 0;
  std::optional<Status> serveEnd;
  run(
      [&](Stream& s) -> Task<void> {
        up = co_await runUpload(s, 2'097'152, [&](std::uint64_t n) { progressed += n; });
        down = co_await runDownload(s, 1'500'000, [&](std::uint64_t n) { progressed += n; });
        // Closing the write side between requests, not inside one, is what lets ServeSized finish
        // with success.
        s.closeWrite();
      },
      [&](Stream& s) -> Task<void> {
        serveEnd = co_await ServeSized(s, [&](std::uint64_t n) { served.push_back(n); });
        s.close();
      });
  ASSERT_TRUE(up && *up) << up->error().text;
  ASSERT_TRUE(down && *down) << down->error().text;
  EXPECT_EQ(progressed, 2'097'152u + 1'500'000u);
  EXPECT_EQ(served, (std::vector<std::uint64_t>{2'097'152, 1'500'000}));
  EXPECT_TRUE(serveEnd && *serveEnd);
}

TEST_F(SpeedWireTest, SizedAnswerArrivesOnlyAfterTheWholeUploadAndIsTheAckLayout) {
  std::vector<std::uint8_t> reply;
  run(
      [&](Stream& s) -> Task<void> {
        // The header promises 10 bytes; this first run delivers nine of them, the second run all
        // ten.
        auto h = encodeHeader({kCallerUploads, 10});
        (void)co_await s.write(h);
        std::vector<std::uint8_t> nine(9, 7);
        (void)co_await s.write(nine);
        s.closeWrite();  // one byte short: no acknowledgement may come
        reply = co_await readAll(s);
      },
      [&](Stream& s) -> Task<void> {
        (void)co_await ServeSized(s, nullptr);
        s.close();
      });
  EXPECT_TRUE(reply.empty());

  run(
      [&](Stream& s) -> Task<void> {
        auto h = encodeHeader({kCallerUploads, 10});
        (void)co_await s.write(h);
        std::vector<std::uint8_t> ten(10, 7);
        (void)co_await s.write(ten);
        s.closeWrite();
        // readAll's result replaces the old content, so nothing from the first run can leak into
        // this check.
        reply = co_await readAll(s);
      },
      [&](Stream& s) -> Task<void> {
        (void)co_await ServeSized(s, nullptr);
        s.close();
      });
  // The count 10 as eight big-endian bytes: seven zeros, then 10.
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 10}));
}

TEST_F(SpeedWireTest, SizedHeadersOutOfRangeCloseTheStreamWithoutAReply) {
  // One value below the accepted range 1..268,435,456 and one above it.
  for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{268'435'457}}) {
    // Starts non-empty, so the emptiness check below passes only if readAll really ran and
    // returned nothing.
    std::vector<std::uint8_t> reply{1};
    std::optional<Status> end;
    run(
        [&](Stream& s) -> Task<void> {
          (void)co_await s.write(encodeHeader({kCallerDownloads, count}));
          // The caller leaves its write side open; the read ends because the answerer closes after
          // refusing the header.
          reply = co_await readAll(s);
        },
        [&](Stream& s) -> Task<void> {
          end = co_await ServeSized(s, nullptr);
          s.close();
        });
    EXPECT_TRUE(reply.empty()) << count;
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << count;
    ioc_.restart();
  }
}

TEST_F(SpeedWireTest, TimedUploadThenDownloadOnOneStreamThenACleanEnd) {
  std::optional<Result<Measurement>> up, down;
  std::optional<Status> served;
  // Adds up both directions on the answering side: bytes received in the upload and bytes sent in
  // the download. It can equal the sum of the two measurements only if no frame fell outside a
  // receiver's count.
  std::uint64_t answererProgress = 0;
  run(
      [&](Stream& s) -> Task<void> {
        up = co_await Upload(s, milliseconds(60), nullptr);
        down = co_await Download(s, milliseconds(60), nullptr);
        s.closeWrite();
      },
      [&](Stream& s) -> Task<void> {
        served = co_await Serve(s, std::chrono::seconds(15), 300'000,
                                [&](std::uint64_t n) { answererProgress += n; });
        s.close();
      });
  ASSERT_TRUE(up && *up) << up->error().text;
  ASSERT_TRUE(down && *down) << down->error().text;
  ASSERT_TRUE(served && *served) << served->error().text;
  // Both tests end inside the warm-up, so every byte counts; the cap bounds each direction.
  EXPECT_GT((*up)->bytes, 0u);
  EXPECT_LE((*up)->bytes, 300'000u);
  EXPECT_GT((*down)->bytes, 0u);
  EXPECT_LE((*down)->bytes, 300'000u);
  EXPECT_EQ(answererProgress, (*up)->bytes + (*down)->bytes);
}

// The caller asks for 60,000 ms but the answerer allows 20 ms, so the agreement must carry 20,
// together with the answerer's byte cap.
TEST_F(SpeedWireTest, TimedRequestIsAgreedAtTheLargestDurationWithTheCap) {
  std::vector<std::uint8_t> reply;
  run(
      [&](Stream& s) -> Task<void> {
        (void)co_await s.write(encodeHeader({kCallerDownloads, 60'000}));
        std::array<std::uint8_t, kPairSize> agreed{};
        (void)co_await libp2p::readExact(s, agreed);
        // Copied out because the array lives in the coroutine frame and is gone when the checks
        // run.
        reply.assign(agreed.begin(), agreed.end());
        // Drops the stream once the agreement is in, so the download that follows need not be
        // read.
        s.reset();
      },
      [&](Stream& s) -> Task<void> {
        (void)co_await Serve(s, milliseconds(20), kListenerByteCap, nullptr);
        s.close();
      });
  ASSERT_EQ(reply.size(), kPairSize);
  auto [ms, cap] = decodePair(std::span<const std::uint8_t, kPairSize>(reply.data(), kPairSize));
  EXPECT_EQ(ms, 20u);
  EXPECT_EQ(cap, kListenerByteCap);
}

// The two requests fail at different points. A zero duration is refused before anything is sent,
// while mode 3 is refused after the agreement, so the caller still receives 16 bytes in that case.
TEST_F(SpeedWireTest, TimedServingEndsWithAnErrorForBadRequests) {
  struct Case {
    Header request;
    std::string error;
    bool agreementSent;
  } cases[] = {
      {{kCallerUploads, 0}, "speedtest: a duration of 0s is not a test", false},
      {{3, 100}, "speedtest: unknown mode 3", true},
  };
  for (const auto& c : cases) {
    std::optional<Status> served;
    std::vector<std::uint8_t> reply;
    run(
        [&](Stream& s) -> Task<void> {
          (void)co_await s.write(encodeHeader(c.request));
          reply = co_await readAll(s);
        },
        [&](Stream& s) -> Task<void> {
          served = co_await Serve(s, std::chrono::seconds(15), 1000, nullptr);
          s.close();
        });
    ASSERT_TRUE(served);
    ASSERT_FALSE(*served);
    EXPECT_EQ(served->error().text, c.error);
    EXPECT_EQ(reply.size(), c.agreementSent ? kPairSize : 0u);
    ioc_.restart();
  }
}

// The limit is the cap plus one largest frame: 1,000 + 4,194,304 = 4,195,304 bytes. The first
// frame of 4,194,304 fits under it; the second brings the total to 8,388,608 and must be refused.
TEST_F(SpeedWireTest, AnUploadOverTheCapPlusOneFrameIsRefused) {
  std::optional<Status> served;
  run(
      [&](Stream& s) -> Task<void> {
        (void)co_await s.write(encodeHeader({kCallerUploads, 1000}));
        std::array<std::uint8_t, kPairSize> agreed{};
        (void)co_await libp2p::readExact(s, agreed);
        std::vector<std::uint8_t> payload(kMaxFramePayload);
        for (int i = 0; i < 2; ++i) {
          (void)co_await s.write(encodeFrameHeader(kMaxFramePayload));
          // The answerer may have closed by the second frame, so a failed write ends the loop and
          // is not a test failure.
          if (!co_await s.write(payload)) break;
        }
        s.closeWrite();
        (void)co_await readAll(s);
      },
      [&](Stream& s) -> Task<void> {
        served = co_await Serve(s, std::chrono::seconds(15), 1000, nullptr);
        s.close();
      });
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  EXPECT_EQ(served->error().text, "speedtest: the caller sent more than the 4195304 byte limit");
}

// The sender hands several frames to one write; on the wire they are still the planner's
// frames: 16 KiB ones until its rate is known, the last one shrunk to the cap's remainder.
TEST_F(SpeedWireTest, TimedFramesOnTheWireAreThePlannersUpToTheCapThenTheEndFrame) {
  std::vector<std::uint32_t> frames;
  std::size_t payloadBytes = 0, zeroBytes = 0;
  run(
      [&](Stream& s) -> Task<void> {
        (void)co_await s.write(encodeHeader({kCallerDownloads, 10'000}));
        std::array<std::uint8_t, kPairSize> agreed{};
        (void)co_await libp2p::readExact(s, agreed);
        for (;;) {
          std::array<std::uint8_t, kFrameHeaderSize> h{};
          if (!co_await libp2p::readExact(s, h)) break;
          auto len = decodeFrameHeader(h);
          if (!len) break;
          // Recorded before the check for zero, so the end frame appears in the list as well.
          frames.push_back(*len);
          if (*len == 0) break;
          std::vector<std::uint8_t> payload(*len);
          if (!co_await libp2p::readExact(s, payload)) break;
          payloadBytes += payload.size();
          // With random bytes about 1,000,000 / 256 = 3,906 zeros are expected; the check below
          // allows fewer than 15,625, which an all-zero payload would far exceed.
          zeroBytes += static_cast<std::size_t>(std::count(payload.begin(), payload.end(), 0));
        }
        // The end frame ends this test: serving ends cleanly and nothing else was sent.
        s.closeWrite();
        EXPECT_TRUE((co_await readAll(s)).empty());
      },
      [&](Stream& s) -> Task<void> {
        (void)co_await Serve(s, std::chrono::seconds(15), 1'000'000, nullptr);
        s.close();
      });
  // 1,000,000 bytes make 61 frames of 16,384 (999,424 bytes) and a last one of 576. This list
  // holds while the planner has no rate yet, that is within kRateAfter of its start: with a known
  // rate, next() would drop a remainder under kSmallestLastFrame and go straight to the end frame.
  std::vector<std::uint32_t> want(1'000'000 / kFirstFrameSize, kFirstFrameSize);
  want.push_back(1'000'000 % kFirstFrameSize);
  want.push_back(0);
  EXPECT_EQ(frames, want);
  EXPECT_EQ(payloadBytes, 1'000'000u);
  // Random payload: about one byte in 256 is zero, never most of them.
  EXPECT_LT(zeroBytes, payloadBytes / 64);
}

// Read exactly, the receiver stops at the end frame: what the far end sends next is left on
// the stream for its next reader. Reading ahead counts the same frames and drops the rest.
TEST_F(SpeedWireTest, TheTimedReceiverLeavesTheBytesAfterTheEndFrameOnlyWhenReadingExactly) {
  // Both ways of reading get the same wire bytes and must measure the same; they differ in what a
  // later reader still finds on the stream.
  for (const auto& [reading, rest] : {std::pair{Reading::kExact, std::string("next")},
                                      std::pair{Reading::kReadAhead, std::string()}}) {
    std::optional<Result<Measurement>> down;
    std::vector<std::uint8_t> after;
    const Reading how = reading;  // clang 14 lambdas cannot capture a structured binding
    run(
        [&](Stream& s) -> Task<void> {
          down = co_await Download(s, milliseconds(60), nullptr, how);
          after = co_await readAll(s);
        },
        [&](Stream& s) -> Task<void> {
          std::array<std::uint8_t, kHeaderSize> req{};
          (void)co_await libp2p::readExact(s, req);
          std::vector<std::uint8_t> wire;
          // Generic, so that the arrays from the encoders and the string_view below can be
          // appended in the same way.
          auto put = [&](auto bytes) { wire.insert(wire.end(), bytes.begin(), bytes.end()); };
          // The peer answers the request by hand: 60 ms and a cap of 0, which SendPlanner takes as
          // no cap.
          put(encodePair(60, 0));
          // The payloads add up to 5 + 70,000 + 1 = 70,006 bytes. The end frame and the trailing
          // text must not be counted.
          for (std::uint32_t len : {5u, 70'000u, 1u}) {
            put(encodeFrameHeader(len));
            wire.resize(wire.size() + len, 0xab);
          }
          put(encodeFrameHeader(0));
          put(std::string_view("next"));
          (void)co_await s.write(wire);
          s.close();
        });
    ASSERT_TRUE(down && *down) << down->error().text;
    EXPECT_EQ((*down)->bytes, 70'006u);
    EXPECT_EQ(std::string(after.begin(), after.end()), rest);
  }
}

// The answering side reads ahead across the frames of an upload; a caller that sends its next
// request right behind the end frame, in the same write, still has it served.
TEST_F(SpeedWireTest, ARequestSentRightBehindAnUploadsEndFrameIsServed) {
  std::optional<Status> served;
  std::vector<std::uint8_t> reply;
  run(
      [&](Stream& s) -> Task<void> {
        (void)co_await s.write(encodeHeader({kCallerUploads, 60}));
        // The agreement is taken off the stream here, so reply begins with the upload's result.
        std::array<std::uint8_t, kPairSize> agreed{};
        (void)co_await libp2p::readExact(s, agreed);
        std::vector<std::uint8_t> wire;
        auto put = [&](auto bytes) { wire.insert(wire.end(), bytes.begin(), bytes.end()); };
        for (std::uint32_t len : {3u, 40'000u}) {
          put(encodeFrameHeader(len));
          wire.resize(wire.size() + len, 0xcd);
        }
        put(encodeFrameHeader(0));
        put(encodeHeader({kCallerDownloads, 60}));
        (void)co_await s.write(wire);
        // No further request follows, so after the download Serve sees the end of the stream and
        // is expected to succeed.
        s.closeWrite();
        reply = co_await readAll(s);
      },
      [&](Stream& s) -> Task<void> {
        served = co_await Serve(s, std::chrono::seconds(15), 100'000, nullptr);
        s.close();
      });
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served) << served->error().text;
  // The upload's result, then the download's agreement, its frames and its end frame.
  ASSERT_GE(reply.size(), 2 * kPairSize + kFrameHeaderSize);
  // Offsets in reply: 0..15 the upload result, 16..31 the download's agreement, frames from 32 on.
  // The size check above keeps these fixed reads in bounds. The byte count is 3 + 40,000.
  auto [bytes, us] = decodePair(std::span<const std::uint8_t, kPairSize>(reply.data(), kPairSize));
  EXPECT_EQ(bytes, 40'003u);
  auto [ms, cap] =
      decodePair(std::span<const std::uint8_t, kPairSize>(reply.data() + kPairSize, kPairSize));
  EXPECT_EQ(ms, 60u);
  EXPECT_EQ(cap, 100'000u);
  std::uint64_t downloaded = 0;
  std::size_t at = 2 * kPairSize;
  for (;;) {
    // Checked before each header is read, because the previous step may have moved past the end if
    // a payload was cut short.
    ASSERT_LE(at + kFrameHeaderSize, reply.size());
    auto len = decodeFrameHeader(
        std::span<const std::uint8_t, kFrameHeaderSize>(reply.data() + at, kFrameHeaderSize));
    ASSERT_TRUE(len);
    // Skips the header and its payload. For the end frame that is just four bytes, so at must then
    // equal the reply's size; anything more would be stray data.
    at += kFrameHeaderSize + *len;
    if (*len == 0) break;
    downloaded += *len;
  }
  EXPECT_EQ(at, reply.size());
  EXPECT_GT(downloaded, 0u);
  EXPECT_LE(downloaded, 100'000u);
}

TEST_F(SpeedWireTest, ProbeFramesAreEchoedAndOnlyFramesWithBytesReachTheHook) {
  // Without v2 the whole payload travels up. With v2 it is split between the directions, and the
  // odd byte goes down: 5,001 becomes 2,500 up and 2,501 down.
  for (bool v2 : {false, true}) {
    std::optional<Result<ProbeRound>> round;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hooked;
    std::optional<Status> lastFrame;
    run(
        [&](Stream& s) -> Task<void> {
          std::vector<std::uint8_t> payload(5001, 9);
          round = co_await runProbeFrame(s, payload, v2);
          s.closeWrite();
        },
        [&](Stream& s) -> Task<void> {
          // Serves frames until one fails. After the caller's closeWrite the last call finds no
          // frame, and that call must not reach the hook, which is why a single entry is expected.
          for (;;) {
            lastFrame = co_await serveProbeFrame(
                s, v2, [&](std::uint32_t u, std::uint32_t d) { hooked.emplace_back(u, d); });
            if (!*lastFrame) break;
          }
          s.close();
        });
    ASSERT_TRUE(round && *round) << round->error().text;
    EXPECT_EQ((*round)->up, v2 ? 2500u : 5001u);
    EXPECT_EQ((*round)->down, v2 ? 2501u : 0u);
    // A round trip in memory can take far less than a millisecond, so this expects a lower bound
    // on the reported time.
    EXPECT_GE((*round)->rtt, milliseconds(1));
    using P = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(hooked, (std::vector<P>{v2 ? P{2500, 2501} : P{5001, 0}}));
    ioc_.restart();
  }
}

TEST_F(SpeedWireTest, ProbeFrameOverTheLimitIsRefusedWithoutAnAnswer) {
  std::optional<Status> served;
  std::vector<std::uint8_t> reply;
  run(
      [&](Stream& s) -> Task<void> {
        // An up length of 0 and a down length of 0x10000001, one more than kProbeMaxLength. The
        // header alone has to trigger the refusal; no payload is sent.
        std::vector<std::uint8_t> h{0, 0, 0, 0, 0x10, 0, 0, 1};
        (void)co_await s.write(h);
        reply = co_await readAll(s);
      },
      [&](Stream& s) -> Task<void> {
        served = co_await serveProbeFrame(s, true, nullptr);
        s.close();
      });
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  EXPECT_EQ(served->error().text, "probe frame too large");
  EXPECT_TRUE(reply.empty());
}

}  // namespace
}  // namespace zv::speedwire
