// The reader's entry point with the settings that only the JSON library itself uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Bit i is set when byte i of the 16 at p needs attention in a string literal: '"', '\\', a
// control character or a non-ASCII byte, and with `html` also '<', '>' or '&'. The readers and
// writers skip plain runs of a string with it, 16 bytes at a time.
inline uint32_t StringSpecials16(const char* p, bool html) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                           _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  if (html) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  const __m128i controls = _mm_set1_epi8(0x1F);
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(x, controls), controls));
  return static_cast<uint32_t>(_mm_movemask_epi8(m) | _mm_movemask_epi8(x));
}
#endif

// The first byte at or after p that StringSpecials16 flags, scanning whole blocks of 16 only (so
// the result may be a plain byte within the last 15 before end).
inline const char* SkipPlain16(const char* p, const char* end, bool html) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const uint32_t specials = StringSpecials16(p, html);
    if (specials != 0) return p + __builtin_ctz(specials);
    p += 16;
  }
#else
  (void)end;
  (void)html;
#endif
  return p;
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
