#include "zelnor/base/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "zelnor/base/json/reader_internal.h"
#include "zelnor/base/strconv.h"

namespace zelnor::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

inline bool NeedsEscape(unsigned char c, bool html) {
  return c < 0x20 || c == '"' || c == '\\' || (html && (c == '<' || c == '>' || c == '&'));
}

// Writes the escape of c (a character that needs one) at w; returns the end of what it wrote.
char* WriteEscape(char* w, unsigned char c) {
  char shorthand = 0;
  switch (c) {
    case '"':
      shorthand = '"';
      break;
    case '\\':
      shorthand = '\\';
      break;
    case '\b':
      shorthand = 'b';
      break;
    case '\f':
      shorthand = 'f';
      break;
    case '\n':
      shorthand = 'n';
      break;
    case '\r':
      shorthand = 'r';
      break;
    case '\t':
      shorthand = 't';
      break;
    default: {
      const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(w, buf, 6);
      return w + 6;
    }
  }
  w[0] = '\\';
  w[1] = shorthand;
  return w + 2;
}

// Byte order of member names (std::string's), deciding on the first bytes when they differ.
inline bool MemberKeyLess(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Asks the cache for the first bytes that writing v reads outside v itself: a long string's text
// or a container's elements, blocks of their own wherever the allocator put them. An object asks
// for all its members' at once, so that their misses overlap.
inline void PrefetchPayload(const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
      __builtin_prefetch(v.AsString().data());
      return;
    case Kind::kArray:
      __builtin_prefetch(v.Items().data());
      return;
    case Kind::kObject:
      __builtin_prefetch(v.Members().data());
      return;
    default:
      return;
  }
}

void AppendIndent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options) : out_(out), options_(options) {}
  // Numbers are written as the float64 their text reads as; the first one that reads as none
  // (beyond float64's range) is kept in failure() and written as its text.
  Writer(std::string& out, const WriteOptions& options, bool floats)
      : out_(out), options_(options), floats_(floats) {}

  const std::optional<Error>& failure() const { return failure_; }

  void Write(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::kNull:
        out_.append("null");
        return;
      case Kind::kBool:
        out_.append(v.AsBool() ? "true" : "false");
        return;
      case Kind::kNumber:
        if (floats_) {
          WriteFloat(v);
        } else {
          out_.append(v.NumberText());
        }
        return;
      case Kind::kString:
        AppendString(out_, v.AsString(), options_.escape_html);
        return;
      case Kind::kArray:
        WriteArray(v.Items(), depth);
        return;
      case Kind::kObject:
        WriteObject(v.Members(), depth);
        return;
    }
  }

 private:
  void WriteFloat(const Value& v) {
    auto d = v.ToDouble();
    auto text = d ? FormatDouble(*d) : Result<std::string>(Fail(d.error()));
    if (!text) {
      if (!failure_) failure_ = text.error();
      out_.append(v.NumberText());
      return;
    }
    out_.append(*text);
  }

  void WriteArray(const std::vector<Value>& items, int depth) {
    if (items.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i + 1 < items.size()) PrefetchPayload(items[i + 1]);
      if (i > 0) out_.push_back(',');
      if (options_.indent > 0) AppendIndent(out_, options_.indent, depth + 1);
      Write(items[i], depth + 1);
    }
    if (options_.indent > 0) AppendIndent(out_, options_.indent, depth);
    out_.push_back(']');
  }

  void WriteMember(const Member& m, bool first, int depth) {
    if (!first) out_.push_back(',');
    if (options_.indent > 0) AppendIndent(out_, options_.indent, depth + 1);
    AppendString(out_, m.key, options_.escape_html);
    out_.push_back(':');
    if (options_.indent > 0) out_.push_back(' ');
    Write(m.value, depth + 1);
  }

  void WriteObject(const std::vector<Member>& members, int depth) {
    if (members.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    for (const Member& m : members) PrefetchPayload(m.value);
    bool sorted = true;
    if (options_.sort_keys) {
      for (size_t i = 1; i < members.size(); ++i) {
        if (MemberKeyLess(members[i].key, members[i - 1].key)) {
          sorted = false;
          break;
        }
      }
    }
    if (sorted) {
      bool first = true;
      for (const Member& m : members) {
        WriteMember(m, first, depth);
        first = false;
      }
    } else {
      // Sort pointers to the members in a shared scratch area; nested objects use the space above.
      size_t base = order_.size();
      for (const Member& m : members) order_.push_back(&m);
      auto less = [](const Member* a, const Member* b) { return MemberKeyLess(a->key, b->key); };
      auto first_it = order_.begin() + static_cast<ptrdiff_t>(base);
      if (members.size() <= 16) {
        for (auto it = first_it + 1; it != order_.end(); ++it) {  // insertion sort (stable)
          const Member* m = *it;
          auto j = it;
          for (; j != first_it && less(m, *(j - 1)); --j) *j = *(j - 1);
          *j = m;
        }
      } else {
        std::stable_sort(first_it, order_.end(), less);
      }
      for (size_t i = 0; i < members.size(); ++i) WriteMember(*order_[base + i], i == 0, depth);
      order_.resize(base);
    }
    if (options_.indent > 0) AppendIndent(out_, options_.indent, depth);
    out_.push_back('}');
  }

  std::string& out_;
  const WriteOptions& options_;
  std::vector<const Member*> order_;
  bool floats_ = false;
  std::optional<Error> failure_;
};

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }

