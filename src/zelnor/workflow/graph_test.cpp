#include "zelnor/workflow/graph.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/data_bindings_internal.h"
#include "zelnor/workflow/generic_json.h"

namespace zelnor::workflow {
namespace {

// Plan bytes written by hand, each beside its SHA-256 as sha256sum printed it.
std::filesystem::path planFixtureDir() {
  // The first parent_path drops the file name and the next three climb out of workflow, zelnor and
  // src, which leaves the root that holds tests. Moving this file to another depth means changing
  // the number of calls.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
         "tests" / "workflow_plans";
}

// Binary mode keeps line ends as stored, since the text is compared byte for byte. The check is an
// EXPECT because a gtest ASSERT can't be used in a function that returns a value; a file that
// can't be opened is reported and then read as an empty string.
std::string planReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Edges stays unset here, which the encoder writes as null and not as an empty list.
CompiledPlan planWithNodes(std::vector<CompiledPlanNode> nodes) {
  CompiledPlan plan;
  plan.SchemaVersion = 1;
  plan.WorkflowID = "wf";
  plan.Version = 1;
  plan.Nodes = std::move(nodes);
  return plan;
}

// Sets the id and type and leaves the other members at their defaults, so a test adds just the
// member it is about.
CompiledPlanNode planNode(std::string id, std::string type = "task") {
  CompiledPlanNode node;
  node.NodeID = std::move(id);
  node.NodeType = std::move(type);
  return node;
}

// The text is stored unchecked. Tests rely on this to plant malformed JSON such as {oops and see
// it fail at encoding time.
CompiledPlanNode planNodeWithRefs(std::string refs) {
  CompiledPlanNode node = planNode("n1");
  node.InputRefs = RawMessage(std::move(refs));
  return node;
}

// A plan read from JSON text (as a stored plan is read back).
CompiledPlan planFromJSON(std::string_view text) {
  CompiledPlan plan;
  Status s = json::Unmarshal(text, &plan);
  // Reports a failed read without stopping, so the caller goes on with whatever the plan holds by
  // then.
  ZELNOR_EXPECT_OK(s);
  return plan;
}

// Other tests change this plan by position: node 0 is gen, node 1 is out, and edge 0 carries a
// condition. Reordering them, or changing any value, also affects the full_plan fixture pair.
CompiledPlan planFull() {
  CompiledPlanNode gen = planNode("gen");
  gen.NodeInterface = "media.generate";
  // The spaces after the colons and comma must vanish when encoded, while those inside the prompt
  // text must stay.
  gen.InputRefs = RawMessage(R"({"gen_type": "video", "prompt": "tom & jerry"})");
  WorkflowStateRead upstream;
  upstream.SourceNodeID = "up";
  upstream.OutputKey = "result";
  upstream.Path = {"items", "0"};
  WorkflowStateRead runInput;
  runInput.Source = "run_input";
  runInput.Key = "image";
  runInput.ResourceMediaType = "image";
  runInput.ResourceCardinality = "one";
  WorkflowStateRead resources;
  // Puts both kinds of source into one read: a node's output with a path, and a run input with a
  // media type and cardinality.
  resources.Sources = {upstream, runInput};
  gen.Reads["resources"] = resources;
  // Derived from the refs set above, so InputRefs has to be assigned before this call.
  gen.Writes = mediaGenerateWrites(gen.InputRefs);
  gen.Policy = RawMessage("{\"retry\": {\"max\": 2}}");
  gen.TimeoutSeconds = 600;
  gen.AllowedNextNodes = {"out"};
  CompiledPlan plan = planWithNodes({gen, planNode("out")});
  plan.WorkflowID = "wf-full";
  plan.Version = 7;
  CompiledPlanEdge edge;
  edge.FromNodeID = "gen";
  edge.ToNodeID = "out";
  edge.SourceHandle = "result";
  edge.TargetHandle = "video";
  edge.Condition = RawMessage(R"({ "when" : "ok" })");
  plan.Edges = std::vector<CompiledPlanEdge>{edge};
  return plan;
}

// Several cases may name the same fixture; that is how the table states that different inputs must
// give identical bytes. The plan comes from a function so that it is built inside the case's
// trace, and a failure while building is reported under the case's name.
struct PlanFixtureCase {
  std::string name;
  std::string fixture;
  std::function<CompiledPlan()> build;
};

// The bytes are compared before the checksum, so a mismatch shows the differing text and not just
// two unlike digests.
TEST(PlanChecksumTest, MatchesHandWrittenBytes) {
  const std::vector<PlanFixtureCase> cases = {
      {"bare node", "bare_node", [] { return planWithNodes({planNode("n1")}); }},
      {"edges empty, not absent", "empty_edges",
       [] {
         CompiledPlan plan = planWithNodes({planNode("n1")});
         plan.Edges = std::vector<CompiledPlanEdge>{};
         return plan;
       }},
      {"input refs with white space and line breaks", "input_refs_compacted",
       [] {
         // Spaces, a tab and line breaks between tokens go, but the space inside "a b" is content.
         // The result is {"prompt":"a b","n":1}, the same fixture as the next case.
         return planWithNodes({planNodeWithRefs("{ \"prompt\" : \"a b\",\n\t\"n\" : 1\r\n}")});
       }},
      {"input refs already compact", "input_refs_compacted",
       [] { return planWithNodes({planNodeWithRefs(R"({"prompt":"a b","n":1})")}); }},
      {"input refs members in another order", "input_refs_reordered",
       [] { return planWithNodes({planNodeWithRefs(R"({"n":1,"prompt":"a b"})")}); }},
      {"< in a text and in a raw member", "html_escaped",
       [] {
         // The id is an ordinary text member and the refs are raw JSON, so the character is met on
         // both encoding paths.
         CompiledPlanNode node = planNode("a<b");
         node.InputRefs = RawMessage(R"({"t":"x<y"})");
         return planWithNodes({node});
       }},
      {"< already escaped in a raw member", "html_escaped",
       [] {
         CompiledPlanNode node = planNode("a<b");
         node.InputRefs = RawMessage(R"({"t":"x\u003cy"})");
         return planWithNodes({node});
       }},
      {"policy authored as null", "policy_null",
       [] {
         CompiledPlanNode node = planNode("n1");
         // Holds the four bytes of a JSON null, which is different from a Policy that was never
         // set; the encoding has to keep the member.
         node.Policy = RawMessage("null");
         return planWithNodes({node});
       }},
      {"reads map read in one member order", "reads_sorted",
       [] {
         // This text and the next hold the same reads with the map keys and the inner members
         // swapped. Both use one fixture, so the order in which a plan was stored must not reach
         // its checksum.
         return planFromJSON(
             R"({"schema_version":1,"workflow_id":"wf","version":1,"nodes":[{"node_id":"n1","node_type":"task",
                 "reads":{"prompt":{"key":"prompt","source":"run_input"},"image":{"output_key":"result","source_node_id":"n0"}}}],"edges":null})");
       }},
      {"reads map read in the other member order", "reads_sorted",
       [] {
         return planFromJSON(
             R"({"schema_version":1,"workflow_id":"wf","version":1,"nodes":[{"node_id":"n1","node_type":"task",
                 "reads":{"image":{"source_node_id":"n0","output_key":"result"},"prompt":{"source":"run_input","key":"prompt"}}}],"edges":null})");
       }},
      {"numbers in an agent output's schema", "schema_numbers",
       [] {
         CompiledPlanNode node = planNode("agent", "agent");
         node.NodeInterface = "workflow.agent.run";
         // The members run from f down to a, and the values include neighbours of very different
         // size, such as 1e20 beside 1e21 and 0.000001 beside 1e-7, to pin the number text as well
         // as the key order.
         node.InputRefs = RawMessage(
             R"({"outputs":[{"id":"result","type":"json","schema":{"f":5.0,"e":-0,"d":1e20,"c":1e21,"b":0.000001,"a":1e-7}}]})");
         auto writes = deriveNodeWrites(node, nullptr);
         ZELNOR_EXPECT_OK(writes);
         // The failure is already recorded above; the guard keeps a failed result from being
         // dereferenced, and the case then fails on its bytes.
         if (writes) node.Writes = *writes;
         // Cleared after the derivation, so the schema's numbers reach the encoding through Writes
         // alone.
         node.InputRefs = RawMessage();
         return planWithNodes({node});
       }},
      {"invalid UTF-8 in an id", "invalid_utf8_id",
       [] {
         // The literal is split because b is a hex digit: written together, the escape would take
         // it in as part of \xffb.
         return planWithNodes(
             {planNode("a\xff"
                       "b")});
       }},
      {"every member", "full_plan", planFull},
  };
  for (const PlanFixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expectedBytes = planReadFile(planFixtureDir() / (c.fixture + ".json"));
    // The .sha256 file holds more than the digest, so only its first 64 characters are kept: 32
    // bytes at two hex digits each.
    const std::string expectedSum =
        planReadFile(planFixtureDir() / (c.fixture + ".sha256")).substr(0, 64);
    const CompiledPlan plan = c.build();
    auto encoded = EncodeCompiledPlan(plan);
    // Ends the whole test on failure, so later cases don't run; the next line dereferences the
    // result and needs it to be present.
    ZELNOR_ASSERT_OK(encoded);
    EXPECT_EQ(*encoded, expectedBytes);
    auto sum = PlanChecksum(&plan);
    ZELNOR_ASSERT_OK(sum);
    EXPECT_EQ(*sum, expectedSum);
  }
}

