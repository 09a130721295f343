/*
 * Reads and inserts receipts keyed by source key, and brings their table into the shape that the
 * insert needs. At start-up the ensure step evolves the table if automatic migration is on, then
 * validates it in either case. Evolving and validating share one search for unique indexes on
 * artifact_id, so what the first removes is what the second would report. The functions keep no
 * state between calls beyond the table itself.
 */
#include "zelnor/database/publishing/videoeditor/artifacts.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/publishing/videoeditor/artifacts_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Drops the id unique indexes (see artifacts_internal.h): on PostgreSQL the constraint of that name
// first (which owns its index), then the index when it still exists.
Status dropVideoEditorUnderstandingArtifactIDUniqueIndexes(const Database* db);

namespace {

constexpr std::string_view kArtifactTable = "video_editor_understanding_artifacts";

Error artifactDatabaseIsNil() { return Errorf("database is nil"); }

bool artifactHandleAbsent(const Database* db) { return db == nullptr || !db->DB.IsOpen(); }

// Catalogue names are trimmed and lower-cased to match the lower-case names they are compared
// with.
std::string artifactColumnKey(std::string_view name) {
  return ToLower(std::string(TrimSpace(name)));
}

// The column as the validation sees it.
struct ArtifactColumnShape {
  // While this is false, nullable carries no information and must not be relied on.
  bool nullableKnown = false;
  bool nullable = false;
  bool hasDefault = false;
};

// Go's %q of a name.
std::string artifactQuoted(std::string_view name) { return Sprintf("%q", std::string(name)); }

}  // namespace

const Error& ErrVideoEditorArtifactInvalidText() {
  // The object is created once and never destroyed, so its identity stays the same for comparisons
  // and it remains usable during static destruction.
  static const Error& err = *new Error(
      Error::New("Video Editor understanding artifact text must be valid UTF-8 without NUL bytes"));
  return err;
}

Result<VideoEditorUnderstandingArtifactPO> GetVideoEditorUnderstandingArtifact(
    const Database& db, const Context& ctx, std::string_view sourceKey) {
  std::string_view key = TrimSpace(sourceKey);
  if (key.empty()) return Fail(orm::ErrRecordNotFound);
  VideoEditorUnderstandingArtifactPO artifact;
  Status st = db.DB.Model<VideoEditorUnderstandingArtifactPO>()
                  .Where("source_key = ?", key)
                  .First(ctx, &artifact);
  if (!st) return Fail(st.error());
  return artifact;
}

Status InsertVideoEditorUnderstandingArtifact(const Database& db, const Context& ctx,
                                              const VideoEditorUnderstandingArtifactPO* artifact) {
  // The null test must come first, as the second operand dereferences the pointer. Trimming serves
  // the blank test alone; the row keeps its key unchanged.
  if (artifact == nullptr || TrimSpace(artifact->SourceKey).empty()) {
    return Errorf("Video Editor understanding artifact source_key is required");
  }
  for (std::string_view text :
       {std::string_view(artifact->SourceKey), std::string_view(artifact->ArtifactID),
        std::string_view(artifact->ResourceID), std::string_view(artifact->Kind),
        std::string_view(artifact->Provider), std::string_view(artifact->Language),
        std::string_view(artifact->Fingerprint), std::string_view(artifact->ObjectKey)}) {
    if (!StorableText(text)) {
      return ErrVideoEditorArtifactInvalidText();
    }
  }
  // Create takes a pointer to a mutable row, while the caller's record is const, so it works on a
  // copy.
  VideoEditorUnderstandingArtifactPO row = *artifact;
  // Just a conflict on source_key is ignored. A clash on another unique index, such as one on
  // artifact_id, would still fail, which is why the schema code removes those. The row count is
  // not passed on, so callers cannot tell a new receipt from an existing one.
  Result<int64_t> n = db.DB.Model<VideoEditorUnderstandingArtifactPO>()
                          .OnConflict(orm::OnConflict::DoNothing({"source_key"}))
                          .Create(ctx, &row);
  if (!n) return Fail(n.error());
  return Ok();
}

