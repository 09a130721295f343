// Node inputs rendered from compiled state reads, run inputs, upstream outputs and text resources.
#include "zelnor/workflow/state_render.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/state_render_internal.h"

namespace zelnor::workflow {
namespace {

// A parse failure is recorded without stopping the test, and null is handed back so that the
// caller still has a value to work with.
json::Value renderTestParse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Text resources by id; "bad" fails. Records every request.
class mapTextResolver : public WorkflowTextResourceResolver {
 public:
  Result<std::string> ResolveTextResource(const Context&,
                                          const WorkflowTextResourceResolveRequest& r) override {
    // Recorded before the lookup, so requests that fail are kept as well.
    requests.push_back(r);
    // The renderer wraps this, so the case expects "resolve text resource bad: boom" after its own
    // prefix.
    if (r.ResourceID == "bad") return Fail(Errorf("boom"));
    auto it = texts.find(r.ResourceID);
    if (it == texts.end()) return Fail(Errorf("no text resource %s", r.ResourceID));
    return it->second;
  }
  std::map<std::string, std::string> texts = {{"t1", "TEXT t1"}, {"t2", "TEXT t2"}};
  std::vector<WorkflowTextResourceResolveRequest> requests;
};

// Builds a read of the run input. With the default empty cardinality it is a typed read, and the
// media type then has no effect; "one" or "many" makes it a legacy read.
WorkflowStateRead runRead(std::string key, std::vector<std::string> path = {},
                          std::string cardinality = "", std::string mediaType = "") {
  WorkflowStateRead r;
  r.Source = "run_input";
  r.Key = std::move(key);
  r.Path = std::move(path);
  r.ResourceCardinality = std::move(cardinality);
  r.ResourceMediaType = std::move(mediaType);
  return r;
}

// Builds a read of an upstream output. It takes no cardinality, so the cases for legacy reads of a
// node set that field afterwards.
WorkflowStateRead nodeRead(std::string node, std::string outputKey,
                           std::vector<std::string> path = {}) {
  WorkflowStateRead r;
  r.Source = "node";
  r.SourceNodeID = std::move(node);
  r.OutputKey = std::move(outputKey);
  r.Path = std::move(path);
  return r;
}

WorkflowStateRead collectRead(std::vector<WorkflowStateRead> sources) {
  // Source and SourceNodeID stay empty, so if the nested sources were not taken first this would
  // fail as a node read without a node.
  WorkflowStateRead r;
  r.Sources = std::move(sources);
  r.ResourceCardinality = "weird";  // not used by a collecting read
  return r;
}

std::string renderTestCollection(int count) {
  // Two resources are listed whatever the count is, so a cut to the first entry shows as g2
  // missing from the output.
  return R"({"kind":"resource_collection","native_output_count":)" + std::to_string(count) +
         R"(,"resources":[{"resource_id":"g1","media_type":"image"},{"resource_id":"g2","media_type":"image"}]})";
}

InputSelectorScope renderTestScope() {
  InputSelectorScope scope;
  // One run input serves the whole table. "ids" has a blank and a repeat to be dropped, "mixed" an
  // element that is not a string, "nested" an id with blanks around it, and "selector" a reference
  // that is resolved only after a read has selected it.
  scope.RunInput = renderTestParse(R"({
    "brief": ["first", "second"], "empty": [], "model_hint": "m", "blanks": "   ", "num": 3,
    "ids": ["a", " ", "a"], "mixed": ["a", 1],
    "prompt_res": {"kind": "text_resource", "resource_id": "t1"},
    "bad_res": {"kind": "text_resource", "resource_id": "bad"},
    "blank_res": {"kind": "text_resource", "resource_id": " "},
    "nested": {"parts": [{"kind": "text_resource", "resource_id": " t2 "}, "x"]},
    "selector": {"$ref": ["run", "input", "num"]},
    "rich": {"kind": "text", "data": {"content": "plain"}}})");
  auto output = [&](const std::string& node, const std::string& text) {
    scope.NodeOutputs[node] = renderTestParse(text);
  };
  // "img" and "img2" hold the same resource, once as a single resource and once inside a
  // collection. Collecting both shows that either form is accepted and that i1 is kept once.
  output("img", R"({"result":{"kind":"resource","resource_id":"i1","media_type":"image"}})");
  output(
      "img2",
      R"({"result":{"kind":"resource_collection","resources":[{"resource_id":"i1","media_type":"image"}]}})");
  output("txt", R"({"result":{"kind":"text","text":"hello"}})");
  output("num", R"({"result":{"kind":"json","value":5}})");
  // The path a, b gives 7 here because the kind is "any_map" and the walk starts inside "value".
  output("map", R"({"result":{"kind":"any_map","value":{"a":{"b":7}}}})");
  // Has a "value" member but no kind, so the path a, b must give the 8 at its top and not the 9
  // inside "value".
  output("obj", R"({"result":{"a":{"b":8},"value":{"a":{"b":9}}}})");
  // r1 is also the constant in the merge case, where the result must be r1, r2 with r1 not
  // repeated.
  output(
      "two",
      R"({"result":{"kind":"resource_collection","resources":[{"resource_id":"r1","media_type":"image"},{"resource_id":"r2","media_type":"image"}]}})");
  output("gen", R"({"result":)" + renderTestCollection(3) + "}");
  // 1 and 20 are the ends of the accepted range, 0 and 21 lie just outside it, and 2.5 lies within
  // it but is not whole. The counts are spliced in as text, so they also serve as the node names:
  // "gen2.5" holds the count 2.5.
  for (const char* count : {"0", "1", "20", "21", "2.5"}) {
    output(
        std::string("gen") + count,
        R"({"result":{"kind":"resource_collection","native_output_count":)" + std::string(count) +
            R"(,"resources":[{"resource_id":"g1","media_type":"image"},{"resource_id":"g2","media_type":"image"}]}})");
  }
  // Larger than the largest double, about 1.8e308. Parsing accepts it, so the failure comes only
  // when the inputs are rendered.
  output("huge", R"({"result":{"kind":"json","value":[1e400]}})");
  return scope;
}

// kNone leaves the scope without a resolver. This suits the case that expects the error for it and
// the case under "params", where a text resource must pass through without one being asked for.
enum class Resolver { kNone, kMap };

// One row of the table, with one of three outcomes: `want` when it is set, else the plain `error`
// text when it is not empty, else an ErrInputSelectorNotFound with `selector` and `reason`.
struct RenderCase {
  std::string name;
  std::string inputRefs;
  WorkflowStateReads reads;
  std::optional<std::string> want;  // else the failure below
  std::string selector = {};        // ErrInputSelectorNotFound ...
  std::string reason = {};
  std::string error = {};  // ... or a plain error with this text
  Resolver resolver = Resolver::kMap;
};

// The collection after the cut to its first entry. It is rebuilt from the entries, so
// native_output_count is gone, and media_type comes before resource_id because members are written
// sorted by key.
const std::string kG1 =
    R"({"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"g1"}]})";
