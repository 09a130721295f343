/*
 * Exercises freezing, static outputs, the dependency lookup, pins and the classification of reads
 * against literal JSON, field names and digests. Plans are built in memory by planOf, and expected
 * content keys mostly come from keyOf, which uses the function under test; the first test ties
 * that function to fixed digests, so the later ones can rely on it. Most tables give a name per
 * case and print it on failure. The dependency test feeds the result of the static outputs into
 * the lookup, so it covers the two together.
 */
#include "zelnor/workflow/native/frozen_inputs.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_selector.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/native/frozen_inputs_internal.h"
#include "zelnor/workflow/plan_testing.h"

namespace zelnor::workflow {
namespace {

using testsupport::PlanEdge;
using testsupport::PlanNode;

// The text must be valid JSON, so a string needs its quotes: keyOf("\"v\"") is the key of the
// string v.
std::string keyOf(const std::string& text) {
  Result<json::Value> value = DecodeGenericJSON(text);
  EXPECT_TRUE(value);
  Result<std::string> key = NativeContentKey(*value);
  EXPECT_TRUE(key);
  return *key;
}

CompiledPlan planOf(std::vector<CompiledPlanNode> nodes, std::vector<CompiledPlanEdge> edges = {}) {
  CompiledPlan plan;
  plan.SchemaVersion = 1;
  plan.WorkflowID = "exec";
  plan.Version = 1;
  plan.Nodes = std::move(nodes);
  if (!edges.empty()) plan.Edges = std::move(edges);
  return plan;
}

// Null when the error carries no InputValidationError, which is how the tables tell reported
// failures from those passed on unchanged.
const InputValidationError* inputError(const Error& err) { return err.As<InputValidationError>(); }

// From tests/oracle/nativeplancases/main.py.
struct ContentKeyCase {
  const char* text;
  const char* want;
};
// The first three rows want one digest because 1, 1.0 and 10e-1 are the same double and encode to
// the same text. The later rows bring in trailing zeros, the characters <, & and >, and object
// keys out of order, so a change in number format, escaping or member order shows up here.
const ContentKeyCase kContentKeyCases[] = {
    {"1", "7ef0a914cce27252b9b07ea7247e61967c9015f3579937c16c5bb76346ec8b73"},
    {"1.0", "7ef0a914cce27252b9b07ea7247e61967c9015f3579937c16c5bb76346ec8b73"},
    {"10e-1", "7ef0a914cce27252b9b07ea7247e61967c9015f3579937c16c5bb76346ec8b73"},
    {"\"text\"", "c92451c628788a7d9cc63236c428ac6ad6a6d5d0178a54d2bec38c2e108c8c20"},
    {"null", "6a91942d9393882d275d52b718eef4225c83261c7bce699f18c6b844a23b2eb8"},
    {"0.1", "61e49728eef4be9909efb3ac6200d936f13a3b7b86650be4c9b45e617c818a75"},
    {"[1,2.50,\"<&>\"]", "c528b11a0d1a7de50657da1e5043f264ec3e12eca8fd0454918624431391a50d"},
    {"{\"b\":[1,2],\"a\":\"x<y\",\"c\":{\"d\":true}}",
     "b519bf46db0eeff9265278aa34146bc3c3b21381cf1ab936df6b9aed948e4a89"},
};

TEST(NativeContentKeyTest, MatchesOracle) {
  for (const ContentKeyCase& c : kContentKeyCases) EXPECT_EQ(keyOf(c.text), c.want) << c.text;
}

// A plan of one node has the same values for the plan as for the node, which is why each case
// compares its values text with both maps.
TEST(FreezeNativeGraphInputsTest, RunInputReferenceFreezesToItsContentKey) {
  const std::string runInput = R"({"prompt":"a cat","n":1.0,"list":[{"k":"v"}]})";
  struct Case {
    const char* name;
    std::string refs;
    std::string frozen;  // the node's frozen input refs
    std::string values;  // the frozen value map
  };
  const std::string promptKey = keyOf("\"a cat\"");
  const std::string wholeKey = keyOf(runInput);
  // The run input says 1.0, but the key is taken from 1, because both are encoded as 1.
  const std::string nKey = keyOf("1");
  const std::string deepKey = keyOf("\"v\"");
  // The whole-input case expects the members as list, n, prompt, although the run input gives
  // prompt first: the encoder orders them. The case with a nodes reference keeps its sibling z and
  // collects nothing, yet 2.50 comes out as 2.5, because untouched refs are re-encoded as well.
  const Case cases[] = {
      {"sibling keys dropped", R"({"p":{"$ref":["run","input","prompt"],"x":1}})",
       R"({"p":{"$ref":["run","input",")" + promptKey + R"("]}})",
       R"({")" + promptKey + R"(":"a cat"})"},
      {"whole run input", R"({"all":{"$ref":["run","input"]}})",
       R"({"all":{"$ref":["run","input",")" + wholeKey + R"("]}})",
       R"({")" + wholeKey + R"(":{"list":[{"k":"v"}],"n":1,"prompt":"a cat"}})"},
      {"number as its double", R"({"n":{"$ref":["run","input","n"]}})",
       R"({"n":{"$ref":["run","input",")" + nKey + R"("]}})", R"({")" + nKey + R"(":1})"},
      {"list index path", R"({"d":[{"$ref":["run","input","list","0","k"]}]})",
       R"({"d":[{"$ref":["run","input",")" + deepKey + R"("]}]})", R"({")" + deepKey + R"(":"v"})"},
      {"other references kept", R"({"u":{"$ref":["nodes","a","output"],"z":2.50}})",
       R"({"u":{"$ref":["nodes","a","output"],"z":2.5}})", "{}"},
      {"no input refs", "", "{}", "{}"},
  };
  for (const Case& c : cases) {
    CompiledPlan plan = planOf({PlanNode("n1", "media.generate.image", c.refs)});
    Result<FrozenNativeGraph> got = FreezeNativeGraphInputs(plan, runInput);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // Has to stop the test on a mismatch, since the next line indexes the first node.
    ASSERT_EQ(got->Draft.Nodes.size(), 1u);
    EXPECT_EQ(got->Draft.Nodes[0].InputRefs.bytes, c.frozen) << c.name;
    EXPECT_EQ(got->Values, c.values) << c.name;
    EXPECT_EQ(got->NodeInputs.at("n1"), c.values) << c.name;
  }
}

// Three references lead to two values: a is 1 and b is 1.0, which share a key, and c is "x". The
// plan's map therefore has two entries.
TEST(FreezeNativeGraphInputsTest, SharedValuesAndPerNodeMaps) {
  const std::string runInput = R"({"a":1,"b":1.0,"c":"x"})";
  CompiledPlan plan =
      planOf({PlanNode("n1", "media.generate.image", R"({"v":{"$ref":["run","input","a"]}})"),
              PlanNode("n2", "media.generate.image",
                       R"({"v":{"$ref":["run","input","b"]},"w":{"$ref":["run","input","c"]}})")});
  Result<FrozenNativeGraph> got = FreezeNativeGraphInputs(plan, runInput);
  ASSERT_TRUE(got) << got.error().Text();
  const std::string one = keyOf("1"), x = keyOf("\"x\"");
  // The order of two digests cannot be read off the values, so the expected text is put together
  // by comparing the keys, as the frozen map lists them in ascending order.
  const std::string both = one < x ? "{\"" + one + "\":1,\"" + x + "\":\"x\"}"
                                   : "{\"" + x + "\":\"x\",\"" + one + "\":1}";
  EXPECT_EQ(got->Values, both);
  // n1 refers to a alone, so "x" must not appear in its map.
  EXPECT_EQ(got->NodeInputs.at("n1"), "{\"" + one + "\":1}");
  // n2 refers to both values, one of them already saved for n1. It must still be listed here,
  // because the node's map is filled separately from the plan's.
  EXPECT_EQ(got->NodeInputs.at("n2"), both);
}

// n2 has one read from the run input and one from the output of n1, so the test shows the first
// being frozen and the second being left out.
TEST(FreezeNativeGraphInputsTest, ReadsAndEdges) {
  CompiledPlanNode node = PlanNode("n2", "media.generate.image", "{}");
  WorkflowStateRead runRead;
  runRead.Source = "run_input";
  runRead.Key = "doc";
  runRead.Path = {"title"};
  // Neither key nor path, so freezing has to carry it over unchanged.
  runRead.ResourceMediaType = "image";
  node.Reads["prompt"] = runRead;
  WorkflowStateRead upstream;
  upstream.SourceNodeID = "n1";
  upstream.OutputKey = "result";
  node.Reads["resources"] = upstream;
  CompiledPlanEdge edge = PlanEdge("n1", "n2", "out", "in");
  // The condition is raw JSON and is expected to arrive byte for byte.
  edge.Condition = RawMessage("{\"eq\":1}");
  CompiledPlan plan = planOf({PlanNode("n1", "media.generate.image", "{}"), node}, {edge});
  Result<FrozenNativeGraph> got = FreezeNativeGraphInputs(plan, R"({"doc":{"title":"T"}})");
  ASSERT_TRUE(got) << got.error().Text();
  const GraphDraftNode& frozen = got->Draft.Nodes[1];
  // Only prompt is left; the read of n1's output does not reach the draft.
  ASSERT_EQ(frozen.Reads.size(), 1u);
  const WorkflowStateRead& read = frozen.Reads.at("prompt");
  // Key doc and path title select "T" from the run input, so the key becomes that of "T", and the
  // path must be empty for it to resolve against the frozen values.
  EXPECT_EQ(read.Key, keyOf("\"T\""));
  EXPECT_TRUE(read.Path.empty());
  EXPECT_EQ(read.Source, "run_input");
  EXPECT_EQ(read.ResourceMediaType, "image");
  // The input refs of n2 are {}, so this entry can only come from the frozen read.
  EXPECT_EQ(got->NodeInputs.at("n2"), "{\"" + keyOf("\"T\"") + "\":\"T\"}");
  ASSERT_EQ(got->Draft.Edges.size(), 1u);
  const GraphDraftEdge& draftEdge = got->Draft.Edges[0];
  // The plan edge's id is not carried over; ID here and IsDisabled below keep the defaults of
  // GraphDraftEdge.
  EXPECT_EQ(draftEdge.ID, "");
  EXPECT_EQ(draftEdge.Source, "n1");
  EXPECT_EQ(draftEdge.Target, "n2");
  EXPECT_EQ(draftEdge.SourceHandle, "out");
  EXPECT_EQ(draftEdge.TargetHandle, "in");
  EXPECT_EQ(draftEdge.Condition.bytes, "{\"eq\":1}");
  EXPECT_FALSE(draftEdge.IsDisabled);
}

TEST(FreezeNativeGraphInputsTest, Failures) {
  // Puts a 1 inside the given number of arrays under v: nested(2) is {"v":[[1]]}. The object is
  // level 0 and the first array level 1, so the 1 lies at depth + 1.
  auto nested = [](int depth) {
    return "{\"v\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string runInput;
    std::string refs;
    const char* field;     // nullptr: not an input validation error
    std::string expected;  // the expected text, when an input validation error
    bool invalid;          // matches ErrInvalid
  };
  // nested(64) puts the 1 at level 65, one past the walk's limit. nested(10001) and the cut-off
  // refs fail earlier, while the refs are decoded, and that error is passed on without a field. A
  // missing key is a selector failure: it brings its own public message and does not match
  // ErrInvalid.
  const Case cases[] = {
      {"missing key", R"({"a":1})", R"({"v":{"$ref":["run","input","zz"]}})", "input_refs",
       "referenced field zz is missing; supply it in run.input or select an existing producer "
       "output",
       false},
      {"one-element ref", R"({"a":1})", R"({"v":{"$ref":["run"]}})", "input_refs",
       std::string(kNativeWalkExpected), true},
      {"ref that is no list", R"({"a":1})", R"({"v":{"$ref":"run"}})", "input_refs",
       std::string(kNativeWalkExpected), true},
      {"number in the path", R"({"a":[1]})", R"({"v":{"$ref":["run","input",0]}})", "input_refs",
       std::string(kNativeWalkExpected), true},
      {"nesting 65", "{}", nested(64), "input_refs", std::string(kNativeWalkExpected), true},
      {"bad run input", "{", "{}", "execution_plan.input_refs",
       std::string(kNativeRunInputExpected), false},
      {"past the reader's depth cap", "{}", nested(10001), nullptr, "", false},
      {"invalid input refs", "{}", "{\"v\":", nullptr, "", false},
  };
  for (const Case& c : cases) {
    CompiledPlan plan = planOf({PlanNode("n1", "media.generate.image", c.refs)});
    Result<FrozenNativeGraph> got = FreezeNativeGraphInputs(plan, c.runInput);
    ASSERT_FALSE(got) << c.name;
    const InputValidationError* ive = inputError(got.error());
    if (c.field == nullptr) {
      // Errors from decoding a node's input refs are returned as they are, so no validation error
      // may be found in them.
      EXPECT_EQ(ive, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(ive, nullptr) << c.name << ": " << got.error().Text();
    EXPECT_EQ(ive->Field, c.field) << c.name;
    EXPECT_EQ(ive->Expected, c.expected) << c.name;
    // ErrInvalid lies below both the validation error and the node prefix, so this also checks
    // that the wrapping keeps the chain intact.
    EXPECT_EQ(got.error().Is(nativeprotocol::ErrInvalid), c.invalid) << c.name;
    if (std::string(c.field) == "input_refs") {
      EXPECT_EQ(ive->NodeID, "n1");
      // rfind from position 0 can match only at the start, so a result of 0 means the text begins
      // with the node's name.
      EXPECT_EQ(got.error().Text().rfind("node n1: ", 0), 0u) << got.error().Text();
    } else {
      // The run input belongs to no node, so the error must not name one.
      EXPECT_EQ(ive->NodeID, "");
    }
  }
  // Nesting of 64 levels below the input refs still freezes.
  CompiledPlan deep = planOf({PlanNode("n1", "media.generate.image", nested(63))});
  EXPECT_TRUE(FreezeNativeGraphInputs(deep, "{}"));
}

// The empty run input counts as {}, so parsing succeeds and the failure comes from resolving the
// read, whose name then appears in the field.
TEST(FreezeNativeGraphInputsTest, ReadFailureNamesTheRead) {
  CompiledPlanNode node = PlanNode("n1", "media.generate.image", "{}");
  WorkflowStateRead read;
  read.Source = "run_input";
  read.Key = "absent";
  node.Reads["prompt"] = read;
  Result<FrozenNativeGraph> got = FreezeNativeGraphInputs(planOf({node}), "");
  ASSERT_FALSE(got);
  const InputValidationError* ive = inputError(got.error());
  ASSERT_NE(ive, nullptr) << got.error().Text();
  EXPECT_EQ(ive->Field, "reads.prompt");
  // The selector failure has to remain reachable below the validation error that reports it.
  EXPECT_NE(got.error().As<ErrInputSelectorNotFound>(), nullptr);
}

// Freezes a plan, then freezes the outcome with the first run's Values as the run input. The
// content keys are top-level members there and select the same values, so keys, maps and draft
// must not change.
TEST(FreezeNativeGraphInputsTest, FrozenPlanIsAFixedPoint) {
  const std::string runInput = R"({"a":{"b":[1.0,"x"]},"c":0.10})";
  CompiledPlanNode node = PlanNode(
      "n1", "media.generate.image",
      R"({"p":{"$ref":["run","input","a","b"]},"q":[{"$ref":["run","input","c"],"drop":true}]})");
  WorkflowStateRead read;
  read.Source = "run_input";
  read.Key = "a";
  // Follows a, then b, then the list element "1", and so selects "x". Together with the two input
  // refs this gives three values: [1,"x"], 0.1 and "x".
  read.Path = {"b", "1"};
  node.Reads["prompt"] = read;
  Result<FrozenNativeGraph> first = FreezeNativeGraphInputs(planOf({node}), runInput);
  ASSERT_TRUE(first) << first.error().Text();
  CompiledPlanNode frozenNode =
      PlanNode("n1", "media.generate.image", first->Draft.Nodes[0].InputRefs.bytes);
  // PlanNode is given the frozen input refs only, so the frozen reads have to be set separately.
  frozenNode.Reads = first->Draft.Nodes[0].Reads;
  Result<FrozenNativeGraph> second = FreezeNativeGraphInputs(planOf({frozenNode}), first->Values);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Values, first->Values);
  EXPECT_EQ(second->NodeInputs, first->NodeInputs);
  EXPECT_EQ(second->Draft, first->Draft);
}

// The plan holds two attachments, a garment node, a preview and an ordinary node, in an order that
// lets the preview find the output it refers to.
TEST(NativeStaticResourceOutputsTest, Shapes) {
  // The id is a literal and no write named result is set here, so the media type falls back to
  // file.
  CompiledPlanNode attach = PlanNode("att", "workflow.resource.attach", R"({"resource_id":"r1"})");
  CompiledPlanNode typed = PlanNode("att2", "workflow.resource.attach",
                                    R"({"resource_id":{"$ref":["run","input","rid"]}})");
  // The declared type must win over the fallback, so the output of att2 says image.
  typed.Writes["result"] = WorkflowStateWrite{"resource", "image", JSONMap()};
  CompiledPlanNode garment = PlanNode(
      "gar", "media.generate.garment",
      R"({"selected_items":[{"resource_id":"g1","slot":"top"},{"resource_id":"g2","slot":"shoes"}]})");
  // Refers to the single resource that att2 produces, not to a collection. The expected output is
  // still a collection, with that resource as its one entry and its type image kept.
  CompiledPlanNode preview =
      PlanNode("pre", "media.resource.preview",
               R"({"resources":{"$ref":["nodes","att2","output","result"]}})");
  CompiledPlanNode image = PlanNode("img", "media.generate.image", R"({"prompt":"x"})");
  CompiledPlan plan = planOf({attach, typed, garment, preview, image});
  Context ctx;
  Result<NativeStaticOutputs> got = NativeStaticResourceOutputs(ctx, plan, R"({"rid":"r2"})");
  ASSERT_TRUE(got) << got.error().Text();
  // at() throws for an id without an output, so a missing node fails the test. The texts below
  // list members in the encoder's order, which is why kind and media_type come before resource_id.
  auto encoded = [&](const char* id) { return *EncodeGenericJSON(got->at(id)); };
  EXPECT_EQ(
      encoded("att"),
      R"({"resource_id":"r1","result":{"kind":"resource","media_type":"file","resource_id":"r1"}})");
  EXPECT_EQ(
      encoded("att2"),
      R"({"resource_id":"r2","result":{"kind":"resource","media_type":"image","resource_id":"r2"}})");
  // The slots top and shoes do not appear in the output, and both entries are typed image.
  EXPECT_EQ(
      encoded("gar"),
      R"({"result":{"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"g1"},{"media_type":"image","resource_id":"g2"}]}})");
  EXPECT_EQ(
      encoded("pre"),
      R"({"result":{"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"r2"}]}})");
  // An ordinary generation node is skipped and must not get an entry, not even an empty one.
  EXPECT_FALSE(got->contains("img"));
}

