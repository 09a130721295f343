/*
 * Works out, with read statements only, which projects or threads have unfinished agent work and
 * how each thread's visible conversation stands. Both public functions pass their ids through one
 * filter that drops blanks and repeats, then fill a local map that is returned only on success.
 * One shared query defines unfinished work for projects and threads alike, and another defines a
 * visible message for the count, the first text and the last activity, so a change to either rule
 * reaches its readers together.
 */
#include "zelnor/database/conversations/agentprojection/activity.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/agentprojection/activity_internal.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {
namespace {

// The list is allocated once and not destroyed, so the returned reference stays valid until the
// process ends. A status outside this list counts as unfinished.
const std::vector<std::string>& projectionFinalStatuses() {
  static const auto* statuses = new std::vector<std::string>{"completed", "failed", "canceled"};
  return *statuses;
}

// The ids without blank ones and repeats, in first-seen order, as one list (sent as one parameter
// however many there are); fn is not called when none is left. Tasks, runs and messages outside a
// project store an empty project_id: a blank id would count every one of them.
template <class F>
Status forProjectionIDs(std::span<const std::string> ids, F&& fn) {
  const std::vector<std::string> list = DistinctIDs(WithoutBlankIDs(ids));
  if (list.empty()) return Ok();
  return fn(list);
}

// The visible messages of the threads (of the project, when given).
orm::Query<void> visibleMessageQuery(const Database& db, std::string_view projectID,
                                     const std::vector<std::string>& threadIDs) {
  // The LEFT JOIN keeps messages without a run row, which the r.run_id IS NULL test below then
  // accepts; an inner join would lose them.
  orm::Query<void> q = db.DB.Table("agent_platform_messages AS m")
                           .Joins("LEFT JOIN agent_platform_runs AS r ON r.run_id = m.run_id")
                           .Where("? AND m.visibility = ?", IDIn(db.DB, "m.thread_id", threadIDs),
                                  std::string("visible"))
                           .Where(
                               "r.run_id IS NULL OR (r.client_run_id NOT LIKE ? AND "
                               "r.client_run_id NOT LIKE ?)",
                               std::string("wf:%"), std::string("workflow-agent:%"));
  // An empty projectID adds no condition, so messages of every project count. The call relies on
  // Where changing q in place.
  if (!projectID.empty()) q.Where("m.project_id = ?", std::string(projectID));
  return q;
}

// Each statement writes its own field through out[...], which creates a zeroed entry when the
// thread is new. A thread with a running task but no visible messages thus ends with Running true
// and MessageCount 0.
Status projectThreadBatch(const Database& db, const Context& ctx, std::string_view projectID,
                          const std::vector<std::string>& batch,
                          std::map<std::string, AgentThreadProjection>& out) {
  orm::Query<void> running = agentProjectActivityQuery(db.DB, "thread_id", batch);
  if (!projectID.empty()) running.Where("project_id = ?", std::string(projectID));
  std::vector<std::string> runningThreads;
  if (Status st = running.Select("DISTINCT thread_id").Scan(ctx, &runningThreads); !st) {
    return Fail(st.error());
  }
  for (std::string& thread : runningThreads) out[std::move(thread)].Running = true;

  std::vector<std::tuple<std::string, int64_t>> counts;
  if (Status st = visibleMessageQuery(db, projectID, batch)
                      .Select("m.thread_id, COUNT(*) AS message_count")
                      .Group("m.thread_id")
                      .Scan(ctx, &counts);
      !st) {
    return Fail(st.error());
  }
  for (auto& [thread, count] : counts) out[std::move(thread)].MessageCount = count;

  // Blank texts are removed before the rows are numbered: with a blank message at 10:00 and "hi"
  // at 10:01, "hi" gets ordinal 1. The message_id order settles equal times. The numbering needs
  // an inner query because WHERE cannot test a window function of its own SELECT.
  orm::Query<void> firstInner =
      visibleMessageQuery(db, projectID, batch)
          .Where("m.role = ? AND TRIM(COALESCE(m.content_text, '')) <> ?", std::string("user"),
                 std::string())
          .Select(
              "m.thread_id, m.content_text, m.created_at, ROW_NUMBER() OVER (PARTITION BY "
              "m.thread_id ORDER BY m.created_at, m.message_id) AS ordinal");
  std::vector<std::tuple<std::string, std::string>> firsts;
  if (Status st = db.DB.Table("(?) AS first_message", firstInner.AsExpr())
                      .Select("thread_id, content_text")
                      .Where("ordinal = 1")
                      .Scan(ctx, &firsts);
      !st) {
    return Fail(st.error());
  }
  for (auto& [thread, text] : firsts) out[std::move(thread)].FirstUserText = std::move(text);

  // Blank texts are not filtered here, so a later user message without text still moves
  // LastActivityAt while FirstUserText ignores it.
  orm::Query<void> lastInner =
      visibleMessageQuery(db, projectID, batch)
          .Where("m.role = ?", std::string("user"))
          .Select(
              "m.thread_id, m.created_at, ROW_NUMBER() OVER (PARTITION BY m.thread_id ORDER BY "
              "m.created_at DESC, m.message_id DESC) AS ordinal");
  std::vector<std::tuple<std::string, Time>> lasts;
  if (Status st = db.DB.Table("(?) AS visible_user", lastInner.AsExpr())
                      .Select("thread_id, created_at AS last_activity_at")
                      .Where("ordinal = 1")
                      .Scan(ctx, &lasts);
      !st) {
    return Fail(st.error());
  }
  for (auto& [thread, at] : lasts) out[std::move(thread)].LastActivityAt = at;
  return Ok();
}

}  // namespace

