/*
 * Drives the job functions against a database and checks both the answer and the rows left behind.
 * Tickets come from the fixture already reserved or submitting at epoch 1, together with a
 * matching `now`, and the steps then follow the order ensure, claim, bind or reject. Refusals are
 * checked by the kind of error, and several also by comparing table dumps or by counting the
 * statements sent. Tests that need a new ticket for each round call TearDown and SetUp in their
 * loop. The snapshot merge is tested last and needs no database.
 */
#include "zelnor/workflow/freequeue/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/capacity.h"
#include "zelnor/workflow/freequeue/flow_testing.h"
#include "zelnor/workflow/freequeue/jobs_internal.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using std::chrono::hours;
using std::chrono::seconds;
using testsupport::FreeFlowTest;
using testsupport::NodeExecutionJobPO;

class FreeJobTest : public FreeFlowTest {};

// Each round starts from a job that fits the ticket and applies one change to it, so a failing
// case names the check that let it through.
TEST_F(FreeJobTest, TheIdentityCheckRefusesOtherJobs) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  const CanvasFreeAdmissionPO row = Row(t.ID);
  struct Case {
    std::string name;
    std::function<void(NodeExecutionJobPO&)> change;
    bool ok;
  };
  // The first entry changes nothing and must pass; it shows that the refusals below come from the
  // changes and not from the job they start with.
  const std::vector<Case> cases = {
      {"own job", [](NodeExecutionJobPO&) {}, true},
      {"credit reservation",
       [](NodeExecutionJobPO& j) { j.CreditReservation = orm::Json(R"({"c":1})"); }, false},
      {"empty job id", [](NodeExecutionJobPO& j) { j.JobID.clear(); }, false},
      {"another node run", [](NodeExecutionJobPO& j) { j.NodeRunID = "other"; }, false},
      {"another run", [](NodeExecutionJobPO& j) { j.WorkflowRunID = "other"; }, false},
      {"another ticket",
       [&](NodeExecutionJobPO& j) {
         // A copy of the ticket with one field altered yields an input that is wrong in that field
         // alone.
         fg::Ticket other = t;
         other.ID = "other";
         j.InputSnapshotJSON = orm::Json(FreeInput(other, 1));
       },
       false},
      {"older epoch",
       [&](NodeExecutionJobPO& j) { j.InputSnapshotJSON = orm::Json(FreeInput(t, 0)); }, false},
      {"paid billing",
       [](NodeExecutionJobPO& j) {
         // This input has no free-generation part either; the billing mode is the first of the two
         // that validateFreeJob looks at.
         j.InputSnapshotJSON =
             orm::Json(R"({"billing_mode":"credits","execution_plan":{"ability_key":"img"}})");
       },
       false},
      {"another ability",
       [&](NodeExecutionJobPO& j) {
         fg::Ticket other = t;
         other.AbilityKey = "vid";
         j.InputSnapshotJSON = orm::Json(FreeInput(other, 1));
       },
       false},
      {"not JSON", [](NodeExecutionJobPO& j) { j.InputSnapshotJSON = orm::Json("{"); }, false},
  };
  for (const Case& c : cases) {
    NodeExecutionJobPO job = FreeJob(t, "job", 1);
    c.change(job);
    Status st = validateFreeJob(row, job);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(fg::ErrIdentityConflict)) << c.name;
      statements_.Clear();
      // The ticket is reserved and epoch 1 is current, so Ensure gets as far as the identity check
      // and has to refuse the proposal there, before it inserts.
      Result<NodeExecutionJobPO> ensured = EnsureCanvasFreeJob(*store_, ctx_, t.ID, 1, job);
      EXPECT_FALSE(ensured.has_value()) << c.name;
    }
  }
  // A missing job cannot be written as a change to a job, so it is checked outside the table.
  EXPECT_TRUE(validateFreeJob(row, std::nullopt).error().Is(fg::ErrIdentityConflict));
  // The ticket had no job before, so a count of zero shows that none of the refused proposals was
  // stored.
  EXPECT_EQ(CountRows("node_execution_jobs"), 0);
}