Status EnsureVideoEditorUnderstandingArtifactSchema(const Database* db) {
  if (artifactHandleAbsent(db)) return artifactDatabaseIsNil();
  // With migration off the table is left untouched, and a stale shape surfaces as the validation
  // error.
  if (db->AutoMigrateEnabled()) {
    if (Status st = evolveVideoEditorUnderstandingArtifactTable(db); !st) return Fail(st.error());
  }
  return ValidateVideoEditorUnderstandingArtifactSchema(db);
}

Status evolveVideoEditorUnderstandingArtifactTable(const Database* db) {
  if (artifactHandleAbsent(db)) return artifactDatabaseIsNil();
  const Context ctx = Context::Background();
  Result<bool> exists = db->DB.HasTable(ctx, kArtifactTable);
  if (!exists) return Fail(exists.error());
  // A table that does not exist yet has nothing to drop and goes straight to AutoMigrate.
  if (*exists) {
    if (Status st = dropVideoEditorUnderstandingArtifactIDUniqueIndexes(db); !st) {
      return Fail(st.error());
    }
    for (std::string_view column : videoEditorUnderstandingArtifactRetiredColumns) {
      Result<bool> has = db->DB.HasColumn(ctx, kArtifactTable, column);
      // Lets a run resume after a failure: if storyboard_id was dropped but asset_id failed, the
      // next run passes over the first and tries the second again. A failed lookup does not skip
      // the column; it becomes the error in dropped and is reported below.
      if (has && !*has) continue;
      Result<int64_t> dropped =
          has ? db->DB.Exec(ctx, "ALTER TABLE " + std::string(kArtifactTable) + " DROP COLUMN " +
                                     orm::Session::QuoteIdentifier(column))
              : Result<int64_t>(Fail(has.error()));
      if (!dropped) {
        return Errorf("drop retired video_editor_understanding_artifacts.%s: %w",
                      std::string(column), dropped.error());
      }
    }
  }
  if (Status st = db->DB.AutoMigrate<VideoEditorUnderstandingArtifactPO>(ctx); !st) {
    return Errorf("migrate video_editor_understanding_artifacts to v2 shape: %w", st.error());
  }
  // Looks again after AutoMigrate, so that a matching index present by then is removed before
  // validation.
  return dropVideoEditorUnderstandingArtifactIDUniqueIndexes(db);
}

Result<std::vector<std::string>> videoEditorUnderstandingArtifactIDUniqueIndexes(
    const Database* db) {
  if (artifactHandleAbsent(db)) return Fail(artifactDatabaseIsNil());
  Result<std::vector<orm::IndexInfo>> indexes =
      db->DB.Indexes(Context::Background(), kArtifactTable);
  if (!indexes) return Fail(indexes.error());
  std::vector<std::string> names;
  for (const orm::IndexInfo& index : *indexes) {
    // A unique index on artifact_id alone qualifies. One on (artifact_id, kind) has two keys and
    // is left alone, since it still admits a repeated artifact_id with another kind.
    if (index.primary || !index.unique || index.keys.size() != 1) continue;
    if (artifactColumnKey(index.keys.front().text) != "artifact_id") continue;
    names.push_back(index.name);
  }
  // Sorting makes the drop order and the validation message independent of the catalogue's order.
  std::sort(names.begin(), names.end());
  return names;
}

