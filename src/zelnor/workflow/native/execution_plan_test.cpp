/*
 * Checks the compiling of execution plans by building a graph fixture that compiles, changing one
 * thing in it and looking at the kind of error that follows. The base graph has six nodes: the
 * members gar, pre, img1, img2 and ved1, and the attachment att, which is no member.
 * compileSelected turns a fixture into a snapshot and compiles it, and expectOutcome judges the
 * result, so a change has to be made before compileSelected is called. Further tests walk the
 * resource limits at their edges, the selection, and the reading of the plan from options.
 */
#include "zelnor/workflow/native/execution_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/native/native_fixture_testing.h"
#include "zelnor/workflow/native/plan_checksum.h"

namespace zelnor::workflow {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using namespace nativetesting;

// att is left out because a selection may name members alone; it comes in through its consumer's
// edge.
const std::vector<std::string> kAllMembers = {"gar", "pre", "img1", "img2", "ved1"};

// The snapshot ends with this call while the result is read afterwards, so the result must own
// what it holds.
Result<NativeCompiledExecution> compileSelected(const GraphFixture& f,
                                                const std::vector<std::string>& selected) {
  nativeprotocol::PreparedSnapshot snapshot = f.Snapshot();
  Context ctx;
  return CompileNativeExecutionPlan(ctx, &snapshot, "sub-1", selected);
}

enum class Want { kPass, kInvalid, kConflict, kUnavailable };

// A failed ASSERT here leaves this helper alone, so the calling test goes on to its next case.
void expectOutcome(const Result<NativeCompiledExecution>& got, Want want, const std::string& name,
                   const char* text = nullptr) {
  if (want == Want::kPass) {
    EXPECT_TRUE(got) << name << ": " << got.error().Text();
    return;
  }
  ASSERT_FALSE(got) << name;
  const Error& err = got.error();
  switch (want) {
    case Want::kInvalid:
      EXPECT_TRUE(err.Is(ErrInvalid)) << name << ": " << err.Text();
      // Matching one kind and excluding the other catches an error that wraps both.
      EXPECT_FALSE(err.Is(ErrConflict)) << name << ": " << err.Text();
      break;
    case Want::kConflict:
      EXPECT_TRUE(err.Is(ErrConflict)) << name << ": " << err.Text();
      EXPECT_FALSE(err.Is(ErrInvalid)) << name << ": " << err.Text();
      break;
    case Want::kUnavailable: {
      const InputValidationError* ive = err.As<InputValidationError>();
      ASSERT_NE(ive, nullptr) << name << ": " << err.Text();
      EXPECT_EQ(ive->Field, "input_refs");
      EXPECT_EQ(ive->Expected, kNativeAvailabilityExpected);
      EXPECT_TRUE(err.Is(ErrInvalid));
      break;
    }
    case Want::kPass:
      break;
  }
  // Several checks share one kind, so the text is what tells which of them refused.
  if (text != nullptr) {
    EXPECT_NE(err.Text().find(text), std::string::npos) << name << ": " << err.Text();
  }
}

TEST(CompileNativeExecutionPlanTest, FixtureCompiles) {
  GraphFixture f = BuildGraphFixture();
  Result<NativeCompiledExecution> got = compileSelected(f, kAllMembers);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Plan.WorkflowID, "sub-1");
  EXPECT_EQ(got->Plan.Version, 1);
  // Five selected members and att, which the closure over the edges adds.
  EXPECT_EQ(got->Plan.Nodes.size(), 6u);
  // The plan's draft as read back from its canonical form.
  EXPECT_EQ(*nativeprotocol::CanonicalJSON(*json::Marshal(got->Snapshot.Execution.Draft)),
            *nativeprotocol::CanonicalJSON(*json::Marshal(f.Plan.Draft)));
  EXPECT_EQ(got->Snapshot.Execution.InputRefs, f.Plan.InputRefs);
  EXPECT_EQ(got->Snapshot.EntityPins, f.Plan.EntityPins);
  ASSERT_TRUE(got->Snapshot.Resources.has_value());
  EXPECT_EQ(*got->Snapshot.Resources, f.Plan.Resources);
  // The compiled record gets a draft, run input, resources and entity pins; these two are left
  // unset, though a single member's record can hold them.
  EXPECT_FALSE(got->Snapshot.Dependencies.has_value());
  EXPECT_FALSE(got->Snapshot.DependencyInputs.has_value());
  EXPECT_TRUE(NativeMemberPlanChecksum(&got->Plan));
}

