#pragma once
// Failures are values: an operation that can fail returns Result<T>, holding
// either the value or the one message text that describes the failure. A
// failure goes upward in one expression: KORVEX_TRY(step()) inside any
// function returning a Result, or `return r.failure("context: ")`.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvex {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  // The failure, for a Result of any type, its message after `prefix`.
  Error failure(std::string_view prefix = {}) const { return Error{std::string(prefix) + error()}; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error.message)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }
  Error failure(std::string_view prefix = {}) const { return Error{std::string(prefix) + err_}; }

 private:
  std::string err_;
  bool failed_ = false;
};

}  // namespace korvex

// Evaluates `expr`, a Result; when it failed, returns its failure from the
// calling function, which returns a Result of any type.
#define KORVEX_TRY(expr)                                       \
  do {                                                         \
    if (auto&& korvex_try_result_ = (expr); !korvex_try_result_) \
      return korvex_try_result_.failure();                     \
  } while (false)
