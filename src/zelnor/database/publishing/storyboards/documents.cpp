/*
 * Reads and writes storyboard rows, their resource lists and the tracks that hold their clips.
 * Writes that change the document raise document_revision inside the UPDATE itself, which lets
 * UpdateStoryboardDocument refuse a caller holding an older revision. Resource list edits go
 * through one helper that locks the row, because the list is read, changed in memory and written
 * back whole. Functions whose Context parameter has no name run on Context::Background(), so
 * cancelling the caller's context does not stop them; most of the others hand the caller's context
 * to the session.
 */
#include "zelnor/database/publishing/storyboards/documents.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/publishing/storyboards/records_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// Evaluated by the database against the current row, so two writers that both saw revision 4 still
// end at 6, not both at 5. The object is allocated once and never freed, so it stays usable while
// other statics are destroyed at exit.
const orm::Expr& revisionBump() {
  static const orm::Expr& bump = *new orm::Expr("document_revision + 1");
  return bump;
}

// The project's storyboards that are not tied to a workflow node. Both NULL and the empty string
// count as "no node", so both have to be tested.
orm::Query<StoryboardPO> regularStoryboards(const orm::Session& s, std::string_view projectID) {
  return s.Model<StoryboardPO>().Where(
      "project_id = ? AND (workflow_node_id IS NULL OR workflow_node_id = '')", projectID);
}

// One UPDATE of the columns on the storyboard; rows affected.
Result<int64_t> updateStoryboardColumns(const orm::Session& s, const Context& ctx,
                                        std::string_view id, const orm::ColumnMap& columns) {
  // Zero rows is not an error at this level; the callers decide whether a missing storyboard
  // matters.
  return s.Model<StoryboardPO>().Where("id = ?", id).UpdateColumns(ctx, columns);
}

