#include "zelnor/base/json/writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/strconv.h"

namespace zelnor::json {
namespace {

// Expected outputs produced by Go's encoding/json (tests/oracle/jsoncases).
#include "zelnor/base/json/json_test_cases.inc"

TEST(JsonWriterTest, StringEscapingMatchesGo) {
  for (const StringCase& c : kStringCases) {
    SCOPED_TRACE(zelnor::Quote(c.in));
    EXPECT_EQ(Quote(c.in), c.html);
    EXPECT_EQ(Quote(c.in, false), c.plain);
    EXPECT_EQ(Write(Value::String(std::string(c.in))), c.html);
  }
}

TEST(JsonWriterTest, StringEscapesAtEveryAlignment) {
  for (size_t pad = 0; pad < 17; ++pad) {
    std::string body(pad, 'a');
    EXPECT_EQ(Quote(body + "<\xe2\x80\xa8\xff" + body),
              "\"" + body + "\\u003c\\u2028\\ufffd" + body + "\"");
  }
}

// A short text is read sixteen bytes at a time where they lie in one page: the bytes after it,
// here ones that would need escapes, must change nothing, at every distance from a page's end.
TEST(JsonWriterTest, ShortStringsBesideOtherBytesAndPageEnds) {
  constexpr size_t kPage = 4096;
  char* pages = static_cast<char*>(std::aligned_alloc(kPage, 2 * kPage));
  ASSERT_NE(pages, nullptr);
  std::memset(pages, '<', 2 * kPage);
  const std::string_view plain = "abcdefghijklmno";
  for (size_t n = 0; n < 16; ++n) {
    for (size_t gap = 0; gap < 20; ++gap) {
      char* at = pages + kPage - n - gap;
      std::memcpy(at, plain.data(), n);
      std::string out = "[";
      AppendString(out, std::string_view(at, n));
      EXPECT_EQ(out, "[\"" + std::string(plain.substr(0, n)) + "\"") << n << " " << gap;
      std::memset(at, '<', n);
    }
  }
  std::free(pages);
}

// The same with the page after the text unmapped: a short text that ends at most sixteen bytes
// before the guard page, plain or needing escapes, is read without touching it (a read there would
// fault) and written as anywhere else.
TEST(JsonWriterTest, ShortStringsBeforeAGuardPage) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* pages = static_cast<char*>(mapped);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  const std::string_view texts[] = {"abcdefghijklmno", "a\"b\\c<d>e&f\ng\x01h",
                                    "\xff\xe2\x80\xa8xyz"};
  for (const std::string_view text : texts) {
    for (size_t n = 0; n < 16 && n <= text.size(); ++n) {
      const std::string body(text.substr(0, n));
      for (size_t gap = 0; gap < 20; ++gap) {
        char* at = pages + page - n - gap;
        std::memset(pages + page - 40, '<', 40);
        std::memcpy(at, body.data(), n);
        std::string out;
        AppendString(out, std::string_view(at, n));
        EXPECT_EQ(out, Quote(body)) << n << " " << gap;
        out.clear();
        AppendString(out, std::string_view(at, n), false);
        EXPECT_EQ(out, Quote(body, false)) << n << " " << gap;
      }
    }
  }
  ASSERT_EQ(munmap(mapped, 2 * page), 0);
}

// Runs of multi-byte characters that cross the 16-byte blocks of the scan, ended by ASCII, an
// invalid byte, a cut sequence or a line separator, at every offset and in short strings.
TEST(JsonWriterTest, NonASCIIRunsAcrossBlocks) {
  struct Case {
    std::string_view run;
    std::string_view written;
  } cases[] = {
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\xd0\xba",
       "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\xd0\xba"},
      {"\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9<", "\xc3\xa9\\u2028\\u2029\\u003c"},
      {"\xc3\xa9\xe6\x97\xa5\xff", "\xc3\xa9\xe6\x97\xa5\\ufffd"},
      {"\xe6\x97\xa5\xe6\x97", "\xe6\x97\xa5\\ufffd\\ufffd"},
      {"\xf0\x9f\x99\x82\xed\xa0\x80&", "\xf0\x9f\x99\x82\\ufffd\\ufffd\\ufffd\\u0026"},
  };
  for (const Case& c : cases) {
    for (size_t pad = 0; pad < 34; ++pad) {
      for (std::string_view tail : {"", "x", "xxxxxxxxxxxxxxxxx"}) {
        const std::string body(pad, 'x');
        const std::string in = body + std::string(c.run) + std::string(tail);
        SCOPED_TRACE(zelnor::Quote(in));
        EXPECT_EQ(Quote(in), "\"" + body + std::string(c.written) + std::string(tail) + "\"");
        std::string out = "[";
        AppendString(out, in);
        EXPECT_EQ(out, "[\"" + body + std::string(c.written) + std::string(tail) + "\"");
      }
    }
  }
  // Short strings, written whole when plain.
  for (size_t n = 0; n < 18; ++n) {
    const std::string plain(n, 'k');
    EXPECT_EQ(Quote(plain), "\"" + plain + "\"");
    std::string out = "x";
    AppendString(out, plain + "\n");
    EXPECT_EQ(out, "x\"" + plain + "\\n\"");
  }
}

