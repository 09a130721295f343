/*
 * Exercises the graph compiler from outside through CompileGraphDraft and stage by stage through
 * the internal helpers. End-to-end tests mostly write a draft as JSON text, compile it under one
 * fixed option and compare the plan order, the encoded bytes, the checksum or the exact error. Two
 * results are checked against an independent path: the sort against a slow reference sort, and
 * mention routing against the same stages called one after another. Generated, malformed and very
 * deep drafts follow, then stored fixtures whose plan bytes and checksums must be reproduced
 * exactly.
 */
#include "zelnor/workflow/compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/compile_testing.h"
#include "zelnor/workflow/compiler_internal.h"
#include "zelnor/workflow/edge_bindings.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/prompt_inputs.h"

namespace zelnor::workflow {
namespace {

using testsupport::DraftEdgeJSON;
using testsupport::DraftFromJSON;
using testsupport::DraftJSON;
using testsupport::DraftNodeJSON;

// The workflow id and version both enter the checksum, and the fixture test compiles with this
// option. Changing either value would make the stored fixture checksums stop matching.
const CompileOption kCompileTestOption{"wf-1", 1};

// Parses and compiles in one step. A parse failure is returned as an error but also marks the test
// failed, so a case that expects a refusal cannot pass merely because its JSON was unreadable.
// EXPECT is needed here because ASSERT works only in functions that return void.
Result<CompileResult> compileText(const std::string& text,
                                  const CompileOption& option = kCompileTestOption) {
  auto draft = DraftFromJSON(text);
  EXPECT_TRUE(draft) << text;
  if (!draft) return Fail(draft.error());
  return CompileGraphDraft(&*draft, &option);
}

std::vector<std::string> compiledOrder(const CompiledPlan& plan) {
  std::vector<std::string> ids;
  for (const CompiledPlanNode& node : plan.Nodes) ids.push_back(node.NodeID);
  return ids;
}

// What a refused draft must report; an empty field means a plain error (no validation record).
struct CompileFailure {
  // Compared with the whole error text, not a part of it. One group of cases leaves it empty to
  // say that the text is not compared, and InvalidDrafts handles those itself.
  std::string message;
  // Empty for a fault of the draft as a whole, such as a cycle; the public message then starts
  // with "Input" and not with a node name.
  std::string nodeID;
  // Decides which kind of error is expected: when it is empty, the error must carry no
  // InputValidationError at all, as for a missing option.
  std::string field;
  std::string expected;
};

// Checks the text, the validation record and the public message of a refusal. A failed ASSERT
// leaves only this function, so a caller looping over cases goes on to the next one, and `name` in
// each message tells which case failed.
void expectCompileFailure(const Result<CompileResult>& got, const CompileFailure& want,
                          const std::string& name) {
  ASSERT_FALSE(got) << name;
  EXPECT_EQ(got.error().Text(), want.message) << name;
  const InputValidationError* record = got.error().As<InputValidationError>();
  if (want.field.empty()) {
    EXPECT_EQ(record, nullptr) << name;
    return;
  }
  ASSERT_NE(record, nullptr) << name;
  EXPECT_EQ(record->NodeID, want.nodeID) << name;
  EXPECT_EQ(record->Field, want.field) << name;
  EXPECT_EQ(record->Expected, want.expected) << name;
  // Rebuilds the public text from the expected parts. For node "b" and field "edges.condition" it
  // reads: Node "b" field edges.condition: followed by the expected text. The id and the field
  // both pass through SafeValidationIdentifier, so the comparison holds for ids with unusual
  // characters too.
  std::string publicMessage =
      want.nodeID.empty() ? "Input" : "Node \"" + SafeValidationIdentifier(want.nodeID) + "\"";
  publicMessage += " field " + SafeValidationIdentifier(want.field) + ": " + want.expected;
  // A record that also names a source node is left out of this comparison, since the text built
  // above has no place for a second node.
  if (record->SourceNodeID.empty()) {
    EXPECT_EQ(record->PublicMessage(), publicMessage) << name;
  }
}

// Cases combine two faults to pin the order of the guards: with both pointers null the draft is
// reported, and with a null option on a draft without nodes the option is reported. The nodes are
// looked at only after the option has passed.
TEST(CompileGraphDraftTest, Guards) {
  const GraphDraft invalid;  // no nodes
  // The option cases use this complete draft, so the option is the only thing left to refuse.
  auto valid = DraftFromJSON(DraftJSON({DraftNodeJSON("a", "")}));
  ASSERT_TRUE(valid);
  const CompileOption noWorkflow{"", 1}, zero{"wf", 0}, negative{"wf", -3};
  struct Case {
    std::string name;
    const GraphDraft* draft;
    const CompileOption* option;
    CompileFailure want;
  };
  const Case cases[] = {
      {"missing draft before missing option",
       nullptr,
       nullptr,
       {"compile graph draft: draft is required", "", "graph_draft", "provide a graph draft"}},
      {"missing option on an invalid draft",
       &invalid,
       nullptr,
       {"compile graph draft: option is required"}},
      {"empty workflow id", &*valid, &noWorkflow, {"compile graph draft: workflow id is required"}},
      {"version 0", &*valid, &zero, {"compile graph draft: version must be positive"}},
      {"negative version", &*valid, &negative, {"compile graph draft: version must be positive"}},
      {"no nodes",
       &invalid,
       &kCompileTestOption,
       {"compile graph draft: at least one node is required", "", "graph_draft.nodes",
        "at least one node is required"}},
  };
  // CompileGraphDraft is called directly because compileText always passes two real objects and
  // could not hand over a null pointer.
  for (const Case& c : cases)
    expectCompileFailure(CompileGraphDraft(c.draft, c.option), c.want, c.name);
}

// Each case gives a draft and the exact refusal it must cause. Where a draft could be refused in
// several ways, the expected record also fixes which stage reports first and which key or node it
// names.
TEST(CompileGraphDraftTest, InvalidDrafts) {
  // This interface has a closed input schema, which the cases on unsupported input refs and read
  // keys depend on. On an open schema or a blank interface the same keys would be let through.
  const std::string image = "media.generate.image";
  // Holds only keys the image schema declares, so a draft built on it gets past the input-ref
  // check and reaches the read and edge checks that the case is about.
  const std::string imageRefs = R"({"model":"m","prompt":"p"})";
  // Starts with a space because the cases put "edge source" or "edge target" in front of it.
  const std::string edgeExpected =
      " node is missing; include it in graph_draft.nodes or remove the edge";
  const std::string acyclic =
      "graph must be acyclic; remove a dependency edge that closes the cycle";
  // One text serves input refs, policies and edge conditions: these raw JSON members go through
  // the same rule, and only the field name differs.
  const std::string rawExpected =
      "must be valid UTF-8 JSON without \\u0000 or unpaired surrogate escapes";
  // The field is the edge list even when the cycle does not come from an authored edge: a node
  // whose prompt_inputs refer to its own output is refused with this same record, although that
  // draft has no edges.
  const CompileFailure cycle{"compile graph draft: graph must be acyclic", "", "graph_draft.edges",
                             acyclic};
  struct Case {
    std::string name;
    std::string draft;
    CompileFailure want;
  };
  const Case cases[] = {
      {"row 1: empty id",
       DraftJSON({DraftNodeJSON("", "")}),
       {"compile graph draft: node id is required", "", "graph_draft.nodes.id",
        "each node requires a nonempty unique id"}},
      {"row 2: repeated id",
       DraftJSON({DraftNodeJSON("a", ""), DraftNodeJSON("a", image, imageRefs)}),
       {"compile graph draft: duplicate node id \"a\"", "a", "id",
        "duplicate node id; each node id must be unique"}},
      {"row 3: empty type",
       DraftJSON({R"({"id":"a","node_type":""})"}),
       {"compile graph draft: node \"a\" type is required", "a", "node_type",
        "node_type is required"}},
      {"row 4: agent without interface",
       DraftJSON({R"({"id":"a","node_type":"agent"})"}),
       {"compile graph draft: agent node \"a\" node_interface is required", "a", "node_interface",
        "agent nodes require a registered node_interface"}},
      {"row 5: negative timeout",
       DraftJSON({DraftNodeJSON("a", "", "", R"("timeout_seconds":-1)")}),
       {"compile graph draft: node \"a\" timeout_seconds must be >= 0", "a", "timeout_seconds",
        "must be >= 0"}},
      {"a number beyond double range names its member",
       DraftJSON({DraftNodeJSON("a", image, R"({"model":"m","prompt":"p","duration":1e400})")}),
       {"compile graph draft: node \"a\" prompt_inputs decode failed: json: cannot unmarshal "
        "number 1e400 into Go value of type float64",
        "a", "input_refs.duration", "must be a number within double-precision range"}},
      {"a number beyond double range deeper down",
       DraftJSON({DraftNodeJSON(
           "a", image,
           R"({"model":"m","prompt":"p","prompt_inputs":[{"node_id":"b","w":[1,-2e308]}]})")}),
       {"compile graph draft: node \"a\" prompt_inputs decode failed: json: cannot unmarshal "
        "number -2e308 into Go value of type float64",
        "a", "input_refs.prompt_inputs.0.w.1", "must be a number within double-precision range"}},
      {"a NUL in an id",
       DraftJSON({DraftNodeJSON(R"(a\u0000)", "")}),
       {"compile graph draft: node \"a\\x00\" id contains a NUL character", std::string("a\0", 2),
        "id", "text must not contain NUL characters"}},
      {"a NUL escape in input refs",
       DraftJSON({DraftNodeJSON("a", "", R"({"p":"\\\u0000"})")}),
       {"compile graph draft: node \"a\" input_refs must be valid UTF-8 without \\u0000 or "
        "unpaired surrogate escapes",
        "a", "input_refs", rawExpected}},
      {"an escaped backslash before u0000 is no NUL",
       DraftJSON({DraftNodeJSON("b", ""),
                  DraftNodeJSON("a", "", R"({"p":"\\u0000"})", R"("policy":"\u0000")")}),
       {"compile graph draft: node \"a\" policy must be valid UTF-8 without \\u0000 or unpaired "
        "surrogate escapes",
        "a", "policy", rawExpected}},
      {"an unpaired surrogate escape in input refs",
       DraftJSON({DraftNodeJSON("a", "", R"({"p":"\ud83d\ude00\udc00"})")}),
       {"compile graph draft: node \"a\" input_refs must be valid UTF-8 without \\u0000 or "
        "unpaired surrogate escapes",
        "a", "input_refs", rawExpected}},
      {"bytes that are not UTF-8 in a condition",
       DraftJSON({DraftNodeJSON("a", ""), DraftNodeJSON("b", "")},
                 {DraftEdgeJSON("a", "b", "\"condition\":\"\xff\"")}),
       {"compile graph draft: edge a -> b edges.condition must be valid UTF-8 without \\u0000 or "
        "unpaired surrogate escapes",
        "b", "edges.condition", rawExpected}},
      {"edge without source",
       DraftJSON({DraftNodeJSON("a", "")}, {DraftEdgeJSON("", "a")}),
       {"compile graph draft: edge source and target are required", "", "graph_draft.edges",
        "each active edge requires source and target node ids"}},
      {"dangling source",
       DraftJSON({DraftNodeJSON("a", "")}, {DraftEdgeJSON("x", "a")}),
       {"compile graph draft: edge source \"x\" not found", "x", "edges.source",
        "edge source" + edgeExpected}},
      {"dangling target",
       DraftJSON({DraftNodeJSON("a", "")}, {DraftEdgeJSON("a", "y\\\"z")}),
       {"compile graph draft: edge target \"y\\\"z\" not found", "y\"z", "edges.target",
        "edge target" + edgeExpected}},
      {"self loop", DraftJSON({DraftNodeJSON("a", "")}, {DraftEdgeJSON("a", "a")}), cycle},
      {"two-node cycle",
       DraftJSON({DraftNodeJSON("a", ""), DraftNodeJSON("b", "")},
                 {DraftEdgeJSON("a", "b"), DraftEdgeJSON("b", "a")}),
       cycle},
      {"long cycle",
       DraftJSON({DraftNodeJSON("a", ""), DraftNodeJSON("b", ""), DraftNodeJSON("c", ""),
                  DraftNodeJSON("d", ""), DraftNodeJSON("e", "")},
                 {DraftEdgeJSON("a", "b"), DraftEdgeJSON("b", "c"), DraftEdgeJSON("c", "d"),
                  DraftEdgeJSON("d", "e"), DraftEdgeJSON("e", "a")}),
       cycle},
      {"prompt_inputs selecting the node itself",
       DraftJSON({DraftNodeJSON(
           "a", image,
           R"({"model":"m","prompt":"p","prompt_inputs":[{"content":{"$ref":["nodes","a","output","result"]}}]})")}),
       cycle},
      {"prompt_inputs selecting a missing node",
       DraftJSON({DraftNodeJSON(
           "a", image,
           R"({"model":"m","prompt":"p","prompt_inputs":[{"content":{"$ref":["nodes","zz","output","result"]}}]})")}),
       {"compile graph draft: node \"a\" prompt_inputs references missing node \"zz\"", "a",
        "input_refs.prompt_inputs",
        "referenced producer is missing; include it in graph_draft.nodes or use run.input for "
        "external inputs"}},
      {"deprecated keys, sorted",
       DraftJSON(
           {DraftNodeJSON("a", image, R"({"videos":[],"model":"m","images":["r"],"prompt":"p"})")}),
       {"compile graph draft: node \"a\" input_refs use deprecated media resource keys [images "
        "videos]; use resources instead",
        "a", "input_refs.images",
        "deprecated media resource field; use a typed resources collection instead"}},
      {"unsupported keys on a closed schema",
       DraftJSON(
           {DraftNodeJSON("a", image, R"({"zeta":1,"model":"m","alpha":2,"canvas_id":"c"})")}),
       {"compile graph draft: node \"a\" input_refs contain unsupported keys [alpha zeta] for "
        "media.generate.image",
        "a", "input_refs.alpha", "unsupported field; remove it and use declared input fields"}},
      {"authored node read",
       DraftJSON(
           {DraftNodeJSON("a", ""),
            DraftNodeJSON(
                "b", image, imageRefs,
                R"("reads":{"prompt":{"source":"node","source_node_id":"a","output_key":"result"}})")}),
       {"compile graph draft: node \"b\" read \"prompt\" must be derived from an edge, not "
        "authored "
        "directly",
        "b", "reads.prompt",
        "node-to-node reads must be derived from an edge, not authored directly"}},
      {"unsupported read source",
       DraftJSON({DraftNodeJSON("a", image, imageRefs,
                                R"("reads":{"prompt":{"source":"env","key":"k"}})")}),
       {"compile graph draft: node \"a\" read \"prompt\" has unsupported source \"env\"", "a",
        "reads.prompt.source", "authored reads must use source=run_input"}},
      {"unsupported read key on a closed schema",
       DraftJSON({DraftNodeJSON(
           "a", image, imageRefs,
           R"("reads":{"zz":{"source":"run_input","key":"k"},"b":{"source":"run_input","key":"k"}})")}),
       {"compile graph draft: node \"a\" reads contain unsupported input keys [b zz] for "
        "media.generate.image",
        "a", "reads.b", "unsupported input key; bind a declared node input"}},
      // The authored sources of a collection the edges extend are still checked.
      {"authored resources read without key beside an edge's",
       DraftJSON({DraftNodeJSON("a", image, imageRefs),
                  DraftNodeJSON("b", image, imageRefs,
                                R"("reads":{"resources":{"source":"run_input"}})")},
                 {DraftEdgeJSON("a", "b")}),
       {"compile graph draft: node \"b\" read \"resources\" requires key for run_input source", "b",
        "reads.resources.key", "a nonempty key is required for source=run_input"}},
      {"authored resources source without key before an edge's",
       DraftJSON(
           {DraftNodeJSON("a", image, imageRefs),
            DraftNodeJSON(
                "b", image, imageRefs,
                R"("reads":{"resources":{"sources":[{"source":"run_input","key":"k"},{"source":"run_input"}]}})")},
           {DraftEdgeJSON("a", "b")}),
       {"compile graph draft: node \"b\" read \"resources\" requires key for run_input source", "b",
        "reads.resources.key", "a nonempty key is required for source=run_input"}},
      {"unknown handle",
       DraftJSON({DraftNodeJSON("a", image, imageRefs),
                  DraftNodeJSON("b", "media.generate.video", R"({"model":"m"})")},
                 {DraftEdgeJSON("a", "b", R"("targetHandle":"bogus")")}),
       {"compile graph draft: edge a -> b references unknown target handle \"bogus\"", "b",
        "edges.targetHandle",
        "unknown target handle; choose an input declared by this target node"}},
      {"media type mismatch",
       DraftJSON({DraftNodeJSON("a", "media.generate.audio", R"({"model":"m","prompt":"p"})"),
                  DraftNodeJSON("b", "media.resource.preview")},
                 {DraftEdgeJSON("a", "b")}),
       {"", "b", "resources.media_type", ""}},
      {"singular input fed twice",
       DraftJSON({DraftNodeJSON("a", image, imageRefs), DraftNodeJSON("b", image, imageRefs),
                  DraftNodeJSON("v", "media.generate.video", R"({"model":"m"})")},
                 {DraftEdgeJSON("a", "v", R"("targetHandle":"tail_image")"),
                  DraftEdgeJSON("b", "v", R"("targetHandle":"tail_image")")}),
       {"compile graph draft: node \"v\" receives multiple upstream values for singular input "
        "\"tail_image\"",
        "v", "input_refs.tail_image",
        "singular input receives multiple upstream values; keep exactly one source"}},
  };
  for (const Case& c : cases) {
    auto got = compileText(c.draft);
    // An empty message marks a case that checks only the node and the field. It must be caught
    // before expectCompileFailure, which would compare the error with the empty text and fail.
    if (c.want.message.empty()) {  // texts owned by the binding checks: the record only
      // Unlike the ASSERTs inside expectCompileFailure, this one stands in the test body, so a
      // failure here ends the whole test and skips the remaining cases.
      ASSERT_FALSE(got) << c.name;
      const InputValidationError* record = got.error().As<InputValidationError>();
      ASSERT_NE(record, nullptr) << c.name;
      EXPECT_EQ(record->NodeID, c.want.nodeID) << c.name;
      EXPECT_EQ(record->Field, c.want.field) << c.name;
      continue;
    }
    expectCompileFailure(got, c.want, c.name);
  }
}

// Fixes the tie-break on three nodes written A, B, C. With the edge C to A, the nodes B and C are
// ready at the start and A is not; B is taken first by draft position, then C, which frees A,
// giving B, C, A.
TEST(CompileGraphDraftTest, Order) {
  const std::vector<std::string> abc = {DraftNodeJSON("A", ""), DraftNodeJSON("B", ""),
                                        DraftNodeJSON("C", "")};
  struct Case {
    std::string name;
    std::vector<std::string> edges;
    std::vector<std::string> order;
    // Expected successors by node id; a node that is not listed must have none. They follow the
    // order of the edges, not of the plan: edges A to C and A to B give C, B for A although B is
    // placed before C.
    std::map<std::string, std::vector<std::string>> next;
    // Counts active edges, duplicates included. Two edges from A to B with different handles stay
    // two plan edges but give A a single successor, while a disabled edge is not counted and its
    // unknown source is not refused.
    size_t planEdges;
  };
  const Case cases[] = {
      {"A to B", {DraftEdgeJSON("A", "B")}, {"A", "B", "C"}, {{"A", {"B"}}}, 1},
      {"C to A", {DraftEdgeJSON("C", "A")}, {"B", "C", "A"}, {{"C", {"A"}}}, 1},
      {"no edges", {}, {"A", "B", "C"}, {}, 0},
      {"two edges A to B",
       {DraftEdgeJSON("A", "B", R"("targetHandle":"x")"),
        DraftEdgeJSON("A", "B", R"("targetHandle":"y")")},
       {"A", "B", "C"},
       {{"A", {"B"}}},
       2},
      {"a disabled dangling edge is ignored",
       {DraftEdgeJSON("ghost", "A", R"("is_disabled":true)"), DraftEdgeJSON("B", "A")},
       {"B", "A", "C"},
       {{"B", {"A"}}},
       1},
      {"successors in edge order",
       {DraftEdgeJSON("A", "C"), DraftEdgeJSON("A", "B")},
       {"A", "B", "C"},
       {{"A", {"C", "B"}}},
       2},
  };
  for (const Case& c : cases) {
    auto got = compileText(DraftJSON(abc, c.edges));
    // gtest evaluates the streamed text only when the assertion fails, so error() is not called on
    // a result that holds a plan.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(compiledOrder(got->Plan), c.order) << c.name;
    for (const CompiledPlanNode& node : got->Plan.Nodes) {
      auto it = c.next.find(node.NodeID);
      EXPECT_EQ(node.AllowedNextNodes, it == c.next.end() ? std::vector<std::string>{} : it->second)
          << c.name << " " << node.NodeID;
    }
    // The size alone cannot tell a missing edge list from an empty one, so the next check asks for
    // the list to be set exactly when there are edges.
    EXPECT_EQ(got->Plan.Edges ? got->Plan.Edges->size() : 0, c.planEdges) << c.name;
    EXPECT_EQ(got->Plan.Edges.has_value(), c.planEdges > 0) << c.name;
  }
}

TEST(CompileGraphDraftTest, OneNodePlanWritesNullEdges) {
  auto got = compileText(DraftJSON({DraftNodeJSON("a", "")}));
  ASSERT_TRUE(got) << got.error().Text();
  // The unset edge list must appear in the bytes as null and not as []. The checksum is taken over
  // these bytes, so the two spellings would give different checksums.
  const std::string bytes = EncodeCompiledPlan(got->Plan).value();
  EXPECT_NE(bytes.find(R"("edges":null)"), std::string::npos) << bytes;
  // Looks for a list whose first item is a string, so the check fails only on a list that names a
  // successor and does not care how an empty one is written.
  EXPECT_EQ(bytes.find("allowed_next_nodes\":[\""), std::string::npos) << bytes;
  EXPECT_EQ(got->Plan.SchemaVersion, 1);
}

// Compiling the same draft twice must give the same bytes and checksum, while changing only the id
// or only the version must change the checksum.
TEST(CompileGraphDraftTest, ChecksumFollowsTheOption) {
  const std::string draft =
      DraftJSON({DraftNodeJSON("A", ""), DraftNodeJSON("B", "")}, {DraftEdgeJSON("A", "B")});
  auto first = compileText(draft);
  auto again = compileText(draft);
  auto otherID = compileText(draft, {"wf-2", 1});
  auto otherVersion = compileText(draft, {"wf-1", 2});
  ASSERT_TRUE(first && again && otherID && otherVersion);
  EXPECT_EQ(first->Checksum, again->Checksum);
  EXPECT_EQ(EncodeCompiledPlan(first->Plan).value(), EncodeCompiledPlan(again->Plan).value());
  EXPECT_NE(first->Checksum, otherID->Checksum);
  EXPECT_NE(first->Checksum, otherVersion->Checksum);
  // Compares the two variants with each other as well, so an encoding in which a changed id and a
  // changed version had the same effect would be noticed.
  EXPECT_NE(otherID->Checksum, otherVersion->Checksum);
}

// Within a compilation, mention routing writes a routed node's input refs straight from its
// decoded object and the later stages take the added ids on the side; the plan holds what the
// stages give one after another through their standalone forms (each decoding input refs itself):
// entries into a null, absent or authored list, members before and after "prompt_inputs", a
// mention and a routed text producer on one node, a mention of a node already listed.
TEST(CompileGraphDraftTest, MentionsWithinACompilationMatchTheStagesAlone) {
  // W has more incoming edges than a list searched in place (its pairs go to a table), S a
  // repeated pair; both mention some producers, W also one it has no edge from.
  std::vector<std::string> wide,
      wideEdges = {DraftEdgeJSON("A", "S"), DraftEdgeJSON("X", "S"), DraftEdgeJSON("A", "S")};
  // Gives W twenty incoming edges, one from each of P0 to P19, although its prompt mentions just
  // three of them. The others are there to make the list of pairs long.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "P" + std::to_string(i);
    wide.push_back(DraftNodeJSON(id, "media.generate.image", R"j({"prompt":"p"})j"));
    wideEdges.push_back(DraftEdgeJSON(id, "W"));
  }
  // Mentions P3 twice and A without an edge from it, so one prompt covers both a repeated mention
  // and a mention that must not become an input.
  wide.push_back(DraftNodeJSON("W", "media.generate.image",
                               R"j({"prompt":"@[a](P3) @[b](P17) @[c](P0) @[d](A) @[e](P3)"})j"));
  wide.push_back(DraftNodeJSON("S", "media.generate.image", R"j({"prompt":"@[A](A) @[X](X)"})j"));
  std::vector<std::string> draftNodes = {
      DraftNodeJSON("A", "media.generate.image", R"j({"prompt":"a"})j"),
      DraftNodeJSON("X", "media.generate.text", R"j({"prompt":"words"})j"),
      DraftNodeJSON(
          "T1", "media.generate.image",
          R"j({"resolution":"1k","prompt":"see @[A](A) and @[ X ](X)","prompt_inputs":null,"aspect_ratio":"1:1"})j"),
      DraftNodeJSON(
          "T2", "media.generate.image",
          R"j({"prompt":"see @[](A) @[A](A)","duration_float":1.50,"model":"m<1>","voice_id":"v"})j"),
      DraftNodeJSON(
          "T3", "media.generate.image",
          R"j({"prompt":"@[A](A)","prompt_inputs":[{"node_id":"X","label":"x","content":{"$ref":["nodes","X","output","result"]}}]})j"),
      DraftNodeJSON("T4", "media.generate.video",
                    R"j({"prompt":"@[shot](A) \u2028 x","model":"m"})j"),
      DraftNodeJSON("T5", "media.generate.image", R"j({"prompt":"@[A](A)"})j")};
  std::vector<std::string> draftEdges = {
      DraftEdgeJSON("A", "T1"),
      DraftEdgeJSON("X", "T1"),
      DraftEdgeJSON("A", "T2"),
      DraftEdgeJSON("X", "T2"),
      DraftEdgeJSON("A", "T3"),
      DraftEdgeJSON("X", "T3"),
      DraftEdgeJSON("A", "T4", R"j("targetHandle":"resources")j"),
      DraftEdgeJSON("X", "T5"),
      DraftEdgeJSON("A", "T5")};
  // The wide nodes and edges are added after the T nodes, so a single compilation handles short
  // and long lists of incoming edges side by side.
  draftNodes.insert(draftNodes.end(), wide.begin(), wide.end());
  draftEdges.insert(draftEdges.end(), wideEdges.begin(), wideEdges.end());
  const std::string text = DraftJSON(draftNodes, draftEdges);
  auto got = compileText(text);
  ASSERT_TRUE(got) << got.error().Text();
  // The routed refs are hashed as written, the others checked and compacted: the same bytes.
  EXPECT_EQ(got->Checksum, PlanChecksum(&got->Plan).value());

  // The text is parsed again because compileText keeps its draft to itself. From here the stages
  // run by hand, each working on the nodes the one before it left behind.
  auto draft = DraftFromJSON(text);
  ASSERT_TRUE(draft);
  const NodeSpecRegistry& registry = defaultCompileNodeSpecRegistry();
  auto normalized = normalizeNodes(draft->Nodes, &registry);
  ASSERT_TRUE(normalized) << normalized.error().Text();
  // Only the node list is moved out; the id index stays in `normalized` and is still needed to
  // check the edge endpoints below.
  std::vector<CompiledPlanNode> nodes = std::move(normalized->Nodes);
  ASSERT_TRUE(DeriveWritesFromNodeContracts(nodes, &registry));
  auto active = normalizeEdges(draft->Edges, normalized->Index);
  ASSERT_TRUE(active);
  // The order matters: mentions are routed over the active edges first, the dependency edges are
  // then derived from the nodes as routing left them, and the reads come last, from the extended
  // edge list and not from the active one.
  ASSERT_TRUE(DerivePromptInputsFromMentions(nodes, *active, &registry));
  auto edges = DerivePromptInputDependencyEdges(nodes, *active, promptInputDependencyPairSet());
  ASSERT_TRUE(edges);
  ASSERT_TRUE(DeriveReadsFromEdges(nodes, *edges, &registry));
  ASSERT_EQ(got->Plan.Nodes.size(), nodes.size());
  for (const CompiledPlanNode& want : nodes) {
    SCOPED_TRACE(want.NodeID);
    // The hand-run nodes are still in draft order while the plan has been sorted, so they are
    // paired by id and not by position.
    auto compiled =
        std::find_if(got->Plan.Nodes.begin(), got->Plan.Nodes.end(),
                     [&](const CompiledPlanNode& n) { return n.NodeID == want.NodeID; });
    ASSERT_NE(compiled, got->Plan.Nodes.end());
    // Compares raw bytes, so a different member order or number spelling between the two ways of
    // writing the refs fails here even when the JSON means the same.
    EXPECT_EQ(compiled->InputRefs.bytes, want.InputRefs.bytes);
    EXPECT_EQ(compiled->Reads, want.Reads);
  }
  ASSERT_TRUE(got->Plan.Edges.has_value());
  // Covers the order of the edges and the added dependency edges as well, since the whole lists
  // are compared.
  EXPECT_EQ(*got->Plan.Edges, *edges);
  // W gained its connected mentions, once each, and nothing for A.
  const std::string& w =
      std::find_if(got->Plan.Nodes.begin(), got->Plan.Nodes.end(), [](const CompiledPlanNode& n) {
        return n.NodeID == "W";
      })->InputRefs.bytes;
  for (const char* id : {"P3", "P17", "P0"}) {
    const std::string entry = std::string(R"("node_id":")") + id + "\"";
    // The first and the last place found are equal when the entry occurs once, but also when it is
    // missing and both searches return npos. The next check rules out the second case.
    EXPECT_EQ(w.find(entry), w.rfind(entry)) << id;
    EXPECT_NE(w.find(entry), std::string::npos) << id;
  }
  // W mentions A but has no edge from it, and a mention without a connection must not add an
  // input.
  EXPECT_EQ(w.find(R"("node_id":"A")"), std::string::npos);
  // T2 gained the mention of A, then the routed text producer X, in that order.
  const std::string& t2 =
      std::find_if(got->Plan.Nodes.begin(), got->Plan.Nodes.end(), [](const CompiledPlanNode& n) {
        return n.NodeID == "T2";
      })->InputRefs.bytes;
  // Shows what re-encoding does: members sorted, 1.50 written as 1.5, and the angle brackets of
  // the model name written as escapes. The two mentions of A give one entry, and X has an entry
  // though the prompt never mentions it, because an edge connects it.
  EXPECT_EQ(
      t2,
      R"j({"duration_float":1.5,"model":"m\u003c1\u003e","prompt":"see @[](A) @[A](A)","prompt_inputs":[)j"
      R"j({"content":{"$ref":["nodes","A","output","result"]},"label":"A","node_id":"A"},)j"
      R"j({"content":{"$ref":["nodes","X","output","result"]},"label":"X","node_id":"X"}],"voice_id":"v"})j");
}

// ---- normalisation steps ------------------------------------------------------------------------

TEST(NormalizeNodesTest, InputRefs) {
  struct Case {
    std::string name, iface, refs, want;
  };
  const std::string image = "media.generate.image";
  // Only an edit causes re-encoding. Dropping canvas_id and threadId rewrites the object sorted
  // and compact, whereas refs with nothing to change keep their spaces and even the spelling 5.0,
  // which is a whole number and so stays in `duration`. With 4.5 beside a duration_float of 7, the
  // 4.5 is dropped. A duration given as text is not moved, and refs that are not an object or not
  // even JSON pass through untouched.
  const Case cases[] = {
      {"runtime keys dropped and members sorted", image,
       R"({ "prompt" : "p", "canvas_id":"c", "model":"m", "threadId": 1 })",
       R"({"model":"m","prompt":"p"})"},
      {"unchanged refs keep their bytes", image,
       R"({ "prompt" : "p",  "model":"m" , "duration": 5.0 })",
       R"({ "prompt" : "p",  "model":"m" , "duration": 5.0 })"},
      {"fractional duration", image, R"({"duration":4.5,"model":"m"})",
       R"({"duration_float":4.5,"model":"m"})"},
      {"an existing duration_float wins", image,
       R"({"duration":4.5,"duration_float":7,"model":"m"})", R"({"duration_float":7,"model":"m"})"},
      {"duration outside media generation", "workflow.solution.start", R"({"duration":4.5})",
       R"({"duration":4.5})"},
      {"a text duration", image, R"({"duration":"4.5"})", R"({"duration":"4.5"})"},
      {"both steps, numbers as doubles", "media.generate.video",
       R"({"projectId":"p","duration":2.50,"model":"m","resolution":"1e2"})",
       R"({"duration_float":2.5,"model":"m","resolution":"1e2"})"},
      {"refs that are no object", image, R"([1, 2])", R"([1, 2])"},
      {"refs that are not JSON", "", R"({"canvas_id":)", R"({"canvas_id":)"},
      {"blank interface keeps deprecated keys", "", R"({"images":[],"canvasId":"c"})",
       R"({"images":[]})"},
  };
  for (const Case& c : cases) {
    GraphDraftNode node;
    node.ID = "n";
    // A type other than agent lets the cases with a blank interface through, since agent nodes
    // must name one.
    node.NodeType = "task";
    node.NodeInterface = c.iface;
    node.InputRefs = RawMessage(c.refs);
    // Calls the normalisation stage alone, so the bytes compared are those it wrote, before
    // mention routing or a later stage can add to them.
    auto got = normalizeNodes(std::span<const GraphDraftNode>(&node, 1),
                              &defaultCompileNodeSpecRegistry());
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Nodes.at(0).InputRefs.bytes, c.want) << c.name;
    EXPECT_TRUE(got->Index.contains("n")) << c.name;
  }
}

