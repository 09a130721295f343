// The workflow templates: operator categories, templates with their one stored canvas snapshot,
// the origins of projects made from a template, and the latest number of a workflow's versions.
//
// A template counts as converted once a workflow app names it in legacy_template_id. Every
// template read (but the original-title lookup and the conversion lock) goes through the read
// model, a derived table named workflow_templates that shows a converted template with its app's
// title, description, cover, workspace, owner, order and use count, owner type 'official' for a
// public app and 'user' otherwise, and status 'deleted' (app soft-deleted), 'published' or
// 'draft'. Updates and deletes of a converted template are refused.
//
// Update maps are written through the session's checked updates: a key that is not a stored
// column of the record (the read model's app_id, app_homepage_visible and app_canvas_visible
// included), the primary key or a repeated key is refused (orm::ErrInvalidColumn) before any
// statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

struct ListWorkflowTemplateCategoriesOption {
  std::string Status;                // trimmed; empty: any
  std::vector<int64_t> ExcludedIDs;  // left out when not empty
};

// ---- categories

// Every writer below refuses a text of its record, of its map or its snapshot that is not valid
// UTF-8 or holds a NUL byte with ErrWorkflowAppInvalidText (errors.h), before any statement.

// Inserts the category; id, times and defaults (an empty status is 'draft') are written back into
// it on success. Failures: "create workflow template category: %w".
Status CreateWorkflowTemplateCategory(const Store& store, const Context& ctx,
                                      database::WorkflowTemplateCategoryPO* category);

// Writes the map (plus updated_at) to the category, then reads it back; an empty map only reads.
// Failures of the write: "update workflow template category: %w".
Result<std::optional<database::WorkflowTemplateCategoryPO>> UpdateWorkflowTemplateCategory(
    const Store& store, const Context& ctx, int64_t category_id, const orm::ColumnMap& updates);

// Soft delete: status 'deleted', deleted_at and updated_at one instant, updated_by the operator.
// A missing category is no error. Failures: "delete workflow template category: %w".
Status DeleteWorkflowTemplateCategory(const Store& store, const Context& ctx, int64_t category_id,
                                      int64_t operator_user_id);

// The category, deleted ones included; none when there is none. Failures: "get workflow template
// category: %w".
Result<std::optional<database::WorkflowTemplateCategoryPO>> GetWorkflowTemplateCategoryByID(
    const Store& store, const Context& ctx, int64_t category_id);

// Ordered by sort_order, then id; unpaged. Failures: "list workflow template categories: %w".
Result<std::vector<database::WorkflowTemplateCategoryPO>> ListWorkflowTemplateCategories(
    const Store& store, const Context& ctx, const ListWorkflowTemplateCategoriesOption& option);

// ---- templates

// Checks the template's public workspace id (an invalid one fails with the workspace error before
// any statement), then inserts the template (its legacy workspace column left to its default) and
// the snapshot in one transaction. On success both records carry the id, times and defaults; on
// failure they are left as given. Failures of the writes: "create workflow template with
// snapshot: %w".
Status CreateWorkflowTemplateWithSnapshot(const Store& store, const Context& ctx,
                                          database::WorkflowTemplatePO* tmpl,
                                          database::WorkflowTemplateSnapshotPO* snapshot);

// Through the read model, deleted templates included. Failures: "get workflow template: %w".
Result<std::optional<database::WorkflowTemplatePO>> GetWorkflowTemplateByID(const Store& store,
                                                                            const Context& ctx,
                                                                            int64_t template_id);

// The newest (updated_at, then id) undeleted template saved from the project (trimmed; none
// without a statement when blank). Failures: "get workflow template by source project: %w".
Result<std::optional<database::WorkflowTemplatePO>> GetWorkflowTemplateBySourceProjectID(
    const Store& store, const Context& ctx, std::string_view source_project_id);