Status dropVideoEditorUnderstandingArtifactIDUniqueIndexes(const Database* db) {
  // This call also checks the handle, so db may be dereferenced below once names holds a value.
  Result<std::vector<std::string>> names = videoEditorUnderstandingArtifactIDUniqueIndexes(db);
  if (!names) {
    return Errorf("inspect video_editor_understanding_artifacts indexes: %w", names.error());
  }
  const Context ctx = Context::Background();
  for (const std::string& name : *names) {
    const std::string quoted = orm::Session::QuoteIdentifier(name);
    // PostgreSQL refuses to drop an index that a constraint still needs. For a plain unique index
    // IF EXISTS makes this step a no-op, and DROP INDEX below does the work.
    if (db->DB.Dialect() == orm::kPostgres) {
      Result<int64_t> n = db->DB.Exec(ctx, "ALTER TABLE " + std::string(kArtifactTable) +
                                               " DROP CONSTRAINT IF EXISTS " + quoted);
      if (!n) return Errorf("drop legacy artifact_id unique constraint %s: %w", name, n.error());
    }
    Result<bool> still = db->DB.HasIndex(ctx, kArtifactTable, name);
    // Starts as success, which is the result kept when dropping the constraint already took the
    // index with it.
    Result<int64_t> dropped = 0;
    if (!still) {
      dropped = Fail(still.error());
    } else if (*still) {
      dropped = db->DB.Exec(ctx, "DROP INDEX IF EXISTS " + quoted);
    }
    if (!dropped)
      return Errorf("drop legacy artifact_id unique index %s: %w", name, dropped.error());
  }
  return Ok();
}

// Failed lookups and a missing table return at once, while shape problems are gathered so that one
// run reports them together.
Status ValidateVideoEditorUnderstandingArtifactSchema(const Database* db) {
  if (artifactHandleAbsent(db)) return artifactDatabaseIsNil();
  const Context ctx = Context::Background();
  const std::string script(kVideoEditorUnderstandingArtifactScript);
  Result<bool> exists = db->DB.HasTable(ctx, kArtifactTable);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    return Errorf(
        "video_editor_understanding_artifacts is missing; apply %s before serving Video Editor "
        "speech understanding",
        script);
  }
  Result<std::vector<orm::ColumnInfo>> columns = db->DB.Columns(ctx, kArtifactTable);
  if (!columns) {
    return Errorf("inspect video_editor_understanding_artifacts columns: %w", columns.error());
  }
  std::map<std::string, ArtifactColumnShape> shapes;
  for (const orm::ColumnInfo& c : *columns) {
    shapes[artifactColumnKey(c.name)] =
        ArtifactColumnShape{c.nullable_known, c.nullable, c.default_sql.has_value()};
  }
  std::vector<std::string> problems;
  for (std::string_view column : videoEditorUnderstandingArtifactRequiredColumns) {
    if (!shapes.contains(std::string(column))) {
      problems.push_back("required column " + artifactQuoted(column) + " is missing");
    }
  }
  for (std::string_view column : videoEditorUnderstandingArtifactRetiredColumns) {
    auto it = shapes.find(std::string(column));
    if (it == shapes.end()) continue;
    const ArtifactColumnShape& shape = it->second;
    // The insert leaves retired columns out, so one is harmless if the database can fill it. NOT
    // NULL DEFAULT 0 passes, as does a column known to be nullable; NOT NULL without a default is
    // reported, and so is unknown nullability without a default.
    if (shape.hasDefault || (shape.nullableKnown && shape.nullable)) continue;
    problems.push_back("retired column " + artifactQuoted(column) +
                       " still rejects the v2 INSERT (NOT NULL without default)");
  }
  Result<std::vector<std::string>> unique = videoEditorUnderstandingArtifactIDUniqueIndexes(db);
  if (!unique) {
    return Errorf("inspect video_editor_understanding_artifacts indexes: %w", unique.error());
  }
  // Two source keys may share an artifact_id. With such an index the second insert would fail,
  // because its conflict clause covers source_key alone.
  for (const std::string& name : *unique) {
    problems.push_back("unique index " + artifactQuoted(name) +
                       " on artifact_id conflicts with content addressing; the receipt upsert "
                       "only resolves conflicts on source_key");
  }
  if (problems.empty()) return Ok();
  return Errorf(
      "video_editor_understanding_artifacts schema is stale: %s; apply %s (it is idempotent and "
      "evolves the v1 shape) and restart",
      Join(problems, "; "), script);
}

}  // namespace zelnor::database
