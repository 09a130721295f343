#include "zelnor/base/json/reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <string>
#include <string_view>
#include <tuple>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"

namespace zelnor::json {
namespace {

// Expected outputs produced by Go's encoding/json (tests/oracle/jsoncases).
#include "zelnor/base/json/json_test_cases.inc"

ReadError::Kind KindOf(const Error& e) {
  const ReadError* r = e.As<ReadError>();
  EXPECT_NE(r, nullptr) << e.Text();
  return r != nullptr ? r->kind : ReadError::Kind::kSyntax;
}

TEST(JsonReaderTest, SyntaxErrorsMatchGo) {
  for (const ErrorCase& c : kSyntaxErrorCases) {
    SCOPED_TRACE(Quote(c.in));
    auto v = Parse(c.in);
    if (c.document == std::string_view("OK")) {
      EXPECT_TRUE(v.has_value());
      continue;
    }
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), c.document);
    EXPECT_NE(v.error().As<ReadError>(), nullptr);
  }
}

TEST(JsonReaderTest, ErrorKinds) {
  struct Case {
    std::string_view in;
    ReadError::Kind kind;
    size_t offset;
  } cases[] = {
      {"", ReadError::Kind::kEndOfInput, 0},
      {"[1,", ReadError::Kind::kEndOfInput, 3},
      {"tru", ReadError::Kind::kEndOfInput, 3},
      {"[1,]", ReadError::Kind::kSyntax, 3},
      {"{} x", ReadError::Kind::kTrailing, 3},
      {R"({"a":1,"a":2})", ReadError::Kind::kDuplicate, 7},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    const ReadError* r = v.error().As<ReadError>();
    ASSERT_NE(r, nullptr) << c.in;
    EXPECT_EQ(r->kind, c.kind) << c.in;
    EXPECT_EQ(r->offset, c.offset) << c.in;
  }
}

TEST(JsonReaderTest, ReadsValues) {
  auto v = Parse(R"( {"s":"a\"b\u00e9\ud83d\ude00","n":-1.5e+3,"t":true,"f":false,"z":null,
                     "a":[1,[2,[]],{}],"o":{"k":"v"}} )");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  ASSERT_TRUE(v->IsObject());
  ASSERT_EQ(v->size(), 7u);
  EXPECT_EQ(v->Find("s")->AsString(), "a\"b\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->Find("n")->NumberText(), "-1.5e+3");
  EXPECT_TRUE(v->Find("t")->AsBool());
  EXPECT_FALSE(v->Find("f")->AsBool());
  EXPECT_TRUE(v->Find("z")->IsNull());
  const Value* a = v->Find("a");
  ASSERT_TRUE(a->IsArray());
  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ(a->Items()[1].Items()[0].NumberText(), "2");
  EXPECT_TRUE(a->Items()[1].Items()[1].IsArray());
  EXPECT_TRUE(a->Items()[2].IsObject());
  EXPECT_EQ(v->Find("o")->Find("k")->AsString(), "v");
  EXPECT_EQ(v->Members()[0].key, "s");  // members keep their order
  EXPECT_EQ(v->Members()[6].key, "o");
}

TEST(JsonReaderTest, DuplicatePolicies) {
  struct Case {
    std::string_view in;
    std::string_view all, top, last;  // error text or the value written compactly in stored order
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"(duplicate key "a")", R"(duplicate key "a")",
       R"({"a":3,"b":2})"},
      {R"({"x":{"a":1,"a":2}})", R"(duplicate key "a")", R"({"x":{"a":2}})", R"({"x":{"a":2}})"},
      {R"([{"k":1},{"k":2,"k":3}])", R"(duplicate key "k")", R"([{"k":1},{"k":3}])",
       R"([{"k":1},{"k":3}])"},
      {R"({"a":{"a":1},"b":{"a":2}})", R"({"a":{"a":1},"b":{"a":2}})",
       R"({"a":{"a":1},"b":{"a":2}})", R"({"a":{"a":1},"b":{"a":2}})"},
      // A name and its escaped spelling are the same key.
      {R"({"k\u00e9":1,"ké":2})", R"(duplicate key "ké")", R"(duplicate key "ké")", R"({"ké":2})"},
      {R"({"a\nb":1,"a\u000ab":2})", R"(duplicate key "a\nb")", R"(duplicate key "a\nb")",
       R"({"a\nb":2})"},
      // Deep inside arrays.
      {R"([[[{"d":{"e":1,"e":2}}]]])", R"(duplicate key "e")", R"([[[{"d":{"e":2}}]]])",
       R"([[[{"d":{"e":2}}]]])"},
  };
  for (const Case& c : cases) {
    const std::pair<Duplicates, std::string_view> policies[] = {
        {Duplicates::kRefuseAll, c.all},
        {Duplicates::kRefuseTopLevel, c.top},
        {Duplicates::kLastWins, c.last},
    };
    for (const auto& [policy, want] : policies) {
      ReadOptions o;
      o.duplicates = policy;
      auto v = Parse(c.in, o);
      std::string got = v ? Write(*v, {.sort_keys = false}) : v.error().Text();
      EXPECT_EQ(got, want) << c.in << " policy " << static_cast<int>(policy);
      if (!v) {
        EXPECT_EQ(KindOf(v.error()), ReadError::Kind::kDuplicate);
      }
    }
  }
}

