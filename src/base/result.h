// Result<T>: a value or an Error. Status: success or an Error.
//
// Both are [[nodiscard]]: every failure must be looked at. Accessing the value
// of a failed Result (or the error of a successful one) is a programming error
// and aborts.
//
// Neither converts to bool: success is asked with ok(), so that a test of a
// Result<bool> (or of a Result<T*>) cannot be read as a test of its value.
#ifndef TREL_BASE_RESULT_H_
#define TREL_BASE_RESULT_H_

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "base/error.h"

namespace trel::base {

class [[nodiscard]] Status {
 public:
  Status() = default;                                // success
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  const Error& error() const {
    if (!error_) std::abort();
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }

  T& value() & {
    check(true);
    return std::get<0>(v_);
  }
  const T& value() const& {
    check(true);
    return std::get<0>(v_);
  }
  T&& value() && {
    check(true);
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    check(false);
    return std::get<1>(v_);
  }
  // The failure as a Status (success when a value is held).
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  void check(bool want_value) const {
    if (ok() != want_value) std::abort();
  }
  std::variant<T, Error> v_;
};

}  // namespace trel::base

// Returns the error of a failed Status or Result from the enclosing function.
#define TREL_RETURN_IF_ERROR(expr)                       \
  do {                                                   \
    auto trel_status_ = (expr);                          \
    if (!trel_status_.ok()) return trel_status_.error(); \
  } while (0)

#define TREL_RESULT_CONCAT_INNER_(a, b) a##b
#define TREL_RESULT_CONCAT_(a, b) TREL_RESULT_CONCAT_INNER_(a, b)

// Evaluates `expr`, a Result<T>; on failure returns its error from the
// enclosing function, else moves the value into `lhs`, which may be a
// declaration ("auto x", "std::string s") or an existing variable.
#define TREL_ASSIGN_OR_RETURN(lhs, expr) \
  TREL_ASSIGN_OR_RETURN_IMPL_(TREL_RESULT_CONCAT_(trel_result_, __LINE__), lhs, expr)

// As TREL_ASSIGN_OR_RETURN, but the error returned is
// Error::Wrap(message, <the error>): "message: <error text>".
#define TREL_ASSIGN_OR_RETURN_WRAP(lhs, expr, message) \
  TREL_ASSIGN_OR_RETURN_WRAP_IMPL_(TREL_RESULT_CONCAT_(trel_result_, __LINE__), lhs, expr, message)

#define TREL_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr) \
  auto result = (expr);                                \
  if (!result.ok()) return result.error();             \
  lhs = std::move(result).value()

#define TREL_ASSIGN_OR_RETURN_WRAP_IMPL_(result, lhs, expr, message)             \
  auto result = (expr);                                                          \
  if (!result.ok()) return ::trel::base::Error::Wrap((message), result.error()); \
  lhs = std::move(result).value()

#endif  // TREL_BASE_RESULT_H_
