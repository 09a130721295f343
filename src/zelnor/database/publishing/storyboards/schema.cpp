/*
 * Brings existing storyboard tables up to the current schema and gives older clip versions the
 * storyboard they belong to. The entry points refuse an absent handle, then look at the live
 * database, or rely on IF EXISTS and IF NOT EXISTS, before changing anything, so a run after a
 * failure goes on from what is already there. Columns come before the indexes that name them, and
 * the backfill comes last because it filters on storyboard_id. The backfill collects clip ids
 * without a storyboard, matches them against the clip lists of the tracks, and writes back only
 * matches that point to one storyboard.
 */
#include "zelnor/database/publishing/storyboards/schema.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/storyboards/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// The SQL literals below spell the table and index names out again, so a renamed constant needs
// the same change there. Otherwise the inspection asks for one name while the statement creates
// another.
constexpr std::string_view kStoryboards = "storyboards";
constexpr std::string_view kStoryboardExports = "storyboard_exports";
constexpr std::string_view kStoryboardTracks = "storyboard_tracks";
constexpr std::string_view kResourceVersions = "resource_versions";
constexpr std::string_view kStoryboardClipScopeIndex = "idx_resource_versions_storyboard_clip";
constexpr std::string_view kTrackStoryboardIndex = "idx_storyboard_tracks_storyboard_id";
// The record's lookup index on project_id has the same name as the former unique index.
constexpr std::string_view kProjectIDIndex = "idx_storyboards_project_id";

// Serves both as the LIMIT of the track scan and as the test for its last page, so the two must
// stay the same number.
constexpr int64_t kOwnerScanBatch = 200;

// The null test has to come first, since the session can only be asked whether it is open through
// a valid pointer.
bool absent(const Database* db) { return db == nullptr || !db->DB.IsOpen(); }

Error nilDatabase() { return Error::New("database is nil"); }

// Runs one set-up statement; its failure is wrapped with the step's text.
Status setupStatement(const orm::Session& s, const Context& ctx, std::string_view sql,
                      std::string_view failure) {
  // The affected row count is dropped, as it means nothing for DDL. The cause stays inside the
  // wrapped error: a failure "injected" in the step "add storyboards.document_revision" reads "add
  // storyboards.document_revision: injected" and still matches the original error.
  Result<int64_t> done = s.Exec(ctx, sql);
  if (!done) return Fail(Errorf("%s: %w", failure, done.error()));
  return Ok();
}

// Adds the column with the statement when the table lacks it.
Status addColumnIfMissing(const orm::Session& s, const Context& ctx, std::string_view table,
                          std::string_view column, std::string_view sql, std::string_view failure) {
  // An inspection that fails is returned as it is, without the step's text, and no ALTER is sent
  // on an unknown state.
  Result<bool> has = s.HasColumn(ctx, table, column);
  if (!has) return Fail(has.error());
  if (*has) return Ok();
  return setupStatement(s, ctx, sql, failure);
}

// Whether the table has an index of that name that is unique.
Result<bool> hasUniqueIndex(const orm::Session& s, const Context& ctx, std::string_view table,
                            std::string_view name) {
  Result<std::vector<orm::IndexInfo>> indexes = s.Indexes(ctx, table);
  if (!indexes) return Fail(indexes.error());
  for (const orm::IndexInfo& index : *indexes) {
    // Index names do not repeat within a table, so the first match decides. A plain index of that
    // name and a missing index both answer false, which tells the caller that there is nothing to
    // drop.
    if (index.name == name) return index.unique;
  }
  return false;
}