TEST(CompileNativeExecutionPlanTest, NullSnapshotIsInvalid) {
  Context ctx;
  const std::vector<std::string> selected = {"gar"};
  Result<NativeCompiledExecution> got = CompileNativeExecutionPlan(ctx, nullptr, "sub", selected);
  expectOutcome(got, Want::kInvalid, "null snapshot");
}

// Changes the first match alone and fails the test when there is none, so a case cannot quietly
// leave its text as it was. Replacing the first { of an object with {"extra":1, puts a new key in
// front: {"mode":"full_dag"} would become {"extra":1,"mode":"full_dag"}.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One change of a built fixture, with the outcome it must have.
struct TamperCase {
  const char* name;
  std::function<void(GraphFixture&)> change;
  Want want;
  const char* text = nullptr;
};

// The first check that meets a change decides its outcome. Where a change would trip an earlier
// check, some cases alter the related fields too, so that the intended check is reached.
TEST(CompileNativeExecutionPlanTest, EveryTamperIsRefused) {
  // The fixture's count as it stands in the JSON, written 1. Adding .0 gives the same number in
  // other text, which the exact comparisons must refuse.
  const std::string countOne = "\"" + CountKey() + "\":1";
  const TamperCase cases[] = {
      {"no change", [](GraphFixture&) {}, Want::kPass},
      // The plan itself.
      {"no execution plan", [](GraphFixture& f) { f.RawOptions = "{\"canvas_id\":\"c1\"}"; },
       Want::kInvalid},
      {"undeclared plan key",
       [](GraphFixture& f) {
         f.RawOptions =
             "{\"execution_plan\":" + replaceOnce(*json::Marshal(f.Plan), "{", "{\"extra\":1,") +
             "}";
       },
       Want::kInvalid},
      {"repeated plan key",
       [](GraphFixture& f) {
         // Both mode keys say full_dag, so it is the repetition that is refused and not a value.
         f.RawOptions = "{\"execution_plan\":" +
                        replaceOnce(*json::Marshal(f.Plan), "{", "{\"mode\":\"full_dag\",") + "}";
       },
       Want::kInvalid},
      {"options not JSON", [](GraphFixture& f) { f.RawOptions = "{"; }, Want::kInvalid},
      {"another mode", [](GraphFixture& f) { f.Plan.Mode = "single"; }, Want::kInvalid},
      {"no draft nodes", [](GraphFixture& f) { f.Plan.Draft.Nodes.clear(); }, Want::kInvalid},
      {"65 draft nodes",
       [](GraphFixture& f) {
         // 59 attachments on top of the fixture's six nodes make 65, one above the limit of 64.
         for (int i = 0; i < 59; ++i) {
           f.Plan.Draft.Nodes.push_back(DraftNode("extra" + std::to_string(i),
                                                  "workflow.resource.attach",
                                                  R"({"resource_id":"res-1"})"));
         }
         ASSERT_EQ(f.Plan.Draft.Nodes.size(), 65u);
       },
       Want::kInvalid},
      {"fewer execution node ids", [](GraphFixture& f) { f.Plan.ExecutionNodeIDs.pop_back(); },
       Want::kInvalid},
      {"extra input value",
       [](GraphFixture& f) {
         f.Plan.InputRefs = RawMessage(replaceOnce(f.Plan.InputRefs.bytes, "{", "{\"zzz\":1,"));
       },
       Want::kConflict},
      {"input value written 1.0",
       [&](GraphFixture& f) {
         f.Plan.InputRefs =
             RawMessage(replaceOnce(f.Plan.InputRefs.bytes, countOne, countOne + ".0"));
       },
       Want::kConflict},
      {"input refs not JSON",
       [](GraphFixture& f) {
         // The list opened here is never closed, so the whole options text stops being JSON. The
         // first reading fails, and compiling wraps that error as ErrInvalid.
         f.RawOptions = replaceOnce("{\"execution_plan\":" + *json::Marshal(f.Plan) + "}",
                                    "\"input_refs\":{", "\"input_refs\":[1,{");
       },
       Want::kInvalid},

      {"invalid plan pin",
       [](GraphFixture& f) {
         f.Plan.Resources.push_back(FrozenResourceRef{"", "r9", "", "", "k"});
       },
       Want::kInvalid},
      {"repeated plan pin", [](GraphFixture& f) { f.Plan.Resources.push_back(StoredPin("res-1")); },
       Want::kInvalid},
      // Members against the plan.
      {"member of avatar with slot video",
       [](GraphFixture& f) {
         // The interface and slot do not fit each other, so the member is refused before its
         // interface is compared with the graph's node.
         f.Members["img2"].NodeInterface = "media.generate.avatar";
         f.Members["img2"].OutputSlot = "video";
       },
       Want::kInvalid},
      {"member with a wrong slot", [](GraphFixture& f) { f.Members["img2"].OutputSlot = "video"; },
       Want::kInvalid},
      {"member handle differs", [](GraphFixture& f) { f.Members["img2"].LogicalHandle = "x"; },
       Want::kInvalid},
      {"member of a non-member interface",
       [](GraphFixture& f) { f.Members["img2"].NodeInterface = "workflow.resource.attach"; },
       Want::kInvalid},
      {"two members of one node", [](GraphFixture& f) { f.Members["img2"].NodeID = "img1"; },
       Want::kInvalid},
      {"execution node id repeated",
       [](GraphFixture& f) { f.Plan.ExecutionNodeIDs[1] = f.Plan.ExecutionNodeIDs[0]; },
       Want::kConflict},
      {"execution node id of no member",
       [](GraphFixture& f) { f.Plan.ExecutionNodeIDs[0] = "att"; }, Want::kConflict},
      {"non-member generation node",
       [](GraphFixture& f) {
         // img2 goes from the members and from the id list, four left in each, so the count and id
         // checks still pass and the failure comes from a node that is neither member nor
         // attachment.
         std::erase(f.MemberOrder, "img2");
         std::erase(f.Plan.ExecutionNodeIDs, "img2");
       },
       Want::kConflict},
      {"member outside the graph",
       [](GraphFixture& f) {
         // ghost is given a member, a record, an order entry and an execution id that all agree,
         // so nothing earlier refuses it. The walk over the graph's nodes never meets it, and the
         // later check of members against the graph is the one that does.
         nativeprotocol::PreparedMember ghost = f.Members["img2"];
         ghost.NodeID = ghost.LogicalHandle = "ghost";
         f.Members["ghost"] = ghost;
         NativeMediaSnapshot record = f.Records["img2"];
         record.Execution.Draft.Nodes[0].ID = "ghost";
         f.Records["ghost"] = record;
         f.MemberOrder.push_back("ghost");
         f.Plan.ExecutionNodeIDs.push_back("ghost");
       },
       Want::kConflict},
      // One field of one member's record.
      {"record not JSON", [](GraphFixture& f) { f.RawRecords["img2"] = "{"; }, Want::kInvalid},
      {"record with an undeclared key",
       [](GraphFixture& f) {
         f.RawRecords["img2"] = replaceOnce(*json::Marshal(f.Records["img2"]), "{", "{\"x\":1,");
       },
       Want::kInvalid},
      {"record of two nodes",
       [](GraphFixture& f) {
         f.Records["img2"].Execution.Draft.Nodes.push_back(
             f.Records["img1"].Execution.Draft.Nodes[0]);
       },
       Want::kInvalid},
      {"entity pin differs",
       [](GraphFixture& f) { f.Records["img1"].EntityPins["img1"] = "entity-8"; }, Want::kConflict},
      {"entity pin missing", [](GraphFixture& f) { f.Records["img1"].EntityPins.clear(); },
       Want::kConflict},
      {"entity pin where the plan has none",
       [](GraphFixture& f) { f.Records["img2"].EntityPins["img2"] = "entity-1"; }, Want::kConflict},
      {"two entity pins", [](GraphFixture& f) { f.Records["img1"].EntityPins["other"] = "x"; },
       Want::kConflict},
      {"dependencies dropped", [](GraphFixture& f) { f.Records["img1"].Dependencies.reset(); },
       Want::kConflict},
      {"dependency handle changed",
       [](GraphFixture& f) { (*f.Records["img1"].Dependencies)[0].TargetHandle = "other"; },
       Want::kConflict},
      {"empty dependencies written out",
       [](GraphFixture& f) {
         // gar has no incoming edge, so the plan side is absent. An empty list says the same thing
         // but encodes differently, and that is a conflict.
         f.RawRecords["gar"] =
             replaceOnce(*json::Marshal(f.Records["gar"]), "{", "{\"dependencies\":[],");
       },
       Want::kConflict},
      {"dependency inputs changed",
       [](GraphFixture& f) {
         f.Records["img1"].DependencyInputs->begin()->second = RawMessage("{}");
       },
       Want::kConflict},
      {"dependency inputs dropped",
       [](GraphFixture& f) { f.Records["img1"].DependencyInputs.reset(); }, Want::kConflict},
      {"empty dependency inputs written out",
       [](GraphFixture& f) {
         f.RawRecords["gar"] =
             replaceOnce(*json::Marshal(f.Records["gar"]), "{", "{\"dependency_inputs\":{},");
       },
       Want::kConflict},
      {"resource field differs",
       [](GraphFixture& f) { (*f.Records["img1"].Resources)[0].OSSKey = "objects/other"; },
       Want::kConflict},
      {"resource not in the plan",
       [](GraphFixture& f) { f.Records["img2"].Resources = {StoredPin("res-9")}; },
       Want::kConflict},
      {"inputs differ",
       [](GraphFixture& f) { f.Records["img1"].Execution.InputRefs = RawMessage("{}"); },
       Want::kConflict},
      {"input written 1.0 in the member",
       [&](GraphFixture& f) {
         // The plan keeps 1 and the member's record says 1.0, so the frozen inputs of img1 differ
         // from the record's as text.
         RawMessage& refs = f.Records["img1"].Execution.InputRefs;
         refs = RawMessage(replaceOnce(refs.bytes, countOne, countOne + ".0"));
       },
       Want::kConflict},
      {"interface differs",
       [](GraphFixture& f) {
         // Here interface and slot fit each other, unlike the avatar case, so the member table
         // accepts them and the conflict comes from the graph's node for img1.
         f.Members["img1"].NodeInterface = "media.generate.video";
         f.Members["img1"].OutputSlot = "video";
       },
       Want::kConflict},
      {"draft node differs",
       [](GraphFixture& f) { f.Records["img1"].Execution.Draft.Nodes[0].TimeoutSeconds = 5; },
       Want::kConflict},
      {"draft node input refs differ",
       [](GraphFixture& f) {
         f.Records["img2"].Execution.Draft.Nodes[0].InputRefs = RawMessage(R"({"model":"other"})");
       },
       Want::kConflict},
  };
  for (const TamperCase& c : cases) {
    // A fresh fixture for each case, because the change is made in place and would carry over.
    GraphFixture f = BuildGraphFixture();
    c.change(f);
    expectOutcome(compileSelected(f, kAllMembers), c.want, c.name, c.text);
  }
}

