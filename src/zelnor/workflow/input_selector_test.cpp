// Input selectors: rendering, resolution, path walks, indexes and the user-facing sentences.
#include "zelnor/workflow/input_selector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/workflow/input_selector_internal.h"

namespace zelnor::workflow {
namespace {

// A parse failure is recorded with EXPECT, because ASSERT needs a function that returns void. The
// caller then goes on with a default Value, so later failures in the same test may only follow
// from this one.
json::Value selectorTestParse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A run input, an upstream output "N" and a scope with both (or without the run input).
InputSelectorScope selectorTestScope(bool withRunInput) {
  // RunInput stays unset without the flag. That is a different state from an empty object:
  // selecting all of "run.input" then gives null, and a step below it fails as a step into <nil>.
  InputSelectorScope scope;
  if (withRunInput) {
    // Each member serves a kind of case: scalars and null for steps that cannot go on, "rich" for
    // the reduction of "context", and "inner", which looks like a selector itself, to show that
    // selected values are inserted without a second rendering.
    scope.RunInput = selectorTestParse(
        R"({"x":5,"s":"text","n":null,"b":true,"items":["a","b"],"rich":{"kind":"text","data":{"content":"hello"}},)"
        R"("inner":{"$ref":["run","input","x"]}})");
  }
  // "blank" really has a member under the empty key. The case with an empty segment therefore
  // proves that such a segment is refused as such, not merely that its key is missing.
  scope.NodeOutputs["N"] = selectorTestParse(R"({"items":[10,20,30],"label":"hi","blank":{"":1}})");
  return scope;
}

// A selector with `count` segments that selects 1 from a run input nested deep enough.
std::string selectorTestSegments(size_t count) {
  std::string refs = R"({"a":{"$ref":["run","input")";
  // Counting starts at 2 because "run" and "input" are segments too: a count of 32 adds 30 "k"
  // segments.
  for (size_t i = 2; i < count; ++i) refs += R"(,"k")";
  return refs + "]}}";
}

// The text grows from the inside out: 2 levels give {"k":{"k":1}}, so a path of n "k" segments
// finds a value as long as n is not above `levels`.
InputSelectorScope selectorTestDeepRunInput(size_t levels) {
  std::string text = "1";
  for (size_t i = 0; i < levels; ++i) text = R"({"k":)" + text + "}";
  InputSelectorScope scope;
  scope.RunInput = selectorTestParse(text);
  return scope;
}

// `levels` objects nested under "a" keys, a number innermost: the number lies at depth `levels`.
std::string selectorTestNested(size_t levels) {
  std::string text = "1";
  // The outermost object is at depth 0, so 2 levels give {"a":{"a":1}} with the 1 at depth 2.
  for (size_t i = 0; i < levels; ++i) text = R"({"a":)" + text + "}";
  return text;
}

// One row of a table. With `want` set the three failure texts are not looked at. The rows are
// filled by position, so a row that turns off withRunInput, the last member, must also spell out
// the texts before it.
struct SelectorCase {
  std::string name;
  std::string input;
  std::optional<std::string> want;  // rendered output, or a failure described below
  std::string selector = {};
  std::string reason = {};
  std::string publicMessage = {};
  bool withRunInput = true;
};

// The user-facing sentences that several rows expect, written out here so that a changed wording
// in the implementation makes the tests fail.
const std::string kSelectorTraverse =
    "selector path traverses a scalar or null value; select an existing object field or array item";
const std::string kSelectorRoot =
    "use a selector starting with run.input or nodes.<id>.output, followed by string path segments";
const std::string kSelectorNumeric = "selector array paths require a numeric index";
const std::string kSelectorRange =
    "selector array index is out of range; select an existing array item";

// Renders one row and compares either the output or all the parts of the failure. A failed ASSERT
// leaves only this helper, so the caller's loop still runs the remaining rows.
void expectSelectorCase(const SelectorCase& c, const InputSelectorScope& scope) {
  auto got = RenderInputSelectors(c.input, &scope);
  if (c.want) {
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << c.name;
    return;
  }
  ASSERT_FALSE(got) << c.name << ": rendered " << *got;
  // The lookup by type must succeed before the fields can be compared; the null check keeps the
  // lines below from reading through a null pointer.
  const auto* e = got.error().As<ErrInputSelectorNotFound>();
  ASSERT_NE(e, nullptr) << c.name << ": " << got.error().Text();
  EXPECT_EQ(e->Selector, c.selector) << c.name;
  EXPECT_EQ(e->Reason, c.reason) << c.name;
  EXPECT_EQ(e->PublicMessage(), c.publicMessage) << c.name;
  // The error's text must be exactly that of the record, which shows that rendering returns a
  // selector failure without a prefix of its own.
  EXPECT_EQ(got.error().Text(), e->Error()) << c.name;
}

// Covers what a selector can select and the ways it can fail, with the internal reason and the
// public sentence checked side by side.
TEST(RenderInputSelectorsTest, Cases) {
  // Expected outputs have sorted keys, since the result is written anew from the decoded value.
  // For list indexes, 18446744073709551617 is 2^64 + 1: wrapped to 64 bits it would be 1 and
  // select 20, so the row expects the saturated 9223372036854775807 in the reason instead. Blanks,
  // signs and points are refused before the range is looked at, which is why "-1" is reported as
  // not numeric.
  const SelectorCase cases[] = {
      {"empty bytes", "", ""},
      {"null", "null", "null"},
      {"run input member", R"({"a":{"$ref":["run","input","x"]}})", R"({"a":5})"},
      {"whole run input, an object", R"({"a":{"$ref":["run","input"]},"z":0})",
       R"({"a":{"b":true,"inner":{"$ref":["run","input","x"]},"items":["a","b"],"n":null,)"
       R"("rich":{"data":{"content":"hello"},"kind":"text"},"s":"text","x":5},"z":0})"},
      {"whole run input when the run has none", R"({"a":{"$ref":["run","input"]}})",
       R"({"a":null})", "", "", "", false},
      {"the whole input is a selector", R"({"$ref":["run","input","x"]})", "5"},
      {"list element", R"({"a":{"$ref":["nodes","N","output","items","1"]}})", R"({"a":20})"},
      {"leading zeros", R"({"a":{"$ref":["nodes","N","output","items","01"]}})", R"({"a":20})"},
      {"30 digits of leading zeros",
       R"({"a":{"$ref":["nodes","N","output","items","000000000000000000000000000001"]}})",
       R"({"a":20})"},
      {"selected values are not rendered again", R"({"a":{"$ref":["run","input","inner"]}})",
       R"({"a":{"$ref":["run","input","x"]}})"},
      {"a second key makes no selector", R"({"a":{"$ref":["run","input","x"],"b":1}})",
       R"({"a":{"$ref":["run","input","x"],"b":1}})"},
      {"the last repeated key counts", R"({"a":1,"a":{"$ref":["run","input","x"]}})", R"({"a":5})"},
      {"selectors in lists", R"([{"$ref":["run","input","x"]},[{"$ref":["run","input","b"]}]])",
       R"([5,[true]])"},
      {"integer above 2^53 rounded, 1.0 as 1", R"({"big":9007199254740993,"one":1.0})",
       R"({"big":9007199254740992,"one":1})"},
      {"escapes and sorted keys", R"({"z":"<&>","a":"\u2028"})",
       R"({"a":"\u2028","z":"\u003c\u0026\u003e"})"},
      {"context reduced to plain text", R"({"context":{"kind":"text","data":{"content":"hi"}}})",
       R"({"context":{"kind":"text","text":"hi"}})"},
      {"selected context reduced to plain text", R"({"context":{"$ref":["run","input","rich"]}})",
       R"({"context":{"kind":"text","text":"hello"}})"},
      {"rich text under another key kept", R"({"other":{"$ref":["run","input","rich"]}})",
       R"({"other":{"data":{"content":"hello"},"kind":"text"}})"},
      {"minus sign", R"({"a":{"$ref":["nodes","N","output","items","-1"]}})", std::nullopt,
       "$ref:[nodes.N.output.items.-1]", "expected numeric index, got: -1", kSelectorNumeric},
      {"plus sign", R"({"a":{"$ref":["nodes","N","output","items","+1"]}})", std::nullopt,
       "$ref:[nodes.N.output.items.+1]", "expected numeric index, got: +1", kSelectorNumeric},
      {"blank", R"({"a":{"$ref":["nodes","N","output","items"," 1"]}})", std::nullopt,
       "$ref:[nodes.N.output.items. 1]", "expected numeric index, got:  1", kSelectorNumeric},
      {"point", R"({"a":{"$ref":["nodes","N","output","items","1.0"]}})", std::nullopt,
       "$ref:[nodes.N.output.items.1.0]", "expected numeric index, got: 1.0", kSelectorNumeric},
      {"index out of range", R"({"a":{"$ref":["nodes","N","output","items","3"]}})", std::nullopt,
       "$ref:[nodes.N.output.items.3]", "index 3 out of range (len=3)", kSelectorRange},
      {"19 digits", R"({"a":{"$ref":["nodes","N","output","items","9223372036854775807"]}})",
       std::nullopt, "$ref:[nodes.N.output.items.9223372036854775807]",
       "index 9223372036854775807 out of range (len=3)", kSelectorRange},
      {"20 digits that would wrap to 1",
       R"({"a":{"$ref":["nodes","N","output","items","18446744073709551617"]}})", std::nullopt,
       "$ref:[nodes.N.output.items.18446744073709551617]",
       "index 9223372036854775807 out of range (len=3)", kSelectorRange},
      {"30 digits",
       R"({"a":{"$ref":["nodes","N","output","items","123456789012345678901234567890"]}})",
       std::nullopt, "$ref:[nodes.N.output.items.123456789012345678901234567890]",
       "index 9223372036854775807 out of range (len=3)", kSelectorRange},
      {"$ref text", R"({"a":{"$ref":"run.input.x"}})", std::nullopt, "$ref:[]",
       "selector must start with run.input or nodes.<id>.output", kSelectorRoot},
      {"$ref list with a number", R"({"a":{"$ref":["run","input",1]}})", std::nullopt, "$ref:[]",
       "selector must start with run.input or nodes.<id>.output", kSelectorRoot},
      {"one segment", R"({"a":{"$ref":["run"]}})", std::nullopt, "$ref:[run]",
       "selector must start with run.input or nodes.<id>.output", kSelectorRoot},
      {"run output", R"({"a":{"$ref":["run","output"]}})", std::nullopt, "$ref:[run.output]",
       "only run.input is supported under run", kSelectorRoot},
      {"node not completed", R"({"a":{"$ref":["nodes","M","output"]}})", std::nullopt,
       "$ref:[nodes.M.output]", "upstream node not yet completed: M",
       "producer node M has no available output; defer this input until its producer completes"},
      {"node result", R"({"a":{"$ref":["nodes","N","result"]}})", std::nullopt,
       "$ref:[nodes.N.result]", "expected nodes.<id>.output.<path>", kSelectorRoot},
      {"node alone", R"({"a":{"$ref":["nodes","N"]}})", std::nullopt, "$ref:[nodes.N]",
       "expected nodes.<id>.output.<path>", kSelectorRoot},
      {"Run", R"({"a":{"$ref":["Run","input"]}})", std::nullopt, "$ref:[Run.input]",
       "unknown root: Run", kSelectorRoot},
      {"into a text", R"({"a":{"$ref":["run","input","s","x"]}})", std::nullopt,
       "$ref:[run.input.s.x]", R"(cannot traverse string at segment "x")", kSelectorTraverse},
      {"into null", R"({"a":{"$ref":["run","input","n","x"]}})", std::nullopt,
       "$ref:[run.input.n.x]", R"(cannot traverse <nil> at segment "x")", kSelectorTraverse},
      {"into a number", R"({"a":{"$ref":["run","input","x","0"]}})", std::nullopt,
       "$ref:[run.input.x.0]", R"(cannot traverse float64 at segment "0")", kSelectorTraverse},
      {"into a boolean", R"({"a":{"$ref":["run","input","b","x"]}})", std::nullopt,
       "$ref:[run.input.b.x]", R"(cannot traverse bool at segment "x")", kSelectorTraverse},
      {"into a missing run input", R"({"a":{"$ref":["run","input","x"]}})", std::nullopt,
       "$ref:[run.input.x]", R"(cannot traverse <nil> at segment "x")", kSelectorTraverse, false},
      {"missing key", R"({"a":{"$ref":["run","input","nope"]}})", std::nullopt,
       "$ref:[run.input.nope]", "missing key: nope",
       "referenced field nope is missing; supply it in run.input or select an existing producer "
       "output"},
      {"missing key with a blank", R"({"a":{"$ref":["run","input","has blank"]}})", std::nullopt,
       "$ref:[run.input.has blank]", "missing key: has blank",
       "referenced field [redacted] is missing; supply it in run.input or select an existing "
       "producer output"},
      {"empty segment", R"({"a":{"$ref":["nodes","N","output","blank",""]}})", std::nullopt,
       "$ref:[nodes.N.output.blank.]", "empty path segment",
       "selector path segments must be nonempty"},
  };
  // Both scopes are built once and shared by all rows, which works because rendering only reads
  // them.
  const InputSelectorScope withInput = selectorTestScope(true);
  const InputSelectorScope withoutInput = selectorTestScope(false);
  for (const SelectorCase& c : cases) {
    expectSelectorCase(c, c.withRunInput ? withInput : withoutInput);
  }
}

// Tests both sides of each limit: 32 segments pass and 33 fail, depth 64 passes and depth 65
// fails.
TEST(RenderInputSelectorsTest, SegmentAndDepthLimits) {
  // 40 levels are more than the 31 "k" segments of the longest selector here, so the row with 33
  // segments can fail only for its count and not for a missing key.
  const InputSelectorScope deep = selectorTestDeepRunInput(40);
  std::string thirtyThree = "$ref:[run.input";
  // 31 "k" segments after the two root segments make 33, the first count that is refused. The
  // failure still names the whole selector.
  for (int i = 0; i < 31; ++i) thirtyThree += ".k";
  thirtyThree += "]";
  std::string rest = "1";  // what 30 "k" segments leave of the 40 levels
  // 40 levels less the 30 that the selector steps through leave 10.
  for (int i = 0; i < 10; ++i) rest = R"({"k":)" + rest + "}";
  // In the last row 65 lists put the selector object itself at depth 65. It fails for its depth
  // although "run.input" could be resolved. Depth failures carry the plain label "$ref", as they
  // belong to no single selector.
  const SelectorCase cases[] = {
      {"32 segments", selectorTestSegments(32), R"({"a":)" + rest + "}"},
      {"33 segments", selectorTestSegments(33), std::nullopt, thirtyThree,
       "selector exceeds max segments 32", "selectors accept at most 32 path segments"},
      {"depth 64", selectorTestNested(64), selectorTestNested(64)},
      {"depth 65", selectorTestNested(65), std::nullopt, "$ref",
       "input_refs exceeds max render depth 64", "input_refs exceeds maximum nesting depth 64"},
      {"selector at depth 65",
       std::string(65, '[') + R"({"$ref":["run","input"]})" + std::string(65, ']'), std::nullopt,
       "$ref", "input_refs exceeds max render depth 64",
       "input_refs exceeds maximum nesting depth 64"},
  };
  // Every row uses the deep scope; withRunInput is not read here.
  for (const SelectorCase& c : cases) expectSelectorCase(c, deep);

  // A selected value is inserted as it is: its own nesting does not count.
  std::string whole = "1";
  for (int i = 0; i < 40; ++i) whole = R"({"k":)" + whole + "}";
  // The selector sits at depth 30 and brings in 40 more levels, so the innermost number ends up at
  // depth 70 in the result. That is beyond 64 and must still succeed.
  auto got = RenderInputSelectors(
      std::string(30, '[') + R"({"$ref":["run","input"]})" + std::string(30, ']'), &deep);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::string(30, '[') + whole + std::string(30, ']'));
}

// Malformed, very deep and very large input must come back as an ordinary error or a full result,
// without exhausting the stack.
TEST(RenderInputSelectorsTest, HostileInput) {
  const InputSelectorScope scope = selectorTestScope(true);
  // The innermost of n lists is at depth n - 1, so 66 lists are the fewest that break the limit of
  // 64: the last one lies at depth 65.
  auto lists = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::string openObjects;
  // The objects are never closed, so the text is both far too deep and incomplete; the row accepts
  // either complaint from the decoder.
  for (int i = 0; i < 100000; ++i) openObjects += R"({"a":)";
  const std::string kDepth =
      R"(inputselector: cannot resolve "$ref": input_refs exceeds max render depth 64)";
  struct Case {
    std::string name, input, wantPrefix;
  };
  // Two limits act one after the other. 10,000 lists still pass the JSON reader and are stopped by
  // the render depth, while 100,000 already fail in decoding, which the different prefixes show.
  const Case failures[] = {
      {"nesting of 66 lists", lists(66), kDepth},
      {"nesting of 10,000 lists", lists(10000), kDepth},
      {"nesting of 100,000 lists", lists(100000), "inputselector: decode input_refs: "},
      {"100,000 unclosed objects", openObjects, "inputselector: decode input_refs: "},
      {"data after the value", "{} {}", "inputselector: decode input_refs: "},
      {"number beyond double range", R"({"a":1e400})",
       "inputselector: decode input_refs: json: cannot unmarshal number 1e400"},
  };
  // Only the start of the text is compared, so that the details the JSON reader adds may change.
  // An ASSERT here ends the whole test, unlike in expectSelectorCase.
  for (const Case& c : failures) {
    auto got = RenderInputSelectors(c.input, &scope);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with(c.wantPrefix))
        << c.name << ": " << got.error().Text();
  }
  // The byte 0xff is not valid UTF-8. Inside the path segment it is decoded to U+FFFD before the
  // lookup, so the reason names the replacement character and not the raw byte.
  auto utf8 = RenderInputSelectors(
      "{\"a\xff\":\"\xfe\",\"b\":{\"$ref\":[\"run\",\"input\",\"\xff\"]}}", &scope);
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().As<ErrInputSelectorNotFound>()->Reason, "missing key: \xef\xbf\xbd");
  // Without a selector the same kind of input renders successfully: invalid bytes are replaced in
  // keys and values alike and cause no failure.
  auto replaced = RenderInputSelectors("{\"a\xff\":\"\xfe\"}", &scope);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, "{\"a\xef\xbf\xbd\":\"\xef\xbf\xbd\"}");  // read as U+FFFD
  // 10 << 20 is 10,485,760 bytes. The text holds nothing to escape, so it must come out byte for
  // byte, with the selector beside it still replaced.
  const std::string big(10 << 20, 'x');
  auto large =
      RenderInputSelectors(R"({"a":")" + big + R"(","b":{"$ref":["run","input","x"]}})", &scope);
  ASSERT_TRUE(large);
  EXPECT_EQ(*large, R"({"a":")" + big + R"(","b":5})");
}

