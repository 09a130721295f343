/*
 * Checks that JSON texts are brought to one canonical spelling, or refused with the right reason,
 * and that semantic equality follows from it. Expected results come from oracle tables and from
 * hand-written cases. The streaming pass and the value-tree pass are also run side by side on the
 * same texts, including generated ones, because Canonicalize takes its result from the first and
 * its error from the second. A disagreement between them would therefore change what callers see.
 */
#include "zelnor/base/json/canonical.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strconv.h"

namespace zelnor::json {
namespace {

// Expected outputs produced by Go's encoding/json (tests/oracle/jsoncases).
#include "zelnor/base/json/json_test_cases.inc"

// The canonical form, or "ERROR: " and the error text (the oracle's notation).
std::string Canon(std::string_view in) {
  auto c = Canonicalize(in);
  return c ? *c : "ERROR: " + c.error().Text();
}

TEST(JsonCanonicalTest, MatchesGo) {
  for (const CanonicalCase& c : kCanonicalCases) {
    EXPECT_EQ(Canon(c.in), c.want) << Quote(c.in);
  }
}

TEST(JsonCanonicalTest, TokenizerErrorsMatchGo) {
  for (const ErrorCase& c : kSyntaxErrorCases) {
    EXPECT_EQ(Canon(c.in), c.stream) << Quote(c.in);
  }
}

TEST(JsonCanonicalTest, ErrorPayloads) {
  auto trailing = Canonicalize("{} {}");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().As<CanonicalTrailing>(), nullptr);
  EXPECT_EQ(trailing.error().As<ReadError>(), nullptr);

