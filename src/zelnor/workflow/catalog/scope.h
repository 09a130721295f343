// The account-deletion write scope of workflow app writes. While an identity, a workspace or a
// source project is fenced for deletion, no app write that touches it may commit: every owner-side
// and administrative app write runs through withWorkflowAppAccountDeletionWrite.
//
// Guard off (no account-deletion handle on the store, or its guard not enabled), the write is one
// transaction on the store's session. Guard on, the scopes are derived outside any transaction
// (actor; the app's owner with its resolved workspace and every version's source project; the
// target record; the version record), handed to WithAccountDeletionScopesWrite, and inside its
// transaction the app row is locked and its ownership, workspace and versions compared with what
// the scopes were derived from before the write runs.
//
// Lock order: the shared fence locks of the guard (sorted keys), then the app row (FOR UPDATE).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// What the scope of an existing app is derived from.
struct workflowAppDeletionMapping {
  int64_t ID = 0;
  int64_t OwnerUserID = 0;
  std::string LegacyWorkspaceID;                   // column workspace_id
  std::optional<std::string> OstrandeWorkspaceID;  // column ostrande_workspace_id

  friend bool operator==(const workflowAppDeletionMapping&,
                         const workflowAppDeletionMapping&) = default;
};

// One version of the app: its id and source project.
struct workflowAppDeletionSource {
  int64_t ID = 0;
  std::string SourceProjectID;

  friend bool operator==(const workflowAppDeletionSource&,
                         const workflowAppDeletionSource&) = default;
};

// The write of a guarded app change: it writes through the transaction session it is given; its
// error rolls the transaction back.
using WorkflowAppWriteFunc = std::function<Status(const orm::Session& tx)>;

}  // namespace zelnor::workflow