// The template whose own stored title is exactly title (lowest id, deleted ones included), read
// through the read model; none when there is none. Errors come back as they are.
Result<std::optional<database::WorkflowTemplatePO>> GetWorkflowTemplateByOriginalTitle(
    const Store& store, const Context& ctx, std::string_view title);

// The app (deleted or not) converted from the template, its WorkspaceID set to its public id.
// Errors come back as they are.
Result<std::optional<database::WorkflowAppPO>> GetWorkflowAppByLegacyTemplateID(
    const Store& store, const Context& ctx, int64_t template_id);

// The template's public workspace, as workspaceownership::Resolve gives it.
Result<std::string> ResolveWorkflowTemplateWorkspaceID(const Store& store, const Context& ctx,
                                                       const database::WorkflowTemplatePO& tmpl);

// Under the conversion lock: writes the map (plus updated_at) when not empty, upserts the
// snapshot when snapshot_json is not empty, then returns the template as read after the commit.
// Failures (a converted template, an unknown one as orm::ErrRecordNotFound): "update workflow
// template: %w".
Result<std::optional<database::WorkflowTemplatePO>> UpdateWorkflowTemplate(
    const Store& store, const Context& ctx, int64_t template_id, const orm::ColumnMap& updates,
    std::string_view snapshot_json);

// Under the conversion lock: status 'deleted', deleted_at and updated_at one instant, updated_by
// the operator; snapshot and origins stay. Failures: "delete workflow template: %w".
Status DeleteWorkflowTemplate(const Store& store, const Context& ctx, int64_t template_id,
                              int64_t operator_user_id);

// apply_count + 1 and updated_at in one statement computed by the database; no lock, no check.
// Failures: "increment workflow template apply count: %w".
Status IncrementWorkflowTemplateApplyCount(const Store& store, const Context& ctx,
                                           int64_t template_id);

// The template's snapshot: for a converted template the app's published (else latest) version's
// snapshot, made in memory with the version's created_at as updated_at (none for a deleted app or
// a missing version; orm::ErrRecordNotFound for a version of another app); otherwise the stored
// row (failures: "get workflow template snapshot: %w").
Result<std::optional<database::WorkflowTemplateSnapshotPO>> GetWorkflowTemplateSnapshot(
    const Store& store, const Context& ctx, int64_t template_id);

// The stored snapshots of unconverted templates (deleted ones included), by template id. Failures:
// "list workflow template snapshots: %w".
Result<std::vector<database::WorkflowTemplateSnapshotPO>> ListWorkflowTemplateSnapshots(
    const Store& store, const Context& ctx);

// Rewrites the snapshot when its updated_at is still expected; true when exactly one row changed.
// Failures: "update workflow template snapshot if unchanged: %w".
Result<bool> UpdateWorkflowTemplateSnapshotIfUnchanged(const Store& store, const Context& ctx,
                                                       int64_t template_id,
                                                       const Time& expected_updated_at,
                                                       std::string_view snapshot_json);

// Records the project's origin once: a later origin of the same project is dropped without error.
// A null origin: "workflow project template origin is required"; a blank or padded project id is
// refused (orm::ErrRecordNotFound) before any statement. Failures: "create workflow project
// template origin: %w".
Status CreateWorkflowProjectTemplateOrigin(const Store& store, const Context& ctx,
                                           database::WorkflowProjectTemplateOriginPO* origin);

// The origin of the project (trimmed; none without a statement when blank). Failures: "get
// workflow project template origin: %w".
Result<std::optional<database::WorkflowProjectTemplateOriginPO>> GetWorkflowProjectTemplateOrigin(
    const Store& store, const Context& ctx, std::string_view project_id);

// The highest version number of the workflow, 0 when it has none (or the id is blank: no
// statement). Failures: "get latest workflow version number: %w".
Result<int64_t> LatestWorkflowVersionNumber(const Store& store, const Context& ctx,
                                            std::string_view workflow_id);

// ---- internal steps, shared with the listing

}  // namespace zelnor::workflow
