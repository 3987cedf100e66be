/*
 * Runs sessions entirely in memory and checks what they accept, send and reject. Most session
 * tests use a client and a server joined by Pair: calls on one side queue bytes, pump() feeds them
 * to the other, and replies flow back until neither has output left. The violation and stream cap
 * tests instead feed hand-built frames to a lone server and decode the last header it queued. The
 * receive ring is checked by itself against a plain queue. In the paired tests a stream opened by
 * the client can be accepted on the server only after a pump has carried its SYN across.
 */
#include "libp2p/yamux/session.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <string>
#include <vector>

namespace libp2p::yamux {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length field and the bytes that follow are set separately, so a header can announce data
// that never comes. With the default payload of 0, a data frame claiming 262145 bytes is still
// only a 12-byte header.
Bytes frame(FrameType t, uint16_t fl, uint32_t id, uint32_t len, std::size_t payload = 0) {
  auto h = encodeHeader({t, fl, id, len});
  Bytes out(h.begin(), h.end());
  out.resize(out.size() + payload, 0x55);
  return out;
}

// Two sessions wired back to back; pump() moves bytes until both are quiet.
struct Pair {
  Session client{Role::kClient};
  Session server{Role::kServer};

  explicit Pair(Config cfg = {}) : client(Role::kClient, cfg), server(Role::kServer, cfg) {}

  // output() is a view into the sender's own buffer, so its bytes are fed before consumeOutput()
  // gives them up, and the view is fetched again on each turn.
  static void move(Session& from, Session& to, std::size_t chunk) {
    while (!from.output().empty()) {
      auto out = from.output();
      auto n = std::min(chunk, out.size());
      ASSERT_TRUE(to.feed(out.first(n)));
      from.consumeOutput(n);
    }
  }
  // One pass is not enough: feeding a side can make it queue acknowledgements, window updates or
  // pongs, which must travel back before the pair is quiet.
  void pump(std::size_t chunk = SIZE_MAX) {
    while (!client.output().empty() || !server.output().empty()) {
      move(client, server, chunk);
      move(server, client, chunk);
    }
  }
};

// Stops at the first read of 0, which means either end of stream or nothing arrived yet. Callers
// that care about the difference check eof() afterwards.
std::string readAll(Session& s, uint32_t id) {
  std::string got;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = s.read(id, buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

// The i * 7 part alone repeats every 256 bytes; i / 251 shifts it so that moved or swapped blocks
// show up. Byte 0 is 0, while byte 256 is 1792 + 1, which truncates to 1.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + i / 251);
  return b;
}

TEST(YamuxHeader, RoundTripsAndRejectsUnknownVersionAndType) {
  Header h{FrameType::kWindowUpdate, flags::kSyn | flags::kFin, 0x01020304, 0xA0B0C0D0};
  auto enc = encodeHeader(h);
  EXPECT_EQ(enc[0], 0);
  EXPECT_EQ(enc[1], 1);
  // SYN is 1 and FIN is 4, giving 5. The id and length are big-endian, so byte 4 holds the top
  // byte of the id and byte 11 the lowest byte of the length.
  EXPECT_EQ(enc[3], 5);
  EXPECT_EQ(enc[4], 1);
  EXPECT_EQ(enc[11], 0xD0);
  auto dec = decodeHeader(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, h);

  auto bad = enc;
  bad[0] = 1;
  EXPECT_FALSE(decodeHeader(bad));
  bad = enc;
  bad[1] = 4;
  EXPECT_FALSE(decodeHeader(bad));
}

TEST(YamuxSession, StreamCarriesDataBothWaysAndHalfCloses) {
  // Chunks of 1 and 7 bytes split the 12-byte headers across feed() calls, so the parser has to
  // carry a partial header over; SIZE_MAX hands over all queued output at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    Pair p;
    auto id = p.client.openStream();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id % 2, 1u);
    std::string hello = "hello";
    // Nothing has been pumped yet, so this write goes out on the initial window before the peer
    // has acknowledged the stream.
    ASSERT_EQ(*p.client.write(*id, {reinterpret_cast<std::uint8_t*>(hello.data()), hello.size()}),
              5u);
    p.client.closeWrite(*id);
    p.pump(chunk);

    auto in = p.server.acceptStream();
    ASSERT_TRUE(in);
    EXPECT_EQ(*in, *id);
    EXPECT_EQ(readAll(p.server, *in), "hello");
    EXPECT_TRUE(p.server.eof(*in));
    // The other direction is still open after the client's half-close.
    std::string reply = "world";
    ASSERT_EQ(*p.server.write(*in, {reinterpret_cast<std::uint8_t*>(reply.data()), reply.size()}),
              5u);
    p.server.closeWrite(*in);
    p.pump(chunk);
    EXPECT_EQ(readAll(p.client, *id), "world");
    EXPECT_TRUE(p.client.eof(*id));
    // Even an empty write must fail once the write side is closed, rather than return a count of
    // 0, which would tell the caller to wait.
    EXPECT_FALSE(p.client.write(*id, {}).ok());
  }
}