// Leaving out the scope must not fail by itself: input without selectors renders as usual, and
// only a selector that needs a node's output reports it as not completed.
TEST(RenderInputSelectorsTest, NoScopeIsAnEmptyScope) {
  EXPECT_EQ(RenderInputSelectors(R"({"b":2,"a":[1]})").value(), R"({"a":[1],"b":2})");
  auto got = RenderInputSelectors(R"({"a":{"$ref":["nodes","N","output"]}})");
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Text(),
      R"(inputselector: cannot resolve "$ref:[nodes.N.output]": upstream node not yet completed: N)");
}

// The helper is called directly, since rendering adds its own wording and hides the short errors
// "empty" and "non-digit".
TEST(ParseInputSelectorArrayIndexTest, Cases) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
    std::string error = {};
  };
  // 9223372036854775807 is the largest int64_t. It is reached exactly by its own digits and by
  // saturation from the next number on, so the rows on both sides of it show that no value wraps
  // to a small or negative index.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"9223372036854775806", 9223372036854775806},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 9223372036854775807},
      {"18446744073709551617", 9223372036854775807},
      {"999999999999999999999999999999", 9223372036854775807},
      {"", std::nullopt, "empty"},
      {"-1", std::nullopt, "non-digit"},
      {"1a", std::nullopt, "non-digit"},
      {"\xd9\xa1", std::nullopt, "non-digit"},  // ARABIC-INDIC DIGIT ONE
  };
  // The text is compared only for failures; `error` stays empty in rows that expect a number.
  for (const Case& c : cases) {
    auto got = parseInputSelectorArrayIndex(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.error) << c.text;
    }
  }
}