// Follows one ticket over two reservations: repeats within epoch 1 answer the same job, and after
// a return and a new dispatch that job is carried over to epoch 2.
TEST_F(FreeJobTest, EnsureInsertsOnceAndRefreshesAnUnsentJobForANewEpoch) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  Result<NodeExecutionJobPO> first =
      EnsureCanvasFreeJob(*store_, ctx_, t.ID, 1, FreeJob(t, "job-1", 1));
  ZELNOR_ASSERT_OK(first);
  Result<NodeExecutionJobPO> again =
      EnsureCanvasFreeJob(*store_, ctx_, t.ID, 1, FreeJob(t, "job-1", 1));
  ZELNOR_ASSERT_OK(again);
  // The same row id shows that the stored job was adopted, not replaced by an equal one.
  EXPECT_EQ(again->ID, first->ID);
  // Another job id in the same reservation: the first job stays bound.
  Result<NodeExecutionJobPO> other =
      EnsureCanvasFreeJob(*store_, ctx_, t.ID, 1, FreeJob(t, "job-2", 1));
  ZELNOR_ASSERT_OK(other);
  EXPECT_EQ(other->JobID, "job-1");
  EXPECT_EQ(CountRows("node_execution_jobs"), 1);
  EXPECT_EQ(Row(t.ID).Ticket.ProviderJobID, "job-1");

  // The return is made exactly at ReservedUntil, the first instant at which the lease counts as
  // lapsed.
  const Time until = *Row(t.ID).Ticket.ReservedUntil;
  ZELNOR_ASSERT_OK(ReturnCanvasFreeReservation(*store_, ctx_, t.ID, 1, until));
  // The same ticket is reserved again at once, now under epoch 2, which the calls below rely on.
  ASSERT_EQ(DispatchCanvasFree(*store_, ctx_, "prod", "img", until, 1)->size(), 1u);
  // The ticket is reserved again, but the holder of epoch 1 must not profit from it: the epoch
  // tells the two reservations apart.
  EXPECT_TRUE(EnsureCanvasFreeJob(*store_, ctx_, t.ID, 1, FreeJob(t, "job-1", 1))
                  .error()
                  .Is(fg::ErrStaleAllocation));
  fg::Ticket now_t = Row(t.ID).Ticket;
  Result<NodeExecutionJobPO> refreshed =
      EnsureCanvasFreeJob(*store_, ctx_, t.ID, 2, FreeJob(now_t, "job-1", 2));
  ZELNOR_ASSERT_OK(refreshed);
  // The stored input said epoch 1. The new text together with a count of one row shows an update
  // in place.
  EXPECT_EQ(refreshed->InputSnapshotJSON.text.find("\"allocation_epoch\":2") != std::string::npos,
            true)
      << refreshed->InputSnapshotJSON.text;
  EXPECT_EQ(CountRows("node_execution_jobs"), 1);
}

