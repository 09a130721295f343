// Canonical JSON and JSON equality.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"

namespace zelnor::json {

// Canonical form: numbers written exactly as read, object members sorted by key bytes (of the
// unescaped UTF-8 key), no white space, Go's string escaping (HTML characters escaped; invalid
// UTF-8 and escaped lone surrogates read as U+FFFD and written as the character itself). A repeated
// key fails with "duplicate key %q"; empty input fails with "EOF"; a syntax error fails with the
// tokenizer's message; anything but white space after the value fails with a CanonicalTrailing
// payload and the text "trailing JSON". Any JSON value is accepted at the top level. Nesting deeper
// than 10000 arrays and objects fails ("invalid character '[' exceeded max depth").
// Reads the text once without building a value tree; only a refusal is read a second time, by the
// value-tree reader, for its reason.
Result<std::string> Canonicalize(std::string_view text);
struct CanonicalTrailing {};

// The two passes of Canonicalize, for tests and fuzz targets. CanonicalizeStream writes the
// canonical bytes to out and answers true, or answers false (no reason) for a text that
// CanonicalizeTree refuses; CanonicalizeTree parses a value tree and writes it, with the reasons.
// Both give the same bytes for every text.
bool CanonicalizeStream(std::string_view text, std::string& out);
Result<std::string> CanonicalizeTree(std::string_view text);

// Writes an already parsed value in canonical form (sorted keys, literal numbers, no white space).
std::string CanonicalWrite(const Value& value);

// Semantic equality: both texts decode (numbers kept as literal text, duplicate keys last-wins,
// bytes after the first value not examined) and their sorted-key re-encodings are byte-identical. 1
// and 1.0 differ. Input that does not decode equals nothing, itself included.
bool SemanticEqual(std::string_view a, std::string_view b);

}  // namespace zelnor::json
