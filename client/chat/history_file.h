// The file "chat-history.json": the conversation and the read marks, as one JSON object
// indented by two spaces.
//
//   {"messages": [line, ...] or null, "reads": {"<peer>": <unix ms>, ...}}   ("reads" left out
//   when there are no marks)
//   line: "when" (unix ms), "dir", then "path", "from", "text", "peer", "id", "via", "auto",
//   "attach" {"name", "path", "size", "files", "is_dir"}, "note" {"open", "root", "write"},
//   each left out when empty.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/chat/conversation.h"
#include "core/base/result.h"

namespace zv::chat {

inline constexpr std::string_view kHistoryFileName = "chat-history.json";

struct HistoryFile {
  std::vector<MessageEntry> messages;  // in file order
  std::map<std::string, std::int64_t> reads;
};

std::string encodeHistory(const std::vector<MessageEntry>& messages,
                          const std::map<std::string, std::int64_t>& reads);
// The same file in two steps, for a writer that keeps each line's text between saves: one
// line as the file holds it, and the file made of such lines (in file order) into `out`,
// which is cleared first.
std::string encodeHistoryLine(const MessageEntry& line);
void assembleHistory(std::string& out, const std::vector<const std::string*>& lines,
                     const std::map<std::string, std::int64_t>& reads);
// Reads a file's bytes; a leading UTF-8 byte-order mark is skipped. A document that is not
// such an object, or has a value of the wrong type, is an error.
Result<HistoryFile> decodeHistory(std::string_view bytes);

}  // namespace zv::chat