TEST(JsonWriterTest, DoublesMatchGo) {
  for (const DoubleCase& c : kDoubleCases) {
    auto s = FormatDouble(c.v);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.want);
    auto v = Value::Double(c.v);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->NumberText(), c.want);
  }
}

TEST(JsonWriterTest, NonFiniteDoublesFail) {
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDouble(c.v).error().Text(), c.text);
    EXPECT_EQ(Value::Double(c.v).error().Text(), c.text);
  }
}

TEST(JsonWriterTest, DocumentsMatchGo) {
  for (const DocCase& c : kDocCases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in, {.duplicates = Duplicates::kLastWins});
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(Write(*v), c.compact);
    EXPECT_EQ(Write(*v, {.indent = 2}), c.indented);
    auto compact = Compact(c.in);
    ASSERT_TRUE(compact.has_value());
    EXPECT_EQ(*compact, c.go_compact);
    auto indented = Indent(c.in, 2);
    ASSERT_TRUE(indented.has_value());
    EXPECT_EQ(*indented, c.go_indent);
    // The layout of an encoder's own output skips the validation and lays it out the same.
    std::string laid_out = "x";
    AppendIndentEncoded(laid_out, c.go_compact, 2);
    EXPECT_EQ(laid_out, "x" + Indent(c.go_compact, 2).value());
  }
}

TEST(JsonWriterTest, WriteOptions) {
  Value v = Value::Object();
  v.Append("b", Value::String("<&>"));
  v.Append("a",
           Value::Array({Value::Int(-3), Value::Uint(18446744073709551615u), Value::Bool(true)}));
  v.Append("c", Value::Object());
  EXPECT_EQ(Write(v), R"({"a":[-3,18446744073709551615,true],"b":"\u003c\u0026\u003e","c":{}})");
  EXPECT_EQ(Write(v, {.escape_html = false, .sort_keys = false}),
            R"({"b":"<&>","a":[-3,18446744073709551615,true],"c":{}})");
  EXPECT_EQ(Write(v, {.sort_keys = false, .indent = 4}),
            "{\n    \"b\": \"\\u003c\\u0026\\u003e\",\n    \"a\": [\n        -3,\n"
            "        18446744073709551615,\n        true\n    ],\n    \"c\": {}\n}");
  std::string out = "x";
  AppendValue(out, Value());
  AppendInt(out, std::numeric_limits<int64_t>::min());
  AppendUint(out, 7);
  EXPECT_EQ(out, "xnull-92233720368547758087");
}

TEST(JsonWriterTest, SortsKeysByBytes) {
  // Enough members to take the general sort, with a repeated key kept in its stored order.
  Value v = Value::Object();
  for (int i = 40; i-- > 0;) v.Append(std::string("k").append(std::to_string(i)), Value::Int(i));
  v.Append("k7", Value::Int(-7));
  v.Append("\xc3\xa9", Value::Int(0));
  v.Append("Z", Value::Int(0));
  std::string out = Write(v);
  EXPECT_EQ(out.substr(0, 26), R"({"Z":0,"k0":0,"k1":1,"k10")");
  EXPECT_NE(out.find(R"("k7":7,"k7":-7,"k8":8)"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 8), ",\"\xc3\xa9\":0}");
}

TEST(JsonWriterTest, CompactAndIndentRefuseInvalidText) {
  EXPECT_EQ(Compact("[1,]").error().Text(), "invalid character ']' looking for beginning of value");
  EXPECT_EQ(Compact("[1] x").error().Text(), "invalid character 'x' after top-level value");
  EXPECT_EQ(Indent("", 2).error().Text(), "unexpected end of JSON input");
  // Repeated keys are not a syntax error.
  EXPECT_EQ(*Compact(R"( {"a" : 1, "a" : 2} )"), R"({"a":1,"a":2})");
}

