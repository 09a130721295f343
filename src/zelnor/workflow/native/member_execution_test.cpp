/*
 * Checks which records compile, which kind of error the others give, how records are encoded and
 * when run inputs count as equal. Each row of the compile table starts from a fresh valid record,
 * applies its change, marshals the result into the member and compiles it. The unchanged record is
 * itself a row, so a failure elsewhere can be put down to that row's change. The remaining tests
 * cover the choice of retry JSON, the exact encoded bytes and the matching rule.
 */
#include "zelnor/workflow/native/member_execution.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/input_selector.h"
#include "zelnor/workflow/native/native_fixture_testing.h"

namespace zelnor::workflow {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using namespace nativetesting;

// A member of one image node reading its prompt from its own run input.
struct MemberRecordCase {
  // Record and member are held apart so that a case can make them disagree.
  NativeMediaSnapshot record;
  nativeprotocol::PreparedMember member;
  std::string raw;  // when set, the execution JSON as is

  MemberRecordCase() {
    // The inner quotes are needed because ContentKeyOf decodes its argument as JSON. The same key
    // must stand in the node's $ref and in the run input, or rendering cannot find the prompt.
    const std::string key = ContentKeyOf("\"a cat\"");
    record.Execution.Draft.Nodes = {
        DraftNode("img", "media.generate.image",
                  R"({"model":"seedream-4","prompt":{"$ref":["run","input",")" + key + R"("]}})")};
    record.Execution.InputRefs = RawMessage("{\"" + key + "\":\"a cat\"}");
    member.LogicalHandle = member.NodeID = "img";
    member.NodeInterface = "media.generate.image";
    member.OutputSlot = "image";
  }

  // Sets the interface on both the draft node and the member. If only the node changed, the match
  // check would return ErrConflict first, and the rows about agent type and interface would pass
  // without reaching their own check.
  void SetNode(const std::string& type, const std::string& nodeInterface, const std::string& refs) {
    GraphDraftNode& node = record.Execution.Draft.Nodes[0];
    node.NodeType = type;
    node.NodeInterface = member.NodeInterface = nodeInterface;
    node.InputRefs = RawMessage(refs);
  }

