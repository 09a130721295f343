// Errors are values: an Error is a cheap, immutable handle on a node that holds a text, zero or
// more wrapped causes (a tree) and an optional typed payload.
//
//   extern const Error ErrNotFound;                 // a sentinel (header), compared by identity
//   const Error ErrNotFound = Error::New("NOT_FOUND");  // its definition (the library's errors.cpp)
//   Error e = Errorf("load project %q: %w", id, ErrNotFound);
//   e.Is(ErrNotFound)        // true: found anywhere in the cause tree
//   e.As<ValidationError>()  // the first payload of that type in the tree, or nullptr
//
// A default-constructed Error is nil (no error). Errorf implements the Go formatting verbs the
// system's texts use (see Sprintf below), so a text formatted here is byte for byte the text that
// Go's fmt.Errorf gives for the same format and arguments.
//
// Returning errors. Fail(err) builds a failure for a function returning either Status or Result<T>,
// and a Status or Result that failed is passed on with one of two macros, whatever the two return
// types are:
//
//   ZELNOR_RETURN_IF_ERROR(Check(ctx));                          // propagation from a Status or Result
//   ZELNOR_ASSIGN_OR_RETURN(Project p, LoadProject(ctx, id));    // the value of a Result, or its failure
//   if (p.Name.empty()) return Fail(ErrInvalidInput);            // a new failure
//   if (!q) return Fail(Errorf("load %q: %w", id, q.error()));  // propagation with a wrapped cause
//
// in a function returning Status or Result<T> alike. Where a value is tested by hand, test the
// value itself (`!st`, not `!st.ok()`) and pass it on as `return Fail(st.error());`. Never
// std::unexpected(...), never `return x;` or `return x.error();` to pass a failure on. A function
// returning Status may also return an Error it builds itself (`return ErrNotFound;`, `return
// Errorf(...);`): Status converts from Error, and that is a new failure, not propagation. Both
// Status and Result<T> are [[nodiscard]]: a dropped one is a compiler warning; `(void)` says on
// purpose.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zelnor {

class Error {
 public:
  Error() = default;  // nil

  // A new error with a fixed text and no cause (a sentinel when kept in a variable).
  static Error New(std::string text);
  // An error whose text is `text` and whose causes are `causes` (nil causes are dropped).
  static Error Wrap(std::string text, std::vector<Error> causes);
  // An error carrying a typed payload, found later with As<T>(). The payload decides its own text
  // and causes.
  template <class T>
  static Error Typed(std::string text, T payload, std::vector<Error> causes = {}) {
    auto holder = std::make_shared<const T>(std::move(payload));
    return MakeTyped(std::move(text), std::move(causes), &TypeTag<T>::id, std::move(holder));
  }

  bool IsNil() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The error's message; "<nil>" for a nil error.
  const std::string& Text() const;
  // The directly wrapped causes (Go's Unwrap).
  std::span<const Error> Causes() const;

  // True when this error, or any error in its cause tree, is `target` (by identity). Is(nil) is
  // true only for a nil error.
  bool Is(const Error& target) const;

  // The payload of the first error in the tree (depth first, this one first) whose payload is a T.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindPayload(&TypeTag<T>::id));
  }

  // Identity comparison (the same node).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  template <class T>
  struct TypeTag {
    static constexpr char id = 0;
  };
  static Error MakeTyped(std::string text, std::vector<Error> causes, const void* tag,
                         std::shared_ptr<const void> payload);
  const void* FindPayload(const void* tag) const;

  std::shared_ptr<const Node> node_;
};

// Status is the result of an operation that returns only an error; Ok() is success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit from Error by design
  // From Fail(err), so `return Fail(err);` reads the same in Status and Result<T> functions.
  Status(std::unexpected<Error> failure)  // NOLINT: implicit by design
      : error_(std::move(failure).error()) {}
  bool ok() const { return error_.IsNil(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

inline Status Ok() { return Status(); }

// Result<T> is a value or an error: a std::expected<T, Error> that may not be dropped unread. Build
// the error side with Fail(err) (see the top of this file).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result(const Base& other) : Base(other) {}  // NOLINT: from a std::expected of the same types
  Result(Base&& other)
      : Base(std::move(other)) {}  // NOLINT: from a std::expected of the same types

  // Comparisons as std::expected's (the value, or the error by identity).
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class U>
    requires(!std::is_base_of_v<Base, U>)
  friend bool operator==(const Result& a, const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// ZELNOR_RETURN_IF_ERROR(expr): expr is a Status or a Result; when it failed, the enclosing
// function (returning Status or Result<T>) returns its error.
#define ZELNOR_RETURN_IF_ERROR(...)                                               \
  do {                                                                            \
    if (auto zelnor_return_if_error_ = (__VA_ARGS__); !zelnor_return_if_error_) { \
      return ::zelnor::Fail(std::move(zelnor_return_if_error_).error());          \
    }                                                                             \
  } while (false)

// ZELNOR_ASSIGN_OR_RETURN(lhs, expr): expr is a Result<T>; when it failed, the enclosing function
// returns its error, else lhs (a declaration such as `auto x` or `Project p`, or an lvalue) is
// assigned its value, moved out. A type with a comma in it would split lhs in two: name it through
// an alias, or use `auto`.
#define ZELNOR_ASSIGN_OR_RETURN(lhs, ...)                                                      \
  ZELNOR_ASSIGN_OR_RETURN_IMPL_(ZELNOR_ERROR_CONCAT_(zelnor_assign_or_return_, __LINE__), lhs, \
                                __VA_ARGS__)
#define ZELNOR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)       \
  auto tmp = (__VA_ARGS__);                                \
  if (!tmp) return ::zelnor::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define ZELNOR_ERROR_CONCAT_(a, b) ZELNOR_ERROR_CONCAT_INNER_(a, b)
#define ZELNOR_ERROR_CONCAT_INNER_(a, b) a##b

// ---- Go-style formatting ------------------------------------------------------------------------

// One argument of Errorf/Sprintf. Converting constructors cover the types the texts use.
class FmtArg {
 public:
  enum class Kind : uint8_t { kString, kInt, kUint, kDouble, kBool, kError, kNil };

  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}      // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}    // NOLINT
  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), b_(b) {}                      // NOLINT
  FmtArg(double d) : kind_(Kind::kDouble), d_(d) {}                  // NOLINT
  FmtArg(float d) : kind_(Kind::kDouble), d_(d) {}                   // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  FmtArg(I i) : kind_(Kind::kInt), i_(static_cast<int64_t>(i)) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  FmtArg(I i) : kind_(Kind::kUint), u_(static_cast<uint64_t>(i)) {}           // NOLINT
  FmtArg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil), err_(&e) {}  // NOLINT
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}                               // NOLINT

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  const Error& err() const { return *err_; }

 private:
  Kind kind_;
  std::string_view str_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    bool b_;
  };
  const Error* err_ = nullptr;
};

// Formats with Go's verbs: %s %v %d %q %t %x %X %f %.Nf %g %e %c %%, width and the '-', '0', '+'
// and '#' flags. %w prints like %v. A nil error prints "<nil>"; a verb that does not fit its
// argument prints Go's
// "%!verb(type=value)" form; missing arguments print "%!verb(MISSING)".
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return SprintfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// Like Sprintf, and every %w argument that is a non-nil Error becomes a cause of the result.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return ErrorfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

}  // namespace zelnor
