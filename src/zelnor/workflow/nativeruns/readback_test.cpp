/*
 * Each test builds a native run with the shared fixture, changes one thing about it, and checks
 * what the readback or the export target functions make of it. The changes go to the run record in
 * memory where the run's own columns are under test, and to the database where admissions, node
 * runs or the protocol binding are. Since the readback takes the record it is given, a changed
 * record need not be stored first. The export target tests at the end cover the id, the context
 * entry and the projection in turn, the first two without a database.
 */
#include "zelnor/workflow/nativeruns/readback.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/nativeruns/nativeruns_testing.h"

namespace zelnor::workflow::nativetesting {
namespace {

using nativeprotocol::ErrConflict;

class ReadbackTest : public NativeRunsTest {
 protected:
  // Passes the caller's record by address, so edits a test made to its copy are what the readback
  // sees, while the facts still come from the store.
  Result<std::optional<NativeMediaSnapshot>> Read(const WorkflowRunPO& run) {
    return ReadNativeMemberExecution(*wf_, ctx_, &run);
  }
};

// A run that is not native has to give an empty optional, not an error, because callers use the
// same call for every run. The null run is covered first.
TEST_F(ReadbackTest, RunsThatAreNotNativeReadBackAsNone) {
  EXPECT_FALSE(ReadNativeMemberExecution(*wf_, ctx_, nullptr)->has_value());
  NativeWorldRun world = MemberRun("gar", false);
  // With a workflow run id of "w1" the loop tries "", "native:other" and "native:w1x". The last
  // one fails a check that only compares the beginning of the id; "native:w1" alone would count as
  // native.
  for (const std::string& client : {std::string(), std::string("native:other"),
                                    std::string("native:") + world.Run.WorkflowRunID + "x"}) {
    WorkflowRunPO run = world.Run;
    run.ClientRunID = client;
    Result<std::optional<NativeMediaSnapshot>> got = Read(run);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->has_value()) << client;
  }
  // The decision rests on the run record alone, so no statement may have been sent by this point.
  EXPECT_EQ(statements_.Sent(), 0u);
}

// The expected snapshot is compiled here straight from the prepared member, with the workflow run
// id as the execution id, and compared as a whole. The readback must arrive at the same record by
// its own route through binding and admission.
TEST_F(ReadbackTest, AMemberRunReadsBackItsCompiledRecord) {
  NativeWorldRun world = MemberRun("gar");
  Result<std::optional<NativeMediaSnapshot>> got = Read(world.Run);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  Result<NativeCompiledExecution> want =
      CompileNativeMediaSnapshot(ctx_, PreparedOf("gar"), world.Run.WorkflowRunID);
  ASSERT_TRUE(want);
  EXPECT_EQ(**got, want->Snapshot);
}

TEST_F(ReadbackTest, AGraphRunReadsBackWithItsNodeIDsInAnyOrder) {
  NativeWorldRun world = GraphRun({"pre", "img1", "gar", "img2"});
  Result<std::optional<NativeMediaSnapshot>> got = Read(world.Run);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  WorkflowRunPO reordered = world.Run;
  // The executions keep the order pre, img1, gar, img2, while the node ids below are reversed in
  // part to img2, gar, img1, pre. Only the order of the node ids differs from a good context, so
  // an equal snapshot shows that they are compared as a set.
  const std::string list =
      *json::Marshal(std::vector<NativeMemberExecutionRef>{{requestID_, refs_.at("pre")},
                                                           {requestID_, refs_.at("img1")},
                                                           {requestID_, refs_.at("gar")},
                                                           {requestID_, refs_.at("img2")}});
  reordered.ContextRefs =
      orm::Json(R"({"execution_node_ids":["img2","gar","img1","pre"],"native_member_executions":)" +
                list + "}");
  Result<std::optional<NativeMediaSnapshot>> again = Read(reordered);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(**again, **got);
}

struct ReadbackTamperCase {
  std::string name;
  // Edits the run in place just before it is read. It also receives the fixture, because some
  // cases need the request id and member refs to build a context that is well formed but wrong.
  std::function<void(ReadbackTest&, WorkflowRunPO&)> tamper;
  bool graph = false;
};

// A case passes only with ErrConflict: another error, such as a decode failure passed through from
// the context "[1", would fail it. Add a case here whenever the readback starts to compare another
// column.
TEST_F(ReadbackTest, EachDisagreementWithTheFactsIsAConflict) {
  auto executionsOf = [](ReadbackTest& t, const std::vector<std::string>& nodes) {
    std::vector<NativeMemberExecutionRef> list;
    for (const std::string& n : nodes) list.push_back({t.requestID_, t.refs_.at(n)});
    return *json::Marshal(list);
  };
  const std::vector<ReadbackTamperCase> cases = {
      {"source type", [](auto&, WorkflowRunPO& r) { r.SourceType = "canvas"; }},
      {"no canvas", [](auto&, WorkflowRunPO& r) { r.CanvasID.reset(); }},
      {"no initiator", [](auto&, WorkflowRunPO& r) { r.InitiatorAgentRunID.reset(); }},
      {"other canvas", [](auto&, WorkflowRunPO& r) { r.CanvasID = "c2"; }},
      {"other user", [](auto&, WorkflowRunPO& r) { r.UserID = 8; }},
      {"other thread", [](auto&, WorkflowRunPO& r) { r.ThreadID = "th-x"; }},
      {"context neither key",
       [](auto&, WorkflowRunPO& r) {
         // The node ids are present, but neither execution key is, so nothing says which member
         // the run belongs to.
         r.ContextRefs = orm::Json(R"({"execution_node_ids":["gar"]})");
       }},
      {"context does not decode", [](auto&, WorkflowRunPO& r) { r.ContextRefs = orm::Json("[1"); }},
      {"context both keys",
       [&](ReadbackTest& t, WorkflowRunPO& r) {
         r.ContextRefs =
             orm::Json(R"({"native_member_execution":)" +
                       *json::Marshal(NativeMemberExecutionRef{t.requestID_, t.refs_.at("gar")}) +
                       R"(,"native_member_executions":)" + executionsOf(t, {"gar"}) + "}");
       }},
      {"input 1.0 for 1",
       [](auto&, WorkflowRunPO& r) {
         // Finds a number that is exactly 1 by looking for the comma or brace after it, so that a
         // value such as 12 is not hit. If none is found, the assertion leaves only this lambda;
         // the run then stays unchanged and the check after the tamper fails too.
         std::string text = r.InputRefs.text;
         size_t at = text.find(":1,");
         if (at == std::string::npos) at = text.find(":1}");
         ASSERT_NE(at, std::string::npos) << text;
         // Replaces the two characters ":1" and keeps the delimiter: {"n":1,"m":2} becomes
         // {"n":1.0,"m":2}. The numbers are equal in value, yet the readback must refuse the run,
         // so inputs may not be compared as floating point values.
         text.replace(at, 2, ":1.0");
         r.InputRefs = orm::Json(text);
       },
       true},
      {"checksum", [](auto&, WorkflowRunPO& r) { r.PlanChecksum += "0"; }},
      {"graph 33 executions",
       [&](ReadbackTest& t, WorkflowRunPO& r) {
         // 33 is one more than kNativeMaxMemberExecutions, which is 32.
         std::vector<std::string> nodes(33, "img1");
         r.ContextRefs = orm::Json(R"({"execution_node_ids":["img1"],"native_member_executions":)" +
                                   executionsOf(t, nodes) + "}");
       },
       true},
      {"graph member twice",
       [&](ReadbackTest& t, WorkflowRunPO& r) {
         // The node ids are the correct four, but the executions have a fifth entry that repeats
         // img1. Comparing the two only as sets would miss it.
         r.ContextRefs = orm::Json(
             R"({"execution_node_ids":["pre","img1","gar","img2"],"native_member_executions":)" +
             executionsOf(t, {"pre", "img1", "gar", "img2", "img1"}) + "}");
       },
       true},
      {"graph extra node id",
       [&](ReadbackTest& t, WorkflowRunPO& r) {
         // The reverse of the case before: ved1 is listed as a node, but none of the four
         // executions stands for it.
         r.ContextRefs = orm::Json(
             R"({"execution_node_ids":["pre","img1","gar","img2","ved1"],"native_member_executions":)" +
             executionsOf(t, {"pre", "img1", "gar", "img2"}) + "}");
       },
       true},
      {"graph workflow id", [](auto&, WorkflowRunPO& r) { r.WorkflowID = "wf"; }, true},
      {"graph version", [](auto&, WorkflowRunPO& r) { r.WorkflowVersion = 2; }, true},
  };
  int n = 0;
  for (const ReadbackTamperCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run is built for each case, so no edit carries over into the next one.
    NativeWorldRun world =
        c.graph ? GraphRun({"pre", "img1", "gar", "img2"}, false) : MemberRun("ved1", false);
    c.tamper(*this, world.Run);
    Result<std::optional<NativeMediaSnapshot>> got = Read(world.Run);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrConflict)) << got.error().Text();
    ++n;
  }
  EXPECT_EQ(n, static_cast<int>(cases.size()));
}

