/*
 * Checks on a real store how finished free tickets are priced, totalled and observed. The
 * settlement tests drive a ticket through the queue, patch its job and node run with SQL, run
 * SyncCanvasFreeUsage and read the ticket row back; the totals tests then query what that sync
 * wrote, so the sync has to come first. The capacity tests compare live tickets with the stored
 * pool counters. Task id extraction and time scanning are tested as table cases without a
 * database, and the last test repeats a settlement under injected faults.
 */
#include "zelnor/workflow/freequeue/usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/capacity.h"
#include "zelnor/workflow/freequeue/flow_testing.h"
#include "zelnor/workflow/freequeue/usage_internal.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using std::chrono::minutes;
using std::chrono::seconds;
using testsupport::FreeFlowTest;
using testsupport::NodeExecutionJobPO;

// Released builds the state that settlement starts from: the queue's own calls bring the ticket to
// its end, then direct SQL gives the job and the node run the values a case needs.
class FreeUsageTest : public FreeFlowTest {
 protected:
  // A released ticket of node `node` whose job carries `pricing` (a JSON object or empty) for
  // `user`, and whose node run ended with `node_status` at `completed`.
  fg::Ticket Released(int node, const std::string& pricing, int64_t user,
                      const std::string& node_status, const Time& completed) {
    Time now;
    // The job id is derived from the node number, and the job update below finds its row by it, so
    // each call within one test needs a different node.
    fg::Ticket t = Submitting(node, &now, "job-" + std::to_string(node));
    ZELNOR_EXPECT_OK(FinishCanvasFreeProvider(*store_, ctx_, t.ID, t.AllocationEpoch, now));
    // FreeInput yields a JSON object. Its closing brace is dropped so that more members can be
    // appended, then put back; the leading comma relies on the object already having a member.
    std::string input = FreeInput(Row(t.ID).Ticket, t.AllocationEpoch);
    input.pop_back();
    input += ",\"user_id\":" + std::to_string(user);
    // An empty pricing leaves the member out altogether, which is a different case from a pricing
    // object without a price.
    if (!pricing.empty()) input += ",\"free_usage_pricing\":" + pricing;
    input += "}";
    ZELNOR_EXPECT_OK(
        db_.Exec(ctx_,
                 "UPDATE node_execution_jobs SET status = 'completed', input_snapshot_json = ?, "
                 "provider_task_id = 'job-task' WHERE job_id = ?",
                 orm::Json(input), "job-" + std::to_string(node)));
    // The node run is ended separately from the job because settlement looks at both: the job
    // supplies the price, the node run decides whether the price counts.
    ZELNOR_EXPECT_OK(db_.Exec(
        ctx_, "UPDATE workflow_node_runs SET status = ?, completed_at = ? WHERE node_run_id = ?",
        node_status, completed, t.NodeRunID));
    // This copy was taken before the provider finished, so callers use its ID and read the current
    // state again through Row.
    return t;
  }
};

TEST_F(FreeUsageTest, SettlesEachPricingCase) {
  // The offset is deliberately not zero, so the check below compares instants with Equal instead
  // of relying on the same zone coming back.
  const Time completed = Time::Date(2026, 12, 15, 10, 0, 0, 0, 3600);
  struct Case {
    std::string name;
    std::string pricing;
    int64_t user;
    std::string node_status;
    std::string want;
    std::optional<int64_t> price;
  };
  // A price of 0 is a valid price and is recorded, whereas a missing or negative one is
  // unavailable. User 1 matches the ticket; with user 2 the same valid pricing is not accepted.
  // The failed and canceled runs carry a valid price of 120 to show that the node run's outcome
  // outranks the price.
  const std::vector<Case> cases = {
      {"priced", R"({"schema_version":1,"status":"available","credit_cent":120})", 1, "completed",
       "recorded", 120},
      {"free of charge", R"({"schema_version":1,"status":"available","credit_cent":0})", 1,
       "completed", "recorded", 0},
      {"no price", R"({"schema_version":1,"status":"available"})", 1, "completed", "unavailable",
       std::nullopt},
      {"negative price", R"({"schema_version":1,"status":"available","credit_cent":-1})", 1,
       "completed", "unavailable", std::nullopt},
      {"other status", R"({"schema_version":1,"status":"missing","credit_cent":120})", 1,
       "completed", "unavailable", std::nullopt},
      {"schema 2", R"({"schema_version":2,"status":"available","credit_cent":120})", 1, "completed",
       "unavailable", std::nullopt},
      {"other user", R"({"schema_version":1,"status":"available","credit_cent":120})", 2,
       "completed", "unavailable", std::nullopt},
      {"no pricing", "", 1, "completed", "unavailable", std::nullopt},
      {"failed node run", R"({"schema_version":1,"status":"available","credit_cent":120})", 1,
       "failed", "excluded", std::nullopt},
      {"canceled node run", R"({"schema_version":1,"status":"available","credit_cent":120})", 1,
       "canceled", "excluded", std::nullopt},
  };
  std::vector<fg::Ticket> tickets;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The case index serves as the node number, which gives each case its own ticket, job and node
    // run.
    tickets.push_back(Released(static_cast<int>(i), cases[i].pricing, cases[i].user,
                               cases[i].node_status, completed));
  }
  // 1000 is the largest batch accepted, so a single call settles all ten cases.
  ZELNOR_ASSERT_OK(SyncCanvasFreeUsage(*store_, ctx_, "prod", 1000, completed));
  for (size_t i = 0; i < cases.size(); ++i) {
    const CanvasFreeAdmissionPO row = Row(tickets[i].ID);
    EXPECT_EQ(row.FreeUsageStatus, cases[i].want) << cases[i].name;
    EXPECT_EQ(row.FreeUsageCreditCent, cases[i].price) << cases[i].name;
    // Only recorded and unavailable tickets take over the node run's completion time, the time by
    // which the totals select them.
    if (cases[i].want == "excluded") {
      EXPECT_FALSE(row.FreeUsageCompletedAt.has_value()) << cases[i].name;
    } else {
      ASSERT_TRUE(row.FreeUsageCompletedAt.has_value()) << cases[i].name;
      EXPECT_TRUE(row.FreeUsageCompletedAt->Equal(completed)) << cases[i].name;
    }
    // The job's task id reaches the ticket whatever the outcome, excluded tickets included.
    EXPECT_EQ(row.Ticket.ProviderTaskID, "job-task") << cases[i].name;
  }
  // Settled tickets are no longer pending, so a second run must leave the dump exactly as it was.
  const std::string settled = Dump();
  ZELNOR_ASSERT_OK(SyncCanvasFreeUsage(*store_, ctx_, "prod", 1000, completed));
  EXPECT_EQ(Dump(), settled);
}

TEST_F(FreeUsageTest, UnsettledNodeRunsAreLookedAtLater) {
  Time now;
  fg::Ticket a = Submitting(0, &now, "job-a");
  // Only the provider side is finished here. The node run stays open, so there is no outcome to
  // settle on yet.
  ZELNOR_ASSERT_OK(FinishCanvasFreeProvider(*store_, ctx_, a.ID, 1, now));
  const Time at = Time::Date(2026, 12, 15, 10, 0, 0, 0, 0);
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE canvas_free_generation_admissions SET next_check_at = ?", at));
  ZELNOR_ASSERT_OK(SyncCanvasFreeUsage(*store_, ctx_, "prod", 1, at));
  // With the old check time equal to now, the next check lands 5 seconds after now.
  EXPECT_EQ(Row(a.ID).Ticket.NextCheckAt, at.Add(seconds(5)));
  // A check time ten minutes ahead does not keep the ticket out of the batch. It is still picked
  // up, and its check time moves on by 1 second instead of being pulled back to now plus 5
  // seconds, so the time only moves forward.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE canvas_free_generation_admissions SET next_check_at = ?",
                            at.Add(minutes(10))));
  ZELNOR_ASSERT_OK(SyncCanvasFreeUsage(*store_, ctx_, "prod", 1, at));
  EXPECT_EQ(Row(a.ID).Ticket.NextCheckAt, at.Add(minutes(10)).Add(seconds(1)));
  EXPECT_EQ(Row(a.ID).FreeUsageStatus, "pending");
}