// The project uniqueness of storyboards: the legacy uniqueness on project_id alone goes, the two
// partial unique indexes come. Stops at the first failure.
Status ensureStoryboardWorkflowNodeIndexes(const orm::Session& s, const Context& ctx) {
  // The constraints go before the index check below, because PostgreSQL refuses DROP INDEX on an
  // index that backs a constraint. Three names are tried since the same uniqueness may exist under
  // any of them; IF EXISTS turns the others into no-ops.
  if (s.Dialect() == orm::kPostgres) {
    if (Status st = setupStatement(
            s, ctx, "ALTER TABLE storyboards DROP CONSTRAINT IF EXISTS unique_project_storyboard",
            "drop legacy storyboards project unique constraint");
        !st) {
      return Fail(st.error());
    }
    if (Status st = setupStatement(
            s, ctx, "ALTER TABLE storyboards DROP CONSTRAINT IF EXISTS uni_storyboards_project_id",
            "drop storyboards project unique constraint");
        !st) {
      return Fail(st.error());
    }
    if (Status st = setupStatement(
            s, ctx, "ALTER TABLE storyboards DROP CONSTRAINT IF EXISTS storyboards_project_id_key",
            "drop storyboards project key constraint");
        !st) {
      return Fail(st.error());
    }
  }
  // Only the former unique index: a plain index of the name is the record's lookup index.
  Result<bool> unique = hasUniqueIndex(s, ctx, kStoryboards, kProjectIDIndex);
  if (!unique) return Fail(Errorf("drop storyboards project unique index: %w", unique.error()));
  // The uniqueness on project_id alone has to be gone before a project can hold several
  // storyboards, one for each workflow node, which is what the two indexes below permit.
  if (*unique) {
    if (Status st = setupStatement(s, ctx, "DROP INDEX IF EXISTS idx_storyboards_project_id",
                                   "drop storyboards project unique index");
        !st) {
      return Fail(st.error());
    }
  }
  // Unique indexes treat NULLs as different from each other, so one index over (project_id,
  // workflow_node_id) would accept any number of NULL rows for a project. This one covers
  // project_id alone for NULL and '' together: with p1/'' stored, p1/NULL is refused as well.
  if (Status st = setupStatement(
          s, ctx,
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_storyboards_project_regular ON storyboards "
          "(project_id) WHERE workflow_node_id IS NULL OR workflow_node_id = ''",
          "create storyboards regular project index");
      !st) {
    return Fail(st.error());
  }
  // The predicate is the exact complement of the regular index's, so each row falls under one of
  // the two. p1/node-a and p1/node-b can coexist, while a second p1/node-a is refused. Changing
  // one predicate without the other would leave rows unguarded or guarded twice.
  return setupStatement(
      s, ctx,
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_storyboards_project_workflow_node_id ON storyboards "
      "(project_id, workflow_node_id) WHERE workflow_node_id IS NOT NULL AND workflow_node_id <> "
      "''",
      "create storyboards workflow node unique index");
}

Status evolveStoryboards(const orm::Session& s, const Context& ctx) {
  Result<bool> exists = s.HasTable(ctx, kStoryboards);
  if (!exists) return Fail(exists.error());
  // A missing table counts as success, so the caller moves on to the next table.
  if (!*exists) return Ok();
  // Must precede the index step, whose predicates and keys name workflow_node_id. The column stays
  // nullable, so existing rows get NULL and count as regular storyboards.
  if (Status st = addColumnIfMissing(s, ctx, kStoryboards, "workflow_node_id",
                                     "ALTER TABLE storyboards ADD COLUMN workflow_node_id text",
                                     "add storyboards.workflow_node_id");
      !st) {
    return Fail(st.error());
  }
  // The default is needed along with NOT NULL: rows already in the table must receive a value when
  // the column is added, here 0.
  if (Status st = addColumnIfMissing(
          s, ctx, kStoryboards, "document_revision",
          "ALTER TABLE storyboards ADD COLUMN document_revision bigint NOT NULL DEFAULT 0",
          "add storyboards.document_revision");
      !st) {
    return Fail(st.error());
  }
  return ensureStoryboardWorkflowNodeIndexes(s, ctx);
}

Status evolveStoryboardExports(const orm::Session& s, const Context& ctx) {
  Result<bool> exists = s.HasTable(ctx, kStoryboardExports);
  if (!exists) return Fail(exists.error());
  // AutoMigrate would create a missing table, so this return is what keeps the step to evolving
  // existing ones.
  if (!*exists) return Ok();
  if (Status st = s.AutoMigrate<StoryboardExportPO>(ctx); !st) {
    return Fail(Errorf("auto migrate storyboard_exports: %w", st.error()));
  }
  return Ok();
}