  // Works on a copy of the member, so the case itself stays as the row left it. A non-empty `raw`
  // replaces the record entirely, and changes to `record` then have no effect unless the row built
  // `raw` from it.
  Result<NativeCompiledExecution> Compile() {
    nativeprotocol::PreparedMember m = member;
    m.Execution = json::RawJSON{raw.empty() ? *json::Marshal(record) : raw};
    Context ctx;
    return CompileNativeMediaSnapshot(ctx, m, "exec-9");
  }
};

// Gives each pin its own id, r-0 up to r-49 for a count of 50, so the rows about limits cannot
// fail on a repeated pin instead.
std::vector<FrozenResourceRef> memberPins(int count) {
  std::vector<FrozenResourceRef> out;
  for (int i = 0; i < count; ++i) out.push_back(StoredPin("r-" + std::to_string(i)));
  return out;
}

// kSelector stands for the rendering error, which the compiler function returns unchanged, so it
// is recognised by its type and not by ErrInvalid or ErrConflict.
enum class MemberWant { kPass, kInvalid, kConflict, kSelector };

TEST(CompileNativeMediaSnapshotTest, Table) {
  struct Case {
    const char* name;
    std::function<void(MemberRecordCase&)> change;
    MemberWant want;
  };
  const Case cases[] = {
      {"as prepared", [](MemberRecordCase&) {}, MemberWant::kPass},
      {"50 resources", [](MemberRecordCase& m) { m.record.Resources = memberPins(50); },
       MemberWant::kPass},
      {"51 resources", [](MemberRecordCase& m) { m.record.Resources = memberPins(51); },
       MemberWant::kInvalid},
      {"editor with 500",
       [](MemberRecordCase& m) {
         // These inputs hold no $ref, so the image prompt left in the run input is simply not
         // read. 500 is far above the ordinary limit of 50, so passing shows that the editor limit
         // is used.
         m.SetNode("task", "workflow.video_editor", R"({"storyboard_id":"sb"})");
         m.record.Resources = memberPins(500);
       },
       MemberWant::kPass},
      {"editor with 501",
       [](MemberRecordCase& m) {
         m.SetNode("task", "workflow.video_editor", R"({"storyboard_id":"sb"})");
         m.record.Resources = memberPins(501);
       },
       MemberWant::kInvalid},
      {"task of interface agent run",
       [](MemberRecordCase& m) { m.SetNode("task", "workflow.agent.run", "{}"); },
       MemberWant::kConflict},
      {"agent of interface text",
       [](MemberRecordCase& m) { m.SetNode("agent", "media.generate.text", R"({"prompt":"x"})"); },
       MemberWant::kConflict},
      {"another node type",
       [](MemberRecordCase& m) { m.record.Execution.Draft.Nodes[0].NodeType = "tool"; },
       MemberWant::kConflict},
      {"node id differs", [](MemberRecordCase& m) { m.member.NodeID = "other"; },
       MemberWant::kConflict},
      {"interface differs",
       [](MemberRecordCase& m) { m.member.NodeInterface = "media.generate.video"; },
       MemberWant::kConflict},
      {"interface that cannot be a member",
       [](MemberRecordCase& m) {
         // The member changes along with the node, so the match check passes and the interface
         // lookup is what refuses.
         m.SetNode("task", "workflow.resource.attach", R"({"resource_id":"r"})");
       },
       MemberWant::kInvalid},
      {"dependencies",
       [](MemberRecordCase& m) {
         // The edge names a node the draft does not have, but that plays no part: any non-empty
         // list is refused.
         CompiledPlanEdge edge;
         edge.FromNodeID = "up";
         edge.ToNodeID = "img";
         m.record.Dependencies = std::vector<CompiledPlanEdge>{edge};
       },
       MemberWant::kInvalid},
      {"dependency inputs",
       [](MemberRecordCase& m) {
         // One entry is enough, even with an empty object as its value, since only the map's
         // emptiness is tested.
         m.record.DependencyInputs = NativeDependencyInputs{{"up", RawMessage("{}")}};
       },
       MemberWant::kInvalid},
      {"two nodes",
       [](MemberRecordCase& m) {
         m.record.Execution.Draft.Nodes.push_back(DraftNode("b", "media.generate.image", "{}"));
       },
       MemberWant::kInvalid},
      {"an edge",
       [](MemberRecordCase& m) {
         // An edge from the node to itself keeps the node count at one, so only the edge half of
         // the check can refuse it.
         m.record.Execution.Draft.Edges.push_back(DraftEdge("img", "img", ""));
       },
       MemberWant::kInvalid},
      {"invalid pin",
       [](MemberRecordCase& m) {
         // A single pin, so repetition cannot be the cause. Its last field is one space, where
         // StoredPin puts "objects/" and the id.
         m.record.Resources = {FrozenResourceRef{"", "r", "v", "", " "}};
       },
       MemberWant::kInvalid},
      {"repeated pin",
       [](MemberRecordCase& m) {
         // Each pin is valid alone, as the rows with 50 and 500 stored pins show, so the set of
         // identity keys is what refuses the second.
         m.record.Resources = {StoredPin("r"), StoredPin("r")};
       },
       MemberWant::kInvalid},
      {"undeclared key",
       [](MemberRecordCase& m) { m.raw = "{\"bogus\":1," + json::Marshal(m.record)->substr(1); },
       MemberWant::kInvalid},
      {"not JSON", [](MemberRecordCase& m) { m.raw = "{\"execution\":"; }, MemberWant::kInvalid},
      {"repeated key",
       [](MemberRecordCase& m) { m.raw = "{\"resources\":null,\"resources\":null}"; },
       MemberWant::kInvalid},
      {"run input beyond double range",
       [](MemberRecordCase& m) { m.record.Execution.InputRefs = RawMessage("{\"x\":1e400}"); },
       MemberWant::kInvalid},
      {"value missing from its own run input",
       [](MemberRecordCase& m) { m.record.Execution.InputRefs = RawMessage("{}"); },
       MemberWant::kSelector},
      {"reads an upstream node's output",
       [](MemberRecordCase& m) {
         // The run input still holds the prompt, but the node now reads from another node's
         // output, which the scope does not contain.
         m.record.Execution.Draft.Nodes[0].InputRefs = RawMessage(
             R"({"model":"seedream-4","prompt":{"$ref":["nodes","up","output","text"]}})");
       },
       MemberWant::kSelector},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no change carries over to the next.
    MemberRecordCase m;
    c.change(m);
    Result<NativeCompiledExecution> got = m.Compile();
    switch (c.want) {
      case MemberWant::kPass:
        // Stops the test before `got` is dereferenced; the streamed error text is evaluated only
        // on failure.
        ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
        EXPECT_EQ(got->Plan.WorkflowID, "exec-9") << c.name;
        EXPECT_EQ(got->Plan.Nodes.size(), 1u) << c.name;
        break;
      case MemberWant::kInvalid:
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().Is(ErrInvalid)) << c.name << ": " << got.error().Text();
        // The opposite kind is ruled out too, since a wrapped error could match both.
        EXPECT_FALSE(got.error().Is(ErrConflict)) << c.name << ": " << got.error().Text();
        break;
      case MemberWant::kConflict:
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().Is(ErrConflict)) << c.name << ": " << got.error().Text();
        EXPECT_FALSE(got.error().Is(ErrInvalid)) << c.name << ": " << got.error().Text();
        break;
      case MemberWant::kSelector:
        ASSERT_FALSE(got) << c.name;
        EXPECT_NE(got.error().As<ErrInputSelectorNotFound>(), nullptr)
            << c.name << ": " << got.error().Text();
        break;
    }
  }
}

