/*
 * Carries out administrators' operations on public workflow apps and lists those apps for them. An
 * operation locks the app row, checks the caller's expected revision, performs one action, raises
 * the revision and adds an audit row with the state before and after, all through one session.
 * Helpers validate or write the parts special to an action; most of them leave the app's own
 * columns to a shared update at the end. The listing starts from version rows, picks one version
 * per app, and then loads the apps and owner emails in two further queries.
 */
#include "zelnor/workflow/catalog/admin.h"

#include <array>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/database/publishing/templaterecords/state.h"
#include "zelnor/database/workspace/canvases/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/admin_internal.h"
#include "zelnor/workflow/catalog/audit_internal.h"
#include "zelnor/workflow/catalog/errors.h"
#include "zelnor/workflow/catalog/listing_internal.h"
#include "zelnor/workflow/catalog/scope.h"
#include "zelnor/workflow/catalog/scope_internal.h"
#include "zelnor/workflow/catalog/versions.h"
#include "zelnor/workflow/catalog/versions_internal.h"

namespace zelnor::workflow {

using database::WorkflowAppAuditPO;
using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;

namespace {

// Inclusive upper limit. The error text in collectAdminEdit spells out the same number, so the two
// must change together.
constexpr int64_t kAdminCountCeiling = 1000000000;

// The metadata keys an "edit" may change; each names the column it writes.
// clang-format off
constexpr std::array<std::string_view, 13> kAdminEditableColumns = {
    "slug", "tags", "title", "description", "cover_resource_id", "access_tier", "is_pinned",
    "sort_order", "like_count", "use_count", "homepage_visible", "canvas_visible",
    "mobile_visible"};
// clang-format on

bool isPublishedApp(const WorkflowAppPO& app) {
  return app.Status == "published" && app.PublishedVersionID.has_value();
}

// The plain value of a metadata entry (NULL for a list or an expression).
orm::Value metadataValue(const orm::Arg& arg) {
  // As NULL is not an integer, a count given as an expression, such as like_count + 1, is refused
  // by the range check below.
  return arg.kind() == orm::Arg::Kind::kValue ? arg.value() : orm::Value();
}

// Checks an "edit" request against its rules, in order, and fills changes with its entries.
Status collectAdminEdit(const orm::Session& tx, const Context& ctx, const WorkflowAppPO& app,
                        const orm::ColumnMap& metadata, orm::ColumnMap* changes) {
  if (metadata.empty()) return Errorf("no metadata changes");
  for (const auto& [key, value] : metadata.items()) {
    bool allowed = false;
    for (std::string_view column : kAdminEditableColumns) allowed = allowed || key == column;
    if (!allowed) return Errorf("unsupported metadata field");
    changes->Set(key, value);
  }
  for (std::string_view key : {std::string_view("like_count"), std::string_view("use_count")}) {
    for (const auto& [name, value] : metadata.items()) {
      if (name != key) continue;
      const orm::Value v = metadataValue(value);
      // Both ends are allowed: 0 and 1000000000 pass, while -1 and 1000000001 fail, as does a
      // number sent as text.
      if (v.kind() != orm::Value::Kind::kInt || v.int_value() < 0 ||
          v.int_value() > kAdminCountCeiling) {
        return Errorf("%s must be between 0 and 1000000000", std::string(key));
      }
    }
  }
  for (const auto& [name, value] : metadata.items()) {
    const orm::Value v = metadataValue(value);
    if (name == "slug" && v.kind() == orm::Value::Kind::kText) {
      // Deleted apps count too: the slug column is unique over every row.
      Result<int64_t> taken =
          tx.Model<WorkflowAppPO>().Where("slug = ? AND id <> ?", v.text(), app.ID).Count(ctx);
      if (!taken) return Fail(taken.error());
      if (*taken > 0) return Errorf("slug is already in use");
    }
  }
  for (const auto& [name, value] : metadata.items()) {
    const orm::Value v = metadataValue(value);
    // Judged by the app as it was read before the edit. Setting the pin to false is allowed in any
    // status.
    if (name == "is_pinned" && v.kind() == orm::Value::Kind::kBool && v.bool_value() &&
        !isPublishedApp(app)) {
      return Errorf("only published apps may be pinned");
    }
  }
  return Ok();
}

// The published version of an archived app, for "restore".
Result<int64_t> restorableVersion(const orm::Session& tx, const Context& ctx,
                                  const WorkflowAppPO& app) {
  if (app.Status != "archived" || !app.PublishedVersionID.has_value()) {
    return Fail(ErrWorkflowAppConflict);
  }
  WorkflowAppVersionPO v;
  if (Status st = tx.Model<WorkflowAppVersionPO>()
                      .Where("id = ? AND app_id = ?", *app.PublishedVersionID, app.ID)
                      .First(ctx, &v);
      !st) {
    return Fail(st.error());
  }
  if (v.Status != "published") return Fail(ErrWorkflowAppConflict);
  return v.ID;
}

}  // namespace

// Approves or rejects a version of a public, unarchived app. AdminOperateWorkflowApp calls it with
// the app row already locked; app is the state read then and is not refreshed by the writes here.
Status reviewWorkflowAppVersion(const orm::Session& tx, const Context& ctx,
                                const WorkflowAppPO& app, int64_t version_id, bool approved,
                                std::string_view reason) {
  if (app.Status == "archived" || app.Visibility != "public") return ErrWorkflowAppConflict;
  WorkflowAppVersionPO version;
  if (Status st = tx.Model<WorkflowAppVersionPO>()
                      .Where("id = ? AND app_id = ?", version_id, app.ID)
                      .First(ctx, &version);
      !st) {
    return Fail(st.error());
  }
  WorkflowAppVersionPO newest;
  if (Status st = readNewestWorkflowAppVersion(tx, ctx, app.ID, &newest); !st) {
    return Fail(st.error());
  }
  // Only the newest version can be reviewed. If version 3 is pending when version 4 is added, 3
  // can no longer be approved or rejected, even though its status still says pending.
  if (version.Status != "pending_review" || newest.ID != version.ID) return ErrWorkflowAppConflict;

  if (approved) {
    // One time for both rows, so the version's published_at equals the app's updated_at as written
    // here.
    const Time now = tx.Now();
    // A first approval has no earlier version to retire. Later ones mark the old version
    // superseded before the new one is published, so that the app does not keep two published
    // versions.
    if (app.PublishedVersionID.has_value()) {
      Result<int64_t> n = tx.Model<WorkflowAppVersionPO>()
                              .Where("id = ? AND app_id = ?", *app.PublishedVersionID, app.ID)
                              .UpdateColumns(ctx, {{"status", "superseded"}});
      if (!n) return Fail(n.error());
    }
    Result<int64_t> n =
        tx.Model<WorkflowAppVersionPO>()
            .Where("id = ?", version.ID)
            .UpdateColumns(ctx,
                           {{"status", "published"}, {"review_reason", ""}, {"published_at", now}});
    if (!n) return Fail(n.error());
    n = tx.Model<WorkflowAppPO>()
            .Where("id = ?", app.ID)
            .Updates(ctx, {{"published_version_id", version.ID},
                           {"status", "published"},
                           {"updated_at", now}});
    if (!n) return Fail(n.error());
    return Ok();
  }
  const std::string_view trimmed = TrimSpace(reason);
  // Checked after the state rules, so a stale review reports the conflict and not the missing
  // reason. A reason of only spaces counts as empty.
  if (trimmed.empty()) return Errorf("rejection reason is required");
  // Only the version row changes: an earlier published version stays in place, and so does the
  // app's status.
  Result<int64_t> n = tx.Model<WorkflowAppVersionPO>()
                          .Where("id = ?", version.ID)
                          .UpdateColumns(ctx, {{"status", "rejected"}, {"review_reason", trimmed}});
  if (!n) return Fail(n.error());
  return Ok();
}

// Gives the operator the project and canvas from which the app's newest version was made, and
// returns the ownership before and after for the audit. The app's own owner column is not changed
// here; the caller sets it.
Result<workflowAppTakeover> takeoverWorkflowAppSource(const orm::Session& tx, const Context& ctx,
                                                      int64_t app_id, int64_t operator_id) {
  workflowAppTakeover out;
  if (Status st = readNewestWorkflowAppVersion(tx, ctx, app_id, &out.Version); !st) {
    return Fail(st.error());
  }
  database::ProjectPO project;
  if (Status st =
          tx.Model<database::ProjectPO>()
              .Where("project_id = ? AND is_deleted = ?", out.Version.SourceProjectID, false)
              .ForUpdate()
              .First(ctx, &project);
      !st) {
    return Fail(st.error());
  }
  database::CanvasPO canvas;
  if (Status st =
          tx.Model<database::CanvasPO>()
              .Where("id = ? AND project_id = ?", out.Version.SourceCanvasID, project.ProjectID)
              .ForUpdate()
              .First(ctx, &canvas);
      !st) {
    return Fail(st.error());
  }
  // Taken from the locked rows before the updates below, so it holds the owners that are really
  // being replaced.
  out.Before =
      workflowAppTakeoverOwnership{project.ProjectID, canvas.ID, project.UserID, canvas.UserID};
  Result<int64_t> n = tx.Model<database::ProjectPO>()
                          .Where("project_id = ?", project.ProjectID)
                          .Updates(ctx, {{"user_id", operator_id}});
  if (!n) return Fail(n.error());
  n = tx.Model<database::CanvasPO>()
          .Where("id = ? AND project_id = ?", canvas.ID, project.ProjectID)
          .Updates(ctx, {{"user_id", operator_id}});
  if (!n) return Fail(n.error());
  // The project and canvas ids stay the same, so only the two owners are overwritten in the copy.
  out.After = out.Before;
  out.After.SourceProjectOwnerUserID = operator_id;
  out.After.SourceCanvasOwnerUserID = operator_id;
  return out;
}

// Runs one named action on one app and returns the app as stored afterwards. version_id matters
// only to approve and reject, and metadata only to edit; reason is required for reject and
// unpublish and is recorded in the audit row for the other actions too.
Result<WorkflowAppPO> AdminOperateWorkflowApp(const Store& store, const Context& ctx,
                                              int64_t app_id, const WorkflowAppAdminGuard& guard,
                                              std::string_view action, int64_t version_id,
                                              std::string_view reason,
                                              const orm::ColumnMap& metadata) {
  if (guard.OperatorID <= 0) return Fail(Errorf("operator is required"));
  // No app has such an id (and the deletion scope would read it as a creation): refused unsent.
  if (app_id < 1) return Fail(orm::ErrRecordNotFound);
  WorkflowAppPO result;
  Status st = withWorkflowAppAccountDeletionWrite(
      store, ctx, guard.OperatorID, app_id, nullptr, nullptr,
      [&](const orm::Session& tx) -> Status {
        WorkflowAppPO app;
        if (Status s =
                tx.Model<WorkflowAppPO>()
                    .Where("id = ? AND deleted_at IS NULL AND visibility = ?", app_id, "public")
                    .ForUpdate()
                    .First(ctx, &app);
            !s) {
          return Fail(s.error());
        }
        // Stops an administrator from acting on an outdated view. If two of them loaded revision 4
        // and the first one's action made it 5, the second, still expecting 4, gets a conflict.
        if (guard.ExpectedRevision != app.AdminRevision) return ErrWorkflowAppConflict;
        // Taken before any action writes. app itself is not modified later, which is why a
        // takeover can build its snapshot from it again further down.
        Result<std::string> before = workflowAppAuditSnapshot(app);
        if (!before) return Fail(before.error());
        const std::string trimmed(TrimSpace(reason));

        // Collects the app's columns for the single update after the branches. A branch that
        // returns early leaves the app row without a new revision or an audit row.
        orm::ColumnMap changes;
        // Stays empty for an edit, which concerns the app and not one of its versions.
        std::optional<int64_t> audited;
        std::optional<workflowAppTakeover> takeover;
        if (action == "edit") {
          if (Status s = collectAdminEdit(tx, ctx, app, metadata, &changes); !s) {
            return Fail(s.error());
          }
        } else if (action == "approve" || action == "reject") {
          // An approval writes the app's status and published version itself, so changes stays
          // empty here and the later update adds just the revision and time.
          if (Status s =
                  reviewWorkflowAppVersion(tx, ctx, app, version_id, action == "approve", trimmed);
              !s) {
            return Fail(s.error());
          }
          audited = version_id;
        } else if (action == "restore") {
          Result<int64_t> published = restorableVersion(tx, ctx, app);
          if (!published) return Fail(published.error());
          // The pin is not brought back: unpublishing cleared it, and a later edit has to set it
          // again.
          changes.Set("status", "published");
          audited = *published;
        } else if (action == "takeover") {
          Result<workflowAppTakeover> t =
              takeoverWorkflowAppSource(tx, ctx, app.ID, guard.OperatorID);
          if (!t) return Fail(t.error());
          takeover = std::move(*t);
          // Completes the takeover: project and canvas were moved by the helper, and the app
          // follows in the shared update.
          changes.Set("owner_user_id", guard.OperatorID);
          audited = takeover->Version.ID;
        } else if (action == "unpublish") {
          if (!isPublishedApp(app)) return ErrWorkflowAppConflict;
          if (trimmed.empty()) return Errorf("unpublish reason is required");
          // Pin and status change in one update, because only published apps may be pinned.
          // published_version_id is left alone, as restore depends on it.
          changes.Set("status", "archived").Set("is_pinned", false);
          audited = *app.PublishedVersionID;
        } else {
          return Errorf("invalid admin action");
        }

        // Each action that gets this far raises the revision, even a rejection that changed no
        // other app column, so pages loaded earlier become outdated for the guard.
        changes.Set("admin_revision", app.AdminRevision + 1).Set("updated_at", tx.Now());
        Result<int64_t> n = tx.Model<WorkflowAppPO>().Where("id = ?", app.ID).Updates(ctx, changes);
        if (!n) return Fail(n.error());
        // Read back rather than assembled from changes, because an approval also writes columns
        // that are not in changes.
        WorkflowAppPO after;
        if (Status s = tx.Model<WorkflowAppPO>().Where("id = ?", app.ID).First(ctx, &after); !s) {
          return Fail(s.error());
        }
        // A takeover needs its snapshot rebuilt with the source owners, which were unknown when
        // the first one was made. The other actions use the first as it is.
        Result<std::string> before_json = before;
        if (takeover) before_json = workflowAppAuditSnapshot(app, &takeover->Before);
        if (!before_json) return Fail(before_json.error());
        Result<std::string> after_json =
            workflowAppAuditSnapshot(after, takeover ? &takeover->After : nullptr);
        if (!after_json) return Fail(after_json.error());

        // The insert takes a batch, so the single row is built in a vector of one.
        std::vector<WorkflowAppAuditPO> rows(1);
        WorkflowAppAuditPO& row = rows[0];
        row.AppID = app.ID;
        row.VersionID = audited;
        row.OperatorID = guard.OperatorID;
        row.Action = std::string(action);
        row.Reason = trimmed;
        row.BeforeJSON = orm::Json(std::move(*before_json));
        row.AfterJSON = orm::Json(std::move(*after_json));
        if (Status s = insertWorkflowAppAuditRows(tx, ctx, &rows); !s) return Fail(s.error());
        // Assigned after the audit row has gone in, so result is filled only when the whole
        // callback succeeds.
        result = std::move(after);
        return Ok();
      });
  if (!st) return Fail(st.error());
  return result;
}

// Lists public apps that are not deleted, each with one version: the published one or the newest,
// depending on the state asked for. Total counts all matches, Records holds the requested page.
Result<WorkflowAppAdminList> ListAdminWorkflowApps(const Store& store, const Context& ctx,
                                                   const ListAdminWorkflowAppsOption& option) {
  const orm::Session& db = store.db();
  // An archived app still points at the version it had published, so "unpublished" uses that join
  // too; archived apps that were never published are not listed there. An empty or unknown state
  // takes the newest version and adds no status condition.
  const bool published_join = option.State == "published" || option.State == "unpublished";
  orm::Query<WorkflowAppVersionPO> q =
      db.Model<WorkflowAppVersionPO>().Table("workflow_app_versions v");
  if (published_join) {
    q.Joins("JOIN workflow_apps a ON v.id = a.published_version_id");
  } else {
    // The newest version: its number is the app's highest (numbers are unique per app). Asked of
    // the version row, so a state condition on the version narrows the rows first.
    q.Joins(
        "JOIN workflow_apps a ON a.id = v.app_id AND v.version = (SELECT MAX(nv.version) FROM "
        "workflow_app_versions nv WHERE nv.app_id = v.app_id)");
  }
  // Only the version's columns are fetched, since the query fills version rows. The joined app
  // serves for filtering and sorting and is loaded separately below.
  q.Select("v.*");
  q.Where("a.deleted_at IS NULL AND a.visibility = ?", "public");
  if (option.State == "pending") {
    // Archived apps are left out because reviewWorkflowAppVersion would refuse them with a
    // conflict.
    q.Where("v.status = ? AND a.status <> ?", "pending_review", "archived");
  } else if (option.State == "rejected") {
    q.Where("v.status = ? AND a.status <> ?", "rejected", "archived");
  } else if (option.State == "published") {
    q.Where("a.status = ? AND v.status = ?", "published", "published");
  } else if (option.State == "unpublished") {
    q.Where("a.status = ?", "archived");
  }
  if (!option.Keyword.empty()) {
    // The keyword's "%", "_" and backslashes are the characters themselves.
    const std::string pattern =
        "%" + database::templateSearchLikeEscaper.Replace(ToLower(option.Keyword)) + "%";
    // Title and tags match on a part of the text in any letter case; the slug must equal the
    // keyword exactly as typed. With the escaping, a search for 50% sends the pattern %50\%%, in
    // which only the outer signs are wildcards.
    q.Where(R"((LOWER(a.title) LIKE ? ESCAPE '\' OR )"
            R"(LOWER(CAST(a.tags AS TEXT)) LIKE ? ESCAPE '\' OR a.slug = ?))",
            pattern, pattern, option.Keyword);
  }
  if (option.OwnerID > 0) q.Where("a.owner_user_id = ?", option.OwnerID);
  if (!option.OwnerEmail.empty()) {
    // EXISTS adds no rows to the result, so the count below stays one per version.
    q.Where("EXISTS (SELECT 1 FROM users u WHERE u.id = a.owner_user_id AND LOWER(u.email) = ?)",
            ToLower(option.OwnerEmail));
  }
  if (!option.ProjectID.empty()) q.Where("v.source_project_id = ?", option.ProjectID);
  if (!option.OutputType.empty()) q.Where("a.output_type = ?", option.OutputType);
  if (option.PinnedOnly) q.Where("a.is_pinned = ?", true);
  // These three have three settings: absent means no condition, true finds visible apps and false
  // finds hidden ones. PinnedOnly can only narrow the list to pinned apps.
  if (option.HomepageVisible) q.Where("a.homepage_visible = ?", *option.HomepageVisible);
  if (option.CanvasVisible) q.Where("a.canvas_visible = ?", *option.CanvasVisible);
  if (option.MobileVisible) q.Where("a.mobile_visible = ?", *option.MobileVisible);
  if (Status st = filterWorkflowAppListVersions(db, ctx, q, "v", option.VersionFilter); !st) {
    return Fail(st.error());
  }

  WorkflowAppAdminList out;
  // Counted after the filters but before ordering and paging, so Total is the same for each page
  // of a search.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  out.Total = *total;
  // Pending versions form a queue with the oldest first; other lists put pinned apps on top. The
  // id at the end breaks ties, so rows with equal values do not swap places between pages.
  if (option.State == "pending") {
    q.Order("v.created_at ASC").Order("v.id ASC");
  } else {
    q.Order("a.is_pinned DESC")
        .Order("a.sort_order ASC")
        .Order("a.updated_at DESC")
        .Order("a.id DESC");
  }
  if (option.Offset > 0) q.Offset(option.Offset);
  if (option.Limit > 0) q.Limit(option.Limit);
  ZELNOR_ASSIGN_OR_RETURN(std::vector<WorkflowAppVersionPO> versions, q.All(ctx));
  // A page past the end still reports its Total. Stopping here also avoids a lookup with an empty
  // id list.
  if (versions.empty()) return out;

  std::vector<int64_t> app_ids;
  for (const WorkflowAppVersionPO& v : versions) app_ids.push_back(v.AppID);
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<WorkflowAppPO> apps,
      db.Model<WorkflowAppPO>().Where("?", workflowAppIDIn(db, "id", app_ids)).All(ctx));
  std::map<int64_t, WorkflowAppPO> by_id;
  std::set<int64_t> owners;
  for (WorkflowAppPO& app : apps) {
    owners.insert(app.OwnerUserID);
    // Copied before the app is moved into the map, so the key does not depend on a moved-from
    // object.
    const int64_t id = app.ID;
    by_id.emplace(id, std::move(app));
  }
  std::map<int64_t, std::string> emails;
  if (!owners.empty()) {
    std::vector<std::tuple<int64_t, std::string>> rows;
    // The set has removed repeats, so an owner of several apps on the page is asked for once.
    const std::vector<int64_t> owner_ids(owners.begin(), owners.end());
    // COALESCE turns a NULL email into an empty string, which the plain std::string in the tuple
    // can hold.
    if (Status st = db.Scan(ctx, &rows, "SELECT id, COALESCE(email, '') FROM users WHERE ?",
                            workflowAppIDIn(db, "id", owner_ids));
        !st) {
      return Fail(st.error());
    }
    for (auto& [id, email] : rows) emails.emplace(id, std::move(email));
  }
  // Walks the versions, not the map, because they carry the page's order while by_id is sorted by
  // app id.
  for (WorkflowAppVersionPO& v : versions) {
    auto app = by_id.find(v.AppID);
    // A version whose app was not returned by the second query is skipped, so Records can be
    // shorter than the page while Total stays as counted.
    if (app == by_id.end()) continue;
    WorkflowAppAdminRecord record;
    // An owner without a user row does not drop the record; its email is just left unset.
    if (auto e = emails.find(app->second.OwnerUserID); e != emails.end())
      record.OwnerEmail = e->second;
    record.App = app->second;
    record.Version = std::move(v);
    out.Records.push_back(std::move(record));
  }
  return out;
}

}  // namespace zelnor::workflow
