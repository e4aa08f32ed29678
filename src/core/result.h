// Result<T, E>: a T or an error E (QoError unless said otherwise), the one
// value-or-error type of the code base. Returned by every fallible function;
// propagate with QO_TRY / QO_ASSIGN. Other error types serve where the error
// is not a QoError: json::Error (a positioned JSON reader error) and plain
// texts (parameter errors of the C boundary).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/errors.h"
#include "core/fault.h"

namespace qo {

namespace result_detail {

// The error's text for the fault of asking a Result for the side it lacks.
template <class E>
std::string describe(const E& e) {
  if constexpr (requires { e.debug(); }) {
    return e.debug();
  } else if constexpr (requires { e.to_string(); }) {
    return e.to_string();
  } else {
    return std::string(e);
  }
}

}  // namespace result_detail

template <class T, class E = QoError>
class [[nodiscard]] Result {
 public:
  // By reference, not by value: a returned local (`return plan;`) is moved
  // once, straight into the variant, instead of into a parameter first and
  // from there again (two moves and a temporary for every Result returned).
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(const T& value) : v_(std::in_place_index<0>, value) {}  // NOLINT(implicit)
  Result(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  Result(const E& error) : v_(std::in_place_index<1>, error) {}  // NOLINT(implicit)
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                               !std::is_same_v<std::decay_t<U>, T> &&
                                               !std::is_same_v<std::decay_t<U>, E>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return std::get<0>(v_); }
  const T& value() const& { check_ok(); return std::get<0>(v_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { check_err(); return std::get<1>(v_); }
  E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

 private:
  void check_ok() const { if (!ok()) value_fault(); }
  void check_err() const { if (ok()) throw Fault("Result::error() on a value"); }
  // The fault's text is built out of line, so that value() stays a test and
  // a load that inlines into the row loops that call it for every record.
  [[noreturn, gnu::noinline]] void value_fault() const {
    throw Fault("Result::value() on an error: " + result_detail::describe(std::get<1>(v_)));
  }
  std::variant<T, E> v_;
};

// A Status: nothing, or a QoError. (The error types other than QoError
// come only with a value.)
template <>
class [[nodiscard]] Result<void, QoError> {
 public:
  Result() = default;
  Result(QoError error) : err_(std::move(error)) {}  // NOLINT(implicit)
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { if (!ok()) throw Fault("Result::value() on an error: " + err_->debug()); }
  const QoError& error() const& { check_err(); return *err_; }
  QoError&& error() && { check_err(); return std::move(*err_); }

 private:
  void check_err() const { if (ok()) throw Fault("Result::error() on a value"); }
  std::optional<QoError> err_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace qo

#define QO_CONCAT_INNER(a, b) a##b
#define QO_CONCAT(a, b) QO_CONCAT_INNER(a, b)

// QO_TRY(expr): evaluate a Result or Status; on error return it from the
// enclosing function (whose return type must be constructible from the
// error's type).
#define QO_TRY(expr)                                              \
  do {                                                            \
    auto&& qo_try_result_ = (expr);                               \
    if (!qo_try_result_.ok()) return std::move(qo_try_result_).error(); \
  } while (0)

// QO_ASSIGN(decl, expr): `decl = value of expr`, or return its error.
//   QO_ASSIGN(auto rows, decode_rows(bytes));
#define QO_ASSIGN(decl, expr) QO_ASSIGN_IMPL(QO_CONCAT(qo_assign_, __LINE__), decl, expr)
#define QO_ASSIGN_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) return std::move(tmp).error();         \
  decl = std::move(tmp).value()
