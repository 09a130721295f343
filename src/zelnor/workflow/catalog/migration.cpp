/*
 * Copies workflow templates into app and version rows, then settles the home page flag of the
 * converted apps. MigrateWorkflowTemplatesToApps opens the transaction and hands its session to
 * migrateWorkflowTemplate for each template in turn; that function has workflowTemplateApp fill in
 * the two records and then saves them. A template that does not fail adds to exactly one of
 * Migrated, Existing and SlugConflicts in the shared result. The visibility step runs after the
 * loop because it finds its apps by legacy_template_id and must also mark those just inserted. The
 * dry_run flag follows the same path and leaves out only locks and writes.
 */
#include "zelnor/workflow/catalog/migration.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/canvas_snapshot.h"
#include "zelnor/workflow/catalog/audit.h"
#include "zelnor/workflow/catalog/audit_internal.h"
#include "zelnor/workflow/catalog/migration_internal.h"

namespace zelnor::workflow {

using database::WorkflowAppAuditPO;
using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;
using database::WorkflowTemplateCategoryPO;
using database::WorkflowTemplatePO;
using database::WorkflowTemplateSnapshotPO;

namespace {

constexpr std::string_view kTemplateMigrationLock = "workflow_templates_to_apps_v1";
// Each converted version gets this same empty interface; nothing is derived from the nodes of its
// snapshot.
constexpr std::string_view kTemplateAppInterfaceSchema =
    R"({"schema_version":2,"inputs":[],"outputs":[]})";
constexpr int64_t kCanvasHiddenTemplateCategory = 10001;
// Doubles as the done marker: the visibility step skips apps that have an audit row with this
// action. With another value here, apps already handled would be selected again.
constexpr std::string_view kTemplateVisibilityAction = "migrate_template_visibility";
constexpr std::string_view kTemplateVisibilityReason =
    "旧模板迁入 App，关闭公开列表展示并保留直链访问";

// The part of a template's rules that the migration reads.
struct workflowTemplateCanvasRules {
  std::optional<bool> ShowOnCanvas;