// The plan writer writes what the record codecs write for the same records: every member of each
// record present and absent, texts that need escapes, kept members to compact, empty reads and
// nested sources.
TEST(PlanChecksumTest, WriterMatchesTheRecordCodecs) {
  std::vector<CompiledPlan> plans = {planFull(), planWithNodes({planNode("n1")}),
                                     planWithNodes({planNodeWithRefs("[1, 2.0, \"\\u2028\"]")})};
  CompiledPlan odd = planFull();
  // One text mixes HTML characters, U+2028 in UTF-8, a control byte, a quote, a backslash and a
  // byte that is not valid UTF-8.
  odd.WorkflowID = "w<f>&\xe2\x80\xa8\x01\"\\\xff";
  odd.SchemaVersion = -3;
  odd.Version = INT64_MAX;
  // The reference stays valid because nothing is added to or removed from odd.Nodes below.
  CompiledPlanNode& node = odd.Nodes[0];
  node.NodeType = "a long type name that needs no escape at all";
  node.Reads["empty"] = WorkflowStateRead();
  WorkflowStateRead each;
  each.Source = "node";
  each.Key = "k\n";
  each.SourceNodeID = "s";
  each.OutputKey = "o";
  each.Path = {"p", "", "\xc3\xa9"};
  each.ResourceMediaType = "image";
  each.ResourceCardinality = "many";
  // Split for the same reason as a hex escape elsewhere: the e, a and c of each are hex digits and
  // would be read as part of \xa9.
  node.Reads
      ["\xe2\x80\xa9"
       "each"] = each;
  WorkflowStateRead nested;
  // The resources read comes from planFull and has sources of its own, so this nests two levels
  // deep. Were that key missing, operator[] would quietly insert an empty read.
  nested.Sources = {each, WorkflowStateRead(), node.Reads["resources"]};
  node.Reads["nested"] = nested;
  node.Writes["bare"] = WorkflowStateWrite();
  node.Writes["typed"] = WorkflowStateWrite{"resource", "image", JSONMap()};
  node.AllowedNextNodes = {"out", "x<y"};
  odd.Nodes[1].Policy = RawMessage(" null ");
  odd.Nodes[1].TimeoutSeconds = -1;
  (*odd.Edges)[0].Condition = RawMessage();
  // Empty handles together with a condition that needs both compacting and a look inside its text.
  odd.Edges->push_back(CompiledPlanEdge{"a", "b", "", "", RawMessage("[ 1 , \"<\" ]")});
  plans.push_back(odd);
  CompiledPlan noEdges = odd;
  // A list that is present but empty; the plans made by planWithNodes cover the absent one.
  noEdges.Edges = std::vector<CompiledPlanEdge>();
  plans.push_back(noEdges);
  // The codecs supply the expected bytes, so a change in the record format has to reach both the
  // codecs and the plan writer to pass.
  for (const CompiledPlan& plan : plans) {
    const std::string expected = json::Marshal(plan).value();
    EXPECT_EQ(EncodeCompiledPlan(plan).value(), expected);
    EXPECT_EQ(PlanChecksum(&plan).value(), Sha256Hex(expected));
  }
  // Failures of kept members and schemas come back as the codecs word them.
  CompiledPlan broken = planFull();
  broken.Nodes[1].Policy = RawMessage("{oops");
  EXPECT_EQ(EncodeCompiledPlan(broken).error().Text(), json::Marshal(broken).error().Text());
  // Rebuilt from scratch so that the condition is the single broken member and the earlier policy
  // error can't hide it.
  broken = planFull();
  (*broken.Edges)[0].Condition = RawMessage("[1,");
  EXPECT_EQ(EncodeCompiledPlan(broken).error().Text(), json::Marshal(broken).error().Text());
}

