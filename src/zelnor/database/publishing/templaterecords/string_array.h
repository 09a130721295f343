// StringArray: a list of strings kept in a PostgreSQL text[] column (the tags of a template).
//
// Writing: an empty list is "{}", never NULL; otherwise every element stands between double
// quotes, a double quote or a backslash inside it escaped with a backslash (PostgreSQL's own array
// syntax), the elements joined by commas inside braces: the tags a and b give {"a","b"}.
//
// Reading takes text or bytes; any other value, NULL included, gives an empty list. The text is
// trimmed of white space; "" and "{}" give an empty list. Every leading and trailing brace is
// removed, and the rest is split at the commas outside double quotes. A backslash takes the next
// character literally; double quotes open and close quoting and are not part of the element.
// Unquoted elements are trimmed of white space; empty unquoted elements (two commas in a row) and
// the unquoted NULL that PostgreSQL writes for a NULL element are dropped, while a quoted element
// is kept as it is, empty or "NULL" included. So what the writer writes, and what PostgreSQL
// returns for a text[] column, read back element for element.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

class StringArray : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  StringArray() = default;
  explicit StringArray(std::vector<std::string> values)
      : std::vector<std::string>(std::move(values)) {}

  // The array text written to the column.
  std::string ArrayText() const;
  // The list read from a column value; never fails.
  static StringArray FromValue(const orm::Value& value);
  // The list read from array text.
  static StringArray Parse(std::string_view text);
};

}  // namespace zelnor::database

namespace zelnor::orm {

template <>
struct ColumnType<database::StringArray> {
  static constexpr SqlKind kKind = SqlKind::kText;
  static Value Bind(const database::StringArray& v) { return Value::Text(v.ArrayText()); }
  static Status Scan(Value v, database::StringArray* out) {
    *out = database::StringArray::FromValue(v);
    return Ok();
  }
  static bool IsZero(const database::StringArray& v) { return v.empty(); }
};

}  // namespace zelnor::orm