  auto dup = Canonicalize(R"({"a":1,"\u0061":2})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().As<CanonicalTrailing>(), nullptr);
  ASSERT_NE(dup.error().As<ReadError>(), nullptr);
  EXPECT_EQ(dup.error().As<ReadError>()->kind, ReadError::Kind::kDuplicate);

  auto empty = Canonicalize("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "EOF");
  EXPECT_EQ(empty.error().As<ReadError>()->kind, ReadError::Kind::kEndOfInput);
}

TEST(JsonCanonicalTest, SameDocumentSameBytes) {
  // The spellings differ in member order, blanks and escapes, in names as well as values. The
  // output sorts the names, escapes < and > and writes é as its two UTF-8 bytes.
  const std::string_view spellings[] = {
      R"({"b":[1,{"y":2,"x":1}],"a":"<\u00e9>"})",
      " {\n \"a\" : \"\\u003c\xc3\xa9\\u003e\" ,\"b\": [ 1 , { \"x\" : 1 , \"y\" : 2 } ] }\n",
      R"({"\u0062":[1,{"\u0078":1,"y":2}],"a":"\u003c\u00E9>"})",
  };
  for (std::string_view s : spellings) {
    EXPECT_EQ(Canon(s), "{\"a\":\"\\u003c\xc3\xa9\\u003e\",\"b\":[1,{\"x\":1,\"y\":2}]}") << s;
  }
  // Numbers are never normalised.
  EXPECT_NE(Canon("[1]"), Canon("[1.0]"));
  EXPECT_NE(Canon("[1e2]"), Canon("[100]"));
}

TEST(JsonCanonicalTest, CanonicalWriteOfBuiltValues) {
  Value v = Value::Object();
  v.Append("z", Value::NumberLiteral("1.50"));
  v.Append("a", Value::String("\b\f\x01\xff"));
  EXPECT_EQ(CanonicalWrite(v), R"({"a":"\b\f\u0001\ufffd","z":1.50})");
}

TEST(JsonCanonicalTest, DeepInput) {
  // The streaming pass keeps open arrays on its own stack rather than recursing, and gives up at
  // the first bracket beyond the limit, so the length of the input costs no call stack.
  std::string deep(100000, '[');
  EXPECT_EQ(Canon(deep), "ERROR: invalid character '[' exceeded max depth");
}

// The streaming pass and the value-tree pass agree on a text: the same bytes, or both refuse.
void ExpectPassesAgree(std::string_view in) {
  std::string streamed;
  const bool ok = CanonicalizeStream(in, streamed);
  Result<std::string> tree = CanonicalizeTree(in);
  EXPECT_EQ(ok, tree.has_value()) << Quote(in);
  // The bytes are compared only when both passes accept, since a refused Result holds no string to
  // read and a refusal leaves partial output in streamed.
  if (ok && tree) {
    EXPECT_EQ(streamed, *tree) << Quote(in);
  }
}

TEST(JsonCanonicalStreamTest, AgreesWithTheTreeOnTheOracleTables) {
  for (const CanonicalCase& c : kCanonicalCases) ExpectPassesAgree(c.in);
  for (const ErrorCase& c : kSyntaxErrorCases) ExpectPassesAgree(c.in);
  for (const StringCase& c : kStringCases) ExpectPassesAgree(c.in);
  for (const DocCase& c : kDocCases) ExpectPassesAgree(c.in);
  for (const EqualCase& c : kEqualCases) {
    ExpectPassesAgree(c.a);
    ExpectPassesAgree(c.b);
  }
}

TEST(JsonCanonicalStreamTest, Cases) {
  // With SSE2 the scanner reads 16 bytes at a time. Fifteen x and a "<" put the special character
  // last in a block; all sixteen put what follows at the start of the next one.
  const std::string sixteen(16, 'x');
  const struct {
    std::string in;
    std::string want;  // "" when refused
  } cases[] = {
      // Members sorted by their unescaped names: "\n" (0x0A) sorts before " " (0x20) although its
      // escaped form begins with a backslash (0x5C).
      {R"({" ":1,"\n":2,"a":3})", R"({"\n":2," ":1,"a":3})"},
      {R"({"b":{"d":1,"c":[{"f":1,"e":2}]},"a":0})", R"({"a":0,"b":{"c":[{"e":2,"f":1}],"d":1}})"},
      {R"({"<":1,"&":2,"\u003e":3})", R"({"\u0026":2,"\u003c":1,"\u003e":3})"},
      {"{\"\xff\":1,\"a\":2}", "{\"a\":2,\"\xef\xbf\xbd\":1}"},
      // Repeated names: adjacent, far apart in an unsorted object, and spelled with an escape.
      {R"({"a":1,"a":2})", ""},
      {R"({"c":1,"b":2,"a":3,"c":4})", ""},
      {R"({"b":{"x":1,"\u0078":2},"a":1})", ""},
      {"{\"\xff\":1,\"\\ufffd\":2}", ""},
      {R"({"\ud800":1,"\udc00":2})", ""},
      // Escapes: surrogate pairs, lone surrogates, HTML characters and U+2028 around the 16-byte
      // blocks the scanner reads.
      {R"(["\ud83d\ude00","\ud83d","\ude00x","\ud83d\u0041"])",
       "[\"\xf0\x9f\x98\x80\",\"\xef\xbf\xbd\",\"\xef\xbf\xbdx\",\"\xef\xbf\xbd"
       "A\"]"},
      {"[\"" + sixteen.substr(1) + "<\"]", "[\"" + sixteen.substr(1) + "\\u003c\"]"},
      {"[\"" + sixteen + "\xe2\x80\xa8" + sixteen + "\"]",
       "[\"" + sixteen + "\\u2028" + sixteen + "\"]"},
      {"[\"" + sixteen + "\xe2\x80\"]", "[\"" + sixteen + "\xef\xbf\xbd\xef\xbf\xbd\"]"},
      {R"(["\/\b\f\n\r\t\"\\\u0001\u007f"])", "[\"/\\b\\f\\n\\r\\t\\\"\\\\\\u0001\x7f\"]"},
      {"[\"" + sixteen + "\x01\"]", ""},
      {R"(["\x"])", ""},
      {R"(["\u12"])", ""},
      // Numbers as written; malformed ones refused.
      {"[-0,1.50,1e2,1E-2,123456789012345678901234567890]",
       "[-0,1.50,1e2,1E-2,123456789012345678901234567890]"},
      {"[01]", ""},
      {"[-]", ""},
      {"[1.]", ""},
      {"[1e]", ""},
      // Structure.
      {" \t\n\r{ } ", "{}"},
      {"[ ]", "[]"},
      {"", ""},
      {"   ", ""},
      {"{} {}", ""},
      {"[1,]", ""},
      {R"({"a" 1})", ""},
      {R"({"a":1,})", ""},
      {"{1:2}", ""},
      {"tru", ""},
      {"nul", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    const bool ok = CanonicalizeStream(c.in, out);
    // An empty want can stand for refusal because every accepted text produces at least one byte.
    EXPECT_EQ(ok, !c.want.empty()) << Quote(c.in);
    if (ok) {
      EXPECT_EQ(out, c.want) << Quote(c.in);
    }
    ExpectPassesAgree(c.in);
  }
}

TEST(JsonCanonicalStreamTest, RefusalsKeepTheTreeReadersReasons) {
  EXPECT_EQ(Canon(R"({"c":1,"b":{"x":1,"x":2},"c":2})"), R"(ERROR: duplicate key "x")");
  // Sorting at the close would bring the two a's together first, yet the message must name b, the
  // first repeat in reading order. In the next case the streaming pass stops at the bad array, but
  // the earlier repeat of a is still the reason given.
  EXPECT_EQ(Canon(R"({"b":1,"a":2,"b":3,"a":4})"), R"(ERROR: duplicate key "b")");
  EXPECT_EQ(Canon(R"({"a":1,"b":2,"a":3,"c":[1,})"), R"(ERROR: duplicate key "a")");
  EXPECT_EQ(Canon("[1,2"), "ERROR: EOF");
}

TEST(JsonCanonicalStreamTest, DepthLimit) {
  // Depth is tested before an array is entered: the 10000th bracket sees 9999 open and passes, the
  // 10001st sees 10000 and is refused. An empty object at the bottom counts as a level too.
  const std::string at_limit = std::string(10000, '[') + std::string(10000, ']');
  ExpectPassesAgree(at_limit);
  std::string out;
  EXPECT_TRUE(CanonicalizeStream(at_limit, out));
  const std::string beyond = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(CanonicalizeStream(beyond, out));
  ExpectPassesAgree(std::string(9999, '[') + "{}" + std::string(9999, ']'));
  ExpectPassesAgree(std::string(10000, '[') + "{}" + std::string(10000, ']'));
}

// A small deterministic generator of JSON texts: values with blanks, members in any order, escapes,
// non-ASCII and invalid bytes, and, for some texts, one byte changed or cut off.
class TextGenerator {
 public:
  explicit TextGenerator(uint64_t seed) : state_(seed) {}

  std::string Next() {
    std::string s;
    AnyValue(s, 0);
    // One text in six on average gets a byte replaced and one in six is cut, possibly to nothing.
    // Either may still be valid JSON, so the generator cannot tell the outcome and the passes are
    // judged against each other.
    switch (Below(6)) {
      case 0:
        if (!s.empty()) s[Below(s.size())] = "{}[],:\"\\ 0a\xff"[Below(12)];
        break;
      case 1:
        s.resize(Below(s.size() + 1));
        break;
      default:
        break;
    }
    return s;
  }

 private:
  // Gives a number from 0 to n - 1; n must not be zero. Each call advances the state, so adding or
  // reordering draws changes all later texts.
  uint64_t Below(uint64_t n) {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) % n;
  }
  void Blank(std::string& s) {
    if (Below(4) == 0) s += " \n\t\r"[Below(4)];
  }
  void Str(std::string& s) {
    static constexpr std::string_view kPieces[] = {"a",
                                                   "b",
                                                   "ab",
                                                   "z",
                                                   "<",
                                                   "&",
                                                   "\\u003c",
                                                   "\\n",
                                                   "\\\"",
                                                   "\\\\",
                                                   "\\/",
                                                   "\xc3\xa9",
                                                   "\xe2\x80\xa8",
                                                   "\xff",
                                                   "\\ud83d\\ude00",
                                                   "\\ud83d",
                                                   "\\u0000",
                                                   "0123456789abcdef",
                                                   " "};
    s += '"';
    for (uint64_t i = 0, n = Below(4); i < n; ++i) s += kPieces[Below(std::size(kPieces))];
    s += '"';
  }
  void AnyValue(std::string& s, int depth) {
    static constexpr std::string_view kNumbers[] = {"0", "-1.50", "1e2",
                                                    "123456789012345678901234567890"};
    static constexpr std::string_view kWords[] = {"true", "false", "null"};
    Blank(s);
    // Beyond depth 4 only scalars are drawn, which bounds the recursion to five nested containers.
    // Above that, objects have two of the six cases, as sorting and repeated names are tested
    // through them.
    switch (depth > 4 ? Below(3) : Below(6)) {
      case 0:
        s += kNumbers[Below(std::size(kNumbers))];
        break;
      case 1:
        s += kWords[Below(std::size(kWords))];
        break;
      case 2:
        Str(s);
        break;
      case 3:
      case 4: {
        s += '{';
        for (uint64_t i = 0, n = Below(8); i < n; ++i) {
          if (i > 0) s += ',';
          Blank(s);
          Str(s);
          Blank(s);
          s += ':';
          AnyValue(s, depth + 1);
        }
        Blank(s);
        s += '}';
        break;
      }
      default: {
        s += '[';
        for (uint64_t i = 0, n = Below(5); i < n; ++i) {
          if (i > 0) s += ',';
          AnyValue(s, depth + 1);
        }
        s += ']';
      }
    }
    Blank(s);
  }

  uint64_t state_;
};

TEST(JsonCanonicalStreamTest, AgreesWithTheTreeOnGeneratedTexts) {
  // The fixed seed gives the same 20000 texts on every run, so a failure can be reproduced.
  TextGenerator gen(38);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string in = gen.Next();
    std::string streamed;
    const bool ok = CanonicalizeStream(in, streamed);
    Result<std::string> tree = CanonicalizeTree(in);
    ASSERT_EQ(ok, tree.has_value()) << Quote(in);
    if (ok) {
      ASSERT_EQ(streamed, *tree) << Quote(in);
      ++accepted;
    }
  }
  // Both kinds of text were generated.
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 19000);
}

TEST(JsonSemanticEqualTest, MatchesGo) {
  for (const EqualCase& c : kEqualCases) {
    // Both orders are tried, since equality must not depend on which text comes first.
    EXPECT_EQ(SemanticEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(SemanticEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace zelnor::json
