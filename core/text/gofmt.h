// Text forms that are part of the system's observable behaviour and follow Go's formatting
// rules: quoted strings (%q), durations ("1m30s"), RFC 3339 times with trimmed fractions.
// Pure functions; any thread may call them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zv::text {

// The string in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \", \xHH for
// control bytes and for bytes that are not UTF-8, \uHHHH or \UHHHHHHHH for characters that
// are not printable. Printable characters, non-ASCII ones included, stay as they are.
std::string goQuote(std::string_view s);

// A duration in Go's form: "0s", "250ms", "1.5s", "1m30s", "2m0s", "1h0m0s", "1.5µs".
std::string goDuration(std::chrono::nanoseconds d);

// RFC 3339 with up to nine fractional digits, trailing zeros (and a bare point) left out.
// The zone is the local offset ("+02:00"), or "Z" when utc is set or the offset is zero.
std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc = false);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)".
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s);

// Decodes one UTF-8 character at the start of s. Returns the code point and its length in
// bytes; an invalid or truncated sequence gives {U+FFFD, 1}. s must not be empty.
struct Rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Rune decodeRune(std::string_view s);

// Appends the UTF-8 encoding of cp.
void appendRune(std::string& out, char32_t cp);

}  // namespace zv::text
