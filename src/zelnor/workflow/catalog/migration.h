// The one-time conversion of the workflow templates into workflow apps. Every live template
// becomes an app with a first version, and afterwards every converted app is taken off the home
// page once, with an audit row each. The run is one transaction: it converts everything or
// nothing. It may run again (templates that already have an app are counted and skipped), and as a
// dry run that makes every read and check, writes nothing, takes no lock and reports the counts.
// A template whose app's slug ("workflow-template-<id>") another app already holds is left
// unconverted and reported in SlugConflicts; the run goes on, and a later run converts it once
// that slug is free.
//
// Locks of a real run, in this order, held until it commits: the advisory lock on
// hashtext("workflow_templates_to_apps_v1") (PostgreSQL only), every live template row (FOR
// UPDATE, id order), then the converted apps that the visibility step selects (FOR UPDATE, id
// order). The template store's update and delete take the template row first too, so they wait
// for the run and then find the template converted.
#pragma once

#include <cstdint>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

struct WorkflowTemplateAppMigrationResult {
  int64_t Scanned = 0;            // live templates read (not soft-deleted, status not "deleted")
  int64_t Migrated = 0;           // converted by this run (dry run: would be)
  int64_t Existing = 0;           // already had an app, deleted apps included
  int64_t VisibilityUpdated = 0;  // converted apps taken off the home page (dry run: would be)
  // Templates left unconverted because another app holds the slug their app would take, in id
  // order; each is tried again by every later run.
  std::vector<int64_t> SlugConflicts;

  static const json::Record<WorkflowTemplateAppMigrationResult>& JsonRecord();
  friend bool operator==(const WorkflowTemplateAppMigrationResult&,
                         const WorkflowTemplateAppMigrationResult&) = default;
};

// Converts the templates (see above). Any failure rolls the whole run back and comes back wrapped
// "migrate workflow templates to apps: %w": "template %d snapshot: %w", "template %d: %w" (an
// invalid or empty snapshot, a user template without an owner or whose workspace does not
// resolve, an unknown owner type), and the database's errors. A taken slug is no failure (see
// above).
Result<WorkflowTemplateAppMigrationResult> MigrateWorkflowTemplatesToApps(const Store& store,
                                                                          const Context& ctx,
                                                                          bool dry_run);

// The app and first version a template becomes.
struct workflowTemplateAppRecords {
  database::WorkflowAppPO App;
  database::WorkflowAppVersionPO Version;
};

}  // namespace zelnor::workflow
