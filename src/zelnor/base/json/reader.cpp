/*
 * Turns JSON text into a Value tree in one forward pass, without recursion, and can also return
 * the exact source bytes of a value read earlier. One function with labels drives it: a value is
 * read, then handed to the innermost open container, which asks for another key or value or closes
 * and becomes the completed value itself. Finished children of all open containers share two
 * stacks, one for array items and one for object members, and each container remembers where its
 * part begins. The stacks belong to the thread and are reused from parse to parse. Helpers that
 * read tokens record an error and return false, and the driver passes that error to the caller.
 */
#include "zelnor/base/json/reader.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "zelnor/base/json/reader_internal.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"

namespace zelnor::json {
namespace internal {
namespace {

// The four bytes JSON allows between tokens. Form feed and vertical tab are not among them, so
// they are reported as invalid characters.
inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's quoteChar: the byte as a quoted character for syntax errors.
std::string QuoteChar(unsigned char c) {
  // The outer quotes change from double to single below, which changes which of the two quote
  // characters needs a backslash, so both get fixed texts.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  // The byte is taken as a code point, not decoded together with the bytes after it: a stray 0xE9
  // is shown as U+00E9.
  AppendRune(rune, c);
  std::string q = Quote(rune);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// U+FFFD in UTF-8. It stands in for one rejected byte or one lone surrogate, so the bytes FF FE
// become two of them and the text grows.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// An open-addressing index of the keys of one large object, by member position.
struct KeyIndex {
  // Positions count from the object's first member, not from the bottom of the shared member
  // stack, so the third member is stored as 3.
  std::vector<uint32_t> slots;  // member position + 1; 0 is empty
  size_t count = 0;
};

// An open container.
struct ParseFrame {
  uint32_t start;   // first item or member of this container in the scratch stacks
  uint32_t target;  // objects: member that receives the value being read
  bool object;
  bool indexed;   // objects: keys[depth] holds this object's keys
  size_t offset;  // where the container opens in the text
};

// The parser's working stacks. Each thread keeps one set for its next parse, so a parse reuses
// the room earlier ones grew instead of growing its own again; a set that grew beyond
// kKeptParseScratch elements is given back.
struct ParseScratch {
  std::vector<ParseFrame> stack;
  std::vector<Value> items;
  std::vector<Member> members;
  // An entry may still hold the keys of an earlier object at the same depth. It counts only while
  // the open frame's `indexed` is set, and CheckKey resets it before setting it up for a new
  // object.
  std::vector<KeyIndex> keys;  // by depth
  std::string unescaped;       // the text of the last string read that held escapes
  bool busy = false;
};
constexpr size_t kKeptParseScratch = 4096;

// Clearing destroys the elements but keeps the vector's room for the next parse; only swapping
// with an empty vector gives an oversized buffer back.
template <typename T>
void ReleaseParseScratch(std::vector<T>& v) {
  v.clear();
  if (v.capacity() > kKeptParseScratch) std::vector<T>().swap(v);
}

// The state of a single parse. Run is meant to be called once per object: p_ is not rewound, and a
// failed run leaves its frames and values on the stacks until the destructor clears them.
class Parser {
 public:
  // Keeps pointers into text and a reference to config, so both must outlive the parser. The
  // thread's stacks are taken when free; a parser made while another one is alive on the same
  // thread works on its own set, so the two cannot mix their values.
  Parser(std::string_view text, const ParseConfig& config)
      : begin_(text.data()),
        end_(text.data() + text.size()),
        p_(text.data()),
        config_(config),
        stream_(config.style == ErrorStyle::kStream),
        scratch_(ThreadScratch().busy ? own_ : ThreadScratch()),
        stack_(scratch_.stack),
        items_(scratch_.items),
        members_(scratch_.members),
        keys_(scratch_.keys) {
    scratch_.busy = true;
  }
  // A copy would refer to the same stacks as its source, and both destructors would clear them and
  // reset the busy flag.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    // A failed parse leaves values behind.
    ReleaseParseScratch(stack_);
    ReleaseParseScratch(items_);
    ReleaseParseScratch(members_);
    ReleaseParseScratch(keys_);
    // The string needs no clearing, because ParseString assigns it anew before each use.
    if (scratch_.unescaped.capacity() > kKeptParseScratch) std::string().swap(scratch_.unescaped);
    scratch_.busy = false;
  }

  Result<Value> Run(size_t* end_offset);

 private:
  static ParseScratch& ThreadScratch() {
    // The thread's buffers are freed when the thread ends: a destructor at thread exit, which the
    // static-initialisation check (made for objects destroyed at process exit) cannot tell apart.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
    thread_local ParseScratch scratch;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    return scratch;
  }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  size_t Offset(const char* at) const { return static_cast<size_t>(at - begin_); }

  // Error builders; each returns false so callers can `return Fail...`.
  bool Fail(ReadError::Kind kind, const char* at, std::string text) {
    // Only the error is stored here; Run hands it out when it sees the false result.
    error_ = Error::Typed(std::move(text), ReadError{kind, Offset(at)});
    return false;
  }
  // Reads the byte at `at`, so callers must have ruled out end_ first and use one of the two
  // end-of-input builders there.
  bool CharError(const char* at, std::string_view context,
                 ReadError::Kind kind = ReadError::Kind::kSyntax) {
    std::string text = "invalid character " + QuoteChar(static_cast<unsigned char>(*at));
    if (!context.empty()) {
      text.push_back(' ');
      text.append(context);
    }
    return Fail(kind, at, std::move(text));
  }
  // End of input between tokens.
  bool EndBetweenTokens() {
    return Fail(ReadError::Kind::kEndOfInput, end_,
                stream_ ? "EOF" : "unexpected end of JSON input");
  }
  // End of input inside a token. A document decode reports what a following blank would cause
  // (`blank_context` empty when a blank is acceptable there).
  bool EndInsideToken(std::string_view blank_context) {
    if (stream_) return Fail(ReadError::Kind::kEndOfInput, end_, "unexpected EOF");
    if (blank_context.empty()) {
      return Fail(ReadError::Kind::kEndOfInput, end_, "unexpected end of JSON input");
    }
    // For a document ending in `tru` the text is "invalid character ' ' in literal true (expecting
    // 'e')", while the kind still says end of input.
    return Fail(ReadError::Kind::kEndOfInput, end_,
                "invalid character ' ' " + std::string(blank_context));
  }

  // Reads the string literal at p_ (its opening quote). *out views its text: the literal's own
  // bytes when it holds no escape and no invalid UTF-8, else the scratch's unescaped text, valid
  // until the next string is read.
  bool ParseString(std::string_view* out);
  bool ParseStringSlow(std::string& out, const char* q);
  bool ParseNumber(Value& out);
  bool ParseLiteral(std::string_view word, std::string_view name);
  bool OpenContainer(bool object);
  // Checks `key` against the members already read in the current object. Sets *existing to the
  // member with that key, or -1.
  bool CheckKey(std::string_view key, const char* at, int64_t* existing);
  void IndexInsert(KeyIndex& index, uint32_t start, uint32_t position);

  const char* const begin_;
  const char* const end_;
  const char* p_;
  const ParseConfig& config_;
  const bool stream_;
  Error error_;

  ParseScratch own_;  // used only when the thread's scratch is taken
  // Members are initialised in declaration order, so scratch_ has to stay ahead of the four
  // references taken from it.
  ParseScratch& scratch_;
  std::vector<ParseFrame>& stack_;
  std::vector<Value>& items_;
  std::vector<Member>& members_;
  std::vector<KeyIndex>& keys_;
};

// Expects p_ at the opening bracket and leaves it just past it. The limit is tested before the
// push: with max_depth 1, the second bracket of `[[` finds one frame open and is refused, and the
// error names that bracket.
bool Parser::OpenContainer(bool object) {
  if (static_cast<int64_t>(stack_.size()) >= config_.options.max_depth) {
    return CharError(p_, "exceeded max depth", ReadError::Kind::kDepth);
  }
  ++p_;
  // The container's children begin at the current top of its stack; whatever lies below belongs to
  // the containers around it.
  stack_.push_back(ParseFrame{static_cast<uint32_t>(object ? members_.size() : items_.size()), 0,
                              object, false, Offset(p_ - 1)});
  return true;
}

// Control moves between three labels: `value` reads one value, `key` reads a member name and its
// colon, and `done` stores the finished value in v. Open containers live in stack_, so nesting
// costs no call depth.
Result<Value> Parser::Run(size_t* end_offset) {
  const ReadOptions& options = config_.options;
  if (options.max_bytes > 0 && static_cast<size_t>(end_ - begin_) > options.max_bytes) {
    return zelnor::Fail(Error::Typed(Sprintf("input exceeds %d bytes", options.max_bytes),
                                     ReadError{ReadError::Kind::kSize, options.max_bytes}));
  }
  // These variables are declared ahead of the labels because a goto may not jump forward past an
  // initialisation into its scope.
  Value v;  // the value just completed
  const char* key_at = nullptr;
  const char* value_at = nullptr;  // where the value being read starts

value:
  SkipSpace();
  if (p_ == end_) {
    EndBetweenTokens();
    return zelnor::Fail(error_);
  }
  // Counts the containers around this value, before it opens one itself. With a limit of 1, the 1
  // in `{"a":[1]}` has two around it and fails, while the array has one and passes.
  if (options.max_value_depth >= 0 &&
      static_cast<int64_t>(stack_.size()) > options.max_value_depth) {
    CharError(p_, "exceeded max depth", ReadError::Kind::kDepth);
    return zelnor::Fail(error_);
  }
  value_at = p_;
  switch (*p_) {
    case '{':
      if (!OpenContainer(true)) return zelnor::Fail(error_);
      SkipSpace();
      if (p_ == end_) {
        EndBetweenTokens();
        return zelnor::Fail(error_);
      }
      if (*p_ == '}') {
        ++p_;
        // An empty container put nothing on the shared stacks, so dropping its frame is enough.
        // The frame must go before `done`, which would otherwise treat the new value as a child of
        // itself.
        stack_.pop_back();
        v = Value::Object();
        v.SetSourceOffset(Offset(value_at));
        goto done;
      }
      if (*p_ != '"') {
        CharError(p_, stream_ ? "" : "looking for beginning of object key string");
        return zelnor::Fail(error_);
      }
      goto key;
    case '[':
      if (!OpenContainer(false)) return zelnor::Fail(error_);
      SkipSpace();
      // End of input is left to `value`, which reports it. A `]` is accepted only here, straight
      // after the bracket; after a comma it reaches the switch below and is refused, so `[1,]`
      // fails.
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        stack_.pop_back();
        v = Value::Array();
        v.SetSourceOffset(Offset(value_at));
        goto done;
      }
      goto value;
    case '"': {
      std::string_view s;
      if (!ParseString(&s)) return zelnor::Fail(error_);
      v = Value::String(CopyText(s));
      v.SetSourceOffset(Offset(value_at));
      goto done;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!ParseNumber(v)) return zelnor::Fail(error_);
      v.SetSourceOffset(Offset(value_at));
      goto done;
    case 't':
      if (!ParseLiteral("true", "true")) return zelnor::Fail(error_);
      v = Value::Bool(true);
      v.SetSourceOffset(Offset(value_at));
      goto done;
    case 'f':
      if (!ParseLiteral("false", "false")) return zelnor::Fail(error_);
      v = Value::Bool(false);
      v.SetSourceOffset(Offset(value_at));
      goto done;
    case 'n':
      if (!ParseLiteral("null", "null")) return zelnor::Fail(error_);
      v = Value();
      v.SetSourceOffset(Offset(value_at));
      goto done;
    default:
      CharError(p_, "looking for beginning of value");
      return zelnor::Fail(error_);
  }

// The braces end the scope of the locals here, so that the jumps to `done` do not cross their
// initialisation.
key : {
  // p_ is at the opening quote of a member name.
  key_at = p_;
  std::string_view k;
  if (!ParseString(&k)) return zelnor::Fail(error_);
  int64_t existing = -1;
  // Runs before the colon is looked for, so a refused repeat is reported even when the colon is
  // missing. With track_keys off, existing stays -1 and a repeated name is appended as one more
  // member.
  if (config_.track_keys && !CheckKey(k, key_at, &existing)) return zelnor::Fail(error_);
  SkipSpace();
  if (p_ == end_) {
    EndBetweenTokens();
    return zelnor::Fail(error_);
  }
  if (*p_ != ':') {
    CharError(p_, "after object key");
    return zelnor::Fail(error_);
  }
  ++p_;
  ParseFrame& f = stack_.back();
  // A permitted repeat writes into the earlier member and keeps its place: `{"a":1,"b":2,"a":3}`
  // gives a = 3, then b = 2.
  if (existing >= 0) {
    f.target = static_cast<uint32_t>(existing);
  } else {
    // The target is kept as a position because members_ may reallocate while the value is read.
    // The name is copied now, since k may view the scratch text that the next string overwrites.
    f.target = static_cast<uint32_t>(members_.size());
    members_.emplace_back(CopyText(k), Value());
    // The member must already be on the stack, as the index reads the key from there.
    if (f.indexed) IndexInsert(keys_[stack_.size() - 1], f.start, f.target);
  }
  goto value;
}

done:
  // Each pass gives v to the innermost container. A comma leaves the loop for the next child; a
  // closing bracket makes the container the new v, and the loop goes on with its parent. For
  // `{"a":{"b":1}}`, a is member 0 and b member 1; the inner brace moves member 1 into v, and the
  // next pass stores v in member 0.
  while (!stack_.empty()) {
    ParseFrame& f = stack_.back();
    if (f.object) {
      members_[f.target].value = std::move(v);
      SkipSpace();
      if (p_ == end_) {
        EndBetweenTokens();
        return zelnor::Fail(error_);
      }
      char c = *p_;
      if (c == ',') {
        ++p_;
        SkipSpace();
        if (p_ == end_) {
          EndBetweenTokens();
          return zelnor::Fail(error_);
        }
        // Unlike after the opening brace, `}` is not accepted here, so a trailing comma in an
        // object fails.
        if (*p_ != '"') {
          CharError(p_, "looking for beginning of object key string");
          return zelnor::Fail(error_);
        }
        goto key;
      }
      if (c != '}') {
        CharError(p_, "after object key:value pair");
        return zelnor::Fail(error_);
      }
      ++p_;
      auto first = members_.begin() + f.start;
      // The members from f.start to the top all belong to this object, because nested objects
      // removed theirs when they closed.
      v = Value::Object(std::vector<Member>(std::make_move_iterator(first),
                                            std::make_move_iterator(members_.end())));
      // Moving out leaves emptied members behind; they have to go so that the parent's members are
      // on top again.
      members_.erase(first, members_.end());
      // Taken from the frame because value_at has since moved on to the children, and read before
      // the pop, which ends the life of f.
      v.SetSourceOffset(f.offset);
      stack_.pop_back();
    } else {
      items_.push_back(std::move(v));
      SkipSpace();
      if (p_ == end_) {
        EndBetweenTokens();
        return zelnor::Fail(error_);
      }
      char c = *p_;
      if (c == ',') {
        ++p_;
        goto value;
      }
      if (c != ']') {
        CharError(p_, "after array element");
        return zelnor::Fail(error_);
      }
      ++p_;
      auto first = items_.begin() + f.start;
      // Same scheme as for members: this array's items are the top of the stack, moved out and
      // then erased.
      v = Value::Array(std::vector<Value>(std::make_move_iterator(first),
                                          std::make_move_iterator(items_.end())));
      items_.erase(first, items_.end());
      v.SetSourceOffset(f.offset);
      stack_.pop_back();
    }
  }

