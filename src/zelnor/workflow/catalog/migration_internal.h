// The helpers that the files of catalog and its tests share, kept out of its public header
// migration.h.
#pragma once

#include "zelnor/workflow/catalog/migration.h"

namespace zelnor::workflow {

// Builds the records of one template inside the run's transaction (category: nullptr for none or
// a missing one). Failures: "invalid snapshot: %w", "snapshot has no nodes", "user template has
// no owner", the workspace resolution's error as is, "unknown owner type %q".
Result<workflowTemplateAppRecords> workflowTemplateApp(
    const Context& ctx, const orm::Session& tx, const database::WorkflowTemplatePO& tmpl,
    const database::WorkflowTemplateSnapshotPO& snapshot,
    const database::WorkflowTemplateCategoryPO* category);

// Whether the template's app shows on the canvas: false in category 10001, else the rules'
// optional boolean "show_on_canvas" (true when absent, null, or the rules do not decode).
bool workflowTemplateCanvasVisible(const database::WorkflowTemplatePO& tmpl);

// Takes every converted, undeleted app without a "migrate_template_visibility" audit row off the
// home page (homepage_visible false and admin_revision + 1, only where it was visible; updated_at
// untouched) and writes that audit row for each of them. Returns how many were visible; a dry run
// counts them only.
Result<int64_t> initializeWorkflowTemplateAppVisibility(const orm::Session& tx, const Context& ctx,
                                                        bool dry_run);

}  // namespace zelnor::workflow
