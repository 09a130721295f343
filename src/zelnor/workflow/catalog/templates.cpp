/*
 * Stores and reads workflow templates, their categories, snapshots and project origins through the
 * store's database session. Templates come back from a derived table that lays an app's columns
 * over the template it was converted from, and one shared row reader turns those rows into
 * records. Updating or deleting a template first locks its row and looks for such an app, in the
 * same transaction as the write. Creates work on copies and hand them back only after success, so
 * a failed call leaves the caller's record as it was.
 */
#include "zelnor/workflow/catalog/templates.h"

#include <initializer_list>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/errors.h"
#include "zelnor/workflow/catalog/templates_internal.h"
#include "zelnor/workflow/catalog/versions.h"
#include "zelnor/workflow/store/records.h"

namespace zelnor::workflow {

using database::WorkflowAppPO;
using database::WorkflowProjectTemplateOriginPO;
using database::WorkflowTemplateCategoryPO;
using database::WorkflowTemplatePO;
using database::WorkflowTemplateSnapshotPO;

namespace {

// ErrWorkflowAppInvalidText unless every text is valid UTF-8 without a NUL byte.
Status checkCatalogTexts(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    // The error goes back without a prefix; the create functions pass it on as it is, while the
    // update functions wrap it with their own text.
    if (!StorableText(text)) return ErrWorkflowAppInvalidText;
  }
  return Ok();
}

// A map key must be a stored column of the record (never a read-model-only field), outside the
// primary key, named once, and a text or JSON value storable whole; checked before any statement,
// so a refused map writes nothing.
Status checkTemplateUpdateColumns(const orm::Schema& schema, const orm::ColumnMap& updates) {
  // Holds views of the keys rather than copies, so it must not outlive the map. With the key
  // "title" given twice, the first insert succeeds and the second reports false, which is the
  // repeated-key error below.
  std::unordered_set<std::string_view> seen;
  for (const auto& [column, value] : updates.items()) {
    const orm::FieldDef* f = schema.FindColumn(column);
    // The null test has to come first, because every later check reads the field definition. A
    // column the schema knows but does not store is refused in the same way as an unknown one.
    if (f == nullptr || !f->stored) {
      return Errorf("%w: %q is not a column of %q", orm::ErrInvalidColumn, column, schema.table());
    }
    if (f->primary_key) {
      return Errorf("%w: %q is the primary key of %q", orm::ErrInvalidColumn, column,
                    schema.table());
    }
    if (!seen.insert(column).second) {
      return Errorf("%w: %q is named twice", orm::ErrInvalidColumn, column);
    }
    // Only text and JSON values carry text to check. The argument's own kind is tested before
    // value() is read, so an argument that is not a plain value is not opened here.
    if (value.kind() == orm::Arg::Kind::kValue &&
        (value.value().kind() == orm::Value::Kind::kText ||
         value.value().kind() == orm::Value::Kind::kJson)) {
      ZELNOR_RETURN_IF_ERROR(checkCatalogTexts({value.value().text()}));
    }
  }
  return Ok();
}

// The read model's query: every template read selects from it.
orm::Query<WorkflowTemplatePO> templateReads(const orm::Session& db) {
  // The derived table carries the alias workflow_templates, so conditions written as
  // workflow_templates.status test the overlaid value and not the one stored in the template's
  // row.
  return db.Model<WorkflowTemplatePO>().Table(workflowTemplateReadModel());
}

// The first template of the query; none when there is none; other failures wrapped with what.
Result<std::optional<WorkflowTemplatePO>> firstTemplate(const orm::Query<WorkflowTemplatePO>& q,
                                                        const Context& ctx, std::string_view what) {
  std::vector<WorkflowTemplatePO> found;
  // Limit changes the query it is called on, so it is applied to a copy and the caller's query
  // stays as it was.
  orm::Query<WorkflowTemplatePO> one = q;
  if (Status st = findWorkflowTemplates(one.Limit(1), ctx, &found); !st) {
    return Fail(Errorf("%s: %w", what, st.error()));
  }
  // No row is a success with an empty optional; callers must tell it apart from a failed Result.
  if (found.empty()) return std::optional<WorkflowTemplatePO>();
  return std::optional<WorkflowTemplatePO>(std::move(found.front()));
}

}  // namespace