TEST_F(FreeUsageTest, ATicketKeepsItsOwnProviderTaskAndGainsTheUpscale) {
  const Time completed = Time::Date(2026, 12, 15, 10, 0, 0, 0, 0);
  fg::Ticket t = Released(0, "", 1, "completed", completed);
  // The ticket gets a task id of its own, unlike any id in the job, so an overwrite would show
  // whichever job id was used.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE canvas_free_generation_admissions SET provider_task_id = 'mine'"));
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE node_execution_jobs SET output_refs_json = ?",
      orm::Json(
          R"({"provider_task_id":"out","pricing_metadata":{"free_upscale":{"source_provider_task_id":"A","provider_task_id":"B"}}})")));
  ZELNOR_ASSERT_OK(SyncCanvasFreeUsage(*store_, ctx_, "prod", 10, completed));
  const CanvasFreeAdmissionPO row = Row(t.ID);
  EXPECT_EQ(row.Ticket.ProviderTaskID, "mine");
  // The ticket's provider id holds a single task, so the upscaling task B is looked for in the
  // rule snapshot's JSON.
  EXPECT_NE(row.Ticket.RuleSnapshot.bytes.find("\"B\""), std::string::npos)
      << row.Ticket.RuleSnapshot.bytes;
}

TEST(FreeUsageExtractTest, TaskIDsOfAJob) {
  struct Case {
    std::string name;
    std::string job_task;
    std::string provider_status;
    std::string output;
    std::pair<std::string, std::string> want;
  };
  // An upscale object with a source wins: the source comes first, then the upscale's own task or,
  // if that is blank, the job's task. Without one, the output's task comes first and the job's
  // task is the last resort; the job's task becomes second only under the fallback status. A
  // second id equal to the first is dropped, so source A with job task A gives A and empty. Ids
  // are trimmed, and undecodable output counts as none.
  const std::vector<Case> cases = {
      {"no output", " C ", "", "", {"C", ""}},
      {"undecodable output", "C", "", "{", {"C", ""}},
      {"upscale with both",
       "C",
       "",
       R"({"provider_task_id":"O","pricing_metadata":{"free_upscale":{"source_provider_task_id":"A","provider_task_id":"B"}}})",
       {"A", "B"}},
      {"upscale without its task",
       "C",
       "",
       R"({"pricing_metadata":{"free_upscale":{"source_provider_task_id":"A"}}})",
       {"A", "C"}},
      {"upscale whose source is the job's task",
       "A",
       "",
       R"({"pricing_metadata":{"free_upscale":{"source_provider_task_id":"A","provider_task_id":" "}}})",
       {"A", ""}},
      {"upscale not an object",
       "C",
       "",
       R"({"provider_task_id":"O","pricing_metadata":{"free_upscale":"x"}})",
       {"O", ""}},
      {"fallback", "C", "free_upscale_fallback", R"({"provider_task_id":"O"})", {"O", "C"}},
      {"fallback same task",
       "O",
       "free_upscale_fallback",
       R"({"provider_task_id":"O"})",
       {"O", ""}},
      {"output task", "C", "", R"({"provider_task_id":" O "})", {"O", ""}},
      {"job task", "C", "", R"({})", {"C", ""}},
  };
  for (const Case& c : cases) {
    NodeExecutionJobPO job;
    job.ProviderTaskID = c.job_task;
    job.ProviderStatus = c.provider_status;
    job.OutputRefsJSON = orm::Json(c.output);
    EXPECT_EQ(extractCanvasFreeJobTaskIDs(job), c.want) << c.name;
  }
  // No job at all gives two empty ids, not an error.
  EXPECT_EQ(extractCanvasFreeJobTaskIDs(std::nullopt), (std::pair<std::string, std::string>{}));
}

TEST_F(FreeUsageTest, TotalsCountTheWindowFromInclusiveToExclusive) {
  const Time from = Time::Date(2026, 12, 15, 0, 0, 0, 0, 0);
  const Time to = from.Add(std::chrono::hours(24));
  // The first three tickets probe the window's edges: one exactly at the start counts, one a
  // second before the end counts, and the 500 exactly at the end does not.
  Released(0, R"({"schema_version":1,"status":"available","credit_cent":120})", 1, "completed",
           from);
  Released(1, R"({"schema_version":1,"status":"available","credit_cent":30})", 1, "completed",
           to.Add(-seconds(1)));
  Released(2, R"({"schema_version":1,"status":"available","credit_cent":500})", 1, "completed", to);
  // These two lie well inside the window. The one without pricing adds to the unavailable count
  // only, the failed one to nothing.
  Released(3, "", 1, "completed", from.Add(seconds(10)));
  Released(4, "", 1, "failed", from.Add(seconds(10)));
  ZELNOR_ASSERT_OK(SyncCanvasFreeUsage(*store_, ctx_, "prod", 100, to));
  CanvasFreeUsageFilter f{"prod", {}, 0, "", from, to};
  Result<CanvasFreeUsageTotal> total = CanvasFreeUsageTotals(*store_, ctx_, f);
  ZELNOR_ASSERT_OK(total);
  // 120 + 30 = 150 from two recorded tickets, plus one unavailable.
  EXPECT_EQ(*total, (CanvasFreeUsageTotal{150, 2, 1}));
  // Each filter set here matches the seeded tickets, so the totals must stay the same as without
  // filters.
  f.AbilityKeys = {"img"};
  f.ActorUserID = 1;
  f.WorkspaceID = "ws-1";
  EXPECT_EQ(*CanvasFreeUsageTotals(*store_, ctx_, f), (CanvasFreeUsageTotal{150, 2, 1}));
  f.WorkspaceID = "ws-2";
  // A filter that matches nothing gives zeros, not an error.
  EXPECT_EQ(*CanvasFreeUsageTotals(*store_, ctx_, f), CanvasFreeUsageTotal{});
}