// Input refs the generic codec wrote are hashed as they are where the caller says so: the same
// checksum as checking and compacting them, whatever they hold.
TEST(PlanChecksumTest, RefsTheGenericCodecWroteHashTheSame) {
  const std::string texts[] = {
      R"({ "prompt" : "a <b> & c \u2028 \u00e9 â¬", "n" : [1, 2.50, 3e2, -0, 1e21] })",
      R"({"z":{"y":[{"x":null,"w":true}]},"a":"\"q\" \\ \n"})", "[]", "{}", R"("text")"};
  std::vector<CompiledPlanNode> nodes;
  for (const std::string& text : texts) {
    // Decoding and encoding again brings the text into the generic codec's own form, which is what
    // the flags passed below assert about the refs.
    auto written = EncodeGenericJSON(DecodeGenericJSON(text).value());
    ZELNOR_ASSERT_OK(written);
    nodes.push_back(planNodeWithRefs(*written));
    nodes.back().NodeID = "n" + std::to_string(nodes.size());
  }
  // A node without refs is flagged as well, so the flag must also hold for empty bytes.
  nodes.push_back(planNode("empty"));
  const CompiledPlan plan = planWithNodes(nodes);
  // One flag per node, here six: n1 to n5 and the empty one. The last check passes no flags at all
  // and must still give the ordinary checksum.
  EXPECT_EQ(PlanChecksum(plan, std::vector<bool>(nodes.size(), true)).value(),
            PlanChecksum(&plan).value());
  EXPECT_EQ(PlanChecksum(plan, std::vector<bool>()).value(), PlanChecksum(&plan).value());
}

