// Which resources a project shows: its cover (the newest ready image or video among the current
// versions of resource_versions_v2) and the resources hidden from its resource history.
//
// Hiding only hides: the resource, its versions and its stored objects stay, so canvas nodes that
// name the resource keep working. The hidden set is per project (every member sees the same
// history); the hider is kept for audit only. Neither the project nor the resources are checked
// here, and who may hide is the caller's decision. Database errors are returned unchanged.
//
// Lock order: no fence keys, no project row. The set-up takes a transaction advisory lock on the
// migration's name inside its own script; a hide is one insert whose rows go in in ascending
// resource id, so hides of overlapping resources of one project take the keys of
// project_resource_history_hides in one order (sweeps_test.cpp runs sixteen at once).
//
// sweep atomicity: none, every write sends one statement (the set-up's script is one batch that
// runs as its own transaction on PostgreSQL; a hide is one insert)
// sweep replay: exempt EnsureProjectResourceHistoryTable, a schema set-up with no request key
// (SetUpRunsAgain and EightConnectionsSetUpAtOnce run it again and at once)
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projectcovers/records.h"
#include "zelnor/database/workspace/resources/records.h"

namespace zelnor::database {

// The cover of each project: among its versions "default" with status "ready", media type "image"
// or "video" and an object key, the newest by created_at, ties going to the larger resource id.
// Only ProjectID, ResourceID, VersionID, ThreadID, NASPath, OSSKey, MediaType and Metadata are
// filled. A project without a candidate is absent. One statement for all the ids, bound as one
// parameter however many there are; blank ids and ids PostgreSQL cannot store (a NUL byte, invalid
// UTF-8) name no project, and no statement is sent when none is left.
Result<std::map<std::string, ResourceVersionV2Descriptor>> GetLatestProjectCoverResources(
    const Database& db, const Context& ctx, std::span<const std::string> projectIDs);

// Creates project_resource_history_hides when it does not exist. On PostgreSQL this runs the
// table's migration script as one batch, serialised between processes by a transaction advisory
// lock on the migration's name; on other dialects the record is migrated. Fails with "project
// resource history database is nil" without a handle or session. The script ends its own
// transaction, so a handle bound to a transaction is refused on PostgreSQL (ErrHideTableSetUpInTx
// wrapped), nothing sent.
Status EnsureProjectResourceHistoryTable(const Database* db);

// The resource ids hidden in the project (trimmed id), in no defined order; none and no statement
// for a blank id or one PostgreSQL cannot store.
Result<std::vector<std::string>> ListHiddenProjectResourceIDs(const Database& db,
                                                              const Context& ctx,
                                                              std::string_view projectID);

// sweep idlist: exempt HideProjectResourcesFromHistory, the resource ids are not matched against
// stored rows: each distinct one becomes a hide row of the project, inserted in one statement from
// one array parameter (IDValues)
// Hides the resources (each trimmed; blanks and repeats dropped) in the project (trimmed id;
// "project id is required" when blank) with one multi-row insert that keeps an existing row, its
// hider and its time. No statement when no id is left. A project or resource id PostgreSQL cannot
// store (a NUL byte, invalid UTF-8) fails with ErrProjectResourceHistoryTextNotStorable before
// any statement.
Status HideProjectResourcesFromHistory(const Database& db, const Context& ctx,
                                       std::string_view projectID,
                                       std::span<const std::string> resourceIDs,
                                       int64_t hiddenByUserID);

// The PostgreSQL migration script of project_resource_history_hides, as one batch.
std::string_view ProjectResourceHistoryHidesScript();

}  // namespace zelnor::database