bool IsHexByte(char c) {
  return IsDigitByte(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The offset just after the string that starts at text[i] (a quote), or npos when it is not one
// the reader takes. Bytes from 0x80 pass (the reader replaces invalid UTF-8).
size_t ScanString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    // Plain bytes a block at a time (any byte from 0x80 up is plain here).
    i = static_cast<size_t>(
        internal::SkipText(text.data() + i, text.data() + text.size(), false, false) - text.data());
    if (i >= text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++i == text.size()) return std::string_view::npos;
    switch (text[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (text.size() - i < 5 || !IsHexByte(text[i + 1]) || !IsHexByte(text[i + 2]) ||
            !IsHexByte(text[i + 3]) || !IsHexByte(text[i + 4])) {
          return std::string_view::npos;
        }
        i += 4;
        break;
      default:
        return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The offset just after the number that starts at text[i], or npos.
size_t ScanNumber(std::string_view text, size_t i) {
  const size_t n = text.size();
  if (text[i] == '-') ++i;
  if (i == n || !IsDigitByte(text[i])) return std::string_view::npos;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigitByte(text[i])) ++i;
  }
  if (i < n && text[i] == '.') {
    if (++i == n || !IsDigitByte(text[i])) return std::string_view::npos;
    while (i < n && IsDigitByte(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n || !IsDigitByte(text[i])) return std::string_view::npos;
    while (i < n && IsDigitByte(text[i])) ++i;
  }
  return i;
}

// The offsets of the one JSON value that text holds, checked without building it, when the text is
// plainly valid: the reader's grammar, nesting at most kPlainDepth deep. Nothing when the text is
// not, or may not be, valid; the reader then decides (and words the error). With `spaced`, it is
// told whether white space lies between the value's tokens.
constexpr size_t kPlainDepth = 256;
std::optional<std::pair<size_t, size_t>> PlainValueBounds(std::string_view text,
                                                          bool* spaced = nullptr) {
  const size_t n = text.size();
  bool inObject[kPlainDepth];  // per open container: an object (else an array)
  size_t depth = 0;
  size_t i = 0;
  bool gaps = false;
  auto skip = [&] {
    const size_t from = i;
    while (i < n && IsSpace(text[i])) ++i;
    gaps = gaps || i != from;
  };
  // A member's key and colon, before its value.
  auto key = [&] {
    skip();
    if (i == n || text[i] != '"') return false;
    if ((i = ScanString(text, i)) == std::string_view::npos) return false;
    skip();
    if (i == n || text[i] != ':') return false;
    ++i;
    return true;
  };
  skip();
  const size_t start = i;
  gaps = false;  // the white space before the value is not between its tokens
  // Expecting a value (an object's first key and colon are read on opening it).
  for (;;) {
    skip();
    if (i == n) return std::nullopt;
    const char c = text[i];
    if (c == '{' || c == '[') {
      if (depth == kPlainDepth) return std::nullopt;
      inObject[depth++] = c == '{';
      ++i;
      skip();
      if (i < n && text[i] == (c == '{' ? '}' : ']')) {
        --depth;
        ++i;
      } else if (c == '{') {
        if (!key()) return std::nullopt;
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      if ((i = ScanString(text, i)) == std::string_view::npos) return std::nullopt;
    } else if (c == '-' || IsDigitByte(c)) {
      if ((i = ScanNumber(text, i)) == std::string_view::npos) return std::nullopt;
    } else if (text.substr(i, 4) == "true" || text.substr(i, 4) == "null") {
      i += 4;
    } else if (text.substr(i, 5) == "false") {
      i += 5;
    } else {
      return std::nullopt;
    }
    // After a value: close containers, or go on to the next element or member.
    for (;;) {
      if (depth == 0) {
        const size_t end = i;
        if (spaced != nullptr) *spaced = gaps;
        skip();
        if (i != n) return std::nullopt;
        return std::make_pair(start, end);
      }
      skip();
      if (i == n) return std::nullopt;
      if (text[i] == (inObject[depth - 1] ? '}' : ']')) {
        --depth;
        ++i;
        continue;
      }
      if (text[i] != ',') return std::nullopt;
      ++i;
      if (inObject[depth - 1] && !key()) return std::nullopt;
      break;
    }
  }
}

// Validates text as one JSON value (no key policies) and returns the offsets of the value.
Result<std::pair<size_t, size_t>> ValueBounds(std::string_view text) {
  if (auto plain = PlainValueBounds(text)) return *plain;
  internal::ParseConfig config;
  config.options.duplicates = Duplicates::kLastWins;
  config.options.allow_trailing = true;
  config.track_keys = false;
  size_t end = 0;
  auto parsed = internal::ParseWith(text, config, &end);
  if (!parsed) return Fail(parsed.error());
  for (size_t i = end; i < text.size(); ++i) {
    if (!IsSpace(text[i])) {
      config.options.allow_trailing = false;
      return Fail(internal::ParseWith(text, config).error());
    }
  }
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  return std::make_pair(start, end);
}

}  // namespace

#if defined(__SSE2__)
namespace {

// The n < 16 bytes at p as one block, padded with 'a' (a plain byte). When the sixteen bytes from p
// lie in one page they are loaded at once and the bytes past the text replaced: the page holds
// them all, so the read cannot fault (the address and thread sanitizers are told so: the bytes
// past the text may be another object's, written meanwhile by another thread). Otherwise the text
// is copied into a padded block first, which the load then waits on. Reading past the text pays:
// on short texts of random lengths the single load takes a third of the time of the padded copy,
// and a quarter of that of loads kept within the text (branching on the length); writer_test runs
// it against an unmapped page.
__attribute__((no_sanitize("address", "thread"))) __m128i writerShortBlock(const char* p,
                                                                           size_t n) {
  constexpr uintptr_t kPage = 4096;
  const __m128i pad = _mm_set1_epi8('a');
  if (n == 0) return pad;
  if ((reinterpret_cast<uintptr_t>(p) & (kPage - 1)) <= kPage - 16) {
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i keep = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(n)));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_or_si128(_mm_and_si128(keep, x), _mm_andnot_si128(keep, pad));
  }
  char block[16];
  std::memset(block, 'a', sizeof(block));
  internal::CopyShort(block, p, n);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
}

}  // namespace
#endif

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const size_t old = out.size();
#if defined(__SSE2__)
  if (s.size() < 16) {
    // A short string (member names, most values) checked as one block padded with plain bytes,
    // and written whole when it needs no escape.
    const __m128i x = writerShortBlock(s.data(), s.size());
    if ((internal::StringStops16(x, escape_html) | static_cast<uint32_t>(_mm_movemask_epi8(x))) ==
        0) {
      out.resize_and_overwrite(old + 16 + 2, [&](char* buf, size_t) {
        buf[old] = '"';
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + old + 1), x);
        buf[old + 1 + s.size()] = '"';
        return old + s.size() + 2;
      });
      return;
    }
  }
