// The native runs' multi-statement writes, each faulted at every statement (tests/support's sweep):
// a start command's claim, record and defers, a cancellation before launch, the guarded run and
// node moves of member and capability-generation runs, and the translation submit claim leave all
// of their rows or none.
//
// The world these run on is written once through the real fact store; each row's set-up puts it
// back from a copy kept in a schema of its own (the sweep empties the tables between runs), then
// makes the row's own change.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/nativeruns/ad_translation.h"
#include "zelnor/workflow/nativeruns/capability_generation.h"
#include "zelnor/workflow/nativeruns/launch.h"
#include "zelnor/workflow/nativeruns/nativeruns_testing.h"
#include "zelnor/workflow/nativeruns/start_commands.h"
#include "zelnor/workflow/nativeruns/start_worker_testing.h"

namespace zelnor::workflow::nativetesting {
namespace {

using ::zelnor::testsupport::SweepRow;
using ::zelnor::testsupport::SweepStatus;

// A guarded step's outcome as a status: handled and without error is success.
Status StepStatus(const GuardedStepResult& r) {
  // The error is looked at first, so a step that failed reports its own error whatever Handled
  // says.
  if (!r.Err.IsNil()) return Fail(r.Err);
  // A step that did nothing must not count as success, or its row would pass without any write
  // having been tested.
  if (!r.Handled) return Errorf("the step was not handled");
  return Ok();
}

// Shared course of the sweeps: a test seeds its rows, calls SaveWorld once, describes each
// operation with a set-up made by World, and hands the rows to Sweep. SaveWorld has to come after
// the seeding and before Sweep, since it both copies the rows and fills the table lists that the
// later steps use.
class NativeAtomicitySweepBase : public NativeStartCommandsTest {
 protected:
  // Keeps a copy of every table of the world as it stands now (in schema sweep_saved).
  void SaveWorld() {
    // The list is read from the catalog, so a new table is covered without a change here. Views
    // are left out, and so is the copy itself, which lives in another schema.
    Result<orm::ResultSet> rs = db_.Query(
        ctx_,
        "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' AND "
        "table_type = 'BASE TABLE' ORDER BY table_name");
    ASSERT_TRUE(rs) << rs.error().Text();
    tables_.clear();
    for (size_t i = 0; i < rs->size(); ++i) tables_.push_back(rs->At(i, 0).text());
    // A copy left by an earlier save would make the CREATE fail.
    ASSERT_TRUE(db_.Exec(ctx_, "DROP SCHEMA IF EXISTS sweep_saved CASCADE"));
    ASSERT_TRUE(db_.Exec(ctx_, "CREATE SCHEMA sweep_saved"));
    for (const std::string& t : tables_) {
      // CREATE TABLE AS keeps the rows and the column order but no constraints or defaults. That
      // is enough for a copy that is merely read back, and the kept order lets the restore use
      // SELECT * on both sides.
      ASSERT_TRUE(db_.Exec(
          ctx_, "CREATE TABLE sweep_saved.\"" + t + "\" AS SELECT * FROM public.\"" + t + "\""));
    }
    // Finds the tables whose id is drawn from a sequence, by a default such as
    // nextval('x_id_seq'::regclass). Tables with other kinds of id have no sequence to put back.
    Result<orm::ResultSet> serial = db_.Query(
        ctx_,
        "SELECT table_name FROM information_schema.columns WHERE table_schema = 'public' AND "
        "column_name = 'id' AND column_default LIKE 'nextval(%'");
    ASSERT_TRUE(serial) << serial.error().Text();
    serial_.clear();
    for (size_t i = 0; i < serial->size(); ++i) serial_.push_back(serial->At(i, 0).text());
  }

  // Puts the saved world back into the emptied tables, the id sequences past the saved ids.
  Status RestoreWorld() {
    // Needs empty tables: rows still present would be doubled or refused by a unique key.
    for (const std::string& t : tables_) {
      Result<int64_t> n = db_.Exec(
          ctx_, "INSERT INTO public.\"" + t + "\" SELECT * FROM sweep_saved.\"" + t + "\"");
      if (!n) return Fail(n.error());
    }
    for (const std::string& t : serial_) {
      // Inserting rows with their ids does not move the sequence, so a later insert could draw an
      // id already in use. With false as the last argument the next id is the given value itself:
      // a highest id of 7 gives 8, and an empty table gives 1.
      Result<orm::ResultSet> n =
          db_.Query(ctx_, "SELECT setval(pg_get_serial_sequence('public.\"" + t +
                              "\"', 'id'), COALESCE((SELECT max(id) FROM public.\"" + t +
                              "\"), 0) + 1, false)");
      if (!n) return Fail(n.error());
    }
    return Ok();
  }

