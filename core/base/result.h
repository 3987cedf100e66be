// Errors are values. An Error carries a kind, for code that branches on it, and a text,
// for people: the texts are part of the system's contract (peers, the web application and
// the logs see them), so each layer adds a short context in front, "open file: <cause>".
//
//   Result<Frame> r = readFrame(in);
//   if (!r) return wrap(r.error(), "read reply");
//   use(*r);
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zv {

enum class Errc {
  kFailed,       // anything not listed below
  kInvalid,      // bad input: a malformed value, a bad argument
  kNotFound,     // a file, peer, record or route that does not exist
  kExists,       // something that must not exist yet does
  kDenied,       // refused by a rule or by the other side
  kTimeout,      // a deadline passed
  kCancelled,    // the surrounding work was cancelled
  kClosed,       // the other side or the stream went away (EOF, reset)
  kTooLarge,     // input over a bound
  kIo,           // an operating-system call failed
  kProtocol,     // the other side broke a wire protocol
  kUnsupported,  // asked for something this side does not speak
};

struct Error {
  Errc kind = Errc::kFailed;
  std::string text;

  const std::string& message() const { return text; }
};

inline Error makeError(Errc kind, std::string text) { return Error{kind, std::move(text)}; }
inline Error makeError(std::string text) { return Error{Errc::kFailed, std::move(text)}; }

// Puts a context in front of an error's text, keeping its kind: "open file: no such file".
inline Error wrap(Error err, std::string_view context) {
  std::string t;
  t.reserve(context.size() + 2 + err.text.size());
  t.append(context).append(": ").append(err.text);
  err.text = std::move(t);
  return err;
}

// Error from an errno value: the system's own text for it.
Error errnoError(int errnum, std::string_view context = {});

// A value or an error. Converts to true when it holds a value.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(failed_); return err_; }
  Error&& error() && { assert(failed_); return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace zv

// Returns the error of a Result from the enclosing function, optionally wrapped.
#define ZV_TRY_STATUS(expr)              \
  do {                                   \
    auto zv_try_r_ = (expr);             \
    if (!zv_try_r_) return std::move(zv_try_r_).error(); \
  } while (0)