TEST_F(FreeUsageTest, BadArgumentsAreRefusedUnsent) {
  const Time from = Time::Date(2026, 12, 15, 0, 0, 0, 0, 0);
  // Reduces a totals query to whether it succeeded, so that both functions fit the same table of
  // calls.
  auto totals = [&](CanvasFreeUsageFilter f) {
    return CanvasFreeUsageTotals(*store_, ctx_, f).has_value();
  };
  // One key above the limit of 256.
  const std::vector<std::string> many(257, "k");
  // The context is canceled before use, so the calls that take it must stop before they reach the
  // database.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  const std::vector<NamedCall> calls = {
      {"sync blank scope", [&] { return SyncCanvasFreeUsage(*store_, ctx_, " ", 1, from).ok(); }},
      {"sync batch 0", [&] { return SyncCanvasFreeUsage(*store_, ctx_, "prod", 0, from).ok(); }},
      {"sync batch 1001",
       [&] { return SyncCanvasFreeUsage(*store_, ctx_, "prod", 1001, from).ok(); }},
      {"sync zero now", [&] { return SyncCanvasFreeUsage(*store_, ctx_, "prod", 1, Time()).ok(); }},
      {"sync ended", [&] { return SyncCanvasFreeUsage(*store_, ended, "prod", 1, from).ok(); }},
      {"totals empty window",
       [&] {
         // The end is exclusive, so equal bounds hold no instant and are refused just like
         // reversed ones.
         return totals({"prod", {}, 0, "", from, from});
       }},
      {"totals reversed",
       [&] {
         return totals({"prod", {}, 0, "", from, from.Add(-seconds(1))});
       }},
      {"totals blank scope",
       [&] {
         return totals({"", {}, 0, "", from, from.Add(seconds(1))});
       }},
      {"totals zero from",
       [&] {
         return totals({"prod", {}, 0, "", Time(), from});
       }},
      {"totals negative actor",
       [&] {
         return totals({"prod", {}, -1, "", from, from.Add(seconds(1))});
       }},
      {"totals blank key",
       [&] {
         // One blank key spoils the whole list, even next to a valid one.
         return totals({"prod", {"img", " "}, 0, "", from, from.Add(seconds(1))});
       }},
      {"totals 257 keys",
       [&] {
         return totals({"prod", many, 0, "", from, from.Add(seconds(1))});
       }},
      {"totals ended",
       [&] {
         // Called directly because the helper above is bound to the live context.
         return CanvasFreeUsageTotals(*store_, ended,
                                      {"prod", {}, 0, "", from, from.Add(seconds(1))})
             .has_value();
       }},
  };
  ExpectFailedUnsent(calls);
  // The upper batch bound itself is accepted, and having nothing to settle is a success.
  ZELNOR_EXPECT_OK(SyncCanvasFreeUsage(*store_, ctx_, "prod", 1000, from));
}

// ---- capacity --------------------------------------------------------------------------------

class FreeCapacityTest : public FreeFlowTest {};