  // A set-up that restores the world, then runs `then` (optional).
  std::function<Status(const Context&)> World(std::function<Status()> then = nullptr) {
    // The step is captured by value because the returned function runs long after this call has
    // ended. A failed restore stops the set-up before the step can act on a partial world.
    return [this, then](const Context&) -> Status {
      if (Status st = RestoreWorld(); !st) return st;
      return then ? then() : Ok();
    };
  }

  // The number of rows touched is dropped, so a statement that matches no row still counts as
  // success.
  Status Sql(const std::string& sql) {
    Result<int64_t> n = db_.Exec(ctx_, sql);
    if (!n) return Fail(n.error());
    return Ok();
  }

  // The task ended by a cancellation, at a fixed time.
  Status EndTask() {
    // There is no WHERE clause, so the change reaches whatever tasks the saved world holds.
    return Sql(
        "UPDATE agent_platform_tasks SET cancel_requested_at = '2024-01-02T03:04:05Z', "
        "cancel_request_id = 'c1', status = 'canceled'");
  }

  void Sweep(const std::vector<SweepRow>& rows) {
    std::vector<SweepRow> all = rows;
    // Each row is given the full table list found by SaveWorld, so a partial write is looked for
    // outside the tables an operation is expected to touch as well. Without a prior SaveWorld the
    // list would be empty.
    for (SweepRow& row : all) row.tables = tables_;
    ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
        .Expect("workflow/native", all);
  }

  // Names of the public tables, in name order, as of the last SaveWorld.
  std::vector<std::string> tables_;
  // The tables among them whose id sequence has to be moved after a restore.
  std::vector<std::string> serial_;
};

// One empty fixture for each area lets the tests share the name AtomicitySweep and still be told
// apart by suite.
class NativeStartAtomicitySweepTest : public NativeAtomicitySweepBase {};
class NativeLaunchAtomicitySweepTest : public NativeAtomicitySweepBase {};
class CapabilityGenerationAtomicitySweepTest : public NativeAtomicitySweepBase {};
class AdTranslationAtomicitySweepTest : public NativeAtomicitySweepBase {};

TEST_F(NativeStartAtomicitySweepTest, AtomicitySweep) {
  NativeWorldRun member = MemberRun("gar");
  // The command is seeded before the world is saved, so each restore brings it back unclaimed; its
  // id stays valid because the rows return unchanged.
  const std::string command = SeedStartCommand(member.Run).CommandID;
  ASSERT_NO_FATAL_FAILURE(SaveWorld());
  // Written by the set-up and read by the record and defer rows through a reference. A restore
  // undoes the claim in the database, so each set-up claims anew and replaces this value.
  NativeMemberDispatchClaim claim;
  // The world with the command claimed once.
  auto claimed = [&]() -> Status {
    // Claims through the fixture's own store, not through the session that a row's run is given,
    // so this claim belongs to the preparation and not to the operation under test.
    Result<std::optional<NativeMemberDispatchClaim>> c =
        ClaimNativeMemberDispatch(*wf_, ctx_, command, Route(), clock_.Now());
    if (!c) return Fail(c.error());
    if (!c->has_value()) return Errorf("nothing claimed");
    claim = **c;
    return Ok();
  };
  const std::vector<SweepRow> rows = {
      {
          .operation = "ClaimNativeMemberDispatch",
          .setup = World(),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::optional<NativeMemberDispatchClaim>> c =
                ClaimNativeMemberDispatch(Store(s), ctx, command, Route(), clock_.Now());
            // An empty result is no error to the claim itself, but here it would mean that nothing
            // was written, so it is turned into a failure.
            if (!c) return Fail(c.error());
            return c->has_value() ? Ok() : Status(Errorf("nothing claimed"));
          },
      },
      {
          .operation = "RecordNativeMemberDispatch",
          .setup = World(claimed),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Uses the claim made by this row's set-up; one from before the restore would belong
            // to a world that has been replaced.
            return RecordNativeMemberDispatch(Store(s), ctx, claim, Route(), "engine-run-1",
                                              clock_.Now());
          },
      },
      {
          .operation = "DeferNativeMemberDispatch",
          .setup = World(claimed),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return DeferNativeMemberDispatch(Store(s), ctx, claim, Route(), clock_.Now());
          },
      },
      {
          .operation = "DeferNativeMemberProjection",
          .setup = World(claimed),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return DeferNativeMemberProjection(Store(s), ctx, claim, Route(), clock_.Now());
          },
      },
      {
          .operation = "CancelNativeMemberBeforeLaunch",
          .setup = World([&] { return EndTask(); }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // No credentials are passed, so the row covers a cancellation with an empty list.
            const std::vector<std::string> credentials;
            return StepStatus(CancelNativeMemberBeforeLaunch(Store(s), ctx, &member.Run, kWorldUser,
                                                             credentials));
          },
      },
  };
  Sweep(rows);
}