  // The top-level value is complete.
  if (end_offset != nullptr) *end_offset = Offset(p_);
  if (!options.allow_trailing) {
    SkipSpace();
    if (p_ != end_) {
      CharError(p_, "after top-level value", ReadError::Kind::kTrailing);
      return zelnor::Fail(error_);
    }
  }
  return v;
}

// The switch in Run has already matched the first letter, so comparison starts at the second. On a
// mismatch p_ stays on the offending byte: `trve` reports 'v' and expects 'u'.
bool Parser::ParseLiteral(std::string_view word, std::string_view name) {
  ++p_;
  for (size_t i = 1; i < word.size(); ++i) {
    if (p_ < end_ && *p_ == word[i]) {
      ++p_;
      continue;
    }
    std::string context = "in literal " + std::string(name) + " (expecting '" + word[i] + "')";
    if (p_ == end_) return EndInsideToken(context);
    return CharError(p_, context);
  }
  return true;
}

// Checks the grammar only and keeps the literal's text as written, with no conversion or range
// check, so `1e999` is accepted here.
bool Parser::ParseNumber(Value& out) {
  const char* start = p_;
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_) return EndInsideToken("in numeric literal");
    if (!IsDigit(*p_)) return CharError(p_, "in numeric literal");
  }
  // A leading zero ends the integer part. In `01` the number is 0, and the 1 is left for the
  // caller to judge, which in an array means "after array element".
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return EndInsideToken("after decimal point in numeric literal");
    if (!IsDigit(*p_)) return CharError(p_, "after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return EndInsideToken("in exponent of numeric literal");
    if (!IsDigit(*p_)) return CharError(p_, "in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  out = Value::NumberLiteral(CopyText(std::string_view(start, static_cast<size_t>(p_ - start))));
  return true;
}

// The fast path: as long as no escape or invalid sequence turns up, the result is a view into the
// input and nothing is copied.
bool Parser::ParseString(std::string_view* out) {
  const char* start = ++p_;
  const char* q = start;
  for (;;) {
    q = SkipText(q, end_, false, false);
    if (q == end_) return EndInsideToken("");
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      *out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    // At the first escape the loop is left with q on the backslash, so the slow path sees it again
    // and decodes it. An invalid sequence leaves in the same way.
    if (c == '\\') break;
    if (c < 0x20) return CharError(q, "in string literal");
    if (c >= 0x80) {
      size_t n = ValidSequence(reinterpret_cast<const unsigned char*>(q),
                               reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) break;
      q += n;
      continue;
    }
    // SkipText may stop at a plain byte close to the end of the input; stepping over it keeps the
    // loop moving.
    ++q;
  }
  std::string& unescaped = scratch_.unescaped;
  // Keeps the part already checked and drops the text of the previous string.
  unescaped.assign(start, q);
  if (!ParseStringSlow(unescaped, q)) return false;
  *out = unescaped;
  return true;
}

// Continues a string that holds escapes or invalid UTF-8, appending to out from q.
bool Parser::ParseStringSlow(std::string& out, const char* q) {
  const bool replace = config_.options.replace_invalid_utf8;
  // Everything before run is already in out in its final form. Each branch that changes text first
  // appends run to q, then moves run past what it replaced.
  const char* run = q;  // start of the bytes not yet copied
  for (;;) {
    q = SkipText(q, end_, false, false);
    if (q == end_) return EndInsideToken("");
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out.append(run, q);
      p_ = q + 1;
      return true;
    }
    if (c < 0x20) return CharError(q, "in string literal");
    if (c >= 0x80) {
      size_t n = ValidSequence(reinterpret_cast<const unsigned char*>(q),
                               reinterpret_cast<const unsigned char*>(end_));
      if (n > 0) {
        q += n;
        continue;
      }
      if (!replace) {
        return Fail(ReadError::Kind::kUTF8, q, "invalid UTF-8 in string literal");
      }
      out.append(run, q);
      out.append(kReplacement);
      // Skips a single byte, so the rest of a broken sequence is examined afresh.
      run = ++q;
      continue;
    }
    if (c != '\\') {
      ++q;
      continue;
    }
    out.append(run, q);
    // Remembers the backslash, where a lone surrogate is reported; other escape errors point at
    // the byte that did not fit.
    const char* esc = q;
    ++q;
    if (q == end_) return EndInsideToken("in string escape code");
    switch (*q) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Reads four hex digits at `at`. On failure it returns -1 with *stop at the bad digit, or
        // at end_ when the input runs out, which lets the caller choose between the two errors.
        auto read4 = [&](const char* at, const char** stop) -> int32_t {
          int32_t r = 0;
          for (int i = 0; i < 4; ++i) {
            if (at + i == end_) {
              *stop = end_;
              return -1;
            }
            int h = HexValue(at[i]);
            if (h < 0) {
              *stop = at + i;
              return -1;
            }
            r = r * 16 + h;
          }
          return r;
        };
        const char* stop = nullptr;
        int32_t r = read4(q + 1, &stop);
        if (r < 0) {
          if (stop == end_) return EndInsideToken("in \\u hexadecimal character escape");
          return CharError(stop, "in \\u hexadecimal character escape");
        }
        // Leaves q on the last hex digit, since the step after the switch moves past it.
        q += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low surrogate is one character; anything else
          // is a lone surrogate.
          int32_t r2 = -1;
          if (r < 0xDC00 && end_ - q >= 7 && q[1] == '\\' && q[2] == 'u') {
            const char* stop2 = nullptr;
            r2 = read4(q + 3, &stop2);
          }
          if (r2 >= 0xDC00 && r2 < 0xE000) {
            AppendRune(out, 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                                (static_cast<char32_t>(r2) - 0xDC00));
            q += 6;
          } else {
            if (!replace) {
              return Fail(ReadError::Kind::kUTF8, esc, "lone surrogate in string escape");
            }
            out.append(kReplacement);
          }
        } else {
          AppendRune(out, static_cast<char32_t>(r));
        }
        break;
      }
      default:
        return CharError(q, "in string escape code");
    }
    run = ++q;
  }
}