TEST(CompileNativeMediaSnapshotTest, RetryAttemptExecutionComesFirst) {
  MemberRecordCase m;
  nativeprotocol::PreparedMember member = m.member;
  // The member's own JSON is cut short, so the first compile can succeed only by using the retry
  // attempt's.
  member.Execution = json::RawJSON{"{\"broken\":"};
  member.RetryAttempt.emplace();
  member.RetryAttempt->Execution = json::RawJSON{*json::Marshal(m.record)};
  Context ctx;
  Result<NativeCompiledExecution> got = CompileNativeMediaSnapshot(ctx, member, "exec");
  ASSERT_TRUE(got) << got.error().Text();
  // An empty retry execution falls back to the member's own.
  member.RetryAttempt->Execution = json::RawJSON{};
  // Fails because the fallback reaches the broken JSON. The next compile has the same empty retry
  // execution and a valid member record, and succeeds.
  EXPECT_FALSE(CompileNativeMediaSnapshot(ctx, member, "exec"));
  member.Execution = json::RawJSON{*json::Marshal(m.record)};
  EXPECT_TRUE(CompileNativeMediaSnapshot(ctx, member, "exec"));
}

TEST(NativeMediaSnapshotTest, Encoding) {
  NativeMediaSnapshot record;
  record.Execution.Draft.Nodes = {DraftNode("n", "media.generate.text", "{\"prompt\":\"x\"}")};
  // The text {} is not empty, so "input_refs" is written despite kOmitEmpty.
  record.Execution.InputRefs = RawMessage("{}");
  // Compares exact bytes, key order included. The unset resources appear as null and the empty
  // edges as [], while dependencies, dependency inputs and entity pins are left out.
  EXPECT_EQ(
      *json::Marshal(record),
      R"({"execution":{"graph_draft":{"nodes":[{"id":"n","node_type":"task","node_interface":"media.generate.text","input_refs":{"prompt":"x"}}],"edges":[]},"input_refs":{}},"resources":null})");
  // The three strings fill member_id, attempt_id and config_hash in that order.
  NativeMemberExecutionRef ref{"req-1", {"m", "a", "c"}};
  EXPECT_EQ(
      *json::Marshal(ref),
      R"({"request_id":"req-1","member":{"member_id":"m","attempt_id":"a","config_hash":"c"}})");
}

TEST(NativeExecutionInputsMatchTest, Table) {
  struct Case {
    const char* actual;
    const char* expected;
    bool match;
  };
  // The first rows show that empty text equals {} on either side and that spacing and key order
  // are ignored. The others must not match: numbers spelled differently (0.10 and 0.1), a number
  // against a string, a repeated key, and text that is cut short or followed by more, even when
  // both sides are identical.
  const Case cases[] = {
      {"", "{}", true},
      {"", "", true},
      {"{ }", "", true},
      {R"({"a":1,"b":[true,null]})", R"({ "b": [true, null], "a": 1 })", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":0.10})", R"({"a":0.1})", false},
      {R"({"a":1})", R"({"a":"1"})", false},
      {R"({"a":1,"a":1})", R"({"a":1})", false},
      {"{", "{", false},
      {"{} x", "{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NativeExecutionInputsMatch(c.actual, c.expected), c.match)
        << c.actual << " vs " << c.expected;
  }
}

}  // namespace
}  // namespace zelnor::workflow
