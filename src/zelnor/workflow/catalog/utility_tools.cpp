/*
 * Reads the utility tools and keeps their like and use counts in step with the like and use rows.
 * Reads go straight to the store's session and take no lock. The two writers check their
 * arguments, open a transaction, lock the active tool row, change a like or use row, and touch the
 * count according to how many rows that changed. The lock must come first, since the new like
 * count is worked out in memory from the locked row.
 */
#include "zelnor/workflow/catalog/utility_tools.h"

#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::workflow {

using database::WorkflowUtilityToolLikePO;
using database::WorkflowUtilityToolPO;
using database::WorkflowUtilityToolUsePO;

namespace {

// Shared by the reads that offer tools and by the lock of both writers. The lookups of a user's
// own likes leave it out, so they still see a tool that is no longer active.
constexpr std::string_view kActiveUtilityTool = "active";

// The active tool row, locked FOR UPDATE in tx: the first lock of every like and use.
Status lockActiveUtilityTool(orm::Session& tx, const Context& ctx, std::string_view tool_id,
                             WorkflowUtilityToolPO* tool) {
  // Call it only inside a transaction: the row lock lasts until that ends. When no active row
  // matches, First fails, and both writers return before they change anything.
  return tx.Model<WorkflowUtilityToolPO>()
      .Where("tool_id = ? AND status = ?", std::string(tool_id), std::string(kActiveUtilityTool))
      .ForUpdate()
      .First(ctx, tool);
}

}  // namespace

Result<WorkflowUtilityToolPO> GetWorkflowUtilityTool(const Store& store, const Context& ctx,
                                                     std::string_view tool_id) {
  if (Status st = database::CheckCallerID("workflow utility tool id", tool_id); !st) {
    return Fail(st.error());
  }
  WorkflowUtilityToolPO tool;
  if (Status st = store.db()
                      .Model<WorkflowUtilityToolPO>()
                      .Where("tool_id = ? AND status = ?", std::string(tool_id),
                             std::string(kActiveUtilityTool))
                      .First(ctx, &tool);
      !st) {
    return Fail(st.error());
  }
  return tool;
}

Result<std::vector<WorkflowUtilityToolPO>> ListWorkflowUtilityTools(const Store& store,
                                                                    const Context& ctx) {
  ZELNOR_ASSIGN_OR_RETURN(std::vector<WorkflowUtilityToolPO> tools,
                          store.db()
                              .Model<WorkflowUtilityToolPO>()
                              .Where("status = ?", std::string(kActiveUtilityTool))
                              .Order("tool_id ASC")
                              .All(ctx));
  return tools;
}

Result<bool> WorkflowUtilityToolLiked(const Store& store, const Context& ctx,
                                      std::string_view tool_id, int64_t user_id) {
  // These ids are answered here and not refused, unlike in the writers, where they are errors.
  if (user_id <= 0 || database::BlankID(tool_id)) return false;
  Result<int64_t> n = store.db()
                          .Model<WorkflowUtilityToolLikePO>()
                          .Where("tool_id = ? AND user_id = ?", std::string(tool_id), user_id)
                          .Count(ctx);
  if (!n) return Fail(n.error());
  // The like insert names (tool_id, user_id) as its conflict target, which needs a unique index,
  // so the count is 0 or 1.
  return *n > 0;
}

Result<std::vector<std::string>> ListLikedWorkflowUtilityToolIDs(const Store& store,
                                                                 const Context& ctx,
                                                                 int64_t user_id) {
  if (user_id <= 0) return std::vector<std::string>();
  Result<std::vector<std::string>> ids = store.db()
                                             .Model<WorkflowUtilityToolLikePO>()
                                             .Where("user_id = ?", user_id)
                                             .Pluck<std::string>(ctx, "tool_id");
  if (!ids) return Fail(ids.error());
  return std::move(*ids);
}

Result<std::vector<WorkflowUtilityToolPO>> ListFavoriteWorkflowUtilityTools(const Store& store,
                                                                            const Context& ctx,
                                                                            int64_t user_id) {
  // A user has at most one like row per tool, so the join repeats no tool. Selecting only the tool
  // columns keeps those of the like table out of the record, and the tool id settles the order of
  // likes made at the same time.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<WorkflowUtilityToolPO> tools,
      store.db()
          .Model<WorkflowUtilityToolPO>()
          .Select("workflow_utility_tools.*")
          .Joins("JOIN workflow_utility_tool_likes ON "
                 "workflow_utility_tool_likes.tool_id = workflow_utility_tools.tool_id")
          .Where("workflow_utility_tool_likes.user_id = ? AND "
                 "workflow_utility_tools.status = ?",
                 user_id, std::string(kActiveUtilityTool))
          .Order("workflow_utility_tool_likes.created_at DESC, "
                 "workflow_utility_tools.tool_id ASC")
          .All(ctx));
  return tools;
}

