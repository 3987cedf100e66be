/*
 * Reduces a pasted text to the code inside it and words a log line about the change. sanitizeCode
 * trims the paste, lets stripCodeLabel remove a label, cuts at the first space and trims
 * punctuation last. The steps up to there work on views into the caller's text, and the result is
 * copied into a string at the end. noteSanitized then compares that result with the paste.
 */
#include "core/text/pasted_code.h"

#include <array>

#include "core/redact/redact.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::text {
namespace {

// Longer labels come before the shorter forms they start with.
constexpr std::array<std::string_view, 17> kLabels = {
    "invite code", "room code", "room token", "pair code", "pairing code", "invite", "room",
    "pair",        "token",     "code",       "邀请码",    "邀请",         "房间码", "房间",
    "配对码",      "配对",      "码"};
// The full-width colon takes three bytes in UTF-8, so separators are compared as strings, not as
// single chars.
constexpr std::array<std::string_view, 2> kSeparators = {":", "："};
// These are all ASCII, so trimming them byte by byte cannot split a multi-byte character.
constexpr std::string_view kPunctuation = ",;.\"'";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The labels are ASCII or CJK, so folding ASCII letters is all the case folding they need:
// no other character folds onto an ASCII letter with the same UTF-8 length.
bool startsWithFolded(std::string_view s, std::string_view label, std::string_view sep) {
  // This check keeps the indexing below in range: "码" alone has three bytes, but label and ASCII
  // colon need four.
  if (s.size() < label.size() + sep.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (lowerAscii(s[i]) != lowerAscii(label[i])) return false;
  }
  return s.substr(label.size(), sep.size()) == sep;
}

// A byte that is not valid UTF-8 counts as one character, which also keeps the loop moving.
// "房间码：abcdef" has 18 bytes but counts as 10.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s.substr(i)).len;
  return n;
}

}  // namespace

// A label counts only at the very first byte, so the caller trims leading space beforehand. The
// first match returns, which is why "code:code:abc" keeps its second "code:".
std::string_view stripCodeLabel(std::string_view text) {
  for (auto label : kLabels) {
    for (auto sep : kSeparators) {
      if (startsWithFolded(text, label, sep)) {
        return trimSpace(text.substr(label.size() + sep.size()));
      }
    }
  }
  return text;
}

std::string sanitizeCode(std::string_view pasted) {
  std::string_view s = stripCodeLabel(trimSpace(pasted));
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    if (r.valid && isUnicodeSpace(r.cp)) {
      s = s.substr(0, i);
      break;
    }
    i += r.len;
  }
  // Punctuation goes after the cut: in "'abc123'; thanks" the closing quote and semicolon are at
  // the end only once " thanks" is gone.
  return std::string(trimBytes(s, kPunctuation));
}

std::optional<std::string> noteSanitized(std::string_view kind, std::string_view pasted,
                                         std::string_view cleaned) {
  if (cleaned == pasted || cleaned == trimSpace(pasted)) return std::nullopt;
  std::string line = "[input] ";
  // The cleaned code enters the line only through redact::Code, and the paste, which contains the
  // code too, only as a count.
  line.append(kind).append(": using ").append(redact::Code(kind, cleaned));
  line.append(" from a pasted text of ").append(std::to_string(runeCount(pasted)));
  line.append(" characters");
  return line;
}

}  // namespace zv::text
