/*
 * Carries failures as return values: an operation hands back a Result holding either its value or
 * an Error, and the caller tests ok() before reading either side. The BT_TRY macros make that test
 * and leave the enclosing function early, relying on Error converting implicitly to the Result
 * that function returns.
 */
#pragma once
// Errors are values: a Result<T> holds either a value or an Error.
// An Error's message is a sentence in lower case without a final full stop,
// often "what failed: " followed by the cause.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}

  // "context: message"
  Error with_context(std::string_view context) const { return Error(std::string(context) + message); }
  bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  // Both constructors are implicit, so a function can return a plain value or an Error; the
  // variant index set here is what ok() tests.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Call only when ok(): with NDEBUG the assert is gone and std::get throws
  // std::bad_variant_access instead.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error& error() {
    assert(!ok());
    return std::get<1>(v_);
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  // Default construction means success, which is why `return {};` ends a Status function that did
  // not fail.
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    assert(!ok_);
    return error_;
  }
  Error& error() {
    assert(!ok_);
    return error_;
  }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Error fail(std::string message) { return Error(std::move(message)); }

}  // namespace base

// Propagate an error from an expression returning a Result: BT_TRY(auto x, f());
#define BT_CONCAT_INNER(a, b) a##b
// The extra level expands __LINE__ before pasting; without it, two uses in one scope would declare
// the same temporary.
#define BT_CONCAT(a, b) BT_CONCAT_INNER(a, b)
#define BT_TRY_VOID(expr)                          \
  do {                                             \
    auto&& bt_try_r_ = (expr);                     \
    if (!bt_try_r_.ok()) return bt_try_r_.error(); \
  } while (0)
#define BT_TRY(decl, expr) BT_TRY_IMPL(BT_CONCAT(bt_try_, __LINE__), decl, expr)
// Several bare statements, so that decl stays in the caller's scope; it therefore needs a braced
// block and cannot be the sole body of an if.
#define BT_TRY_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                 \
  if (!tmp.ok()) return tmp.error(); \
  decl = std::move(tmp).value()
