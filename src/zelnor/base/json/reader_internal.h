// The reader's entry point with the settings that only the JSON library itself uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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

// Copies n < 16 bytes with a few fixed-size moves (overlapping when n is not a power of two)
// instead of a call: member names and most values are that short.
inline void CopyShort(char* dst, const char* src, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    const char a = src[0], b = src[n / 2], c = src[n - 1];
    dst[0] = a;
    dst[n / 2] = b;
    dst[n - 1] = c;
  }
}

// A string holding text; a text short enough to live in the string itself is copied by CopyShort.
inline std::string CopyText(std::string_view text) {
  if (text.size() >= 16) return std::string(text);
  std::string s;
  s.resize_and_overwrite(text.size(), [&](char* buf, size_t n) {
    CopyShort(buf, text.data(), n);
    return n;
  });
  return s;
}

#if defined(__SSE2__)
// Bit i is set when byte i of x is '"', '\\' or a control character, and with `html` also '<',
// '>' or '&': the ASCII bytes a string literal's scan stops at.
inline uint32_t StringStops16(__m128i x, bool html) {
  __m128i m =
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  if (html) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  const __m128i controls = _mm_set1_epi8(0x1F);
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(x, controls), controls));
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
}

// Bit i is set when byte i of the 16 at p needs attention in a string literal: a stop byte of
// StringStops16 or a non-ASCII byte. The canonical pass copies plain runs of a string with it,
// 16 bytes at a time.
inline uint32_t StringSpecials16(const char* p, bool html) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return StringStops16(x, html) | static_cast<uint32_t>(_mm_movemask_epi8(x));
}
#endif

// True when the three bytes at u are U+2028 or U+2029.
inline bool IsLineSeparator(const unsigned char* u) {
  return u[0] == 0xE2 && u[1] == 0x80 && (u[2] & 0xFE) == 0xA8;
}

// The first byte at or after p that a string literal's scan has to look at: '"', '\\', a control
// character, with `html` '<', '>' or '&', with `separators` the start of U+2028 or U+2029, or
// the start of an invalid UTF-8 sequence. Plain ASCII goes 16 bytes at a time and valid UTF-8
// sequences one after another without leaving the scan; within the last 15 bytes before end it
// stops at the first byte it has not looked at (so the result may be a plain byte there).
inline const char* SkipText(const char* p, const char* end, bool html, bool separators) {
#if defined(__SSE2__)
  const auto* const e = reinterpret_cast<const unsigned char*>(end);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const uint32_t stops = StringStops16(x, html);
    const auto any = stops | static_cast<uint32_t>(_mm_movemask_epi8(x));
    if (any == 0) {
      p += 16;
      continue;
    }
    const int i = __builtin_ctz(any);
    if ((stops >> i) & 1) return p + i;
    // Non-ASCII text: whole valid sequences while they follow one another.
    const auto* u = reinterpret_cast<const unsigned char*>(p + i);
    do {
      const size_t n = ValidSequence(u, e);
      if (n == 0 || (separators && n == 3 && IsLineSeparator(u))) {
        return reinterpret_cast<const char*>(u);
      }
      u += n;
    } while (u < e && *u >= 0x80);
    p = reinterpret_cast<const char*>(u);
  }
#else
  (void)end;
  (void)html;
  (void)separators;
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