TEST_F(NativeLaunchAtomicitySweepTest, AtomicitySweep) {
  NativeWorldRun graph = GraphRun({"pre", "img1", "gar", "img2"});
  ASSERT_NO_FATAL_FAILURE(SaveWorld());
  // Copied out, so that the statements below can be built from the id alone.
  const std::string id = graph.Run.WorkflowRunID;
  // Returns the status of its statement, so that it can serve as a set-up step by itself or be
  // joined with another, as in the ended-task row.
  auto running = [&, id]() {
    return Sql("UPDATE workflow_runs SET status = 'running' WHERE workflow_run_id = '" + id + "'");
  };
  // Builds the run step for a target status. The status is captured by value because the parameter
  // is gone by the time the sweep calls the step, while the graph outlives the sweep and is held
  // by reference.
  auto update = [&](const std::string& status) {
    return [&, status](const Context& ctx, const orm::Session& s) -> Status {
      UpdateWorkflowRunStatusOption opt;
      opt.Status = status;
      return StepStatus(UpdateNativeMemberRunStatus(Store(s), ctx, &graph.Run, &opt));
    };
  };
  const std::vector<SweepRow> rows = {
      {
          .operation = "UpdateNativeMemberRunStatus",
          .setup = World(),
          .run = update("running"),
      },
      {
          // An ended task: the run and its open node runs are canceled with the refusal.
          .operation = "UpdateNativeMemberRunStatus",
          .setup = World([&] {
            // Both changes are needed for this case: the run is already running when its task
            // ends, and the step then asks for "running" once more.
            if (Status st = running(); !st) return st;
            return EndTask();
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            UpdateWorkflowRunStatusOption opt;
            opt.Status = "running";
            GuardedStepResult r = UpdateNativeMemberRunStatus(Store(s), ctx, &graph.Run, &opt);
            // The refusal is the expected outcome, and it brings writes of its own that must be
            // whole, so it counts as success. No error at all means the launch was let through and
            // fails the row; other errors are passed on as they are.
            if (r.Err.Is(ErrNativeWorkflowLaunchClosed)) return Ok();
            return r.Err.IsNil() ? Status(Errorf("the closed launch was not refused"))
                                 : Status(Fail(r.Err));
          },
      },
      {
          .operation = "ClaimNativeNodeExecution",
          .setup = World(running),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The set-up has moved the run to running; the step then claims the first of the
            // graph's node runs.
            return StepStatus(
                ClaimNativeNodeExecution(Store(s), ctx, id, graph.NodeRuns[0].NodeRunID));
          },
      },
  };
  Sweep(rows);
}

TEST_F(CapabilityGenerationAtomicitySweepTest, AtomicitySweep) {
  CapabilityWorld w = SeedGeneration("gen-1", 1);
  ASSERT_NO_FATAL_FAILURE(SaveWorld());
  // A copy of the run as seeded. The world is restored to that same state before each run of a
  // row, so the record and the stored row agree when the step begins.
  const WorkflowRunPO run = w.Runs[0];
  const std::string id = run.WorkflowRunID;
  auto cancelRequested = [&]() {
    // Marks the operations as asked to cancel without ending them, which leaves the cancelling to
    // the step under test.
    return Sql(
        "UPDATE capability_generation_operations SET cancel_requested_at = "
        "'2024-01-02T03:04:05Z'");
  };
  const std::vector<SweepRow> rows = {
      {
          .operation = "UpdateCapabilityGenerationRunStatus",
          .setup = World(),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            UpdateWorkflowRunStatusOption opt;
            // The target is the end state "canceled", reached straight from the state in which the
            // run was seeded.
            opt.Status = "canceled";
            return StepStatus(UpdateCapabilityGenerationRunStatus(Store(s), ctx, &run, &opt));
          },
      },
      {
          .operation = "ClaimCapabilityGenerationNode",
          .setup = World([&, id] {
            return Sql("UPDATE workflow_runs SET status = 'running' WHERE workflow_run_id = '" +
                       id + "'");
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The node run id is made from the run id and has to follow the naming that
            // SeedGeneration uses.
            return StepStatus(ClaimCapabilityGenerationNode(Store(s), ctx, id, "nr_" + id));
          },
      },
      {
          .operation = "CancelCapabilityGenerationBeforeLaunch",
          .setup = World(cancelRequested),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // This operation answers with a plain Status, so it needs no translation by
            // StepStatus.
            return CancelCapabilityGenerationBeforeLaunch(Store(s), ctx, &w.Record);
          },
      },
  };
  Sweep(rows);
}

