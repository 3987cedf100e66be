/*
 * Turns text, durations and times into fixed printable forms, and reads RFC 3339 times back.
 * Quoting walks the text with decodeRune, which moves on by one byte after malformed input, so bad
 * bytes are shown and not lost. Durations are built from the smallest unit forwards by inserting
 * in front. Time parsing checks the fields from left to right, turns the date into a day count and
 * takes off the zone offset; its errors quote the input through goQuote.
 */
#include "core/text/gofmt.h"

#include <fmt/core.h>

#include <cstdint>
#include <ctime>

namespace zv::text {

// Needs a non-empty text, as the first byte is read unchecked. On malformed input the result has
// length 1 and valid false, so a caller that steps by the length always moves on.
Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin an overlong form of an ASCII
  // character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (s.size() < len) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the last code point and surrogates. For example, E0 80 80
  // decodes to 0, below the minimum of 0x800 for three bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, len, true};
}

// Writes the shortest form and does not check the value; U+00E9 becomes C3 A9.
void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Characters that %q escapes although they are valid: controls, separators other than the
// ASCII space, format characters, private-use characters and noncharacters. Unassigned code
// points count as printable here, which is the one place this differs from a full table.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x08E2) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;  // supplementary private use
  return true;
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    // The flag matters because a genuine U+FFFD in the text has the same code point as a failed
    // decode, but is valid and copied as it is.
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    // Taken before the prefix is removed; the view stays usable because only the bounds of s
    // change.
    const std::string_view raw = s.substr(0, r.len);
    s.remove_prefix(r.len);
    switch (r.cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrint(r.cp)) {
      out += raw;
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp));
    } else if (r.cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.cp));
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes the fraction of v / 10^prec in front of pos, leaving out trailing zeros and the
// point when the fraction is zero. Returns v / 10^prec.
std::uint64_t putFrac(std::string& tail, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    // Once a non-zero digit has been seen, later zeros are kept. With v = 1500000 and prec = 6,
    // five zeros are skipped, ".5" is written and 1 is returned.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string goDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // Unsigned negation keeps the most negative value representable.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (neg) u = ~u + 1;
  std::string out;
  // Below one second a single unit is used, with the fraction in that unit: 1500 ns gives "1.5µs".
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "\u00b5s";
    } else {
      prec = 6, unit = "ms";
    }
    out = unit;
    u = putFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // 3661.5 s leaves u = 3661, then adds "1.5s", "1m" and "1h" from right to left: "1h1m1.5s".
    // Hours are the largest unit, and smaller parts stay even when zero, as in "1h0m0s".
    u = putFrac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ns / 1'000'000'000);
  auto frac = ns % 1'000'000'000;
  // Division rounds towards zero, so times before 1970 need a borrow: -500000000 ns becomes second
  // -1 with a fraction of 500000000, printed as 23:59:59.5.
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  std::tm tm{};
  long offset = 0;
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
    offset = tm.tm_gmtoff;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nine digits keep the leading zeros of the fraction: 5000000 ns is "005000000", trimmed to
    // "005".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  // A local zone with no offset is also written as "Z".
  if (offset == 0) {
    out += 'Z';
  } else {
    const char sign = offset < 0 ? '-' : '+';
    const long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

namespace {

// Reads exactly n digits and changes out only on success; a range that runs past the end is a
// failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of the year. For 1970-01-01 y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return makeError(Errc::kInvalid, "cannot parse " + goQuote(s) + " as RFC 3339 time");
  };
  int year, mon, day, hour, min, sec;
  // The length test must stay ahead of the indexed characters, which it keeps in range. Twenty is
  // the shortest form: 19 characters of date and time, then "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, min) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return bad();
  }
  // February allows 29 here; the leap-year test below rejects it in other years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || hour > 23 || min > 59 || sec > 59) {
    return bad();
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon == 2 && day == 29 && !leap) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    std::size_t n = 0;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped. ".25" adds 200000000 and 50000000.
      if (n < 9) nanos += (s[pos] - '0') * scale, scale /= 10;
      ++pos, ++n;
    }
    if (n == 0) return bad();
  }
  // The fraction may have used up the text, and a time without a zone is refused.
  if (pos >= s.size()) return bad();
  std::int64_t offset = 0;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Local time minus the offset gives UTC: 12:00+02:00 is 10:00Z.
  const std::int64_t secs =
      daysFromCivil(year, mon, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace zv::text