// Builds the condition that keeps the given ids or, with negate, leaves them out. The two helpers
// take different lists: IDIn gets the numbers, IDNotIn gets decimal texts, so {7, 12} is passed to
// it as {"7", "12"}.
orm::Expr workflowTemplateIDIn(const orm::Session& db, std::string_view column,
                               const std::vector<int64_t>& ids, bool negate) {
  if (!negate) return database::IDIn(db, column, ids);
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (int64_t id : ids) texts.push_back(std::to_string(id));
  return database::IDNotIn(db, column, texts);
}

// Runs the query and fills the records in two passes: the three app columns are read by name into
// a side list, ScanAll fills the rest, and the two are joined by row position. That join needs out
// to hold exactly this result's rows, in the same order, once ScanAll returns.
Status findWorkflowTemplates(const orm::Query<WorkflowTemplatePO>& q, const Context& ctx,
                             std::vector<WorkflowTemplatePO>* out) {
  Result<orm::ResultSet> rows = q.Rows(ctx);
  if (!rows) return Fail(rows.error());
  // The read-only app columns are no columns of the record's table: read them by name first.
  const int app_id = rows->ColumnIndex("app_id");
  const int homepage = rows->ColumnIndex("app_homepage_visible");
  const int canvas = rows->ColumnIndex("app_canvas_visible");
  // One slot per row, with all three values empty at the start; a column absent from the result
  // simply leaves its part empty.
  std::vector<std::tuple<std::optional<int64_t>, std::optional<bool>, std::optional<bool>>> apps(
      rows->size());
  for (size_t r = 0; r < rows->size(); ++r) {
    auto& [id, home, can] = apps[r];
    if (app_id >= 0) {
      // The optional type is needed because an unconverted template has no joined app, which makes
      // app_id NULL in its row.
      if (Status st = orm::ColumnType<std::optional<int64_t>>::Scan(rows->At(r, app_id), &id);
          !st) {
        return Fail(st.error());
      }
    }
    if (homepage >= 0) {
      if (Status st = orm::ColumnType<std::optional<bool>>::Scan(rows->At(r, homepage), &home);
          !st) {
        return Fail(st.error());
      }
    }
    if (canvas >= 0) {
      if (Status st = orm::ColumnType<std::optional<bool>>::Scan(rows->At(r, canvas), &can); !st) {
        return Fail(st.error());
      }
    }
  }
  // Runs after the app columns have been read, so a bad value in one of those fails the call
  // before out is touched.
  if (Status st = orm::internal::ScanAll(*rows, out); !st) return Fail(st.error());
  for (size_t r = 0; r < out->size(); ++r) {
    // Sets the three fields in every record, empty values included, so nothing that was in them
    // before this point remains.
    std::tie((*out)[r].AppID, (*out)[r].AppHomepageVisible, (*out)[r].AppCanvasVisible) =
        std::move(apps[r]);
  }
  return Ok();
}

