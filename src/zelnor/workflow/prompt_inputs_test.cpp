/*
 * Drives mention routing and dependency-edge derivation on small hand-built graphs and compares
 * encoded bytes, edge lists and error texts. Tests that route nodes share one order: build the
 * nodes, derive their writes from the node contracts, run the mention step, and, where dependency
 * edges matter, run the dependency step on the nodes the mention step left behind. Failure tests
 * also check that a failed mention step leaves the nodes, and any known decodings, as they were.
 * The remaining tests check the prompt input list reader, and hold the direct mention scan to the
 * regex as its reference, on fixed texts and on seeded random ones.
 */
#include "zelnor/workflow/prompt_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/plan_index.h"
#include "zelnor/workflow/plan_testing.h"
#include "zelnor/workflow/prompt_inputs_internal.h"

namespace zelnor::workflow {
namespace {

using testsupport::PlanEdge;
using testsupport::PlanNode;

// Renders edges in list order, separated by blanks, so one string comparison checks both content
// and order. An edge with an empty source handle ends in the colon, as in "A->T:", and an empty
// list gives an empty string. Target handles and conditions are not shown.
std::string promptTestEdges(const std::vector<CompiledPlanEdge>& edges) {
  std::string out;
  for (const CompiledPlanEdge& e : edges) {
    if (!out.empty()) out += " ";
    out += e.FromNodeID + "->" + e.ToNodeID + ":" + e.SourceHandle;
  }
  return out;
}

// Both steps on producers A (image) and B (video) and a target T, with the active edges into T.
TEST(PromptInputsTest, MentionsAndDependencies) {
  // The cases fill these members by position and leave out the trailing ones they don't need, so a
  // new member belongs at the end. An empty failure field means that the step must succeed.
  struct Case {
    std::string name;
    std::string refs;
    std::vector<std::pair<std::string, std::string>> edges;  // (source, source handle) into T
    std::string want;            // T's input refs after the mention step; empty: unchanged
    std::string wantEdges;       // all edges after the dependency step
    std::string mentionFailure;  // Field of the mention step's failure
    std::string dependencyFailure;
    // The interface of T. The default is one that both steps examine; the avatar case replaces it
    // to show that even a malformed "prompt_inputs" is then ignored.
    std::string iface = "media.generate.video";
    std::vector<std::string> disabled;  // sources of disabled pairs into T
  };
  // The entry expected for a mention of A labelled Hero. The edge's empty source handle resolves
  // to output key "result", and the members stand in key order because the comparison is on bytes.
  const std::string heroEntry =
      R"j({"content":{"$ref":["nodes","A","output","result"]},"label":"Hero","node_id":"A"})j";
  // Blanks and member order in the refs matter: a node that gains an entry is re-encoded compactly
  // with sorted keys, while an unchanged node must keep its exact bytes. In the case of two
  // mentions, the id " A " is trimmed to A and so adds nothing, and the first label, Hero, stays.
  // In "first pair per source wins", selecting "video" adds B->T, after which the pair is
  // connected and the selector of "image" adds no second edge.
  const std::vector<Case> cases = {
      {"mention of a connected producer gains an entry and no edge",
       R"j({"prompt": "see @[Hero](A)", "model":"m"})j",
       {{"A", ""}},
       R"j({"model":"m","prompt":"see @[Hero](A)","prompt_inputs":[)j" + heroEntry + "]}",
       "A->T:"},
      {"mention without edge keeps the bytes",
       R"j({"prompt": "see @[Hero](A)", "model":"m"})j",
       {},
       "",
       ""},
      {"blank label takes the id",
       R"j({"prompt":"@[ ](A)"})j",
       {{"A", ""}},
       R"j({"prompt":"@[ ](A)","prompt_inputs":[{"content":{"$ref":["nodes","A","output","result"]},"label":"A","node_id":"A"}]})j",
       "A->T:"},
      {"two mentions give one entry",
       R"j({"prompt":"@[Hero](A) and @[Again]( A )"})j",
       {{"A", ""}},
       R"j({"prompt":"@[Hero](A) and @[Again]( A )","prompt_inputs":[)j" + heroEntry + "]}",
       "A->T:"},
      {"an entry naming A with blanks prevents another",
       R"j({"prompt":"@[Hero](A)","prompt_inputs":[{"node_id":" A "}]})j",
       {{"A", ""}},
       "",
       "A->T:"},
      {"an undeclared output handle fails",
       R"j({"prompt":"@[Hero](A)"})j",
       {{"A", "nope"}},
       "",
       "",
       "edges.sourceHandle"},
      {"a label holding a line break",
       "{\"prompt\":\"@[He\\nro](A)\"}",
       {{"A", ""}},
       R"j({"prompt":"@[He\nro](A)","prompt_inputs":[{"content":{"$ref":["nodes","A","output","result"]},"label":"He\nro","node_id":"A"}]})j",
       "A->T:"},
      {"without @[ prompt_inputs is read only by the dependency step",
       R"j({"prompt":"plain","prompt_inputs":{"a":1}})j",
       {{"A", ""}},
       "",
       "",
       "",
       "input_refs.prompt_inputs"},
      {"with @[ an object prompt_inputs fails the mention step",
       R"j({"prompt":"@[x](Q)","prompt_inputs":{"a":1}})j",
       {{"A", ""}},
       "",
       "",
       "input_refs.prompt_inputs"},
      {"first pair per source wins",
       R"j({"prompt":"p","prompt_inputs":[{"content":{"$ref":["nodes","B","output","video","resources"]}},{"content":{"$ref":["nodes","B","output","image"]}}]})j",
       {},
       "",
       "B->T:video"},
      {"a three-element selector is no dependency",
       R"j({"prompt_inputs":[{"content":{"$ref":["nodes","B","output"]}}]})j",
       {},
       "",
       ""},
      {"a padded nodes word is no dependency",
       R"j({"prompt_inputs":[{"content":{"$ref":[" nodes","B","output","result"]}}]})j",
       {},
       "",
       ""},
      {"selecting its own output adds a self edge",
       R"j({"prompt_inputs":[{"content":{"$ref":["nodes","T","output","result"]}}]})j",
       {},
       "",
       "T->T:result"},
      {"trimmed selector elements and extra elements",
       R"j({"prompt_inputs":[null,{"content":{"$ref":["nodes"," B ","output"," result ",3,{"x":1}]}}]})j",
       {},
       "",
       "B->T:result"},
      {"a selector of a missing node fails",
       R"j({"prompt_inputs":[{"content":{"$ref":["nodes","Z","output","result"]}}]})j",
       {},
       "",
       "",
       "",
       "input_refs.prompt_inputs"},
      {"a disabled pair adds no edge",
       R"j({"prompt_inputs":[{"content":{"$ref":["nodes","B","output","result"]}}]})j",
       {},
       "",
       "",
       "",
       "",
       "media.generate.video",
       {"B"}},
      {"an avatar node is never examined",
       R"j({"prompt":"@[Hero](A)","prompt_inputs":{"not":"a list"}})j",
       {{"A", ""}},
       "",
       "A->T:",
       "",
       "",
       "media.generate.avatar"},
      {"input refs that are not an object fail",
       R"j(["@[Hero](A)"])j",
       {{"A", ""}},
       "",
       "",
       "input_refs.prompt_inputs"},
      {"null input refs are an empty object", "null", {{"A", ""}}, "", "A->T:"},
  };
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // T stands at position 2, which the checks below rely on when they read nodes[2]. A and B are
    // present in every case, so a selector of B finds its node even where no edge joins the two.
    std::vector<CompiledPlanNode> nodes = {
        PlanNode("A", "media.generate.image", R"j({"prompt":"a"})j"),
        PlanNode("B", "media.generate.video", R"j({"prompt":"b"})j"),
        PlanNode("T", c.iface, c.refs)};
    ASSERT_TRUE(DeriveWritesFromNodeContracts(nodes, &registry));
    std::vector<CompiledPlanEdge> active;
    // Each edge ends at T, so a case names just the source and its output handle. With an empty
    // list T has no incoming active edge and the mention step passes it by.
    for (const auto& [from, handle] : c.edges) active.push_back(PlanEdge(from, "T", handle));
    Status mentioned = DerivePromptInputsFromMentions(nodes, active, &registry);
    if (!c.mentionFailure.empty()) {
      ASSERT_FALSE(mentioned);
      const auto* invalid = mentioned.error().As<InputValidationError>();
      ASSERT_NE(invalid, nullptr) << mentioned.error().Text();
      EXPECT_EQ(invalid->Field, c.mentionFailure);
      // A failed mention step must leave the original bytes, not a partly extended object. The
      // dependency step is skipped, since it expects the nodes of a successful mention step.
      EXPECT_EQ(nodes[2].InputRefs.bytes, c.refs);
      continue;
    }
    ASSERT_TRUE(mentioned) << mentioned.error().Text();
    // An empty expectation stands for "same bytes as before", which is stricter than equal JSON:
    // the blank after "prompt": has to survive too.
    EXPECT_EQ(nodes[2].InputRefs.bytes, c.want.empty() ? c.refs : c.want);
    promptInputDependencyPairSet disabled;
    for (const std::string& from : c.disabled) disabled.insert({from, "T"});
    // Reads the nodes after routing, so entries added for mentions are seen here as well. They add
    // no edge, because the pair they select is already active: the first case ends with "A->T:"
    // alone. The active edges are passed as an lvalue, which picks the overload that leaves them
    // intact.
    auto all = DerivePromptInputDependencyEdges(nodes, active, disabled);
    if (!c.dependencyFailure.empty()) {
      ASSERT_FALSE(all);
      const auto* invalid = all.error().As<InputValidationError>();
      ASSERT_NE(invalid, nullptr) << all.error().Text();
      EXPECT_EQ(invalid->Field, c.dependencyFailure);
      // The error names the node that holds the bad prompt input, T, and not the producer it
      // selects.
      EXPECT_EQ(invalid->NodeID, "T");
      continue;
    }
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(promptTestEdges(*all), c.wantEdges);
  }
}

// Pins the full error text, the expected-value hint and the node id, for failures of either step.
TEST(PromptInputsTest, FailureTexts) {
  struct Case {
    std::string refs;
    std::string text;
    std::string expected;
  };
  // The first two prompts hold "@[", so the mention step reads "prompt_inputs" and fails: once
  // because the whole value is a string, once because an element is a number, which is why the Go
  // types in the texts differ. The third has no prompt, passes the mention step unchanged and
  // fails on the missing producer; its id ends in a quote, which the message must escape.
  const Case cases[] = {
      {R"j({"prompt":"@[x](A)","prompt_inputs":"no"})j",
       "compile graph draft: node \"T\" prompt_inputs decode failed: json: cannot unmarshal string "
       "into Go value of type []map[string]interface {}",
       "must be an array of prompt input objects"},
      {R"j({"prompt":"@[x](A)","prompt_inputs":[1]})j",
       "compile graph draft: node \"T\" prompt_inputs decode failed: json: cannot unmarshal number "
       "into Go value of type map[string]interface {}",
       "must be an array of prompt input objects"},
      {R"j({"prompt_inputs":[{"content":{"$ref":["nodes","Z\"","output","r"]}}]})j",
       R"j(compile graph draft: node "T" prompt_inputs references missing node "Z\"")j",
       "referenced producer is missing; include it in graph_draft.nodes or use run.input for "
       "external inputs"},
  };
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  for (const Case& c : cases) {
    std::vector<CompiledPlanNode> nodes = {PlanNode("A", "media.generate.image"),
                                           PlanNode("T", "media.generate", c.refs)};
    ASSERT_TRUE(DeriveWritesFromNodeContracts(nodes, &registry));
    // Gives T the incoming active edge without which the mention step would not look at it.
    std::vector<CompiledPlanEdge> active = {PlanEdge("A", "T")};
    Status mentioned = DerivePromptInputsFromMentions(nodes, active, &registry);
    // Takes the error of whichever step fails first. A case must fail in one of the two, since
    // error() is read from the dependency result without checking that it failed.
    Error err =
        mentioned ? DerivePromptInputDependencyEdges(nodes, active, {}).error() : mentioned.error();
    EXPECT_EQ(err.Text(), c.text);
    const auto* invalid = err.As<InputValidationError>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->Expected, c.expected);
    EXPECT_EQ(invalid->NodeID, "T");
  }
}