TEST(CompileNativeExecutionPlanTest, MemberWithTooManyResources) {
  // Adds count pins to the plan and gives the same keys to one member, since a member's pin that
  // the plan lacks would end in a conflict instead of a pass.
  auto build = [](int count, const std::string& node) {
    std::vector<std::string> keys;
    return BuildGraphFixture(1,
                             [&](GraphFixture& f) {
                               for (int i = 0; i < count; ++i)
                                 f.Plan.Resources.push_back(StoredPin("m-" + std::to_string(i)));
                             },
                             {{node, [&] {
                                 std::vector<std::string> k;
                                 for (int i = 0; i < count; ++i)
                                   k.push_back("m-" + std::to_string(i));
                                 return k;
                               }()}});
  };
  // img2 pins 51 of its own: refused at the member before any count.
  expectOutcome(compileSelected(build(51, "img2"), kAllMembers), Want::kInvalid,
                "image member with 51", "member pins too many resources");
  // ved1 pins 500 (its clip and 499 more) and passes; 501 are refused.
  expectOutcome(compileSelected(build(499, "ved1"), kAllMembers), Want::kPass, "editor with 500");
  // The clip and 500 more make 501. The plan's own bound, 550 with one editor, is not reached, so
  // the refusal is the member's.
  expectOutcome(compileSelected(build(500, "ved1"), kAllMembers), Want::kInvalid, "editor with 501",
                "member pins too many resources");
}