// Gives the derived table as SQL text. The LEFT JOIN keeps unconverted templates, and each CASE
// asks whether an app was joined instead of whether its value is NULL, so an app with a NULL
// description shows NULL and not the template's old text. Branch order matters in status: a
// published app with deleted_at set reads 'deleted'. Category, rules, source ids and timestamps
// stay the template's own. A template appears once only while at most one app names it in
// legacy_template_id.
std::string workflowTemplateReadModel() {
  return "(SELECT t.id, t.category_id, t.rules, t.source_project_id, t.source_canvas_id, "
         "t.created_by, t.updated_by, t.published_at, t.created_at, t.updated_at, t.deleted_at, "
         "a.id AS app_id, a.homepage_visible AS app_homepage_visible, "
         "a.canvas_visible AS app_canvas_visible, "
         "CASE WHEN a.id IS NULL THEN t.title ELSE a.title END AS title, "
         "CASE WHEN a.id IS NULL THEN t.description ELSE a.description END AS description, "
         "CASE WHEN a.id IS NULL THEN t.cover_resource_id ELSE a.cover_resource_id END "
         "AS cover_resource_id, "
         "CASE WHEN a.id IS NULL THEN t.workspace_id ELSE a.workspace_id END AS workspace_id, "
         "CASE WHEN a.id IS NULL THEN t.ostrande_workspace_id ELSE a.ostrande_workspace_id END "
         "AS ostrande_workspace_id, "
         "CASE WHEN a.id IS NULL THEN t.owner_id ELSE a.owner_user_id END AS owner_id, "
         "CASE WHEN a.id IS NULL THEN t.owner_type WHEN a.visibility = 'public' THEN 'official' "
         "ELSE 'user' END AS owner_type, "
         "CASE WHEN a.id IS NULL THEN t.status WHEN a.deleted_at IS NOT NULL THEN 'deleted' "
         "WHEN a.status = 'published' THEN 'published' ELSE 'draft' END AS status, "
         "CASE WHEN a.id IS NULL THEN t.sort_order ELSE a.sort_order END AS sort_order, "
         "CASE WHEN a.id IS NULL THEN t.apply_count ELSE a.use_count END AS apply_count "
         "FROM workflow_templates AS t LEFT JOIN workflow_apps AS a "
         "ON a.legacy_template_id = t.id) AS workflow_templates";
}

// ---- categories

Status CreateWorkflowTemplateCategory(const Store& store, const Context& ctx,
                                      WorkflowTemplateCategoryPO* category) {
  if (category == nullptr) {
    return Error::New("create workflow template category: category is required");
  }
  ZELNOR_RETURN_IF_ERROR(
      checkCatalogTexts({category->Name, category->Description, category->Status}));
  // Create fills in the row it is given, so it works on a copy that replaces the caller's record
  // only after the insert has succeeded.
  WorkflowTemplateCategoryPO row = *category;
  if (Status st = store.db().Create(ctx, &row); !st) {
    return Fail(Errorf("create workflow template category: %w", st.error()));
  }
  *category = std::move(row);
  return Ok();
}

Result<std::optional<WorkflowTemplateCategoryPO>> UpdateWorkflowTemplateCategory(
    const Store& store, const Context& ctx, int64_t category_id, const orm::ColumnMap& updates) {
  if (!updates.empty()) {
    if (Status st = checkTemplateUpdateColumns(WorkflowTemplateCategoryPO::OrmSchema(), updates);
        !st) {
      return Fail(Errorf("update workflow template category: %w", st.error()));
    }
    Result<int64_t> n = store.db()
                            .Model<WorkflowTemplateCategoryPO>()
                            .Where("id = ?", category_id)
                            .Updates(ctx, updates);
    // The number of changed rows is not looked at: for an unknown id nothing is written and the
    // read below returns none.
    if (!n) return Fail(Errorf("update workflow template category: %w", n.error()));
  }
  // This is a statement of its own, outside any transaction opened here, so it can already show a
  // later write by someone else.
  return GetWorkflowTemplateCategoryByID(store, ctx, category_id);
}

Status DeleteWorkflowTemplateCategory(const Store& store, const Context& ctx, int64_t category_id,
                                      int64_t operator_user_id) {
  const Time now = store.db().Now();
  // There is no condition on the current status, so deleting a category again succeeds and
  // replaces deleted_at and updated_by with the new values.
  Result<int64_t> n = store.db()
                          .Model<WorkflowTemplateCategoryPO>()
                          .Where("id = ?", category_id)
                          .UpdateColumns(ctx, orm::ColumnMap{{"status", "deleted"},
                                                             {"deleted_at", now},
                                                             {"updated_at", now},
                                                             {"updated_by", operator_user_id}});
  if (!n) return Fail(Errorf("delete workflow template category: %w", n.error()));
  return Ok();
}

