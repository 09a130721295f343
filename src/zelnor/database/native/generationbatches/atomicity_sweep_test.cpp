// The approval batches' multi-statement writes, each faulted at every statement (tests/support's
// sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_cancel.h"

namespace zelnor::database {
namespace {

class ApprovalAtomicitySweepTest : public testsupport::ApprovalBatchTest {};

// Opening a batch (the task locked, members, the batch, the session mode, activities, events and
// the task) and deciding all of it: a fault at any statement, or a backend ended before it,
// leaves the approval machinery as it was.
TEST_F(ApprovalAtomicitySweepTest, AtomicitySweep) {
  std::vector<std::string> tables = {"agent_platform_runs",
                                     "agent_platform_generation_approval_session_mode_commands"};
  for (const char* t : testsupport::kApprovalTables) tables.emplace_back(t);
  std::optional<AgentPlatformGenerationApprovalBatchMutationResult> opened;
  auto task = [&](const Context&) -> Status {
    AddTask("t1", 5, 3);
    return Ok();
  };
  auto open = [&](const Database& db, const Context& ctx) {
    OpenAgentPlatformGenerationApprovalBatchInput in =
        testsupport::NewGroupRequest("t1", {"n0", "n1"});
    in.OccurredAt = clock_.Now();
    return OpenAgentPlatformGenerationApprovalBatch(db, ctx, in, ActivityBuilder(), TaskBuilder());
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "OpenAgentPlatformGenerationApprovalBatch",
          .tables = tables,
          .setup = task,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(open(Database(s, false), ctx));
          },
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "DecideAgentPlatformGenerationApprovalBatch",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            AddTask("t1", 5, 3);
            Result<AgentPlatformGenerationApprovalBatchMutationResult> r = open(store_, ctx);
            if (!r) return Fail(r.error());
            opened = *r;
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            DecideAgentPlatformGenerationApprovalBatchInput in = testsupport::NewDecision(
                "t1", opened->Batch->BatchID, "d-all", "all", 1, opened->Members);
            in.OccurredAt = clock_.Now();
            return testsupport::SweepStatus(DecideAgentPlatformGenerationApprovalBatch(
                Database(s, false), ctx, in, ActivityBuilder(), TaskBuilder()));
          },
          .volatile_columns = {"event_id"},
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("generationbatches", rows);
}


class NativeBatchAtomicitySweepTest : public testsupport::NativeGenerationBatchTest {
 protected:
  // Task t1 with batch b1 of three members driven to stage (see DriveTo); "" for none.
  Status Staged(const std::string& stage, const std::string& mode = "ask") {
    AddNativeTask("t1");
    if (!stage.empty()) DriveTo("t1", "b1", stage, mode);
    return HasFailure() ? Errorf("the seed failed") : Ok();
  }
};

// Every step of a native generation batch, and its cancellation and abandonment: a fault at any
// statement, or a backend ended before it, leaves the batch, its members, the task and its
// timeline as they were.
TEST_F(NativeBatchAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables(testsupport::kNativeBatchTables.begin(),
                                        testsupport::kNativeBatchTables.end());
  auto staged = [&](std::string stage, std::string mode = "ask") {
    return [&, stage, mode](const Context&) { return Staged(stage, mode); };
  };
  const NativeGenerationPayloadBuilders builders = testsupport::NewNativeBuilders();
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "PrepareAgentPlatformNativeGenerationBatch",
          .tables = tables,
          .setup = staged(""),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(PrepareAgentPlatformNativeGenerationBatch(
                Database(s, false), ctx,
                testsupport::NewPrepareRequest("t1", "b1", {"n1", "n2", "n3"}).Input()));
          },
          .volatile_columns = {"event_id"},  // random
      },
      {
          .operation = "ActivateAgentPlatformNativeGenerationHITL",
          .tables = tables,
          .setup = staged("prepared"),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(ActivateAgentPlatformNativeGenerationHITL(
                Database(s, false), ctx, testsupport::NewActivation("t1", "b1"), builders));
          },
          .volatile_columns = {"event_id"},  // random
      },
      {
          .operation = "ResolveAgentPlatformNativeGenerationHITL",
          .tables = tables,
          .setup = staged("pending"),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(ResolveAgentPlatformNativeGenerationHITL(
                Database(s, false), ctx,
                testsupport::NewResolution(
                    "t1", "b1", {{"b1-m0", "approve"}, {"b1-m1", "approve"}, {"b1-m2", "reject"}}),
                builders));
          },
          .volatile_columns = {"event_id"},  // random
      },
      {
          .operation = "BeginAgentPlatformNativeGenerationExecution",
          .tables = tables,
          .setup = staged("approved"),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(BeginAgentPlatformNativeGenerationExecution(
                Database(s, false), ctx, testsupport::NewBegin("t1", "b1", "authz-b1")));
          },
          .volatile_columns = {"event_id"},  // random
      },
      {
          .operation = "BindAgentPlatformNativeGenerationWorkflowRun",
          .tables = tables,
          .setup = staged("executing"),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(BindAgentPlatformNativeGenerationWorkflowRun(
                Database(s, false), ctx, "b1", "exec-b1", "wf-b1", Time()));
          },
          .volatile_columns = {"event_id"},  // random
      },
      {
          .operation = "SettleAgentPlatformNativeGenerationWorkflow",
          .tables = tables,
          .setup = staged("bound"),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            SettleAgentPlatformNativeGenerationWorkflowInput settle;
            settle.BatchID = "b1";
            settle.WorkflowRunID = "wf-b1";
            settle.Status = "completed";
            return testsupport::SweepStatus(
                SettleAgentPlatformNativeGenerationWorkflow(Database(s, false), ctx, settle));
          },
          .volatile_columns = {"event_id"},  // random
      },
      {
          .operation = "ReleaseAgentPlatformNativeGenerationBarrier",
          .tables = tables,
          .setup = staged("completed"),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(ReleaseAgentPlatformNativeGenerationBarrier(
                Database(s, false), ctx, "b1", "wf-b1", "exec-b1", Time()));
          },
          .volatile_columns = {"event_id"},  // random
      },
      {
          .operation = "CancelAgentPlatformNativeGenerationBatch",
          .tables = tables,
          .setup = [&](const Context&) -> Status {
            if (Status st = Staged("bound", "auto"); !st) return Fail(st.error());
            RequestCancel("t1");
            return HasFailure() ? Errorf("the cancel request's seed failed") : Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(CancelAgentPlatformNativeGenerationBatch(
                Database(s, false), ctx, "t1", "run-t1", "b1", "cr-1", Time(), builders,
                {"cmd-1", 1, "succeeded", "user_canceled"}));
          },
          .volatile_columns = {"event_id", "cancel_requested_at"},  // random; the server's now()
      },
      {
          .operation = "AbandonAgentPlatformNativeGenerationBeforeExecution",
          .tables = tables,
          .setup = staged("prepared"),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(AbandonAgentPlatformNativeGenerationBeforeExecution(
                Database(s, false), ctx, "b1", "run-t1", "session-t1", "gone", Time()));
          },
          .volatile_columns = {"event_id"},  // random
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("generationbatches native", rows);
}

}  // namespace
}  // namespace zelnor::database