TEST_F(AdTranslationAtomicitySweepTest, AtomicitySweep) {
  WorkflowRunPO run = BaseRun("tr-run");
  run.ClientRunID = "translation:tr-run";
  // Links the run to a live agent run and so to a task. Without it the claim would answer false
  // before reaching its locks, and the row would fail with "nothing claimed".
  run.InitiatorAgentRunID = kWorldAgentRun;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &run));
  CompiledPlanNode node;
  node.NodeID = "translate";
  node.NodeType = "task";
  node.NodeInterface = "media.generate.text";
  WorkflowNodeRunPO nodeRun = NodeRunOf("tr-run", "nr-tr-run", node);
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &nodeRun));
  EnsureNodeExecutionJobOption opt;
  opt.Job.JobID = "job-tr-run";
  opt.Job.WorkflowRunID = "tr-run";
  opt.Job.NodeRunID = nodeRun.NodeRunID;
  opt.Job.NodeID = node.NodeID;
  opt.Job.NodeInterface = node.NodeInterface;
  opt.Job.IdempotencyKey = opt.Job.JobID;
  opt.Job.ExecutorType = "provider";
  opt.Job.ExecutionMode = "async";
  // Created before the world is saved, so each restore brings back the job unsubmitted. The record
  // held here stays usable throughout, because the claim identifies the job by ids that do not
  // change.
  Result<NodeExecutionJobPO> job = EnsureNodeExecutionJob(*wf_, ctx_, &opt);
  ASSERT_TRUE(job) << job.error().Text();
  ASSERT_NO_FATAL_FAILURE(SaveWorld());
  UpdateNodeExecutionJobOption submit;
  submit.RequireUnsubmitted = true;
  submit.Status = "submitting";
  submit.SubmitRequestJSON = orm::Json(R"({"text":"hola"})");
  const std::vector<SweepRow> rows = {
      {
          .operation = "ClaimAdTranslationProviderSubmit",
          .setup = World(),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The callback agrees at once, so the row goes through the whole claim, from the first
            // read to the job update.
            Result<bool> claimed = ClaimAdTranslationProviderSubmit(
                Store(s), ctx, &*job, &submit,
                [](const WorkflowRunPO&, const AgentPlatformTaskPO&, const AgentPlatformRunPO&) {
                  return true;
                });
            if (!claimed) return Fail(claimed.error());
            // A false here means the job was not moved, which would leave the sweep nothing to
            // check.
            return *claimed ? Ok() : Status(Errorf("nothing claimed"));
          },
      },
  };
  Sweep(rows);
}

// The engine's run id a start is recorded with (the only caller text the native writers store
// as given): refused unsent, or stored whole. Here beside the atomicity sweep, whose saved world
// the rows set up from.
class NativeTextSweepTest : public NativeAtomicitySweepBase {};

TEST_F(NativeTextSweepTest, TextSweep) {
  NativeWorldRun member = MemberRun("gar");
  const std::string command = SeedStartCommand(member.Run).CommandID;
  ASSERT_NO_FATAL_FAILURE(SaveWorld());
  NativeMemberDispatchClaim claim;
  // The table list is copied into the row here, so the world has to be saved first. The last
  // member tells an expected refusal of a text from other errors.
  const std::vector<::zelnor::testsupport::TextRow> texts = {{
      .operation = "RecordNativeMemberDispatch",
      .tables = tables_,
      .setup = World([&]() -> Status {
        // A fresh claim for each text, since the restore before it has taken the previous claim
        // back.
        Result<std::optional<NativeMemberDispatchClaim>> c =
            ClaimNativeMemberDispatch(*wf_, ctx_, command, Route(), clock_.Now());
        if (!c) return Fail(c.error());
        if (!c->has_value()) return Errorf("nothing claimed");
        claim = **c;
        return Ok();
      }),
      .call = [&](const Context& ctx,
                  const std::string& text) -> Result<std::optional<std::string>> {
        // A refused text leaves through this line as an error; what follows runs after a
        // successful record.
        ZELNOR_RETURN_IF_ERROR(
            RecordNativeMemberDispatch(*wf_, ctx, claim, Route(), text, clock_.Now()));
        return std::optional<std::string>(
            ReadRun(member.Run.WorkflowRunID).TemporalRunID.value_or("(none)"));
      },
      .invalid = [](const Error& e) { return e.Is(nativeprotocol::ErrInvalid); },
  }};
  ::zelnor::testsupport::TextSweep(db_, statements_).Expect("workflow/native", texts);
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting
