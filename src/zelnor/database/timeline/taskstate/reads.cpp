/*
 * Builds the queries for tasks, runs and activities and executes them, as one statement on the
 * database handle or, for the snapshot, as several on one transaction. The functions that take an
 * id answer a blank one themselves, then hand a query to a small helper that fetches the first row
 * or all rows. The snapshot reads its task first, because a missing task ends it early, then fills
 * the lists and last passes the activities through the pause synthesis, which takes the runs as
 * input. The activity and run queries are shared, so the plain lists and the snapshot sort alike.
 */
#include "zelnor/database/timeline/taskstate/reads.h"

#include <algorithm>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/nativeprotocol/pause_activity.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The first row of q, or none when no row matches.
template <class T>
Result<std::optional<T>> taskReadFirst(const Context& ctx, const orm::Query<T>& q) {
  // The query's own order decides which row comes first, so a caller whose filter can match
  // several rows sets Order before passing q. No match is an empty optional and a failed statement
  // stays an error, so callers can tell the two apart.
  return q.FirstOrNone(ctx);
}

// Adds no limit of its own: the result holds as many rows as q matches, and the terminal-run scan
// sets its Limit before the call.
template <class T>
Result<std::vector<T>> taskReadAll(const Context& ctx, const orm::Query<T>& q) {
  return q.All(ctx);
}

// The active-task lookup, the list beside a page of messages and the terminal-run scan share this
// list, so a status added here changes all three.
const std::vector<std::string>& taskReadActiveStatuses() {
  // Built once on first use, which C++ makes thread-safe for a local static. The vector is not
  // freed, so the returned reference holds until the process ends, even while other statics are
  // being destroyed.
  static const auto* statuses = new std::vector<std::string>{"running", "waiting_user"};
  return *statuses;
}

// Only builds the query. The caller runs it, on the database handle for the plain list or on the
// transaction for the snapshot.
orm::Query<AgentPlatformActivityPO> taskActivitiesQuery(const orm::Session& s,
                                                        std::string_view taskID) {
  return s.Model<AgentPlatformActivityPO>().Where("task_id = ?", taskID).Order("activity_seq ASC");
}

// The run_id order settles runs with an equal created_at, so repeated reads return them in the
// same order.
orm::Query<AgentPlatformRunPO> taskRunsQuery(const orm::Session& s, std::string_view taskID) {
  return s.Model<AgentPlatformRunPO>()
      .Where("task_id = ?", taskID)
      .Order("created_at ASC")
      .Order("run_id ASC");
}

// Reads every list of the snapshot on tx, the task already read.
Status readTaskSnapshotLists(const Context& ctx, const orm::Session& tx,
                             AgentPlatformTaskSnapshotReadOptions options,
                             AgentPlatformTaskSnapshotRows& out) {
  // This refers into out.Task, so out.Task must not be replaced while the queries below still use
  // the id.
  const std::string& taskID = out.Task.TaskID;
  // A failed read returns at once and leaves out partly filled. The caller then returns the error
  // and drops the rows.
  ZELNOR_ASSIGN_OR_RETURN(out.Activities, taskActivitiesQuery(tx, taskID).All(ctx));
  ZELNOR_ASSIGN_OR_RETURN(out.Runs, taskRunsQuery(tx, taskID).All(ctx));
  ZELNOR_ASSIGN_OR_RETURN(out.Questions, tx.Model<AgentPlatformQuestionPO>()
                                             .Where("task_id = ?", taskID)
                                             .Order("created_at ASC")
                                             .Order("question_id ASC")
                                             .All(ctx));
  // With the option off both vectors stay empty, so from the rows alone "not asked for" looks the
  // same as "none stored".
  if (options.IncludeLegacyGenerationApprovals) {
    ZELNOR_ASSIGN_OR_RETURN(out.Approvals, tx.Model<AgentPlatformGenerationApprovalPO>()
                                               .Where("task_id = ?", taskID)
                                               .Order("created_at ASC")
                                               .Order("approval_id ASC")
                                               .All(ctx));
    ZELNOR_ASSIGN_OR_RETURN(out.ApprovalBatches, tx.Model<AgentPlatformGenerationApprovalBatchPO>()
                                                     .Where("task_id = ?", taskID)
                                                     .Order("created_at ASC")
                                                     .Order("batch_id ASC")
                                                     .All(ctx));
  }
  ZELNOR_ASSIGN_OR_RETURN(out.NativeGenerationBatches,
                          tx.Model<AgentPlatformNativeGenerationBatchPO>()
                              .Where("task_id = ?", taskID)
                              .Order("created_at ASC")
                              .Order("batch_id ASC")
                              .All(ctx));
  // A list that does not depend on native batches must be read above this return, or it would stay
  // empty for tasks without them.
  if (out.NativeGenerationBatches.empty()) return Ok();
  std::vector<std::string> batchIDs;
  batchIDs.reserve(out.NativeGenerationBatches.size());
  for (const AgentPlatformNativeGenerationBatchPO& batch : out.NativeGenerationBatches) {
    batchIDs.push_back(batch.BatchID);
  }
  // One statement fetches the members of all batches. They are sorted by batch_id, but the batches
  // by created_at first, so the two lists cannot be walked in step: if "b2" was created before
  // "b1", b2 leads the batches while its members follow those of b1. Match them by batch id.
  ZELNOR_ASSIGN_OR_RETURN(out.NativeGenerationMembers,
                          tx.Model<AgentPlatformNativeGenerationMemberPO>()
                              .Where("?", IDIn(tx, "batch_id", batchIDs))
                              .Order("batch_id ASC")
                              .Order("order_index ASC")
                              .Order("member_id ASC")
                              .All(ctx));
  return Ok();
}

}  // namespace

