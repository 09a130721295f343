// The Go-compatible JSON writer.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"

namespace zelnor::json {

struct WriteOptions {
  // Escape < > & as \u003c \u003e \u0026 (U+2028 and U+2029 are always escaped).
  bool escape_html = true;
  // Write object members sorted by key bytes (Go maps); when false, in their stored order.
  bool sort_keys = true;
  // 0: compact. N > 0: N spaces per level, members on their own lines, ": " after keys (Go's
  // MarshalIndent with prefix "" and N spaces; empty arrays and objects stay "[]" and "{}").
  int indent = 0;
};

std::string Write(const Value& value, const WriteOptions& options = {});
void AppendValue(std::string& out, const Value& value, const WriteOptions& options = {});

// Appends s as a JSON string literal with Go's escaping: \" \\ \b \f \n \r \t, other controls as
// \u00xx, < > & as \u003c \u003e \u0026 when escape_html, U+2028 U+2029 escaped, each invalid UTF-8
// byte as \ufffd.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
std::string Quote(std::string_view s, bool escape_html = true);

// Go's encoding of a value decoded into interface{}: compact, object members sorted by key bytes,
// every number written as the float64 its text reads as (FormatDouble: 1.0 as 1, 1e-07 as 1e-7).
// Fails for a number beyond float64's range (the value is still written, that number as its text).
Status AppendFloatValue(std::string& out, const Value& value, bool escape_html = true);

// Go's encoding of a json.RawMessage: text compacted (Compact), and with escape_html the characters
// < > & and U+2028 U+2029 replaced by their \u escapes; everything else (member order, number
// forms, other escapes, invalid UTF-8) stays as written. Fails on invalid JSON, appending nothing.
Status AppendCompactRaw(std::string& out, std::string_view text, bool escape_html = true);

// Go's encoding of a float64 in JSON: shortest round-trip digits, 'f' form unless the exponent is
// below -6 or at least 21, then 'e' form with a two-digit minimum exponent cleaned as Go does
// ("1e-07", "1e+21"). Fails for NaN and infinities.
Result<std::string> FormatDouble(double d);
void AppendInt(std::string& out, int64_t i);
void AppendUint(std::string& out, uint64_t u);

// Removes insignificant white space from valid JSON text (Go's json.Compact); fails on invalid
// JSON.
Result<std::string> Compact(std::string_view text);
// Re-indents valid JSON text (Go's json.Indent with prefix "").
Result<std::string> Indent(std::string_view text, int indent);
// Indent for text that an encoder of this library has just written and that is therefore valid:
// the same layout, appended to out, without validating (parsing) the text a second time.
void AppendIndentEncoded(std::string& out, std::string_view encoded, int indent);

}  // namespace zelnor::json
