// The project's error model: operations return a Result that holds either their
// value or an Error; the few failures of the environment that leave no sensible
// way on throw Fatal, which guards may contain and main() prints.
#pragma once

#include <cassert>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace vesk {

enum class ErrorKind {
  Other,
  NotFound,
  UnexpectedEof,
  InvalidData,
  WriteZero,
  Io,
  Sqlite,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Other) : message(std::move(msg)), kind(k) {}
};

// A stop of the process with a fixed message, such as "Failed to create veskery
// directory: Permission denied". Hooks contain it; main() prints it and exits 1.
class Fatal : public std::runtime_error {
 public:
  explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { assert(!ok_); return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace vesk