// The job of a node run is made under the node run's lock and only while it is live: a node run
// canceled after the reservation gets no pending job (which would keep its canvas node busy), and
// its ticket leaves the queue.
TEST_F(FreeJobTest, EnsureMakesNoJobForAFinishedNodeRun) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  // Only the node run is changed. The ticket still looks properly reserved, so the refusal has to
  // come from the check that the run is live.
  SetStatus("workflow_node_runs", "node_run_id", t.NodeRunID, "canceled");
  EXPECT_THAT(EnsureCanvasFreeJob(*store_, ctx_, t.ID, 1, FreeJob(t, "job", 1)),
              testsupport::ErrorIs(fg::ErrStaleAllocation));
  EXPECT_EQ(CountRows("node_execution_jobs"), 0);
  // The call failed, yet the ticket has changed: the close is committed first and the refusal is
  // answered afterwards. A rollback would leave the ticket reserved with its slot held.
  const CanvasFreeAdmissionPO row = Row(t.ID);
  EXPECT_EQ(row.Ticket.State, "failed_unsubmitted");
  EXPECT_FALSE(row.Ticket.SlotHeld);
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// Ensure waits for a writer that holds the node run and then sees what it wrote: a node run
// canceled by that writer is refused.
TEST_F(FreeJobTest, EnsureWaitsForTheNodeRunLock) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  // A second session plays the other writer, so that its transaction can hold the node run while
  // Ensure runs on the store's own connection.
  Result<orm::Session> other = OpenSession(orm::Options{});
  ZELNOR_ASSERT_OK(other);
  // Counts the lock requests not yet granted in this database. A failed query gives -1, which does
  // not pass for a waiter.
  auto waiters = [&] {
    Result<orm::ResultSet> rs =
        db_.Query(ctx_,
                  "SELECT count(*) FROM pg_locks WHERE NOT granted AND pid IN (SELECT pid FROM "
                  "pg_stat_activity WHERE datname = current_database())");
    return rs ? rs->At(0, 0).int_value() : -1;
  };
  // Written by the thread and read only after the join, so it needs no lock.
  Status ensured = Ok();
  bool waited = false;
  std::thread ensure;
  Status held = other->Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Result<int64_t> canceled =
        tx.Exec(ctx_, "UPDATE workflow_node_runs SET status = 'canceled' WHERE node_run_id = ?",
                t.NodeRunID);
    if (!canceled) return Fail(canceled.error());
    // Started after the update, when the row lock is already held; started earlier, Ensure could
    // get through before the cancellation.
    ensure = std::thread([&] {
      Result<NodeExecutionJobPO> job =
          EnsureCanvasFreeJob(*store_, ctx_, t.ID, 1, FreeJob(t, "job", 1));
      ensured = job ? Ok() : Fail(job.error());
    });
    // Waits at most 400 times 5 milliseconds, about two seconds. The transaction ends either way,
    // so a missed wait shows up in `waited` and not as a hang.
    for (int i = 0; i < 400 && !waited; ++i) {
      waited = waiters() > 0;
      if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Success commits the cancellation and lets go of the lock, and only then can Ensure read the
    // new status.
    return Ok();
  });
  // Joined ahead of the assertions, because one that returns early would destroy a running thread
  // and end the process.
  ensure.join();
  ZELNOR_ASSERT_OK(held);
  EXPECT_TRUE(waited);
  EXPECT_THAT(ensured, testsupport::ErrorIs(fg::ErrStaleAllocation));
  EXPECT_EQ(CountRows("node_execution_jobs"), 0);
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// Two refused claims come first and must leave the job as Ensure made it; the accepted claim then
// starts from that same row.
TEST_F(FreeJobTest, TheClaimWritesJobAndTicketTogether) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  ZELNOR_ASSERT_OK(EnsureCanvasFreeJob(*store_, ctx_, t.ID, 1, FreeJob(t, "job", 1)));
  const std::string before = Dump({"node_execution_jobs"});
  // The ticket's ability is "img", so this request is well formed but asks for another one.
  EXPECT_TRUE(ClaimCanvasFreeProviderSubmit(*store_, ctx_, t.ID, 1, "job",
                                            R"({"ability_key":"vid"})", "", now)
                  .error()
                  .Is(fg::ErrUnsupportedAbility));
  statements_.Clear();
  EXPECT_TRUE(ClaimCanvasFreeProviderSubmit(*store_, ctx_, t.ID, 1, "job", "not json", "", now)
                  .error()
                  .Is(fg::ErrIdentityConflict));
  // Malformed text is refused before the ticket is looked up, hence not one statement.
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(Dump({"node_execution_jobs"}), before);

  ZELNOR_ASSERT_OK(ClaimCanvasFreeProviderSubmit(
      *store_, ctx_, t.ID, 1, "job", R"({"ability_key":"img","prompt":"x"})", "thread-9", now));
  const CanvasFreeAdmissionPO row = Row(t.ID);
  EXPECT_EQ(row.Ticket.State, "submitting");
  ASSERT_TRUE(row.Ticket.GenerationDeadlineAt.has_value());
  // The job was made without a run duration, so the default of six hours applies.
  EXPECT_EQ(*row.Ticket.GenerationDeadlineAt, now.Add(hours(6)));
  const NodeExecutionJobPO job = JobRow("job");
  EXPECT_EQ(job.Status, "submitting");
  EXPECT_EQ(job.Provider, "internal_gateway");
  EXPECT_EQ(job.ProviderStatus, "submitting");
  EXPECT_EQ(job.ThreadID.value_or(""), "thread-9");
  EXPECT_FALSE(job.SubmitRequestJSON.empty());
  // The claim is not repeatable: the ticket is now "submitting" and has its submit intent, so even
  // a correct request is stale.
  EXPECT_TRUE(ClaimCanvasFreeProviderSubmit(*store_, ctx_, t.ID, 1, "job",
                                            R"({"ability_key":"img"})", "", now)
                  .error()
                  .Is(fg::ErrStaleAllocation));
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// The plan's run duration sets the deadline; one too large for a time is refused, nothing written.
TEST_F(FreeJobTest, TheDeadlineFollowsThePlanAndAHugeDurationIsRefused) {
  struct Case {
    int64_t seconds;
    bool ok;
  };
  // The largest duration that passes is 9223372036 seconds. The last case is just above it, and
  // the middle one is the largest int64, which could not be turned into nanoseconds at all.
  for (const Case& c :
       {Case{900, true}, Case{9223372036854775807LL, false}, Case{10000000000LL, false}}) {
    SCOPED_TRACE(c.seconds);
    // A claim uses up its reservation, so each duration gets a fresh database state and ticket.
    TearDown();
    SetUp();
    Time now;
    fg::Ticket t = Reserved(0, &now);
    ZELNOR_ASSERT_OK(EnsureCanvasFreeJob(*store_, ctx_, t.ID, 1, FreeJob(t, "job", 1, c.seconds)));
    // Taken after Ensure, so a refused claim has to leave the job pending and without a request.
    const std::string before = Dump({"node_execution_jobs"});
    Status st = ClaimCanvasFreeProviderSubmit(*store_, ctx_, t.ID, 1, "job",
                                              R"({"ability_key":"img"})", "", now);
    if (c.ok) {
      ZELNOR_ASSERT_OK(st);
      EXPECT_EQ(*Row(t.ID).Ticket.GenerationDeadlineAt, now.Add(seconds(c.seconds)));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(fg::ErrIdentityConflict));
      EXPECT_EQ(Dump({"node_execution_jobs"}), before);
    }
  }
}

// The order matters: binding moves the ticket to "running", the upscale task is then recorded
// beside the primary one, and the rejection at the end is stale because a provider task is known.
TEST_F(FreeJobTest, ProviderTasksBindOnce) {
  Time now;
  fg::Ticket t = Submitting(0, &now, "job");
  EXPECT_TRUE(BindCanvasFreePrimaryProviderTask(*store_, ctx_, t.ID, 1, "   ")
                  .error()
                  .Is(fg::ErrIdentityConflict));
  // The id is stored without its outer blanks, which is why the plain "task-1" further down counts
  // as the same task.
  ZELNOR_ASSERT_OK(BindCanvasFreePrimaryProviderTask(*store_, ctx_, t.ID, 1, " task-1 "));
  EXPECT_EQ(Row(t.ID).Ticket.State, "running");
  EXPECT_EQ(Row(t.ID).Ticket.ProviderTaskID, "task-1");
  // The dump is compared after the repeat, so a write that altered any dumped value would show.
  const std::string after = Dump();
  ZELNOR_ASSERT_OK(BindCanvasFreePrimaryProviderTask(*store_, ctx_, t.ID, 1, "task-1"));
  EXPECT_EQ(Dump(), after);
  EXPECT_TRUE(BindCanvasFreePrimaryProviderTask(*store_, ctx_, t.ID, 1, "task-2")
                  .error()
                  .Is(fg::ErrIdentityConflict));
  // The task is the right one but the epoch is not; the epoch is tested first, so the answer is
  // stale and not a conflict.
  EXPECT_TRUE(BindCanvasFreePrimaryProviderTask(*store_, ctx_, t.ID, 2, "task-1")
                  .error()
                  .Is(fg::ErrStaleAllocation));

  // The ticket is "running" by now. Recording the upscale task asks only for the current epoch and
  // a submit intent, not for a particular state.
  ZELNOR_ASSERT_OK(RecordCanvasFreeUpscaleTask(*store_, ctx_, t.ID, 1, "up-1"));
  const std::string upscaled = Dump();
  ZELNOR_ASSERT_OK(RecordCanvasFreeUpscaleTask(*store_, ctx_, t.ID, 1, "  up-1 "));
  EXPECT_EQ(Dump(), upscaled);
  EXPECT_TRUE(RecordCanvasFreeUpscaleTask(*store_, ctx_, t.ID, 1, "up-2")
                  .error()
                  .Is(fg::ErrIdentityConflict));
  EXPECT_NE(Row(t.ID).Ticket.RuleSnapshot.bytes.find(R"("up-1")"), std::string::npos);

  // A rejection after a provider task was bound is stale.
  EXPECT_TRUE(RejectCanvasFreeSubmit(*store_, ctx_, t.ID, 1, "job", R"({"e":1})", now)
                  .error()
                  .Is(fg::ErrStaleAllocation));
}