  static const json::Record<workflowTemplateCanvasRules>& JsonRecord() {
    // Allocated once and never freed, so the reference stays valid even while other statics are
    // destroyed at exit.
    static const auto& r =
        *new auto(json::Record<workflowTemplateCanvasRules>("workflowTemplateCanvasRules")
                      .Field("show_on_canvas", &workflowTemplateCanvasRules::ShowOnCanvas));
    return r;
  }
};

std::string workflowTemplateAppSlug(int64_t template_id) {
  return "workflow-template-" + std::to_string(template_id);
}

// Converts one template (its steps 1 to 7) and counts it in result.
Status migrateWorkflowTemplate(const Context& ctx, const orm::Session& tx,
                               const WorkflowTemplatePO& tmpl, bool dry_run,
                               WorkflowTemplateAppMigrationResult* result) {
  // Checked before the snapshot is read, so a template that already has an app cannot fail the
  // run, even if its snapshot is gone or invalid.
  Result<int64_t> existing =
      tx.Model<WorkflowAppPO>().Where("legacy_template_id = ?", tmpl.ID).Count(ctx);
  if (!existing) return Fail(existing.error());
  if (*existing > 0) {
    ++result->Existing;
    return Ok();
  }
  WorkflowTemplateSnapshotPO snapshot;
  if (Status st = tx.Model<WorkflowTemplateSnapshotPO>()
                      .Where("template_id = ?", tmpl.ID)
                      .First(ctx, &snapshot);
      !st) {
    return Errorf("template %d snapshot: %w", tmpl.ID, st.error());
  }
  // A category row that is not found leaves this empty and is no error. workflowTemplateApp then
  // gets nullptr while CategoryID is still set, which makes an official template a draft.
  std::optional<WorkflowTemplateCategoryPO> category;
  if (tmpl.CategoryID.has_value()) {
    WorkflowTemplateCategoryPO c;
    Status st =
        tx.Model<WorkflowTemplateCategoryPO>().Where("id = ?", *tmpl.CategoryID).First(ctx, &c);
    if (st) {
      category = std::move(c);
    } else if (!st.error().Is(orm::ErrRecordNotFound)) {
      return Fail(st.error());
    }
  }
  Result<workflowTemplateAppRecords> records =
      workflowTemplateApp(ctx, tx, tmpl, snapshot, category ? &*category : nullptr);
  if (!records) return Errorf("template %d: %w", tmpl.ID, records.error());
  // Runs after the records are built, so an invalid template fails the run even when its slug is
  // taken.
  Result<int64_t> taken = tx.Model<WorkflowAppPO>().Where("slug = ?", records->App.Slug).Count(ctx);
  if (!taken) return Fail(taken.error());
  if (*taken > 0) {
    // Another app (a user may choose any free slug) holds the handle: the template stays a
    // template, is reported, and the run goes on.
    result->SlugConflicts.push_back(tmpl.ID);
    return Ok();
  }

  if (!dry_run) {
    WorkflowAppPO& app = records->App;
    WorkflowAppVersionPO& version = records->Version;
    // The app goes first because the version row needs the id that this insert gives it.
    if (Status st = tx.Create(ctx, &app); !st) return Fail(st.error());
    version.AppID = app.ID;
    if (Status st = tx.Create(ctx, &version); !st) return Fail(st.error());
    // App and version refer to each other, so the link back to the version has to be a separate
    // update once version.ID exists. A version in pending_review leaves published_version_id
    // unset.
    orm::ColumnMap columns{{"homepage_visible", false}, {"canvas_visible", app.CanvasVisible}};
    if (version.Status == "published") columns.Set("published_version_id", version.ID);
    Result<int64_t> n =
        tx.Model<WorkflowAppPO>().Where("id = ?", app.ID).UpdateColumns(ctx, columns);
    if (!n) return Fail(n.error());
  }
  ++result->Migrated;
  return Ok();
}

}  // namespace

const json::Record<WorkflowTemplateAppMigrationResult>&
WorkflowTemplateAppMigrationResult::JsonRecord() {
  using R = WorkflowTemplateAppMigrationResult;
  static const auto& r = *new auto(json::Record<R>("WorkflowTemplateAppMigrationResult")
                                       .Field("scanned", &R::Scanned)
                                       .Field("migrated", &R::Migrated)
                                       .Field("existing", &R::Existing)
                                       .Field("visibility_updated", &R::VisibilityUpdated)
                                       .Field("slug_conflicts", &R::SlugConflicts));
  return r;
}

bool workflowTemplateCanvasVisible(const WorkflowTemplatePO& tmpl) {
  // Comes before the rules, so category 10001 wins even over {"show_on_canvas":true}. A template
  // without a category compares unequal and goes on to its rules.
  if (tmpl.CategoryID == kCanvasHiddenTemplateCategory) return false;
  workflowTemplateCanvasRules rules;
  // Rules that do not decode, a wrongly typed flag included, count as visible instead of failing
  // the migration.
  if (Status st = json::Unmarshal(tmpl.RulesJSON.text, &rules); !st) return true;
  return rules.ShowOnCanvas.value_or(true);
}

// Fills the records from the arguments and looks up only the workspace through tx. Neither record
// is saved and version.AppID stays unset, which the caller must set after it inserts the app.
Result<workflowTemplateAppRecords> workflowTemplateApp(const Context& ctx, const orm::Session& tx,
                                                       const WorkflowTemplatePO& tmpl,
                                                       const WorkflowTemplateSnapshotPO& snapshot,
                                                       const WorkflowTemplateCategoryPO* category) {
  CanvasWorkflowSnapshot canvas;
  // Decoded only to check the snapshot; the version later takes over the stored text, not a
  // re-encoded canvas.
  if (Status st = json::Unmarshal(snapshot.SnapshotJSON.text, &canvas); !st) {
    return Fail(Errorf("invalid snapshot: %w", st.error()));
  }
  if (!canvas.Nodes.has_value() || canvas.Nodes->empty()) {
    return Fail(Errorf("snapshot has no nodes"));
  }
  // An owner id of 5 is used as it is; without one, created_by 8 gives 8, and with neither the
  // owner is 0, which only an official template may keep. An owner id stored as 0 does not fall
  // back to created_by.
  const int64_t owner = tmpl.OwnerID.value_or(tmpl.CreatedBy.value_or(0));
  // For an official template: it must be published itself and have either no category or one that
  // is found, undeleted and published.
  bool published =
      tmpl.Status == "published" &&
      (!tmpl.CategoryID.has_value() || (category != nullptr && !category->DeletedAt.has_value() &&
                                        category->Status == "published"));
  std::optional<std::string> workspace;
  std::string visibility;
  if (tmpl.OwnerType == "user") {
    if (owner <= 0) return Fail(Errorf("user template has no owner"));
    // Passing tx lets the lookup run inside the migration's transaction. An empty answer means no
    // workspace and makes the app private.
    Result<std::string> resolved = workspaceownership::Resolve(
        ctx, &tx, tmpl.LegacyWorkspaceID, tmpl.OstrandeWorkspaceID.value_or(""));
    if (!resolved) return Fail(resolved.error());
    if (!resolved->empty()) workspace = std::move(*resolved);
    visibility = workspace.has_value() ? "workspace" : "private";
    // Overrides the rule above: a user's template becomes a published app even when its status is
    // "draft".
    published = true;
  } else if (tmpl.OwnerType == "official") {
    visibility = "public";
  } else {
    return Fail(Errorf("unknown owner type %q", tmpl.OwnerType));
  }

  workflowTemplateAppRecords out;
  WorkflowAppPO& app = out.App;
  app.LegacyTemplateID = tmpl.ID;
  app.Slug = workflowTemplateAppSlug(tmpl.ID);
  app.Title = tmpl.Title;
  app.Description = tmpl.Description;
  app.CoverResourceID = tmpl.CoverResourceID;
  app.OwnerUserID = owner;
  app.OstrandeWorkspaceID = workspace;
  app.Visibility = visibility;
  app.Status = published ? "published" : "draft";
  app.OutputType = "other";
  app.AccessTier = "free";
  std::vector<std::string> tags;
  // Trimming only decides whether the name is blank; the tag keeps its spaces, so " Pets " is
  // stored as [" Pets "]. Without a usable name the tags are an empty array.
  if (category != nullptr && !TrimSpace(category->Name).empty()) tags.push_back(category->Name);
  Result<std::string> tags_json = json::Marshal(tags);
  if (!tags_json) return Fail(tags_json.error());
  app.TagsJSON = orm::Json(std::move(*tags_json));
  // Starts hidden, so the visibility step gives a new app its audit row but does not count it.
  // That is also why a dry run, which inserts no apps, reaches the same VisibilityUpdated.
  app.HomepageVisible = false;
  app.CanvasVisible = workflowTemplateCanvasVisible(tmpl);
  app.SortOrder = tmpl.SortOrder;
  app.UseCount = tmpl.ApplyCount;
  app.CreatedAt = tmpl.CreatedAt;
  app.UpdatedAt = tmpl.UpdatedAt;

  WorkflowAppVersionPO& version = out.Version;
  version.LegacyTemplateID = tmpl.ID;
  version.Version = 1;
  version.SnapshotJSON = snapshot.SnapshotJSON;
  version.InterfaceJSON = orm::Json(std::string(kTemplateAppInterfaceSchema));
  // Must agree with app.Status above: the caller sets published_version_id from this value.
  version.Status = published ? "published" : "pending_review";
  version.CreatedBy = owner;
  // The version dates from the last change of the snapshot, while the app keeps the template's own
  // times.
  version.CreatedAt = snapshot.UpdatedAt;
  version.SourceProjectID = tmpl.SourceProjectID.value_or("");
  version.SourceCanvasID = tmpl.SourceCanvasID.value_or("");
  // A published template without a publication time falls back to its last update.
  if (published) version.PublishedAt = tmpl.PublishedAt.value_or(tmpl.UpdatedAt);
  return out;
}

Result<int64_t> initializeWorkflowTemplateAppVisibility(const orm::Session& tx, const Context& ctx,
                                                        bool dry_run) {
  orm::Query<WorkflowAppPO> q =
      tx.Model<WorkflowAppPO>()
          .Where("legacy_template_id IS NOT NULL AND deleted_at IS NULL")
          .Where(
              "NOT EXISTS (SELECT 1 FROM workflow_app_audit_logs audit WHERE audit.app_id = "
              "workflow_apps.id AND audit.action = ?)",
              kTemplateVisibilityAction)
          .Order("id ASC");
  // The lock protects admin_revision, which is read here and written back below as an absolute
  // number; a change made in between would be lost.
  if (!dry_run) q.ForUpdate();
  ZELNOR_ASSIGN_OR_RETURN(std::vector<WorkflowAppPO> apps, q.All(ctx));
  int64_t visible = 0;
  // Counted before the loop below, which clears the flags in these same records.
  for (const WorkflowAppPO& app : apps) visible += app.HomepageVisible ? 1 : 0;
  if (dry_run) return visible;

  std::vector<WorkflowAppAuditPO> rows;
  rows.reserve(apps.size());
  for (WorkflowAppPO& app : apps) {
    // Has to be taken before the record changes. The update below is made in memory as well as in
    // the database, so the second snapshot shows the new state without another read.
    Result<std::string> before = workflowAppAuditSnapshot(app);
    if (!before) return Fail(before.error());
    // An app that is already hidden gets no update and keeps its revision, but still gets its
    // audit row and is thereby done.
    if (app.HomepageVisible) {
      app.HomepageVisible = false;
      ++app.AdminRevision;
      Result<int64_t> n = tx.Model<WorkflowAppPO>()
                              .Where("id = ?", app.ID)
                              .UpdateColumns(ctx, {{"homepage_visible", false},
                                                   {"admin_revision", app.AdminRevision}});
      if (!n) return Fail(n.error());
    }
    Result<std::string> after = workflowAppAuditSnapshot(app);
    if (!after) return Fail(after.error());
    WorkflowAppAuditPO row;
    row.AppID = app.ID;
    row.OperatorID = 0;
    row.Action = std::string(kTemplateVisibilityAction);
    row.Reason = std::string(kTemplateVisibilityReason);
    row.BeforeJSON = orm::Json(std::move(*before));
    row.AfterJSON = orm::Json(std::move(*after));
    rows.push_back(std::move(row));
  }
  if (Status st = insertWorkflowAppAuditRows(tx, ctx, &rows); !st) return Fail(st.error());
  return visible;
}

Result<WorkflowTemplateAppMigrationResult> MigrateWorkflowTemplatesToApps(const Store& store,
                                                                          const Context& ctx,
                                                                          bool dry_run) {
  WorkflowTemplateAppMigrationResult result;
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Taken before any template is read, so a second run waits here and then finds the first one's
    // apps. PostgreSQL releases this lock itself at commit or rollback.
    if (!dry_run && tx.Dialect() == orm::kPostgres) {
      Result<int64_t> locked =
          tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtext(?))", kTemplateMigrationLock);
      if (!locked) return Fail(locked.error());
    }
    orm::Query<WorkflowTemplatePO> q = tx.Model<WorkflowTemplatePO>()
                                           .Where("deleted_at IS NULL AND status <> ?", "deleted")
                                           .Order("id ASC");
    if (!dry_run) q.ForUpdate();
    ZELNOR_ASSIGN_OR_RETURN(std::vector<WorkflowTemplatePO> templates, q.All(ctx));
    result.Scanned = static_cast<int64_t>(templates.size());
    for (const WorkflowTemplatePO& tmpl : templates) {
      // The first failure ends the loop, and the error returned from here makes the transaction
      // roll back the templates converted before it.
      if (Status s = migrateWorkflowTemplate(ctx, tx, tmpl, dry_run, &result); !s) {
        return Fail(s.error());
      }
    }
    Result<int64_t> hidden = initializeWorkflowTemplateAppVisibility(tx, ctx, dry_run);
    if (!hidden) return Fail(hidden.error());
    result.VisibilityUpdated = *hidden;
    return Ok();
  });
  if (!st) return Fail(Errorf("migrate workflow templates to apps: %w", st.error()));
  return result;
}

}  // namespace zelnor::workflow