Status evolveStoryboardTracks(const orm::Session& s, const Context& ctx) {
  Result<bool> exists = s.HasTable(ctx, kStoryboardTracks);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  // Existing tracks become hidden = false, which also satisfies NOT NULL for them.
  return addColumnIfMissing(
      s, ctx, kStoryboardTracks, "hidden",
      "ALTER TABLE storyboard_tracks ADD COLUMN hidden boolean NOT NULL DEFAULT false",
      "add storyboard_tracks.hidden");
}

// Shared by evolveResourceVersions and EnsureResourceVersionStoryboardScope, so both paths lead to
// the same column and index whichever runs first.
constexpr std::string_view kAddStoryboardIDColumn =
    "ALTER TABLE resource_versions ADD COLUMN storyboard_id text";
constexpr std::string_view kCreateStoryboardClipScopeIndex =
    "CREATE INDEX IF NOT EXISTS idx_resource_versions_storyboard_clip ON resource_versions "
    "(storyboard_id, clip_id)";

Status evolveResourceVersions(const orm::Session& s, const Context& ctx) {
  Result<bool> exists = s.HasTable(ctx, kResourceVersions);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  // The index created next has storyboard_id as its leading key, so the column has to exist by
  // then.
  if (Status st = addColumnIfMissing(s, ctx, kResourceVersions, "storyboard_id",
                                     kAddStoryboardIDColumn, "add resource_versions.storyboard_id");
      !st) {
    return Fail(st.error());
  }
  Result<bool> indexed = s.HasIndex(ctx, kResourceVersions, kStoryboardClipScopeIndex);
  if (!indexed) return Fail(indexed.error());
  if (*indexed) return Ok();
  return setupStatement(s, ctx, kCreateStoryboardClipScopeIndex,
                        "create resource_versions storyboard scope index");
}

// Runs the statement when `present` answers false; a failed statement is forgiven when `present`
// answers true afterwards (another process did the same meanwhile).
Status applyWithRecheck(const orm::Session& s, const Context& ctx,
                        const std::function<Result<bool>()>& present, std::string_view sql,
                        std::string_view failure) {
  // `present` is called up to twice and must query the database each time; a remembered answer
  // would defeat the second look.
  Result<bool> has = present();
  if (!has) return Fail(has.error());
  if (*has) return Ok();
  Result<int64_t> done = s.Exec(ctx, sql);
  if (done) return Ok();
  // When the second look fails or still answers false, the error of the statement is reported
  // rather than that of the look, because the statement is what the caller asked for.
  Result<bool> again = present();
  if (again && *again) return Ok();
  return Fail(Errorf("%s: %w", failure, done.error()));
}

// ---- the scope backfill

// The clip ids of one track's clip_info into *ids (replaced): the string "id" of each element,
// trimmed, empty ones left out, repeats kept. Text that is not an array of objects gives none.
void clipIDsFromClipInfo(std::string_view clipInfo, std::vector<std::string>* ids) {
  ids->clear();
  if (TrimSpace(clipInfo).empty()) return;
  // With kLastWins a repeated key inside an object does not reject the text; the last value
  // counts. For example [{"id":" c1 "}, null, {"id":7}, {"id":"c1"}] gives c1 twice: the null and
  // the numeric id are passed over.
  Result<json::Value> doc = json::Parse(clipInfo, json::ReadOptions{json::Duplicates::kLastWins});
  if (!doc || !doc->IsArray()) return;
  for (const json::Value& element : doc->Items()) {
    if (element.IsNull()) continue;
    // One element of another kind voids the whole list, including ids already collected:
    // [{"id":"c1"}, 5] gives none. Null elements are the exception and were skipped above.
    if (!element.IsObject()) {
      ids->clear();
      return;
    }
    const json::Value* id = element.FindFold("id");
    if (id == nullptr || !id->IsString()) continue;
    std::string_view trimmed = TrimSpace(id->AsString());
    if (!trimmed.empty()) ids->emplace_back(trimmed);
  }
}

