// The process log: the one log call of the whole program. Each message becomes one line on
// the process's standard logger (a header of the local date and time, then the message) and
// one entry in the log tail, an in-memory ring of the last 500 messages that the management
// API serves. By convention a message starts with an area tag such as "[chat]"; nothing is
// added in front of it but the header.
//
// Until the program entry sets the outputs with SetOutput(), lines go to standard error with
// a header to the second ("2026/09/14 15:28:10 "); afterwards to the given sinks with a header
// to the microsecond ("2026/09/14 15:28:10.123456 "). Any thread may log.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_fwd.h"

namespace zv::proclog {

// Logs one message: one line on the standard logger, one entry in the tail. The message is
// made printable first (Printable()), so bytes that came from a damaged file or a peer can
// neither break the line in two nor put raw control or invalid bytes into the log.
void Log(std::string_view message);

// The text with its trailing CR/LF run removed and every byte that is not printable UTF-8
// written as an escape: "\n", "\r" and "\xNN" (controls other than tab, DEL, bytes of
// an invalid UTF-8 sequence). Valid UTF-8 text is unchanged.
std::string Printable(std::string_view text);

// Logs a formatted message. Go's %v, %s and %d become {}; %q becomes {} of
// zv::text::goQuote(x).
template <class... A>
void Logf(fmt::format_string<A...> format, A&&... args) {
  Log(fmt::format(format, std::forward<A>(args)...));
}

// The text unchanged when it has at most 160 bytes, else its first 160 bytes followed by
// "...". The cut moves back to the start of a character rather than split a UTF-8 sequence.
std::string Trunc(std::string_view text);

// One entry of the log tail.
struct Line {
  std::uint64_t seq = 0;  // "seq": the first entry of the process has 1
  std::int64_t at = 0;    // "at": unix seconds when it was added
  std::string text;       // "text": the message without trailing CR and LF
};
ZV_JSON_RECORD(Line);

// A ring of the newest messages with running sequence numbers. Thread-safe.
class Buf {
 public:
  static constexpr std::size_t kCapacity = 500;

  // Stores the message without its trailing CR/LF run; an empty or blank message is not
  // stored and uses no sequence number.
  void Add(std::string_view message);

  struct Page {
    std::vector<Line> lines;  // oldest first
    std::uint64_t next = 0;   // the last sequence number handed out
  };
  // The entries numbered above `after`; when max > 0, only the newest max of them.
  Page Since(std::uint64_t after, int max) const;

 private:
  mutable std::mutex mu_;
  std::uint64_t last_ = 0;  // guarded by mu_
  std::deque<Line> lines_;  // guarded by mu_
};

// The answer of the log-tail route: {"lines": [...], "next": n}; lines is [] when empty.
json::Json toJson(const Buf::Page& page);

// The process's log tail, fed by Log().
Buf& Tail();

// Where finished lines go (header, message and line feed included).
using Sink = std::function<void(std::string_view line)>;
// Sets the outputs of the standard logger and switches to the microsecond header.
void SetOutput(std::vector<Sink> sinks);
Sink stderrSink();
// Writes each line to a file descriptor the caller keeps open.
Sink fdSink(int fd);

// The line header: "2026/09/14 15:28:10 " or, with micro, "2026/09/14 15:28:10.123456 ".
std::string formatHeader(std::chrono::system_clock::time_point t, bool micro);

}  // namespace zv::proclog