TEST_F(ReadbackTest, GraphNodeRunsMustMatchThePlan) {
  NativeWorldRun world = GraphRun({"pre", "img1", "gar", "img2"});
  // Shows that the run reads back before anything is changed, so the conflicts below come from the
  // node run rows alone.
  ASSERT_TRUE(Read(world.Run));
  const std::string second = world.NodeRuns[1].NodeRunID;
  ASSERT_TRUE(
      db_.Exec(ctx_, "UPDATE workflow_node_runs SET attempt = 2 WHERE node_run_id = ?", second));
  Result<std::optional<NativeMediaSnapshot>> attempt = Read(world.Run);
  ASSERT_FALSE(attempt);
  EXPECT_TRUE(attempt.error().Is(ErrConflict));
  // Removes the same row whose attempt was changed. What is left is three good rows for four
  // planned nodes, so this second conflict can only come from the missing one.
  ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM workflow_node_runs WHERE node_run_id = ?", second));
  Result<std::optional<NativeMediaSnapshot>> missing = Read(world.Run);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrConflict));
}

// The gar run is built while all facts still agree, and its own admission is never touched. The
// ved1 admission is changed first, since a changed binding affects every native run of the task
// and would hide the effect of the admission.
TEST_F(ReadbackTest, FactsAndBindingOfTheTaskDecide) {
  NativeWorldRun world = MemberRun("gar");
  // An admission with another outcome.
  ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM agent_native_core_admissions WHERE key = ?",
                       nativeprotocol::AdmissionFactKey(scopeKey_, refs_.at("ved1"))));
  // An admission row exists again, but with a refusal as its outcome; its mere presence must not
  // be enough for the readback.
  Admit(refs_.at("ved1"), "refused_busy");
  WorkflowRunPO refused = MemberRun("ved1", false).Run;
  Result<std::optional<NativeMediaSnapshot>> got = Read(refused);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrConflict)) << got.error().Text();
  // A binding of another protocol, then none at all.
  nativeprotocol::NativeProtocolBinding other = binding_;
  other.Protocol = "other-protocol";
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE agent_platform_native_protocol_bindings SET payload_json = ?",
                       orm::Json(*json::Marshal(other))));
  got = Read(world.Run);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrConflict)) << got.error().Text();
  ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM agent_platform_native_protocol_bindings"));
  // Without a binding there is nothing to compare with, so the store's not-found error comes
  // through unchanged. Callers can tell an unbound task from a run that disagrees.
  got = Read(world.Run);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound)) << got.error().Text();
}

