#include "zelnor/base/json/canonical.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zelnor/base/json/reader_internal.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"

namespace zelnor::json {
namespace canonical_stream {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr int kMaxDepth = ReadOptions{}.max_depth;

// The canonical spelling of every ASCII character: itself, or its escape (the writer's rules:
// \" \\ \b \f \n \r \t, other controls and < > & as \u00xx).
struct AsciiSpelling {
  char text[8];
  uint8_t size;
};
constexpr auto kAsciiSpellings = [] {
  std::array<AsciiSpelling, 128> table{};
  for (int c = 0; c < 128; ++c) {
    AsciiSpelling& e = table[static_cast<size_t>(c)];
    const char shorthand = c == '"'    ? '"'
                           : c == '\\' ? '\\'
                           : c == '\b' ? 'b'
                           : c == '\f' ? 'f'
                           : c == '\n' ? 'n'
                           : c == '\r' ? 'r'
                           : c == '\t' ? 't'
                                       : 0;
    if (shorthand != 0) {
      e.text[0] = '\\';
      e.text[1] = shorthand;
      e.size = 2;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      const char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      for (int i = 0; i < 6; ++i) e.text[i] = u[i];
      e.size = 6;
    } else {
      e.text[0] = static_cast<char>(c);
      e.size = 1;
    }
  }
  return table;
}();

// What the letter after a backslash stands for, for every escape but \u (0: not an escape).
constexpr auto kShortEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// The bytes a string literal holds as they are: printable ASCII but for '"', '\\' and < > &.
constexpr auto kPlainInString = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) {
    table[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return table;
}();

inline bool Blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool Digit(char c) { return c >= '0' && c <= '9'; }

// The value of every byte as a hex digit, or -1.
constexpr auto kHexValues = [] {
  std::array<int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<size_t>(c)] = static_cast<int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                               : -1);
  }
  return table;
}();
inline int Hex(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// The unescaped name of an object member: bytes of the output (a name written without escapes is
// its own unescaped form) or of the arena (names decoded from their escaped form).
struct NameRef {
  size_t offset;
  size_t size;
  bool arena;
};

// One member written to the output: [begin, end) holds `"name":value` without the separating comma.
struct MemberSpan {
  size_t begin;
  size_t end;
  NameRef name;
};

struct Frame {
  bool object;
  bool sorted;          // objects: the names so far ascend strictly
  size_t first_member;  // objects: this object's first entry of members_
  size_t arena_mark;    // objects: arena size when the object opened
};

// One pass over the text, writing the canonical bytes as it reads: scalars are copied (numbers as
// their literal text) or re-escaped, and each object's members are written in the order read and
// rearranged when the object closes, if their names did not already ascend, by sorting one span per
// member. Refuses (returns false, with no reason) exactly what the value-tree reader refuses under
// Canonicalize's settings.
class Canonicalizer {
 public:
  Canonicalizer(std::string_view text, std::string& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool Run() {
    out_.clear();
    w_ = lim_ = out_.data();
    Grow(static_cast<size_t>(end_ - p_) + 16);
    const bool ok = Parse();
    out_.resize(Position());
    return ok;
  }

 private:
  size_t Position() const { return static_cast<size_t>(w_ - out_.data()); }

  void Grow(size_t room) {
    const size_t used = Position();
    const size_t want = std::max(out_.size() * 2, used + room + 64);
    out_.resize_and_overwrite(want, [](char*, size_t n) { return n; });
    w_ = out_.data() + used;
    lim_ = out_.data() + out_.size();
  }
  [[gnu::always_inline]] void Reserve(size_t room) {
    if (static_cast<size_t>(lim_ - w_) < room) Grow(room);
  }
  [[gnu::always_inline]] void Put(char c) {
    Reserve(1);
    *w_++ = c;
  }
  [[gnu::always_inline]] void PutBytes(const char* p, size_t n) {
    Reserve(n);
    std::memcpy(w_, p, n);
    w_ += n;
  }
  void SkipBlanks() {
    while (p_ < end_ && Blank(*p_)) ++p_;
  }

  // An ASCII character as the writer spells it; room for 8 bytes must have been reserved.
  void PutAsciiReserved(unsigned char c) {
    const AsciiSpelling& e = kAsciiSpellings[c];
    std::memcpy(w_, e.text, 8);
    w_ += e.size;
  }
  static bool NeedsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  // A character decoded from an escape, written as the writer writes it. Sets *escaped when the
  // output holds a backslash.
  [[gnu::always_inline]] void PutRune(char32_t r, bool* escaped) {
    if (r < 0x80) {
      const auto c = static_cast<unsigned char>(r);
      if (NeedsEscape(c)) *escaped = true;
      Reserve(8);
      PutAsciiReserved(c);
      return;
    }
    if (r == 0x2028 || r == 0x2029) {
      PutBytes(r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      *escaped = true;
      return;
    }
    Reserve(4);
    if (r < 0x800) {
      *w_++ = static_cast<char>(0xC0 | (r >> 6));
    } else if (r < 0x10000) {
      *w_++ = static_cast<char>(0xE0 | (r >> 12));
      *w_++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    } else {
      *w_++ = static_cast<char>(0xF0 | (r >> 18));
      *w_++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      *w_++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    }
    *w_++ = static_cast<char>(0x80 | (r & 0x3F));
  }

  // Four hex digits at `at`, or -1.
  int32_t Read4(const char* at) const {
    if (end_ - at < 4) return -1;
    const int a = Hex(at[0]), b = Hex(at[1]), c = Hex(at[2]), d = Hex(at[3]);
    if ((a | b | c | d) < 0) return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
  }

  // p_ is at the escape's backslash; on success p_ is past the escape.
  [[gnu::always_inline]] bool Escape(bool* escaped) {
    const char* q = p_ + 1;
    if (q == end_) return false;
    if (*q == 'u') {
      const int32_t r = Read4(q + 1);
      if (r < 0) return false;
      q += 4;
      if (r >= 0xD800 && r < 0xE000) {
        // A high surrogate followed by an escaped low surrogate is one character; anything else
        // is a lone surrogate, read as U+FFFD.
        int32_t r2 = -1;
        if (r < 0xDC00 && end_ - q >= 7 && q[1] == '\\' && q[2] == 'u') r2 = Read4(q + 3);
        if (r2 >= 0xDC00 && r2 < 0xE000) {
          PutRune(0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                      (static_cast<char32_t>(r2) - 0xDC00),
                  escaped);
          q += 6;
        } else {
          PutBytes("\xEF\xBF\xBD", 3);
        }
      } else {
        PutRune(static_cast<char32_t>(r), escaped);
      }
    } else {
      const char c = kShortEscapes[static_cast<unsigned char>(*q)];
      if (c == 0) return false;
      PutRune(static_cast<unsigned char>(c), escaped);
    }
    p_ = q + 1;
    return true;
  }

  // p_ is at the opening quote. Writes the canonical literal; *escaped tells whether it holds a
  // backslash (its text then differs from the unescaped string).
  bool String(bool* escaped) {
    *escaped = false;
    ++p_;
    Put('"');
    for (;;) {
#if defined(__SSE2__)
      while (end_ - p_ >= 16) {
        Reserve(16);
        std::memcpy(w_, p_, 16);
        const uint32_t specials = internal::StringSpecials16(p_, true);
        if (specials == 0) {
          p_ += 16;
          w_ += 16;
          continue;
        }
        const int k = __builtin_ctz(specials);
        p_ += k;
        w_ += k;
        break;
      }
#endif
      // One character at a time (at most 6 bytes written each) until eight plain ones in a row
      // make a block scan worth its while again: escapes and non-ASCII text often come close
      // together.
      for (int plain = 0; plain < 8;) {
        if (p_ == end_) return false;
        Reserve(8);
        const auto c = static_cast<unsigned char>(*p_);
        if (kPlainInString[c]) {
          *w_++ = static_cast<char>(c);
          ++p_;
          ++plain;
          continue;
        }
        plain = 0;
        if (c == '"') {
          ++p_;
          *w_++ = '"';
          return true;
        }
        if (c == '\\') {
          if (!Escape(escaped)) return false;
          continue;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
          const auto* u = reinterpret_cast<const unsigned char*>(p_);
          const size_t n = internal::ValidSequence(u, reinterpret_cast<const unsigned char*>(end_));
          if (n == 0) {
            std::memcpy(w_, "\xEF\xBF\xBD", 3);  // invalid UTF-8 reads as U+FFFD
            w_ += 3;
            ++p_;
          } else if (n == 3 && c == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
            std::memcpy(w_, u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            w_ += 6;
            *escaped = true;
            p_ += 3;
          } else {
            for (size_t i = 0; i < n; ++i) w_[i] = p_[i];
            w_ += n;
            p_ += n;
          }
          continue;
        }
        *escaped = true;  // < > &
        PutAsciiReserved(c);
        ++p_;
      }
    }
  }

  bool Number() {
    const char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    const auto n = static_cast<size_t>(p_ - start);
    Reserve(16);
    if (n <= 16 && end_ - start >= 16) {
      std::memcpy(w_, start, 16);  // one fixed-size copy for the usual short literal
      w_ += n;
    } else {
      PutBytes(start, n);
    }
    return true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    PutBytes(word.data(), word.size());
    return true;
  }

  std::string_view Name(const NameRef& n) const {
    return {(n.arena ? arena_.data() : out_.data()) + n.offset, n.size};
  }

  // The name just written at [begin, Position()) with its quotes. A name written with escapes is
  // decoded into the arena: the writer's escapes are the only ones it can hold.
  NameRef RecordName(size_t begin, bool escaped) {
    const size_t size = Position() - begin - 2;
    if (!escaped) return NameRef{begin + 1, size, false};
    const size_t offset = arena_.size();
    const char* p = out_.data() + begin + 1;
    const char* const end = p + size;
    while (p < end) {
      if (*p != '\\') {
        arena_.push_back(*p++);
        continue;
      }
      if (p[1] == 'u') {
        const auto r = static_cast<char32_t>((Hex(p[2]) << 12) | (Hex(p[3]) << 8) |
                                             (Hex(p[4]) << 4) | Hex(p[5]));
        AppendRune(arena_, r);
        p += 4;
      } else {
        arena_.push_back(kShortEscapes[static_cast<unsigned char>(p[1])]);
      }
      p += 2;
    }
    return NameRef{offset, arena_.size() - offset, true};
  }

  // Closes the innermost object: sorts its members by name unless they already ascend, refuses a
  // repeated name, writes '}'.
  bool CloseObject() {
    const Frame& f = stack_.back();
    const size_t first = f.first_member;
    if (!f.sorted) {
      const size_t region_begin = members_[first].begin;
      const size_t region_end = Position();
      auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
      std::sort(begin, members_.end(), [this](const MemberSpan& a, const MemberSpan& b) {
        return Name(a.name) < Name(b.name);
      });
      for (size_t i = first + 1; i < members_.size(); ++i) {
        if (Name(members_[i - 1].name) == Name(members_[i].name)) return false;
      }
      scratch_.assign(out_.data() + region_begin, region_end - region_begin);
      char* w = out_.data() + region_begin;
      for (size_t i = first; i < members_.size(); ++i) {
        if (i > first) *w++ = ',';
        const MemberSpan& m = members_[i];
        std::memcpy(w, scratch_.data() + (m.begin - region_begin), m.end - m.begin);
        w += m.end - m.begin;
      }
    }
    members_.resize(first);
    arena_.resize(f.arena_mark);
    Put('}');
    return true;
  }

  bool Parse() {
    bool escaped = false;
  value:
    SkipBlanks();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (static_cast<int64_t>(stack_.size()) >= kMaxDepth) return false;
        ++p_;
        Put('{');
        SkipBlanks();
        if (p_ == end_) return false;
        if (*p_ == '}') {
          ++p_;
          Put('}');
          goto done;
        }
        if (*p_ != '"') return false;
        stack_.push_back(Frame{true, true, members_.size(), arena_.size()});
        goto name;
      case '[':
        if (static_cast<int64_t>(stack_.size()) >= kMaxDepth) return false;
        ++p_;
        Put('[');
        SkipBlanks();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          Put(']');
          goto done;
        }
        stack_.push_back(Frame{false, true, 0, 0});
        goto value;
      case '"':
        if (!String(&escaped)) return false;
        goto done;
      case 't':
        if (!Literal("true")) return false;
        goto done;
      case 'f':
        if (!Literal("false")) return false;
        goto done;
      case 'n':
        if (!Literal("null")) return false;
        goto done;
      default:
        if (*p_ != '-' && !Digit(*p_)) return false;
        if (!Number()) return false;
        goto done;
    }

  name : {
    // p_ is at the opening quote of a member name.
    Frame& f = stack_.back();
    const bool first = members_.size() == f.first_member;
    if (!first) Put(',');
    const size_t begin = Position();
    if (!String(&escaped)) return false;
    const NameRef name = RecordName(begin, escaped);
    if (!first && f.sorted) {
      const std::string_view previous = Name(members_.back().name);
      const std::string_view current = Name(name);
      if (previous == current) return false;  // a repeated name
      if (current < previous) f.sorted = false;
    }
    members_.push_back(MemberSpan{begin, 0, name});
    SkipBlanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    Put(':');
    goto value;
  }

  done:
    while (!stack_.empty()) {
      SkipBlanks();
      if (p_ == end_) return false;
      const char c = *p_;
      if (stack_.back().object) {
        members_.back().end = Position();
        if (c == ',') {
          ++p_;
          SkipBlanks();
          if (p_ == end_ || *p_ != '"') return false;
          goto name;
        }
        if (c != '}') return false;
        ++p_;
        if (!CloseObject()) return false;
      } else {
        if (c == ',') {
          ++p_;
          Put(',');
          goto value;
        }
        if (c != ']') return false;
        ++p_;
        Put(']');
      }
      stack_.pop_back();
    }
    SkipBlanks();
    return p_ == end_;
  }

  const char* p_;
  const char* const end_;
  std::string& out_;
  char* w_ = nullptr;
  char* lim_ = nullptr;
  std::vector<Frame> stack_;
  std::vector<MemberSpan> members_;
  std::string arena_;    // names decoded from their escaped form, by open object
  std::string scratch_;  // an unsorted object's members while they are rearranged
};

}  // namespace
}  // namespace canonical_stream

