// The approval batches' and the native generation batches' multi-statement writes, each faulted at
// every statement (tests/support's sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_cancel.h"
#include "zelnor/database/native/generationbatches/native_execution.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/database/native/generationbatches/native_prepare.h"

namespace zelnor::database {
namespace {

class ApprovalAtomicitySweepTest : public testsupport::ApprovalBatchTest {};

// Opening a batch (the task locked, members, the batch, the session mode, activities, events and
// the task) and deciding all of it: a fault at any statement, or a backend ended before it,
// leaves the approval machinery as it was.
TEST_F(ApprovalAtomicitySweepTest, AtomicitySweep) {
  // Besides the approval tables, the sweep watches the runs and the session mode commands, so a
  // partial write there would show as well.
  std::vector<std::string> tables = {"agent_platform_runs",
                                     "agent_platform_generation_approval_session_mode_commands"};
  for (const char* t : testsupport::kApprovalTables) tables.emplace_back(t);
  // Set by the second row's setup and read by its run, so that setup must have succeeded before
  // the decision is built. Each setup replaces it, which keeps the batch id and members matched to
  // the rows just written.
  std::optional<AgentPlatformGenerationApprovalBatchMutationResult> opened;
  auto task = [&](const Context&) -> Status {
    AddTask("t1", 5, 3);
    return Ok();
  };
  // Used in two ways: the first row runs it on the sweep's session as the operation under test,
  // and the second calls it on the ordinary store to prepare a batch.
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
            // The store is built on the session the sweep passes in. Using store_ here would send
            // the statements past the faults.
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
            // A failed opening is returned as a setup error; otherwise the run would read an empty
            // or outdated batch.
            if (!r) return Fail(r.error());
            opened = *r;
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Approves both members at revision 1, the revision a fresh opening has. This takes
            // the longer path, where the batch is completed and the task resumes, and not only the
            // update of a single member.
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

// Adds to the shared fixture a maker of setups, so that each row can name the stage its operation
// starts from.
class NativeAtomicitySweepTest : public testsupport::NativeGenerationBatchTest {
 protected:
  // Task t1 with a running narration, its batch b1 driven to stage ("none": no batch), its
  // cancel requested when cancel is set.
  std::function<Status(const Context&)> Seed(std::string stage, std::string mode, bool cancel) {
    // The arguments are captured by copy because the sweep calls this function after Seed has
    // returned. The fixture itself is captured by pointer and outlives the sweep.
    return [=, this](const Context&) -> Status {
      AddNativeTask("t1", 2, 1);
      // The running text refers to message msg-1, which is stored next. Sealing a running
      // assistant text fails when its message cannot be found, so the two ids must stay equal.
      AddActivity("t1", "a-text", "assistant_text", "running", 1, "undetermined", "msg-1");
      AddMessage("t1", "msg-1");
      // With "none" the task is left without a batch, as the prepare row needs to create b1
      // itself.
      if (stage != "none") DriveTo("t1", "b1", stage, mode);
      if (cancel) RequestCancel("t1");
      // A fatal test assertion only leaves the helper it occurs in, and this function carries on.
      // Asking for the failure here turns it into a setup error, so no operation is run on a
      // half-built state.
      return HasFatalFailure() ? Fail(Errorf("seed %s failed", stage)) : Ok();
    };
  }
};

// Every writing operation of a native batch: a fault at any statement, or a backend ended before
// it, leaves the task, its timeline, the batch and the mode rows as they were, and a retry ends
// where a clean run does.
TEST_F(NativeAtomicitySweepTest, AtomicitySweep) {
  // The mode commands and the projects are watched along with the batch tables.
  std::vector<std::string> tables = {"agent_platform_generation_approval_session_mode_commands",
                                     "projects"};
  for (const char* t : testsupport::kNativeBatchTables) tables.emplace_back(t);
  const NativeGenerationPayloadBuilders builders = testsupport::NewNativeBuilders();
  // Times fixed by the caller, so that a retry writes what the clean run wrote.
  const Time at = clock_.Now();
  // Wraps an operation that takes a store into a row that takes a session. The operation is copied
  // into the inner function, since the parameter is gone by the time the sweep calls it.
  auto row = [&](std::string operation, std::function<Status(const Context&)> setup,
                 std::function<Status(const Database&, const Context&)> run) {
    return testsupport::SweepRow{
        .operation = std::move(operation),
        .tables = tables,
        .setup = std::move(setup),
        .run = [run](const Context& ctx, const orm::Session& s) -> Status {
          return run(Database(s, false), ctx);
        },
        .volatile_columns = {"event_id"},
    };
  };
  using testsupport::SweepStatus;
  // The seeds follow the life of a batch: prepared, pending, approved, executing, bound,
  // completed. Each operation starts from the stage it needs, so its own statements are the ones
  // faulted and the earlier steps belong to the setup.
  const std::vector<testsupport::SweepRow> rows = {
      row("PrepareAgentPlatformNativeGenerationBatch", Seed("none", "ask", false),
          [&](const Database& db, const Context& ctx) {
            testsupport::NativePrepareRequest r =
                testsupport::NewPrepareRequest("t1", "b1", {"n1", "n2", "n3"});
            r.Batch.CreatedAt = at;
            return SweepStatus(PrepareAgentPlatformNativeGenerationBatch(db, ctx, r.Input()));
          }),
      row("ActivateAgentPlatformNativeGenerationHITL", Seed("prepared", "ask", false),
          [&](const Database& db, const Context& ctx) {
            ActivateAgentPlatformNativeGenerationHITLInput in =
                testsupport::NewActivation("t1", "b1");
            in.OccurredAt = at;
            return SweepStatus(ActivateAgentPlatformNativeGenerationHITL(db, ctx, in, builders));
          }),
      row("ResolveAgentPlatformNativeGenerationHITL", Seed("pending", "ask", false),
          [&](const Database& db, const Context& ctx) {
            // Two members are approved and one rejected, so both outcomes are written in one
            // operation. The session scope adds the change of mode to the statements under test.
            ResolveAgentPlatformNativeGenerationHITLInput in = testsupport::NewResolution(
                "t1", "b1", {{"b1-m0", "approve"}, {"b1-m1", "approve"}, {"b1-m2", "reject"}});
            in.AllowScope = "session";
            in.OccurredAt = at;
            return SweepStatus(ResolveAgentPlatformNativeGenerationHITL(db, ctx, in, builders));
          }),
      row("BeginAgentPlatformNativeGenerationExecution (ask)", Seed("approved", "ask", false),
          [&](const Database& db, const Context& ctx) {
            // In ask mode the batch has already been approved, and the begin request names the
            // authorization "authz-b1".
            BeginAgentPlatformNativeGenerationExecutionInput in =
                testsupport::NewBegin("t1", "b1", "authz-b1");
            in.OccurredAt = at;
            return SweepStatus(BeginAgentPlatformNativeGenerationExecution(db, ctx, in));
          }),
      row("BindAgentPlatformNativeGenerationWorkflowRun", Seed("executing", "ask", false),
          [&](const Database& db, const Context& ctx) {
            // Ties workflow run wf-b1 to execution exec-b1. The rows for settling and releasing
            // use the same ids, so the stages seeded for them must carry these too.
            return SweepStatus(BindAgentPlatformNativeGenerationWorkflowRun(
                db, ctx, "b1", "exec-b1", "wf-b1", at));
          }),
      row("BeginAgentPlatformNativeGenerationExecution (auto)", Seed("prepared", "auto", false),
          [&](const Database& db, const Context& ctx) {
            // In auto mode execution begins from a batch that was only prepared, with no
            // activation or resolution before it.
            BeginAgentPlatformNativeGenerationExecutionInput in =
                testsupport::NewBegin("t1", "b1", "");
            in.OccurredAt = at;
            return SweepStatus(BeginAgentPlatformNativeGenerationExecution(db, ctx, in));
          }),
      row("SettleAgentPlatformNativeGenerationWorkflow", Seed("bound", "ask", false),
          [&](const Database& db, const Context& ctx) {
            // Settles the bound run as failed, so the sweep covers the unsuccessful ending of a
            // workflow.
            SettleAgentPlatformNativeGenerationWorkflowInput in;
            in.BatchID = "b1";
            in.WorkflowRunID = "wf-b1";
            in.Status = "failed";
            in.OccurredAt = at;
            return SweepStatus(SettleAgentPlatformNativeGenerationWorkflow(db, ctx, in));
          }),
      row("ReleaseAgentPlatformNativeGenerationBarrier", Seed("completed", "ask", false),
          [&](const Database& db, const Context& ctx) {
            // Releasing starts from a completed batch and names both the workflow run and the
            // execution.
            return SweepStatus(
                ReleaseAgentPlatformNativeGenerationBarrier(db, ctx, "b1", "wf-b1", "exec-b1", at));
          }),
      row("AbandonAgentPlatformNativeGenerationBeforeExecution", Seed("prepared", "ask", false),
          [&](const Database& db, const Context& ctx) {
            // Abandoning is tried at the prepared stage, before any execution has begun.
            return SweepStatus(AbandonAgentPlatformNativeGenerationBeforeExecution(
                db, ctx, "b1", "run-t1", "session-t1", "gone", at));
          }),
      row("CancelAgentPlatformNativeGenerationBatch", Seed("pending", "ask", true),
          [&](const Database& db, const Context& ctx) {
            // This is the one row seeded with a cancel request, made while the batch is still
            // pending.
            return SweepStatus(
                CancelAgentPlatformNativeGenerationBatch(db, ctx, "t1", "run-t1", "b1", "cr-1", at,
                                                         builders, {"cmd-1", 1, "succeeded", ""}));
          }),
  };
  // The rows hold functions that refer to the builders and the fixed time by reference, so the
  // sweep has to finish before this test body ends.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("native generation batches", rows);
}

}  // namespace
}  // namespace zelnor::database