Result<int64_t> SetWorkflowUtilityToolLiked(const Store& store, const Context& ctx,
                                            std::string_view tool_id, int64_t user_id, bool liked) {
  if (user_id < 1) return Fail(orm::ErrRecordNotFound);
  if (Status st = database::CheckCallerID("workflow utility tool id", tool_id); !st) {
    return Fail(st.error());
  }
  Result<int64_t> count =
      store.db().Transaction<int64_t>(ctx, [&](orm::Session& tx) -> Result<int64_t> {
        WorkflowUtilityToolPO tool;
        if (Status s = lockActiveUtilityTool(tx, ctx, tool_id, &tool); !s) return Fail(s.error());
        // Taken from the locked row, so no other like or unlike of this tool can change it before
        // the commit.
        int64_t next = tool.LikeCount;
        if (liked) {
          WorkflowUtilityToolLikePO like;
          like.ToolID = std::string(tool_id);
          like.UserID = user_id;
          like.CreatedAt = tx.Now();
          // An existing like makes the insert report 0 rows instead of failing. With a count of 5,
          // the first like gives 6 and a repeat by the same user gives 6 again.
          Result<int64_t> inserted =
              tx.Model<WorkflowUtilityToolLikePO>()
                  .OnConflict(orm::OnConflict::DoNothing({"tool_id", "user_id"}))
                  .Create(ctx, &like);
          if (!inserted) return Fail(inserted.error());
          if (*inserted > 0) ++next;
        } else {
          Result<int64_t> deleted =
              tx.Model<WorkflowUtilityToolLikePO>()
                  .Where("tool_id = ? AND user_id = ?", std::string(tool_id), user_id)
                  .Delete(ctx);
          if (!deleted) return Fail(deleted.error());
          // Unliking a tool that was not liked deletes nothing and leaves the count alone. The
          // second test keeps a stored 0 from becoming -1.
          if (*deleted > 0 && next > 0) --next;
        }
        // Writes the computed number, not an SQL increment, which is right only while the row lock
        // is held. On failure the like row is rolled back as well.
        Result<int64_t> n = tx.Model<WorkflowUtilityToolPO>()
                                .Where("tool_id = ?", std::string(tool_id))
                                .Updates(ctx, {{"like_count", next}});
        if (!n) return Fail(n.error());
        return next;
      });
  return count;
}

Status RecordWorkflowUtilityToolUse(const Store& store, const Context& ctx,
                                    std::string_view tool_id, std::string_view project_id,
                                    int64_t user_id) {
  // Catches only a project id with no characters. One made of spaces passes here and is refused by
  // the id check below, with a different error.
  if (user_id <= 0 || project_id.empty()) return Errorf("user and project are required");
  if (Status st = database::CheckCallerID("workflow utility tool id", tool_id); !st) {
    return Fail(st.error());
  }
  if (Status st = database::CheckCallerID("project id", project_id); !st) {
    return Fail(st.error());
  }
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    WorkflowUtilityToolPO tool;
    if (Status s = lockActiveUtilityTool(tx, ctx, tool_id, &tool); !s) return Fail(s.error());
    WorkflowUtilityToolUsePO use;
    use.ToolID = std::string(tool_id);
    use.ProjectID = std::string(project_id);
    use.UserID = user_id;
    use.CreatedAt = tx.Now();
    // The user is stored but is not part of the conflict target. If user 3 and then user 9 use a
    // tool in the same project, one row remains, with user 3, and the count rises once.
    Result<int64_t> inserted =
        tx.Model<WorkflowUtilityToolUsePO>()
            .OnConflict(orm::OnConflict::DoNothing({"tool_id", "project_id"}))
            .Create(ctx, &use);
    if (!inserted) return Fail(inserted.error());
    // A repeated use is a success: the transaction commits with the count unchanged.
    if (*inserted == 0) return Ok();
    // Runs only after a new use row, in the same transaction, so the row and the increment are
    // kept or undone together.
    Result<int64_t> n = tx.Model<WorkflowUtilityToolPO>()
                            .Where("tool_id = ?", std::string(tool_id))
                            .UpdateColumn(ctx, "use_count", orm::Expr("use_count + 1"));
    if (!n) return Fail(n.error());
    return Ok();
  });
}

}  // namespace zelnor::workflow