// Ids are not trimmed, so "a" and " a " are two nodes and not a duplicate. The agent's interface
// of two spaces is accepted as well: only an empty one counts as missing.
TEST(NormalizeNodesTest, IdsComparedExactly) {
  auto got = compileText(DraftJSON({DraftNodeJSON("a", ""), DraftNodeJSON(" a ", ""),
                                    R"({"id":"g","node_type":"agent","node_interface":"  "})"}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(compiledOrder(got->Plan), (std::vector<std::string>{"a", " a ", "g"}));
}

TEST(NormalizeNodesTest, ReportingHelpers) {
  // The keys are written with thread_id first but reported in sorted order, so the report does not
  // depend on how the author ordered the members.
  auto stripped =
      stripRuntimeContextInputRefsWithReport(RawMessage(R"({"thread_id":1,"canvas_id":2,"x":1})"));
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->InputRefs.bytes, R"({"x":1})");
  EXPECT_EQ(stripped->Dropped, (std::vector<std::string>{"canvas_id", "thread_id"}));
  // With nothing to drop, even the spaces around the object must survive, which shows that the
  // original bytes are returned and not a fresh encoding.
  auto none = stripRuntimeContextInputRefsWithReport(RawMessage(R"( {"x" : 1} )"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->InputRefs.bytes, R"( {"x" : 1} )");
  EXPECT_TRUE(none->Dropped.empty());

  // The plain interface "media.generate" counts as media generation too, not only the longer names
  // with a kind at the end. The value of a deprecated key does not matter: an empty list is
  // dropped like a text.
  auto deprecated = stripDeprecatedMediaResourceInputRefsWithReport(
      "media.generate", RawMessage(R"({"reference_videos":[],"audio":"a","prompt":"p"})"));
  ASSERT_TRUE(deprecated);
  EXPECT_EQ(deprecated->InputRefs.bytes, R"({"prompt":"p"})");
  EXPECT_EQ(deprecated->Dropped, (std::vector<std::string>{"audio", "reference_videos"}));
  // The same `images` key is accepted on an interface outside media generation, so the refusal
  // depends on the interface and not on the key alone.
  EXPECT_TRUE(rejectDeprecatedMediaResourceInputRefs("n", "workflow.video_editor",
                                                     RawMessage(R"({"images":[]})")));

  auto duration =
      normalizeMediaGenerateDurationInputRefs("media.generate", RawMessage(R"({"duration":0.5})"));
  ASSERT_TRUE(duration);
  EXPECT_EQ(duration->bytes, R"({"duration_float":0.5})");

  const NodeSpecRegistry* registry = &defaultCompileNodeSpecRegistry();
  // Open schemas, unknown interfaces, a missing catalogue and refs that are no object pass.
  EXPECT_TRUE(
      rejectUnsupportedInputRefs("n", "workflow.agent.run", RawMessage(R"({"zz":1})"), registry));
  EXPECT_TRUE(rejectUnsupportedInputRefs("n", "no.such", RawMessage(R"({"zz":1})"), registry));
  EXPECT_TRUE(
      rejectUnsupportedInputRefs("n", "media.generate", RawMessage(R"({"zz":1})"), nullptr));
  EXPECT_TRUE(rejectUnsupportedInputRefs("n", "media.generate", RawMessage("[1]"), registry));
  // The leading space makes this an unknown interface, because names are looked up without
  // trimming, so no schema applies and the key is accepted.
  EXPECT_TRUE(
      rejectUnsupportedInputRefs("n", " media.generate", RawMessage(R"({"zz":1})"), registry));
  // The counterpart to the calls above: with the exact interface, a catalogue and an object, `zz`
  // is refused. This shows that each call above passed because of the one thing it changed.
  EXPECT_FALSE(
      rejectUnsupportedInputRefs("n", "media.generate", RawMessage(R"({"zz":1})"), registry));
}

TEST(NormalizeNodesTest, RunInputReads) {
  WorkflowStateRead runInput;
  runInput.Source = "run_input";
  runInput.Key = "k";
  WorkflowStateRead node;
  node.Source = "node";
  // Nested sources decide over the read's own source: this one says "node" but passes, as both of
  // its sources read the run input.
  WorkflowStateRead nested;
  nested.Source = "node";
  nested.Sources = {runInput, runInput};
  // The reverse case: it says "run_input" itself, yet one nested source reads a node, and that is
  // enough to make the whole read fail.
  WorkflowStateRead mixed;
  mixed.Source = "run_input";
  mixed.Sources = {runInput, node};
  EXPECT_TRUE(isRunInputStateRead(runInput));
  EXPECT_FALSE(isRunInputStateRead(node));
  EXPECT_TRUE(isRunInputStateRead(nested));
  EXPECT_FALSE(isRunInputStateRead(mixed));

  auto none = filterRunInputReads("n", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto kept = filterRunInputReads("n", {{"prompt", runInput}, {"resources", nested}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
  auto refused = filterRunInputReads("n", {{"prompt", mixed}});
  ASSERT_FALSE(refused);
  // The message quotes the source of the outer read, so it says "run_input" although the nested
  // "node" read is what caused the refusal.
  EXPECT_EQ(refused.error().Text(),
            "compile graph draft: node \"n\" read \"prompt\" has unsupported source \"run_input\"");
  WorkflowStateRead unnamed;
  auto withoutSource = filterRunInputReads("n", {{"p", unnamed}});
  ASSERT_FALSE(withoutSource);
  // A read with no source at all is reported on the read itself, "reads.p", while an unknown
  // source such as "env" is reported on the field "reads.prompt.source".
  EXPECT_EQ(withoutSource.error().As<InputValidationError>()->Field, "reads.p");
}

// ---- the sort, against a plain transcription of its rule ----------------------------------------

// The ready list kept sorted by draft position, a newly ready child inserted before the first
// queued node with a greater position.
std::vector<std::string> referenceSort(const std::vector<CompiledPlanNode>& nodes,
                                       const std::vector<CompiledPlanEdge>& edges) {
  std::vector<std::string> given;
  for (const CompiledPlanNode& n : nodes) given.push_back(n.NodeID);
  // Without edges, or with fewer than two nodes, there is nothing to order and the given order is
  // the answer, as in the real sort.
  if (nodes.size() < 2 || edges.empty()) return given;
  std::map<std::string, size_t> position;
  std::map<std::string, int> inDegree;
  std::map<std::string, std::vector<std::string>> children;
  for (size_t i = 0; i < nodes.size(); ++i) {
    position[nodes[i].NodeID] = i;
    inDegree[nodes[i].NodeID] = 0;
  }
  // A repeated edge counts twice in the in-degree and also puts the child twice in the list, so
  // the two stay in step and the child still reaches zero exactly once.
  for (const CompiledPlanEdge& e : edges) {
    inDegree[e.ToNodeID]++;
    children[e.FromNodeID].push_back(e.ToNodeID);
  }
  std::vector<std::string> queue, result;
  // Walking the nodes in draft order makes the first queue sorted by position, which the insertion
  // below relies on.
  for (const CompiledPlanNode& n : nodes) {
    if (inDegree[n.NodeID] == 0) queue.push_back(n.NodeID);
  }
  while (!queue.empty()) {
    std::string current = queue.front();
    queue.erase(queue.begin());
    result.push_back(current);
    for (const std::string& child : children[current]) {
      // A child is queued only when its last open edge is removed. A child on a cycle, or one with
      // an edge from a node outside the list, never gets there and is missing from the result.
      if (--inDegree[child] != 0) continue;
      auto at = queue.begin();
      while (at != queue.end() && position[*at] <= position[child]) ++at;
      // Keeps the queue sorted by draft position. If B and D are waiting and C becomes ready, C
      // goes between them and is taken before D, even though D was ready earlier.
      queue.insert(at, child);
    }
  }
  // A short result means that some node never became ready; the given order is then returned
  // whole, never a partial one.
  return result.size() == nodes.size() ? result : given;
}

// Compiles 60 random drafts that depend only on the seed, so a failure can be repeated from the
// seed shown in the trace. One in three asks for a cycle and must be refused; the others are
// checked against the reference sort and for a repeatable result.
TEST(CompileGraphDraftTest, GeneratedGraphs) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    // Spreads the sizes between 1 and 300 nodes without a second random source: seed 1 gives 38
    // nodes, and seed 9 gives 1 + 333 % 300 = 34.
    const size_t n = 1 + (seed * 37) % 300;
    const bool cyclic = seed % 3 == 0 && n >= 2;
    const GraphDraft draft = testsupport::RandomCompileDraft(seed, n, 2.0, cyclic);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + " nodes" +
                 (cyclic ? ", cyclic" : ""));
    auto got = CompileGraphDraft(&draft, &kCompileTestOption);
    if (cyclic) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "compile graph draft: graph must be acyclic");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // The heap sort against the sorted-insertion rule, on the compiled nodes in draft order.
    std::vector<CompiledPlanNode> draftOrder(got->Plan.Nodes.size());
    // The plan holds the nodes already sorted, so each is put back into its slot in the draft. The
    // reference sort needs the draft order, as that is its tie-break.
    std::map<std::string, size_t> draftPosition;
    for (size_t i = 0; i < draft.Nodes.size(); ++i) draftPosition[draft.Nodes[i].ID] = i;
    for (const CompiledPlanNode& node : got->Plan.Nodes)
      draftOrder[draftPosition[node.NodeID]] = node;
    // The edges come from the plan and not from the draft, so disabled edges are gone, dependency
    // edges are included, and the reference sorts by the same edges as the compiler.
    const std::vector<CompiledPlanEdge> edges =
        got->Plan.Edges.value_or(std::vector<CompiledPlanEdge>{});
    EXPECT_EQ(compiledOrder(got->Plan), referenceSort(draftOrder, edges));
    // Every edge goes forward in the plan order.
    std::map<std::string, size_t> planPosition;
    // A second check that does not lean on the reference sort: whatever the tie-break, the source
    // of an edge must come before its target.
    for (size_t i = 0; i < got->Plan.Nodes.size(); ++i) planPosition[got->Plan.Nodes[i].NodeID] = i;
    for (const CompiledPlanEdge& e : edges) {
      EXPECT_LT(planPosition.at(e.FromNodeID), planPosition.at(e.ToNodeID))
          << e.FromNodeID << " -> " << e.ToNodeID;
    }
    auto again = CompileGraphDraft(&draft, &kCompileTestOption);
    ASSERT_TRUE(again);
    EXPECT_EQ(EncodeCompiledPlan(got->Plan).value(), EncodeCompiledPlan(again->Plan).value());
    EXPECT_EQ(got->Checksum, again->Checksum);
    EXPECT_EQ(got->Checksum, Sha256Hex(EncodeCompiledPlan(got->Plan).value()));
  }
}

TEST(TopologicalSortNodesTest, FallsBackToTheGivenOrder) {
  std::vector<CompiledPlanNode> nodes(3);
  nodes[0].NodeID = "a";
  nodes[1].NodeID = "b";
  nodes[2].NodeID = "c";
  // In the cycle neither a nor b ever becomes ready; in the other list x is not among the nodes,
  // so nothing ever releases c. Either way the edges cannot order the three nodes, and the given
  // order must come back.
  CompiledPlanEdge cycleAB{"a", "b"}, cycleBA{"b", "a"}, outside{"x", "c"};
  for (const auto& edges :
       {std::vector<CompiledPlanEdge>{cycleAB, cycleBA}, std::vector<CompiledPlanEdge>{outside}}) {
    std::vector<std::string> ids;
    // The sort takes its nodes by value, so `nodes` is copied here and is still whole for the
    // second edge list.
    for (const CompiledPlanNode& n : topologicalSortNodes(nodes, edges)) ids.push_back(n.NodeID);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  }
}

// Drafts no canvas writes but anyone may send: each compiles or is refused, and a plan's checksum
// is that of its bytes.
TEST(CompileGraphDraftTest, HostileDrafts) {
  {  // 100,000 levels of nesting in input refs, as kept text
    GraphDraft draft;
    draft.Nodes.resize(2);
    draft.Nodes[0].ID = "deep";
    draft.Nodes[0].NodeType = "task";
    // As many closing as opening brackets, so the text is well-formed JSON and depth is the only
    // unusual thing about it. Both a plan and a refusal are accepted; what must not happen is
    // running out of stack.
    draft.Nodes[0].InputRefs = RawMessage(std::string(100000, '[') + std::string(100000, ']'));
    draft.Nodes[1] = draft.Nodes[0];
    draft.Nodes[1].ID = "deep-media";
    draft.Nodes[1].NodeInterface = "media.generate.image";
    // The canvas_id has to be removed, so these refs cannot simply be kept as text if they are
    // decoded: the deep value beside it would have to be written out again.
    draft.Nodes[1].InputRefs =
        RawMessage(R"({"model":"m","canvas_id":"c","x":)" + std::string(100000, '[') +
                   std::string(100000, ']') + "}");
    auto got = CompileGraphDraft(&draft, &kCompileTestOption);
    if (got) {
      EXPECT_EQ(got->Checksum, PlanChecksum(&got->Plan).value());
    }
    std::string text = R"({"nodes":[{"id":"a","node_type":"task","input_refs":)" +
                       std::string(100000, '[') + std::string(100000, ']') + "}]}";
    GraphDraft read;
    // The reader may refuse such depth, and the draft is compiled only when it does not.
    if (json::Unmarshal(text, &read).ok()) {
      auto compiled = CompileGraphDraft(&read, &kCompileTestOption);
      if (compiled) {
        EXPECT_EQ(compiled->Checksum, PlanChecksum(&compiled->Plan).value());
      }
    }
  }
  {  // invalid UTF-8 in ids: the reader makes it U+FFFD
    auto got = compileText(
        "{\"nodes\":[{\"id\":\"a\xff\",\"node_type\":\"task\"},{\"id\":\"b\",\"node_type\":"
        "\"task\"}],"
        "\"edges\":[{\"source\":\"b\",\"target\":\"a\xff\"}]}");
    ASSERT_TRUE(got) << got.error().Text();
    // The bad byte becomes the same replacement character in the node id and in the edge target,
    // so the edge still finds its node and puts b first. The three bytes expected here are U+FFFD
    // in UTF-8.
    EXPECT_EQ(compiledOrder(got->Plan), (std::vector<std::string>{"b", "a\xEF\xBF\xBD"}));
  }
  {  // ids of a draft built in memory are compared as bytes and written with U+FFFD
    GraphDraft draft;
    draft.Nodes.resize(2);
    draft.Nodes[0].ID = "a\xff";
    draft.Nodes[1].ID = "a\xfe";
    draft.Nodes[0].NodeType = draft.Nodes[1].NodeType = "task";
    draft.Edges.resize(1);
    // The edge runs from the second node to the first, so the plan must reverse the draft order.
    // That happens only if the two ids are told apart by their bytes, since both are written as
    // the same text in the plan.
    draft.Edges[0].Source = "a\xfe";
    draft.Edges[0].Target = "a\xff";
    auto got = CompileGraphDraft(&draft, &kCompileTestOption);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(compiledOrder(got->Plan), (std::vector<std::string>{"a\xfe", "a\xff"}));
    const std::string bytes = EncodeCompiledPlan(got->Plan).value();
    EXPECT_NE(bytes.find("a\\ufffd"), std::string::npos) << bytes;
    EXPECT_EQ(got->Checksum, PlanChecksum(&got->Plan).value());
  }
  {  // integers above 2^53: kept as written unless the refs are re-encoded
    auto got = compileText(DraftJSON(
        {DraftNodeJSON("a", "media.generate.image",
                       R"({"canvas_id":"c","model":"m","prompt":"p","duration":9007199254740993})"),
         DraftNodeJSON("b", "", R"({"n": 18446744073709551617})")}));
    ASSERT_TRUE(got) << got.error().Text();
    // Removing canvas_id forces a re-encoding, in which numbers pass through a double.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes out as
    // 9007199254740992.
    EXPECT_EQ(got->Plan.Nodes[0].InputRefs.bytes,
              R"({"duration":9007199254740992,"model":"m","prompt":"p"})");
    EXPECT_EQ(got->Plan.Nodes[1].InputRefs.bytes, R"({"n": 18446744073709551617})");
    // Nothing was edited in b, so its number never becomes a double. Writing the plan removes the
    // space after the colon but leaves the digits as they were.
    EXPECT_NE(EncodeCompiledPlan(got->Plan).value().find(R"({"n":18446744073709551617})"),
              std::string::npos);
  }
}

// A "resources" read whose sources nest `levels` deep (the outer read is the first level), a
// run-input read at the bottom; built and given up without recursion in the test itself.
WorkflowStateRead compileTestNestedRead(int levels) {
  WorkflowStateRead read;
  read.Source = "run_input";
  read.Key = "refs";
  // Counts from 1 because the innermost read is already one level: for 3 levels the loop wraps it
  // twice, and for 1 level not at all.
  for (int i = 1; i < levels; ++i) {
    WorkflowStateRead outer;
    outer.Sources.push_back(std::move(read));
    // Each pass moves the read built so far into its new outer read, so growing the chain does not
    // copy the levels below it.
    read = std::move(outer);
  }
  return read;
}

// The JSON counterpart of compileTestNestedRead. For 2 levels it gives
// {"sources":[{"source":"run_input","key":"refs"}]}; both loops must run equally often or the
// brackets would not match.
std::string compileTestNestedReadJSON(int levels) {
  std::string text;
  for (int i = 1; i < levels; ++i) text += R"({"sources":[)";
  text += R"({"source":"run_input","key":"refs"})";
  for (int i = 1; i < levels; ++i) text += "]}";
  return text;
}

// Sources nested past a small bound are refused as a validation error of the node and field,
// before any stage walks them; up to the bound they compile as before.
TEST(CompileGraphDraftTest, NestedSources) {
  const CompileFailure refused{
      "compile graph draft: node \"v\" read \"resources\" nests sources deeper than 64 levels", "v",
      "reads.resources.sources",
      "sources may nest at most 64 levels; list every source in one sources list"};
  // 64 is the last depth accepted and 65 the first refused, so an error of one in the bound shows
  // up. 3000 is far beyond it and must end in the same refusal.
  for (int levels : {2, 64, 65, 3000}) {
    SCOPED_TRACE(levels);
    GraphDraft draft;
    draft.Nodes.resize(1);
    draft.Nodes[0].ID = "v";
    draft.Nodes[0].NodeType = "task";
    draft.Nodes[0].NodeInterface = "media.generate.video";
    draft.Nodes[0].InputRefs = RawMessage(R"({"model":"m","prompt":"p"})");
    draft.Nodes[0].Reads["resources"] = compileTestNestedRead(levels);
    auto got = CompileGraphDraft(&draft, &kCompileTestOption);
    if (levels <= 64) {
      ASSERT_TRUE(got) << got.error().Text();
      // Reads within the bound must reach the plan exactly as authored, with their nesting kept
      // and not flattened into one list.
      EXPECT_EQ(got->Plan.Nodes[0].Reads, draft.Nodes[0].Reads);
    } else {
      expectCompileFailure(got, refused, "in memory");
    }
    // The same draft read from its JSON, as a caller receives it; a legacy key is folded into
    // resources and keeps the bound.
    for (const std::string key : {"resources", "images"}) {
      auto text = compileText(
          R"({"nodes":[{"id":"v","node_type":"task","node_interface":"media.generate.video",)"
          R"("input_refs":{"model":"m","prompt":"p"},"reads":{")" +
          key + R"(":)" + compileTestNestedReadJSON(levels) + "}}]}");
      if (levels <= 64) {
        EXPECT_TRUE(text) << text.error().Text();
      } else {
        // Works on a copy, because `refused` is shared by the other depths and must keep the
        // wording for "resources".
        CompileFailure want = refused;
        if (key != "resources") {
          // The error names the key the author wrote, "images", and not the "resources" it is
          // folded into, so the message points at something found in the draft.
          want.message = "compile graph draft: node \"v\" read \"" + key +
                         "\" nests sources deeper than 64 levels";
          want.field = "reads." + key + ".sources";
        }
        expectCompileFailure(text, want, key);
      }
    }
  }
}

