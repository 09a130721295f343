// Fixtures of the resume outbox tests: a live native task (task-1, run-1, conversation-1) bound to
// the runtime conversation of the runtime fixtures (tests/support/nativedelivery), paused in
// ap-session-1, and resume commands that answer that pause.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/nativedelivery/fake_delivery_worker.h"
#include "tests/support/nativedelivery/runtime_fixtures.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"
#include "zelnor/database/native/nativeprotocol/task_binding.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/nativeprotocol/runtime_resume.h"
#include "zelnor/nativeprotocol/start_contract.h"

namespace zelnor::database::testsupport {

// Seeds the live native task of these fixtures: task-1 (of user 42, in status, started at
// startedAt when given) with run-1 on runtime session ap-session-1 of ap-conversation-1 (its
// continuation context as given), conversation-1, and the task bound with binding at now.
inline void SeedBoundNativeTask(const orm::Session& db, const Context& ctx, const Time& now,
                                const std::string& status, std::optional<Time> startedAt,
                                const std::string& continuationContext,
                                const nativeprotocol::NativeProtocolBinding& binding) {
  AgentPlatformTaskPO task = NewRunningTask("task-1");
  task.ConversationID = "conversation-1";
  task.UserID = 42;
  task.Status = status;
  task.RootRunID = "run-1";
  task.CurrentRunID = "run-1";
  task.RootMessageID = "message-1";
  task.GenerationApprovalPolicy = "inherit";
  if (startedAt) task.StartedAt = *startedAt;
  ZELNOR_ASSERT_OK(db.Create(ctx, &task));
  AgentPlatformRunPO run = NewTaskRun(task, "running");
  run.PlatformPresetID = "preset-1";
  run.PlatformConversationID = "ap-conversation-1";
  run.PlatformSessionID = "ap-session-1";
  run.ContinuationContextJSON = orm::Json(continuationContext);
  ZELNOR_ASSERT_OK(db.Create(ctx, &run));
  AgentPlatformConversationPO conversation;
  conversation.ID = "conversation-1";
  conversation.ProjectID = task.ProjectID;
  conversation.ThreadID = task.ThreadID;
  conversation.UserID = 42;
  conversation.PlatformConversationID = "ap-conversation-1";
  conversation.MetadataJSON = orm::Json("{}");
  ZELNOR_ASSERT_OK(db.Create(ctx, &conversation));
  AgentPlatformNativeProtocolBindingPO bound{"task-1", orm::Json(*json::Marshal(binding)), now};
  ZELNOR_ASSERT_OK(db.Create(ctx, &bound));
}

// Puts the binding's start contract into run-1's continuation context, as a run of the protocol
// carries it (invocations of its session are routed by it).
inline Status WriteNativeStartContract(const orm::Session& db, const Context& ctx,
                                       const nativeprotocol::NativeProtocolBinding& b) {
  nativeprotocol::NativeProtocolStartContract c{b.Protocol,   b.BackendLane, b.APBaseURL,
                                                b.APTenantID, b.APPresetID,  b.AllowedTools};
  Result<std::string> context =
      nativeprotocol::CanonicalJSON(R"({"native_protocol_start":)" + *json::Marshal(c) + "}");
  if (!context) return Fail(context.error());
  Result<int64_t> n = db.Model<AgentPlatformRunPO>()
                          .Where("run_id = ?", "run-1")
                          .UpdateColumns(ctx, {{"continuation_context_json", orm::Json(*context)}});
  if (!n) return Fail(n.error());
  return Ok();
}

// The call of the fixture task's runtime session (ap-session-1 unless given).
inline NativeProtocolInvocation NativeTaskInvocation(const std::string& session = "ap-session-1") {
  NativeProtocolInvocation inv;
  inv.RunID = "run-1";
  inv.ProjectID = "p1";
  inv.ThreadID = "th-task-1";
  inv.UserID = 42;
  inv.APTenantID = "tenant-1";
  inv.APConversationID = "ap-conversation-1";
  inv.APSessionID = session;
  return inv;
}

class DeliveryTest : public TimelineTablesTest<AgentPlatformRunPO, AgentPlatformConversationPO> {
 protected:
  void SetUp() override {
    TimelineTablesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clock_.Set(Time::FromUnix(1800000000, 0));
    SeedBoundNativeTask(db_, ctx_, clock_.Now(), "waiting_user", std::nullopt,
                        R"({"source":{"n":1e2}})", Binding());
    statements_.Clear();
  }

  // The task's binding, its route and the resume of its pause (also for fixtures of their own).
 public:
  static nativeprotocol::NativeProtocolBinding Binding() {
    return FixtureBinding("task-1", "run-1", "th-task-1", "conversation-1");
  }
  static nativeprotocol::NativeProtocolRoute Route() { return Binding().Route(); }

