/*
 * Turns pasted text into a bare code in fixed steps: blanks trimmed, one leading label removed,
 * the rest cut at the first white space, punctuation trimmed last. The order matters: a label such
 * as "room code" holds a blank itself, so cutting first would leave "room" instead of the code.
 * The functions share just the constant tables here, and noteSanitized compares a finished result
 * with its source text.
 */
#include "client/access/pasted_code.h"

#include <fmt/format.h>

#include <array>

#include "core/redact/redact.h"
#include "core/text/space.h"

namespace zv::access {

namespace {

// Longer labels come before their shorter forms.
constexpr std::array<std::string_view, 17> kLabels = {
    "invite code", "room code", "room token", "pair code", "pairing code", "invite", "room",
    "pair",        "token",     "code",       "邀请码",    "邀请",         "房间码", "房间",
    "配对码",      "配对",      "码"};
constexpr std::array<std::string_view, 2> kColons = {":", "\uFF1A"};
constexpr std::string_view kPunctuation = ",;.\"'";

// ASCII letters compared without case; every other byte exactly. (The labels' letters are
// ASCII, so no other character can fold onto them within the same number of bytes.)
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The length of the white-space character at s[i] (ASCII blanks and the Unicode spaces a
// paste brings along), or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // Callers keep i below s.size(), because s[i] is read without a check; a wide space has to match
  // by all its UTF-8 bytes.
  if (text::isAsciiSpace(s[i])) return 1;
  static constexpr std::array<std::string_view, 19> kWide = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto w : kWide) {
    if (s.substr(i, w.size()) == w) return w.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  for (bool more = true; more && !s.empty();) {
    more = false;
    if (std::size_t n = spaceAt(s, 0)) {
      s.remove_prefix(n);
      more = true;
    }
  }
  for (bool more = true; more && !s.empty();) {
    more = false;
    // The start of the last character is not known, so lengths of 1 to 3 bytes are tried, and a
    // space counts if it reaches exactly to the end: U+3000 is E3 80 80, found at back = 3.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      if (spaceAt(s, s.size() - back) == back) {
        s.remove_suffix(back);
        more = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

std::string stripCodeLabel(std::string_view text) {
  for (auto label : kLabels) {
    for (auto colon : kColons) {
      // The prefix test comes first: it proves label.size() <= text.size(), without which substr
      // would throw.
      if (!startsWithFold(text, label) || text.substr(label.size(), colon.size()) != colon) {
        continue;
      }
      return std::string(trimSpace(text.substr(label.size() + colon.size())));
    }
  }
  return std::string(text);
}

std::string sanitizeCode(std::string_view pasted) {
  const std::string_view t = trimSpace(pasted);
  if (t.empty()) return {};
  std::string s = stripCodeLabel(t);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (spaceAt(s, i)) {
      s.resize(i);
      break;
    }
  }
  return std::string(text::trimBytes(s, kPunctuation));
}

void noteSanitized(std::string_view what, std::string_view pasted, std::string_view cleaned,
                   const LogHook& log) {
  // Trimmed blanks alone are not worth a line: "  abcdef  " cleaned to "abcdef" logs nothing.
  if (!log || cleaned == pasted || cleaned == trimSpace(pasted)) return;
  log(fmt::format("[input] {}: using {} from the pasted text; the rest was left out", what,
                  redact::Code("the", cleaned)));
}

}  // namespace zv::access
