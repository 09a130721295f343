/*
 * Keeps numbered versions of a shot's resources, where project, shot name and resource type
 * together form the scope of the numbering and of the active version. Operations that pick a
 * number or move the active flag run in a transaction and take the scope lock before they read
 * what they decide on, so two of them cannot interleave. They use the caller's context; the simple
 * reads and single writes run on a background context and ignore the one passed in. A blank
 * project id never reaches a query: reads answer as if nothing matched, and writes that take a
 * project check it first.
 */
#include "zelnor/database/publishing/storyboards/shot_versions.h"

#include <algorithm>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kShotResourceVersions = "shot_resource_versions";

// The common filter for everything that concerns one scope; callers add their own conditions to
// it. Inside a transaction pass tx, not db.DB, or the query runs outside the transaction that
// holds the lock.
orm::Query<ShotResourceVersionPO> shotVersionScope(const orm::Session& s,
                                                   std::string_view projectID,
                                                   std::string_view shotName,
                                                   std::string_view resourceType) {
  return s.Model<ShotResourceVersionPO>().Where(
      "project_id = ? AND shot_name = ? AND resource_type = ?", projectID, shotName, resourceType);
}

// The scope lock exists on PostgreSQL and SQLite only; the operations that take it check first,
// so another dialect sends nothing.
Status requireShotVersionDialect(const orm::Session& s) {
  if (s.Dialect() == orm::kPostgres || s.Dialect() == orm::kSqlite) return Ok();
  return Errorf("unsupported shot version database dialect: %s", s.Dialect());
}

// Serialises numbering and activation of one scope until tx ends.
Status lockShotVersionScope(const orm::Session& tx, const Context& ctx, std::string_view projectID,
                            std::string_view shotName, std::string_view resourceType) {
  // The lock is taken on a key, not on rows, so it also works for a scope that has no version yet,
  // where there is no row to lock.
  if (tx.Dialect() == orm::kPostgres) {
    std::string key = "shot_resource_version";
    for (std::string_view part : {projectID, shotName, resourceType}) {
      // The separator keeps neighbouring parts apart: without it the shot "ab" with type "c" and
      // the shot "a" with type "bc" would give the same key.
      key += '\x1f';
      key += part;
    }
    // The key is hashed to the 64-bit number that the lock function takes. Two scopes with the
    // same hash would only wait for each other. PostgreSQL releases the lock at commit or
    // rollback, so there is no unlock to forget.
    Result<int64_t> locked =
        tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))", key);
    if (!locked) return Fail(locked.error());
    return Ok();
  }
  if (tx.Dialect() == orm::kSqlite) {
    // Matches no row and changes nothing, but as a write statement it makes SQLite take the write
    // lock of the database. This is coarser than on PostgreSQL: writers of other scopes wait too.
    Result<int64_t> locked = tx.Exec(
        ctx, "UPDATE shot_resource_versions SET version_number = version_number WHERE 1 = 0");
    if (!locked) return Fail(locked.error());
    return Ok();
  }
  return Errorf("unsupported shot version database dialect: %s", tx.Dialect());
}

Status execShotVersionSchema(const orm::Session& s, const Context& ctx, const std::string& sql,
                             std::string_view step) {
  Result<int64_t> done = s.Exec(ctx, sql);
  if (!done) return Fail(Errorf("%s: %w", step, done.error()));
  return Ok();
}

// Adds a column to the existing table when it lacks it.
Status addShotVersionColumn(const orm::Session& s, const Context& ctx, std::string_view column,
                            std::string_view definition, std::string_view step) {
  Result<bool> has = s.HasColumn(ctx, kShotResourceVersions, column);
  // A failed inspection carries the step's text as well, so both kinds of failure read like "add
  // status column: ...".
  if (!has) return Fail(Errorf("%s: %w", step, has.error()));
  if (*has) return Ok();
  // SQLite knows no IF NOT EXISTS on ADD COLUMN; the inspector has just said it is missing.
  const std::string ifMissing = s.Dialect() == orm::kSqlite ? "" : "IF NOT EXISTS ";
  return execShotVersionSchema(s, ctx,
                               "ALTER TABLE shot_resource_versions ADD COLUMN " + ifMissing +
                                   std::string(column) + " " + std::string(definition),
                               step);
}