// The distinct trimmed clip ids of the rows without storyboard.
Result<std::unordered_set<std::string>> unscopedResourceVersionClipIDs(const orm::Session& s,
                                                                       const Context& ctx) {
  // DISTINCT works on the stored text, so "c1" and "c1 " may both arrive; trimming into the set
  // merges them. The same trimming is applied to the ids from clip_info, which makes the two sides
  // comparable.
  std::vector<std::string> raw;
  Status st = s.Scan(ctx, &raw,
                     "SELECT DISTINCT clip_id FROM resource_versions WHERE (storyboard_id IS NULL "
                     "OR storyboard_id = '') AND clip_id <> ''");
  if (!st) {
    return Fail(Errorf("list resource_versions rows without a storyboard anchor: %w", st.error()));
  }
  std::unordered_set<std::string> pending;
  for (const std::string& id : raw) {
    std::string_view trimmed = TrimSpace(id);
    if (!trimmed.empty()) pending.emplace(trimmed);
  }
  return pending;
}

// The storyboard of each pending clip id that tracks of exactly one storyboard hold.
Result<std::map<std::string, std::string>> resolveClipStoryboardOwners(
    const orm::Session& s, const Context& ctx, const std::unordered_set<std::string>& pending) {
  // A pending clip is in one of three states: in neither container (not seen yet), in owners (one
  // storyboard so far), or in ambiguous (two or more). It moves forward only, and never sits in
  // both containers.
  std::map<std::string, std::string> owners;
  std::unordered_set<std::string> ambiguous;
  std::vector<std::string> clips;
  std::string after;
  for (;;) {
    // The rows are read in place (a batch holds up to 200 whole clip lists).
    Result<orm::ResultSet> rows =
        s.Query(ctx,
                "SELECT id, storyboard_id, clip_info FROM storyboard_tracks WHERE clip_info IS NOT "
                "NULL AND id > ? ORDER BY id LIMIT ?",
                after, kOwnerScanBatch);
    // Pages by key instead of OFFSET, so each query starts right after the last id read. A failure
    // in any page discards the owners found so far, because a later page could still have made one
    // of them ambiguous.
    if (!rows) {
      return Fail(Errorf("scan storyboard_tracks.clip_info for clip owners: %w", rows.error()));
    }
    for (size_t r = 0; r < rows->size(); ++r) {
      const std::string& storyboard = rows->At(r, 1).text();
      if (TrimSpace(storyboard).empty()) continue;
      clipIDsFromClipInfo(rows->At(r, 2).text(), &clips);
      for (std::string& clip : clips) {
        // Ambiguity is final. Without the second test a clip seen in storyboards A, B and then A
        // again would be entered anew and wrongly given to A.
        if (!pending.contains(clip) || ambiguous.contains(clip)) continue;
        auto known = owners.find(clip);
        // The same storyboard seen again is no conflict, so a clip repeated in one list or on two
        // tracks of one storyboard keeps its owner.
        if (known != owners.end() && known->second != storyboard) {
          owners.erase(known);
          ambiguous.insert(std::move(clip));
          continue;
        }
        owners[std::move(clip)] = storyboard;
      }
    }
    // A short page is the last one: 450 tracks are read as 200, 200 and 50, while 400 need a
    // third, empty page. Leaving here also guarantees that the row at size() - 1 below exists.
    if (rows->size() < static_cast<size_t>(kOwnerScanBatch)) break;
    after = rows->At(rows->size() - 1, 0).text();
  }
  return owners;
}

