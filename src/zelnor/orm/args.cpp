/*
 * Turns lists of values into PostgreSQL array text and back, and keeps the columns of an update.
 * Both writers quote text through appendArrayText and return one text Value, so a whole list takes
 * a single parameter; ParseTextArray undoes the same quoting. ColumnMap is a flat list in
 * insertion order, searched from the front.
 */
#include "zelnor/orm/args.h"

#include <fmt/format.h>

namespace zelnor::orm {

namespace {

// An array element's text, quoted, with its quotes and backslashes escaped.
void appendArrayText(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\\') continue;
    out.append(text.substr(run, i - run));
    out.push_back('\\');
    // The run restarts at the escaped character itself, so that character is copied after its
    // backslash, with the next run.
    run = i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

}  // namespace

ColumnMap& ColumnMap::Set(std::string column, Arg value) {
  for (auto& [name, v] : items_) {
    if (name == column) {
      // Replacing in place keeps the column's position in the written order.
      v = std::move(value);
      return *this;
    }
  }
  items_.emplace_back(std::move(column), std::move(value));
  return *this;
}

bool ColumnMap::Has(std::string_view column) const {
  for (const auto& [name, v] : items_) {
    if (name == column) return true;
  }
  return false;
}

Value ArrayLiteral(const std::vector<Value>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    const Value& v = items[i];
    std::string text;
    switch (v.kind()) {
      case Value::Kind::kNull:
        // Unquoted, NULL is a null element; in quotes it would be the text NULL. The continue
        // moves to the next item, past the quoting after the switch.
        out += "NULL";
        continue;
      case Value::Kind::kInt:
        out += std::to_string(v.int_value());
        continue;
      case Value::Kind::kFloat:
        out += fmt::format("{}", v.float_value());
        continue;
      case Value::Kind::kBool:
        out += v.bool_value() ? "t" : "f";
        continue;
      case Value::Kind::kTime:
        text = FormatTimestampPostgres(v.time_micros());
        break;
      case Value::Kind::kBytes:
        // appendArrayText doubles this backslash; the server's array parser takes one off again,
        // which leaves bytea's hex form.
        text = "\\x";
        for (unsigned char c : v.text()) text += fmt::format("{:02x}", c);
        break;
      case Value::Kind::kText:
      case Value::Kind::kJson:
        text = v.text();
        break;
    }
    appendArrayText(out, text);
  }
  out.push_back('}');
  return Value::Text(std::move(out));
}

Value TextArrayLiteral(std::span<const std::string> items) {
  size_t size = 2;
  // Two quotes and a comma per item; escapes are not counted and may grow the string past the
  // reserve.
  for (const std::string& item : items) size += item.size() + 3;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendArrayText(out, items[i]);
  }
  out.push_back('}');
  return Value::Text(std::move(out));
}

Result<std::vector<std::string>> ParseTextArray(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("orm: malformed array %q", text)); };
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return bad();
  std::vector<std::string> out;
  size_t i = 1;
  // The index of the closing brace. i never passes it, so text[i] stays in range.
  const size_t end = text.size() - 1;
  if (i == end) return out;
  for (;;) {
    std::string item;
    if (text[i] == '"') {
      ++i;
      while (i < end && text[i] != '"') {
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // element.
        if (text[i] == '\\' && i + 1 < end) ++i;
        item.push_back(text[i++]);
      }
      if (i >= end) return bad();
      ++i;
    } else {
      size_t start = i;
      while (i < end && text[i] != ',') ++i;
      item = std::string(text.substr(start, i - start));
      // A quoted "NULL" takes the other branch and stays text.
      if (item == "NULL") item.clear();
    }
    out.push_back(std::move(item));
    if (i == end) return out;
    if (text[i] != ',') return bad();
    ++i;
  }
}

}  // namespace zelnor::orm
