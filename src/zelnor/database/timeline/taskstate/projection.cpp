/*
 * These reads find the runs whose tasks are due for projection and fetch one run's approval
 * batches and last activity number. The listing walks the tasks in pages ordered by run id and
 * task id, loads each page's runs with a second query, and drops pairs in which the run does not
 * point back at the task. The whole walk shares one read-only transaction. The two single-run
 * reads stand apart from it and answer blank ids without a query.
 */
#include "zelnor/database/timeline/taskstate/projection.h"

#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {
namespace {

// One candidate page after the pair (or, on the first page, after the run id alone).
Result<std::vector<std::tuple<std::string, std::string>>> projectionCandidates(
    const Context& ctx, const orm::Session& tx, std::string_view afterRunID,
    const std::optional<std::pair<std::string, std::string>>& afterPair, int pageSize) {
  // "canceled" is admitted here only to be narrowed by the EXISTS condition below, which keeps
  // such a task while one of its generations is running or being preserved.
  static const auto* statuses = new std::vector<std::string>{"running", "waiting_user", "canceled"};
  orm::Query<void> q =
      tx.Table("agent_platform_tasks")
          .Select("task_id, current_run_id")
          .Where("experience_version = ? AND activity_schema_version = ? AND ?", 2, 1,
                 IDIn(tx, "status", *statuses))
          .Where(
              "status <> ? OR EXISTS (SELECT 1 FROM agent_platform_activities AS activity WHERE "
              "activity.task_id = agent_platform_tasks.task_id AND activity.kind = ? AND "
              "(activity.status = ? OR activity.safe_error_code = ?))",
              "canceled", "generation", "running", "preserving_in_flight_generation");
  // Several tasks can name the same run, so later pages compare the pair. After (run-t4, t4) the
  // row (run-t4, t5) still follows; comparing run ids alone would skip it.
  if (afterPair) {
    q.Where("(current_run_id, task_id) > (?, ?)", afterPair->first, afterPair->second);
  } else {
    q.Where("current_run_id > ?", afterRunID);
  }
  std::vector<std::tuple<std::string, std::string>> out;
  // The sort has to use the same columns in the same order as the pair comparison, or pages would
  // skip or repeat rows.
  if (Status st =
          q.Order("current_run_id ASC").Order("task_id ASC").Limit(pageSize).Scan(ctx, &out);
      !st) {
    return Fail(st.error());
  }
  return out;
}

}  // namespace

Result<std::vector<AgentPlatformRunPO>> ListAgentPlatformWorkflowProjectionRuns(
    const Database& db, const Context& ctx, std::string_view afterRunID, int limit) {
  if (limit == 0) return std::vector<AgentPlatformRunPO>{};
  // A limit of 3 reads pages of 3, while 250 or a negative limit reads full pages of 200.
  const int pageSize = limit > 0 && limit <= kAgentPlatformProjectionPageSize
                           ? limit
                           : kAgentPlatformProjectionPageSize;
  orm::TxOptions options{.read_only = true};
  // On Postgres, repeatable read gives all pages and run lookups one snapshot, so a task that
  // changes its current run midway is neither missed nor listed twice.
  if (db.DB.Dialect() == orm::kPostgres) options.isolation = orm::Isolation::kRepeatableRead;
  using Runs = std::vector<AgentPlatformRunPO>;
  return db.DB.Transaction<Runs>(
      ctx,
      [&](orm::Session& tx) -> Result<Runs> {
        Runs out;
        std::optional<std::pair<std::string, std::string>> after;
        while (true) {
          Result<std::vector<std::tuple<std::string, std::string>>> page =
              projectionCandidates(ctx, tx, afterRunID, after, pageSize);
          if (!page) return Fail(page.error());
          std::vector<std::string> runIDs;
          for (const auto& [task, run] : *page) runIDs.push_back(run);
          // The IN query promises no order, so the runs are keyed by id and the output follows the
          // page's order.
          std::map<std::string, AgentPlatformRunPO> runs;
          if (!runIDs.empty()) {
            ZELNOR_ASSIGN_OR_RETURN(
                std::vector<AgentPlatformRunPO> found,
                tx.Model<AgentPlatformRunPO>().Where("?", IDIn(tx, "run_id", runIDs)).All(ctx));
            for (AgentPlatformRunPO& run : found) runs.emplace(run.RunID, std::move(run));
          }
          for (const auto& [task, run] : *page) {
            auto it = runs.find(run);
            if (it == runs.end() || it->second.TaskID != task) continue;
            out.push_back(it->second);
            // The limit counts runs kept, not candidates read, so dropped pairs are made up for
            // from later pages.
            if (limit > 0 && static_cast<int>(out.size()) == limit) return out;
          }
          // The test uses the candidates read, not the runs kept, so a page with dropped pairs
          // does not end the walk early. When the last page is exactly full, one more empty query
          // follows.
          if (static_cast<int>(page->size()) < pageSize) return out;
          // The rows hold task then run, while the cursor needs run then task. It comes from the
          // last candidate even if that one was dropped, so the walk moves on.
          after = std::make_pair(std::get<1>(page->back()), std::get<0>(page->back()));
        }
      },
      options);
}

Result<std::vector<AgentPlatformGenerationApprovalBatchPO>>
ListAgentPlatformProjectionApprovalBatches(const Database& db, const Context& ctx,
                                           std::string_view taskID, std::string_view agentRunID) {
  if (BlankID(taskID) || BlankID(agentRunID)) {
    return std::vector<AgentPlatformGenerationApprovalBatchPO>{};
  }
  // Batches without an activity are left out, and the batch id settles the order of equal creation
  // times.
  return db.DB.Model<AgentPlatformGenerationApprovalBatchPO>()
      .Where("task_id = ? AND agent_run_id = ? AND activity_id <> ''", taskID, agentRunID)
      .Order("created_at ASC")
      .Order("batch_id ASC")
      .All(ctx);
}

Result<int64_t> GetAgentPlatformProjectionLastActivitySeq(const Database& db, const Context& ctx,
                                                          std::string_view taskID,
                                                          std::string_view runID) {
  if (BlankID(taskID) || BlankID(runID)) return int64_t{0};
  std::vector<int64_t> seq;
  // MAX over no rows is NULL, and COALESCE turns it into the 0 that callers get for a run without
  // activities.
  Status st = db.DB.Table("agent_platform_activities")
                  .Select("COALESCE(MAX(activity_seq), 0)")
                  .Where("task_id = ? AND run_id = ?", taskID, runID)
                  .Scan(ctx, &seq);
  if (!st) return Fail(st.error());
  return seq.empty() ? int64_t{0} : seq.front();
}

}  // namespace zelnor::database
