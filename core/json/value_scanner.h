// Finds where one JSON object (or array) ends in bytes that arrive in pieces, without parsing
// it: strings, escapes and nesting depth are tracked so that brackets inside strings do not
// count. Leading blanks are skipped; the value's own bytes are kept, up to a byte limit.
// One scanner reads one value; it is not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::json {

class ValueScanner {
 public:
  enum class State {
    kMore,      // all bytes used, the value is not complete yet
    kComplete,  // the value ended; bytes after `used` belong to what follows it
    kBadStart,  // the first non-blank byte does not open an accepted value
    kTooLarge,  // the value would grow past the limit
  };
  struct Step {
    std::size_t used;  // bytes of this piece taken into the value (or skipped as blanks)
    State state;
  };

  // arrays: whether a value may open with '[' as well as '{'.
  ValueScanner(std::size_t limit, bool arrays) : limit_(limit), arrays_(arrays) {}

  // Takes the next bytes. Once complete (or failed) it takes nothing more and says so again.
  Step feed(std::string_view bytes);
  bool complete() const { return state_ == State::kComplete; }
  // The bytes of the value taken so far, leading blanks left out.
  const std::string& value() const { return text_; }

 private:
  std::size_t limit_;
  bool arrays_;
  std::string text_;
  State state_ = State::kMore;
  int depth_ = 0;
  bool started_ = false;
  bool inString_ = false;
  bool escape_ = false;
};

}  // namespace zv::json
