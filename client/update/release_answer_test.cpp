/*
 * Checks the answer reader, the digest mismatch text and the progress counters without a network.
 * gzipped makes real gzip bodies, and readAnswer plays the part of the stream: it feeds a
 * ReleaseAnswer piece by piece, calls finish if nothing failed, and gathers what the hooks saw in
 * an Outcome. The reader's tests then compare that with the original content or with the expected
 * error.
 */
#include "client/update/release_answer.h"

#include <gtest/gtest.h>

#include "client/update/progress.h"
#include "client/update/release_relay.h"

namespace zv::update {
namespace {

std::string gzipped(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer must hold the whole result, since deflate is called once with Z_FINISH; total_out
  // then cuts off the unused end.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Outcome {
  std::string error;  // "" on success
  std::string file;
  // -1 shows that the header hook never ran, which a size of 0 could not.
  std::int64_t announced = -1;
  bool started = false;
};

// Feeds the answer in pieces of `piece` bytes (0: at once), then ends the stream.
Outcome readAnswer(const std::string& wire, std::size_t piece = 0,
                   std::uint64_t bound = kMaxReleaseFileBytes) {
  Outcome r;
  ReleaseAnswer answer({.header = [&](const wire::ReleaseResp& h) { r.announced = h.size; },
                        .bodyStart =
                            [&] {
                              r.started = true;
                              return okStatus();
                            },
                        .body =
                            [&](std::span<const std::uint8_t> b) {
                              r.file.append(reinterpret_cast<const char*>(b.data()), b.size());
                              return okStatus();
                            }},
                       bound);
  // A piece of 0 becomes the full length, so one feed takes it all; an empty answer skips the loop
  // and goes straight to finish.
  const std::size_t step = piece ? piece : std::max<std::size_t>(wire.size(), 1);
  Status st;
  for (std::size_t at = 0; at < wire.size() && st; at += step) {
    st = answer.feed({reinterpret_cast<const std::uint8_t*>(wire.data()) + at,
                      std::min(step, wire.size() - at)});
  }
  if (st) st = answer.finish();
  if (!st) r.error = st.error().text;
  return r;
}

TEST(ReleaseAnswer, ReadsHeaderNewlineAndGzipInAnyPieces) {
  std::string content;
  // The letters step by 15 (7919 % 26), and 200000 bytes exceed three 65536-byte output buffers,
  // so unpacking takes several rounds.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + (i * 7919) % 26);
  const std::string body = gzipped(content);
  const std::string header = R"({"size":)" + std::to_string(body.size()) + R"(,"sha256":"ab"})";
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      {"with the newline", header + "\n" + body},
      {"without the newline", header + body},
      {"blanks before the header", "  \n" + header + "\n" + body},
      {"two gzip members make one file",
       header + "\n" + gzipped(content.substr(0, 1000)) + gzipped(content.substr(1000))},
  };
  for (const auto& c : cases) {
    // Pieces of one byte put a split at every boundary: inside the header, around the line feed
    // and between the two members.
    for (std::size_t piece : {0, 1, 7, 4096}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      const Outcome r = readAnswer(c.wire, piece);
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(r.file == content);
      // The size is only passed on, not compared: the two-member case travels under the header
      // made for the single body.
      EXPECT_EQ(r.announced, static_cast<std::int64_t>(body.size()));
    }
  }
}

TEST(ReleaseAnswer, EachStageFailsWithItsOwnContext) {
  const std::string body = gzipped("the release");
  std::string damaged = body;
  // The middle lies past gzip's 10-byte header, so the header still reads and the file counts as
  // begun.
  damaged[damaged.size() / 2] ^= 0x5A;
  // The cut body loses 6 bytes of gzip's 8-byte trailer: the text is already unpacked, yet without
  // the full trailer the end is refused. Junk after the file is taken for another member and fails
  // on its header.
  struct Case {
    const char* name;
    std::string wire;
    std::string error;  // the start of the error
    bool started;       // whether the file was begun
  } cases[] = {
      {"refusal",
       R"({"error":"no such release"})"
       "\n",
       "relay: no such release", false},
      {"refusal with bytes after it",
       R"({"error":"busy"})"
       "\n" +
           body,
       "relay: busy", false},
      {"not json", "<html>", "decode header: not a JSON object", false},
      {"wrong type", R"({"size":"big"})", "decode header: ", false},
      {"nothing at all", "", "decode header: unexpected end of stream", false},
      {"cut header", R"({"size":1)", "decode header: unexpected end of stream", false},
      {"header too long", "{\"x\":\"" + std::string(70000, 'y') + "\"}",
       "decode header: header over 64 KiB", false},
      {"no body", "{}\n", "gzip open: unexpected end of stream", false},
      {"not gzip", "{}\nPK\x03\x04 zip bytes", "gzip open: ", false},
      {"cut body", "{}\n" + body.substr(0, body.size() - 6),
       "stream body: unexpected end of stream", true},
      {"damaged body", "{}\n" + damaged, "stream body: ", true},
      {"junk after the file", "{}\n" + body + "junk", "stream body: ", true},
  };
  for (const auto& c : cases) {
    const Outcome r = readAnswer(c.wire);
    // Only the start is compared, because the rest can be the JSON reader's or zlib's own wording.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.name << ": " << r.error;
    EXPECT_EQ(r.started, c.started) << c.name;
  }
  // A file that decompresses past the bound is refused, however small it travels.
  const Outcome bomb = readAnswer("{}\n" + gzipped(std::string(3 << 20, '\0')), 0, 1 << 20);
  // 3145728 zero bytes meet a bound of 1048576, so the error comes with the seventeenth full
  // buffer.
  EXPECT_EQ(bomb.error, "stream body: the release is larger than 1048576 bytes");
}

TEST(ReleaseDigest, MismatchTextCutsBothDigestsAndNeverOverruns) {
  EXPECT_EQ(digestMismatch("0123456789abcdef0123", "FEDCBA9876543210"),
            "sha256 mismatch: got 0123456789ab want FEDCBA987654");
  // A short expected digest is shown whole instead of being read past its end.
  EXPECT_EQ(digestMismatch("0123456789abcdef", "abc"),
            "sha256 mismatch: got 0123456789ab want abc");
  EXPECT_EQ(digestMismatch("0123456789abcdef", ""), "sha256 mismatch: got 0123456789ab want ");
}

TEST(UpdateProgress, MovesOnlyWhileADownloadRuns) {
  ManualClock clock;
  ProgressState p(clock);
  p.Advance(10);
  p.SetTotal(99);
  EXPECT_EQ(p.view().done, 0);
  EXPECT_EQ(p.view().total, 0);

  p.Begin(0);
  p.Advance(100);
  p.SetTotal(500);
  p.SetTotal(700);  // a known total stays
  EXPECT_EQ(p.view().total, 500);
  // 100 - 30 leaves 70, and taking back 1000 more stops at 0 rather than -930.
  p.Rewind(30);
  EXPECT_EQ(p.view().done, 70);
  p.Rewind(1000);
  EXPECT_EQ(p.view().done, 0);
  p.Advance(5);
  p.Restart();
  EXPECT_EQ(p.view().done, 0);
  EXPECT_EQ(p.view().total, 0);
  p.End(std::string("relay path failed"));
  EXPECT_FALSE(p.view().active);
  EXPECT_EQ(p.view().lastErr, "relay path failed");
}

}  // namespace
}  // namespace zv::update
