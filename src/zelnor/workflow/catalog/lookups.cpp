/*
 * Reads and updates workflow app rows and their likes through the session of the Store passed in,
 * keeping no state between calls. The single-app reads differ in their WHERE clause and share
 * firstApp, which runs the query, wraps its error and fills WorkspaceID; the read by ids fills
 * that field itself for each row. A like is held twice, as a like row and in the app's like_count,
 * and SetWorkflowAppLiked changes both in one transaction so that they move together. The like
 * reads look at the like rows alone, while the use count is raised by a single UPDATE.
 */
#include "zelnor/workflow/catalog/lookups.h"

#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::workflow {

using database::WorkflowAppLikePO;
using database::WorkflowAppPO;

namespace {

// The first app of the query, with its effective workspace; none when there is none.
Result<std::optional<WorkflowAppPO>> firstApp(const orm::Query<WorkflowAppPO>& q,
                                              const Context& ctx, std::string_view what) {
  Result<std::optional<WorkflowAppPO>> app = q.FirstOrNone(ctx);
  // The outer result tells whether the query ran, the inner optional whether it found a row. Both
  // need testing before the app is touched, since a missing row is a success here.
  if (!app) return Fail(Errorf("%s: %w", what, app.error()));
  if (*app) (*app)->WorkspaceID = (*app)->OstrandeWorkspaceID.value_or("");
  return app;
}

}  // namespace

Result<std::optional<WorkflowAppPO>> GetWorkflowAppByID(const Store& store, const Context& ctx,
                                                        int64_t app_id) {
  return firstApp(store.db().Model<WorkflowAppPO>().Where("id = ? AND deleted_at IS NULL", app_id),
                  ctx, "get workflow app");
}

Result<std::map<int64_t, WorkflowAppPO>> GetWorkflowAppsByIDs(const Store& store,
                                                              const Context& ctx,
                                                              std::span<const int64_t> app_ids) {
  std::map<int64_t, WorkflowAppPO> out;
  if (app_ids.empty()) return out;
  std::vector<WorkflowAppPO> apps;
  // The list enters the query as one condition built by IDIn. Unknown and deleted ids simply bring
  // no row, so the map can be smaller than app_ids.
  Status st = store.db()
                  .Model<WorkflowAppPO>()
                  .Where("? AND deleted_at IS NULL", database::IDIn(store.db(), "id", app_ids))
                  .Find(ctx, &apps);
  if (!st) return Fail(Errorf("get workflow apps by ids: %w", st.error()));
  for (WorkflowAppPO& app : apps) {
    app.WorkspaceID = app.OstrandeWorkspaceID.value_or("");
    // The key is copied out before the record is moved into the map, so it does not depend on an
    // object being moved from.
    const int64_t id = app.ID;
    out.insert_or_assign(id, std::move(app));
  }
  return out;
}

Result<std::optional<WorkflowAppPO>> GetWorkflowAppBySlug(const Store& store, const Context& ctx,
                                                          std::string_view slug) {
  const std::string_view trimmed = TrimSpace(slug);
  // Trimming comes first, so a slug of spaces alone counts as blank, and a padded "  beta\t" is
  // looked up as "beta".
  if (database::BlankID(trimmed)) return std::optional<WorkflowAppPO>();
  return firstApp(store.db().Model<WorkflowAppPO>().Where("slug = ? AND deleted_at IS NULL",
                                                          std::string(trimmed)),
                  ctx, "get workflow app by slug");
}

Result<std::optional<WorkflowAppPO>> GetWorkflowAppByVersionSource(
    const Store& store, const Context& ctx, std::string_view source_project_id,
    std::string_view source_canvas_id) {
  const std::string_view project = TrimSpace(source_project_id);
  const std::string_view canvas = TrimSpace(source_canvas_id);
  if (project.empty() || canvas.empty()) return std::optional<WorkflowAppPO>();
  // EXISTS yields an app at most once, without joining its versions into the result. Several apps
  // may share a first source, so the order by id makes the choice stable: of apps 4 and 9, app 4
  // is returned.
  return firstApp(store.db()
                      .Model<WorkflowAppPO>()
                      .Where("deleted_at IS NULL AND EXISTS (SELECT 1 FROM workflow_app_versions v "
                             "WHERE v.app_id = workflow_apps.id AND v.version = 1 AND "
                             "v.source_project_id = ? AND v.source_canvas_id = ?)",
                             std::string(project), std::string(canvas))
                      .Order("id ASC"),
                  ctx, "get workflow app by version source");
}

Result<std::string> ResolveWorkflowAppWorkspaceID(const Store& store, const Context& ctx,
                                                  const WorkflowAppPO& app) {
  // Both stored ids are handed over and Resolve decides between them. A NULL public id is passed
  // as "", so the two are treated alike, and app.WorkspaceID is not consulted.
  return workspaceownership::Resolve(ctx, &store.db(), app.LegacyWorkspaceID,
                                     app.OstrandeWorkspaceID.value_or(""));
}