// Plans whose resources only video editor members use are outside the counted limit.
TEST(CompileNativeExecutionPlanTest, ResourceLimits) {
  // The end is exclusive: 0 to 499 gives e-0 up to e-498, which is 499 keys.
  auto keysOf = [](const std::string& prefix, int from, int to) {
    std::vector<std::string> keys;
    for (int i = from; i < to; ++i) keys.push_back(prefix + std::to_string(i));
    return keys;
  };
  auto addPins = [](const std::string& prefix, int count) {
    return [=](GraphFixture& f) {
      for (int i = 0; i < count; ++i)
        f.Plan.Resources.push_back(StoredPin(prefix + std::to_string(i)));
    };
  };
  const std::vector<std::string> twoEditors = {"gar", "pre", "img1", "img2", "ved1", "ved2"};
  // Two editors: 3 fixture pins + 999 editor pins + 48 counted others = 1,050.
  {
    // The bound is 50 + 2 * 500 = 1,050 and is met exactly. ved1 has its clip and e-0 to e-498,
    // ved2 has e-499 to e-998, 500 each. e-999 to e-1046 are used by no editor and count together
    // with two of the fixture's pins: 48 + 2 = 50, again exactly the limit.
    GraphFixture f = BuildGraphFixture(
        2, addPins("e-", 1047), {{"ved1", keysOf("e-", 0, 499)}, {"ved2", keysOf("e-", 499, 999)}});
    ASSERT_EQ(f.Plan.Resources.size(), 1050u);
    expectOutcome(compileSelected(f, twoEditors), Want::kPass, "1,050 with two editors");
  }
  {
    GraphFixture f = BuildGraphFixture(
        2, addPins("e-", 1048), {{"ved1", keysOf("e-", 0, 499)}, {"ved2", keysOf("e-", 499, 999)}});
    ASSERT_EQ(f.Plan.Resources.size(), 1051u);
    expectOutcome(compileSelected(f, twoEditors), Want::kInvalid, "1,051 with two editors",
                  "too many resources");
  }
  // One editor: 51 more resources used by image members are counted and refused at the end...
  {
    // 3 + 51 pins are within the bound of 550 for one editor, and neither image member exceeds 50,
    // so it takes the final count over all members to refuse them.
    GraphFixture f = BuildGraphFixture(
        1, addPins("n-", 51), {{"img1", keysOf("n-", 0, 26)}, {"img2", keysOf("n-", 26, 51)}});
    expectOutcome(compileSelected(f, kAllMembers), Want::kInvalid, "51 counted",
                  "too many counted resources");
  }
  // ... while the same 51 used only by the video editor pass.
  {
    // ved1 alone uses them, so they stay out of the count; its own limit is 500.
    GraphFixture f = BuildGraphFixture(1, addPins("n-", 51), {{"ved1", keysOf("n-", 0, 51)}});
    expectOutcome(compileSelected(f, kAllMembers), Want::kPass, "51 used by the editor");
  }
  // Without an editor, 51 resources already exceed the plan's limit.
  {
    // 48 added to the fixture's 3 give 51, and with no editor the bound is the plain 50.
    GraphFixture f = BuildGraphFixture(0, addPins("n-", 48));
    ASSERT_EQ(f.Plan.Resources.size(), 51u);
    expectOutcome(compileSelected(f, {"gar", "pre", "img1", "img2"}), Want::kInvalid,
                  "51 without an editor", "too many resources");
  }
}