// The collection when the count is not accepted: both resources and the count itself stay, since
// the output is passed on whole.
const std::string kG12 =
    R"({"kind":"resource_collection","native_output_count":%s,"resources":[{"media_type":"image","resource_id":"g1"},{"media_type":"image","resource_id":"g2"}]})";

std::string renderTestCounted(const std::string& count) {
  std::string out = kG12;
  // The template must hold the "%s", as replace throws when given the position of a failed find.
  // The 2 is the length of that marker.
  out.replace(out.find("%s"), 2, count);
  return out;
}

// Runs each row through the public entry point and compares the exact output text or the exact
// failure. In the first row "brief" at index 0 gives "first", which replaces the constant "old";
// "image" becomes the bare id i1; "model" is left from the constants; and the three are written in
// key order.
TEST(RenderWorkflowStateInputsTest, Cases) {
  // Some rows fix an order of steps. The row with 1e400 also has a constant whose selector would
  // fail on "ghost", and expects the encoding error, because numbers are checked before selectors.
  // The row with reads "b" and "a" expects the failure of "a", the first key. The row of constants
  // alone shows numbers passing through a double: 1.0 is written as 1, and 9007199254740993, which
  // is 2^53 + 1 and has no double of its own, as 9007199254740992.
  const RenderCase cases[] = {
      {"constants plus reads",
       R"({"model":"m1","prompt":"old"})",
       {{"prompt", runRead("brief", {"0"})}, {"image", nodeRead("img", "result")}},
       R"({"image":"i1","model":"m1","prompt":"first"})"},
      {"trimmed key", "{}", {{" prompt ", runRead("brief", {"1"})}}, R"({"prompt":"second"})"},
      {"blank key",
       "{}",
       {{"  ", runRead("brief")}},
       std::nullopt,
       "reads",
       "input key is required"},
      {"empty run-input list",
       "{}",
       {{"brief", runRead("empty", {"0"})}},
       std::nullopt,
       "state.run_input.empty.0",
       "index 0 out of range (len=0)"},
      {"run read without key",
       "{}",
       {{"brief", runRead("")}},
       std::nullopt,
       "run_input",
       "key is required"},
      {"node read without node",
       "{}",
       {{"image", nodeRead("", "result")}},
       std::nullopt,
       "reads",
       "source_node_id or source=run_input is required"},
      {"node not completed, with a path",
       "{}",
       {{"image", nodeRead("ghost", "result", {"a"})}},
       std::nullopt,
       "ghost",
       "upstream node not yet completed: ghost"},
      {"node read without output key",
       "{}",
       {{"image", nodeRead("img", "")}},
       std::nullopt,
       "img",
       "output_key is required"},
      {"missing output key",
       "{}",
       {{"image", nodeRead("img", "nope")}},
       std::nullopt,
       "state.nodes.img.nope",
       "missing key: nope"},
      {"path inside any_map", "{}", {{"n", nodeRead("map", "result", {"a", "b"})}}, R"({"n":7})"},
      {"missing key inside any_map",
       "{}",
       {{"n", nodeRead("map", "result", {"a", "x"})}},
       std::nullopt,
       "state.nodes.map.result.value.a.x",
       "missing key: x"},
      {"path in another object",
       "{}",
       {{"n", nodeRead("obj", "result", {"a", "b"})}},
       R"({"n":8})"},
      {"native output count 3",
       "{}",
       {{"params", nodeRead("gen", "result")}},
       R"({"params":)" + kG1 + "}"},
      {"native output count 1",
       "{}",
       {{"params", nodeRead("gen1", "result")}},
       R"({"params":)" + kG1 + "}"},
      {"native output count 20",
       "{}",
       {{"params", nodeRead("gen20", "result")}},
       R"({"params":)" + kG1 + "}"},
      {"native output count 0",
       "{}",
       {{"params", nodeRead("gen0", "result")}},
       R"({"params":)" + renderTestCounted("0") + "}"},
      {"native output count 21",
       "{}",
       {{"params", nodeRead("gen21", "result")}},
       R"({"params":)" + renderTestCounted("21") + "}"},
      {"native output count 2.5",
       "{}",
       {{"params", nodeRead("gen2.5", "result")}},
       R"({"params":)" + renderTestCounted("2.5") + "}"},
      {"collected duplicate",
       "{}",
       {{"resources", collectRead({nodeRead("img", "result"), nodeRead("img2", "result")})}},
       R"({"resources":{"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"i1"}]}})"},
      {"collected text producer",
       "{}",
       {{"resources", collectRead({nodeRead("img", "result"), nodeRead("txt", "result")})}},
       std::nullopt,
       "resources",
       "collected source must provide a resource output"},
      {"legacy one over blanks",
       "{}",
       {{"resources", runRead("blanks", {}, "one", "image")}},
       R"({"resources":{"kind":"resource_collection","resources":[]}})"},
      {"legacy one over a number",
       "{}",
       {{"resources", runRead("num", {}, "one", "image")}},
       std::nullopt,
       "resources",
       "legacy singular resource read must resolve to a resource ID string"},
      {"legacy many",
       "{}",
       {{"resources", runRead("ids", {}, "many", "image")}},
       R"({"resources":{"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"a"}]}})"},
      {"legacy many over a text",
       "{}",
       {{"resources", runRead("model_hint", {}, "many", "image")}},
       std::nullopt,
       "resources",
       "legacy plural resource read must resolve to a resource ID array"},
      {"legacy many with a number",
       "{}",
       {{"resources", runRead("mixed", {}, "many", "image")}},
       std::nullopt,
       "resources",
       "legacy resource list must contain resource ID strings"},
      {"legacy of another cardinality",
       "{}",
       {{"resources", runRead("model_hint", {}, "few")}},
       std::nullopt,
       "resources",
       "unsupported legacy resource cardinality few"},
      {"legacy over a typed output",
       "{}",
       {{"resources",
         [] {
           WorkflowStateRead r = nodeRead("img", "result");
           // An unsupported cardinality, yet the row succeeds: the output selected is a typed
           // resource object, and for those the cardinality is not compared with "one" or "many".
           r.ResourceCardinality = "few";
           return r;
         }()}},
       R"({"resources":{"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"i1"}]}})"},
      {"legacy over an object that is no resource",
       "{}",
       {{"resources",
         [] {
           WorkflowStateRead r = nodeRead("txt", "result");
           // A supported cardinality, yet the row fails: the output is an object, so it is read as
           // a typed resource, and a text output is none.
           r.ResourceCardinality = "one";
           return r;
         }()}},
       std::nullopt,
       "resources",
       "legacy resource read resolved to an invalid typed resource output"},
      {"merged with the constant",
       R"({"resources":{"kind":"resource","resource_id":"r1","media_type":"image"}})",
       {{"resources", nodeRead("two", "result")}},
       R"({"resources":{"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"r1"},{"media_type":"image","resource_id":"r2"}]}})"},
      {"constant null",
       R"({"resources":null})",
       {{"resources", nodeRead("img", "result")}},
       R"({"resources":{"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"i1"}]}})"},
      {"constant list",
       R"({"resources":[]})",
       {{"resources", nodeRead("two", "result")}},
       std::nullopt,
       "resources",
       "input_refs resources must be a resource collection"},
      {"rendered value no resource",
       "{}",
       {{"resources", nodeRead("num", "result")}},
       std::nullopt,
       "resources",
       "expected resource output"},
      {"text output under image",
       "{}",
       {{"image", nodeRead("txt", "result")}},
       std::nullopt,
       "image",
       "expected resource input, got text output"},
      {"text resource without resolver",
       "{}",
       {{"prompt", runRead("prompt_res")}},
       std::nullopt,
       "",
       "",
       "inputselector: materialize text input prompt: text resource resolver is not configured",
       Resolver::kNone},
      {"text resource with a failing resolver",
       "{}",
       {{"prompt", runRead("bad_res")}},
       std::nullopt,
       "",
       "",
       "inputselector: materialize text input prompt: resolve text resource bad: boom"},
      {"text resource without id",
       "{}",
       {{"prompt", runRead("blank_res")}},
       std::nullopt,
       "",
       "",
       "inputselector: materialize text input prompt: text_resource.resource_id is required"},
      {"text resource resolved and unwrapped",
       "{}",
       {{"prompt", runRead("prompt_res")}},
       R"({"prompt":"TEXT t1"})"},
      {"nested text resource replaced in place",
       "{}",
       {{"content", runRead("nested")}},
       R"({"content":{"parts":[{"kind":"text","text":"TEXT t2"},"x"]}})"},
      {"text resource under params untouched",
       "{}",
       {{"params", runRead("prompt_res")}},
       R"({"params":{"kind":"text_resource","resource_id":"t1"}})",
       "",
       "",
       "",
       Resolver::kNone},
      {"null input refs", "null", {{"prompt", runRead("brief", {"0"})}}, R"({"prompt":"first"})"},
      {"empty input refs, no reads", "", {}, "{}"},
      {"constants alone, then their selectors",
       R"({"b":1.0,"a":{"$ref":["run","input","num"]},"big":9007199254740993})",
       {},
       R"({"a":3,"b":1,"big":9007199254740992})"},
      {"read values rendered again",
       "{}",
       {{"x", runRead("selector")}, {"context", runRead("rich")}},
       R"({"context":{"kind":"text","text":"plain"},"x":3})"},
      {"input refs that are a list",
       "[1]",
       {},
       std::nullopt,
       "",
       "",
       "inputselector: decode input_refs constants: json: cannot unmarshal array into Go value of "
       "type map[string]interface {}"},
      {"input refs that are a boolean",
       "true",
       {},
       std::nullopt,
       "",
       "",
       "inputselector: decode input_refs constants: json: cannot unmarshal bool into Go value of "
       "type map[string]interface {}"},
      {"malformed input refs",
       "{",
       {},
       std::nullopt,
       "",
       "",
       "inputselector: decode input_refs constants: unexpected end of JSON input"},
      {"selector failure of a constant",
       R"({"a":{"$ref":["nodes","ghost","output"]}})",
       {},
       std::nullopt,
       "$ref:[nodes.ghost.output]",
       "upstream node not yet completed: ghost"},
      {"first failing read in key order",
       "{}",
       {{"b", nodeRead("ghost", "result")}, {"a", runRead("nope")}},
       std::nullopt,
       "state.run_input.nope",
       "missing key: nope"},
      {"number without a double form",
       R"({"a":{"$ref":["nodes","ghost","output"]}})",
       {{"params", nodeRead("huge", "result")}},
       std::nullopt,
       "",
       "",
       "inputselector: encode rendered workflow state input: strconv.ParseFloat: parsing "
       "\"1e400\": "
       "value out of range"},
  };
  const InputSelectorScope base = renderTestScope();
  for (const RenderCase& c : cases) {
    // A copy for each row, so a resolver set for one row does not carry over to a later one that
    // expects none.
    InputSelectorScope scope = base;
    if (c.resolver == Resolver::kMap) {
      // The last field is the ResourceID. It can stay empty, since it is filled in for each text
      // resource before the resolver is called.
      scope.SetTextResources(std::make_shared<mapTextResolver>(),
                             WorkflowTextResourceResolveRequest{"run", "project", "thread", 7, ""});
    }
    auto got =
        RenderWorkflowStateInputsWithContext(Context::Background(), c.inputRefs, c.reads, &scope);
    // The error text streamed after the assertion is evaluated only when the assertion fails, so
    // error() is not called on a successful result.
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.name;
      continue;
    }
    // In the same way *got is read only when there is an unexpected value to show. A failed ASSERT
    // ends the whole table, while a failed EXPECT goes on to the next row.
    ASSERT_FALSE(got) << c.name << ": rendered " << *got;
    // Plain errors are compared by their whole text, including the wrapped causes, and skip the
    // typed check below.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    // As gives null for an error of another type, so the pointer is checked before its fields are
    // read.
    const auto* e = got.error().As<ErrInputSelectorNotFound>();
    ASSERT_NE(e, nullptr) << c.name << ": " << got.error().Text();
    EXPECT_EQ(e->Selector, c.selector) << c.name;
    EXPECT_EQ(e->Reason, c.reason) << c.name;
  }
}