// `index` must be the name that `sql` creates, because the inspection looks for the one and the
// statement makes the other.
Status createShotVersionIndex(const orm::Session& s, const Context& ctx, std::string_view index,
                              const std::string& sql, std::string_view step) {
  Result<bool> has = s.HasIndex(ctx, kShotResourceVersions, index);
  if (!has) return Fail(Errorf("%s: %w", step, has.error()));
  if (*has) return Ok();
  return execShotVersionSchema(s, ctx, sql, step);
}

// The error of First is passed on unchanged, so a caller can still tell a missing row from a
// failed query.
Result<ShotResourceVersionPO> firstShotVersion(orm::Query<ShotResourceVersionPO> q) {
  ShotResourceVersionPO row;
  if (Status st = q.First(Context::Background(), &row); !st) return Fail(st.error());
  return row;
}

// Finding no rows is a success with an empty vector, unlike in firstShotVersion.
Result<std::vector<ShotResourceVersionPO>> findShotVersions(
    const orm::Query<ShotResourceVersionPO>& q) {
  std::vector<ShotResourceVersionPO> rows;
  if (Status st = q.Find(Context::Background(), &rows); !st) return Fail(st.error());
  return rows;
}

// A blank project id names no scope: it would reach the rows stored without a project.
Result<std::vector<ShotResourceVersionPO>> noShotVersions() {
  return std::vector<ShotResourceVersionPO>{};
}

// The record's default for new rows, written out so that a table upgraded with another column
// default stores it too.
void defaultShotVersionStatus(ShotResourceVersionPO* version) {
  // Only an empty status is replaced; one set by the caller is kept.
  if (version->Status.empty()) version->Status = "generating";
}

// Drops the row count, so an update that matches no row is a success. Callers that must know
// whether the row exists have to read it, as CompleteShotResourceVersionGenerateAndActivate does.
Status shotVersionWrite(Result<int64_t> n) {
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

Status EnsureShotResourceVersionsTable(const Database* db) {
  if (db == nullptr || !db->DB.IsOpen()) return Error::New("database is nil");
  const orm::Session& s = db->DB;
  const Context ctx = Context::Background();
  Result<bool> exists = s.HasTable(ctx, kShotResourceVersions);
  if (!exists) return Fail(exists.error());
  // An existing table only gets its two later columns; the indexes belong to the creation below.
  if (*exists) {
    // Rows already in the table take 'generated_seen' from this default, while new rows are
    // written with "generating" by defaultShotVersionStatus. The two values differ on purpose of
    // the code paths, so changing one does not call for changing the other.
    if (Status st = addShotVersionColumn(s, ctx, "status", "VARCHAR(50) DEFAULT 'generated_seen'",
                                         "add status column");
        !st) {
      return Fail(st.error());
    }
    // Has no default, so existing rows hold NULL here.
    return addShotVersionColumn(s, ctx, "associated_frame_info", "TEXT",
                                "add associated_frame_info column");
  }
  // The table and its indexes in one transaction: a creation cut short before the unique
  // numbering index would leave a table that the next set-up finds and never completes.
  return s.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The table has to exist before the index steps inspect it. They get tx as well, since the new
    // table is not visible to other sessions before the commit.
    if (Status st = tx.AutoMigrate<ShotResourceVersionPO>(ctx); !st) {
      return Fail(Errorf("auto migrate shot_resource_versions: %w", st.error()));
    }
    // Backs up the scope lock: even a row inserted without it cannot repeat a number within its
    // scope, because the insert fails.
    if (Status st = createShotVersionIndex(
            tx, ctx, "idx_srv_unique_version",
            "CREATE UNIQUE INDEX IF NOT EXISTS idx_srv_unique_version ON shot_resource_versions "
            "(project_id, shot_name, resource_type, version_number)",
            "create unique index");
        !st) {
      return Fail(st.error());
    }
    // Its keys are the three columns that shotVersionScope filters on.
    return createShotVersionIndex(tx, ctx, "idx_srv_project_shot_type",
                                  "CREATE INDEX IF NOT EXISTS idx_srv_project_shot_type ON "
                                  "shot_resource_versions (project_id, shot_name, resource_type)",
                                  "create composite index");
  });
}

// Stores version_number and is_active as the caller set them, without the scope lock and without
// touching other versions. A number already used in the scope is refused by the unique index;
// CreateNextShotResourceVersion picks a free one instead.
Status CreateShotResourceVersion(const Database& db, const Context&,
                                 ShotResourceVersionPO* version) {
  // The new id is written into the caller's object, which is how the caller learns it.
  if (version->ID.empty()) version->ID = NewUUIDv4();
  defaultShotVersionStatus(version);
  return db.DB.Create(Context::Background(), version);
}