// ---- export targets

TEST(NativeExportTargetTest, IDsDeriveFromRunAndNode) {
  const std::string id = NativeExportTargetID("run-1", "ved<1>");
  // 20 characters of prefix and 64 hex digits of SHA-256.
  EXPECT_EQ(id.size(), 84u);
  EXPECT_EQ(id, "Video-native-export-" + Sha256Hex(R"(["run-1","ved\u003c1\u003e"])"));
  EXPECT_EQ(id, NativeExportTargetID("run-1", "ved<1>"));
  // The array is ordered, so swapping run and node must give another id.
  EXPECT_NE(id, NativeExportTargetID("ved<1>", "run-1"));
}

TEST(NativeExportTargetTest, TheContextEntryIsAddedOnceAndChecked) {
  CompiledPlanNode editor;
  editor.NodeID = "ved1";
  editor.NodeInterface = "workflow.video_editor";
  CompiledPlanNode image;
  image.NodeID = "img1";
  image.NodeInterface = "media.generate.image";
  const std::vector<CompiledPlanNode> nodes = {image, editor};
  const std::string target = NativeExportTargetID("r1", "ved1");

  Result<std::string> added =
      NativeExportTargetContext(R"({"z":{"b":1, "a":2},"a":[1, 2]})", "r1", nodes);
  ASSERT_TRUE(added) << added.error().Text();
  // Adding the entry rewrites the context: top-level keys come out sorted and spaces are dropped,
  // but inside "z" the keys keep their order, b before a.
  EXPECT_EQ(*added, R"({"a":[1,2],"video_editor_export_targets":{"ved1":")" + target +
                        R"("},"z":{"b":1,"a":2}})");
  Result<std::string> same = NativeExportTargetContext(*added, "r1", nodes);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *added);
  const std::string none = R"({"execution_node_ids":["img1"]})";
  // With no video editor node there is nothing to record, and the text comes back as it was,
  // without an empty targets entry.
  EXPECT_EQ(*NativeExportTargetContext(none, "r1", {&image, 1}), none);

  struct Case {
    std::string context;
    std::string error;
  };
  // In order: JSON that is not an object, text that does not parse, a correct target beside one
  // for an unplanned node, a target that is not a string, and a string that differs from the
  // derived id. Only the last is reported as a conflict.
  const std::vector<Case> cases = {
      {"null", "invalid native export context"},
      {"{", "invalid native export context"},
      {R"({"video_editor_export_targets":{"ved1":")" + target + R"(","ved2":"x"}})",
       "invalid native export targets"},
      {R"({"video_editor_export_targets":{"ved1":1}})", "invalid native export targets"},
      {R"({"video_editor_export_targets":{"ved1":"Video-native-export-00"}})",
       "conflicting native export target"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NativeExportTargetContext(c.context, "r1", nodes);
    ASSERT_FALSE(got) << c.context;
    EXPECT_EQ(got.error().Text(), c.error) << c.context;
  }
}