// Locks the storyboard row, lets `edit` change its list (false: nothing to write), and writes the
// list with updated_at from the session's clock and the revision bump; one transaction on
// Context::Background().
Status editResourceList(const Database& db, std::string_view id,
                        const std::function<bool(std::vector<std::string>&)>& edit) {
  const Context ctx = Context::Background();
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    StoryboardPO row;
    // The lock makes a second editor wait until the first has committed, so it reads a list that
    // already holds the first one's change. Without it both would start from the same list and the
    // later write would drop the earlier addition.
    if (Status st = tx.Model<StoryboardPO>().Where("id = ?", id).ForUpdate().First(ctx, &row);
        !st) {
      return Fail(st.error());
    }
    // A row with no stored list is edited as an empty one.
    std::vector<std::string> list = row.ResourceIDList.items.value_or(std::vector<std::string>{});
    // Ending here leaves updated_at and the revision as they were, so an edit without effect does
    // not look like a new document version.
    if (!edit(list)) return Ok();
    Result<int64_t> n =
        updateStoryboardColumns(tx, ctx, id,
                                orm::ColumnMap{{"resource_id_list", StringSlice(std::move(list))},
                                               {"updated_at", tx.Now()},
                                               {"document_revision", revisionBump()}});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

bool holds(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The clips of a track's clip_info: none when empty, null elements kept as absent entries.
Result<std::vector<std::optional<StoryboardClip>>> decodeStoryboardTrackClips(
    const StoryboardTrackPO& track) {
  std::vector<std::optional<StoryboardClip>> clips;
  if (track.ClipInfo.empty()) return clips;
  // A decoding error goes back to the caller, because the two users differ: GetClipsFromTrack
  // reports it and FindClipInStoryboard moves on to the next track.
  if (Status st = json::Unmarshal(track.ClipInfo.text, &clips); !st) return Fail(st.error());
  return clips;
}

}  // namespace

// ---- storyboards

Status CreateStoryboard(const Database& db, const Context&, StoryboardPO* storyboard) {
  // The texts are checked first, so a refused record is neither given an id nor sent.
  ZELNOR_RETURN_IF_ERROR(checkStoryboardRecordTexts(StoryboardPO::OrmSchema(), storyboard));
  // The generated id is stored in the caller's record, which is how the caller learns it; an id
  // that is already set is kept.
  if (storyboard->ID.empty()) storyboard->ID = NewUUIDv4();
  return db.DB.Create(Context::Background(), storyboard);
}

Result<StoryboardPO> GetStoryboard(const Database& db, const Context&, std::string_view id) {
  StoryboardPO row;
  Status st = db.DB.Model<StoryboardPO>().Where("id = ?", id).First(Context::Background(), &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<StoryboardPO> GetStoryboardByProjectID(const Database& db, const Context&,
                                              std::string_view projectID) {
  StoryboardPO row;
  // Several regular storyboards may exist in a project; the newest by created_at is the one
  // returned.
  Status st = regularStoryboards(db.DB, projectID)
                  .Order("created_at DESC")
                  .First(Context::Background(), &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<std::vector<StoryboardPO>> GetStoryboardsByProjectID(const Database& db, const Context&,
                                                            std::string_view projectID) {
  std::vector<StoryboardPO> rows;
  Status st = regularStoryboards(db.DB, projectID)
                  .Order("created_at DESC")
                  .Find(Context::Background(), &rows);
  if (!st) return Fail(st.error());
  return rows;
}

Result<std::vector<StoryboardPO>> GetAllStoryboardsByProjectID(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view projectID) {
  // Unlike the two lookups above, this one includes storyboards tied to a workflow node, trims the
  // project id and honours the caller's context. A blank project gives an empty list without a
  // query.
  std::string_view project = TrimSpace(projectID);
  if (project.empty()) return std::vector<StoryboardPO>();
  return db.DB.Model<StoryboardPO>()
      .Where("project_id = ?", project)
      .Order("created_at DESC")
      .All(ctx);
}

Result<StoryboardPO> GetStoryboardByWorkflowNodeID(const Database& db, const Context&,
                                                   std::string_view projectID,
                                                   std::string_view workflowNodeID) {
  StoryboardPO row;
  Status st = db.DB.Model<StoryboardPO>()
                  .Where("project_id = ? AND workflow_node_id = ?", projectID, workflowNodeID)
                  .First(Context::Background(), &row);
  if (!st) return Fail(st.error());
  return row;
}

// ---- head writes

Status UpdateStoryboard(const Database& db, const Context& ctx, StoryboardPO* storyboard) {
  // An empty id would match no row in the UPDATE and fall through to the insert branch below, so
  // it is refused up front.
  if (storyboard->ID.empty()) return Fail(orm::ErrMissingWhereClause);
  ZELNOR_RETURN_IF_ERROR(checkStoryboardRecordTexts(StoryboardPO::OrmSchema(), storyboard));
  // The column write, the possible insert and the revision bump commit together or not at all.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Set on the caller's record before the loop, because the loop binds updated_at from that
    // record like the other columns.
    storyboard->UpdatedAt = tx.Now();
    orm::ColumnMap columns;
    for (const orm::FieldDef& f : StoryboardPO::OrmSchema().fields()) {
      // The remaining stored columns are all overwritten, empty values included, so the caller
      // must pass a complete record and not a patch. The revision is left out because the record
      // may carry an old number, which would turn the stored one back.
      if (!f.stored || f.primary_key || f.column == "document_revision") continue;
      columns.Set(f.column, f.access->Bind(storyboard));
    }
    Result<int64_t> n = updateStoryboardColumns(tx, ctx, storyboard->ID, columns);
    if (!n) return Fail(n.error());
    // Postgres counts matched rows even when their values do not change, so zero means that the
    // storyboard does not exist yet and has to be inserted.
    if (*n == 0) {
      // A copy, so that clearing the revision for the insert does not alter the caller's record.
      StoryboardPO inserted = *storyboard;
      inserted.DocumentRevision = 0;  // left to the column default
      if (Status st = tx.Create(ctx, &inserted); !st) return Fail(st.error());
    }
    // Runs after either branch. An existing row at revision 4 is still at 4 after the column write
    // and becomes 5 here; a new row moves one past the column default. The caller's record does
    // not receive the new number.
    Result<int64_t> bumped =
        updateStoryboardColumns(tx, ctx, storyboard->ID, {{"document_revision", revisionBump()}});
    if (!bumped) return Fail(bumped.error());
    return Ok();
  });
}

Status TouchStoryboard(const Database& db, const Context& ctx, std::string_view id, Time at) {
  // The row count is not looked at, so touching an unknown storyboard succeeds without changing
  // anything.
  Result<int64_t> n = updateStoryboardColumns(
      db.DB, ctx, id, {{"updated_at", at}, {"document_revision", revisionBump()}});
  if (!n) return Fail(n.error());
  return Ok();
}

Result<bool> UpdateStoryboardDocument(const Database& db, const Context& ctx, std::string_view id,
                                      const StoryboardDocumentUpdate& update,
                                      std::optional<int64_t> expectedRevision) {
  // An absent title or aspect ratio is checked as an empty text; absence itself is handled further
  // down, where the column is simply not set.
  ZELNOR_RETURN_IF_ERROR(
      checkStoryboardTexts({update.Title.value_or(""), update.AspectRatio.value_or("")}));
  if (update.ResourceIDList.items) {
    for (const std::string& resource : *update.ResourceIDList.items) {
      ZELNOR_RETURN_IF_ERROR(checkStoryboardTexts({resource}));
    }
  }
  // These columns are written on every call, while title, fps and aspect ratio are added only when
  // present. A caller that wants to keep the current duration or resource list must therefore pass
  // it again.
  orm::ColumnMap columns{{"duration", update.Duration},
                         {"resource_id_list", update.ResourceIDList},
                         {"updated_at", update.UpdatedAt},
                         {"document_revision", revisionBump()}};
  if (update.Title) columns.Set("title", *update.Title);
  if (update.FPS) columns.Set("fps", *update.FPS);
  if (update.AspectRatio) columns.Set("aspect_ratio", *update.AspectRatio);
  orm::Query<StoryboardPO> row = db.DB.Model<StoryboardPO>().Where("id = ?", id);
  // Test and write are one statement, so no other writer can slip in between. With revision 4
  // stored, a caller expecting 4 writes and leaves 5; a second caller still expecting 4 then
  // matches no row.
  if (expectedRevision) row.Where("document_revision = ?", *expectedRevision);
  Result<int64_t> n = row.UpdateColumns(ctx, columns);
  if (!n) return Fail(n.error());
  // With an expected revision, false means either that the storyboard is unknown or that its
  // revision has moved on, and the two are not told apart. Without one it means only that the id
  // is unknown.
  return *n > 0;
}

Status UpdateStoryboardAspectRatio(const Database& db, const Context& ctx, std::string_view id,
                                   std::string_view aspectRatio, Time at) {
  Result<int64_t> n = updateStoryboardColumns(
      db.DB, ctx, id,
      {{"aspect_ratio", aspectRatio}, {"updated_at", at}, {"document_revision", revisionBump()}});
  if (!n) return Fail(n.error());
  return Ok();
}

Status UpdateStoryboardDuration(const Database& db, const Context& ctx, std::string_view id,
                                double duration) {
  // Sends the duration alone, without a revision bump, so a revision held by another caller stays
  // valid for UpdateStoryboardDocument. In contrast to the touch and aspect ratio writes, an
  // unknown id is an error here.
  Result<int64_t> n = updateStoryboardColumns(db.DB, ctx, id, {{"duration", duration}});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(orm::ErrRecordNotFound);
  return Ok();
}

// ---- the resource list

Status AddResourceIDToStoryboard(const Database& db, const Context&, std::string_view id,
                                 std::string_view resourceID) {
  return editResourceList(db, id, [&](std::vector<std::string>& list) {
    // An id already in the list makes this a no-op that keeps the revision.
    if (holds(list, resourceID)) return false;
    list.emplace_back(resourceID);
    return true;
  });
}

Status AddResourceIDsToStoryboard(const Database& db, const Context&, std::string_view id,
                                  std::span<const std::string> resourceIDs) {
  // Returns before the row is looked up, so an empty request succeeds even for an unknown
  // storyboard.
  if (resourceIDs.empty()) return Ok();
  return editResourceList(db, id, [&](std::vector<std::string>& list) {
    for (const std::string& add : resourceIDs) {
      // The check runs against the growing list, so repeats within the request are added once: [a]
      // with b, an empty id, b and a becomes [a, b].
      if (!add.empty() && !holds(list, add)) list.push_back(add);
    }
    // Reports a change even if nothing was added, so unlike the single-id version this one moves
    // updated_at and the revision on each request that is not empty.
    return true;
  });
}

Status RemoveResourceIDsFromStoryboard(const Database& db, const Context&, std::string_view id,
                                       std::span<const std::string> resourceIDs) {
  if (resourceIDs.empty()) return Ok();
  return editResourceList(db, id, [&](std::vector<std::string>& list) {
    // Removes every occurrence, not just the first: [a, b, a] without a becomes [b]. Ids that are
    // not in the list are ignored.
    std::erase_if(list, [&](const std::string& entry) {
      return std::find(resourceIDs.begin(), resourceIDs.end(), entry) != resourceIDs.end();
    });
    // The row is written and its revision raised even when no entry matched.
    return true;
  });
}

// ---- tracks and clips

Result<std::vector<StoryboardTrackPO>> GetTracksByStoryboardID(const Database& db, const Context&,
                                                               std::string_view storyboardID) {
  std::vector<StoryboardTrackPO> rows;
  Status st = db.DB.Model<StoryboardTrackPO>()
                  .Where("storyboard_id = ?", storyboardID)
                  .Order("track_order ASC")
                  .Find(Context::Background(), &rows);
  if (!st) return Fail(st.error());
  return rows;
}

Result<StoryboardTrackPO> GetTrackByID(const Database& db, const Context&,
                                       std::string_view trackID) {
  StoryboardTrackPO row;
  Status st =
      db.DB.Model<StoryboardTrackPO>().Where("id = ?", trackID).First(Context::Background(), &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<std::vector<std::optional<StoryboardClip>>> GetClipsFromTrack(const Database& db,
                                                                     const Context& ctx,
                                                                     std::string_view trackID) {
  Result<StoryboardTrackPO> track = GetTrackByID(db, ctx, trackID);
  if (!track) return Fail(track.error());
  return decodeStoryboardTrackClips(*track);
}

Result<FindClipInStoryboardResult> FindClipInStoryboard(const Database& db, const Context& ctx,
                                                        std::string_view storyboardID,
                                                        std::string_view clipID) {
  Result<std::vector<StoryboardTrackPO>> tracks = GetTracksByStoryboardID(db, ctx, storyboardID);
  if (!tracks) return Fail(tracks.error());
  // Tracks come in track_order, so if a clip id occurs on two tracks the one with the lower order
  // is returned.
  for (StoryboardTrackPO& track : *tracks) {
    Result<std::vector<std::optional<StoryboardClip>>> clips = decodeStoryboardTrackClips(track);
    if (!clips) continue;  // a clip list that does not decode is skipped
    for (std::optional<StoryboardClip>& clip : *clips) {
      // Null entries in the clip list are decoded as absent, so presence has to be tested before
      // the id is read.
      if (clip && clip->ID == clipID) {
        // Clip and track are moved out of the local lists, which is fine because the search ends
        // with this return.
        return FindClipInStoryboardResult{std::move(*clip), std::move(track)};
      }
    }
  }
  // Also the answer when the clip sits only in a list that could not be decoded.
  return Fail(orm::ErrRecordNotFound);
}

Result<std::vector<std::string>> ListLegacyVideoEditorStoryboardIDs(const Database& db,
                                                                    const Context& ctx,
                                                                    std::string_view after,
                                                                    std::optional<Time> since,
                                                                    int limit) {
  if (!db.DB.IsOpen()) return Fail(Error::New("database is nil"));
  // Both ends are allowed: 1 and 100 pass, 0 and 101 are refused before any query.
  if (limit < 1 || limit > 100) return Fail(Error::New("limit must be between 1 and 100"));
  // The cursor bounds the tracks as well: a merge of the two id orders then starts at the cursor
  // instead of reading every track before it.
  const std::string_view cursor = TrimSpace(after);
  // The cursor is exclusive, so a caller pages by passing the last id it received. For ids a, b
  // and c with a limit of 2, the first page is a, b and the next one, after b, is c. Storyboards
  // without a track are left out by the EXISTS test.
  orm::Query<void> q =
      db.DB.Table("storyboards AS s")
          .Select("s.id")
          .Where("s.id > ?", cursor)
          .Where(
              "EXISTS (SELECT 1 FROM storyboard_tracks AS st WHERE st.storyboard_id = s.id AND "
              "st.storyboard_id > ?)",
              cursor);
  // A storyboard also qualifies when only one of its tracks changed, since a track can have a
  // later updated_at than its storyboard. The bound is inclusive.
  if (since) {
    q.Where(
        "s.updated_at >= ? OR EXISTS (SELECT 1 FROM storyboard_tracks AS st WHERE "
        "st.storyboard_id = s.id AND st.updated_at >= ?)",
        *since, *since);
  }
  std::vector<std::string> ids;
  // The ascending id order is what makes the last id of a page a valid cursor for the next;
  // another order would skip or repeat rows.
  Status st = q.Order("s.id ASC").Limit(limit).Scan(ctx, &ids);
  if (!st) return Fail(Errorf("list Legacy Video Editor migration candidates: %w", st.error()));
  return ids;
}

}  // namespace zelnor::database