Result<bool> IsWorkflowAppLiked(const Store& store, const Context& ctx, int64_t app_id,
                                int64_t user_id) {
  if (user_id <= 0) return false;
  // The app row is not checked, so an unknown app id counts 0 rows and gives false.
  Result<int64_t> n = store.db()
                          .Model<WorkflowAppLikePO>()
                          .Where("app_id = ? AND user_id = ?", app_id, user_id)
                          .Count(ctx);
  if (!n) return Fail(Errorf("check workflow app like: %w", n.error()));
  return *n > 0;
}

Result<std::map<int64_t, bool>> GetWorkflowAppLikedSet(const Store& store, const Context& ctx,
                                                       std::span<const int64_t> app_ids,
                                                       int64_t user_id) {
  std::map<int64_t, bool> out;
  if (user_id <= 0 || app_ids.empty()) return out;
  Result<std::vector<int64_t>> liked =
      store.db()
          .Model<WorkflowAppLikePO>()
          .Where("user_id = ? AND ?", user_id, database::IDIn(store.db(), "app_id", app_ids))
          .Pluck<int64_t>(ctx, "app_id");
  if (!liked) return Fail(Errorf("list workflow app likes: %w", liked.error()));
  // Only liked ids become keys, and repeated ids in app_ids collapse into one. Callers have to
  // read a missing key as not liked.
  for (int64_t id : *liked) out[id] = true;
  return out;
}

Result<SetWorkflowAppLikedResult> SetWorkflowAppLiked(const Store& store, const Context& ctx,
                                                      int64_t app_id, int64_t user_id, bool liked) {
  // A like of a user below 1 is nobody's: nobody could see or undo it.
  if (user_id < 1) return Fail(Errorf("set workflow app like: %w", orm::ErrRecordNotFound));
  SetWorkflowAppLikedResult result;
  result.Liked = liked;
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    WorkflowAppPO app;
    // The row lock makes changes to one app's likes take turns. Without it, two users liking at
    // once could both read a count of 5 and both store 6, although two like rows were inserted.
    if (Status s = tx.Model<WorkflowAppPO>()
                       .Where("id = ? AND deleted_at IS NULL", app_id)
                       .ForUpdate()
                       .First(ctx, &app);
        !s) {
      return Fail(s.error());
    }
    int64_t count = app.LikeCount;
    if (liked) {
      WorkflowAppLikePO like;
      like.AppID = app_id;
      like.UserID = user_id;
      like.CreatedAt = tx.Now();
      // A repeated like conflicts on the app and user pair, inserts 0 rows and so leaves the count
      // alone, which makes the call repeatable.
      Result<int64_t> inserted = tx.Model<WorkflowAppLikePO>()
                                     .OnConflict(orm::OnConflict::DoNothing({"app_id", "user_id"}))
                                     .Create(ctx, &like);
      if (!inserted) return Fail(inserted.error());
      if (*inserted > 0) ++count;
    } else {
      Result<int64_t> deleted = tx.Model<WorkflowAppLikePO>()
                                    .Where("app_id = ? AND user_id = ?", app_id, user_id)
                                    .Delete(ctx);
      if (!deleted) return Fail(deleted.error());
      // Unliking without a like deletes 0 rows and changes nothing. The second test covers a
      // counter already at 0 while a like row still exists: the row goes and the count does not
      // become -1.
      if (*deleted > 0 && count > 0) --count;
    }
    // This runs even when the count is unchanged, so a repeated like still stamps the app's
    // updated_at. An error here rolls back the like row written above.
    Result<int64_t> n =
        tx.Model<WorkflowAppPO>().Where("id = ?", app_id).Updates(ctx, {{"like_count", count}});
    if (!n) return Fail(n.error());
    result.LikeCount = count;
    return Ok();
  });
  // Errors leave the transaction without a prefix and get it once here, whichever step failed.
  if (!st) return Fail(Errorf("set workflow app like: %w", st.error()));
  return result;
}

Status IncrementWorkflowAppUseCount(const Store& store, const Context& ctx, int64_t app_id) {
  // The database does the addition on the current value, so parallel calls lose nothing: two calls
  // on a count of 10 leave 12, with no lock or earlier read.
  Result<int64_t> n = store.db()
                          .Model<WorkflowAppPO>()
                          .Where("id = ? AND deleted_at IS NULL", app_id)
                          .UpdateColumn(ctx, "use_count", orm::Expr("use_count + 1"));
  if (!n) return Fail(Errorf("increment workflow app use count: %w", n.error()));
  // An UPDATE that matches nothing is no error to the database, so the row count is what reveals a
  // missing or deleted app.
  if (*n == 0) return orm::ErrRecordNotFound;
  return Ok();
}

}  // namespace zelnor::workflow