// The resolver must be given the request stored in the scope, with only the ResourceID changed for
// each text resource.
TEST(RenderWorkflowStateInputsTest, ResolverGetsTheScopeRequest) {
  InputSelectorScope scope = renderTestScope();
  // The test keeps its own shared pointer, so it can look at the recorded requests after
  // rendering.
  auto resolver = std::make_shared<mapTextResolver>();
  // "old" is there to be replaced: if it reached the resolver, the lookup would fail, as there is
  // no text of that id.
  scope.SetTextResources(resolver, WorkflowTextResourceResolveRequest{"run", "p", "th", 7, "old"});
  // Reads are taken in key order, "prompt" before "text", so the id t2 inside "nested" is asked
  // for first and t1 second.
  WorkflowStateReads reads = {{"prompt", runRead("nested")}, {"text", runRead("prompt_res")}};
  auto got = RenderWorkflowStateInputsWithContext(Context::Background(), "", reads, &scope);
  ASSERT_TRUE(got) << got.error().Text();
  // One request for each text resource. ASSERT stops here on another size, before the indexes
  // below could go past the end.
  ASSERT_EQ(resolver->requests.size(), 2u);
  // The run input spells this id " t2 ", so the comparison also shows that it is trimmed before it
  // reaches the resolver.
  EXPECT_EQ(resolver->requests[0], (WorkflowTextResourceResolveRequest{"run", "p", "th", 7, "t2"}));
  EXPECT_EQ(resolver->requests[1].ResourceID, "t1");
}

