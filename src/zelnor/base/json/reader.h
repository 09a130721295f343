// The one JSON reader, with the policies the system's boundaries need.
#pragma once

#include <cstddef>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"

namespace zelnor::json {

enum class Duplicates : uint8_t {
  kLastWins,        // a repeated key replaces the earlier member's value (Go's encoding/json)
  kRefuseTopLevel,  // refused in the top-level object only (nested repeats: the last wins)
  kRefuseAll,       // refused in every object at every depth
};

struct ReadOptions {
  Duplicates duplicates = Duplicates::kRefuseAll;
  size_t max_bytes = 0;  // 0: no limit; larger input fails before parsing
  // Nested arrays and objects allowed ([] is 1); deeper input fails. The reader keeps its open
  // containers on a stack of its own and a value gives up its nesting below 64 levels without
  // recursion, so input at the cap is read and released on a small thread stack (256 KiB, see
  // reader_test); copying or comparing a value, or decoding one into records, still recurses
  // once per level.
  int max_depth = 10000;
  // When not negative: a value (of any kind) that lies inside more than this many arrays and
  // objects fails, so an empty array or object may still sit at that depth ({"a":[]} passes 1,
  // {"a":[1]} does not).
  int max_value_depth = -1;
  bool allow_trailing = false;  // when false, anything but white space after the value fails
  // When true, invalid UTF-8 in strings and escaped lone surrogates become U+FFFD (Go's behaviour);
  // when false they are an error.
  bool replace_invalid_utf8 = true;
};

// Parses one JSON document. Error texts follow Go's encoding/json where Go has one ("unexpected end
// of JSON input", "invalid character 'x' looking for beginning of value", "invalid character 'x'
// after top-level value", "invalid character '[' exceeded max depth"); the reader's own refusals
// read "duplicate key %q", "input exceeds %d bytes", and with replace_invalid_utf8 off "invalid
// UTF-8 in string literal" and "lone surrogate in string escape". A typed ReadError payload tells
// syntax errors from policy refusals. With allow_trailing the bytes after the first value are not
// examined.
Result<Value> Parse(std::string_view text, const ReadOptions& options = {});

// The bytes of `value` exactly as written in `text`, the text Parse read it from (so a repeated key
// that the reader merged, white space and escapes are still there). Fails when the value carries no
// source offset (Value::SourceOffset).
Result<std::string_view> SourceBytes(std::string_view text, const Value& value);

struct ReadError {
  enum class Kind : uint8_t { kSyntax, kEndOfInput, kTrailing, kDuplicate, kDepth, kSize, kUTF8 };
  Kind kind;
  size_t offset;  // byte offset where the problem was found
};

}  // namespace zelnor::json