TEST(CompileNativeExecutionPlanTest, MediaMemberReadingAnUnfinishedMember) {
  // The edge goes in while the fixture is being built, so that img2's record lists it as well; if
  // the record lacked it, it would disagree with the plan and the outcome would be a conflict.
  GraphFixture f = BuildGraphFixture(1, [](GraphFixture& g) {
    g.Plan.Draft.Edges.push_back(DraftEdge("img1", "img2", "resources"));
  });
  Result<NativeCompiledExecution> got = compileSelected(f, kAllMembers);
  expectOutcome(got, Want::kUnavailable, "img2 reads img1");
  if (!got) {
    // The error names the reader img2, whose inputs cannot be rendered, not the producer img1.
    EXPECT_EQ(got.error().As<InputValidationError>()->NodeID, "img2");
  }
}

TEST(CompileNativeExecutionPlanTest, Selection) {
  GraphFixture f = BuildGraphFixture();
  struct Case {
    const char* name;
    std::vector<std::string> selected;
    Want want;
    std::vector<std::string> nodes;  // the submission's nodes, when it passes
  };
  // Expected nodes are in graph order: selecting img1 before pre still gives att, pre, img1. att
  // appears unasked because it is no member; img1 alone is refused because its producer pre is
  // one.
  const Case cases[] = {
      {"member with its attachment", {"pre"}, Want::kPass, {"att", "pre"}},
      {"members with their producers", {"img1", "pre"}, Want::kPass, {"att", "pre", "img1"}},
      {"editor alone", {"ved1"}, Want::kPass, {"ved1"}},
      {"depends on an unselected member", {"img1"}, Want::kConflict, {}},
      {"garment's consumer alone", {"img2"}, Want::kConflict, {}},
      {"empty", {}, Want::kInvalid, {}},
      {"no member", {"att"}, Want::kInvalid, {}},
      {"unknown", {"zzz"}, Want::kInvalid, {}},
      {"repeated", {"gar", "gar"}, Want::kInvalid, {}},
  };
  for (const Case& c : cases) {
    Result<NativeCompiledExecution> got = compileSelected(f, c.selected);
    expectOutcome(got, c.want, c.name);
    if (got && c.want == Want::kPass) {
      std::vector<std::string> ids;
      for (const CompiledPlanNode& node : got->Plan.Nodes) ids.push_back(node.NodeID);
      EXPECT_EQ(ids, c.nodes) << c.name;
      std::vector<std::string> draftIDs;
      for (const GraphDraftNode& node : got->Snapshot.Execution.Draft.Nodes)
        draftIDs.push_back(node.ID);
      EXPECT_EQ(draftIDs, c.nodes) << c.name;
      for (const GraphDraftEdge& edge : got->Snapshot.Execution.Draft.Edges) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), edge.Source), ids.end()) << c.name;
        EXPECT_NE(std::find(ids.begin(), ids.end(), edge.Target), ids.end()) << c.name;
      }
    }
  }
}