// A failure on a later node leaves an earlier node that gained entries unchanged.
TEST(PromptInputsTest, FailureChangesNoInputRefs) {
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  const std::string first = R"j({"prompt":"@[Hero](A)"})j";
  std::vector<CompiledPlanNode> nodes = {
      PlanNode("A", "media.generate.image"), PlanNode("T1", "media.generate.image", first),
      PlanNode("T2", "media.generate.image", R"j({"prompt":"@[Hero](A)"})j")};
  ASSERT_TRUE(DeriveWritesFromNodeContracts(nodes, &registry));
  // T1 comes first in draft order and its edge resolves, so its entry is already worked out when
  // the unknown handle on the edge into T2 stops the step.
  std::vector<CompiledPlanEdge> active = {PlanEdge("A", "T1"), PlanEdge("A", "T2", "missing")};
  Status mentioned = DerivePromptInputsFromMentions(nodes, active, &registry);
  ASSERT_FALSE(mentioned);
  EXPECT_EQ(mentioned.error().Text(),
            "compile graph draft: edge from node \"A\" references unknown output handle "
            "\"missing\"");
  // T1 would have gained an entry for A, so unchanged bytes here show that new input refs are not
  // stored before every node has succeeded.
  EXPECT_EQ(nodes[1].InputRefs.bytes, first);
}