// ---- end to end ---------------------------------------------------------------------------------

TEST(CompileGraphDraftTest, Fixtures) {
  const std::vector<std::string> names = testsupport::CompileFixtureNames();
  // Without a lower bound, a missing or empty fixture directory would leave the loop with nothing
  // to do and the test would pass.
  ASSERT_GE(names.size(), 6u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto dir = testsupport::CompileFixtureDir();
    auto got = compileText(testsupport::CompileReadFile(dir / (name + ".draft.json")));
    ASSERT_TRUE(got) << got.error().Text();
    // A stored plan may end with line breaks that the encoder does not write, so these are cut off
    // below before the exact comparison.
    std::string want = testsupport::CompileReadFile(dir / (name + ".plan.json"));
    while (!want.empty() && want.back() == '\n') want.pop_back();
    const std::string bytes = EncodeCompiledPlan(got->Plan).value();
    EXPECT_EQ(bytes, want);
    // A SHA-256 in hex has 64 digits; whatever follows them in the file, such as a line break, is
    // ignored.
    EXPECT_EQ(got->Checksum, testsupport::CompileReadFile(dir / (name + ".sha256")).substr(0, 64));
    EXPECT_EQ(got->Checksum, PlanChecksum(&got->Plan).value());
    CompiledPlan back;
    ZELNOR_ASSERT_OK(json::Unmarshal(bytes, &back));
    // Reads the plan back from its own bytes and hashes it again. A field lost or changed on the
    // way through decoding and encoding would give another checksum.
    EXPECT_EQ(PlanChecksum(&back).value(), got->Checksum);
  }
}

}  // namespace
}  // namespace zelnor::workflow