TEST(RenderWorkflowStateInputsTest, NoScopeIsAnEmptyScope) {
  // Constants need no scope. They are still decoded and written again, so "a" comes out before "b"
  // although the input has them the other way round.
  EXPECT_EQ(
      RenderWorkflowStateInputsWithContext(Context::Background(), R"({"b":[2],"a":1})", {}, nullptr)
          .value(),
      R"({"a":1,"b":[2]})");
  // A read does need a run input. With none the walk starts from null and fails on the first
  // segment, the key "a", with null spelled <nil> in the message.
  auto got = RenderWorkflowStateInputsWithContext(Context::Background(), "{}",
                                                  {{"x", runRead("a")}}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().As<ErrInputSelectorNotFound>()->Reason,
            R"(cannot traverse <nil> at segment "a")");
}

TEST(RenderWorkflowStateInputsTest, ScopeValuesWithRepeatedOrUnsortedMembers) {
  // Values a host builds by hand are written as reading their encoding back would give them.
  InputSelectorScope scope;
  // Built by hand with "z" twice and out of order: z 1, a 2, z 3.
  json::Value value = json::Value::Object();
  value.Append("z", json::Value::Int(1));
  value.Append("a", json::Value::Int(2));
  value.Append("z", json::Value::Int(3));
  json::Value input = json::Value::Object();
  input.Append("v", std::move(value));
  scope.RunInput = std::move(input);
  auto got = RenderWorkflowStateInputsWithContext(Context::Background(), "", {{"x", runRead("v")}},
                                                  &scope);
  ASSERT_TRUE(got) << got.error().Text();
  // The members are sorted and the last "z" wins, so 3 is kept and 1 is dropped.
  EXPECT_EQ(*got, R"({"x":{"a":2,"z":3}})");
}