Status BatchCreateShotResourceVersions(const Database& db, const Context&,
                                       std::vector<ShotResourceVersionPO>* versions) {
  // A null pointer and an empty list both count as nothing to do.
  if (versions == nullptr || versions->empty()) return Ok();
  for (ShotResourceVersionPO& v : *versions) {
    if (v.ID.empty()) v.ID = NewUUIDv4();
    defaultShotVersionStatus(&v);
  }
  // All ids and statuses are filled in before the first insert. The rows go in groups of 100, so
  // 250 versions are sent as 100, 100 and 50.
  return db.DB.CreateInBatches(Context::Background(), versions, 100);
}

Result<std::vector<ShotResourceVersionPO>> GetShotResourceVersions(const Database& db,
                                                                   const Context&,
                                                                   std::string_view projectID,
                                                                   std::string_view shotName) {
  if (BlankID(projectID)) return noShotVersions();
  // Grouped by type and newest first within each: a type "a" with versions 1 and 2 and a type "b"
  // with version 1 come back as a2, a1, b1.
  return findShotVersions(db.DB.Model<ShotResourceVersionPO>()
                              .Where("project_id = ? AND shot_name = ?", projectID, shotName)
                              .Order("resource_type ASC")
                              .Order("version_number DESC"));
}

Result<std::vector<ShotResourceVersionPO>> GetShotResourceVersionsByType(
    const Database& db, const Context&, std::string_view projectID, std::string_view shotName,
    std::string_view resourceType) {
  if (BlankID(projectID)) return noShotVersions();
  return findShotVersions(
      shotVersionScope(db.DB, projectID, shotName, resourceType).Order("version_number DESC"));
}

Result<ShotResourceVersionPO> GetActiveShotResourceVersion(const Database& db, const Context&,
                                                           std::string_view projectID,
                                                           std::string_view shotName,
                                                           std::string_view resourceType) {
  // Uses the not-found error and not an empty record, so callers handle a blank id just like a
  // scope without an active version.
  if (BlankID(projectID)) return Fail(orm::ErrRecordNotFound);
  return firstShotVersion(
      shotVersionScope(db.DB, projectID, shotName, resourceType).Where("is_active = ?", true));
}

Result<std::vector<ShotResourceVersionPO>> GetActiveShotResourceVersions(
    const Database& db, const Context&, std::string_view projectID, std::string_view shotName) {
  if (BlankID(projectID)) return noShotVersions();
  // Spans the resource types of the shot, so several rows can come back, normally one for each
  // type. No order is requested.
  return findShotVersions(db.DB.Model<ShotResourceVersionPO>().Where(
      "project_id = ? AND shot_name = ? AND is_active = ?", projectID, shotName, true));
}

Result<int64_t> GetShotMaxVersionNumber(const Database& db, const Context&,
                                        std::string_view projectID, std::string_view shotName,
                                        std::string_view resourceType) {
  int64_t max = 0;
  if (BlankID(projectID)) return max;
  // MAX over no rows is NULL, which COALESCE turns into 0, so 0 means that the scope has no
  // versions. The value is read without the scope lock and may be outdated at once;
  // CreateNextShotResourceVersion therefore reads it again under the lock.
  Result<bool> read = shotVersionScope(db.DB, projectID, shotName, resourceType)
                          .Select("COALESCE(MAX(version_number), 0)")
                          .ScanRow(Context::Background(), &max);
  if (!read) return Fail(read.error());
  return max;
}

