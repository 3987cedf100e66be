/*
 * Turns chat messages into a line of JSON and back, and carries them over a stream. When reading,
 * bytes go from the stream into ChatFrameReader, which finds where the JSON value ends; only then
 * is the value decoded. When writing, the whole line is encoded first and then sent. The small
 * builders at the end fill in the messages for a chat line, an acknowledgement and a refusal.
 */
#include "client/chat/chat_wire.h"

#include <fmt/format.h>

#include <array>

#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::chat {

// Input may be split at any point, because the scanner and `seen_` carry over between calls. The
// result is how many bytes were taken, and is 0 once the message is complete.
Result<std::size_t> ChatFrameReader::feed(std::string_view bytes) {
  if (complete()) return std::size_t{0};
  const auto step = scanner_.feed(bytes);
  seen_ += step.used;
  // The total is checked as well as the scanner's state, so a value that ends past the limit also
  // fails: with a limit of 4096, 4000 bytes taken and then 100 more make 4100.
  if (step.state == json::ValueScanner::State::kTooLarge || seen_ > limit_) {
    return makeError(Errc::kTooLarge,
                     fmt::format("a chat message may not be larger than {} bytes", limit_));
  }
  if (step.state == json::ValueScanner::State::kBadStart) {
    return makeError(Errc::kProtocol, "a chat message must be a JSON object");
  }
  return step.used;
}

Result<wire::ChatMessage> ChatFrameReader::message() const {
  if (!complete()) return makeError(Errc::kProtocol, "incomplete chat message");
  return decodeChatMessage(scanner_.value());
}

Result<wire::ChatMessage> decodeChatMessage(std::string_view json) {
  wire::ChatMessage m;
  if (auto st = json::unmarshal(json, m); !st) return std::move(st).error();
  return m;
}

std::string encodeChatMessage(const wire::ChatMessage& m) {
  return json::MarshalLine(wire::toJson(m));
}

libp2p::Task<Result<wire::ChatMessage>> readChatMessage(libp2p::Stream& s, std::size_t limit) {
  ChatFrameReader reader(limit);
  // Each side writes one message per stream, so reading past its end takes nothing that
  // matters (at most the line feed after it).
  std::array<std::uint8_t, 4096> buf{};
  while (!reader.complete()) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return std::move(n).error();
    // A read of zero bytes means the stream ended before the JSON value did, so a partial message
    // is an error and is not decoded.
    if (*n == 0) co_return makeError(Errc::kClosed, "unexpected end of stream");
    auto used = reader.feed(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    if (!used) co_return std::move(used).error();
  }
  co_return reader.message();
}

libp2p::Task<Status> writeChatMessage(libp2p::Stream& s, const wire::ChatMessage& m) {
  // Held in a local so that the bytes stay alive while the write is suspended.
  const std::string text = encodeChatMessage(m);
  co_return co_await s.write(libp2p::asBytes(text));
}

std::string chatFromName(std::string_view hostName) {
  // Trimming only decides whether the name is blank; any other name is returned with its spaces.
  if (text::trimSpace(hostName).empty()) return "listener";
  return std::string(hostName);
}

std::string chatSentAt(WallTime t) { return text::formatRFC3339(wholeSeconds(t)); }

wire::ChatMessage chatLine(std::string from, std::string text, WallTime written, std::string id) {
  return wire::ChatMessage{.type = std::string(kTypeChat),
                           .from = std::move(from),
                           .text = std::move(text),
                           .sentAt = chatSentAt(written),
                           .id = std::move(id)};
}

wire::ChatMessage chatAck(std::string from, WallTime now) {
  return wire::ChatMessage{.type = std::string(kTypeAck),
                           .from = std::move(from),
                           .text = "ok",
                           .sentAt = chatSentAt(now)};
}

// The reason travels in the text field; sender, time and id are left unset.
wire::ChatMessage chatDenied(std::string_view reason) {
  return wire::ChatMessage{.type = std::string(kTypeDenied), .text = std::string(reason)};
}

}  // namespace zv::chat