// The same with the nodes' input refs known decoded: the decodings of earlier nodes that gained
// entries (prompt_inputs absent, null or a list) are as they were; on success each slot holds what
// the node's new input refs decode to.
TEST(PromptInputsTest, FailureLeavesKnownDecodingsAsTheyWere) {
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  std::vector<CompiledPlanNode> nodes = {
      PlanNode("A", "media.generate.image"),
      PlanNode("T1", "media.generate.image", R"j({"prompt":"@[Hero](A)"})j"),
      PlanNode("T2", "media.generate.image", R"j({"prompt":"@[Hero](A)","prompt_inputs":null})j"),
      PlanNode("T3", "media.generate.image",
               R"j({"prompt":"@[Hero](A)","prompt_inputs":[{"node_id":"X"}]})j"),
      PlanNode("T4", "media.generate.image", R"j({"prompt":"@[Hero](A)"})j")};
  ASSERT_TRUE(DeriveWritesFromNodeContracts(nodes, &registry));
  // Decodes the nodes' current input refs, so it must run before routing to give the original
  // state. Slot 0 keeps its default, as A receives no edge and is not routed.
  auto decodeAll = [&] {
    DecodedInputRefs decoded(nodes.size());
    for (size_t i = 1; i < nodes.size(); ++i)
      decoded[i] = DecodeGenericObject(nodes[i].InputRefs.bytes).value();
    return decoded;
  };
  const std::vector<CompiledPlanNode> before = nodes;
  const DecodedInputRefs original = decodeAll();
  DecodedInputRefs decoded = original;
  // T4 is last in draft order and has the unknown handle, so T1, T2 and T3 have been processed by
  // the time the step fails.
  std::vector<CompiledPlanEdge> active = {PlanEdge("A", "T1"), PlanEdge("A", "T2"),
                                          PlanEdge("A", "T3"), PlanEdge("A", "T4", "missing")};
  ASSERT_FALSE(DerivePromptInputsFromMentions(nodes, active, &registry, &decoded));
  EXPECT_EQ(nodes, before);
  EXPECT_EQ(decoded, original);

  // With a handle that resolves, the same vectors are routed again. This works as a fresh start
  // only because the failed call changed neither the nodes nor the decodings.
  active.back() = PlanEdge("A", "T4");
  ASSERT_TRUE(DerivePromptInputsFromMentions(nodes, active, &registry, &decoded));
  for (size_t i = 1; i < nodes.size(); ++i) {
    // Each target gains an entry, T3 included: its existing entry names X and so does not cover
    // the mention of A. T2's null "prompt_inputs" is replaced by a list.
    EXPECT_NE(nodes[i].InputRefs, before[i].InputRefs) << i;
    // Without a list of mentioned ids to fill, the step must keep each slot in line with the bytes
    // it wrote.
    EXPECT_EQ(decoded[i], DecodeGenericObject(nodes[i].InputRefs.bytes).value()) << i;
  }
}

