/*
 * Turns each message into one printable line for the outputs and one entry in the in-memory tail.
 * Log escapes the text, writes it with a header under the output lock, then adds it to the tail,
 * which has its own lock. SetOutput replaces the sinks and changes the header format under the
 * same output lock, so a line sees either the old setup or the new one.
 */
#include "core/proclog/proclog.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "core/base/fd_io.h"
#include "core/json/record.h"
#include "core/text/space.h"

namespace zv::proclog {

namespace {

struct Output {
  std::mutex mu;
  bool setUp = false;       // guarded by mu
  std::vector<Sink> sinks;  // guarded by mu
};

// Created on first use, so logging also works while other static objects are still being built.
Output& output() {
  static Output out;
  return out;
}

void writeFd(int fd, std::string_view s) {
  (void)writeAllFd(fd, s);  // nothing to report a failure to
}

}  // namespace

ZV_RECORD_FIELDS(Line) {
  v("seq", r.seq, json::kAlways);
  v("at", r.at, json::kAlways);
  v("text", r.text, json::kAlways);
}
ZV_JSON_RECORD_IMPL(Line)

json::Json toJson(const Buf::Page& page) {
  json::Json lines = json::Json::array();
  for (const auto& l : page.lines) lines.push_back(toJson(l));
  return json::Json{{"lines", std::move(lines)}, {"next", page.next}};
}

std::string formatHeader(std::chrono::system_clock::time_point t, bool micro) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(us / 1'000'000);
  auto frac = us % 1'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives 0
  // seconds and -1, which becomes second -1 and fraction 999999.
  if (frac < 0) frac += 1'000'000, secs -= 1;
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (micro) {
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  }
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Printable(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char c) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    std::size_t len = 0;
    // C0 and C1 could only start overlong forms, and F5 upward lies past U+10FFFF, so these keep
    // length 0, as do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len >= 3) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      // No overlong forms, no surrogates, nothing past U+10FFFF.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F) && !(c == 0xF0 && c1 < 0x90) &&
           !(c == 0xF4 && c1 > 0x8F);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Only one byte is consumed, so decoding resumes at the next one. A text ending in E2 82, a
      // cut three-byte character, becomes \xe2\x82.
      escape(c);
      ++i;
    }
  }
  return out;
}

void Log(std::string_view raw) {
  const std::string printable = Printable(raw);
  const std::string_view message = printable;
  {
    Output& out = output();
    // Held until the sinks have run, so lines from different threads do not mix. The mutex is not
    // recursive, so a sink must not call Log or SetOutput.
    std::lock_guard lock(out.mu);
    std::string line = formatHeader(std::chrono::system_clock::now(), out.setUp);
    line += message;
    line += '\n';
    if (!out.setUp) {
      writeFd(STDERR_FILENO, line);
    } else {
      for (const auto& sink : out.sinks) sink(line);
    }
  }
  // Printed first and stored afterwards, not under one lock: two messages logged at the same
  // moment may appear in different orders in the file and in the tail.
  Tail().Add(message);
}

std::string Trunc(std::string_view text) {
  constexpr std::size_t kMax = 160;
  if (text.size() <= kMax) return std::string(text);
  std::size_t cut = kMax;
  // Step back over continuation bytes (10xxxxxx) to the start of the split character; at most
  // three, so that a run of stray continuation bytes is still cut near the limit.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  // Still on a continuation byte after three steps means this is not valid UTF-8, so the cut
  // returns to 160. A valid three-byte character starting at offset 159 is instead dropped whole,
  // leaving 159 bytes and the dots.
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = kMax;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

void Buf::Add(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  if (text::trimAsciiSpace(message).empty()) return;
  // Read before the lock is taken, so under contention a later sequence number can carry a
  // slightly earlier time.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::lock_guard lock(mu_);
  lines_.push_back(Line{++last_, now, std::string(message)});
  while (lines_.size() > kCapacity) lines_.pop_front();
}

Buf::Page Buf::Since(std::uint64_t after, int max) const {
  std::lock_guard lock(mu_);
  Page page;
  // Set to the newest number even if max leaves entries out, so a caller that passes it back as
  // after will not get those. With entries 101 to 600, after 0 and max 50, the page holds 551 to
  // 600 and next is 600.
  page.next = last_;
  auto first = lines_.begin();
  while (first != lines_.end() && first->seq <= after) ++first;
  auto count = static_cast<std::size_t>(lines_.end() - first);
  if (max > 0 && count > static_cast<std::size_t>(max)) first += count - max;
  page.lines.assign(first, lines_.end());
  return page;
}

Buf& Tail() {
  static Buf tail;
  return tail;
}

void SetOutput(std::vector<Sink> sinks) {
  Output& out = output();
  std::lock_guard lock(out.mu);
  out.sinks = std::move(sinks);
  out.setUp = true;
}

Sink stderrSink() {
  return [](std::string_view line) { writeFd(STDERR_FILENO, line); };
}

Sink fdSink(int fd) {
  return [fd](std::string_view line) { writeFd(fd, line); };
}

}  // namespace zv::proclog