class ExportProjectionTest : public NativeRunsTest {};

TEST_F(ExportProjectionTest, TargetsAreAddedToNativeRunsInPlace) {
  NativeWorldRun editor = GraphRun({"ved1"});
  NativeWorldRun image = MemberRun("gar");
  // This run has no client run id and so is not native; its context must pass through untouched.
  WorkflowRunPO plain;
  plain.WorkflowRunID = "plain";
  plain.ContextRefs = orm::Json(R"({"other":1})");
  std::vector<WorkflowRunPO> runs = {editor.Run, image.Run, plain};
  ZELNOR_ASSERT_OK(ProjectNativeExportTargets(*wf_, ctx_, &runs));
  // The expected context comes from the compiled plan, whereas the projection works from stored
  // node runs. Equality shows that both lead to the same target.
  Result<std::string> want = NativeExportTargetContext(
      editor.Run.ContextRefs.text, editor.Run.WorkflowRunID, {&editor.Plan.Nodes.front(), 1});
  ASSERT_TRUE(want);
  EXPECT_EQ(runs[0].ContextRefs.text, *want);
  // Guards against a comparison that holds only because neither side added anything.
  EXPECT_NE(runs[0].ContextRefs.text, editor.Run.ContextRefs.text);
  EXPECT_EQ(runs[1].ContextRefs.text, image.Run.ContextRefs.text);
  EXPECT_EQ(runs[2].ContextRefs.text, plain.ContextRefs.text);
}

TEST_F(ExportProjectionTest, RunsOutsideTheirScopeOrIdentityStopTheProjection) {
  NativeWorldRun editor = GraphRun({"ved1"});
  std::vector<WorkflowRunPO> runs = {editor.Run};
  // The stored node run is for ved1, but the context admits only img1.
  runs[0].ContextRefs =
      orm::Json(R"({"execution_node_ids":["img1"],"native_member_executions":[]})");
  Status st = ProjectNativeExportTargets(*wf_, ctx_, &runs);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "native export outside execution scope");
  // Leaving out the node id list altogether is a different error from a list that lacks the node.
  runs[0].ContextRefs = orm::Json(R"({"native_member_executions":[]})");
  st = ProjectNativeExportTargets(*wf_, ctx_, &runs);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid native export scope");
  // The node id list is still missing here, so getting the identity error also shows that identity
  // is checked before scope.
  runs[0].ClientRunID = "native:other";
  st = ProjectNativeExportTargets(*wf_, ctx_, &runs);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid native Workflow identity");
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting
