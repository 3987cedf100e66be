// The wire of "/halvik/chat/1.0.0": each side writes at most one JSON object, followed by a
// line feed, per stream. A line goes one way ("chat"); the reply comes back ("ack", or
// "denied" with the reason as its text).
//
// ChatFrameReader takes bytes as they arrive and finds the one value, refusing anything that
// grows past 1 MiB (blanks before the value included), so a peer cannot make the reader hold
// more than that whatever its deadline. readChatMessage() and writeChatMessage() move those
// bytes over a stream. Pure functions and a one-value reader; the reader is not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/json/value_scanner.h"
#include "core/wire/peer_records.h"
#include "libp2p/net/stream.h"

namespace zv::chat {

inline constexpr std::string_view kChatProtocol = "/halvik/chat/1.0.0";
// The largest message either side reads.
inline constexpr std::size_t kMaxChatMessageBytes = std::size_t(1) << 20;

inline constexpr std::string_view kTypeChat = "chat";
inline constexpr std::string_view kTypeAck = "ack";
inline constexpr std::string_view kTypeDenied = "denied";

// The reasons a receiver gives.
inline constexpr std::string_view kNotAContactText = "that machine has not added you as a contact";
inline constexpr std::string_view kNoChatGrantText =
    "that machine has not allowed you to send it messages";
// What a sender shows for a denial that gave no reason.
inline constexpr std::string_view kRefusedWithoutReasonText = "that machine refused the message";

class ChatFrameReader {
 public:
  explicit ChatFrameReader(std::size_t limit = kMaxChatMessageBytes)
      : limit_(limit), scanner_(limit, /*arrays=*/false) {}

  // Takes the next bytes; returns how many belong to the value (or blanks before it). Errors:
  // kTooLarge "a chat message may not be larger than <limit> bytes", kProtocol "a chat message
  // must be a JSON object". Once complete it takes nothing more.
  Result<std::size_t> feed(std::string_view bytes);
  bool complete() const { return scanner_.complete(); }
  // The message of a complete value; the decoder's error when it is no chat message.
  Result<wire::ChatMessage> message() const;

 private:
  std::size_t limit_;
  std::size_t seen_ = 0;
  json::ValueScanner scanner_;
};

// The message of one JSON text.
Result<wire::ChatMessage> decodeChatMessage(std::string_view json);
// Its wire text: compact JSON and a line feed.
std::string encodeChatMessage(const wire::ChatMessage& m);

// Reads one message. Errors: those of the stream, kClosed "unexpected end of stream" when it
// ends first, and those of ChatFrameReader.
libp2p::Task<Result<wire::ChatMessage>> readChatMessage(libp2p::Stream& s,
                                                        std::size_t limit = kMaxChatMessageBytes);
libp2p::Task<Status> writeChatMessage(libp2p::Stream& s, const wire::ChatMessage& m);

// The name a machine writes in "from": the host name, or "listener" when it is blank.
std::string chatFromName(std::string_view hostName);
// RFC 3339 in local time with its offset, whole seconds.
std::string chatSentAt(WallTime t);

wire::ChatMessage chatLine(std::string from, std::string text, WallTime written, std::string id);
wire::ChatMessage chatAck(std::string from, WallTime now);
wire::ChatMessage chatDenied(std::string_view reason);

}  // namespace zv::chat