TEST(YamuxSession, WriterStopsAtTheWindowAndTheWindowGrowsAsTheReaderReads) {
  Config cfg;
  // Raised so that the stream window is what stops a write. The default output bound of 4 MiB
  // could cut writes short before a window grown towards 16 MiB did.
  cfg.maxOutput = 64 * 1024 * 1024;
  Pair p(cfg);
  auto id = *p.client.openStream();
  p.pump();
  auto in = *p.server.acceptStream();

  auto data = pattern(64 * 1024 * 1024);
  std::size_t sent = *p.client.write(id, data);
  EXPECT_EQ(sent, kInitialWindow);
  EXPECT_FALSE(p.client.writable(id));
  p.pump();

  Bytes got;
  std::vector<std::uint8_t> buf(1 << 20);
  std::size_t windowsSeen = 0;
  // Each round reads to free credit, pumps the window update to the client, writes what the new
  // credit allows, and pumps that data over for the next read.
  while (got.size() < data.size()) {
    auto n = *p.server.read(in, buf);
    got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
    p.pump();
    auto w = *p.client.write(id, std::span(data).subspan(sent));
    windowsSeen = std::max(windowsSeen, w);
    sent += w;
    p.pump();
    // A round that neither reads nor writes would repeat forever, so it ends the test here.
    ASSERT_TRUE(n > 0 || w > 0) << "stalled at " << got.size();
  }
  EXPECT_EQ(got, data);
  // The window grew well past the initial 256 KiB, up to the configured bound.
  EXPECT_GT(windowsSeen, std::size_t{4} * kInitialWindow);
  EXPECT_LE(windowsSeen, std::size_t{cfg.maxWindow});
}

TEST(YamuxSession, ProtocolViolationsFailTheSessionAndQueueAGoAway) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
  };
  auto openAndOverflow = std::vector<Bytes>{frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0),
                                            frame(FrameType::kData, 0, 1, kInitialWindow + 1)};
  // The server expects odd ids from its peer, so id 2 is of its own parity. Pings belong to stream
  // 0, not 3. The overflow case adds 4294967295 to a send window of 262144, which no longer fits
  // in 32 bits.
  std::vector<Case> cases = {
      {"bad version", {Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}},
      {"unknown type", {Bytes{0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}},
      {"our parity", {frame(FrameType::kWindowUpdate, flags::kSyn, 2, 0)}},
      {"duplicate syn",
       {frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0),
        frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0)}},
      {"data beyond window", openAndOverflow},
      {"ping on a stream", {frame(FrameType::kPing, flags::kSyn, 3, 0)}},
      {"window overflow",
       {frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0),
        frame(FrameType::kWindowUpdate, 0, 1, 0xFFFFFFFF)}},
      {"huge frame for unknown stream", {frame(FrameType::kData, 0, 99, 0x7FFFFFFF)}},
  };
  for (auto& c : cases) {
    Session s(Role::kServer);
    zv::Status st;
    for (auto& f : c.frames) {
      st = s.feed(f);
      if (!st) break;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind, zv::Errc::kProtocol) << c.name;
    EXPECT_TRUE(s.localGoneAway()) << c.name;
    // Valid frames earlier in a case may have queued replies, so the GoAway is looked for in the
    // final 12 bytes. It has no payload: its code travels in the length field.
    auto out = s.output();
    ASSERT_GE(out.size(), kHeaderSize) << c.name;
    auto last = decodeHeader(
        std::span<const std::uint8_t, kHeaderSize>(out.last(kHeaderSize).data(), kHeaderSize));
    EXPECT_EQ(last->type, FrameType::kGoAway) << c.name;
    EXPECT_EQ(last->length, uint32_t(GoAwayCode::kProtocolError)) << c.name;
  }
}