Result<std::optional<WorkflowTemplateCategoryPO>> GetWorkflowTemplateCategoryByID(
    const Store& store, const Context& ctx, int64_t category_id) {
  Result<std::optional<WorkflowTemplateCategoryPO>> c =
      store.db().Model<WorkflowTemplateCategoryPO>().Where("id = ?", category_id).TakeOrNone(ctx);
  if (!c) return Fail(Errorf("get workflow template category: %w", c.error()));
  return c;
}

Result<std::vector<WorkflowTemplateCategoryPO>> ListWorkflowTemplateCategories(
    const Store& store, const Context& ctx, const ListWorkflowTemplateCategoriesOption& option) {
  orm::Query<WorkflowTemplateCategoryPO> q = store.db().Model<WorkflowTemplateCategoryPO>();
  const std::string_view status = TrimSpace(option.Status);
  // A blank status adds no condition, so categories marked 'deleted' are listed too; " draft " is
  // matched as "draft".
  if (!status.empty()) q.Where("status = ?", std::string(status));
  if (!option.ExcludedIDs.empty()) {
    // The placeholder takes a whole condition here, not a single value. An empty list never gets
    // this far, so no exclusion over zero ids is built.
    q.Where("?", workflowTemplateIDIn(store.db(), "id", option.ExcludedIDs, true));
  }
  std::vector<WorkflowTemplateCategoryPO> out;
  if (Status st = q.Order("sort_order ASC, id ASC").Find(ctx, &out); !st) {
    return Fail(Errorf("list workflow template categories: %w", st.error()));
  }
  return out;
}

// ---- templates

Status CreateWorkflowTemplateWithSnapshot(const Store& store, const Context& ctx,
                                          WorkflowTemplatePO* tmpl,
                                          WorkflowTemplateSnapshotPO* snapshot) {
  if (tmpl == nullptr || snapshot == nullptr) {
    return Error::New("create workflow template with snapshot: template and snapshot are required");
  }
  ZELNOR_RETURN_IF_ERROR(
      checkCatalogTexts({tmpl->Title, tmpl->Description, tmpl->CoverResourceID, tmpl->Status,
                         tmpl->OwnerType, tmpl->LegacyWorkspaceID}));
  // The public workspace id is checked first, without a session: nothing is sent for a bad one.
  if (Result<std::string> ws =
          workspaceownership::Resolve(ctx, nullptr, "", tmpl->OstrandeWorkspaceID.value_or(""));
      !ws) {
    return Fail(ws.error());
  }
  // Both inserts work on copies, because the template's insert may succeed and still be undone
  // when the snapshot's fails.
  WorkflowTemplatePO row = *tmpl;
  WorkflowTemplateSnapshotPO snap = *snapshot;
  row.LegacyWorkspaceID.clear();  // left to the column's default: new templates carry no legacy id
  // These three fields belong to the read model. A record that was read from it may carry another
  // template's app values; clearing them here also clears them in the caller's record on success.
  row.AppID.reset();
  row.AppHomepageVisible.reset();
  row.AppCanvasVisible.reset();
  // The template goes in first because the snapshot needs its generated id: if the database
  // assigns 42, the snapshot is stored with TemplateID 42. A failed second insert returns an error
  // from the callback, so no template is left without its snapshot.
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status s = tx.Create(ctx, &row); !s) return Fail(s.error());
    snap.TemplateID = row.ID;
    if (Status s = tx.Create(ctx, &snap); !s) return Fail(s.error());
    return Ok();
  });
  // Nothing is handed back before the transaction has succeeded, so the caller never holds the id
  // of a row that was rolled back.
  if (!st) return Fail(Errorf("create workflow template with snapshot: %w", st.error()));
  *tmpl = std::move(row);
  *snapshot = std::move(snap);
  return Ok();
}

