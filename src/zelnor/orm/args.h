// Statement arguments: what a `?` placeholder stands for.
//
//   s.Exec(ctx, "UPDATE jobs SET attempts = ? WHERE ?", orm::Expr("attempts + ?", 1),
//          orm::IDIn(s, "id", ids));
//
// An argument is one of:
//   - a value of any column type (bound as a parameter: no outside value is ever written into the
//     text);
//   - an SQL expression or sub-query (Expr, or a Query's AsExpr()): its text is spliced in place of
//     the placeholder and its own arguments are bound in order.
// A list is never an argument: a std::vector (other than bytes) or a span does not convert to Arg.
// A list goes as one parameter, through IDIn / IDNotIn / IDValues (orm/lists.h) or Array below;
// expanded into a placeholder per element it would stop at the server's parameter limit.
// "??" in a statement stands for a literal "?" (PostgreSQL's jsonb operators). Placeholders inside
// quoted literals, quoted identifiers, dollar-quoted strings and comments are not placeholders.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelnor/orm/column.h"
#include "zelnor/orm/value.h"

namespace zelnor::orm {

class Arg;

// SQL text with its own arguments, spliced where it is passed as an argument (or used as a value in
// an update). Expr("attempt_count + 1"), Expr("COALESCE(started_at, ?)", now).
class Expr {
 public:
  // Defined after Arg: clang instantiates the member list's destructor here, where Arg is still
  // incomplete.
  Expr();
  explicit Expr(std::string sql);
  template <class... A>
  Expr(std::string sql, const A&... args);
  // From text and an argument list built elsewhere.
  static Expr FromParts(std::string sql, std::vector<Arg> args);

  const std::string& sql() const { return sql_; }
  const std::vector<Arg>& args() const { return args_; }

 private:
  std::string sql_;
  std::vector<Arg> args_;
};

template <class T>
struct IsListArg : std::false_type {};
template <class T>
  requires(!std::is_same_v<T, uint8_t>)
struct IsListArg<std::vector<T>> : std::true_type {};
template <class T>
struct IsListArg<std::span<T>> : std::true_type {};

class Arg {
 public:
  enum class Kind : uint8_t { kValue, kExpr };

  Arg() = default;                                                  // NULL
  Arg(std::nullptr_t) {}                                            // NOLINT: NULL
  Arg(Value v) : value_(std::move(v)) {}                            // NOLINT
  Arg(const char* s) : value_(Value::Text(s ? s : "")) {}           // NOLINT
  Arg(std::string_view s) : value_(Value::Text(std::string(s))) {}  // NOLINT
  Arg(Expr e) : kind_(Kind::kExpr), expr_(std::make_shared<const Expr>(std::move(e))) {}  // NOLINT
  template <Column T>
  Arg(const T& v) : value_(ColumnType<T>::Bind(v)) {}  // NOLINT
  // A list is not an argument: bind it as one parameter with IDIn, IDNotIn or IDValues
  // (orm/lists.h), or Array.
  template <class T>
    requires(IsListArg<T>::value)
  Arg(const T& list) = delete;

  Kind kind() const { return kind_; }
  const Value& value() const { return value_; }
  // For the statement compiler, which moves the value out.
  Value& mutable_value() { return value_; }
  const Expr& expr() const { return *expr_; }

 private:
  Kind kind_ = Kind::kValue;
  Value value_;
  std::shared_ptr<const Expr> expr_;
};

inline Expr::Expr() = default;
inline Expr::Expr(std::string sql) : sql_(std::move(sql)) {}

template <class... A>
Expr::Expr(std::string sql, const A&... args) : sql_(std::move(sql)) {
  args_.reserve(sizeof...(A));
  (args_.emplace_back(args), ...);
}

inline Expr Expr::FromParts(std::string sql, std::vector<Arg> args) {
  Expr e;
  e.sql_ = std::move(sql);
  e.args_ = std::move(args);
  return e;
}

template <class... A>
std::vector<Arg> MakeArgs(const A&... args) {
  std::vector<Arg> out;
  out.reserve(sizeof...(A));
  (out.emplace_back(args), ...);
  return out;
}

// A PostgreSQL array parameter (one value, not an expanded list): "id = ANY(?)", "tags && ?",
// "unnest(CAST(? AS text[]))". Sent as array text, so the statement's context gives its type.
Value ArrayLiteral(const std::vector<Value>& items);
// ArrayLiteral of text values, written straight from the texts (an id list of 10^4 and more is
// bound a few times a walk).
Value TextArrayLiteral(std::span<const std::string> items);
template <Column T>
Arg Array(const std::vector<T>& items) {
  if constexpr (std::is_same_v<T, std::string>) return Arg(TextArrayLiteral(items));
  std::vector<Value> values;
  values.reserve(items.size());
  for (const T& item : items) values.push_back(ColumnType<T>::Bind(item));
  return Arg(ArrayLiteral(values));
}
// The elements of a one-dimensional PostgreSQL array in text form ("{a,\"b c\",NULL}"); NULL
// elements read as empty strings.
Result<std::vector<std::string>> ParseTextArray(std::string_view text);

// Column name -> value (or Expr) for updates and upserts. Keys are checked against the record's
// declared columns before any SQL runs; the statement writes them in the order given.
class ColumnMap {
 public:
  ColumnMap() = default;
  ColumnMap(std::initializer_list<std::pair<std::string, Arg>> items) : items_(items) {}

  // Sets a column (replacing an earlier value of the same column).
  ColumnMap& Set(std::string column, Arg value);
  bool Has(std::string_view column) const;
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, Arg>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, Arg>> items_;
};

}  // namespace zelnor::orm