// Adds the member at `position`, which must be on the stack and not yet in the index; it does not
// look for equal keys.
void Parser::IndexInsert(KeyIndex& index, uint32_t start, uint32_t position) {
  // Keeps at least half the slots empty, so a probe always meets an empty one and ends. With 64
  // slots the 33rd key makes 66 > 64 and doubles the table; the nested inserts then fit without
  // growing again.
  if ((index.count + 1) * 2 > index.slots.size()) {
    // Grow and re-insert every key of the object.
    size_t size = index.slots.empty() ? 64 : index.slots.size() * 2;
    index.slots.assign(size, 0);
    index.count = 0;
    for (uint32_t i = start; i < position; ++i) IndexInsert(index, start, i);
  }
  // The mask works as a modulo only because sizes start at 64 and double, staying powers of two.
  size_t mask = index.slots.size() - 1;
  size_t h = std::hash<std::string_view>()(members_[position].key) & mask;
  while (index.slots[h] != 0) h = (h + 1) & mask;
  index.slots[h] = position - start + 1;
  ++index.count;
}

// Returns false only when the policy refuses a repeat; a permitted one is passed back through
// *existing. It compares a short object's members one by one and switches to the hash index once
// 16 are present, that is from the 17th distinct key on.
bool Parser::CheckKey(std::string_view key, const char* at, int64_t* existing) {
  *existing = -1;
  ParseFrame& f = stack_.back();
  Duplicates policy = config_.options.duplicates;
  size_t count = members_.size() - f.start;
  constexpr size_t kLinearLimit = 16;
  if (!f.indexed && count < kLinearLimit) {
    for (size_t i = f.start; i < members_.size(); ++i) {
      const std::string& other = members_[i].key;
      if (other.size() == key.size() && std::memcmp(other.data(), key.data(), key.size()) == 0) {
        *existing = static_cast<int64_t>(i);
        break;
      }
    }
  } else {
    size_t depth = stack_.size() - 1;
    if (keys_.size() <= depth) keys_.resize(depth + 1);
    KeyIndex& index = keys_[depth];
    if (!f.indexed) {
      f.indexed = true;
      // Wipes what an earlier object at this depth left, then enters the members read so far.
      // Later ones are added by Run as they arrive.
      index.slots.assign(64, 0);
      index.count = 0;
      for (size_t i = f.start; i < members_.size(); ++i) {
        IndexInsert(index, f.start, static_cast<uint32_t>(i));
      }
    }
    size_t mask = index.slots.size() - 1;
    size_t h = std::hash<std::string_view>()(key) & mask;
    while (index.slots[h] != 0) {
      // Undoes the + 1 of the slot and adds the object's start to get a position in members_.
      size_t i = f.start + index.slots[h] - 1;
      if (members_[i].key == key) {
        *existing = static_cast<int64_t>(i);
        break;
      }
      h = (h + 1) & mask;
    }
  }
  if (*existing < 0) return true;
  // A stack of one frame means the object is the document itself. In `[{"a":1,"a":2}]` two are
  // open, so kRefuseTopLevel lets the repeat through.
  bool refuse = policy == Duplicates::kRefuseAll ||
                (policy == Duplicates::kRefuseTopLevel && stack_.size() == 1);
  if (refuse) return Fail(ReadError::Kind::kDuplicate, at, Sprintf("duplicate key %q", key));
  return true;  // the later value replaces the earlier one
}

}  // namespace