TEST(CompileNativeExecutionPlanTest, CallerRecordsUnchangedAndOutputRepeatable) {
  GraphFixture f = BuildGraphFixture();
  nativeprotocol::PreparedSnapshot snapshot = f.Snapshot();
  const nativeprotocol::PreparedSnapshot before = snapshot;
  // Given out of graph order, so that a sort in place would show in the comparison below.
  std::vector<std::string> selected = {"img1", "pre", "gar"};
  const std::vector<std::string> selectedBefore = selected;
  Context ctx;
  Result<NativeCompiledExecution> a = CompileNativeExecutionPlan(ctx, &snapshot, "sub-1", selected);
  Result<NativeCompiledExecution> b = CompileNativeExecutionPlan(ctx, &snapshot, "sub-1", selected);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*json::Marshal(a->Plan), *json::Marshal(b->Plan));
  EXPECT_EQ(*json::Marshal(a->Snapshot), *json::Marshal(b->Snapshot));
  EXPECT_EQ(snapshot, before);
  EXPECT_EQ(selected, selectedBefore);
}

TEST(ReadNativeExecutionPlanTest, Table) {
  struct Case {
    const char* name;
    std::string options;
    // Outcome 3 asks for a failure alone, as the first reading's error is handed back with
    // whatever kind it has.
    int outcome;  // 0 none, 1 a plan, 2 ErrInvalid, 3 another error
  };
  GraphFixture f = BuildGraphFixture();
  const std::string plan = *json::Marshal(f.Plan);
  // null is present text and decodes to a default plan, so it yields 1 where a missing key yields
  // 0. Repeated keys are accepted among the options and refused within the plan.
  const Case cases[] = {
      {"no plan", R"({"canvas_id":"c"})", 0},
      {"null plan", R"({"execution_plan":null})", 1},
      {"a plan", "{\"execution_plan\":" + plan + ",\"other\":[1,1.0]}", 1},
      {"a plan among repeated option keys", "{\"x\":1,\"x\":2,\"execution_plan\":" + plan + "}", 1},
      {"undeclared key", R"({"execution_plan":{"mode":"full_dag","bogus":1}})", 2},
      {"repeated key in the plan", R"({"execution_plan":{"mode":"a","mode":"b"}})", 2},
      {"list for a string", R"({"execution_plan":{"mode":[1]}})", 2},
      {"options not JSON", "{", 3},
      {"options not an object", "[1]", 3},
  };
  for (const Case& c : cases) {
    Result<std::optional<NativeExecutionPlan>> got = ReadNativeExecutionPlan(c.options);
    switch (c.outcome) {
      case 0:
        ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
        EXPECT_FALSE(got->has_value()) << c.name;
        break;
      case 1:
        ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
        EXPECT_TRUE(got->has_value()) << c.name;
        break;
      case 2:
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().Is(ErrInvalid)) << c.name << ": " << got.error().Text();
        break;
      default:
        EXPECT_FALSE(got) << c.name;
    }
  }
  // Reading goes through the canonical form, so both sides are canonicalised before they are
  // compared; their text may differ though the plan is the same.
  Result<std::optional<NativeExecutionPlan>> read =
      ReadNativeExecutionPlan("{\"execution_plan\":" + plan + "}");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(*nativeprotocol::CanonicalJSON(*json::Marshal(**read)),
            *nativeprotocol::CanonicalJSON(plan));
}

TEST(CompileNativeExecutionPlanTest, RunInputBeyondDoubleRangeIsAnInputError) {
  GraphFixture f = BuildGraphFixture();
  const std::string countOne = "\"" + CountKey() + "\":1";
  // 1e400 is valid JSON but beyond the largest double, about 1.8e308, so the plan can still be
  // read and the failure comes once the run input is put to use.
  f.Plan.InputRefs = RawMessage(replaceOnce(f.Plan.InputRefs.bytes, countOne, countOne + "e400"));
  Result<NativeCompiledExecution> got = compileSelected(f, kAllMembers);
  ASSERT_FALSE(got);
  const InputValidationError* ive = got.error().As<InputValidationError>();
  ASSERT_NE(ive, nullptr) << got.error().Text();
  // The field names the plan's run input as a whole; a media member's failed rendering says
  // input_refs alone.
  EXPECT_EQ(ive->Field, "execution_plan.input_refs");
  EXPECT_EQ(ive->Expected, kNativeRunInputExpected);
}

}  // namespace
}  // namespace zelnor::workflow