TEST(RenderWorkflowStateInputsTest, LargeUpstreamOutputWrittenWhole) {
  InputSelectorScope scope;
  std::string items;
  // Makes 20000 small objects, so the upstream output is far larger than those in the table above.
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) items += ",";
    // The angle brackets are characters that a JSON writer may escape. The expected text goes
    // through the same generic encoder, so the test asks for the same treatment on both paths.
    items += R"({"i":)" + std::to_string(i) + R"(,"s":"<item>"})";
  }
  scope.NodeOutputs["up"] =
      renderTestParse(R"({"result":{"kind":"json","value":[)" + items + "]}}");
  // Under "data" an output of kind "json" is reduced to its value, so the expected text holds the
  // bare list without the "kind" and "value" around it.
  auto got = RenderWorkflowStateInputsWithContext(Context::Background(), "",
                                                  {{"data", nodeRead("up", "result")}}, &scope);
  ASSERT_TRUE(got) << got.error().Text();
  const std::string want =
      R"({"data":)" + EncodeGenericJSON(renderTestParse("[" + items + "]")).value() + "}";
  // Compared inside EXPECT_TRUE so that a failure prints the first 200 characters of the result
  // and not two very long strings.
  EXPECT_TRUE(*got == want) << got->substr(0, 200);
}