// The last of several edges joining a pair decides the output handle of a mention.
TEST(PromptInputsTest, LastEdgeOfAPairResolvesTheMention) {
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  std::vector<CompiledPlanNode> nodes = {
      PlanNode("A", "media.generate.image"),
      PlanNode("T", "media.generate.image", R"j({"prompt":"@[Hero](A)"})j")};
  ASSERT_TRUE(DeriveWritesFromNodeContracts(nodes, &registry));
  // If the first edge of the pair were used, the unknown handle "missing" would fail the call, so
  // success alone already shows that the later edge replaced it.
  std::vector<CompiledPlanEdge> active = {PlanEdge("A", "T", "missing"),
                                          PlanEdge("A", "T", "generated_media")};
  ASSERT_TRUE(DerivePromptInputsFromMentions(nodes, active, &registry));
  // The entry carries the output key, not the edge's handle: "generated_media" resolves to
  // "result".
  EXPECT_NE(nodes[1].InputRefs.bytes.find(R"j(["nodes","A","output","result"])j"),
            std::string::npos);
}

// Covers the reader of the "prompt_inputs" member apart from either step.
TEST(PromptInputsTest, PromptInputsArray) {
  struct Case {
    std::string value;  // empty: absent
    std::string want;   // encoded list, or the error text
    bool ok;
  };
  // A null list becomes an empty one, but a null element is kept in its place. The last two errors
  // differ in type: one reports that the value is not a list, the other that an element is not an
  // object.
  const Case cases[] = {
      {"", "[]", true},
      {"null", "[]", true},
      {R"j([{"b":1,"a":2},null])j", R"j([{"a":2,"b":1},null])j", true},
      {R"j({"a":1})j",
       "json: cannot unmarshal object into Go value of type []map[string]interface {}", false},
      {R"j([[1]])j", "json: cannot unmarshal array into Go value of type map[string]interface {}",
       false},
  };
  for (const Case& c : cases) {
    // Keeps an absent member apart from a JSON null: the first is passed as nullptr, the second as
    // a pointer to a null value. Both must give an empty list.
    std::optional<json::Value> value;
    if (!c.value.empty()) value = DecodeGenericJSON(c.value).value();
    auto list = promptInputsArray(value ? &*value : nullptr);
    ASSERT_EQ(static_cast<bool>(list), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(EncodeGenericJSON(json::Value::Array(*list)).value(), c.want);
    } else {
      EXPECT_EQ(list.error().Text(), c.want);
    }
  }
}

// Equal addresses show that both calls return the same object rather than a newly compiled
// pattern.
TEST(PromptInputsTest, MentionPatternBuiltOnce) {
  EXPECT_EQ(&promptMentionPattern(), &promptMentionPattern());
  // The direct scan repeats this pattern's rules by hand, so a change here needs a matching change
  // there. Both groups need at least one character, and each stops only at its own closing
  // character, so a label may contain "[" and an id may contain "(".
  EXPECT_EQ(promptMentionPattern().Pattern(), R"j(@\[([^\]]+)\]\(([^)]+)\))j");
}

// The direct scan finds what the pattern finds: fixed cases, then seeded random texts over the
// bytes that matter (printed on failure); text with other bytes goes through the pattern itself.
TEST(PromptInputsTest, MentionScanMatchesThePattern) {
  // The reference result: the label and id groups of each match the regex finds, in text order.
  auto byPattern = [](std::string_view text) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const auto& m : promptMentionPattern().FindAllSubmatch(text)) out.emplace_back(m[1], m[2]);
    return out;
  };
  // Some of these are easy to get wrong. "@[@[a](b)" matches from the first opening, with label
  // "@[a" and id "b". "@[a]]](b)" has no match, as the first "]" ends the label and no "(" follows
  // it. "@[a](@[b](c))" gives the id "@[b](c", which ends at the first ")". The text with NUL
  // bytes passes its length, 7, because the literal would otherwise be cut at the first NUL.
  std::vector<std::string> texts = {"",
                                    "@[a](b)",
                                    "x @[a](b) y @[c](d)",
                                    "@[](b)",
                                    "@[a]()",
                                    "@[a] (b)",
                                    "@[a](b",
                                    "@[a",
                                    "@[@[a](b)",
                                    "@[a]]](b)",
                                    "@[a](b))",
                                    "@[a\n](b\nc)",
                                    "@@[[a]((b)",
                                    "@[a)](b])",
                                    "@[a](@[b](c))",
                                    std::string("@[\0](\0)", 7),
                                    "caf\xc3\xa9 @[\xc3\xa9](id)",
                                    "@[\xff](id) @[a](b)"};
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20260817);
  // ASCII bytes only, so the random texts go through the direct scan rather than falling back to
  // the pattern.
  const std::string alphabet = "@[]()a \n";
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 23, short enough for whole mentions and near misses to turn up among
    // 20000 texts.
    std::string text(random() % 24, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    ASSERT_EQ(promptMentions(text), byPattern(text)) << testing::PrintToString(text);
  }
}

