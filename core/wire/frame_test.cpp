/*
 * Checks frame writing and reading by exact bytes, error texts and error kinds. Input comes from
 * memory, either in bulk or one byte per read, and output goes to a string or to a writer that
 * fails at a chosen call. Together the cases pin the length limit in both directions, where a
 * reader stands after a refusal or a good frame, and that stream and decoding errors reach the
 * caller with their own text.
 */
#include "core/wire/frame.h"

#include <gtest/gtest.h>

#include "core/wire/peer_records.h"

namespace zv::wire {
namespace {

std::string frame(std::string_view payload) {
  StringWriter w;
  EXPECT_TRUE(writeFramePayload(w, payload).ok());
  return w.data();
}

// Hands out one byte per read, to reach every partial-read path.
class TrickleReader : public ByteReader {
 public:
  explicit TrickleReader(std::string_view data) : data_(data) {}
  Result<std::size_t> readSome(std::span<std::uint8_t> buf) override {
    // A count of 0 stands for the end of the data. An empty buffer also gives 0 and consumes
    // nothing.
    if (data_.empty() || buf.empty()) return std::size_t{0};
    buf[0] = static_cast<std::uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return std::size_t{1};
  }

 private:
  std::string_view data_;
};

// Fails its nth write.
class FailingWriter : public ByteWriter {
 public:
  explicit FailingWriter(int failAt) : failAt_(failAt) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    // The counter goes up before the comparison, so failAt counts from 1. The failing call returns
    // before adding to written_, which therefore holds the bytes of successful writes only.
    if (++calls_ == failAt_) return makeError(Errc::kClosed, "stream reset");
    written_ += bytes.size();
    return {};
  }
  int calls_ = 0;
  std::size_t written_ = 0;

 private:
  int failAt_;
};

TEST(Frame, RefusesBadFramesWithExactTexts) {
  using namespace std::string_literals;
  struct Case {
    std::string wire;
    std::string_view want;
    Errc kind;
  };
  // The s suffix keeps the zero bytes, since a plain literal would end at the first one when
  // turned into a string. "EOF" is expected when no byte of the awaited part arrived, "unexpected
  // EOF" when some did: with length 5, no payload gives the first and the four bytes {"a" give the
  // second. Length bytes 01 00 00 01 read big-endian are 16,777,217, one above the limit.
  const Case cases[] = {
      {"", "EOF", Errc::kClosed},
      {"\0\0"s, "unexpected EOF", Errc::kClosed},
      {"\0\0\0\0"s, "empty json frame", Errc::kProtocol},
      {"\x01\0\0\x01{}"s, "json frame too large: 16777217 bytes", Errc::kTooLarge},
      {"\xff\xff\xff\xff"s, "json frame too large: 4294967295 bytes", Errc::kTooLarge},
      {"\0\0\0\x05"s, "EOF", Errc::kClosed},
      {"\0\0\0\x05{\"a\""s, "unexpected EOF", Errc::kClosed},
  };
  for (const auto& c : cases) {
    MemoryReader r(c.wire);
    auto got = ReadJSONFrame(r);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().text, c.want);
    EXPECT_EQ(got.error().kind, c.kind);
  }
  // An oversized length is refused before its payload is read.
  const std::string oversized = "\x01\0\0\x01{}"s;
  MemoryReader r(oversized);
  EXPECT_FALSE(ReadJSONFrame(r).ok());
  EXPECT_EQ(r.rest(), "{}");

  const std::string notJson = "\0\0\0\x03{x}"s;
  // All three payload bytes are present, so the framing succeeds and the error comes from parsing.
  // That is why the kind is kInvalid and not kProtocol or kClosed.
  MemoryReader bad(notJson);
  auto got = ReadJSONFrame(bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Errc::kInvalid);
}

TEST(Frame, TheLargestFrameFitsAndOneByteMoreIsRefusedBothWays) {
  // A JSON string of exactly 16,777,216 bytes with its quotes.
  std::string text = "\"" + std::string(kMaxFrame - 2, 'a') + "\"";
  StringWriter w;
  ASSERT_TRUE(writeFramePayload(w, text).ok());
  EXPECT_EQ(w.data().substr(0, 4), std::string("\x01\x00\x00\x00", 4));
  MemoryReader r(w.data());
  auto v = ReadJSONFrame(r);
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ(v->get_ref<const std::string&>().size(), kMaxFrame - 2);

  // One more letter makes 16,777,217 bytes with the quotes. The substr drops both quotes because
  // encoding the Json string puts them back.
  text.insert(1, "a");
  StringWriter w2;
  auto st = WriteJSONFrame(w2, json::Json(text.substr(1, text.size() - 2)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "json frame too large: 16777217 bytes");
  EXPECT_TRUE(w2.data().empty());  // nothing written
}

TEST(Frame, ReadsFramesBackToBackAndLeavesTheRawBytesAfterThem) {
  StringWriter w;
  ASSERT_TRUE(WriteJSONFrame(w, FileTransferHeader{"a.txt", 3, ""}).ok());
  ASSERT_TRUE(WriteJSONFrame(w, json::Json{{"n", 2}}).ok());
  const std::string wire = w.data() + "RAW";
  EXPECT_EQ(wire.substr(0, 4), std::string("\0\0\0\x19", 4));  // {"name":"a.txt","size":3}

  for (bool trickle : {false, true}) {
    MemoryReader mem(wire);
    TrickleReader slow(wire);
    // The cast gives both branches the type ByteReader; the two sibling reader classes have no
    // conversion to each other.
    ByteReader& r = trickle ? static_cast<ByteReader&>(slow) : mem;
    FileTransferHeader h;
    ASSERT_TRUE(ReadJSONFrame(r, h).ok());
    EXPECT_EQ(h.name, "a.txt");
    EXPECT_EQ(h.size, 3);
    auto second = ReadJSONFrame(r);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second)["n"], 2);
    std::uint8_t raw[3];
    // Getting exactly these three bytes shows that the frame reader took nothing past the second
    // frame, which matters when raw data follows a frame on the same stream.
    ASSERT_TRUE(readFull(r, raw).ok());
    EXPECT_EQ(std::string(raw, raw + 3), "RAW");
  }
}

TEST(Frame, ReturnsWriteErrorsAsTheyAre) {
  for (int failAt : {1, 2}) {
    FailingWriter w(failAt);
    auto st = WriteJSONFrame(w, json::Json{{"ok", true}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "stream reset");
    EXPECT_EQ(w.written_, failAt == 1 ? 0u : 4u);  // the length and the text are two writes
  }
}

TEST(Frame, ATypedReadRefusesAFrameOfTheWrongShape) {
  // The payload is valid JSON, so the refusal comes from fromJson in the typed overload, not from
  // the framing.
  const std::string wire = frame(R"({"name":5})");
  MemoryReader r(wire);
  FileTransferHeader h;
  auto st = ReadJSONFrame(r, h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "json: cannot unmarshal number into field name of type string");
}

}  // namespace
}  // namespace zv::wire
