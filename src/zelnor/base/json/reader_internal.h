// The reader's entry point with the settings that only the JSON library itself uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"

namespace zelnor::json::internal {

// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), or 0 when it is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
inline size_t ValidSequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c0 = p[0];
  size_t avail = static_cast<size_t>(end - p);
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

enum class ErrorStyle : uint8_t {
  // Texts of a whole-document decode: the end of input reads "unexpected end of JSON input".
  kDocument,
  // Texts of a token stream: the end of input between tokens reads "EOF", inside a token
  // "unexpected EOF", and a stray character where the first member name of an object belongs is
  // reported without a context ("invalid character 'x'").
  kStream,
};

struct ParseConfig {
  ReadOptions options;
  ErrorStyle style = ErrorStyle::kDocument;
  // When false, repeated keys are neither looked for nor merged (validation only).
  bool track_keys = true;
};

// Parses one value. With options.allow_trailing, *end receives the offset just after the value.
Result<Value> ParseWith(std::string_view text, const ParseConfig& config, size_t* end = nullptr);

}  // namespace zelnor::json::internal