TEST(NativeStaticResourceOutputsTest, Failures) {
  struct Case {
    const char* name;
    const char* nodeInterface;
    const char* refs;
    std::string runInput;
    const char* field;  // nullptr: no failure, no output
    const char* expected;
    bool invalid;
  };
  // Each plan consists of n1 alone, so a reference to up cannot be rendered. For the garment node
  // that is an error, for the preview merely no output. The empty run input fails here, whereas
  // freezing reads it as {}. The id 7 gets the same message as an empty id, because the failed
  // read and the empty string are reported together.
  const Case cases[] = {
      {"empty run input", "workflow.resource.attach", R"({"resource_id":"r"})", "",
       "execution_plan.input_refs", "provide valid JSON run input", false},
      {"attach without id", "workflow.resource.attach", R"({"resource_id":""})", "{}",
       "input_refs.resource_id", "resource attachment requires a nonempty resource_id string",
       true},
      {"attach with a number", "workflow.resource.attach", R"({"resource_id":7})", "{}",
       "input_refs.resource_id", "resource attachment requires a nonempty resource_id string",
       true},
      {"garment without items", "media.generate.garment", R"({"selected_items":[]})", "{}",
       "input_refs.selected_items", "provide at least one selected garment item with resource_id",
       true},
      {"garment item without id", "media.generate.garment",
       R"({"selected_items":[{"resource_id":"","slot":"top"}]})", "{}",
       "input_refs.selected_items.resource_id",
       "every selected garment item requires a resource_id", true},
      {"garment not yet renderable", "media.generate.garment",
       R"({"selected_items":{"$ref":["nodes","up","output"]}})", "{}", "input_refs", nullptr,
       false},
      {"preview of an empty collection", "media.resource.preview",
       R"({"resources":{"kind":"resource_collection","resources":[]}})", "{}",
       "input_refs.resources", "preview requires a nonempty typed resource collection", true},
      {"preview not yet renderable", "media.resource.preview",
       R"({"resources":{"$ref":["nodes","up","output","result"]}})", "{}", nullptr, nullptr, false},
  };
  Context ctx;
  for (const Case& c : cases) {
    CompiledPlan plan = planOf({PlanNode("n1", c.nodeInterface, c.refs)});
    Result<NativeStaticOutputs> got = NativeStaticResourceOutputs(ctx, plan, c.runInput);
    if (c.field == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      // A preview passed over must leave no trace in the result.
      EXPECT_TRUE(got->empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    const InputValidationError* ive = inputError(got.error());
    ASSERT_NE(ive, nullptr) << c.name << ": " << got.error().Text();
    EXPECT_EQ(ive->Field, c.field) << c.name;
    // The selector's message is left unchecked where the table gives no text; the field is still
    // compared.
    if (c.expected != nullptr) {
      EXPECT_EQ(ive->Expected, c.expected) << c.name;
    }
    EXPECT_EQ(got.error().Is(nativeprotocol::ErrInvalid), c.invalid) << c.name;
  }
}

// The edges run att to pre to img, and from gen to both img and solo. img must therefore find att
// two steps up and pre one step up, while gen is upstream but has no static output and is left
// out.
TEST(NativeMemberDependencyInputsTest, UpstreamStaticOutputsOnly) {
  CompiledPlan plan =
      planOf({PlanNode("att", "workflow.resource.attach", R"({"resource_id":"r1"})"),
              PlanNode("pre", "media.resource.preview",
                       R"({"resources":{"$ref":["nodes","att","output","result"]}})"),
              PlanNode("gen", "media.generate.image", R"({"prompt":"x"})"),
              PlanNode("img", "media.generate.image", R"({"prompt":"y"})"),
              PlanNode("solo", "media.generate.image", R"({"prompt":"z"})")},
             {PlanEdge("att", "pre"), PlanEdge("pre", "img"), PlanEdge("gen", "img"),
              PlanEdge("gen", "solo")});
  Context ctx;
  Result<NativeStaticOutputs> known = NativeStaticResourceOutputs(ctx, plan, "{}");
  ASSERT_TRUE(known) << known.error().Text();
  std::optional<NativeDependencyInputs> img = NativeMemberDependencyInputs(plan, "img", *known);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->size(), 2u);
  // The recorded bytes are compared with the encoding of the known output, so the lookup may not
  // alter it on the way.
  EXPECT_EQ(img->at("att").bytes, *EncodeGenericJSON(known->at("att")));
  EXPECT_EQ(img->at("pre").bytes, *EncodeGenericJSON(known->at("pre")));
  // The only node above solo is gen, and with nothing recorded the result is nullopt, not an empty
  // map.
  EXPECT_FALSE(NativeMemberDependencyInputs(plan, "solo", *known).has_value());
  // att has a static output itself, but a node's own output is no dependency, and no edge leads
  // into it.
  EXPECT_FALSE(NativeMemberDependencyInputs(plan, "att", *known).has_value());
}

TEST(NativePinTest, Validity) {
  struct Case {
    const char* name;
    FrozenResourceRef pin;
    bool valid;
    const char* identity;
  };
  // The pins are filled by position: source URL, resource id, version id, object hash, OSS key.
  // Identity is checked for some invalid pins as well, because IdentityKey does not depend on
  // validity: without a URL and a resource id it is empty.
  const Case cases[] = {
      {"stored version", {"", "r1", "v1", "", "k/1"}, true, "r1"},
      {"stored with hash", {"", "r1", "v1", "sha", "k/1"}, true, "r1"},
      {"blank oss key", {"", "r1", "v1", "", "   "}, false, "r1"},
      {"no version", {"", "r1", "", "", "k"}, false, "r1"},
      {"no resource", {"", "", "v1", "", "k"}, false, ""},
      {"web address",
       {"https://cdn.example.com/a.png", "", "", "", ""},
       true,
       "url:https://cdn.example.com/a.png"},
      {"capital scheme",
       {"HTTP://cdn.example.com/a.png", "", "", "", ""},
       true,
       "url:HTTP://cdn.example.com/a.png"},
      {"user information", {"https://u:p@cdn.example.com/a.png", "", "", "", ""}, false, nullptr},
      {"other scheme", {"ftp://cdn.example.com/a.png", "", "", "", ""}, false, nullptr},
      {"no host", {"https:///a.png", "", "", "", ""}, false, nullptr},
      {"blank around", {" https://cdn.example.com/a.png", "", "", "", ""}, false, nullptr},
      {"web address with an id",
       {"https://cdn.example.com/a.png", "r1", "", "", ""},
       false,
       nullptr},
      {"web address with a hash",
       {"https://cdn.example.com/a.png", "", "", "h", ""},
       false,
       nullptr},
      {"not a URL", {"cdn.example.com/a.png", "", "", "", ""}, false, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validNativePin(c.pin), c.valid) << c.name;
    if (c.identity != nullptr) {
      EXPECT_EQ(c.pin.IdentityKey(), c.identity) << c.name;
    }
  }
  // The missing source URL leaves no member behind, while the empty hash is written as an empty
  // string.
  FrozenResourceRef stored{"", "r1", "v1", "", "k"};
  EXPECT_EQ(*json::Marshal(stored),
            R"({"resource_id":"r1","version_id":"v1","object_hash":"","oss_key":"k"})");
  // The reverse case: source_url comes first, and the four empty fields are still written.
  FrozenResourceRef web{"https://x.example/a", "", "", "", ""};
  EXPECT_EQ(
      *json::Marshal(web),
      R"({"source_url":"https://x.example/a","resource_id":"","version_id":"","object_hash":"","oss_key":""})");
}

// A read with sources is judged by them alone, through further levels too: nestedRun sets no
// Source on itself or on its one source and is still accepted, because the reads at the bottom
// draw on the run input.
TEST(NativeReadUsesOnlyRunInputTest, Table) {
  WorkflowStateRead run;
  run.Source = "run_input";
  WorkflowStateRead node;
  node.SourceNodeID = "a";
  WorkflowStateRead allRun;
  allRun.Sources = {run, run};
  WorkflowStateRead mixed;
  mixed.Source = "run_input";  // not looked at when there are sources
  mixed.Sources = {run, node};
  WorkflowStateRead nestedRun;
  nestedRun.Sources = {allRun};
  EXPECT_TRUE(nativeReadUsesOnlyRunInput(run));
  EXPECT_FALSE(nativeReadUsesOnlyRunInput(node));
  EXPECT_TRUE(nativeReadUsesOnlyRunInput(allRun));
  EXPECT_FALSE(nativeReadUsesOnlyRunInput(mixed));
  EXPECT_TRUE(nativeReadUsesOnlyRunInput(nestedRun));
}

}  // namespace
}  // namespace zelnor::workflow