TEST(PlanChecksumTest, AbsentAndEmptyEdgesDiffer) {
  CompiledPlan absent = planWithNodes({planNode("n1")});
  CompiledPlan empty = absent;
  // The copy differs from the original in this member alone, so unequal checksums can only come
  // from it.
  empty.Edges = std::vector<CompiledPlanEdge>{};
  EXPECT_NE(PlanChecksum(&absent).value(), PlanChecksum(&empty).value());
  // Reading keeps them apart too.
  EXPECT_FALSE(planFromJSON(EncodeCompiledPlan(absent).value()).Edges.has_value());
  EXPECT_TRUE(planFromJSON(EncodeCompiledPlan(empty).value()).Edges.has_value());
}

// A plan far larger than the pieces the checksum hashes at a time (a broken member late in it
// included): the checksum is always that of the plan's one encoding.
TEST(PlanChecksumTest, LargePlansHashTheirEncoding) {
  std::vector<CompiledPlanNode> nodes;
  std::vector<CompiledPlanEdge> edges;
  for (int i = 0; i < 3000; ++i) {
    nodes.push_back(planNodeWithRefs(R"({ "prompt" : "a <b> & c", "n" : [1, 2.50, 3e2] })"));
    nodes.back().NodeID = "n" + std::to_string(i);
    nodes.back().AllowedNextNodes = {"n" + std::to_string(i + 1)};
    // Links each node to the one before it, so 3000 nodes give 2999 edges. The last node allows
    // n3000, which is not in the plan; encoding doesn't depend on it being there.
    if (i > 0) edges.push_back(CompiledPlanEdge{"n" + std::to_string(i - 1), nodes.back().NodeID});
  }
  CompiledPlan plan = planWithNodes(nodes);
  // Runs the same nodes first with absent edges and then with the full list.
  for (const auto& edgeList : {std::optional<std::vector<CompiledPlanEdge>>(),
                               std::optional<std::vector<CompiledPlanEdge>>(edges)}) {
    plan.Edges = edgeList;
    const std::string bytes = EncodeCompiledPlan(plan).value();
    // Guards the test itself: a plan that encoded to little text would no longer span many pieces,
    // and the check below would prove nothing.
    ASSERT_GT(bytes.size(), 200000u);
    EXPECT_EQ(PlanChecksum(&plan).value(), Sha256Hex(bytes));
  }
  // Node 2500 comes late, so much of the encoding precedes the fault. The call must still return
  // the error, with its own prefix, and not a sum of what came before.
  plan.Nodes[2500].InputRefs = RawMessage("{oops");
  EXPECT_EQ(PlanChecksum(&plan).error().Text(),
            "marshal compiled plan: " + EncodeCompiledPlan(plan).error().Text());
}

// One node whose resources collection alone outgrows many pieces (a nested collection inside it):
// the pieces handed on in the middle of a read still add up to the plan's one encoding.
TEST(PlanChecksumTest, LargeCollectionsHashTheirEncoding) {
  CompiledPlanNode node = planNodeWithRefs(R"({"prompt":"all of them"})");
  WorkflowStateRead& resources = node.Reads["resources"];
  for (int i = 0; i < 6000; ++i) {
    // The reference is used only within this turn of the loop, because the next emplace_back may
    // move the elements.
    WorkflowStateRead& source = resources.Sources.emplace_back();
    source.SourceNodeID = "producer_<" + std::to_string(i) + ">";
    source.OutputKey = "result";
    // True for i = 7, 1007 and so on up to 5007, six sources in all. The braces copy source before
    // the assignment takes place, so the nested copy has no sources of its own.
    if (i % 1000 == 7) source.Sources = {source, WorkflowStateRead()};
  }
  node.Reads["prompt"].Source = "run_input";
  node.Reads["prompt"].Key = "prompt";
  // The small second node checks that what follows the large read is hashed too.
  const CompiledPlan plan = planWithNodes({node, planNodeWithRefs(R"({"n":1})")});
  const std::string bytes = EncodeCompiledPlan(plan).value();
  ASSERT_GT(bytes.size(), 300000u);
  EXPECT_EQ(PlanChecksum(&plan).value(), Sha256Hex(bytes));
}

