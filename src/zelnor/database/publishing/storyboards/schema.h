// Schema set-up of the storyboard tables: bringing older tables into the current shape, and the
// storyboard scope of clip resource versions with its backfill. The tables themselves are created
// from their records by the host's migration; only EnsureResourceVersionStoryboardScope creates
// one (resource_versions, when missing).
//
// sweep replay: exempt EnsureStoryboardTables, a schema set-up (no key, no stored row to replay)
// sweep replay: exempt EnsureStoryboardTrackStoryboardIndex, a schema step (no key, no stored row)
// sweep replay: exempt EnsureResourceVersionStoryboardScope, a schema step and backfill (no key,
// no stored row to replay; running it again is tested)
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Evolves the existing storyboard tables, each step only on a table that exists (a missing table
// is skipped and the later steps still run); creates no table. Runs without a context
// (Context::Background()). In order:
//   storyboards: adds workflow_node_id and document_revision (bigint, not null, default 0) when
//   missing, then drops the legacy uniqueness on project_id alone and makes the two partial unique
//   indexes idx_storyboards_project_regular (project_id where the node id is NULL or '') and
//   idx_storyboards_project_workflow_node_id (project_id, workflow_node_id where it is neither);
//   storyboard_exports: the migration of StoryboardExportPO;
//   storyboard_tracks: adds hidden when missing;
//   resource_versions: adds storyboard_id and the index idx_resource_versions_storyboard_clip.
// The legacy constraints are dropped on PostgreSQL only. An index idx_storyboards_project_id is
// dropped only when it is unique: that is also the name of the record's own lookup index on
// project_id, which stays. Each step is a statement of its own; a failure is returned wrapped
// with the step's text and leaves the earlier steps applied. "database is nil" without a handle
// or session.
Status EnsureStoryboardTables(const Database* db);

// Creates idx_storyboard_tracks_storyboard_id on an existing storyboard_tracks that lacks it; when
// the creation fails but the index exists after all (another process made it), succeeds. Runs
// without a context. "database is nil" without a handle or session.
Status EnsureStoryboardTrackStoryboardIndex(const Database* db);

// Brings resource_versions into its current shape and gives unscoped rows (storyboard_id NULL or
// '') the storyboard that holds their clip, where exactly one storyboard does. A missing table is
// created from ResourceVersionPO with its indexes in one transaction and nothing else happens;
// otherwise a missing storyboard_id column and idx_resource_versions_storyboard_clip are added
// (each re-checked after a failure, so a concurrent set-up does not fail). The schema steps run
// without the context; the backfill's reads and updates run with ctx. The backfill reads
// storyboard_tracks 200 rows at a time in key order, decoding only each clip's "id", leaves clip
// ids held by two storyboards unscoped, skips clip_info that does not decode, and updates at most
// 500 clip ids per statement, each guarded by an empty storyboard_id so that a row scoped meanwhile
// is kept. Nothing runs in a transaction: a failure keeps the updates made and the next run
// continues. "database is nil" without a handle or session.
Status EnsureResourceVersionStoryboardScope(const Database* db, const Context& ctx);

}  // namespace zelnor::database
