/*
 * Lists workflow apps for several kinds of caller, picks the version to show for each app and
 * lists the versions waiting for review. ListWorkflowApps chooses one mode, adds the optional
 * filters to the same query, counts, then orders and pages, and finally fills in each app's
 * workspace id. GetWorkflowAppDisplayVersions relies on that filled id to tell insiders from other
 * viewers, so its apps should come from the listing. A caller's version filter runs as code on
 * version rows and is applied before the count, so totals agree with the pages.
 */
#include "zelnor/workflow/catalog/listing.h"

#include <set>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/templaterecords/state.h"
#include "zelnor/workflow/catalog/listing_internal.h"

namespace zelnor::workflow {

using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;

namespace internal {

// The column order must match the tuple read in acceptedWorkflowAppListVersions. An app without a
// joined version gives NULLs, which COALESCE turns into id 0 and app id 0. The table name goes
// into the SQL text as it is, so it must be a fixed name or alias.
std::string workflowAppListVersionColumns(std::string_view table) {
  const std::string t(table);
  return "COALESCE(" + t + ".id, 0) AS id, COALESCE(" + t + ".app_id, 0) AS app_id, " + t +
         ".snapshot_json, " + t + ".interface_schema, " + t + ".example_inputs_json";
}

Result<std::vector<int64_t>> acceptedWorkflowAppListVersions(
    orm::ResultSet& rs, const WorkflowAppVersionFilter& filter) {
  std::vector<int64_t> kept;
  for (size_t row = 0; row < rs.size(); ++row) {
    // Only the five selected columns are set on the record, so a filter must not depend on others
    // such as the status.
    WorkflowAppVersionPO v;
    std::tuple<int64_t, int64_t, orm::Json, orm::Json, orm::Json> cols;
    if (Status st = orm::internal::ScanRow(rs, row, &cols); !st) {
      return Fail(Errorf("scan workflow app list version: %w", st.error()));
    }
    v.ID = std::get<0>(cols);
    v.AppID = std::get<1>(cols);
    v.SnapshotJSON = std::move(std::get<2>(cols));
    v.InterfaceJSON = std::move(std::get<3>(cols));
    v.ExampleInputsJSON = std::move(std::get<4>(cols));
    if (filter(v)) kept.push_back(v.ID);
  }
  return kept;
}

}  // namespace internal

orm::Expr workflowAppIDIn(const orm::Session& db, std::string_view column,
                          std::span<const int64_t> ids) {
  return database::IDIn(db, column, ids);
}

namespace {

constexpr int64_t kExcludedMarketingCategory = 10001;

// Conditions of the marketing mode: official templates turned into published public apps. A
// template's rules hide it from the home page only with "show_on_home": false; a missing key shows.
void whereMarketingTemplate(const orm::Session& db, orm::Query<WorkflowAppPO>& q) {
  // On Postgres, NULL rules or a missing key do not contain the object, COALESCE makes that false
  // and NOT makes it shown. The other branch gets there by defaulting a missing value to 1; a JSON
  // false is extracted as 0 and hides the template.
  const orm::Expr shown =
      db.Dialect() == orm::kPostgres
          ? orm::Expr("NOT COALESCE(mt.rules @> CAST(? AS JSONB), false)",
                      R"({"show_on_home":false})")
          : orm::Expr("COALESCE(json_extract(mt.rules, '$.show_on_home'), 1) <> 0");
  q.Where("workflow_apps.legacy_template_id > 0");
  q.Where("workflow_apps.visibility = ?", "public");
  q.Where("workflow_apps.status = ?", "published");
  q.Where(
      "EXISTS (SELECT 1 FROM workflow_app_versions mv WHERE mv.id = "
      "workflow_apps.published_version_id AND mv.app_id = workflow_apps.id AND mv.status = ?)",
      "published");
  // The last placeholder takes the expression built above, which refers to the alias mt and
  // therefore works only inside this subquery.
  q.Where(
      "EXISTS (SELECT 1 FROM workflow_templates mt JOIN workflow_template_categories mc ON mc.id = "
      "mt.category_id WHERE mt.id = workflow_apps.legacy_template_id AND mt.owner_type = ? AND "
      "mt.deleted_at IS NULL AND mc.status = ? AND mc.deleted_at IS NULL AND mc.id <> ? AND ?)",
      "official", "published", kExcludedMarketingCategory, shown);
}

// The effective public workspace of each listed app (see ListWorkflowApps).
void fillListedWorkspaces(const Context& ctx, const orm::Session& db,
                          const ListWorkflowAppsOption& option,
                          std::span<const std::string> legacy_ids,
                          std::vector<WorkflowAppPO>& apps) {
  // Works in two passes: the first settles what needs no database lookup and collects the
  // remaining legacy ids, the second assigns the result of one batch lookup.
  std::vector<std::string> unresolved;
  std::set<std::string> asked;
  for (WorkflowAppPO& app : apps) {
    // Emptied first, so an id that cannot be resolved shows as empty and not as a leftover value.
    app.WorkspaceID.clear();
    const std::string public_id = app.OstrandeWorkspaceID.value_or("");
    if (!public_id.empty()) {
      const workspaceownership::WorkspaceSelection selection{
          public_id, std::string(workspaceownership::kNamespacePublic)};
      Result<std::string> ws = workspaceownership::ResolveWorkspaceSelection(
          ctx, nullptr, std::span<const workspaceownership::WorkspaceSelection>(&selection, 1));
      if (ws) app.WorkspaceID = *ws;
      // An app with a public workspace id never falls back to its legacy id, even when resolving
      // the public one fails.
      continue;
    }
    if (app.LegacyWorkspaceID.empty()) continue;
    bool known = false;
    for (const std::string& id : legacy_ids) known = known || id == app.LegacyWorkspaceID;
    if (known) {
      // legacy_ids are the legacy ids of the asked workspace, so a match already gives the answer.
      app.WorkspaceID = option.WorkspaceID;
    } else if (asked.insert(app.LegacyWorkspaceID).second) {
      unresolved.push_back(app.LegacyWorkspaceID);
    }
  }
  if (unresolved.empty()) return;
  Result<std::map<std::string, std::string>> found =
      workspaceownership::ResolveLegacyBatch(ctx, &db, unresolved);
  if (!found) return;  // the ids stay empty; the list is still returned
  for (WorkflowAppPO& app : apps) {
    // Skips apps already settled, and those whose public id failed to resolve in the first pass.
    if (!app.WorkspaceID.empty() || app.OstrandeWorkspaceID.value_or("") != "") continue;
    auto it = found->find(app.LegacyWorkspaceID);
    if (it != found->end()) app.WorkspaceID = it->second;
  }
}

}  // namespace

Result<WorkflowAppList> ListWorkflowApps(const Store& store, const Context& ctx,
                                         ListWorkflowAppsOption option) {
  const orm::Session& db = store.db();
  if (option.MarketingTemplates) {
    // Overrides the caller's options before any of them is used. Filters not reset here still
    // apply: with LikedOnly set, viewer 0 leads to the condition 1 = 0 and an empty list.
    option.ViewerUserID = 0;
    option.WorkspaceID.clear();
    option.OwnerUserID.reset();
    option.IncludeAccessible = false;
    option.CanvasCatalog = false;
    option.Visibility = "public";
  }
  orm::Query<WorkflowAppPO> q = db.Model<WorkflowAppPO>().Where("workflow_apps.deleted_at IS NULL");

  std::vector<std::string> legacy_ids;
  if (!option.WorkspaceID.empty()) {
    // The lookup reports every failure as the mapping being unavailable; a finished context is
    // reported as itself.
    if (Error done = ctx.Err(); !done.IsNil()) return Fail(done);
    Result<std::vector<std::string>> ids =
        workspaceownership::LegacyIDs(ctx, &db, option.WorkspaceID);
    if (!ids) return Fail(ids.error());
    legacy_ids = std::move(*ids);
  }
  // Built once and reused by the modes, the workspace filter and the version join, so they agree
  // on what belongs to the workspace.
  const orm::Expr w =
      workspaceownership::Predicate("workflow_apps.", option.WorkspaceID, legacy_ids);
  const std::string n = workspaceownership::Unscoped("workflow_apps.");
  const int64_t viewer = option.ViewerUserID;

  bool scoped = false;  // W added by the mode
  if (option.MarketingTemplates) {
    whereMarketingTemplate(db, q);
  } else if (option.IncludeAccessible) {
    // The check that the viewer is above 0 keeps an anonymous viewer from matching apps stored
    // with owner 0. With ScopeOwnerToWorkspace, the viewer's own apps must lie in the workspace or
    // be legacy template apps that meet the unscoped condition.
    const orm::Expr own =
        option.ScopeOwnerToWorkspace
            ? orm::Expr(
                  "(workflow_apps.owner_user_id = ? AND ? > 0 AND (? OR "
                  "(workflow_apps.legacy_template_id IS NOT NULL AND " +
                      n + ")))",
                  viewer, viewer, w)
            : orm::Expr("(workflow_apps.owner_user_id = ? AND ? > 0)", viewer, viewer);
    const orm::Expr workspace("(? AND ? > 0)", w, viewer);
    // The liked list and the canvas catalogue also show public apps that are kept off the home
    // page.
    const bool any_home = option.LikedOnly || option.CanvasCatalog;
    const orm::Expr pub(
        "(workflow_apps.status = ? AND workflow_apps.published_version_id IS NOT NULL AND "
        "workflow_apps.visibility = ? AND (? OR workflow_apps.homepage_visible = ?))",
        "published", "public", any_home, true);
    q.Where("(? OR ? OR ?)", own, workspace, pub);
    // Applied on top of the three alternatives, so the viewer's own apps and public apps from
    // outside the workspace drop out as well.
    if (option.WorkspaceOnly) q.Where("?", w);
  } else if (option.OwnerUserID.has_value()) {
    // Adds no condition on status or visibility, so drafts and private apps of the owner are
    // listed too.
    q.Where("workflow_apps.owner_user_id = ?", *option.OwnerUserID);
  } else if (option.Visibility == "workspace") {
    // Always within the asked workspace: without one W is "1 = 0" and nothing is listed.
    q.Where("workflow_apps.visibility = ?", "workspace");
    q.Where("workflow_apps.status = ?", "published");
    q.Where("workflow_apps.published_version_id IS NOT NULL");
    q.Where("?", w);
    scoped = true;
  } else {
    q.Where("workflow_apps.visibility = ?", "public");
    q.Where("workflow_apps.status = ?", "published");
    q.Where("workflow_apps.published_version_id IS NOT NULL");
    q.Where("workflow_apps.homepage_visible = ?", true);
  }

  if (option.CanvasCatalog) q.Where("workflow_apps.canvas_visible = ?", true);
  if (option.MobileVisible.has_value()) {
    q.Where("workflow_apps.mobile_visible = ?", *option.MobileVisible);
  }
  // Comes on top of the mode's own condition: "private" without an owner or IncludeAccessible asks
  // for public and private at once and lists nothing.
  if (!option.Visibility.empty()) q.Where("workflow_apps.visibility = ?", option.Visibility);
  // Reached with effect by the owner and home page modes: the marketing mode has cleared the
  // workspace, and the other two have already used w.
  if (!option.WorkspaceID.empty() && !option.IncludeAccessible && !scoped) q.Where("?", w);
  if (!option.OutputType.empty()) q.Where("workflow_apps.output_type = ?", option.OutputType);
  if (option.Category == "image" || option.Category == "video") {
    q.Where("workflow_apps.output_type = ?", option.Category);
  } else if (option.Category == "professional") {
    // The quotes are part of the pattern, so the whole tag has to match: "Professional" does after
    // lowering, "semi-professional" does not. Other category values add no condition.
    q.Where("LOWER(CAST(workflow_apps.tags AS TEXT)) LIKE ?", "%\"professional\"%");
  }
  // Narrows the chosen mode to one owner, whereas OwnerUserID selects a mode of its own.
  if (option.PublicOwnerUserID.has_value()) {
    q.Where("workflow_apps.owner_user_id = ?", *option.PublicOwnerUserID);
  }
  if (option.LikedOnly) {
    // A like stored for user 0 or below belongs to nobody who can ask for it.
    if (viewer < 1) {
      q.Where("1 = 0");
    } else {
      q.Where(
          "EXISTS (SELECT 1 FROM workflow_app_likes l WHERE l.app_id = workflow_apps.id AND "
          "l.user_id = ?)",
          viewer);
    }
  }
  if (const std::string_view keyword = TrimSpace(option.Keyword); !keyword.empty()) {
    // The keyword's "%", "_" and backslashes are the characters themselves.
    const std::string like =
        (db.Dialect() == orm::kPostgres ? " ILIKE" : " LIKE") + std::string(R"( ? ESCAPE '\')");
    // A keyword of 50% becomes the pattern %50\%%, which finds the text "50%" and not every text
    // containing 50.
    const std::string pattern = "%" + database::templateSearchLikeEscaper.Replace(keyword) + "%";
    q.Where("workflow_apps.title" + like + " OR workflow_apps.description" + like +
                " OR CAST(workflow_apps.tags AS TEXT)" + like,
            pattern, pattern, pattern);
  }

  if (option.VersionFilter) {
    // Joins the version this viewer would see: with version 4 published and 9 the newest, the
    // owner or a workspace member gets 9 and others get 4. The id matches at most one row, so the
    // join does not multiply apps, and the LEFT JOIN keeps apps without a version for the filter
    // to judge.
    q.Joins(
        "LEFT JOIN workflow_app_versions list_version ON list_version.id = CASE WHEN (? > 0 "
        "AND (workflow_apps.owner_user_id = ? OR ?)) THEN (SELECT MAX(nv.id) FROM "
        "workflow_app_versions nv WHERE nv.app_id = workflow_apps.id) ELSE "
        "workflow_apps.published_version_id END",
        viewer, viewer, w);
    if (Status st = filterWorkflowAppListVersions(db, ctx, q, "list_version", option.VersionFilter);
        !st) {
      return Fail(st.error());
    }
  }

  WorkflowAppList out;
  // Runs after all conditions and before limit and offset, so Total covers every page.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(Errorf("count workflow apps: %w", total.error()));
  out.Total = *total;

  // An unknown Sort value falls through to the defaults below. Every order ends with the id, so
  // apps with equal values keep a fixed order and paging neither repeats nor skips them on
  // unchanged data.
  if (option.Sort == "likes") {
    q.Order("workflow_apps.like_count DESC").Order("workflow_apps.id DESC");
  } else if (option.Sort == "uses") {
    q.Order("workflow_apps.use_count DESC").Order("workflow_apps.id DESC");
  } else if (option.Sort == "latest") {
    q.Order("workflow_apps.created_at DESC").Order("workflow_apps.id DESC");
  } else if (option.OwnerUserID.has_value() || option.LikedOnly) {
    q.Order("workflow_apps.updated_at DESC").Order("workflow_apps.id DESC");
  } else {
    q.Order("workflow_apps.is_pinned DESC")
        .Order("workflow_apps.sort_order ASC")
        .Order("workflow_apps.updated_at DESC")
        .Order("workflow_apps.id DESC");
  }
  // A limit of 0 or below means no limit.
  if (option.Limit > 0) q.Limit(option.Limit);
  if (option.Offset > 0) q.Offset(option.Offset);
  if (Status st = q.Find(ctx, &out.Apps); !st) {
    return Fail(Errorf("list workflow apps: %w", st.error()));
  }
  fillListedWorkspaces(ctx, db, option, legacy_ids, out.Apps);
  return out;
}

Result<std::map<int64_t, WorkflowAppVersionPO>> GetWorkflowAppDisplayVersions(
    const Store& store, const Context& ctx, std::span<const WorkflowAppPO> apps,
    int64_t viewer_user_id, std::string_view workspace_id) {
  std::map<int64_t, WorkflowAppVersionPO> out;
  if (apps.empty()) return out;
  std::vector<int64_t> published;
  std::vector<int64_t> newest_of;
  for (const WorkflowAppPO& app : apps) {
    // Compares with the workspace id filled in by the listing; where that stayed empty, membership
    // does not count and ownership alone makes an insider.
    const bool insider =
        viewer_user_id > 0 && (app.OwnerUserID == viewer_user_id ||
                               (!workspace_id.empty() && workspace_id == app.WorkspaceID));
    if (insider) {
      newest_of.push_back(app.ID);
    } else if (app.PublishedVersionID.has_value()) {
      published.push_back(*app.PublishedVersionID);
    }
  }
  if (published.empty() && newest_of.empty()) return out;
  std::vector<WorkflowAppVersionPO> versions;
  const orm::Session& db = store.db();
  // Yields one id per app. If the viewer owns app 1 with versions 3 and 8, and app 2 of another
  // owner has version 5 published, the statement below loads 5 and 8.
  const orm::Expr newest = db.Model<WorkflowAppVersionPO>()
                               .Select("MAX(id)")
                               .Where("?", workflowAppIDIn(db, "app_id", newest_of))
                               .Group("app_id")
                               .AsExpr();
  Status st = db.Model<WorkflowAppVersionPO>()
                  .Where("? OR id IN (?)", workflowAppIDIn(db, "id", published), newest)
                  .Order("id ASC")
                  .Find(ctx, &versions);
  if (!st) return Fail(Errorf("load workflow app display versions: %w", st.error()));
  for (WorkflowAppVersionPO& v : versions) {
    // Copied first, so the key is not read from a record that is being moved from.
    const int64_t app_id = v.AppID;
    out.insert_or_assign(app_id, std::move(v));
  }
  return out;
}

Result<WorkflowAppVersionList> ListPendingWorkflowAppVersions(
    const Store& store, const Context& ctx, const ListPendingWorkflowAppVersionsOption& option) {
  orm::Query<WorkflowAppVersionPO> q =
      store.db()
          .Model<WorkflowAppVersionPO>()
          .Where("workflow_app_versions.status = ?", "pending_review")
          .Where(
              "EXISTS (SELECT 1 FROM workflow_apps pa WHERE pa.id = "
              "workflow_app_versions.app_id AND pa.deleted_at IS NULL)");
  // Names the version table itself, as the query already runs over it and needs no join.
  if (Status st = filterWorkflowAppListVersions(
          store.db(), ctx, q, WorkflowAppVersionPO::TableName(), option.VersionFilter);
      !st) {
    return Fail(st.error());
  }
  WorkflowAppVersionList out;
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(Errorf("count pending workflow app versions: %w", total.error()));
  out.Total = *total;
  if (option.Limit > 0) q.Limit(option.Limit);
  if (option.Offset > 0) q.Offset(option.Offset);
  // The longest-waiting version comes first, and the id settles equal creation times so that pages
  // do not overlap.
  q.Order("workflow_app_versions.created_at ASC").Order("workflow_app_versions.id ASC");
  if (Status st = q.Find(ctx, &out.Versions); !st) {
    return Fail(Errorf("list pending workflow app versions: %w", st.error()));
  }
  return out;
}

}  // namespace zelnor::workflow