#endif
  // No byte takes more than six bytes written ("\u003c", "\ufffd"); the quotes take two. The
  // string is written in place, with one capacity check.
  out.resize_and_overwrite(old + 6 * s.size() + 2, [&](char* buf, size_t) {
    char* w = buf + old;
    *w++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;
    auto flush = [&] {
      std::memcpy(w, run, static_cast<size_t>(p - run));
      w += p - run;
    };
    while (p < end) {
      p = internal::SkipText(p, end, escape_html, true);
      if (p == end) break;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
        if (!NeedsEscape(c, escape_html)) {
          ++p;
          continue;
        }
        flush();
        w = WriteEscape(w, c);
        run = ++p;
        continue;
      }
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      size_t n = internal::ValidSequence(u, reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        flush();
        std::memcpy(w, "\\ufffd", 6);
        w += 6;
        run = ++p;
        continue;
      }
      if (n == 3 && internal::IsLineSeparator(u)) {
        flush();
        std::memcpy(w, u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        w += 6;
        p += 3;
        run = p;
        continue;
      }
      p += n;
    }
    flush();
    *w++ = '"';
    return static_cast<size_t>(w - buf);
  });
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s, escape_html);
  return out;
}

void AppendValue(std::string& out, const Value& value, const WriteOptions& options) {
  Writer(out, options).Write(value, 0);
}