Result<std::optional<WorkflowTemplatePO>> GetWorkflowTemplateByID(const Store& store,
                                                                  const Context& ctx,
                                                                  int64_t template_id) {
  return firstTemplate(templateReads(store.db()).Where("workflow_templates.id = ?", template_id),
                       ctx, "get workflow template");
}

Result<std::optional<WorkflowTemplatePO>> GetWorkflowTemplateBySourceProjectID(
    const Store& store, const Context& ctx, std::string_view source_project_id) {
  const std::string_view project = TrimSpace(source_project_id);
  // Without this test a blank id would be looked up as a real value and could match templates
  // whose source project is an empty text.
  if (project.empty()) return std::optional<WorkflowTemplatePO>();
  // The status is the overlaid one, so a template whose app was soft-deleted is passed over even
  // if its own row is not marked deleted. The sort uses the template's own updated_at; of ids 5
  // and 9 with equal times, 9 is returned.
  return firstTemplate(templateReads(store.db())
                           .Where("workflow_templates.source_project_id = ? AND "
                                  "workflow_templates.status <> ?",
                                  std::string(project), "deleted")
                           .Order("workflow_templates.updated_at DESC, workflow_templates.id DESC")
                           .Limit(1),
                       ctx, "get workflow template by source project");
}

Result<std::optional<WorkflowTemplatePO>> GetWorkflowTemplateByOriginalTitle(
    const Store& store, const Context& ctx, std::string_view title) {
  int64_t id = 0;
  // Asks the stored table directly, because the read model would show the app's title instead. A
  // template stored as "A" whose app is now called "B" is found by "A", and the record returned
  // below carries the title "B".
  Result<bool> found = store.db().ScanRow(
      ctx, &id, "SELECT id FROM workflow_templates WHERE title = ? ORDER BY id ASC LIMIT 1", title);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<WorkflowTemplatePO>();
  return GetWorkflowTemplateByID(store, ctx, id);
}

Result<std::optional<WorkflowAppPO>> GetWorkflowAppByLegacyTemplateID(const Store& store,
                                                                      const Context& ctx,
                                                                      int64_t template_id) {
  // No condition on deleted_at: a soft-deleted app still counts as the template's app, so the
  // template stays closed to updates and deletes.
  ZELNOR_ASSIGN_OR_RETURN(std::optional<WorkflowAppPO> app,
                          store.db()
                              .Model<WorkflowAppPO>()
                              .Where("legacy_template_id = ?", template_id)
                              .Limit(1)
                              .TakeOrNone(ctx));
  // Callers see the public id in WorkspaceID, or an empty text when the app has none; the value
  // read from that column is not passed on.
  if (app) app->WorkspaceID = app->OstrandeWorkspaceID.value_or("");
  return app;
}

Result<std::string> ResolveWorkflowTemplateWorkspaceID(const Store& store, const Context& ctx,
                                                       const WorkflowTemplatePO& tmpl) {
  // Unlike the check made on create, this call also hands over the session and the template's
  // legacy id.
  return workspaceownership::Resolve(ctx, &store.db(), tmpl.LegacyWorkspaceID,
                                     tmpl.OstrandeWorkspaceID.value_or(""));
}

// Must be called inside the transaction that does the write, since the row lock lasts only until
// that transaction ends. Locking comes before the app lookup: the other way round, a conversion
// taking the same lock could finish between the lookup and the write, and the write would then
// change a template that an app already stands for.
Status lockUnconvertedWorkflowTemplate(const orm::Session& tx, const Context& ctx,
                                       int64_t template_id) {
  Result<std::vector<int64_t>> locked = tx.Model<WorkflowTemplatePO>()
                                            .Where("id = ?", template_id)
                                            .ForUpdate()
                                            .Pluck<int64_t>(ctx, "id");
  if (!locked) return Fail(locked.error());
  // An unknown id locks nothing, so the call has to stop here. The template's status is not
  // tested, which means one already marked 'deleted' still passes.
  if (locked->empty()) return Fail(orm::ErrRecordNotFound);
  // The app lookup runs on the same transaction, behind the row lock.
  Result<std::optional<WorkflowAppPO>> app =
      GetWorkflowAppByLegacyTemplateID(Store(tx), ctx, template_id);
  if (!app) return Fail(app.error());
  // The error names the app, for example "app 12", so that the user knows where the template is
  // managed now.
  if (app->has_value()) {
    return Errorf("template has been converted to app %d; manage it through Apps", (*app)->ID);
  }
  return Ok();
}