// Runs once for a job still being submitted and once for a canceled one. Ticket and slot must end
// the same way in both; only the job's status differs.
TEST_F(FreeJobTest, ARejectionFreesTheSlotOnceAndKeepsACanceledJob) {
  for (const std::string job_status : {"submitting", "canceled"}) {
    SCOPED_TRACE(job_status);
    TearDown();
    SetUp();
    Time now;
    fg::Ticket t = Submitting(0, &now, "job");
    // The status is written straight into the table, so the ticket keeps its submit intent and its
    // slot, as the rejection requires.
    SetStatus("node_execution_jobs", "job_id", "job", job_status);
    ZELNOR_ASSERT_OK(
        RejectCanvasFreeSubmit(*store_, ctx_, t.ID, 1, "job", R"({"reason":"busy"})", now));
    const CanvasFreeAdmissionPO row = Row(t.ID);
    EXPECT_EQ(row.Ticket.State, "failed_unsubmitted");
    EXPECT_FALSE(row.Ticket.SlotHeld);
    const NodeExecutionJobPO job = JobRow("job");
    EXPECT_EQ(job.Status, job_status == "canceled" ? "canceled" : "failed");
    EXPECT_EQ(job.ProviderStatus, "submit_not_accepted");
    // The slot must leave the pool's count as well as the ticket's flag.
    EXPECT_EQ(PoolRow(kFreePoolWorkspace, "ws-1").InUseCount, 0);
    const std::string after = Dump({"node_execution_jobs"});
    // The slot is already free, so this succeeds only because the rejection recognises its own
    // earlier result. The job dump shows that it writes nothing new there.
    ZELNOR_ASSERT_OK(
        RejectCanvasFreeSubmit(*store_, ctx_, t.ID, 1, "job", R"({"reason":"busy"})", now));
    EXPECT_EQ(Dump({"node_execution_jobs"}), after);
    EXPECT_TRUE(FreeInvariantViolations().empty());
  }
}