TEST(JsonReaderTest, DuplicatesInLargeObjects) {
  // Objects beyond the linear-scan size use a hash index; repeats must still be found.
  std::string text = "{";
  for (int i = 0; i < 200; ++i)
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string unique = text + "\"last\":0}";
  std::string repeated = text + "\"key137\":0,\"key5\":1}";
  auto ok = Parse(unique);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->size(), 201u);
  auto bad = Parse(repeated);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(duplicate key "key137")");
  auto last = Parse(repeated, {.duplicates = Duplicates::kLastWins});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), 200u);
  EXPECT_EQ(last->Find("key137")->NumberText(), "0");
  EXPECT_EQ(last->Find("key5")->NumberText(), "1");
  EXPECT_EQ(last->Members()[137].key, "key137");  // the first position is kept
}

TEST(JsonReaderTest, DepthCap) {
  auto nested = [](int depth, std::string_view open, std::string_view close,
                   std::string_view leaf = "") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += leaf;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  ReadOptions o;
  o.max_depth = 32;
  EXPECT_TRUE(Parse(nested(32, "[", "]"), o).has_value());
  auto deeper = Parse(nested(33, "[", "]"), o);
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().Text(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(KindOf(deeper.error()), ReadError::Kind::kDepth);
  EXPECT_EQ(deeper.error().As<ReadError>()->offset, 32u);
  EXPECT_TRUE(Parse(nested(32, R"({"a":)", "}", "1"), o).has_value());
  auto objects = Parse(nested(33, R"({"a":)", "}", "1"), o);
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error().Text(), "invalid character '{' exceeded max depth");

  // The default cap is Go's 10000.
  EXPECT_TRUE(Parse(nested(10000, "[", "]")).has_value());
  EXPECT_FALSE(Parse(nested(10001, "[", "]")).has_value());
  // Hostile input far deeper than the cap, closed or not, fails cleanly.
  EXPECT_EQ(Parse(std::string(100000, '[')).error().Text(),
            "invalid character '[' exceeded max depth");
  EXPECT_FALSE(Parse(nested(100000, R"({"a":)", "}", "1")).has_value());
}

// Runs `body` on a thread of its own with a stack of `bytes`.
void OnSmallStack(size_t bytes, void (*body)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* f) -> void* {
                  reinterpret_cast<void (*)()>(f)();
                  return nullptr;
                },
                reinterpret_cast<void*>(body)),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// Input at the default cap is read, and the value it gives is given up, on a thread of 256 KiB
// stack: neither the reader nor the value's destruction recurses per level.
TEST(JsonReaderTest, DepthCapOnASmallStack) {
  OnSmallStack(256 << 10, [] {
    // Each piece opens `levels` containers.
    for (const auto& [open, leaf, close, levels] :
         {std::tuple<std::string_view, std::string_view, std::string_view, int>{"[", "", "]", 1},
          {R"({"a":)", "1", "}", 1},
          {R"([1,{"k":"v","a":)", "2", "}]", 2}}) {
      std::string text;
      for (int i = 0; i < 10000 / levels; ++i) text += open;
      text += leaf;
      for (int i = 0; i < 10000 / levels; ++i) text += close;
      Result<Value> parsed = Parse(text);
      EXPECT_TRUE(parsed.has_value());
      text.insert(0, open);
      text += close;
      EXPECT_FALSE(Parse(text).has_value());
    }
  });
}

TEST(JsonReaderTest, ValueDepthCap) {
  // Values inside at most two containers: an empty container may still open at depth two.
  ReadOptions o;
  o.max_value_depth = 2;
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (const Case& c : {Case{R"({"a":{"b":1}})", true}, Case{R"({"a":{"b":{}}})", true},
                        Case{R"([[[]]])", true}, Case{R"({"a":{"b":[1]}})", false},
                        Case{R"([[["x"]]])", false}, Case{R"({"a":{"b":{"c":null}}})", false}}) {
    auto parsed = Parse(c.text, o);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!parsed) {
      EXPECT_EQ(KindOf(parsed.error()), ReadError::Kind::kDepth) << c.text;
    }
  }
  // Zero admits only a scalar or an empty container at the top.
  o.max_value_depth = 0;
  EXPECT_TRUE(Parse("{}", o).has_value());
  EXPECT_TRUE(Parse("7", o).has_value());
  EXPECT_FALSE(Parse("[7]", o).has_value());
}

TEST(JsonReaderTest, SizeCap) {
  ReadOptions o;
  o.max_bytes = 8;
  EXPECT_TRUE(Parse("[1,2,3] ", o).has_value());  // exactly at the cap
  auto big = Parse("[1,2,3]  ", o);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "input exceeds 8 bytes");
  EXPECT_EQ(KindOf(big.error()), ReadError::Kind::kSize);
}

TEST(JsonReaderTest, TrailingData) {
  auto refused = Parse(R"({"a":1} {"b":2})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "invalid character '{' after top-level value");
  EXPECT_EQ(KindOf(refused.error()), ReadError::Kind::kTrailing);
  EXPECT_TRUE(Parse("{\"a\":1} \n\t\r").has_value());

  ReadOptions o;
  o.allow_trailing = true;
  auto first = Parse(R"({"a":1} garbage ]]])", o);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Write(*first), R"({"a":1})");
  auto number = Parse("12x", o);
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->NumberText(), "12");
}

TEST(JsonReaderTest, InvalidUTF8AndSurrogates) {
  struct Case {
    std::string_view in;
    std::string_view replaced;  // the string read with replacement
    std::string_view strict;    // error text without replacement, empty when accepted
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b",
       "invalid UTF-8 in string literal"},
      {"\"\xc3\"", "\xef\xbf\xbd", "invalid UTF-8 in string literal"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd", "invalid UTF-8 in string literal"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "invalid UTF-8 in string literal"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd", "invalid UTF-8 in string literal"},
      {R"("\ud800")", "\xef\xbf\xbd", "lone surrogate in string escape"},
      {R"("\udc00x")", "\xef\xbf\xbdx", "lone surrogate in string escape"},
      {R"("\ud800\ud800")", "\xef\xbf\xbd\xef\xbf\xbd", "lone surrogate in string escape"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A",
       "lone surrogate in string escape"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", ""},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80", ""},
      {"\"\xf0\x9f\x98\x80 \xe6\x97\xa5\"", "\xf0\x9f\x98\x80 \xe6\x97\xa5", ""},
      {R"("\u0000")", std::string_view("\0", 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->AsString(), c.replaced);
    auto strict = Parse(c.in, {.replace_invalid_utf8 = false});
    if (c.strict.empty()) {
      EXPECT_TRUE(strict.has_value());
    } else {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().Text(), c.strict);
      EXPECT_EQ(KindOf(strict.error()), ReadError::Kind::kUTF8);
    }
  }
  // Invalid bytes in a member name are replaced too, so they can collide.
  auto v = Parse("{\"\xff\":1,\"\\ufffd\":2}");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "duplicate key \"\xef\xbf\xbd\"");
}

TEST(JsonReaderTest, LongStrings) {
  // Exercise the eight-byte scan with specials at every alignment.
  for (size_t pad = 0; pad < 17; ++pad) {
    std::string body(pad, 'x');
    std::string text = "\"" + body + "\\n" + body + "\xc3\xa9" + body + "\"";
    auto v = Parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->AsString(), body + "\n" + body + "\xc3\xa9" + body);
    std::string control = "\"" + body + "\x01\"";
    auto bad = Parse(control);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "invalid character '\\x01' in string literal");
    EXPECT_EQ(bad.error().As<ReadError>()->offset, pad + 1);
    // The same after an escape, where the scan goes on between escapes.
    auto after_escape = Parse("\"\\t" + body + "\x01\"");
    ASSERT_FALSE(after_escape.has_value());
    EXPECT_EQ(after_escape.error().As<ReadError>()->offset, pad + 3);
    auto replaced = Parse("\"\\t" + body + "\xff" + body + "\\\"" + body + "\"");
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->AsString(), "\t" + body + "\xef\xbf\xbd" + body + "\"" + body);
  }
}

// Runs of multi-byte characters that cross the 16-byte blocks of the scan, ended by ASCII, an
// invalid byte, a cut sequence or the closing quote, at every offset.
TEST(JsonReaderTest, NonASCIIRunsAcrossBlocks) {
  struct Case {
    std::string_view run;
    std::string_view replaced;  // the run as read with replacement
    int64_t strict_offset;      // offset of the refused byte within the run, -1 when accepted
  } cases[] = {
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\xd0\xba\xd0\xbb",
       "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\xd0\xba\xd0\xbb", -1},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9", -1},
      {"\xc3\xa9\xe6\x97\xa5\xff", "\xc3\xa9\xe6\x97\xa5\xef\xbf\xbd", 5},
      {"\xe6\x97\xa5\xe6\x97", "\xe6\x97\xa5\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"\xf0\x9f\x99\x82\xed\xa0\x80", "\xf0\x9f\x99\x82\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4},
  };
  for (const Case& c : cases) {
    for (size_t pad = 0; pad < 34; ++pad) {
      for (std::string_view tail : {"", "x", "xxxxxxxxxxxxxxxxx"}) {
        const std::string body(pad, 'x');
        const std::string text = "[\"" + body + std::string(c.run) + std::string(tail) + "\"]";
        SCOPED_TRACE(Quote(text));
        auto v = Parse(text);
        ASSERT_TRUE(v.has_value()) << v.error().Text();
        EXPECT_EQ(v->Items()[0].AsString(), body + std::string(c.replaced) + std::string(tail));
        auto strict = Parse(text, {.replace_invalid_utf8 = false});
        if (c.strict_offset < 0) {
          EXPECT_TRUE(strict.has_value());
        } else {
          ASSERT_FALSE(strict.has_value());
          EXPECT_EQ(strict.error().Text(), "invalid UTF-8 in string literal");
          EXPECT_EQ(strict.error().As<ReadError>()->offset,
                    2 + pad + static_cast<size_t>(c.strict_offset));
        }
      }
    }
  }
}

// Each thread's parser keeps its working room between parses: what a failed parse leaves behind
// and a container too large to keep do not show in the next parse.
TEST(JsonReaderTest, ParsesAfterFailuresAndLargeContainers) {
  std::string large = "[";
  for (int i = 0; i < 10000; ++i)
    large += (i > 0 ? ",{\"k\":\"" : "{\"k\":\"") + std::to_string(i) + "\"}";
  large += "]";
  const std::string_view inputs[] = {"[1,[2,{\"a\":\"long enough to own its text\",\"b\":[3,",
                                     large, "{\"a\":{\"b\":1,\"b\":2}}"};
  for (std::string_view input : inputs) {
    (void)Parse(input, {.duplicates = Duplicates::kRefuseAll});
    auto v = Parse(R"({"x":[1,{"y":"z"}],"w":"\u00e9t\u00e9"})");
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(Write(*v), R"({"w":"été","x":[1,{"y":"z"}]})");
  }
  auto v = Parse(large);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 10000u);
  EXPECT_EQ(v->Items()[9999].Find("k")->AsString(), "9999");
}

TEST(JsonReaderTest, SourceBytes) {
  const std::string text = R"(  {"a": [1, 2.50], "b": {"x": 1, "x": 2}, "a": "\u0041\/" } )";
  ReadOptions last_wins;
  last_wins.duplicates = Duplicates::kLastWins;
  auto v = Parse(text, last_wins);
  ASSERT_TRUE(v);
  // Each value's bytes as written: a merged repeated key, escapes and spaces are still there.
  EXPECT_EQ(*SourceBytes(text, *v), R"({"a": [1, 2.50], "b": {"x": 1, "x": 2}, "a": "\u0041\/" })");
  EXPECT_EQ(*SourceBytes(text, *v->Find("a")), R"("\u0041\/")");
  EXPECT_EQ(*SourceBytes(text, *v->Find("b")), R"({"x": 1, "x": 2})");
  EXPECT_EQ(*SourceBytes(text, v->Find("b")->Members()[0].value), "2");

  // A copy keeps the offset; a change drops it; a value built by hand has none.
  Value copy = *v->Find("b");
  EXPECT_EQ(*SourceBytes(text, copy), R"({"x": 1, "x": 2})");
  copy.Set("y", Value::Int(1));
  EXPECT_EQ(copy.SourceOffset(), Value::kNoSource);
  EXPECT_FALSE(SourceBytes(text, copy));
  EXPECT_FALSE(SourceBytes(text, Value::Int(1)));
}

}  // namespace
}  // namespace zelnor::json