Status SetActiveShotResourceVersion(const Database& db, const Context& ctx,
                                    std::string_view projectID, std::string_view shotName,
                                    std::string_view resourceType, int64_t versionNumber) {
  // Both checks stand before the transaction, so a refused call opens none.
  if (Status st = CheckCallerID("project id", projectID); !st) return Fail(st.error());
  if (Status st = requireShotVersionDialect(db.DB); !st) return Fail(st.error());
  // Switches the active version in two steps, the old one off and then the new one on. Being in
  // one transaction, a failure in the second step also restores the first.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = lockShotVersionScope(tx, ctx, projectID, shotName, resourceType); !st) {
      return Fail(st.error());
    }
    // A failed read has aborted the transaction (PostgreSQL) or would leave two versions active
    // (SQLite): only "no active version" skips the deactivation.
    ZELNOR_ASSIGN_OR_RETURN(std::optional<ShotResourceVersionPO> active,
                            shotVersionScope(tx, projectID, shotName, resourceType)
                                .Where("is_active = ?", true)
                                .ForUpdate()
                                .FirstOrNone(ctx));
    // Clears one row by its id, relying on the rule that a scope has at most one active version.
    // Without an active version the step is skipped and the activation still runs.
    if (active) {
      Result<int64_t> off = tx.Model<ShotResourceVersionPO>()
                                .Where("id = ?", active->ID)
                                .UpdateColumn(ctx, "is_active", false);
      if (!off) return Fail(off.error());
    }
    // Number and scope together identify at most one row, thanks to the unique numbering index, so
    // this cannot activate two.
    return shotVersionWrite(shotVersionScope(tx, projectID, shotName, resourceType)
                                .Where("version_number = ?", versionNumber)
                                .UpdateColumn(ctx, "is_active", true));
  });
}

Status CreateNextShotResourceVersion(const Database& db, const Context& ctx,
                                     ShotResourceVersionPO* version) {
  // Checked before the record is changed, so a refused project id leaves the caller's object as it
  // was.
  if (Status st = CheckCallerID("project id", version->ProjectID); !st) return Fail(st.error());
  if (version->ID.empty()) version->ID = NewUUIDv4();
  defaultShotVersionStatus(version);
  if (Status st = requireShotVersionDialect(db.DB); !st) return Fail(st.error());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The lock must come before MAX is read. Otherwise two callers could both read 4 and both try
    // to store 5, and the unique index would refuse one of them.
    if (Status st = lockShotVersionScope(tx, ctx, version->ProjectID, version->ShotName,
                                         version->ResourceType);
        !st) {
      return Fail(st.error());
    }
    int64_t max = 0;
    Result<bool> read =
        shotVersionScope(tx, version->ProjectID, version->ShotName, version->ResourceType)
            .Select("COALESCE(MAX(version_number), 0)")
            .ScanRow(ctx, &max);
    if (!read) return Fail(read.error());
    // The highest number plus one: 4 gives 5, and an empty scope gives 0 + 1 = 1. Gaps below the
    // highest number are not filled. Any number that the caller had set is overwritten.
    version->VersionNumber = max + 1;
    // Runs before the insert because the filter is just is_active: afterwards it would switch off
    // the new version too. A version created inactive leaves the current active one alone.
    if (version->IsActive) {
      Result<int64_t> off =
          shotVersionScope(tx, version->ProjectID, version->ShotName, version->ResourceType)
              .Where("is_active = ?", true)
              .UpdateColumn(ctx, "is_active", false);
      if (!off) return Fail(off.error());
    }
    return tx.Create(ctx, version);
  });
}

Status UpdateShotResourceVersionStatus(const Database& db, const Context&, std::string_view id,
                                       std::string_view status) {
  // The row is found by its id alone, so no project or shot is needed, and the active flag stays
  // as it is.
  if (Status st = CheckCallerID("shot resource version id", id); !st) return Fail(st.error());
  return shotVersionWrite(db.DB.Model<ShotResourceVersionPO>()
                              .Where("id = ?", id)
                              .UpdateColumn(Context::Background(), "status", status));
}

Status BatchUpdateShotResourceVersionStatus(const Database& db, const Context&,
                                            const std::vector<std::string>& ids,
                                            std::string_view status) {
  // A blank id would reach a row stored with an empty id; the others are written as listed.
  const std::vector<std::string> usable = WithoutBlankIDs(ids);
  // With no usable id left there is nothing to update, and no statement is sent.
  if (usable.empty()) return Ok();
  return shotVersionWrite(db.DB.Model<ShotResourceVersionPO>()
                              .Where("?", IDIn(db.DB, "id", usable))
                              .UpdateColumn(Context::Background(), "status", status));
}

Status DeactivateAllVersionsByType(const Database& db, const Context&, std::string_view projectID,
                                   std::string_view shotName, std::string_view resourceType) {
  if (Status st = CheckCallerID("project id", projectID); !st) return Fail(st.error());
  // A single statement that leaves the scope without an active version. Rows already inactive are
  // not touched.
  return shotVersionWrite(shotVersionScope(db.DB, projectID, shotName, resourceType)
                              .Where("is_active = ?", true)
                              .UpdateColumn(Context::Background(), "is_active", false));
}