Status AppendFloatValue(std::string& out, const Value& value, bool escape_html) {
  WriteOptions options;
  options.escape_html = escape_html;
  Writer writer(out, options, true);
  writer.Write(value, 0);
  if (writer.failure()) return Fail(*writer.failure());
  return Ok();
}

std::string Write(const Value& value, const WriteOptions& options) {
  std::string out;
  AppendValue(out, value, options);
  return out;
}

Result<std::string> FormatDouble(double d) {
  if (!std::isfinite(d)) {
    return Fail(Error::New("json: unsupported value: " + FormatFloat(d, 'g', -1, 64)));
  }
  double a = std::fabs(d);
  char fmt = 'f';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  std::string s = FormatFloat(d, fmt, -1, 64);
  if (fmt == 'e') {
    // Clean up e-09 to e-9.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

void AppendInt(std::string& out, int64_t i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), i);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, uint64_t u) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), u);
  out.append(buf, res.ptr);
}

Result<std::string> Compact(std::string_view text) {
  auto bounds = ValueBounds(text);
  if (!bounds) return Fail(bounds.error());
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

// True when text holds a byte that an escaped text writes otherwise: < > & or the first byte of a
// line separator (outside strings such bytes are not valid JSON anyway).
bool HasHTMLBytes(std::string_view text) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'),
                sep = _mm_set1_epi8(static_cast<char>(0xe2));
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(x, sep)));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '>' || c == '&' || c == '\xe2') return true;
  }
  return false;
}

Status AppendCompactRaw(std::string& out, std::string_view text, bool escape_html) {
  // Text that is compact already (no white space between tokens, nothing to escape) is copied
  // whole once it is known valid.
  bool spaced = true;
  const auto plain = PlainValueBounds(text, &spaced);
  if (plain && !spaced) {
    const std::string_view value = text.substr(plain->first, plain->second - plain->first);
    if (!escape_html || !HasHTMLBytes(value)) {
      out.append(value);
      return Ok();
    }
  }
  auto bounds = plain ? Result<std::pair<size_t, size_t>>(*plain) : ValueBounds(text);
  if (!bounds) return Fail(bounds.error());
  // One pass over the valid text: white space between tokens dropped and, with escape_html, the
  // characters that only occur inside strings here replaced by their escapes.
  out.reserve(out.size() + (bounds->second - bounds->first));
  bool in_string = false;
  size_t run = bounds->first;
  const size_t end = bounds->second;
  for (size_t i = bounds->first; i < end; ++i) {
    if (in_string) {
      // Plain string bytes go whole blocks at a time, to the next one that matters here (or one
      // that needs a look: within the last bytes, or invalid UTF-8, which is kept as it is).
      i = static_cast<size_t>(
          internal::SkipText(text.data() + i, text.data() + end, escape_html, escape_html) -
          text.data());
      if (i >= end) break;
    }
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (escape_html) {
        std::string_view escape;
        if (c == '<') {
          escape = "\\u003c";
        } else if (c == '>') {
          escape = "\\u003e";
        } else if (c == '&') {
          escape = "\\u0026";
        } else if (c == '\xe2' && i + 2 < end && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
          escape = text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        } else {
          continue;
        }
        out.append(text, run, i - run);
        out.append(escape);
        if (c == '\xe2') i += 2;
        run = i + 1;
      }
      continue;
    }
    if (IsSpace(c)) {
      out.append(text, run, i - run);
      run = i + 1;
    } else if (c == '"') {
      in_string = true;
    }
  }
  out.append(text, run, end - run);
  return Ok();
}

namespace {

// Lays out valid JSON text (white space between tokens is dropped) with indent spaces per level.
void AppendIndented(std::string& out, std::string_view text, int indent) {
  out.reserve(out.size() + text.size() * 2);
  bool in_string = false;
  bool need_indent = false;  // delayed so that empty arrays and objects stay [] and {}
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      AppendIndent(out, indent, ++depth);
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        AppendIndent(out, indent, depth);
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          AppendIndent(out, indent, --depth);
        }
        out.push_back(c);
        break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

Result<std::string> Indent(std::string_view text, int indent) {
  auto bounds = ValueBounds(text);
  if (!bounds) return Fail(bounds.error());
  auto [start, end] = *bounds;
  std::string out;
  AppendIndented(out, text.substr(start, end - start), indent);
  // White space after the value is kept, as Go does.
  out.append(text.substr(end));
  return out;
}

void AppendIndentEncoded(std::string& out, std::string_view encoded, int indent) {
  AppendIndented(out, encoded, indent);
}

}  // namespace zelnor::json
