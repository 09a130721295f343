/*
 * Tells whether a run is the earliest of its thread, and replaces the titles of an ad agent
 * project and its thread by compare and set. The expected old title is part of each update's WHERE
 * clause, so a title changed in the meantime matches no row and survives without a prior read. Ids
 * and texts are checked before the transaction opens, and both updates share that transaction, so
 * an error in the second also undoes the first.
 */
#include "zelnor/database/conversations/adagent/first_run_titles.h"

#include <string>
#include <vector>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

Result<bool> IsFirstAgentPlatformRun(const Database& db, const Context& ctx,
                                     std::string_view projectID, std::string_view threadID,
                                     std::string_view runID) {
  if (TrimSpace(projectID).empty() || TrimSpace(threadID).empty() || TrimSpace(runID).empty()) {
    return false;
  }
  // The run_id key breaks ties: if runs "a" and "b" share one created_at, "a" is the first on
  // every call, so two runs cannot both be told they are first.
  Result<std::vector<std::string>> first =
      db.DB.Model<AgentPlatformRunPO>()
          .Where("project_id = ? AND thread_id = ?", std::string(projectID), std::string(threadID))
          .Order("created_at ASC, run_id ASC")
          .Limit(1)
          .Pluck<std::string>(ctx, "run_id");
  if (!first) return Fail(first.error());
  if (first->empty()) return false;
  return first->front() == runID;
}

Status UpdateAdAgentInitialTitles(const Database& db, const Context& ctx,
                                  std::string_view projectID, std::string_view threadID,
                                  std::string_view title,
                                  const std::optional<std::string>& expectedProjectTitle,
                                  const std::optional<std::string>& expectedThreadTitle) {
  if (Status st = CheckCallerID("project id", projectID); !st) return Fail(st.error());
  if (Status st = CheckCallerID("thread id", threadID); !st) return Fail(st.error());
  // These copies serve only the text check below. Whether a title is updated is decided by the
  // optionals themselves, which keeps an expected empty title distinct from none given.
  const std::string expectedProject = expectedProjectTitle.value_or("");
  const std::string expectedThread = expectedThreadTitle.value_or("");
  for (std::string_view text : {projectID, threadID, title, std::string_view(expectedProject),
                                std::string_view(expectedThread)}) {
    if (!StorableText(text)) {
      return Errorf("ad agent initial titles: %w: text with a NUL byte or invalid UTF-8",
                    ErrAdAgentScheduleConflict);
    }
  }
  const std::string project(projectID);
  const std::string thread(threadID);
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (expectedProjectTitle) {
      // main_thread_id alone does not show that the thread row exists and belongs to this project,
      // so the subquery makes that a condition of the same update.
      orm::Expr threadOfProject = tx.Model<ThreadPO>()
                                      .Select("1")
                                      .Where("thread_id = ? AND project_id = ?", thread, project)
                                      .AsExpr();
      Result<int64_t> n =
          tx.Model<ProjectPO>()
              .Where(
                  "project_id = ? AND main_thread_id = ? AND type = ? AND is_deleted = ? AND "
                  "title = ?",
                  project, thread, std::string(kAdAgentProjectType), false, *expectedProjectTitle)
              .Where("EXISTS (?)", threadOfProject)
              .UpdateColumn(ctx, "title", std::string(title));
      // Only an error ends the transaction. The count in n is not examined, so an update that
      // matched nothing lets the thread's update go ahead.
      if (!n) return Fail(n.error());
    }
    if (expectedThreadTitle) {
      // This update does not depend on the first one: a project title that was edited stays, while
      // the thread's title may still be replaced. Nor does it require the thread to be the
      // project's main thread.
      orm::Expr adAgentProject = tx.Model<ProjectPO>()
                                     .Select("1")
                                     .Where("project_id = ? AND type = ? AND is_deleted = ?",
                                            project, std::string(kAdAgentProjectType), false)
                                     .AsExpr();
      Result<int64_t> n = tx.Model<ThreadPO>()
                              .Where("thread_id = ? AND project_id = ? AND title = ?", thread,
                                     project, *expectedThreadTitle)
                              .Where("EXISTS (?)", adAgentProject)
                              .UpdateColumn(ctx, "title", std::string(title));
      if (!n) return Fail(n.error());
    }
    return Ok();
  });
}

}  // namespace zelnor::database