// Covers arguments that can be judged without the database. The statement count is the real point:
// a refusal that came from a lookup would have sent something.
TEST_F(FreeJobTest, BadArgumentsAreRefusedUnsent) {
  const Time now = clock_.Now();
  struct Case {
    std::string name;
    std::function<Status()> call;
    Error want;
  };
  // Blank ids are answered with ErrRecordNotFound, as if a search had found nothing, although no
  // query is made. Blank tasks, broken JSON and a zero time give ErrIdentityConflict.
  const std::vector<Case> cases = {
      {"bind blank task",
       [&] { return BindCanvasFreePrimaryProviderTask(*store_, ctx_, "t", 1, " "); },
       fg::ErrIdentityConflict},
      {"upscale blank task", [&] { return RecordCanvasFreeUpscaleTask(*store_, ctx_, "t", 1, ""); },
       fg::ErrIdentityConflict},
      {"reject bad evidence",
       [&] { return RejectCanvasFreeSubmit(*store_, ctx_, "t", 1, "j", "{", now); },
       fg::ErrIdentityConflict},
      {"reject zero now",
       [&] { return RejectCanvasFreeSubmit(*store_, ctx_, "t", 1, "j", "{}", Time()); },
       fg::ErrIdentityConflict},
      {"claim bad request",
       [&] { return ClaimCanvasFreeProviderSubmit(*store_, ctx_, "t", 1, "j", "[", "", now); },
       fg::ErrIdentityConflict},
      {"claim blank job",
       [&] { return ClaimCanvasFreeProviderSubmit(*store_, ctx_, "t", 1, " ", "{}", "", now); },
       orm::ErrRecordNotFound},
      {"reject blank job",
       [&] { return RejectCanvasFreeSubmit(*store_, ctx_, "t", 1, "", "{}", now); },
       orm::ErrRecordNotFound},
      {"bind blank ticket",
       [&] { return BindCanvasFreePrimaryProviderTask(*store_, ctx_, " ", 1, "x"); },
       orm::ErrRecordNotFound},
      {"ensure blank ticket",
       [&]() -> Status {
         // Ensure answers a job and not a plain status, so its error is passed on by hand to fit
         // the table.
         Result<NodeExecutionJobPO> r =
             EnsureCanvasFreeJob(*store_, ctx_, "", 1, NodeExecutionJobPO{});
         if (!r) return Fail(r.error());
         return Ok();
       },
       orm::ErrRecordNotFound},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
}

TEST_F(FreeJobTest, EndedContextSendsNothing) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  auto [ended, cancel] = WithCancel(Context::Background());
  // Canceled before the first call, so each function meets a context that has already ended.
  cancel();
  // Each entry answers whether its call succeeded. The arguments are well formed, so the argument
  // checks are not what stops these calls.
  const std::vector<NamedCall> calls = {
      {"ensure",
       [&] {
         return EnsureCanvasFreeJob(*store_, ended, t.ID, 1, FreeJob(t, "job", 1)).has_value();
       }},
      {"claim",
       [&] {
         return ClaimCanvasFreeProviderSubmit(*store_, ended, t.ID, 1, "job",
                                              R"({"ability_key":"img"})", "", now)
             .ok();
       }},
      {"bind",
       [&] { return BindCanvasFreePrimaryProviderTask(*store_, ended, t.ID, 1, "task").ok(); }},
      {"upscale", [&] { return RecordCanvasFreeUpscaleTask(*store_, ended, t.ID, 1, "up").ok(); }},
      {"reject",
       [&] { return RejectCanvasFreeSubmit(*store_, ended, t.ID, 1, "job", "{}", now).ok(); }},
      {"capacity",
       [&] { return CanvasFreeCapacitySnapshot(*store_, ended, "prod", now).has_value(); }},
  };
  ExpectFailedUnsent(calls);
}

// The merge keeps every number as written: an integer above 2^53 and 1.0 come back unchanged.
TEST(FreeSnapshotMergeTest, KeepsLiteralsAndRefusesAnotherTask) {
  struct Case {
    std::string snapshot;
    std::string task;
    std::string want;  // empty: an error
    bool changed;
  };
  // The first case shows three effects at once: keys are sorted, 9007199254740993 is not rounded
  // to 9007199254740992 as a double would be, and < and > are escaped. A held id that matches
  // after trimming keeps its text and counts as unchanged, while a blank one is replaced. A blank
  // task leaves the snapshot alone. The last three, another task, an array and broken JSON, are
  // errors.
  const std::vector<Case> cases = {
      {R"({"b":9007199254740993,"a":1.0,"c":"<x>"})", "up",
       R"({"a":1.0,"b":9007199254740993,"c":"\u003cx\u003e","upscale_provider_task_id":"up"})",
       true},
      {"", "up", R"({"upscale_provider_task_id":"up"})", true},
      {R"({"upscale_provider_task_id":" up "})", "up", R"({"upscale_provider_task_id":" up "})",
       false},
      {R"({"upscale_provider_task_id":"  "})", "up", R"({"upscale_provider_task_id":"up"})", true},
      {R"({"a":1})", "  ", R"({"a":1})", false},
      {R"({"upscale_provider_task_id":"other"})", "up", "", false},
      {"[1]", "up", "", false},
      {"{", "up", "", false},
  };
  for (const Case& c : cases) {
    Result<MergedCanvasFreeSnapshot> got = mergeCanvasFreeUpscaleSnapshotTask(c.snapshot, c.task);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.snapshot;
      continue;
    }
    ZELNOR_ASSERT_OK(got) << c.snapshot << ": " << got.error().Text();
    EXPECT_EQ(got->Snapshot, c.want);
    EXPECT_EQ(got->Changed, c.changed) << c.snapshot;
  }
  // The table records only that a case fails; the kind of error for a different task is checked
  // here.
  EXPECT_TRUE(mergeCanvasFreeUpscaleSnapshotTask(R"({"upscale_provider_task_id":"other"})", "up")
                  .error()
                  .Is(fg::ErrIdentityConflict));
}

}  // namespace
}  // namespace zelnor::workflow