// Longer prompts drawn from pieces that open, close and break mentions, so that many "@[" wait
// on one "]" or ")" far ahead: the scan still finds exactly what the pattern finds.
TEST(PromptInputsTest, MentionScanMatchesThePatternOnLongPrompts) {
  auto byPattern = [](std::string_view text) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const auto& m : promptMentionPattern().FindAllSubmatch(text)) out.emplace_back(m[1], m[2]);
    return out;
  };
  auto repeated = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Each text repeats a piece 4096 times, so a closing character may lie thousands of bytes past
  // an opening. With "]x" at the end nothing matches; with "](a)" there is one match, whose label
  // is the 8190 bytes after the first "@[". In the repeats of "@[a]()" the empty ids match
  // nothing, which leaves only (c, d).
  std::vector<std::string> texts = {
      repeated("@[", 4096) + "]x",         repeated("@[", 4096) + "](a)",
      repeated("@[", 4096) + "](",         repeated("@[a](", 4096) + ")",
      repeated("@[a]", 4096) + "(b)",      repeated("@[a](b", 4096) + ")",
      "@[" + repeated("a", 4096) + "](b)", repeated("@[a]()", 4096) + "@[c](d)"};
  // Whole tokens rather than single bytes, so that mentions form and break often. "]x" closes a
  // label without opening an id, and "@[a](b)" drops a complete mention into whatever is still
  // open.
  const std::vector<std::string> pieces = {"@[", "]",  "(",       ")",  "a",
                                           "]x", "](", "@[a](b)", "\n", "@"};
  std::mt19937 random(20261219);
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    const size_t count = random() % 200;
    for (size_t k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    // The message shows just the first 200 bytes, so the mismatch may lie beyond them; the fixed
    // seed recreates the full text.
    ASSERT_EQ(promptMentions(text), byPattern(text)) << testing::PrintToString(text.substr(0, 200));
  }
}

// Within a compilation a routed node's new refs are written from its decoded object, members in
// key order whether the object holds them sorted (as decoded) or not: the bytes the by-id form
// writes, and the added ids handed on beside the untouched object.
TEST(PromptInputsTest, RoutingFromDecodedObjectsWritesTheSameBytes) {
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  // B already has an entry, so of the two mentions only A adds one. "zoom" sorts after
  // "prompt_inputs" and the other members before it, so the extended list has to be written in the
  // middle of the object.
  const std::string refs =
      R"j({"aspect_ratio":"16:9","prompt":"@[Hero](A) and @[Side](B)","prompt_inputs":[{"node_id":"B"}],"zoom":1})j";
  std::vector<CompiledPlanNode> byID = {PlanNode("A", "media.generate.image"),
                                        PlanNode("B", "media.generate.image"),
                                        PlanNode("T", "media.generate.image", refs)};
  ASSERT_TRUE(DeriveWritesFromNodeContracts(byID, &registry));
  const std::vector<CompiledPlanEdge> active = {PlanEdge("A", "T"), PlanEdge("B", "T")};
  // Copied after the writes are derived but before routing, so each round below starts from nodes
  // that are ready to route.
  const std::vector<CompiledPlanNode> before = byID;
  // The form without positions supplies the reference bytes for both rounds.
  ASSERT_TRUE(DerivePromptInputsFromMentions(byID, active, &registry));
  ASSERT_NE(byID[2].InputRefs, before[2].InputRefs);

  json::Value sorted = DecodeGenericObject(refs).value();
  json::Value reversed = sorted;
  // Breaks the key order that decoding gave, so the writer must sort the members itself to reach
  // the same bytes.
  std::reverse(reversed.MutableMembers().begin(), reversed.MutableMembers().end());
  for (const json::Value& object : {sorted, reversed}) {
    std::vector<CompiledPlanNode> nodes = before;
    PlanNodeIndex index(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i)
      index.Insert(nodes[i].NodeID, static_cast<uint32_t>(i));
    // Positions parallel to the active edges: A (0) to T (2), then B (1) to T (2). The order must
    // follow that of the edge list, and the numbers must agree with the index filled above.
    const PlanEdgeEnds ends = {{0, 2}, {1, 2}};
    DecodedInputRefs decoded(nodes.size());
    // Only T's refs are known decoded, which is what lets the step write the new bytes straight
    // from the object.
    decoded[2] = object;
    MentionedPromptInputs mentioned;
    ASSERT_TRUE(DerivePromptInputsFromMentions(nodes, active, ends, index, &registry, &decoded,
                                               &mentioned));
    EXPECT_EQ(nodes[2].InputRefs.bytes, byID[2].InputRefs.bytes);
    // The slot now lags behind the node's bytes on purpose: the added entry is absent from it and
    // is reported through the mentioned ids instead.
    EXPECT_EQ(decoded[2], object);
    // One id and not two, as B's existing entry kept it from being added again.
    ASSERT_EQ(mentioned.Of(2).size(), 1u);
    EXPECT_EQ(mentioned.Of(2)[0], "A");
  }
}

}  // namespace
}  // namespace zelnor::workflow
