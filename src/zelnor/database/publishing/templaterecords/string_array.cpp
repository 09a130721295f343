/*
 * Converts a list of strings to PostgreSQL array text and back. ArrayText quotes every element, so
 * commas, braces, blanks and the word NULL inside one survive; Parse accepts that form and the
 * unquoted one. FromValue picks the values Parse can read.
 */
#include "zelnor/database/publishing/templaterecords/string_array.h"

#include <string>
#include <string_view>

namespace zelnor::database {

namespace {

bool isArraySpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimArraySpace(std::string_view s) {
  while (!s.empty() && isArraySpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isArraySpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// One element a"b gives {"a\"b"}.
std::string StringArray::ArrayText() const {
  if (empty()) return "{}";
  std::string out = "{";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : (*this)[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

StringArray StringArray::FromValue(const orm::Value& value) {
  switch (value.kind()) {
    case orm::Value::Kind::kText:
    case orm::Value::Kind::kBytes:
      return Parse(value.text());
    default:
      return StringArray();
  }
}

StringArray StringArray::Parse(std::string_view text) {
  StringArray out;
  std::string_view s = trimArraySpace(text);
  while (!s.empty() && s.front() == '{') s.remove_prefix(1);
  while (!s.empty() && s.back() == '}') s.remove_suffix(1);
  std::string element;
  bool quoted = false;     // the element had a quoted part
  bool in_quotes = false;  // inside double quotes now
  // Unquoted text of the element is trimmed: trailing blanks are only kept once something
  // non-blank (or quoted) follows them.
  size_t keep = 0;  // length of element up to its last significant character
  // Ends one element and resets the state for the next. For {a b , c} the first element has grown
  // to "a b " with keep at 3, so it is cut to "a b".
  auto finish = [&] {
    element.resize(keep);
    if (quoted || (!element.empty() && element != "NULL")) out.push_back(element);
    element.clear();
    quoted = false;
    keep = 0;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_quotes) {
      if (c == '"') {
        in_quotes = false;
      } else {
        if (c == '\\' && i + 1 < s.size())
          element += s[++i];
        else
          element += c;
      }
      keep = element.size();
      continue;
    }
    if (c == ',') {
      finish();
      continue;
    }
    if (c == '"') {
      in_quotes = true;
      quoted = true;
      // Blanks before the opening quote become significant here.
      keep = element.size();
      continue;
    }
    if (isArraySpace(c)) {
      if (!element.empty() || quoted) element += c;  // leading blanks are dropped
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      element += s[++i];
    } else {
      element += c;
    }
    keep = element.size();
  }
  // The last element has no comma after it, so it is finished here; for empty text this adds
  // nothing.
  finish();
  return out;
}

}  // namespace zelnor::database