// Text is checked without being built when it is plainly valid; anything else goes to the reader,
// so the edges of that check give the reader's answers.
TEST(JsonWriterTest, CompactRawAtTheEdgesOfTheQuickCheck) {
  struct Case {
    std::string in, out;  // out: the compact text, or the error
  };
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {" {\"a\" : [1, -0.5e+10, \"<\\u00e9>\", true, false, null]} ",
       R"({"a":[1,-0.5e+10,"\u003c\u00e9\u003e",true,false,null]})"},
      {"\"\xff\xe2\x80\xa8\"", "\"\xff\\u2028\""},  // invalid UTF-8 is the reader's to replace
      {" [1,\"a b\",{}] \n", R"([1,"a b",{}])"},    // compact between its tokens
      {"{\"a\":\"<\"}", R"({"a":"\u003c"})"},
      {deep, deep},  // deeper than the quick check goes
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"\"\\u12\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"  ", "unexpected end of JSON input"},
      {"1 2", "invalid character '2' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "x";
    Status s = AppendCompactRaw(out, c.in, true);
    EXPECT_EQ(s ? out.substr(1) : s.error().Text(), c.out);
  }
}

// Long strings are compacted by blocks: each byte that matters found at every place within and
// across the blocks, with and without the HTML escapes, gives what a byte-by-byte pass gives.
TEST(JsonWriterTest, CompactRawStringsByBlocks) {
  // The byte-by-byte pass over valid text.
  auto reference = [](std::string_view text, bool html) {
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (!inString) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        out.push_back(c);
        continue;
      }
      if (c == '\\') {
        out.append(text.substr(i, 2));
        ++i;
      } else if (c == '"') {
        inString = false;
        out.push_back(c);
      } else if (html && c == '<') {
        out.append("\\u003c");
      } else if (html && c == '>') {
        out.append("\\u003e");
      } else if (html && c == '&') {
        out.append("\\u0026");
      } else if (html && text.substr(i, 3) == "\xe2\x80\xa8") {
        out.append("\\u2028");
        i += 2;
      } else if (html && text.substr(i, 3) == "\xe2\x80\xa9") {
        out.append("\\u2029");
        i += 2;
      } else {
        out.push_back(c);
      }
    }
    return out;
  };
  const std::string specials[] = {"<",
                                  ">",
                                  "&",
                                  "\\\"",
                                  "\\\\",
                                  "\\u00e9",
                                  "\xe2\x80\xa8",
                                  "\xe2\x80\xa9",
                                  "\xe2\x82\xac",
                                  "\xc3\xa9",
                                  "\xff",
                                  " "};
  for (const std::string& special : specials) {
    for (size_t before = 0; before < 36; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}}) {
        const std::string text = "{ \"k\" : \"" + std::string(before, 'a') + special +
                                 std::string(after, 'b') + "\" , \"n\" : [1, \"x < y\"] }";
        // The text as written and without its white space between tokens, which is copied whole
        // when nothing in it is escaped.
        for (const std::string& in : {text, reference(text, false)}) {
          for (bool html : {true, false}) {
            SCOPED_TRACE(in + (html ? " html" : ""));
            std::string out = "x";
            ASSERT_TRUE(AppendCompactRaw(out, in, html));
            EXPECT_EQ(out.substr(1), reference(in, html));
          }
        }
      }
    }
  }
  // Bytes a string may not hold are found at every place too, and worded as the reader words them.
  for (const std::string& bad : {std::string("\x01"), std::string("\\q"), std::string("\\u12x4")}) {
    for (size_t before = 0; before < 36; ++before) {
      const std::string text = "[\"" + std::string(before, 'a') + bad + "bbbbbbbbbbbbbbbbbb\"]";
      SCOPED_TRACE(text);
      std::string out;
      Status s = AppendCompactRaw(out, text, true);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), Parse(text).error().Text());
    }
  }
}

TEST(JsonWriterTest, DeepValues) {
  // Values as deep as the reader admits are written without trouble.
  std::string text(10000, '[');
  text.append(10000, ']');
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Write(*v), text);
}

}  // namespace
}  // namespace zelnor::json