Result<std::optional<AgentPlatformTaskPO>> GetAgentPlatformTaskByID(const Database& db,
                                                                    const Context& ctx,
                                                                    std::string_view taskID) {
  // Only blankness is tested here; any other id goes into the query as given, with surrounding
  // spaces kept.
  if (BlankID(taskID)) return std::optional<AgentPlatformTaskPO>();
  return taskReadFirst(ctx, db.DB.Model<AgentPlatformTaskPO>().Where("task_id = ?", taskID));
}

Result<std::optional<AgentPlatformTaskPO>> GetAgentPlatformTaskByRunID(const Database& db,
                                                                       const Context& ctx,
                                                                       std::string_view runID) {
  if (BlankID(runID)) return std::optional<AgentPlatformTaskPO>();
  // The query selects from tasks and the joined run only filters, so the row read is the task. The
  // inner join yields nothing when the run's task row does not exist.
  return taskReadFirst(ctx, db.DB.Model<AgentPlatformTaskPO>()
                                .Joins("JOIN agent_platform_runs ON agent_platform_runs.task_id = "
                                       "agent_platform_tasks.task_id")
                                .Where("agent_platform_runs.run_id = ?", runID));
}

Result<std::optional<AgentPlatformTaskPO>> GetActiveAgentPlatformTaskByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID) {
  if (BlankID(threadID)) return std::optional<AgentPlatformTaskPO>();
  // The newest row is picked among active tasks only, so a later finished task does not hide an
  // older one that still waits for the user.
  return taskReadFirst(ctx, db.DB.Model<AgentPlatformTaskPO>()
                                .Where("thread_id = ? AND ?", threadID,
                                       IDIn(db.DB, "status", taskReadActiveStatuses()))
                                .Order("created_at DESC"));
}

Result<std::optional<AgentPlatformTaskPO>> GetLatestAgentPlatformV2TaskByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID) {
  if (BlankID(threadID)) return std::optional<AgentPlatformTaskPO>();
  // Status plays no part here, so this can be a finished task while the active-task lookup returns
  // an older one for the same thread.
  return taskReadFirst(ctx, db.DB.Model<AgentPlatformTaskPO>()
                                .Where("thread_id = ? AND experience_version = ?", threadID, 2)
                                .Order("created_at DESC")
                                .Order("task_id DESC"));
}

Result<std::optional<AgentPlatformActivityPO>> GetAgentPlatformActivityByID(
    const Database& db, const Context& ctx, std::string_view activityID) {
  if (BlankID(activityID)) return std::optional<AgentPlatformActivityPO>();
  return taskReadFirst(ctx,
                       db.DB.Model<AgentPlatformActivityPO>().Where("activity_id = ?", activityID));
}

Result<std::optional<AgentPlatformActivityPO>> GetFirstAgentPlatformReasoningActivity(
    const Database& db, const Context& ctx, std::string_view taskID) {
  if (BlankID(taskID)) return std::optional<AgentPlatformActivityPO>();
  return taskReadFirst(ctx, db.DB.Model<AgentPlatformActivityPO>()
                                .Where("task_id = ? AND kind = ?", taskID, "reasoning")
                                .Order("activity_seq ASC"));
}

Result<std::vector<AgentPlatformTaskPO>> ListAgentPlatformV2TasksByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID) {
  if (BlankID(threadID)) return std::vector<AgentPlatformTaskPO>();
  return taskReadAll(ctx, db.DB.Model<AgentPlatformTaskPO>()
                              .Where("thread_id = ? AND experience_version = ?", threadID, 2)
                              .Order("created_at ASC")
                              .Order("task_id ASC"));
}

Result<std::vector<AgentPlatformTaskPO>> ListAgentPlatformV2TasksForMessageRuns(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    const std::vector<std::string>& runIDs) {
  // An empty runIDs is no reason to return early, because active tasks and tasks without a visible
  // root are listed whatever the runs.
  if (BlankID(projectID) || BlankID(threadID)) return std::vector<AgentPlatformTaskPO>();
  std::vector<std::string> runs = WithoutBlankIDs(runIDs);
  // Used as a subquery, not executed on its own. It tests the project and thread stored on the run
  // itself, so a run of another thread brings in no task, even when its task_id names a task of
  // this thread.
  orm::Query<void> ownerRuns = db.DB.Table("agent_platform_runs")
                                   .Select("task_id")
                                   .Where("project_id = ? AND thread_id = ?", projectID, threadID)
                                   .Where("?", IDIn(db.DB, "run_id", runs));
  // Correlated with the outer task row through agent_platform_tasks, so it works only inside a
  // query on that table. It finds no row when the root message is hidden, absent, or stored under
  // another project or thread.
  orm::Query<void> visibleRoot =
      db.DB.Table("agent_platform_messages")
          .Select("1")
          .Where(
              "agent_platform_messages.project_id = agent_platform_tasks.project_id AND "
              "agent_platform_messages.thread_id = agent_platform_tasks.thread_id AND "
              "agent_platform_messages.message_id = agent_platform_tasks.root_message_id AND "
              "agent_platform_messages.visibility = ?",
              "visible");
  // The three alternatives stand in one Where because separate Where calls would all have to hold.
  // A completed task with a visible root, for example, is listed only when one of the given runs
  // belongs to it.
  return taskReadAll(ctx, db.DB.Model<AgentPlatformTaskPO>()
                              .Where("project_id = ? AND thread_id = ? AND experience_version = ?",
                                     projectID, threadID, 2)
                              .Where("? OR task_id IN (?) OR NOT EXISTS (?)",
                                     IDIn(db.DB, "status", taskReadActiveStatuses()),
                                     ownerRuns.AsExpr(), visibleRoot.AsExpr())
                              .Order("created_at ASC")
                              .Order("task_id ASC"));
}

Result<std::vector<AgentPlatformActivityPO>> ListAgentPlatformActivitiesByTask(
    const Database& db, const Context& ctx, std::string_view taskID) {
  if (BlankID(taskID)) return std::vector<AgentPlatformActivityPO>();
  return taskReadAll(ctx, taskActivitiesQuery(db.DB, taskID));
}

Result<std::vector<AgentPlatformRunPO>> ListAgentPlatformRunsByTask(const Database& db,
                                                                    const Context& ctx,
                                                                    std::string_view taskID) {
  if (BlankID(taskID)) return std::vector<AgentPlatformRunPO>();
  return taskReadAll(ctx, taskRunsQuery(db.DB, taskID));
}

Result<std::vector<AgentPlatformRunPO>> ListTerminalAgentPlatformRunsWithActiveTasks(
    const Database& db, const Context& ctx, int limit) {
  return ListTerminalAgentPlatformRunsWithActiveTasksAfter(db, ctx, "", limit);
}