Status CompleteShotResourceVersionGenerateAndActivate(const Database& db, const Context& ctx,
                                                      std::string_view id,
                                                      std::string_view resourceID,
                                                      std::string_view status,
                                                      std::string_view associatedFrameInfo) {
  // Wrapped with the same text as a failed lookup below, so callers see one kind of message for a
  // target that cannot be reached.
  if (Status st = CheckCallerID("shot resource version id", id); !st) {
    return Fail(Errorf("get target shot resource version: %w", st.error()));
  }
  if (Status st = requireShotVersionDialect(db.DB); !st) return Fail(st.error());
  // Fills in the finished resource and makes its version the active one in a single transaction,
  // so no reader sees the old version switched off without the new one on.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    ShotResourceVersionPO target;
    // The caller gives only an id, but the lock needs the scope, so this first read runs without
    // it. Just the id and scope columns are loaded; the other fields of target are not to be used.
    if (Status st = tx.Model<ShotResourceVersionPO>()
                        .Select("id, project_id, shot_name, resource_type")
                        .Where("id = ?", id)
                        .First(ctx, &target);
        !st) {
      return Fail(Errorf("get target shot resource version: %w", st.error()));
    }
    if (Status st =
            lockShotVersionScope(tx, ctx, target.ProjectID, target.ShotName, target.ResourceType);
        !st) {
      return Fail(st.error());
    }
    // Reads the scope again now that the lock is held, and locks its rows as well. That also holds
    // off the writers that take no scope lock, such as a plain status update. The fixed order
    // makes callers lock the rows in the same sequence.
    Result<std::vector<ShotResourceVersionPO>> rows =
        shotVersionScope(tx, target.ProjectID, target.ShotName, target.ResourceType)
            .Order("version_number ASC")
            .ForUpdate()
            .All(ctx);
    if (!rows) return Fail(Errorf("lock shot resource versions: %w", rows.error()));
    // The target may have been deleted or moved to another scope between the first read and the
    // lock. Going on would switch the others off and then update no row, or one of another scope.
    if (std::none_of(rows->begin(), rows->end(),
                     [&](const ShotResourceVersionPO& r) { return r.ID == id; })) {
      return Errorf("target shot resource version %s not found after lock", id);
    }
    // Leaves the target out, so one that is already active stays so and calling again for the same
    // version does no harm.
    Result<int64_t> off =
        shotVersionScope(tx, target.ProjectID, target.ShotName, target.ResourceType)
            .Where("id <> ? AND is_active = ?", id, true)
            .UpdateColumn(ctx, "is_active", false);
    if (!off) return Fail(Errorf("deactivate previous shot resource version: %w", off.error()));
    // All four columns are set whatever the arguments hold, so an empty associatedFrameInfo
    // replaces the stored text.
    orm::ColumnMap columns;
    columns.Set("resource_id", resourceID);
    columns.Set("status", status);
    columns.Set("associated_frame_info", associatedFrameInfo);
    columns.Set("is_active", true);
    Result<int64_t> done =
        tx.Model<ShotResourceVersionPO>().Where("id = ?", id).UpdateColumns(ctx, columns);
    if (!done) return Fail(Errorf("complete shot resource version generate: %w", done.error()));
    return Ok();
  });
}

Result<ShotResourceVersionPO> GetShotResourceVersionByResourceID(const Database& db, const Context&,
                                                                 std::string_view projectID,
                                                                 std::string_view shotName,
                                                                 std::string_view resourceType,
                                                                 std::string_view resourceID) {
  // A blank resource id would match versions stored without a resource, so it is answered as not
  // found, the same as a blank project.
  if (BlankID(projectID) || BlankID(resourceID)) return Fail(orm::ErrRecordNotFound);
  return firstShotVersion(shotVersionScope(db.DB, projectID, shotName, resourceType)
                              .Where("resource_id = ?", resourceID));
}

Result<ShotResourceVersionPO> GetShotResourceVersionByNumber(const Database& db, const Context&,
                                                             std::string_view projectID,
                                                             std::string_view shotName,
                                                             std::string_view resourceType,
                                                             int64_t versionNumber) {
  if (BlankID(projectID)) return Fail(orm::ErrRecordNotFound);
  // The unique numbering index allows one row at most for this filter, so no order is needed to
  // make the result definite.
  return firstShotVersion(shotVersionScope(db.DB, projectID, shotName, resourceType)
                              .Where("version_number = ?", versionNumber));
}

}  // namespace zelnor::database