TEST_F(FreeCapacityTest, ObservesWaitingSlotsWaitsLagAndDrift) {
  // Without tickets the snapshot is an empty list, not rows of zeros.
  EXPECT_TRUE(CanvasFreeCapacitySnapshot(*store_, ctx_, "prod", clock_.Now())->empty());
  Time now;
  Reserved(0, &now);
  fg::Ticket waiting = Admit(1, 1);
  // The ability key is changed in the ticket and in its execution plan together, so that the two
  // agree.
  fg::Ticket video = Admit(2, 0, [](fg::EnqueueRequest& r) {
    r.Ticket.AbilityKey = "vid";
    r.Ticket.MediaType = "video";
    r.Ticket.ExecutionPlan.bytes = R"({"ability_key":"vid"})";
  });
  fg::Ticket audio = Admit(2, 1, [](fg::EnqueueRequest& r) {
    r.Ticket.AbilityKey = "aud";
    r.Ticket.MediaType = "video";
    r.Ticket.ExecutionPlan.bytes = R"({"ability_key":"aud"})";
  });
  // Admission takes only images and videos; a ticket of another media type is left out.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "UPDATE canvas_free_generation_admissions SET media_type = 'audio' WHERE "
               "ticket_id = ?",
               audio.ID));
  // All tickets are made to have waited 90 seconds at the moment of the snapshot, with their next
  // check 30 seconds ahead. Nothing is overdue, hence a lag of 0.
  const Time at = Row(waiting.ID).Ticket.EnqueuedAt.Add(seconds(90));
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE canvas_free_generation_admissions SET enqueued_at = ?, next_check_at = ?",
      at.Add(-seconds(90)), at.Add(seconds(30))));
  Result<std::vector<CanvasFreeCapacityObservation>> got =
      CanvasFreeCapacitySnapshot(*store_, ctx_, "prod", at);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  const CanvasFreeCapacityObservation& image = (*got)[0];
  EXPECT_EQ(image.MediaType, "image");
  // The reserved ticket still counts as waiting while it also holds the one slot in use, so two
  // image tickets give 2 and 1.
  EXPECT_EQ(image.Waiting, 2);
  EXPECT_EQ(image.InUse, 1);
  EXPECT_EQ(image.OldestWaitSeconds, 90);
  EXPECT_EQ(image.ReconcileLagSeconds, 0);
  EXPECT_EQ(image.CountDrift, 0);
  EXPECT_EQ((*got)[1].MediaType, "video");
  EXPECT_EQ((*got)[1].Waiting, 1);

  // A pool that drifts, a pool with no live ticket, and tickets without a pool.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE canvas_free_generation_pools SET waiting_count = 3 WHERE pool_key = 'img'"));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "DELETE FROM canvas_free_generation_pools WHERE pool_key = 'vid'"));
  // The idle pool claims 3 waiting tickets but has none. It must neither add an observation nor
  // raise the drift of another.
  CanvasFreePoolPO idle = PoolRow(kFreePoolAbility, "aud");
  idle.PoolKey = "idle";
  idle.WaitingCount = 3;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &idle));
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE canvas_free_generation_admissions SET next_check_at = ? WHERE ticket_id = ?",
      at.Add(-seconds(12)), video.ID));
  got = CanvasFreeCapacitySnapshot(*store_, ctx_, "prod", at);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  // The image pool says 3 while 2 tickets wait, a drift of 1. The video ticket has no pool left,
  // so its count of 1 is compared with 0.
  EXPECT_EQ((*got)[0].CountDrift, 1);
  EXPECT_EQ((*got)[1].CountDrift, 1);
  // Only the video ticket was moved to 12 seconds overdue.
  EXPECT_EQ((*got)[1].ReconcileLagSeconds, 12);
}

// Pools live for ever: with hundreds of older pools in the scope, the snapshot still compares the
// pool of each counted ability, wherever it lies in the table.
TEST_F(FreeCapacityTest, ManyPoolsDoNotHideTheCountedOne) {
  Time now;
  Reserved(0, &now);
  Admit(1, 1);
  // The row is copied before it is deleted, so that it can be inserted again behind the others
  // with its true counters.
  CanvasFreePoolPO img = PoolRow(kFreePoolAbility, "img");
  std::vector<CanvasFreePoolPO> old;
  for (int i = 0; i < 300; ++i) {
    CanvasFreePoolPO p = img;
    p.PoolKey = "old-" + std::to_string(i);
    // The old pools hold a count that fits no ticket, so mixing one into the comparison would show
    // up as drift.
    p.WaitingCount = 5;
    old.push_back(p);
  }
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "DELETE FROM canvas_free_generation_pools WHERE pool_key = 'img'"));
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &old, 100));
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &img));  // stored after the 300 others
  Result<std::vector<CanvasFreeCapacityObservation>> got =
      CanvasFreeCapacitySnapshot(*store_, ctx_, "prod", now);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Waiting, 2);
  EXPECT_EQ((*got)[0].InUse, 1);
  // Zero proves that the right pool was found: had it been missed, the tickets would drift as they
  // do without a pool.
  EXPECT_EQ((*got)[0].CountDrift, 0);
}