TEST(YamuxSession, StreamsOverTheCapAreResetAloneAndTheirDataDropped) {
  Config cfg;
  cfg.maxStreams = 2;
  Session s(Role::kServer, cfg);
  ASSERT_TRUE(s.feed(frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0)));
  ASSERT_TRUE(s.feed(frame(FrameType::kWindowUpdate, flags::kSyn, 3, 0)));
  // This SYN rides on a data frame. The stream is refused, yet its 100 payload bytes must still be
  // skipped, or they would be parsed as the next header.
  ASSERT_TRUE(s.feed(frame(FrameType::kData, flags::kSyn, 5, 100, 100)));
  EXPECT_EQ(s.streamCount(), 2u);
  EXPECT_FALSE(s.knows(5));
  auto out = s.output();
  auto last = decodeHeader(
      std::span<const std::uint8_t, kHeaderSize>(out.last(kHeaderSize).data(), kHeaderSize));
  EXPECT_EQ(last->streamId, 5u);
  EXPECT_TRUE(last->has(flags::kRst));
  // The session is still healthy: a frame after the dropped payload parses.
  ASSERT_TRUE(s.feed(frame(FrameType::kPing, flags::kSyn, 0, 42)));
}

TEST(YamuxSession, ResetReachesThePeerAndFailsItsReadsAndWrites) {
  Pair p;
  auto id = *p.client.openStream();
  p.pump();
  auto in = *p.server.acceptStream();
  p.server.reset(in);
  p.pump();
  EXPECT_TRUE(p.client.isReset(id));
  std::uint8_t b[4];
  EXPECT_EQ(p.client.read(id, b).error().text, "stream reset");
  EXPECT_FALSE(p.client.write(id, Bytes{1}));
  // Frames still in flight for the forgotten stream are dropped quietly.
  EXPECT_TRUE(p.server.feed(frame(FrameType::kData, 0, id, 10, 10)));
  EXPECT_FALSE(p.server.knows(in));
}

TEST(YamuxSession, ReleasedStreamsAreForgottenOnceBothSidesFinish) {
  Pair p;
  auto id = *p.client.openStream();
  p.pump();
  auto in = *p.server.acceptStream();
  p.client.closeWrite(id);
  p.client.release(id);
  p.pump();
  EXPECT_TRUE(p.client.knows(id));  // the server has not finished yet
  // Data the client will never read still gets its window credited back.
  auto data = pattern(3 * kInitialWindow);
  // The data is three initial windows long, so without returned credit sent would stay at 262144.
  // The limit of 100 rounds turns such a stall into a failed check instead of a hang.
  std::size_t sent = 0;
  for (int i = 0; i < 100 && sent < data.size(); ++i) {
    sent += *p.server.write(in, std::span(data).subspan(sent));
    p.pump();
  }
  EXPECT_EQ(sent, data.size());
  p.server.closeWrite(in);
  p.pump();
  EXPECT_FALSE(p.client.knows(id));
}

TEST(YamuxSession, ALentReadBufferTakesArrivingDataFirstAndTheRestIsBuffered) {
  Pair p;
  auto id = *p.client.openStream();
  p.pump();
  auto in = *p.server.acceptStream();
  std::vector<std::uint8_t> lent(10, 0);
  p.server.lendReadBuffer(in, lent);
  auto data = pattern(25);
  ASSERT_EQ(*p.client.write(id, data), 25u);
  p.pump();
  // Of the 25 bytes, the first 10 fill the loan and the other 15 go to the buffer. This call also
  // ends the loan, so a later one has to be made anew.
  EXPECT_EQ(p.server.takeDelivered(in), 10u);
  EXPECT_TRUE(std::equal(lent.begin(), lent.end(), data.begin()));
  EXPECT_EQ(p.server.buffered(in), 15u);
  // With data buffered, a new loan gets nothing: order is kept by reading the buffer first.
  p.server.lendReadBuffer(in, lent);
  ASSERT_EQ(*p.client.write(id, data), 25u);
  p.pump();
  EXPECT_EQ(p.server.takeDelivered(in), 0u);
  EXPECT_EQ(p.server.buffered(in), 40u);
  // A released stream forgets the loan.
  p.server.lendReadBuffer(in, lent);
  p.server.release(in);
  EXPECT_EQ(p.server.takeDelivered(in), 0u);
}