// Calls the merge directly, to see the order of the entries and whether the rendered value is
// handed back uncopied.
TEST(MergeRenderedResourceInputsTest, PresentEntriesWin) {
  const json::Value existing = renderTestParse(
      R"({"kind":"resource_collection","resources":[{"resource_id":"a","media_type":"image"}]})");
  // "b" has no media type and must come out without one. "a" matches the existing entry in both
  // media type and id, so it is the repeat that is dropped.
  const json::Value rendered = renderTestParse(
      R"({"kind":"resource_collection","resources":[{"resource_id":"b"},{"resource_id":"a","media_type":"image"}]})");
  auto merged = mergeRenderedResourceInputs(&existing, SelectedValue::Borrow(rendered));
  ASSERT_TRUE(merged);
  // The existing "a" stays in front even though the rendered collection lists "b" first.
  EXPECT_EQ(
      EncodeGenericJSON(merged->get()).value(),
      R"({"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"a"},{"resource_id":"b"}]})");
  // With no existing value the rendered one is returned as it came, without being put in canonical
  // form.
  auto alone = mergeRenderedResourceInputs(nullptr, SelectedValue::Borrow(rendered));
  ASSERT_TRUE(alone);
  // Comparing addresses shows that the result still borrows `rendered`; an equal copy would not
  // pass.
  EXPECT_EQ(&alone->get(), &rendered);
}

}  // namespace
}  // namespace zelnor::workflow