TEST(FreeObservationTimeTest, ReadsTheAcceptedForms) {
  // The half second makes a lost fraction visible.
  const Time half = Time::Date(2026, 1, 2, 3, 4, 5, 500000000, 0);
  struct Case {
    orm::Value value;
    std::optional<Time> want;  // nullopt: fails
    std::string error;
  };
  // The form with a T needs a zone, while the form with a space may omit it and is then read as
  // UTC. An offset needs its minutes, so +00 fails, and ten fraction digits are too many where
  // nine pass. 05:04:05.5+02:00 is the same instant as 03:04:05.5Z. Null reads as the zero time.
  const std::vector<Case> cases = {
      {orm::Value::Null(), Time(), ""},
      {orm::Value::Timestamp(half.UnixMicro()), half, ""},
      {orm::Value::Text("2026-01-02T03:04:05.5Z"), half, ""},
      {orm::Value::Text("2026-01-02T05:04:05.5+02:00"), half, ""},
      {orm::Value::Text("2026-01-02 03:04:05.5+00:00"), half, ""},
      {orm::Value::Text("2026-01-02 03:04:05.500000000Z"), half, ""},
      {orm::Value::Text("2026-01-02 03:04:05.5"), half, ""},
      {orm::Value::Text("2026-01-02 03:04:05"), Time::Date(2026, 1, 2, 3, 4, 5, 0, 0), ""},
      {orm::Value::Bytes("2026-01-02 03:04:05.5+00:00"), half, ""},
      {orm::Value::Text("2026-01-02T03:04:05"), std::nullopt, "invalid aggregate time"},
      {orm::Value::Text("2026-01-02 03:04:05+00"), std::nullopt, "invalid aggregate time"},
      {orm::Value::Text("2026-01-02 03:04:05.1234567890Z"), std::nullopt, "invalid aggregate time"},
      {orm::Value::Text("yesterday"), std::nullopt, "invalid aggregate time"},
      {orm::Value::Int(5), std::nullopt, "unsupported aggregate time"},
  };
  for (const Case& c : cases) {
    freeObservationTime t;
    Status st = t.Scan(c.value);
    if (c.want) {
      ZELNOR_ASSERT_OK(st) << c.value.DebugString() << ": " << st.error().Text();
      EXPECT_EQ(t.Value, *c.want) << c.value.DebugString();
    } else {
      ASSERT_FALSE(st.ok()) << c.value.DebugString();
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  // Binding mirrors scanning: the zero time goes back as null, any other as microseconds.
  EXPECT_EQ(freeObservationTime{}.Bind().kind(), orm::Value::Kind::kNull);
  EXPECT_EQ(freeObservationTime{half}.Bind().time_micros(), half.UnixMicro());
}

// Settling the usage of released tickets (their rows locked, each settled) is one transaction: a
// fault at any statement, or a backend ended before it, settles none of them.
TEST_F(FreeUsageTest, AtomicitySweep) {
  const Time completed = Time::Date(2026, 12, 15, 10, 0, 0, 0, 3600);
  const std::vector<::zelnor::testsupport::SweepRow> rows = {{
      .operation = "SyncCanvasFreeUsage",
      .tables = SweptTables(),
      .setup = [&](const Context& ctx) -> Status {
        // The node runs as the fixture seeded them (the release below ends them).
        Result<int64_t> reset =
            db_.Exec(ctx, "UPDATE workflow_node_runs SET status = 'pending', completed_at = NULL");
        if (!reset) return Fail(reset.error());
        // One ticket ends recorded and the other excluded, so the swept transaction covers both
        // kinds of write.
        Released(0, R"({"schema_version":1,"status":"available","credit_cent":120})", 1,
                 "completed", completed);
        Released(1, R"({"schema_version":1,"status":"available","credit_cent":120})", 1, "failed",
                 completed);
        // Released reports problems as test failures rather than through a return value, so they
        // are turned into a status here to stop the sweep from running on a half-built seed.
        return HasFailure() ? Errorf("the seed failed") : Ok();
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // The store is built on the session handed in by the sweep, not on the fixture's own, so
        // that the faults strike the statements of this call.
        return SyncCanvasFreeUsage(Store(s), ctx, "prod", 1000, completed);
      },
      .volatile_columns = SweptTimes(),
  }};
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("freequeue usage", rows);
}

}  // namespace
}  // namespace zelnor::workflow