Status backfillResourceVersionStoryboardScope(const orm::Session& s, const Context& ctx) {
  Result<std::unordered_set<std::string>> pending = unscopedResourceVersionClipIDs(s, ctx);
  if (!pending) return Fail(pending.error());
  // Once no row is unscoped, later runs end after this one query and do not scan the tracks.
  if (pending->empty()) return Ok();
  Result<bool> tracks = s.HasTable(ctx, kStoryboardTracks);
  if (!tracks) return Fail(tracks.error());
  if (!*tracks) return Ok();
  Result<std::map<std::string, std::string>> owners = resolveClipStoryboardOwners(s, ctx, *pending);
  if (!owners) return Fail(owners.error());
  // Turns clip to storyboard into storyboard to clips, so one UPDATE covers all clips of a
  // storyboard. The ordered maps make the order of the updates the same for the same data.
  std::map<std::string, std::vector<std::string>> byStoryboard;
  for (const auto& [clip, storyboard] : *owners) byStoryboard[storyboard].push_back(clip);
  for (const auto& [storyboard, clips] : byStoryboard) {
    Result<int64_t> done = s.Exec(ctx,
                                  "UPDATE resource_versions SET storyboard_id = ? WHERE ? AND "
                                  "(storyboard_id IS NULL OR storyboard_id = '')",
                                  storyboard, IDIn(s, "clip_id", clips));
    if (!done) {
      return Fail(Errorf("backfill resource_versions.storyboard_id for storyboard %s: %w",
                         storyboard, done.error()));
    }
  }
  return Ok();
}

}  // namespace

Status EnsureStoryboardTables(const Database* db) {
  if (absent(db)) return nilDatabase();
  const Context ctx = Context::Background();
  const orm::Session& s = db->DB;
  // The four tables are independent except for this order: a failure in one keeps the later ones
  // from being tried, and the next run starts from the top again.
  if (Status st = evolveStoryboards(s, ctx); !st) return Fail(st.error());
  if (Status st = evolveStoryboardExports(s, ctx); !st) return Fail(st.error());
  if (Status st = evolveStoryboardTracks(s, ctx); !st) return Fail(st.error());
  return evolveResourceVersions(s, ctx);
}

Status EnsureStoryboardTrackStoryboardIndex(const Database* db) {
  if (absent(db)) return nilDatabase();
  const Context ctx = Context::Background();
  const orm::Session& s = db->DB;
  Result<bool> exists = s.HasTable(ctx, kStoryboardTracks);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  return applyWithRecheck(
      s, ctx, [&] { return s.HasIndex(ctx, kStoryboardTracks, kTrackStoryboardIndex); },
      "CREATE INDEX IF NOT EXISTS idx_storyboard_tracks_storyboard_id ON storyboard_tracks "
      "(storyboard_id)",
      "create storyboard_tracks storyboard lookup index");
}

Status EnsureResourceVersionStoryboardScope(const Database* db, const Context& ctx) {
  if (absent(db)) return nilDatabase();
  const Context schemaCtx = Context::Background();
  const orm::Session& s = db->DB;
  Result<bool> exists = s.HasTable(schemaCtx, kResourceVersions);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    // The table and its indexes in one transaction: a creation cut short between them would
    // leave a table that the next set-up finds and never completes.
    Status created = s.Transaction(schemaCtx, [&](orm::Session& tx) -> Status {
      return tx.AutoMigrate<ResourceVersionPO>(schemaCtx);
    });
    if (!created) return Fail(Errorf("create resource_versions: %w", created.error()));
    return Ok();
  }
  if (Status st = applyWithRecheck(
          s, schemaCtx, [&] { return s.HasColumn(schemaCtx, kResourceVersions, "storyboard_id"); },
          kAddStoryboardIDColumn, "add resource_versions.storyboard_id");
      !st) {
    return Fail(st.error());
  }
  if (Status st = applyWithRecheck(
          s, schemaCtx,
          [&] { return s.HasIndex(schemaCtx, kResourceVersions, kStoryboardClipScopeIndex); },
          kCreateStoryboardClipScopeIndex, "create resource_versions storyboard scope index");
      !st) {
    return Fail(st.error());
  }
  // Only this part follows the caller's ctx, so a cancelled call can stop the backfill while the
  // column and the index are already in place.
  return backfillResourceVersionStoryboardScope(s, ctx);
}

}  // namespace zelnor::database
