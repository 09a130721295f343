// Fixtures of the paused-session tests: a live native task (task-1, run-1, conversation-1) bound to
// runtime conversation ap-conversation-1 and paused in ap-session-1, whose binding allows the
// fixture runtime's plain tool and the protocol's prepare, execute and question tools; snapshots of
// that session with plain, approval and question calls; prepared requests in the task's fact
// scope.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/nativedelivery/fake_delivery_worker.h"
#include "tests/support/nativedelivery/runtime_fixtures.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/native/nativeprotocol/ingest.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/store.h"

namespace zelnor::database::testsupport {

// Builds the input of a native protocol ingest, runs it and reads back what it stored. SetUp puts
// one running task with its binding into the tables. The static builders then make the JSON text
// of a snapshot, Facts wraps it for Ingest, and Commands and Activities query the resulting rows
// in a fixed order. Prepare and Decide write through the protocol store to the same db_ under the
// scope of Binding(); Prepare comes first, since Decide needs the refs and request ID it returns.
// ReseedTask, SweptTables and Dump serve tests that empty the tables and compare their contents.
class PauseTest : public TimelineTablesTest<AgentPlatformRunPO, AgentPlatformConversationPO,
                                            AgentPlatformMessagePO, AgentPlatformQueuedRunPO> {
 protected:
  void SetUp() override {
    TimelineTablesTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the seed would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before the seed, which stamps its rows with clock_.Now().
    clock_.Set(Time::FromUnix(1800000000, 0));
    SeedBoundNativeTask(db_, ctx_, clock_.Now(), "running", clock_.Now(), "{}", Binding());
    // Cleared after the seed, so that a test looking at statements_ does not find the seed's
    // entries in it.
    statements_.Clear();
  }

 public:
  // Built anew on each call with the same values, so the scope used by Prepare, Decide and Ingest
  // matches the binding that SetUp seeded.
  static nativeprotocol::NativeProtocolBinding Binding() {
    nativeprotocol::NativeProtocolBinding b =
        FixtureBinding("task-1", "run-1", "th-task-1", "conversation-1");
    // The value is the kind of call the tool is bound to; it agrees with the "type" that
    // ApprovalCall and QuestionCall write.
    b.AllowedTools["workflow_prepare_generation_batch"] = "approval";
    b.AllowedTools["workflow_execute_generation_batch"] = "call";
    b.AllowedTools["ask_user_question"] = "approval";
    return b;
  }
  static nativeprotocol::Session Paused() { return {"ap-conversation-1", "ap-session-1"}; }

  // Deferred calls of a snapshot.
  static std::string PlainCall(const std::string& id) {
    // The id is pasted in unescaped, so it must not contain quotes or backslashes. PlainCall("c1")
    // begins {"tool_call_id":"c1","tool_name":"plain_tool".
    return R"({"tool_call_id":")" + id +
           R"(","tool_name":"plain_tool","type":"call","metadata":{"args":{"x":1}}})";
  }
  static std::string ApprovalCall(const std::string& id, const std::string& requestID) {
    return R"({"tool_call_id":")" + id +
           R"(","tool_name":"workflow_prepare_generation_batch","type":"approval","metadata":{"args":{"request_id":")" +
           requestID + R"("}}})";
  }
  // Unlike the id, metadata goes in without quotes around it, so it has to be a complete JSON
  // value such as kStyleQuestion.
  static std::string QuestionCall(const std::string& id, const std::string& metadata) {
    return R"({"tool_call_id":")" + id +
           R"(","tool_name":"ask_user_question","type":"approval","metadata":)" + metadata + "}";
  }
  static constexpr const char* kStyleQuestion =
      R"({"type":"question","questions":[{"question":"Which style?","options":[{"label":"Ink"},{"label":"Oil","description":"thick"}],"multi_select":false}]})";

  // The paused snapshot of ap-session-1 waiting on the calls.
  static std::string Snapshot(const std::vector<std::string>& calls,
                              const std::string& session = "ap-session-1") {
    // Only session_id follows the session argument. Facts always names ap-session-1, so another
    // value here gives a snapshot that disagrees with the facts around it.
    std::string out =
        R"({"session_id":")" + session +
        R"(","conversation_id":"ap-conversation-1","tenant_id":"tenant-1","user_id":"42","preset_id":"preset-1","status":"awaiting_tool_results","deferred_tools":{"calls":[)";
    // The comma goes before every call but the first: two calls give [a,b], and an empty vector
    // gives "calls":[].
    for (size_t i = 0; i < calls.size(); ++i) out += (i ? "," : "") + calls[i];
    return out + "]}}";
  }

  // A prepared request of n image members (handles h0..), registered in the task's fact scope.
  nativeprotocol::PreparedRequest Prepare(const std::string& operation, int n,
                                          const std::string& options = R"({"purpose":"test"})") {
    std::vector<nativeprotocol::PreparedMember> members;
    // The index keeps the members distinct: n = 2 gives h0 on node-0 with seed 0 and h1 on node-1
    // with seed 1.
    for (int i = 0; i < n; ++i) {
      nativeprotocol::PreparedMember m;
      m.LogicalHandle = "h" + std::to_string(i);
      m.OutputSlot = "image";
      m.NodeID = "node-" + std::to_string(i);
      m.NodeLabel = "Node " + std::to_string(i);
      m.NodeInterface = "media.generate.image";
      m.Execution.bytes = R"({"seed":)" + std::to_string(i) + "}";
      members.push_back(std::move(m));
    }
    Result<nativeprotocol::PreparedRequest> p =
        nativeprotocol::NewPreparedRequest(Binding().Scope(), operation, members, options);
    ZELNOR_EXPECT_OK(p);
    // The expectation above records a failure but does not stop the function, so this return keeps
    // p from being dereferenced without a value.
    if (!p) return {};
    // Stores the request so that a later Decide can refer to it by ID. A failure here is recorded,
    // yet the request is still returned.
    Status st = nativeprotocol::NewStore(db_).RegisterRequest(ctx_, Binding().Scope(), p->Request);
    ZELNOR_EXPECT_OK(st);
    return *p;
  }

  // Decides every member of the request (approved or not).
  void Decide(const nativeprotocol::PreparedRequest& p, bool approved, size_t count = SIZE_MAX) {
    std::vector<nativeprotocol::Decision> decisions;
    // Stops at the smaller of count and the number of refs. With three refs and count 2 the first
    // two are decided and the third stays open; the default count covers them all.
    for (size_t i = 0; i < p.Refs.size() && i < count; ++i)
      decisions.push_back({p.Refs[i], approved});
    // The callback does no work of its own and just reports success.
    Status st = nativeprotocol::NewStore(db_).SaveDecisions(
        ctx_, Binding().Scope(), p.Request.ID, decisions, [](orm::Session&) { return Ok(); });
    ZELNOR_ASSERT_OK(st);
  }

  // Fields other than the session and snapshot keep their defaults, for the test to fill in, as
  // BindPlain does with Calls.
  NativeProtocolFacts Facts(std::string snapshot = "") {
    NativeProtocolFacts f;
    f.Session = Paused();
    f.APSnapshot = std::move(snapshot);
    return f;
  }
  // The answer to a plain call.
  static nativeprotocol::Feedback PlainResult(const std::string& callID,
                                              const std::string& requestID,
                                              const std::string& content = R"({"ok":true})") {
    nativeprotocol::Feedback fb;
    // The ID and the kind "call" together identify the call, so both must match what PlainCall put
    // in the snapshot and what BindPlain uses.
    fb.Call = {callID, "call"};
    fb.RequestID = requestID;
    fb.Content.bytes = content;
    return fb;
  }

  // Binds the plain call to the request (the host's report of a call it routed).
  static void BindPlain(NativeProtocolFacts& f, const std::string& callID,
                        const std::string& requestID) {
    nativeprotocol::CallBinding b;
    b.Call = {callID, "call"};
    b.RequestID = requestID;
    // Appends without looking for an earlier entry, so binding the same call twice leaves two
    // bindings in the facts.
    f.Calls.push_back(b);
  }

  // Returns the result unchecked, so a test can expect a failure as well as an advance.
  zelnor::Result<NativeProtocolAdvance> Ingest(const NativeProtocolFacts& facts) {
    return ApplyNativeProtocolFacts(store_, ctx_, Binding(), facts);
  }

  // Filters by type alone and not by task, unlike Activities. Ordering by command_id lets tests
  // address the commands by index.
  std::vector<AgentPlatformTaskCommandPO> Commands(const std::string& type) {
    std::vector<AgentPlatformTaskCommandPO> out;
    Status st = db_.Model<AgentPlatformTaskCommandPO>()
                    .Where("command_type = ?", type)
                    .Order("command_id")
                    .Find(ctx_, &out);
    ZELNOR_EXPECT_OK(st);
    return out;
  }
  std::vector<AgentPlatformActivityPO> Activities() {
    std::vector<AgentPlatformActivityPO> out;
    Status st = db_.Model<AgentPlatformActivityPO>()
                    .Where("task_id = ?", "task-1")
                    .Order("activity_seq")
                    .Find(ctx_, &out);
    ZELNOR_EXPECT_OK(st);
    return out;
  }

  // The fixture's task again (after an atomicity sweep emptied the tables), its run carrying the
  // binding's start contract when asked.
  Status ReseedTask(bool startContract) {
    // Same arguments as in SetUp, but the clock is not set again, so the times differ from the
    // first seed if the test has moved it.
    SeedBoundNativeTask(db_, ctx_, clock_.Now(), "running", clock_.Now(), "{}", Binding());
    // The seed reports trouble through gtest, which is turned into a Status here for the caller. A
    // fatal failure from earlier in the same test also ends up here.
    if (HasFatalFailure()) return Errorf("the task's seed failed");
    return startContract ? WriteNativeStartContract(db_, ctx_, Binding()) : Ok();
  }
  // Every table the ingest, the session operations and the user retries write, with the seeds':
  // the rows an atomicity sweep of them dumps and empties.
  static const std::vector<std::string>& SweptTables() {
    // Built once and returned by reference. A table that those writes newly touch has to be added
    // here, or its rows would survive the emptying.
    static const std::vector<std::string> tables = {
        "agent_platform_tasks",
        "agent_platform_runs",
        "agent_platform_conversations",
        "agent_platform_native_protocol_bindings",
        "agent_platform_activities",
        "agent_platform_activity_events",
        "agent_platform_task_commands",
        "agent_platform_messages",
        "agent_platform_queued_runs",
        "agent_platform_native_protocol_diagnostics",
        "agent_platform_generation_approval_session_modes",
        "agent_native_core_sessions",
        "agent_native_core_requests",
        "agent_native_core_member_configs",
        "agent_native_core_decisions",
        "agent_native_core_admissions",
        "agent_native_core_pauses",
        "agent_native_core_calls",
        "agent_native_core_feedback"};
    return tables;
  }

  std::string Dump() {
    // Narrower than SweptTables: conversations, bindings, approval session modes, member configs
    // and admissions are left out, so two equal dumps say nothing about those five.
    return DumpTables({"agent_platform_tasks", "agent_platform_runs", "agent_platform_activities",
                       "agent_platform_activity_events", "agent_platform_task_commands",
                       "agent_platform_messages", "agent_platform_queued_runs",
                       "agent_platform_native_protocol_diagnostics", "agent_native_core_requests",
                       "agent_native_core_sessions", "agent_native_core_pauses",
                       "agent_native_core_calls", "agent_native_core_feedback",
                       "agent_native_core_decisions"});
  }
};

}  // namespace zelnor::database::testsupport
