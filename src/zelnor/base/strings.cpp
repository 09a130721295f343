/*
 * Provides Go-style string helpers for UTF-8 text: case mapping and folding, trimming, splitting,
 * cutting and replacing. Rune-aware functions step by the size the decoder reports, so a malformed
 * byte counts as one U+FFFD and the scan goes on. Trimming by rune is built on two predicate
 * loops, one for each end, and both case conversions share one mapping loop. Results returned as
 * views copy nothing, so the text passed in must outlive them.
 */
#include "zelnor/base/strings.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "zelnor/base/strconv.h"

namespace zelnor {
namespace {

// Declared ahead of the included tables because Lookup takes them as arrays of this type.
struct CasePair {
  char32_t from;
  char32_t to;
};

#include "zelnor/base/unicode_tables.inc"

constexpr char32_t kReplacementRune = 0xFFFD;

// Binary search on `from`, which must be in ascending order. A rune without a row maps to itself,
// so a table needs rows just for the runes that change.
template <size_t N>
char32_t Lookup(const CasePair (&table)[N], char32_t r) {
  const CasePair* end = table + N;
  const CasePair* it =
      std::lower_bound(table, end, r, [](const CasePair& p, char32_t v) { return p.from < v; });
  return (it != end && it->from == r) ? it->to : r;
}

bool IsAsciiUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Go's utf8.DecodeLastRuneInString.
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacementRune, 0};
  size_t end = s.size();
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // A UTF-8 sequence has at most four bytes, so the search for its lead byte goes back no further
  // than that.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  // `start` may rest on a continuation byte when no start byte was found within reach; decoding
  // then yields an error of size 1, which the length check below turns into RuneError as Go does.
  DecodedRune d = DecodeRune(s.substr(start));
  // The decoded rune must end exactly at the end of s. For "\xc3\xa9\xa9" the search reaches 0xC3,
  // which decodes to two of the three bytes, so the last byte is reported alone as an error.
  if (start + d.size != end) return {kReplacementRune, 1};
  return d;
}

// A malformed byte in the cutset decodes to U+FFFD and therefore matches any malformed byte in the
// text, as well as a real U+FFFD.
bool InCutset(char32_t r, std::string_view cutset) {
  while (!cutset.empty()) {
    DecodedRune d = DecodeRune(cutset);
    if (d.rune == r) return true;
    cutset.remove_prefix(d.size);
  }
  return false;
}

template <class Pred>
std::string_view TrimLeftFunc(std::string_view s, Pred pred) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!pred(d.rune)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

// The view is non-empty inside the loop, so the decoded size is at least 1 and each pass shortens
// it.
template <class Pred>
std::string_view TrimRightFunc(std::string_view s, Pred pred) {
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!pred(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      // The result is narrowed to one byte, so `map` must send ASCII to ASCII, as ToLowerRune and
      // ToUpperRune do.
      out.push_back(static_cast<char>(map(c)));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // A malformed byte reaches `map` as U+FFFD and is not copied through. The output can outgrow
    // the reserved size, since a mapped rune may need more bytes than the original.
    AppendRune(out, map(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

// The initialisms of SnakeCase, in priority order, each with its single-word form.
struct Initialism {
  std::string_view upper;
  std::string_view word;
};
// The first row that matches wins, so order counts where one entry begins another: UID stands
// before UI, which makes "UID" into "Uid" and not "UiD".
constexpr Initialism kInitialisms[] = {
    {"API", "Api"},   {"ASCII", "Ascii"}, {"CPU", "Cpu"},   {"CSS", "Css"},   {"DNS", "Dns"},
    {"EOF", "Eof"},   {"GUID", "Guid"},   {"HTML", "Html"}, {"HTTP", "Http"}, {"HTTPS", "Https"},
    {"ID", "Id"},     {"IP", "Ip"},       {"JSON", "Json"}, {"LHS", "Lhs"},   {"QPS", "Qps"},
    {"RAM", "Ram"},   {"RHS", "Rhs"},     {"RPC", "Rpc"},   {"SLA", "Sla"},   {"SMTP", "Smtp"},
    {"SSH", "Ssh"},   {"TLS", "Tls"},     {"TTL", "Ttl"},   {"UID", "Uid"},   {"UI", "Ui"},
    {"UUID", "Uuid"}, {"URI", "Uri"},     {"URL", "Url"},   {"UTF8", "Utf8"}, {"VM", "Vm"},
    {"XML", "Xml"},   {"XSRF", "Xsrf"},   {"XSS", "Xss"},
};

std::string ReplaceInitialisms(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const Initialism* match = nullptr;
    // The table's entries all start with a capital, so other bytes can skip the search.
    if (IsAsciiUpper(static_cast<unsigned char>(s[i]))) {
      for (const Initialism& in : kInitialisms) {
        if (s.substr(i).starts_with(in.upper)) {
          match = &in;
          break;
        }
      }
    }
    if (match != nullptr) {
      out.append(match->word);
      i += match->upper.size();
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

// A positive n caps the number of parts, and the last one takes the rest unsplit: "abc" with n = 2
// gives "a" and "bc". A U+FFFD part views a string literal and not s, so offsets into s must not
// be computed from its pointer.
std::vector<std::string_view> Explode(std::string_view s, int n) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    if (n > 0 && static_cast<int>(out.size()) == n - 1) {
      out.push_back(s);
      break;
    }
    DecodedRune d = DecodeRune(s);
    // As in Go, a byte that is not valid UTF-8 becomes its own part holding U+FFFD.
    out.push_back(d.rune == kReplacementRune ? std::string_view("\uFFFD") : s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
    }
    return false;
  }
  // The range stops at U+200A, so the zero-width space U+200B does not count as space.
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return Lookup(kToLower, r);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return Lookup(kToUpper, r);
}

// Maps a rune to the representative of its case group; EqualFold treats two runes as equal when
// their representatives match.
char32_t FoldRune(char32_t r) { return Lookup(kFoldMin, r); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    char32_t ra;
    char32_t rb;
    if (static_cast<unsigned char>(a[0]) < 0x80) {
      ra = static_cast<unsigned char>(a[0]);
      a.remove_prefix(1);
    } else {
      DecodedRune d = DecodeRune(a);
      ra = d.rune;
      a.remove_prefix(d.size);
    }
    if (static_cast<unsigned char>(b[0]) < 0x80) {
      rb = static_cast<unsigned char>(b[0]);
      b.remove_prefix(1);
    } else {
      DecodedRune d = DecodeRune(b);
      rb = d.rune;
      b.remove_prefix(d.size);
    }
    if (ra == rb) continue;
    // Lower-casing settles a pair of ASCII runes. A mixed pair needs the fold table, because
    // Unicode folds some non-ASCII runes with ASCII letters, such as the Kelvin sign U+212A with
    // k.
    if (ra < 0x80 && rb < 0x80) {
      if (ToLowerRune(ra) != ToLowerRune(rb)) return false;
      continue;
    }
    if (FoldRune(ra) != FoldRune(rb)) return false;
  }
  // Leftover text on either side means a mismatch. Byte lengths cannot be compared up front, as
  // runes that fold together may differ in encoded size.
  return a.empty() && b.empty();
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

std::string SnakeCase(std::string_view field_name) {
  if (field_name.empty()) return "";
  // Initialisms become ordinary words first, so the loop below sees "UserId" for "UserID" and
  // gives "user_id".
  const std::string value = ReplaceInitialisms(field_name);
  const size_t n = value.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(value[i]); };
  auto lower = [](unsigned char c) { return static_cast<char>(c + 32); };
  std::string out;
  out.reserve(n + 4);
  bool last_upper = false;
  bool cur_upper = IsAsciiUpper(at(0));
  // Each step looks at the next byte, so the loop stops one short and the last byte is handled
  // after it.
  for (size_t i = 0; i + 1 < n; ++i) {
    const bool next_upper = IsAsciiUpper(at(i + 1));
    const bool next_digit = IsAsciiDigit(at(i + 1));
    if (cur_upper) {
      // Inside a run of capitals the letter continues the word, unless a lower-case letter follows
      // it, in which case it starts the next word.
      if (!(last_upper && (next_upper || next_digit)) && i > 0 && value[i - 1] != '_' &&
          value[i + 1] != '_') {
        // In "ABTest" the B follows a capital and precedes one, so it adds no underscore; the T
        // precedes a lower-case letter and does, giving "ab_test".
        out.push_back('_');
      }
      out.push_back(lower(at(i)));
    } else {
      out.push_back(value[i]);
    }
    last_upper = cur_upper;
    cur_upper = next_upper;
  }
  if (cur_upper) {
    // A final capital after a non-capital is a word of its own: "PlanB" gives "plan_b". The n > 1
    // test keeps "A" as "a".
    if (!last_upper && n > 1) out.push_back('_');
    out.push_back(lower(at(n - 1)));
  } else {
    out.push_back(value[n - 1]);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  return TrimRightFunc(TrimLeftFunc(s, IsSpace), IsSpace);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string_view CutUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t start = limit;
  // Back over at most three continuation bytes to the lead byte of the sequence the cut falls in.
  for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80;
       ++i) {
    --start;
  }
  // Nothing but continuation bytes precede the cut, or limit is 0, so there is no lead byte to
  // inspect.
  if (start == 0) return s.substr(0, limit);
  const auto lead = static_cast<unsigned char>(s[start - 1]);
  size_t length = 0;  // of the sequence the lead byte starts; 0 for a byte that starts none
  if (lead < 0x80) {
    length = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  }
  // Cutting "caf\xc3\xa9" at 4 leaves the lead 0xC3 at index 3 with a length of 2. It would end at
  // 5, past the limit, so the result is "caf". If the sequence ends by the limit, or the byte
  // starts none, the cut stays at the limit.
  if (length > 1 && start - 1 + length > limit) return s.substr(0, start - 1);
  return s.substr(0, limit);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (cutset.empty()) return s;
  return TrimLeftFunc(s, [cutset](char32_t r) { return InCutset(r, cutset); });
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (cutset.empty()) return s;
  return TrimRightFunc(s, [cutset](char32_t r) { return InCutset(r, cutset); });
}

// Removes one occurrence at most, unlike TrimLeft, which treats its argument as a set of runes:
// for "aab" and "a" this gives "ab", and TrimLeft gives "b".
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  if (n == 0) return {};
  // find would match an empty separator at 0 without consuming anything, and with a negative n the
  // loop below would not end.
  if (sep.empty()) return Explode(s, n);
  std::vector<std::string_view> out;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  // What follows the last separator used is added even when empty, so "a," gives "a" and "", and
  // an empty s gives one empty part.
  out.push_back(s);
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise `start` is the offset of the current field's first
  // byte.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  // A field that runs to the end has no space after it to close it in the loop.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

CutResult Cut(std::string_view s, std::string_view sep) {
  size_t pos = s.find(sep);
  // Without a match the whole text goes in the first part. An empty sep matches at 0, giving an
  // empty first part and all of s in the second.
  if (pos == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, pos), s.substr(pos + sep.size()), true};
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` puts `to` before the first rune and after each one: "ab" with "-" gives
  // "-a-b-". It needs its own branch, since the search loop below would match at 0 without end.
  if (from.empty()) {
    out.reserve(s.size() + to.size() * (s.size() + 1));
    out.append(to);
    while (!s.empty()) {
      DecodedRune d = DecodeRune(s);
      out.append(s.substr(0, d.size));
      out.append(to);
      s.remove_prefix(d.size);
    }
    return out;
  }
  out.reserve(s.size());
  while (true) {
    size_t pos = s.find(from);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(0, pos));
    out.append(to);
    // The search resumes after the match, so matches do not overlap and inserted text is not
    // searched: replacing "aa" with "b" in "aaa" gives "ba".
    s.remove_prefix(pos + from.size());
  }
  out.append(s);
  return out;
}

}  // namespace zelnor