bool CanonicalizeStream(std::string_view text, std::string& out) {
  return canonical_stream::Canonicalizer(text, out).Run();
}

Result<std::string> CanonicalizeTree(std::string_view text) {
  internal::ParseConfig config;
  config.style = internal::ErrorStyle::kStream;
  config.options.duplicates = Duplicates::kRefuseAll;
  config.options.allow_trailing = true;
  config.options.replace_invalid_utf8 = true;
  size_t end = 0;
  auto value = internal::ParseWith(text, config, &end);
  if (!value) return Fail(value.error());
  for (size_t i = end; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      return Fail(Error::Typed("trailing JSON", CanonicalTrailing{}));
    }
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  WriteOptions options;  // HTML escaped, sorted keys, compact
  AppendValue(out, *value, options);
  return out;
}

Result<std::string> Canonicalize(std::string_view text) {
  std::string out;
  if (CanonicalizeStream(text, out)) return out;
  // A refusal is rare: the value-tree reader finds its reason (the first fault in reading order,
  // with the reader's message).
  return CanonicalizeTree(text);
}

std::string CanonicalWrite(const Value& value) {
  WriteOptions options;
  options.escape_html = true;
  options.sort_keys = true;
  options.indent = 0;
  return Write(value, options);
}

bool SemanticEqual(std::string_view a, std::string_view b) {
  internal::ParseConfig config;
  config.options.duplicates = Duplicates::kLastWins;
  config.options.allow_trailing = true;
  config.options.replace_invalid_utf8 = true;
  auto va = internal::ParseWith(a, config);
  if (!va) return false;
  auto vb = internal::ParseWith(b, config);
  if (!vb) return false;
  return CanonicalWrite(*va) == CanonicalWrite(*vb);
}

}  // namespace zelnor::json
