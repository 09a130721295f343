// Go-compatible text conversions: quoting (strconv.Quote), float formatting (strconv.FormatFloat)
// and the UTF-8 helpers the formatters need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelnor {

// Go's strconv.Quote: a double-quoted literal; printable runes (unicode.IsPrint) as themselves, \a
// \b \f \n \r \t \v \\ \" escaped, other ASCII controls and DEL as \xNN, other runes below 0x10000
// as \uXXXX and above as \UXXXXXXXX, bytes that are not valid UTF-8 as \xNN.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII: like Quote, but every non-ASCII rune is escaped.
std::string QuoteToASCII(std::string_view s);
// Go's strconv.QuoteRune: a single-quoted rune literal.
std::string QuoteRune(char32_t r);
// Go's strconv.CanBackquote.
bool CanBackquote(std::string_view s);
// Go's unicode.IsPrint.
bool IsPrint(char32_t r);

// Go's strconv.FormatFloat(v, fmt, prec, bitSize) for fmt in 'e' 'E' 'f' 'g' 'G'; prec -1 is the
// shortest text that reads back to the same value. Non-finite values give "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double v, char fmt, int prec, int bit_size);

// Number of runes (code points) in s, counting each invalid byte as one rune (Go's
// utf8.RuneCountInString).
size_t CountRunes(std::string_view s);
// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, size_t n);
// Appends the UTF-8 encoding of r; invalid code points (surrogates, > U+10FFFF) as U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Decodes one rune at s[0]; returns the rune and its byte length. Invalid input gives U+FFFD and
// length 1 (0 for an empty string), as Go's utf8.DecodeRuneInString.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
bool ValidUTF8(std::string_view s);
// Whether s is valid UTF-8 without a NUL byte: text a PostgreSQL text or jsonb column stores whole
// (a NUL cannot be stored there at all, and the server refuses invalid UTF-8), which a store checks
// before it sends any statement.
bool StorableText(std::string_view s);

}  // namespace zelnor