// The ring against a plain queue: appends and reads of many sizes, so that the unread bytes
// wrap around the end and the ring grows while they do.
TEST(YamuxRecvBuffer, KeepsBytesInOrderThroughWrapsAndGrowth) {
  RecvBuffer ring;
  std::deque<std::uint8_t> model;
  std::uint8_t next = 0;
  const std::size_t appends[] = {3000, 5000, 1, 4096, 7000, 20000, 2, 65536, 100, 9000};
  const std::size_t reads[] = {2500, 1, 6000, 4096, 30000, 3, 70000, 8192, 5, 100000};
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < std::size(appends); ++i) {
      Bytes in(appends[i]);
      for (auto& b : in) b = next++;
      // The limit gives way when the unread bytes need more. In the last step of a round 57439
      // bytes are waiting and 9000 arrive, so the ring must hold 66439, past the limit of 65536.
      ring.reserveFor(in.size(), 64 * 1024);
      const std::size_t cap = ring.capacity();
      ring.append(in);
      EXPECT_EQ(ring.capacity(), cap) << "append after reserveFor must not grow";
      model.insert(model.end(), in.begin(), in.end());
      Bytes out(reads[i]);
      const std::size_t n = ring.read(out);
      ASSERT_EQ(n, std::min(out.size(), model.size()));
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(out[k], model.front()) << "round " << round << " step " << i << " byte " << k;
        model.pop_front();
      }
      ASSERT_EQ(ring.size(), model.size());
    }
  }
  // Growth doubles but stops at the limit, unless the bytes need more.
  RecvBuffer small;
  small.reserveFor(10, 1 << 20);
  EXPECT_EQ(small.capacity(), 4096u);
  small.append(Bytes(4000, 1));
  // 4000 unread bytes plus 200 exceed 4096. Doubling would give 8192, so the limit cuts the growth
  // to 6000.
  small.reserveFor(200, 6000);
  EXPECT_EQ(small.capacity(), 6000u);
  small.append(Bytes(200, 2));
  // Now 4200 unread bytes plus 9000 need 13200, which is over the limit, so the capacity becomes
  // exactly that.
  small.reserveFor(9000, 6000);
  EXPECT_EQ(small.capacity(), 13200u);
  small.release();
  EXPECT_EQ(small.capacity(), 0u);
  EXPECT_TRUE(small.empty());
}

// Bulk data interleaved with control frames spans several output chunks, handed over and
// recycled as the connection does it: every frame arrives whole and in order.
TEST(YamuxSession, BulkWritesKeepFramesWholeAcrossOutputChunks) {
  Config cfg;
  cfg.maxWindow = 8 * 1024 * 1024;
  Pair p(cfg);
  auto id = p.client.openStream();
  ASSERT_TRUE(id);
  p.pump();
  auto sid = p.server.acceptStream();
  ASSERT_TRUE(sid);
  // Larger than one output piece of about 1 MiB and than the initial window, with 777 odd bytes so
  // that the total is no round multiple of the frame size.
  const Bytes data = pattern(3 * 1024 * 1024 + 777);
  std::size_t sent = 0;
  std::string got;
  std::uint8_t buf[65536];
  while (got.size() < data.size()) {
    if (sent < data.size()) {
      p.client.ping(static_cast<uint32_t>(sent));  // control frames between data frames
      auto n = p.client.write(*id, std::span(data).subspan(sent));
      ASSERT_TRUE(n);
      sent += *n;
    }
    // The piece is recycled only after feed() has read it, since its memory may then be reused for
    // new output.
    for (auto piece = p.client.takeOutput(); !piece.empty(); piece = p.client.takeOutput()) {
      ASSERT_TRUE(p.server.feed(piece));
      p.client.recycleOutput(std::move(piece));
    }
    for (;;) {
      auto n = p.server.read(*sid, buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    // Carries window updates and pongs back. Without the updates the client could not send past
    // its first 256 KiB and the outer loop would never finish.
    Pair::move(p.server, p.client, SIZE_MAX);
  }
  EXPECT_EQ(got, std::string(data.begin(), data.end()));
}

TEST(YamuxSession, AnswersPingsAndReportsPongs) {
  Pair p;
  p.client.ping(7);
  p.pump();
  EXPECT_EQ(p.client.takePongs(), std::vector<uint32_t>{7});
  // Taking the pongs also clears them, so each answer is reported once.
  EXPECT_TRUE(p.client.takePongs().empty());
}

TEST(YamuxSession, GoAwayStopsNewStreams) {
  Pair p;
  p.server.goAway(GoAwayCode::kNormal);
  p.pump();
  EXPECT_TRUE(p.client.remoteGoneAway());
  // Once the peer's GoAway has arrived, opening fails locally with kClosed.
  EXPECT_EQ(p.client.openStream().error().kind, zv::Errc::kClosed);
}

}  // namespace
}  // namespace libp2p::yamux
