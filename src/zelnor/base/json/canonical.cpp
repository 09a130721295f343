#include "zelnor/base/json/canonical.h"

#include "zelnor/base/json/reader_internal.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::json {

Result<std::string> Canonicalize(std::string_view text) {
  internal::ParseConfig config;
  config.style = internal::ErrorStyle::kStream;
  config.options.duplicates = Duplicates::kRefuseAll;
  config.options.allow_trailing = true;
  config.options.replace_invalid_utf8 = true;
  size_t end = 0;
  auto value = internal::ParseWith(text, config, &end);
  if (!value) return Fail(value.error());
  for (size_t i = end; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      return Fail(Error::Typed("trailing JSON", CanonicalTrailing{}));
    }
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  WriteOptions options;  // HTML escaped, sorted keys, compact
  AppendValue(out, *value, options);
  return out;
}

std::string CanonicalWrite(const Value& value) {
  WriteOptions options;
  options.escape_html = true;
  options.sort_keys = true;
  options.indent = 0;
  return Write(value, options);
}

bool SemanticEqual(std::string_view a, std::string_view b) {
  internal::ParseConfig config;
  config.options.duplicates = Duplicates::kLastWins;
  config.options.allow_trailing = true;
  config.options.replace_invalid_utf8 = true;
  auto va = internal::ParseWith(a, config);
  if (!va) return false;
  auto vb = internal::ParseWith(b, config);
  if (!vb) return false;
  return CanonicalWrite(*va) == CanonicalWrite(*vb);
}

}  // namespace zelnor::json
