// Creation of a project through the capability layer: the project, its main thread and (except for
// ad-agent projects) its canvas, stored together so that no reader sees one without the others.
//
// Lock order: the account-deletion fence keys of the owner and the workspace (shared, ascending,
// in the guard), then the new thread's write lock (LockThreadDeletionWrite), then the inserts of
// the project, the thread and the canvas, in that order.
// sweep lockorder: none, the one writer only inserts rows that do not exist yet; the keys it takes
// before them (the fence keys, then the thread's lock) come in the cross-family order
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/canvases/records.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {

// Inserts the three records the caller prepared, atomically.
//
// First, before any statement, the records must describe one identity: a project id; a public
// workspace (OstrandeWorkspaceID or WorkspaceID) and no legacy one; MainThreadID and UserID equal
// to the thread's ThreadID and UserID; a thread id and the thread's ProjectID equal to the
// project's; a canvas exactly when the project's Type is not "ad_agent", naming the project, the
// thread and the project's owner. The project and thread ids are neither blank nor padded (no read
// by id would find such rows). Every text of the records is one PostgreSQL can store (no NUL,
// valid UTF-8). Any failure is "invalid gateway project identity". A canvas with
// an empty ID gets a new UUID (kept in the caller's record even when the call fails later).
//
// Then, inside the account-deletion guard of the owner and that workspace, one nested transaction
// takes the thread's write lock (guard on: after the fence locks) and inserts the project (its
// insert hook checks the workspace), the thread and the canvas. Any error (ErrAccountDeleting, the
// hook's workspace-selection errors, a duplicate key, a lost connection) is returned unchanged and
// leaves none of the rows. On success the records carry what the inserts filled.
Status CreateGatewayProjectRecords(const Database& db, const Context& ctx, ProjectPO* project,
                                   ThreadPO* thread, CanvasPO* canvas);

}  // namespace zelnor::database
