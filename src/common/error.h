#pragma once
// Errors travel as values between modules. The text is built where the failure happens and is
// what ends up in the log ("dial tcp 127.0.0.1:9: connect: connection refused").
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vyx {

enum class ErrorKind {
  generic,
  canceled,         // the request's cancellation signal fired: "context canceled"
  unexpectedEof,    // the peer closed in the middle of a message
  timeout,
};

struct Error {
  ErrorKind kind = ErrorKind::generic;
  std::string text;
};

inline Error makeError(std::string text) { return Error{ErrorKind::generic, std::move(text)}; }
inline Error canceledError() { return Error{ErrorKind::canceled, "context canceled"}; }
inline Error unexpectedEofError() { return Error{ErrorKind::unexpectedEof, "unexpected EOF"}; }

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  // Empty results exist only because Asio's co_spawn wants default-constructible values.
  Result() : state_(std::in_place_index<1>, Error{ErrorKind::generic, "no result"}) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(state_); }
  Error&& takeError() { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }
  Error&& takeError() { assert(failed_); return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vyx
