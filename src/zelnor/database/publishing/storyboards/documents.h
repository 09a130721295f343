// The storyboard document: storyboards of a project and of its workflow nodes, head writes under
// the document revision (with a compare-and-set on it), the list of resources placed on a
// storyboard, its tracks and clips, and the keyset scan of storyboards that still hold tracks.
//
// Document revision: the writes marked "bumps" add 1 to document_revision inside their UPDATE
// ("document_revision + 1"), so concurrent writers never lose an increment; the caller's record is
// not refreshed with the new value.
//
// Some operations run on Context::Background() and not on the caller's context (cancelling it does
// not stop them); each says so. Store errors pass through unchanged; "not found" is
// orm::ErrRecordNotFound. No operation here writes tracks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/column_types.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/records.h"

namespace zelnor::database {

// The head fields UpdateStoryboardDocument writes.
struct StoryboardDocumentUpdate {
  std::optional<std::string> Title;        // absent: kept
  std::optional<int32_t> FPS;              // absent: kept
  std::optional<std::string> AspectRatio;  // absent: kept
  double Duration = 0;                     // always written
  StringSlice ResourceIDList;              // always written; absent as []
  Time UpdatedAt;                          // always written
};

// A clip found in a storyboard and the track that holds it.
struct FindClipInStoryboardResult {
  StoryboardClip Clip;
  StoryboardTrackPO Track;
};

// Inserts the storyboard, with a new UUID as id when it has none (written into *storyboard). A
// second regular storyboard of a project, or a second one for the same project and workflow node,
// fails with the unique violation as the database reports it. Runs without the caller's context.
Status CreateStoryboard(const Database& db, const Context& ctx, StoryboardPO* storyboard);

// The storyboard with that id. Runs without the caller's context.
Result<StoryboardPO> GetStoryboard(const Database& db, const Context& ctx, std::string_view id);
// The project's regular storyboard (workflow node id NULL or ''): the newest by created_at, ties
// to the smallest id. Runs without the caller's context.
Result<StoryboardPO> GetStoryboardByProjectID(const Database& db, const Context& ctx,
                                              std::string_view projectID);
// Every regular storyboard of the project, newest created_at first. Runs without the caller's
// context.
Result<std::vector<StoryboardPO>> GetStoryboardsByProjectID(const Database& db, const Context& ctx,
                                                            std::string_view projectID);
// Every storyboard of the (trimmed) project, regular and per workflow node, newest created_at
// first; a blank project id gives none without a statement. Runs with ctx.
Result<std::vector<StoryboardPO>> GetAllStoryboardsByProjectID(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view projectID);
// The storyboard with exactly this project id and workflow node id ('' finds '' and not NULL).
// Runs without the caller's context.
Result<StoryboardPO> GetStoryboardByWorkflowNodeID(const Database& db, const Context& ctx,
                                                   std::string_view projectID,
                                                   std::string_view workflowNodeID);

// In one transaction on ctx: writes every column of the record by its id except
// document_revision, with updated_at now (a record whose id matches no row is inserted), then
// bumps the revision with a column-only write. The record must carry its id
// (orm::ErrMissingWhereClause otherwise, nothing sent).
Status UpdateStoryboard(const Database& db, const Context& ctx, StoryboardPO* storyboard);
// Sets updated_at to `at` and bumps. An unknown id changes nothing and succeeds. Runs with ctx.
Status TouchStoryboard(const Database& db, const Context& ctx, std::string_view id, Time at);
// Writes duration, resource_id_list and updated_at, the title, fps and aspect ratio the update
// gives, and bumps, in one UPDATE; with an expected revision only while the stored revision equals
// it. True when a row changed; false without error for an unknown id or another revision. Runs
// with ctx.
Result<bool> UpdateStoryboardDocument(const Database& db, const Context& ctx, std::string_view id,
                                      const StoryboardDocumentUpdate& update,
                                      std::optional<int64_t> expectedRevision);
// Sets aspect_ratio, updated_at to `at`, and bumps. An unknown id changes nothing and succeeds.
// Runs with ctx.
Status UpdateStoryboardAspectRatio(const Database& db, const Context& ctx, std::string_view id,
                                   std::string_view aspectRatio, Time at);
// Column-only write of duration: updated_at and the revision stay. Not found when no row has the
// id. Runs with ctx.
Status UpdateStoryboardDuration(const Database& db, const Context& ctx, std::string_view id,
                                double duration);

// sweep idlist: exempt AddResourceIDsToStoryboard, edits the storyboard's JSON list of resource ids
// in memory (one read, one write of the row); the ids are never matched by a statement
// sweep idlist: exempt RemoveResourceIDsFromStoryboard, edits the storyboard's JSON list of
// resource ids in memory (one read, one write of the row); the ids are never matched by a statement
// The resource list edits: each is one transaction that locks the storyboard row (FOR UPDATE)
// from its read to its commit, so edits of one storyboard apply one after the other; updated_at
// comes from the session's clock. Not found for an unknown id. They run without the caller's
// context. A head write that replaces the list (UpdateStoryboardDocument, UpdateStoryboard)
// replaces what an edit stored before it.
//
// Appends the id (an empty one too) unless the list holds it; bumps only when it appends.
Status AddResourceIDToStoryboard(const Database& db, const Context& ctx, std::string_view id,
                                 std::string_view resourceID);
// Appends each id that is not empty and not yet in the list (as it grows), in order; always
// writes and bumps. An empty list sends nothing.
Status AddResourceIDsToStoryboard(const Database& db, const Context& ctx, std::string_view id,
                                  std::span<const std::string> resourceIDs);
// Removes every occurrence of each id; always writes (an array, [] when empty) and bumps. An
// empty list sends nothing.
Status RemoveResourceIDsFromStoryboard(const Database& db, const Context& ctx, std::string_view id,
                                       std::span<const std::string> resourceIDs);

// The storyboard's tracks by track_order ascending. Runs without the caller's context.
Result<std::vector<StoryboardTrackPO>> GetTracksByStoryboardID(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view storyboardID);
// The track with that id. Runs without the caller's context.
Result<StoryboardTrackPO> GetTrackByID(const Database& db, const Context& ctx,
                                       std::string_view trackID);
// The clips of the track: none for an empty clip_info, a null element as an absent entry in its
// place; a clip_info that does not decode returns the decoding error. Runs without the caller's
// context.
Result<std::vector<std::optional<StoryboardClip>>> GetClipsFromTrack(const Database& db,
                                                                     const Context& ctx,
                                                                     std::string_view trackID);
// The first clip with exactly this id, walking the tracks by track_order and each track's clips
// in order; tracks whose clip_info is empty or does not decode are skipped. Not found when none.
// Runs without the caller's context.
Result<FindClipInStoryboardResult> FindClipInStoryboard(const Database& db, const Context& ctx,
                                                        std::string_view storyboardID,
                                                        std::string_view clipID);

// A page of the ids of storyboards that hold at least one track, in id order after the (trimmed)
// id `after` ('' from the start); with `since`, only those whose row or one of whose tracks has
// updated_at at or after it. The limit must be 1 to 100 ("limit must be between 1 and 100", no
// statement); "database is nil" without a session; a failed query is "list Legacy Video Editor
// migration candidates: %w". Runs with ctx.
Result<std::vector<std::string>> ListLegacyVideoEditorStoryboardIDs(const Database& db,
                                                                    const Context& ctx,
                                                                    std::string_view after,
                                                                    std::optional<Time> since,
                                                                    int limit);

}  // namespace zelnor::database