Result<std::optional<WorkflowTemplatePO>> UpdateWorkflowTemplate(const Store& store,
                                                                 const Context& ctx,
                                                                 int64_t template_id,
                                                                 const orm::ColumnMap& updates,
                                                                 std::string_view snapshot_json) {
  // Both checks run before the transaction opens, so refused input neither takes the lock nor
  // reaches the database.
  if (Status st = checkTemplateUpdateColumns(WorkflowTemplatePO::OrmSchema(), updates); !st) {
    return Fail(Errorf("update workflow template: %w", st.error()));
  }
  if (Status st = checkCatalogTexts({snapshot_json}); !st) {
    return Fail(Errorf("update workflow template: %w", st.error()));
  }
  // The lock, the column update and the snapshot write succeed or fail together. With an empty map
  // and an empty snapshot the lock and the conversion check still run, so unlike the category
  // update this is not a plain read.
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status s = lockUnconvertedWorkflowTemplate(tx, ctx, template_id); !s) {
      return Fail(s.error());
    }
    if (!updates.empty()) {
      Result<int64_t> n =
          tx.Model<WorkflowTemplatePO>().Where("id = ?", template_id).Updates(ctx, updates);
      if (!n) return Fail(n.error());
    }
    // An empty text means "leave the snapshot alone"; it cannot be used to clear one.
    if (!snapshot_json.empty()) {
      WorkflowTemplateSnapshotPO snap;
      snap.TemplateID = template_id;
      snap.SnapshotJSON = orm::Json(std::string(snapshot_json));
      snap.UpdatedAt = tx.Now();
      // Covers both cases in one statement: a template without a snapshot gets a new row, and an
      // existing row has only its JSON and updated_at replaced. The new updated_at is what makes a
      // pending UpdateWorkflowTemplateSnapshotIfUnchanged call with the older time fail to match.
      Result<int64_t> n = tx.Model<WorkflowTemplateSnapshotPO>()
                              .OnConflict(orm::OnConflict::DoUpdate(
                                  {"template_id"}, {"snapshot_json", "updated_at"}))
                              .Create(ctx, &snap);
      if (!n) return Fail(n.error());
    }
    return Ok();
  });
  if (!st) return Fail(Errorf("update workflow template: %w", st.error()));
  // Reads through the store's own session once the transaction is over, so the result shows
  // committed data.
  return GetWorkflowTemplateByID(store, ctx, template_id);
}

Status DeleteWorkflowTemplate(const Store& store, const Context& ctx, int64_t template_id,
                              int64_t operator_user_id) {
  const Time now = store.db().Now();
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Refuses converted and unknown templates, so the update below needs no check of its row
    // count. This differs from deleting a category, where an unknown id passes silently.
    if (Status s = lockUnconvertedWorkflowTemplate(tx, ctx, template_id); !s) {
      return Fail(s.error());
    }
    // Only the template's row is marked. Its snapshot row is kept, and GetWorkflowTemplateSnapshot
    // still returns it.
    Result<int64_t> n = tx.Model<WorkflowTemplatePO>()
                            .Where("id = ?", template_id)
                            .UpdateColumns(ctx, orm::ColumnMap{{"status", "deleted"},
                                                               {"deleted_at", now},
                                                               {"updated_at", now},
                                                               {"updated_by", operator_user_id}});
    if (!n) return Fail(n.error());
    return Ok();
  });
  if (!st) return Fail(Errorf("delete workflow template: %w", st.error()));
  return Ok();
}

