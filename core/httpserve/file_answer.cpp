/*
 * Works out the answer for one file from the request's header values and the file's size and time.
 * answerFile settles the method first, then the preconditions, then the range, and returns as soon
 * as one of them decides the status, so the headers collected up to that point are the ones that
 * go out. Range text goes through parseRange, which clips it to the size. Dates go through
 * parseHttpDate, which tries three fixed layouts built on DateScanner, while formatHttpDate writes
 * from the same name tables.
 */
#include "core/httpserve/file_answer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

namespace zv::httpserve {
namespace {

// Indexed by tm_wday, where 0 is Sunday, so the order matters when formatting.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, which counts from 0, so a parser can store the matched index unchanged: "Nov"
// gives 10.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The result is a view into the caller's characters and lives no longer than they do.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes must match first, because this form of std::equal reads as many characters of b as a
  // has. The casts keep negative char values out of tolower, where they are undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A left-to-right reader of the fixed date layouts.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  // Consumes the text only on a match, which lets name() try one entry after another from the same
  // position.
  bool literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits, or 1..n digits after blanks when `padded` (asctime's day).
  bool number(int n, int& out, bool padded = false) {
    if (padded) {
      // Each blank takes the place of one digit: with n = 2, " 6" drops the blank and reads one
      // digit, while "16" reads two. Stopping at n = 1 means at least one digit is still required.
      while (n > 1 && !s_.empty() && s_.front() == ' ') {
        s_.remove_prefix(1);
        --n;
      }
    }
    if (s_.size() < static_cast<std::size_t>(n)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s_[i]))) return false;
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return true;
  }
  // Takes the first entry that starts the remaining text. On "Sunday, " the short table matches
  // "Sun" and leaves "day, ", so the separator that follows fails and the layout is rejected.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Checks digit counts only; fromTm checks the values.
  bool clock(std::tm& tm) {
    return number(2, tm.tm_hour) && literal(":") && number(2, tm.tm_min) && literal(":") &&
           number(2, tm.tm_sec);
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<WallTime> fromTm(std::tm& tm) {
  // The scanner yields no negative numbers, so only the day, which starts at 1, needs a lower
  // bound. Second 60 is let through for leap seconds, and timegm carries it into the next minute.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  const std::time_t t = timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::optional<WallTime> parseImfFixdate(std::string_view s) {
  DateScanner d(s);
  std::tm tm{};
  int day = 0, year = 0;
  // The chain stops at the first mismatch, and done() refuses trailing text. The weekday must be a
  // known name but its index is not used further.
  if (d.name(kDays, day) && d.literal(", ") && d.number(2, tm.tm_mday) && d.literal(" ") &&
      d.name(kMonths, tm.tm_mon) && d.literal(" ") && d.number(4, year) && d.literal(" ") &&
      d.clock(tm) && d.literal(" GMT") && d.done()) {
    tm.tm_year = year - 1900;
    return fromTm(tm);
  }
  return std::nullopt;
}

std::optional<WallTime> parseRfc850(std::string_view s) {
  DateScanner d(s);
  std::tm tm{};
  int day = 0, yy = 0;
  if (d.name(kLongDays, day) && d.literal(", ") && d.number(2, tm.tm_mday) && d.literal("-") &&
      d.name(kMonths, tm.tm_mon) && d.literal("-") && d.number(2, yy) && d.literal(" ") &&
      d.clock(tm) && d.literal(" GMT") && d.done()) {
    // Two-digit years pivot at 70: 94 stays 94 (1994), while 06 becomes 106 (2006), as tm_year
    // counts from 1900.
    tm.tm_year = yy < 70 ? yy + 100 : yy;
    return fromTm(tm);
  }
  return std::nullopt;
}

std::optional<WallTime> parseAsctime(std::string_view s) {
  DateScanner d(s);
  std::tm tm{};
  int day = 0, year = 0;
  if (d.name(kDays, day) && d.literal(" ") && d.name(kMonths, tm.tm_mon) && d.literal(" ") &&
      d.number(2, tm.tm_mday, true) && d.literal(" ") && d.clock(tm) && d.literal(" ") &&
      d.number(4, year) && d.done()) {
    tm.tm_year = year - 1900;
    return fromTm(tm);
  }
  return std::nullopt;
}

// Digits only; saturates at the largest value instead of overflowing.
std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. Once saturated, v stays at the maximum
    // for the remaining digits, which still have to be digits.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      v = std::numeric_limits<std::uint64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  return v;
}

struct ByteRange {
  std::int64_t first, last;  // inclusive
};

// kIgnore means answer as if no Range was sent. The vector may then hold ranges read before the
// bad one, so callers go by the outcome.
enum class RangeOutcome { kIgnore, kUnsatisfiable, kRanges };

// Parses "bytes=..." against a file of `size` bytes into its satisfiable ranges.
RangeOutcome parseRange(std::string_view text, std::int64_t size, std::vector<ByteRange>& out) {
  text = trimOws(text);
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || !equalsNoCase(trimOws(text.substr(0, eq)), "bytes")) {
    return RangeOutcome::kIgnore;
  }
  const auto usize = static_cast<std::uint64_t>(size);
  std::string_view rest = text.substr(eq + 1);
  bool any = false;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view spec = trimOws(rest.substr(0, comma));
    // Empty list elements are skipped, so "bytes=,3-4" still yields one range.
    if (!spec.empty()) {
      any = true;
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kIgnore;
      const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
      if (a.empty()) {
        const auto suffix = parseDigits(b);
        if (!suffix) return RangeOutcome::kIgnore;
        // A suffix counts from the end: "-5" of 1000 bytes gives 995-999. The min keeps usize - n
        // from wrapping when the suffix is longer than the file.
        if (*suffix > 0 && usize > 0) {
          const std::uint64_t n = std::min(*suffix, usize);
          out.push_back({static_cast<std::int64_t>(usize - n), size - 1});
        }
      } else {
        const auto first = parseDigits(a);
        if (!first) return RangeOutcome::kIgnore;
        // An empty file would wrap at usize - 1; the 0 is never used, since no first position is
        // below a size of 0.
        std::uint64_t last = usize == 0 ? 0 : usize - 1;
        if (!b.empty()) {
          const auto l = parseDigits(b);
          // Compares the end as sent, before clipping, so "1000-2000" on 1000 bytes is
          // unsatisfiable and not malformed.
          if (!l || *l < *first) return RangeOutcome::kIgnore;
          last = std::min(last, *l);
        }
        if (*first < usize) {
          out.push_back({static_cast<std::int64_t>(*first), static_cast<std::int64_t>(last)});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return RangeOutcome::kIgnore;
  return out.empty() ? RangeOutcome::kUnsatisfiable : RangeOutcome::kRanges;
}

bool isStar(std::string_view v) { return trimOws(v) == "*"; }

// HTTP dates carry whole seconds, so file times are cut to match before they are compared or
// printed.
WallTime toSecond(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

// Compares names by exact case. The view points into this answer's headers and is valid only while
// they are unchanged.
std::string_view FileAnswer::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

std::string formatHttpDate(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(toSecond(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // The std::string copies supply the terminating null that %s needs and a string_view does not
  // promise.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                std::string(kDays[tm.tm_wday]).c_str(), tm.tm_mday,
                std::string(kMonths[tm.tm_mon]).c_str(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<WallTime> parseHttpDate(std::string_view text) {
  text = trimOws(text);
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

FileAnswer answerFile(const FileRequest& req, const FileFacts& file) {
  FileAnswer a;
  if (req.method != "GET" && req.method != "HEAD") {
    a.status = 405;
    a.headers.push_back({"Allow", "GET, HEAD"});
    a.errorText = "method not allowed";
    return a;
  }
  const bool head = req.method == "HEAD";
  std::optional<WallTime> mod;
  if (file.modified) mod = toSecond(*file.modified);
  // Added before the conditions are judged, so 304, 412 and 416 carry it too.
  if (mod) a.headers.push_back({"Last-Modified", formatHttpDate(*mod)});

  // The date conditions mean nothing without a modification time.
  auto dateHeader = [&](std::string_view v) -> std::optional<WallTime> {
    // A result here implies that mod is set, which is what lets the comparisons below dereference
    // it.
    if (!mod || v.empty()) return std::nullopt;
    return parseHttpDate(v);
  };
  bool preconditionFailed = false;
  // If-Match, when present, decides alone, and the date is not looked at.
  if (!req.ifMatch.empty()) {
    preconditionFailed = !isStar(req.ifMatch);
  } else if (auto since = dateHeader(req.ifUnmodifiedSince)) {
    preconditionFailed = *mod > *since;
  }
  if (preconditionFailed) {
    a.status = 412;
    a.errorText = "precondition failed";
    return a;
  }
  bool notModified = false;
  if (!req.ifNoneMatch.empty()) {
    notModified = isStar(req.ifNoneMatch);
  } else if (auto since = dateHeader(req.ifModifiedSince)) {
    // An equal time counts as unmodified. Without the cut to seconds, a file saved at 37.25 would
    // look newer than the 37 it was announced with.
    notModified = *mod <= *since;
  }
  if (notModified) {
    a.status = 304;
    return a;
  }

  a.headers.push_back({"Accept-Ranges", "bytes"});
  bool useRange = !req.range.empty();
  if (useRange && !req.ifRange.empty()) {
    const std::string_view v = trimOws(req.ifRange);
    if (v.starts_with('"') || v.starts_with("W/")) {
      useRange = false;  // an entity tag: we have none, so it never matches
    } else {
      auto at = dateHeader(v);
      // Requires equality, not "no later than": a client holding part of another version must get
      // the whole file.
      useRange = at && *at == *mod;
    }
  }
  std::vector<ByteRange> ranges;
  const RangeOutcome outcome =
      useRange ? parseRange(req.range, file.size, ranges) : RangeOutcome::kIgnore;
  if (outcome == RangeOutcome::kUnsatisfiable) {
    a.status = 416;
    a.headers.push_back({"Content-Range", "bytes */" + std::to_string(file.size)});
    a.errorText = "invalid range: failed to overlap";
    return a;
  }
  // Several ranges fall through to the whole file, with the status still at its default of 200.
  if (outcome == RangeOutcome::kRanges && ranges.size() == 1) {
    const ByteRange r = ranges.front();
    a.status = 206;
    a.headers.push_back({"Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                              std::to_string(r.last) + "/" +
                                              std::to_string(file.size)});
    a.offset = r.first;
    // Both ends are inclusive, hence the + 1: 990-999 is 10 bytes.
    a.length = r.last - r.first + 1;
  } else {
    a.offset = 0;
    a.length = file.size;
  }
  a.headers.push_back({"Content-Length", std::to_string(a.length)});
  // Cleared only after Content-Length is written, so HEAD still announces the size a GET would
  // send.
  if (head) a.length = 0;
  return a;
}

}  // namespace zv::httpserve