// The parser lives only for this call, and its destructor frees the thread's stacks for the next
// parse on success and failure alike.
Result<Value> ParseWith(std::string_view text, const ParseConfig& config, size_t* end) {
  Parser parser(text, config);
  return parser.Run(end);
}

}  // namespace internal

Result<Value> Parse(std::string_view text, const ReadOptions& options) {
  internal::ParseConfig config;
  config.options = options;
  return internal::ParseWith(text, config);
}

// Finds the end of the value by parsing again from its offset. In `{"a": [1, 1]}` the array starts
// at 6, the parse stops 6 bytes later, and `[1, 1]` is returned. The result is a view into text,
// so text must outlive it.
Result<std::string_view> SourceBytes(std::string_view text, const Value& value) {
  const size_t offset = value.SourceOffset();
  if (offset == Value::kNoSource || offset >= text.size()) {
    return Fail(Error::New("json: value has no source bytes"));
  }
  internal::ParseConfig config;
  config.options.duplicates = Duplicates::kLastWins;
  // The rest of the document follows the value, so trailing bytes have to be accepted.
  config.options.allow_trailing = true;
  // Repeats that the first parse merged must not matter here; only the end offset is used and the
  // parsed value is dropped.
  config.track_keys = false;
  size_t end = 0;
  std::string_view rest = text.substr(offset);
  auto parsed = internal::ParseWith(rest, config, &end);
  if (!parsed) return Fail(parsed.error());
  return rest.substr(0, end);
}

}  // namespace zelnor::json