  // The resume of ap-session-1 that answers its call c1, as the resume attempt enqueues it.
  static NativeProtocolResumePayload ResumePayload(const std::string& id) {
    NativeProtocolResumePayload p;
    p.Binding = Binding();
    Result<nativeprotocol::APResumeRequest> r =
        FixtureResumeRequest(id, R"({"ok":true,"n":1e2,"z":-0})");
    ZELNOR_EXPECT_OK(r);
    if (r) p.Request = *r;
    return p;
  }

 protected:
  // Stores a resume command (pending, attempts 0, created and updated now).
  AgentPlatformTaskCommandPO AddResume(const std::string& id,
                                       const NativeProtocolResumePayload& payload) {
    AgentPlatformTaskCommandPO cmd;
    cmd.CommandID = id;
    cmd.TaskID = "task-1";
    cmd.CommandType = std::string(nativeprotocol::kResumeCommandType);
    cmd.IdempotencyKey = id;
    cmd.PayloadJSON = orm::Json(*EncodeNativeProtocolResumePayload(payload));
    cmd.Status = "pending";
    cmd.CreatedAt = clock_.Now();
    cmd.UpdatedAt = clock_.Now();
    Status st = db_.Create(ctx_, &cmd);
    ZELNOR_EXPECT_OK(st);
    return cmd;
  }
  AgentPlatformTaskCommandPO AddResume(const std::string& id = "native-pause-r1") {
    return AddResume(id, ResumePayload(id));
  }

  AgentPlatformTaskCommandPO Command(const std::string& id = "native-pause-r1") {
    AgentPlatformTaskCommandPO cmd;
    Status st =
        db_.Model<AgentPlatformTaskCommandPO>().Where("command_id = ?", id).First(ctx_, &cmd);
    ZELNOR_EXPECT_OK(st);
    return cmd;
  }
  NativeProtocolResumePayload Payload(const std::string& id = "native-pause-r1") {
    NativeProtocolResumePayload p;
    Status st = decodeNativeProtocolResumePayload(Command(id).PayloadJSON.text, &p);
    ZELNOR_EXPECT_OK(st);
    return p;
  }
  AgentPlatformRunPO ReadRun() {
    AgentPlatformRunPO run;
    Status st = db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").First(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    return run;
  }
  void SetCommand(const orm::ColumnMap& set, const std::string& id = "native-pause-r1") {
    Result<int64_t> n = db_.Model<AgentPlatformTaskCommandPO>()
                            .Where("command_id = ?", id)
                            .UpdateColumns(ctx_, set);
    ZELNOR_ASSERT_OK(n);
  }
  void SetTask(const orm::ColumnMap& set) {
    Result<int64_t> n =
        db_.Model<AgentPlatformTaskPO>().Where("task_id = ?", "task-1").UpdateColumns(ctx_, set);
    ZELNOR_ASSERT_OK(n);
  }
  void SetRun(const orm::ColumnMap& set) {
    Result<int64_t> n =
        db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").UpdateColumns(ctx_, set);
    ZELNOR_ASSERT_OK(n);
  }

  // Gives the run the start contract of its binding, so that invocations can be routed to it.
  void UseStartContract() {
    Status st = WriteNativeStartContract(db_, ctx_, Binding());
    ZELNOR_ASSERT_OK(st);
  }
  // The call of the task's runtime session ap-session-1.
  static NativeProtocolInvocation Invocation() { return NativeTaskInvocation(); }

  FakeDeliveryWorker Worker() { return FakeDeliveryWorker(store_, Route(), clock_); }

  static nativeprotocol::APResumeEnvironment Environment() {
    nativeprotocol::APResumeEnvironment env;
    env.ProjectIDs = std::vector<std::string>{};
    env.SandboxMounts = std::vector<nativeprotocol::SandboxMount>{{"fs:1", "/mnt/p", ""}};
    env.EnvironmentMode = "sandbox";
    env.SandboxImage = "image:1";
    env.ShellEnv = std::map<std::string, std::string>{{"LANG", "C"}};
    return env;
  }
  // The run's continuation context as the caller read it (numbers as written: jsonb re-renders
  // them).
  static constexpr std::string_view kSourceContext = R"({"source":{"n":1e2}})";
  static constexpr std::string_view kMetadata = R"({"trace":{"weight":1e2,"offset":-0}})";

  std::string Dump() {
    return DumpTables({"agent_platform_tasks", "agent_platform_runs",
                       "agent_platform_task_commands", "agent_platform_conversations"});
  }
};

}  // namespace zelnor::database::testsupport
