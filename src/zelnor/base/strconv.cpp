/*
 * Produces the strings Go's strconv would give for text and floats, on top of a strict UTF-8
 * decoder. Quoting runs through one loop that decodes a rune at a time and hands it to a single
 * escaping routine, which asks the printable-range search whether the rune may stand as it is.
 * Float formatting takes decimal digits from std::to_chars, reduces them to a digit string plus a
 * decimal point position, and lays them out in exponent or plain notation. Nothing keeps state
 * between calls. The size the decoder reports moves the scanning loops forward, so it must be at
 * least 1 for non-empty input.
 */
#include "zelnor/base/strconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace zelnor {
namespace {

#include "zelnor/base/unicode_print_tables.inc"

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Emits exactly `digits` nibbles, highest first, so leading zeros are kept: v = 0x7F with 4 digits
// gives "007f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// Go's appendEscapedRune.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // This test comes before the printable one, because the quote and the backslash are printable
  // and would otherwise be copied bare. Just the active quote is escaped: Quote leaves ' alone and
  // QuoteRune leaves ".
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    size_t width = 1;
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(s.substr(i));
      r = d.rune;
      width = d.size;
      // Width 1 tells a malformed byte from a genuine U+FFFD in the text, which decodes with width
      // 3 and is escaped like other runes. Writing the byte itself, 0xFF as \xff, keeps its value
      // in the output.
      if (width == 1 && r == kRuneError) {
        out += "\\x";
        AppendHex(out, c, 2);
        ++i;
        continue;
      }
    }
    AppendEscapedRune(out, r, quote, ascii_only);
    i += width;
  }
  out.push_back(quote);
  return out;
}

// ---- float formatting ---------------------------------------------------------------------------

// Decimal digits d[0..nd) with the decimal point dp digits from the left (value = 0.d * 10^dp), as
// in Go's decimalSlice. Zero has nd == 0 and dp == 0.
struct Digits {
  // 123.45 is held as d = "12345", nd = 5, dp = 3, and 0.00123 as d = "123", nd = 3, dp = -2.
  std::string d;
  int nd = 0;
  int dp = 0;
};

// Parses the output of std::to_chars in scientific form ("d.ddde+XX") into digits, dropping
// trailing zeros. `zero` marks the value zero.
Digits DigitsFromScientific(std::string_view sci, bool zero) {
  Digits out;
  // "0e+00" would lose its digits below but still get dp = 1, so zero leaves early with dp at 0.
  if (zero) return out;
  size_t e = sci.find('e');
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars accepts a leading minus but not a plus.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') out.d.push_back(sci[i]);
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.nd = static_cast<int>(out.d.size());
  // Scientific form has one digit before the point and 0.d has none, hence the extra one:
  // "1.5e+02" gives d = "15" and dp = 3, which is 0.15 * 10^3.
  out.dp = exp + 1;
  return out;
}

// Without a precision, to_chars gives the fewest digits that read back to the same F, so the
// argument type matters: 0.1f yields the digit 1, while the same value widened to double yields
// 0.10000000149011612.
template <class F>
Digits ShortestDigits(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  return DigitsFromScientific(std::string_view(buf, res.ptr - buf), v == 0);
}

// Exactly `digits` significant digits, correctly rounded (ties to even on the exact binary value).
Digits FixedDigits(double v, int digits) {
  // `digits` must be at least 1, because digits - 1 is passed on as the precision. The 32 spare
  // bytes hold the point and the exponent.
  std::string buf(static_cast<size_t>(digits) + 32, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific,
                           digits - 1);
  return DigitsFromScientific(std::string_view(buf.data(), res.ptr - buf.data()), v == 0);
}

// Go's fmtE: -d.ddddde±dd
void FmtE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out.push_back('-');
  out.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    // Digits has no trailing zeros, so the missing places are padded afterwards: d = "15" with
    // prec 4 writes "1.5000". Digits past prec are cut without rounding, so the caller must pass
    // digits already rounded to that length.
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // Zero has dp = 0 and would print e-01 without the special case.
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // The exponent has at least two digits, as in 1e-07. Three are enough, since double exponents
  // run from -324 to 308.
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

// Go's fmtF: -ddddddd.ddddd
void FmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out.push_back('-');
  if (d.dp > 0) {
    // The integer part takes the first dp digits and is filled with zeros when there are fewer: d
    // = "1" with dp = 3 gives "100".
    int m = std::min(d.nd, d.dp);
    out.append(d.d, 0, m);
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // j is the digit index of the i-th decimal. It is negative for the zeros right after the
      // point: with d = "123" and dp = -2, the first two decimals have j = -2 and -1, and the
      // third is d[0], giving 0.00123.
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

}  // namespace

// ASCII is answered directly; other runes go through a binary search over the half-open window
// [lo, hi). Both ends of a table range are inclusive, and the ranges must be sorted and disjoint
// for the search to work.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  size_t lo = 0;
  size_t hi = std::size(kPrintRanges);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r < kPrintRanges[mid][0]) {
      hi = mid;
    } else if (r > kPrintRanges[mid][1]) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string QuoteRune(char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', false);
  out.push_back('\'');
  return out;
}

bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    i += d.size;
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;  // a byte order mark is invisible
      continue;
    }
    // Runes longer than one byte were handled above, so U+FFFD here means a malformed byte; a
    // properly encoded U+FFFD has size 3 and is accepted.
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  bool is32 = bit_size == 32;
  float f = 0;
  if (is32) {
    // Conversion to float32 rounds to nearest; values at or beyond the midpoint above the largest
    // float overflow to infinity.
    if (std::isfinite(v) && std::fabs(v) >= 0x1.ffffffp127) {
      // The infinity made here is caught by the isinf test below and printed as "+Inf" or "-Inf".
      v = std::copysign(HUGE_VAL, v);
    } else {
      f = static_cast<float>(v);
      v = f;
    }
  }
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit also sees the sign of negative zero, which v < 0 would miss, so -0.0 prints as "-0".
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  float af = std::fabs(f);
  std::string out;

  if (fmt == 'f' && prec >= 0) {
    // Fixed notation with an explicit number of decimals: exact, correctly rounded digits.
    std::string buf(static_cast<size_t>(prec) + 330, '\0');
    // The largest double has 309 integer digits, so 330 bytes beyond prec leave room for these and
    // the point.
    auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
    if (neg) out.push_back('-');
    out.append(buf.data(), res.ptr - buf.data());
    return out;
  }

  Digits digs;
  bool shortest = prec < 0;
  if (shortest) {
    // The float overload is needed for 32 bits, because the double one would print the extra
    // digits that widening brings.
    digs = is32 ? ShortestDigits(af) : ShortestDigits(a);
    switch (fmt) {
      case 'e':
      case 'E':
        // One digit stands before the point; the max covers zero, whose nd is 0.
        prec = std::max(digs.nd - 1, 0);
        break;
      case 'f':
        prec = std::max(digs.nd - digs.dp, 0);
        // 0.05 has nd = 1 and dp = -1, so it needs 2 decimals. 100 has nd = 1 and dp = 3, and the
        // negative count is clamped to 0.
        break;
      case 'g':
      case 'G':
        prec = digs.nd;
        break;
      default:
        break;
    }
  } else {
    int digits = prec;
    switch (fmt) {
      case 'e':
      case 'E':
        digits++;
        break;
      case 'g':
      case 'G':
        if (prec == 0) prec = 1;
        digits = prec;
        break;
      default:
        digits = 1;
        break;
    }
    digs = FixedDigits(a, digits);
  }

  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, neg, digs, prec, fmt);
      return out;
    case 'f':
      FmtF(out, neg, digs, prec);
      return out;
    case 'g':
    case 'G': {
      int eprec = prec;
      // Take 100 at precision 3: nd = 1 is below dp = 3, so eprec stays 3, the exponent 2 is under
      // it, and the result is "100". Lowering eprec to nd there would turn it into 1e+02.
      if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
      // %e is used when the exponent is below -4 or at least the precision; shortest output decides
      // with precision 6.
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // Dropping to the digits at hand avoids padded zeros: 1e6 at precision 3 gives "1e+06",
        // not "1.00e+06".
        if (prec > digs.nd) prec = digs.nd;
        FmtE(out, neg, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // 2.5 at precision 6 has nd = 2 and dp = 1, so prec becomes 2 and one decimal is written.
      if (prec > digs.dp) prec = digs.nd;
      FmtF(out, neg, digs, std::max(prec - digs.dp, 0));
      return out;
    }
    default:
      // Go writes the verb back for an unknown format.
      out.push_back('%');
      out.push_back(fmt);
      return out;
  }
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
    ++n;
  }
  return n;
}

// Steps exactly as CountRunes does, so the cut falls on a boundary that function counts, and an n
// past the end returns all of s.
std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < s.size(); ++count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
  }
  return s.substr(0, i);
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  char buf[4];
  size_t n;
  // The code point is split into six-bit groups, with the lead byte taking the top bits: U+00E9
  // becomes 0xC3 0xA9.
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n < 2 || !cont(p[1])) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return {kRuneError, 1};
    // The tighter bounds on the second byte reject overlong forms after 0xE0 and surrogates after
    // 0xED.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
    if (n < 3 || !cont(p[2])) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return {kRuneError, 1};
    // After 0xF0 the lower bound rejects values below 0x10000, and after 0xF4 the upper bound
    // rejects those above 0x10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
    if (n < 3 || !cont(p[2])) return {kRuneError, 1};
    if (n < 4 || !cont(p[3])) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                  (p[3] & 0x3F)),
            4};
  }
  // Stray continuation bytes and leads that can start no valid sequence end here.
  return {kRuneError, 1};
}

bool StorableText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && ValidUTF8(s);
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes, so byte order does not matter. A block with
      // a non-ASCII byte is left to the byte-wise code, and the skip is tried again after each
      // rune.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // c is at least 0x80 here, and valid sequences from there take two bytes or more, so size 1
    // means an error.
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

}  // namespace zelnor
