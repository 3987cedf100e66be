/*
 * Walks the input one byte at a time and keeps its progress in members, so a value may be cut
 * anywhere between two calls, even right after a backslash.
 */
#include "core/json/value_scanner.h"

namespace zv::json {

ValueScanner::Step ValueScanner::feed(std::string_view bytes) {
  std::size_t used = 0;
  for (char c : bytes) {
    if (state_ != State::kMore) break;
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++used;
        continue;
      }
      if (c != '{' && !(arrays_ && c == '[')) {
        state_ = State::kBadStart;
        break;
      }
      started_ = true;
    }
    // Checked before the byte is taken: with a limit of 14, the fourteenth byte fits and a
    // fifteenth gives kTooLarge without counting as used.
    if (text_.size() >= limit_) {
      state_ = State::kTooLarge;
      break;
    }
    ++used;
    text_.push_back(c);
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Depth is at least 1 here, because the first byte kept was an opening bracket.
      if (--depth_ == 0) state_ = State::kComplete;
    }
  }
  return {used, state_};
}

}  // namespace zv::json