Status IncrementWorkflowTemplateApplyCount(const Store& store, const Context& ctx,
                                           int64_t template_id) {
  // The database does the addition, so two calls at once turn 7 into 9 and neither is lost. The
  // new updated_at also moves the template forward in the lookup by source project. For a
  // converted template the read model shows the app's use_count, so the higher count does not
  // appear there.
  Result<int64_t> n =
      store.db().Exec(ctx,
                      "UPDATE workflow_templates SET apply_count = apply_count + 1, "
                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                      template_id);
  if (!n) return Fail(Errorf("increment workflow template apply count: %w", n.error()));
  return Ok();
}

Result<std::optional<WorkflowTemplateSnapshotPO>> GetWorkflowTemplateSnapshot(const Store& store,
                                                                              const Context& ctx,
                                                                              int64_t template_id) {
  // The app lookup decides the source: with an app the snapshot comes from one of its versions,
  // and the stored row is read only when there is none.
  Result<std::optional<WorkflowAppPO>> app =
      GetWorkflowAppByLegacyTemplateID(store, ctx, template_id);
  if (!app) return Fail(app.error());
  if (app->has_value()) {
    const WorkflowAppPO& a = **app;
    // A deleted app ends the search; the stored snapshot from before the conversion is not used in
    // its place.
    if (a.DeletedAt.has_value()) return std::optional<WorkflowTemplateSnapshotPO>();
    // The latest version is a stand-by only for an app that has published nothing. If a published
    // id is set but its version is not found, the answer is none, not the latest version.
    Result<std::optional<database::WorkflowAppVersionPO>> version =
        a.PublishedVersionID.has_value() ? GetWorkflowAppVersion(store, ctx, *a.PublishedVersionID)
                                         : GetLatestWorkflowAppVersion(store, ctx, a.ID);
    if (!version) return Fail(version.error());
    if (!version->has_value()) return std::optional<WorkflowTemplateSnapshotPO>();
    // The published version was fetched by its id alone, so this makes sure another app's canvas
    // is not returned.
    if ((*version)->AppID != a.ID) return Fail(orm::ErrRecordNotFound);
    // Built only for the caller and never saved; fields not set here keep their defaults, so it
    // must not be treated as a stored row.
    WorkflowTemplateSnapshotPO snap;
    snap.TemplateID = template_id;
    snap.SnapshotJSON = (*version)->SnapshotJSON;
    snap.UpdatedAt = (*version)->CreatedAt;
    return std::optional<WorkflowTemplateSnapshotPO>(std::move(snap));
  }
  Result<std::optional<WorkflowTemplateSnapshotPO>> snap =
      store.db()
          .Model<WorkflowTemplateSnapshotPO>()
          .Where("template_id = ?", template_id)
          .TakeOrNone(ctx);
  if (!snap) return Fail(Errorf("get workflow template snapshot: %w", snap.error()));
  return snap;
}

Result<std::vector<WorkflowTemplateSnapshotPO>> ListWorkflowTemplateSnapshots(const Store& store,
                                                                              const Context& ctx) {
  std::vector<WorkflowTemplateSnapshotPO> out;
  // The subquery does not look at the app's deleted_at, so a template stays out of the list even
  // after its app has been soft-deleted. The outer column is written with its table name to tie
  // each snapshot to its own template.
  Status st = store.db()
                  .Model<WorkflowTemplateSnapshotPO>()
                  .Where(
                      "NOT EXISTS (SELECT 1 FROM workflow_apps WHERE legacy_template_id = "
                      "workflow_template_snapshots.template_id)")
                  .Order("template_id ASC")
                  .Find(ctx, &out);
  if (!st) return Fail(Errorf("list workflow template snapshots: %w", st.error()));
  return out;
}