// The column must exist in both tables, since each branch filters on it. UNION ALL keeps repeats,
// for instance two open tasks of one thread, so callers select DISTINCT.
orm::Query<void> agentProjectActivityQuery(const orm::Session& session, std::string_view column,
                                           std::span<const std::string> ids) {
  orm::Query<AgentPlatformTaskPO> tasks =
      session.Model<AgentPlatformTaskPO>()
          .Select("project_id, thread_id")
          .Where("? AND ?", IDIn(session, column, ids),
                 IDNotIn(session, "status", projectionFinalStatuses()));
  // The task decides for its runs: an unfinished run whose task is "completed" adds nothing, while
  // one whose task row is absent counts by itself. The subquery refers to the outer table by its
  // full name, so an alias there would break it.
  orm::Query<AgentPlatformRunPO> runs =
      session.Model<AgentPlatformRunPO>()
          .Select("project_id, thread_id")
          .Where("? AND ?", IDIn(session, column, ids),
                 IDNotIn(session, "status", projectionFinalStatuses()))
          .Where(
              "NOT EXISTS (SELECT 1 FROM agent_platform_tasks AS task WHERE task.task_id = "
              "agent_platform_runs.task_id)");
  return session.Table("(? UNION ALL ?) AS activity", tasks.AsExpr(), runs.AsExpr());
}

Result<std::map<std::string, bool>> GetAgentProjectRunningSet(
    const Database& db, const Context& ctx, std::span<const std::string> projectIDs) {
  std::map<std::string, bool> out;
  Status st = forProjectionIDs(projectIDs, [&](const std::vector<std::string>& batch) -> Status {
    std::vector<std::string> running;
    if (Status read = agentProjectActivityQuery(db.DB, "project_id", batch)
                          .Select("DISTINCT project_id")
                          .Scan(ctx, &running);
        !read) {
      return Fail(read.error());
    }
    for (std::string& id : running) out[std::move(id)] = true;
    return Ok();
  });
  // An error drops the map, so callers don't see a partial result.
  if (!st) return Fail(st.error());
  return out;
}

Result<std::map<std::string, AgentThreadProjection>> GetAgentThreadProjections(
    const Database& db, const Context& ctx, std::string_view projectID,
    std::span<const std::string> threadIDs) {
  std::map<std::string, AgentThreadProjection> out;
  Status st = forProjectionIDs(threadIDs, [&](const std::vector<std::string>& batch) -> Status {
    return projectThreadBatch(db, ctx, projectID, batch, out);
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace zelnor::database
