/*
 * Writes JSON values as compact text and reads text back as values, replacing broken UTF-8 in both
 * directions. Writing is one recursive walk that appends to a single output string, so nested
 * arrays and objects need no temporary text of their own. Reading checks and repairs the raw text
 * first, in the order depth, UTF-8, surrogate escapes, and then hands it to the library parser,
 * whose exceptions become error results. Indenting works on finished text, not on values. No state
 * is kept between calls.
 */
#include "core/json/gojson.h"

#include <charconv>
#include <cmath>

#include "core/json/record.h"
#include "core/text/gofmt.h"

namespace zv::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Parse refuses deeper text before parsing it, which also bounds the recursion of writeValue over
// a value that Parse returned.
constexpr int kMaxDepth = 10000;

void writeString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy a run of characters that need no escape in one step.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      // Bytes from 0x80 up end the run too, because they must be decoded before they can be
      // copied: they may be invalid or spell U+2028 or U+2029.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        break;
      }
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const text::Rune r = text::decodeRune(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += "\\u202";
      out += kHex[r.cp & 0xF];
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out += '"';
}

void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(f);
  // Plain decimals for ordinary magnitudes, exponent form for very small and large ones.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  // Fixed form is kept to values below 1e21, at most 21 integer digits, so 64 bytes hold either
  // form.
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" is written "1e-7".
    const std::size_t n = s.size();
    // For "1e-07" n is 5: s[1] is 'e', s[2] is '-', s[3] is '0', and that zero is erased. "1e-10"
    // has '1' there and stays. Large values start at e+21, so they have no leading zero to drop.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void writeValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      writeFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeValue(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, k);
        out += ':';
        writeValue(out, e);
      }
      out += '}';
      return;
    }
  }
}

// Replaces every byte that does not start or continue a valid UTF-8 sequence with U+FFFD.
// Only strings can hold such bytes in valid JSON; elsewhere the parser refuses them anyway.
std::string fixUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    const text::Rune r = text::decodeRune(s.substr(i));
    if (r.valid) {
      out.append(s.substr(i, r.len));
    } else {
      text::appendRune(out, 0xFFFD);
    }
    i += r.len;
  }
  return out;
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const text::Rune r = text::decodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

int hexValue(std::string_view s, std::size_t pos) {
  // Too few characters and non-hex digits both give -1, which lies outside the surrogate ranges,
  // so the caller leaves such escapes in place for the parser to judge.
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Rewrites \u escapes of unpaired UTF-16 surrogates (which browsers may send) as \ufffd, the
// way other readers of the system take them; the parser would refuse them. Returns false when
// the text has none.
bool fixLoneSurrogates(std::string_view s, std::string& out) {
  bool changed = false;
  bool inString = false;
  // Text before this index is already accounted for in out. Copying happens only when a
  // replacement is made, so out stays untouched when the result is false.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 < s.size() && s[i + 1] == 'u') {
      const int v = hexValue(s, i + 2);
      if (v >= 0xD800 && v <= 0xDBFF) {
        // With the first backslash at i, its four digits start at i + 2, a second escape's
        // backslash is at i + 6 and its digits start at i + 8.
        const int low =
            (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') ? hexValue(s, i + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;  // a proper pair
          continue;
        }
      }
      if (v >= 0xD800 && v <= 0xDFFF) {
        if (!changed) out.reserve(s.size());
        out.append(s.substr(copied, i - copied)).append("\\ufffd");
        copied = i + 6;
        changed = true;
        i += 5;
        continue;
      }
    }
    ++i;  // skip the escaped character
  }
  if (changed) out.append(s.substr(copied));
  return changed;
}

// The deepest nesting of arrays and objects, counted outside strings.
int nestingDepth(std::string_view s) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Stopping at the first level over the limit is enough, since the caller only compares the
      // result with kMaxDepth.
      if (deepest > kMaxDepth) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { writeString(out, s); }

std::string Marshal(const Json& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string MarshalLine(const Json& v) {
  std::string out = Marshal(v);
  out += '\n';
  return out;
}

Result<Json> Parse(std::string_view text) {
  if (nestingDepth(text) > kMaxDepth) {
    return makeError(Errc::kInvalid, "exceeded max depth");
  }
  // text may come to point into fixed or unpaired, so both are declared outside the blocks that
  // fill them and live until the parser is done.
  std::string fixed;
  if (!validUtf8(text)) {
    fixed = fixUtf8(text);
    text = fixed;
  }
  std::string unpaired;
  if (text.find("\\u") != std::string_view::npos && fixLoneSurrogates(text, unpaired)) {
    text = unpaired;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without the bracketed id.
    std::string_view what = e.what();
    if (!what.empty() && what[0] == '[') {
      if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    }
    return makeError(Errc::kInvalid, std::string(what));
  }
}

namespace detail {

Error typeError(const Json& got, std::string_view key, std::string_view want) {
  std::string t = "json: cannot unmarshal ";
  t += jsonTypeName(got);
  if (key.empty()) {
    t += " into a record";
  } else {
    t.append(" into field ").append(key).append(" of type ").append(want);
  }
  return makeError(Errc::kInvalid, std::move(t));
}

const Json* findKey(const Json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // With no exact match, the first key in document order that differs only in case wins. The
  // result points into obj, so it lasts only as long as that value.
  for (const auto& [k, v] : obj.items()) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &v;
  }
  return nullptr;
}

}  // namespace detail

std::string Indent(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  // Depth must be changed before this is called: it rises first after an opening bracket and falls
  // first before a closing one, which lines the closer up with the line that opened it.
  auto newline = [&] {
    out.push_back('\n');
    out.append(std::size_t(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      out.push_back(c);
      // The escaped character goes out with its backslash, so the quote in \" does not end the
      // string.
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string MarshalIndent(const Json& v) { return Indent(Marshal(v)); }

}  // namespace zv::json