TEST(PlanChecksumTest, Failures) {
  // A null plan is reported as an error and is not dereferenced.
  auto missing = PlanChecksum(nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "plan checksum: plan is required");

  const CompiledPlan broken = planWithNodes({planNodeWithRefs("{oops")});
  // The full text is compared because callers see the parser's message wrapped twice, by the codec
  // and by PlanChecksum.
  auto sum = PlanChecksum(&broken);
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().Text(),
            "marshal compiled plan: json: error calling MarshalJSON for type json.RawMessage: "
            "invalid character 'o' looking for beginning of object key string");
}

TEST(PlanRecordsTest, RawMembersKeepTheirBytesUntilEncoded) {
  CompiledPlan plan = planFromJSON(
      R"({"nodes":[{"node_id":"n","node_type":"t","input_refs": { "a" : "\u00e9", "a": 1.50 },"policy":null}]})");
  ASSERT_EQ(plan.Nodes.size(), 1u);
  EXPECT_EQ(plan.Nodes[0].InputRefs.bytes, R"({ "a" : "\u00e9", "a": 1.50 })");
  EXPECT_EQ(plan.Nodes[0].Policy.bytes, "null");
  EXPECT_EQ(
      EncodeCompiledPlan(plan).value(),
      R"({"schema_version":0,"workflow_id":"","version":0,"nodes":[{"node_id":"n","node_type":"t","input_refs":{"a":"\u00e9","a":1.50},"policy":null}],"edges":null})");
}

// The handles use camel case keys while is_disabled does not, and the node's unset members are
// left out of the text. Reading the text back must give an equal draft.
TEST(PlanRecordsTest, DraftKeysAndOmissions) {
  GraphDraft draft;
  GraphDraftNode node;
  node.ID = "n";
  node.NodeType = "task";
  draft.Nodes = {node};
  GraphDraftEdge edge;
  edge.Source = "a";
  edge.Target = "b";
  edge.SourceHandle = "out";
  edge.TargetHandle = "in";
  edge.IsDisabled = true;
  draft.Edges = {edge};
  const std::string text = json::Marshal(draft).value();
  EXPECT_EQ(
      text,
      R"({"nodes":[{"id":"n","node_type":"task"}],"edges":[{"source":"a","target":"b","sourceHandle":"out","targetHandle":"in","is_disabled":true}]})");
  GraphDraft back;
  ZELNOR_ASSERT_OK(json::Unmarshal(text, &back));
  EXPECT_EQ(back, draft);
}

// Every plan encoding reads back into the records and encodes to the same bytes.
TEST(PlanRecordsTest, EncodingReadsBackToTheSameBytes) {
  const std::vector<CompiledPlan> plans = {
      planFull(), planWithNodes({planNode("n1")}),
      planWithNodes({planNodeWithRefs("[1, 2.0, \"\\u2028\"]")})};
  for (const CompiledPlan& plan : plans) {
    // The first encoding is the reference, not the source plan, since raw members lose their white
    // space on the way.
    const std::string first = EncodeCompiledPlan(plan).value();
    const std::string second = EncodeCompiledPlan(planFromJSON(first)).value();
    EXPECT_EQ(second, first);
  }
  // An invalid byte is written \ufffd, read back as U+FFFD and then written as its UTF-8 bytes.
  const std::string withInvalid = EncodeCompiledPlan(planWithNodes({planNode("a\xff")})).value();
  const CompiledPlan back = planFromJSON(withInvalid);
  // U+FFFD takes three bytes in UTF-8, so the two-byte id comes back as four bytes.
  EXPECT_EQ(back.Nodes[0].NodeID, "a\xef\xbf\xbd");
  // Only from this point is the encoding stable: another round trip gives the same bytes, whereas
  // the first text held the escape.
  EXPECT_EQ(EncodeCompiledPlan(back).value(),
            EncodeCompiledPlan(planFromJSON(EncodeCompiledPlan(back).value())).value());
}

}  // namespace
}  // namespace zelnor::workflow