Result<std::vector<AgentPlatformRunPO>> ListTerminalAgentPlatformRunsWithActiveTasksAfter(
    const Database& db, const Context& ctx, std::string_view afterRunID, int limit) {
  // A limit out of range falls back to the default and is not clamped to the nearest bound: 501
  // reads 100 rows, not 500.
  if (limit < 1 || limit > kAgentPlatformTerminalRunsMaxLimit) {
    limit = kAgentPlatformTerminalRunsDefaultLimit;
  }
  static const auto* terminal = new std::vector<std::string>{"completed", "failed", "canceled"};
  // The COALESCE calls treat NULL like an empty id. Without them a NULL batch id would make its
  // comparison NULL and drop the row, and so would a NULL question id for a completed run. The
  // last condition leaves out completed runs only: a failed or canceled run stays listed even
  // while its task has an active question.
  orm::Query<AgentPlatformRunPO> q =
      db.DB.Model<AgentPlatformRunPO>()
          .Joins(
              "JOIN agent_platform_tasks ON agent_platform_tasks.task_id = "
              "agent_platform_runs.task_id")
          .Where("?", IDIn(db.DB, "agent_platform_runs.status", *terminal))
          .Where("?", IDIn(db.DB, "agent_platform_tasks.status", taskReadActiveStatuses()))
          .Where("agent_platform_tasks.current_run_id = agent_platform_runs.run_id")
          .Where("COALESCE(agent_platform_tasks.active_native_hitl_batch_id, '') = ''")
          .Where(
              "NOT (agent_platform_runs.status = ? AND "
              "COALESCE(agent_platform_tasks.active_question_id, '') <> '')",
              "completed");
  // The strict comparison and the run_id order make a keyset page: passing the last run_id of one
  // page starts the next just after it. A run at or before the cursor that qualifies later is seen
  // only by a new scan from the start.
  std::string_view after = TrimSpace(afterRunID);
  if (!after.empty()) q.Where("agent_platform_runs.run_id > ?", after);
  return taskReadAll(ctx, q.Order("agent_platform_runs.run_id ASC").Limit(limit));
}

Result<std::optional<AgentPlatformTaskSnapshotRows>> GetAgentPlatformTaskSnapshotRows(
    const Database& db, const Context& ctx, std::string_view taskID) {
  return GetAgentPlatformTaskSnapshotRowsWithOptions(
      db, ctx, taskID,
      AgentPlatformTaskSnapshotReadOptions{.IncludeLegacyGenerationApprovals = true});
}

Result<std::optional<AgentPlatformTaskSnapshotRows>> GetAgentPlatformTaskSnapshotRowsWithOptions(
    const Database& db, const Context& ctx, std::string_view taskID,
    AgentPlatformTaskSnapshotReadOptions options) {
  if (BlankID(taskID)) return std::optional<AgentPlatformTaskSnapshotRows>();
  orm::TxOptions txOptions{.read_only = true};
  // At PostgreSQL's default level each statement sees its own snapshot, so a commit between two
  // reads could give activities that disagree with the task row. Repeatable read holds one
  // snapshot for all of them. Other dialects keep their default isolation.
  if (db.DB.Dialect() == orm::kPostgres) txOptions.isolation = orm::Isolation::kRepeatableRead;
  using SnapshotRows = std::optional<AgentPlatformTaskSnapshotRows>;
  return db.DB.Transaction<SnapshotRows>(
      ctx,
      [&](orm::Session& tx) -> Result<SnapshotRows> {
        Result<std::optional<AgentPlatformTaskPO>> task =
            taskReadFirst(ctx, tx.Model<AgentPlatformTaskPO>().Where("task_id = ?", taskID));
        // A failed read is returned as an error, while a missing task below is a normal empty
        // result.
        if (!task) return Fail(task.error());
        if (!task->has_value()) return SnapshotRows();
        AgentPlatformTaskSnapshotRows rows;
        rows.Task = std::move(**task);
        if (Status lists = readTaskSnapshotLists(ctx, tx, options, rows); !lists)
          return Fail(lists.error());
        // This comes after the lists because it takes both the runs and the stored activities, and
        // it runs before the transaction ends because it is given tx. The activities are moved in
        // and replaced by the returned vector.
        rows.Activities = SynthesizeHistoricalNativePauseActivities(ctx, tx, &rows.Task, rows.Runs,
                                                                    std::move(rows.Activities));
        return SnapshotRows(std::move(rows));
      },
      txOptions);
}

}  // namespace zelnor::database
