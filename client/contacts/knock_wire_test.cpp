/*
 * Feeds hand-built frames to a FrameReader without a stream, and checks how much it takes, what it
 * still wants and which lengths it refuses.
 */
#include "client/contacts/knock_wire.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::contacts {
namespace {

std::vector<std::uint8_t> frame(std::string_view json) {
  std::vector<std::uint8_t> out(4 + json.size());
  // Only the lowest length byte is set, so this helper suits texts of up to 255 bytes.
  out[3] = static_cast<std::uint8_t>(json.size());
  std::copy(json.begin(), json.end(), out.begin() + 4);
  return out;
}

TEST(FrameReader, TakesAFrameInAnyPiecesAndNothingBeyondIt) {
  const auto bytes = frame(R"({"code":"abc","name":"pc"})");
  // The frame is 4 + 26 = 30 bytes. In pieces of 3, the second piece holds the last header byte
  // and two payload bytes, so one feed() call must cross the border.
  for (std::size_t piece : {std::size_t(1), std::size_t(3), bytes.size()}) {
    FrameReader r;
    std::size_t at = 0;
    while (!r.done()) {
      ASSERT_GT(r.wanted(), 0u);
      const std::size_t n = std::min(piece, bytes.size() - at);
      auto used = r.feed(std::span(bytes.data() + at, n));
      ASSERT_TRUE(used);
      at += *used;
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(r.wanted(), 0u);
    auto req = decodeKnockReq(r.payload());
    ASSERT_TRUE(req);
    EXPECT_EQ(req->code, "abc");
    EXPECT_EQ(req->name, "pc");
  }
  // Bytes after the frame are left to the caller.
  auto extra = frame("{}");
  extra.push_back('x');
  FrameReader r;
  EXPECT_EQ(r.feed(extra).valueOr(0), 6u);
  EXPECT_TRUE(r.done());
}

TEST(FrameReader, RefusesEmptyAndOversizedLengths) {
  struct Case {
    std::vector<std::uint8_t> header;
    std::string want;
  };
  // 16,777,217 is one more than the limit; the last case shows that the length is read as
  // unsigned.
  const Case cases[] = {
      {{0, 0, 0, 0}, "empty json frame"},
      {{1, 0, 0, 1}, "json frame too large: 16777217 bytes"},
      {{0xff, 0xff, 0xff, 0xff}, "json frame too large: 4294967295 bytes"},
  };
  for (const auto& c : cases) {
    FrameReader r;
    auto used = r.feed(c.header);
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().text, c.want);
  }
  FrameReader atLimit;
  // The limit itself passes, and with no payload yet the whole 16 MiB is still wanted.
  EXPECT_TRUE(atLimit.feed(std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(atLimit.wanted(), 16u << 20);
  EXPECT_FALSE(decodeKnockAck(R"({"status": 5})"));
  EXPECT_FALSE(decodeKnockReq("not json"));
}

}  // namespace
}  // namespace zv::contacts