// The sentence is chosen from the text of the reason alone, so changing a reason where it is
// produced can silently change what users see. These rows tie the two together.
TEST(ErrInputSelectorNotFoundTest, PublicMessageRulesInOrder) {
  struct Case {
    std::string reason, want;
  };
  // Also the sentence for reasons that match no other rule, as the row with an empty reason shows.
  const std::string kTyped =
      "selected source must provide a typed resource output compatible with this input and its "
      "single/list cardinality";
  const std::string kKeys =
      "provide a nonempty input key and run_input key or edge-derived source node/output_key";
  // Some rules look at the start of the reason and others at the whole of it: "index anything"
  // still gets the range sentence, but "empty path segment " with a trailing blank no longer
  // matches its rule. Keys and node ids are filtered, so "n 1" with its blank and the empty key
  // appear as [redacted].
  const Case cases[] = {
      {"missing key: a.b",
       "referenced field a.b is missing; supply it in run.input or select an "
       "existing producer output"},
      {"missing key: ",
       "referenced field [redacted] is missing; supply it in run.input or select "
       "an existing producer output"},
      {"upstream node not yet completed: n 1",
       "producer node [redacted] has no available output; "
       "defer this input until its producer completes"},
      {"index 4 out of range (len=2)", kSelectorRange},
      {"index anything", kSelectorRange},
      {"expected numeric index, got: x", kSelectorNumeric},
      {"cannot traverse string at segment \"x\"", kSelectorTraverse},
      {"input_refs exceeds max render depth 64", "input_refs exceeds maximum nesting depth 64"},
      {"selector exceeds max segments 32", "selectors accept at most 32 path segments"},
      {"empty path segment", "selector path segments must be nonempty"},
      {"empty path segment ", kTyped},
      {"selector must start with run.input or nodes.<id>.output", kSelectorRoot},
      {"only run.input is supported under run", kSelectorRoot},
      {"expected nodes.<id>.output.<path>", kSelectorRoot},
      {"unknown root:x", kSelectorRoot},
      {"key is required", kKeys},
      {"output_key is required", kKeys},
      {"input key is required", kKeys},
      {"source_node_id or source=run_input is required", kKeys},
      {"expected resource output", kTyped},
      {"image expects a single resource, got 2 resources", kTyped},
      {"", kTyped},
  };
  for (const Case& c : cases) {
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the comma inside them.
    EXPECT_EQ((ErrInputSelectorNotFound{"sel", c.reason}.PublicMessage()), c.want) << c.reason;
  }
  // The record must survive the conversion to an Error: its text is the formatted message, and the
  // typed lookup gives the selector back.
  const zelnor::Error e = ErrInputSelectorNotFound{"$ref:[a]", "missing key: a"}.AsError();
  EXPECT_EQ(e.Text(), R"(inputselector: cannot resolve "$ref:[a]": missing key: a)");
  ASSERT_NE(e.As<ErrInputSelectorNotFound>(), nullptr);
  EXPECT_EQ(e.As<ErrInputSelectorNotFound>()->Selector, "$ref:[a]");
}

TEST(WalkInputSelectorPathTest, WalksInPlace) {
  // `doc` has to outlive the pointers that the walks return, as they point into it.
  const json::Value doc = selectorTestParse(R"({"a":[{"b":null}]})");
  const std::vector<std::string> path = {"a", "0", "b"};
  auto got = WalkInputSelectorPath(doc, path, "label");
  ASSERT_TRUE(got);
  // Compares addresses, not contents, so a walk that returned an equal copy would fail.
  EXPECT_EQ(*got, doc.Find("a")->Items()[0].Find("b"));  // the value itself, no copy
  // With no segments there is no step to take, and the starting value itself is the result.
  auto none = WalkInputSelectorPath(doc, {}, "label");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, &doc);
  // "a" leads to a list, so the next segment must be an index and "x" fails there. The caller's
  // label is handed on unchanged as the Selector.
  const std::vector<std::string> bad = {"a", "x"};
  auto failed = WalkInputSelectorPath(doc, bad, "label");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().As<ErrInputSelectorNotFound>()->Selector, "label");
  EXPECT_EQ(failed.error().As<ErrInputSelectorNotFound>()->Reason,
            "expected numeric index, got: x");
}

// A scalar has no children, yet it is refused at depth 65: the depth counts for the value itself,
// not only on the way into lists and objects. The value form is called directly so that the depth
// can be given without building nested input.
TEST(RenderInputSelectorValueTest, DepthTestOnScalars) {
  const InputSelectorScope scope;
  EXPECT_TRUE(renderInputSelectorValue(json::Value::Bool(true), scope, 64));
  auto deep = renderInputSelectorValue(json::Value::Bool(true), scope, 65);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().As<ErrInputSelectorNotFound>()->Reason,
            "input_refs exceeds max render depth 64");
}

}  // namespace
}  // namespace zelnor::workflow