Result<bool> UpdateWorkflowTemplateSnapshotIfUnchanged(const Store& store, const Context& ctx,
                                                       int64_t template_id,
                                                       const Time& expected_updated_at,
                                                       std::string_view snapshot_json) {
  const orm::Session& db = store.db();
  const Time now = db.Now();
  // The comparison and the write are one statement, so no other change can slip in between. If two
  // callers both read time T1, the first one's write sets a new time and the second one's
  // condition then matches no row. PostgreSQL gets the text with a cast to JSONB; the other branch
  // binds the JSON as bytes.
  Result<int64_t> n =
      db.Dialect() == orm::kPostgres
          ? db.Exec(ctx,
                    "UPDATE workflow_template_snapshots SET snapshot_json = CAST(? AS JSONB), "
                    "updated_at = ? WHERE template_id = ? AND updated_at = ?",
                    snapshot_json, now, template_id, expected_updated_at)
          : db.Exec(ctx,
                    "UPDATE workflow_template_snapshots SET snapshot_json = ?, updated_at = ? "
                    "WHERE template_id = ? AND updated_at = ?",
                    orm::Bytes(snapshot_json.begin(), snapshot_json.end()), now, template_id,
                    expected_updated_at);
  if (!n) return Fail(Errorf("update workflow template snapshot if unchanged: %w", n.error()));
  // False does not say why: the snapshot may have been changed since it was read, or the template
  // may have no stored snapshot at all.
  return *n == 1;
}

Status CreateWorkflowProjectTemplateOrigin(const Store& store, const Context& ctx,
                                           WorkflowProjectTemplateOriginPO* origin) {
  if (origin == nullptr) return Error::New("workflow project template origin is required");
  if (Status st =
          database::CheckCallerID("workflow project template origin project id", origin->ProjectID);
      !st) {
    return Fail(Errorf("create workflow project template origin: %w", st.error()));
  }
  WorkflowProjectTemplateOriginPO row = *origin;
  // The conflict rule on project_id makes repeated calls harmless: if project "p1" already came
  // from template 3, a second record naming template 8 leaves the 3 in place.
  Result<int64_t> n = store.db()
                          .Model<WorkflowProjectTemplateOriginPO>()
                          .OnConflict(orm::OnConflict::DoNothing({"project_id"}))
                          .Create(ctx, &row);
  // A dropped insert is not reported to the caller; to learn which origin holds, read it back with
  // GetWorkflowProjectTemplateOrigin.
  if (!n) return Fail(Errorf("create workflow project template origin: %w", n.error()));
  *origin = std::move(row);
  return Ok();
}

Result<std::optional<WorkflowProjectTemplateOriginPO>> GetWorkflowProjectTemplateOrigin(
    const Store& store, const Context& ctx, std::string_view project_id) {
  // Padded ids are refused on create, so the trimmed form is the one that can match a stored
  // origin.
  const std::string_view project = TrimSpace(project_id);
  if (project.empty()) return std::optional<WorkflowProjectTemplateOriginPO>();
  Result<std::optional<WorkflowProjectTemplateOriginPO>> origin =
      store.db()
          .Model<WorkflowProjectTemplateOriginPO>()
          .Where("project_id = ?", std::string(project))
          .TakeOrNone(ctx);
  if (!origin) return Fail(Errorf("get workflow project template origin: %w", origin.error()));
  return origin;
}

Result<int64_t> LatestWorkflowVersionNumber(const Store& store, const Context& ctx,
                                            std::string_view workflow_id) {
  if (database::BlankID(workflow_id)) return int64_t{0};
  int64_t latest = 0;
  // MAX without grouping yields one row even when nothing matches, and COALESCE turns its NULL
  // into 0, so found needs no test for false. Versions 1, 2 and 5 give 5, the highest number and
  // not the count. The number is not reserved: two callers at once can receive the same one.
  Result<bool> found = store.db().ScanRow(
      ctx, &latest, "SELECT COALESCE(MAX(version), 0) FROM workflow_versions WHERE workflow_id = ?",
      workflow_id);
  if (!found) return Fail(Errorf("get latest workflow version number: %w", found.error()));
  return latest;
}

}  // namespace zelnor::workflow
