// Fixture of the tests after admission: two actors in two workspaces with a run each, the node
// execution job table, admitted tickets, free jobs built for a reservation, and reads of ticket,
// pool, budget and job rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/common/workflowjob/media.h"
#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/workflow/freequeue/dispatch.h"
#include "zelnor/workflow/freequeue/freequeue_testing.h"
#include "zelnor/workflow/freequeue/host_testing.h"
#include "zelnor/workflow/freequeue/jobs.h"

namespace zelnor::workflow::testsupport {

using common::workflowjob::NodeExecutionJobPO;

class FreeFlowTest : public FreeQueueTest {
 protected:
  void SetUp() override {
    FreeQueueTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(db_.AutoMigrate<NodeExecutionJobPO>(ctx_));
    SeedUser(1);
    SeedUser(2);
    SeedProject("proj-1", "ws-1", 1);
    SeedProject("proj-2", "ws-2", 2);
    SeedRun("run-1", 1, "proj-1", kNodes);
    SeedRun("run-2", 2, "proj-2", kNodes);
    statements_.Clear();
  }

  static constexpr int kNodes = 12;

  // What an atomicity sweep of the queue dumps and empties: the tables its operations write, and
  // the columns that follow the server's clock (admission times) or the times the operations are
  // given, left out of its dumps.
  static std::vector<std::string> SweptTables() {
    return {CanvasFreeAdmissionPO::TableName(), CanvasFreePoolPO::TableName(),
            CanvasFreeRunBudgetPO::TableName(), std::string(NodeExecutionJobPO::TableName())};
  }
  static std::vector<std::string> SweptTimes() {
    return {"enqueued_at",
            "eligible_at",
            "queue_deadline_at",
            "submit_intent_at",
            "generation_started_at",
            "generation_deadline_at",
            "provider_terminal_at",
            "released_at",
            "next_check_at",
            "reserved_until",
            "scan_eligible_at",
            "started_at",
            "completed_at",
            "last_poll_at",
            "created_at",
            "updated_at"};
  }

  // Admits node `node` of run-<actor> (actor 1 in ws-1, actor 2 in ws-2); adjust changes the
  // request first.
  fg::Ticket Admit(int actor, int node,
                   const std::function<void(fg::EnqueueRequest&)>& adjust = nullptr) {
    const std::string n = std::to_string(actor);
    fg::EnqueueRequest r = NewRequest("run-" + n, node, actor, "proj-" + n, "ws-" + n);
    if (adjust) adjust(r);
    Result<fg::Ticket> t = EnqueueCanvasFree(*store_, ctx_, r);
    ZELNOR_EXPECT_OK(t) << (t ? "" : t.error().Text());
    return t ? *t : fg::Ticket{};
  }

  // A time at which every ticket admitted so far is eligible (and within its queue deadline).
  Time Eligible() {
    Result<orm::ResultSet> rs =
        db_.Query(ctx_, "SELECT max(eligible_at) FROM canvas_free_generation_admissions");
    ZELNOR_EXPECT_OK(rs);
    Time t;
    if (rs) {
      ZELNOR_EXPECT_OK(orm::column_internal::ScanTime(rs->At(0, 0), &t));
    }
    return t.UTC().Add(std::chrono::seconds(1));
  }

  CanvasFreeAdmissionPO Row(const std::string& ticket_id) {
    CanvasFreeAdmissionPO row;
    Status st =
        db_.Model<CanvasFreeAdmissionPO>().Where("ticket_id = ?", ticket_id).Take(ctx_, &row);
    ZELNOR_EXPECT_OK(st) << ticket_id;
    return row;
  }
  CanvasFreePoolPO PoolRow(std::string_view kind, const std::string& key) {
    CanvasFreePoolPO pool;
    Status st =
        db_.Model<CanvasFreePoolPO>()
            .Where("execution_scope = ? AND pool_type = ? AND pool_key = ?", "prod", kind, key)
            .Take(ctx_, &pool);
    ZELNOR_EXPECT_OK(st) << key;
    return pool;
  }
  CanvasFreeRunBudgetPO BudgetRow(const std::string& run) {
    CanvasFreeRunBudgetPO b;
    ZELNOR_EXPECT_OK(
        db_.Model<CanvasFreeRunBudgetPO>().Where("workflow_run_id = ?", run).Take(ctx_, &b));
    return b;
  }
  NodeExecutionJobPO JobRow(const std::string& job_id) {
    NodeExecutionJobPO job;
    ZELNOR_EXPECT_OK(db_.Model<NodeExecutionJobPO>().Where("job_id = ?", job_id).Take(ctx_, &job));
    return job;
  }
  void SetInUseLimit(std::string_view kind, const std::string& key, int64_t limit) {
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE canvas_free_generation_pools SET in_use_limit = ? WHERE "
                              "pool_type = ? AND pool_key = ?",
                              limit, kind, key));
  }
  void SetStatus(const std::string& table, const std::string& key_column, const std::string& key,
                 const std::string& status) {
    ZELNOR_ASSERT_OK(db_.Exec(
        ctx_, "UPDATE " + table + " SET status = ? WHERE " + key_column + " = ?", status, key));
  }

  static std::string FreeInput(const fg::Ticket& t, int64_t epoch, int64_t max_run_seconds = 0) {
    return FreeJobInput(t, epoch, max_run_seconds);
  }
  static NodeExecutionJobPO FreeJob(const fg::Ticket& t, const std::string& job_id, int64_t epoch,
                                    int64_t max_run_seconds = 0) {
    return FreeJobFor(t, job_id, epoch, max_run_seconds);
  }

  // Admits and reserves node `node` of actor 1; answers the reserved ticket and the time used.
  fg::Ticket Reserved(int node, Time* now) {
    fg::Ticket admitted = Admit(1, node);
    *now = Eligible();
    Result<std::vector<fg::Ticket>> got = DispatchCanvasFree(*store_, ctx_, "prod", "img", *now, 1);
    if (got && got->empty()) {  // a scan round opened before the admission ends first
      got = DispatchCanvasFree(*store_, ctx_, "prod", "img", *now, 1);
    }
    EXPECT_TRUE(got.has_value() && got->size() == 1u);
    if (!got || got->empty()) return admitted;
    EXPECT_EQ(got->front().ID, admitted.ID);
    return got->front();
  }

  // Reserved, job ensured and submission claimed: a "submitting" ticket with its job.
  fg::Ticket Submitting(int node, Time* now, const std::string& job_id) {
    fg::Ticket t = Reserved(node, now);
    Result<NodeExecutionJobPO> job = EnsureCanvasFreeJob(*store_, ctx_, t.ID, t.AllocationEpoch,
                                                         FreeJob(t, job_id, t.AllocationEpoch));
    ZELNOR_EXPECT_OK(job) << (job ? "" : job.error().Text());
    Status claimed = ClaimCanvasFreeProviderSubmit(*store_, ctx_, t.ID, t.AllocationEpoch, job_id,
                                                   R"({"ability_key":"img"})", "", *now);
    ZELNOR_EXPECT_OK(claimed) << (claimed ? "" : claimed.error().Text());
    return t;
  }
};

}  // namespace zelnor::workflow::testsupport
