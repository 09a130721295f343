// The hand-made order of the published public catalogue: an operator moves one published app
// before or after another of its group (pinned or regular), and the group's sort_order is
// rewritten to the positions 0, 1, 2 ... of the new order, with a new admin_revision, a common
// updated_at and one "reorder" audit row for every app whose value changed.
//
// One transaction, without the account-deletion guard. It locks every app row of the published
// public catalogue that the version filter keeps (FOR UPDATE OF the app rows only), so reorders
// run one at a time and hold off owner and administrative writes on those apps until commit.
#pragma once

#include <cstdint>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/workflow/catalog/listing.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

struct WorkflowAppReorderOption {
  int64_t OperatorID = 0;                  // above 0
  int64_t AppID = 0;                       // the app to move; above 0
  int64_t TargetAppID = 0;                 // the app to place it next to; above 0, not AppID
  int64_t ExpectedRevision = 0;            // the moved app's admin_revision as last read; 0 or more
  int64_t TargetExpectedRevision = 0;      // the target's; 0 or more
  std::string Placement;                   // "before" or "after"
  WorkflowAppVersionFilter VersionFilter;  // may be empty
};

// Moves the app. Failures: "invalid app reorder request" before any statement;
// ErrWorkflowAppConflict when either app is not in the filtered published catalogue or its
// revision differs from the expected one; "pinned and regular apps must be reordered
// separately"; "app catalog exceeds the supported sort order range" for a group of more than
// 1,000,001 apps; the version filter's and the database's unchanged. A move onto the app's own
// position succeeds without writing.
Status ReorderPublishedWorkflowApp(const Store& store, const Context& ctx,
                                   const WorkflowAppReorderOption& option);

}  // namespace zelnor::workflow
