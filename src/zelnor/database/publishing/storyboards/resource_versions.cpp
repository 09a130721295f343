/*
 * Stores and reads the numbered versions of a clip's resources, where a storyboard id and a clip
 * id together form the scope of an operation. The public functions check and trim that scope, then
 * build their queries on one shared row filter, so reads, numbering and updates agree on which
 * rows belong to it. Creators take a lock on the scope before they read the used numbers and hold
 * it until their transaction ends, which keeps two of them from choosing the same number.
 * Withdrawn rows stay in the table: they are hidden from the listings but still count when numbers
 * are given out.
 */
#include "zelnor/database/publishing/storyboards/resource_versions.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zelnor/base/ids.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// The trimmed ids of one scope.
struct VersionScope {
  std::string storyboard;
  std::string clip;
};

// Both ids are required after trimming, so "  " counts as missing. Since the trimmed values go
// into the filter and the lock key, " c1 " and "c1" address the same scope. Callers run this
// before any SQL, and a record without a storyboard arrives here as an empty string and is
// refused.
Result<VersionScope> requireResourceVersionScope(std::string_view storyboardID,
                                                 std::string_view clipID) {
  VersionScope scope{std::string(TrimSpace(storyboardID)), std::string(TrimSpace(clipID))};
  if (scope.storyboard.empty() || scope.clip.empty()) {
    return Fail(Error::New("resource version access requires both storyboard_id and clip_id"));
  }
  return scope;
}

// The rows of the scope: the storyboard's rows of the clip, and the legacy rows of the clip (no
// storyboard) when a track of that storyboard holds the clip (an element of its clip_info whose
// "id", trimmed, is the clip id: the ownership the scope backfill recognises).
orm::Query<ResourceVersionPO> scopeResourceVersions(const orm::Session& s,
                                                    const VersionScope& scope) {
  // The two statements express the same filter with each database's JSON functions, so a change to
  // one needs the same change in the other. The CASE swaps in an empty array when clip_info is
  // NULL, not an array or, on SQLite, not valid JSON, because expanding such a value could fail
  // the whole query. The object test skips null and scalar elements. The placeholders are
  // positional: clip, storyboard, storyboard, clip.
  if (s.Dialect() == orm::kSqlite) {
    return s.Model<ResourceVersionPO>().Where(
        "clip_id = ? AND (storyboard_id = ? OR ((storyboard_id IS NULL OR storyboard_id = '') AND "
        "EXISTS (SELECT 1 FROM storyboard_tracks AS t, json_each(CASE WHEN json_valid(t.clip_info) "
        "AND json_type(t.clip_info) = 'array' THEN t.clip_info ELSE '[]' END) AS e "
        "WHERE t.storyboard_id = ? AND e.type = 'object' AND "
        "trim(json_extract(e.value, '$.id')) = ?)))",
        scope.clip, scope.storyboard, scope.storyboard, scope.clip);
  }
  // Any dialect other than SQLite gets the PostgreSQL form. The lateral join expands the clip_info
  // of each track of the storyboard, and EXISTS keeps a version row from appearing twice when
  // several tracks or elements name its clip.
  return s.Model<ResourceVersionPO>().Where(
      "clip_id = ? AND (storyboard_id = ? OR ((storyboard_id IS NULL OR storyboard_id = '') AND "
      "EXISTS (SELECT 1 FROM storyboard_tracks AS t CROSS JOIN LATERAL jsonb_array_elements("
      "CASE WHEN jsonb_typeof(t.clip_info) = 'array' THEN t.clip_info ELSE '[]'::jsonb END) "
      "AS e(clip) WHERE t.storyboard_id = ? AND jsonb_typeof(e.clip) = 'object' AND "
      "btrim(e.clip ->> 'id') = ?)))",
      scope.clip, scope.storyboard, scope.storyboard, scope.clip);
}

// The scope lock exists on PostgreSQL and SQLite only; the creations check first, so another
// dialect sends nothing.
Status requireResourceVersionDialect(const orm::Session& s) {
  if (s.Dialect() == orm::kPostgres || s.Dialect() == orm::kSqlite) return Ok();
  return Errorf("unsupported resource version database dialect: %s", s.Dialect());
}

// The separator character keeps neighbouring ids apart: without it the scopes ("ab", "c") and
// ("a", "bc") would both end in "abc" and share a key. The leading word sets these keys apart from
// other uses of advisory locks in the same database. Everyone who locks a scope has to build the
// key here, since a different spelling would be a different lock.
std::string resourceVersionLockKey(const VersionScope& scope) {
  std::string key = "resource_version";
  key += '\x1f';
  key += scope.storyboard;
  key += '\x1f';
  key += scope.clip;
  return key;
}

// Serialises the creators of the scopes until tx ends: on PostgreSQL one transaction advisory lock
// per scope, in ascending key order (keys sorted and unique); on SQLite the database's write lock.
Status lockResourceVersionScopes(const orm::Session& tx, const Context& ctx,
                                 const std::vector<std::string>& keys) {
  // An UPDATE takes SQLite's write lock even though its condition matches no row, so nothing
  // changes but other writers are held off. That lock covers the whole database, which is why the
  // keys are not used here.
  if (tx.Dialect() == orm::kSqlite) {
    Result<int64_t> locked =
        tx.Exec(ctx, "UPDATE resource_versions SET version_number = version_number WHERE 1 = 0");
    if (!locked) return Fail(locked.error());
    return Ok();
  }
  // The text key is hashed to the 64-bit number that the advisory lock takes. Two scopes with the
  // same hash would merely wait for each other. The fixed order of the keys matters: if one batch
  // locked A then B and another B then A, each could end up waiting for the other.
  for (const std::string& key : keys) {
    Result<int64_t> locked =
        tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))", key);
    if (!locked) return Fail(locked.error());
  }
  return Ok();
}

// The (resource type, number) pairs of the scope's rows, withdrawn ones included.
Result<std::set<std::pair<std::string, int32_t>>> usedVersionNumbers(const orm::Session& tx,
                                                                     const Context& ctx,
                                                                     const VersionScope& scope) {
  // The tuple members match the selected columns by position. There is no condition on is_active,
  // so the number of a withdrawn version remains taken.
  std::vector<std::tuple<std::string, int32_t>> rows;
  if (Status st =
          scopeResourceVersions(tx, scope).Select("resource_type, version_number").Scan(ctx, &rows);
      !st) {
    return Fail(st.error());
  }
  std::set<std::pair<std::string, int32_t>> used;
  for (auto& [type, number] : rows) used.emplace(std::move(type), number);
  return used;
}

// Locks the scopes of the versions, refuses a number that a row of its scope and type (or an
// earlier version of the list) already carries, then inserts them, all in one transaction.
Status createResourceVersions(const Database& db, const Context& ctx,
                              std::vector<ResourceVersionPO>* versions,
                              const std::vector<VersionScope>& scopes) {
  if (Status st = requireResourceVersionDialect(db.DB); !st) return Fail(st.error());
  // Several versions may share a scope, and the map reduces them to one entry per key, in
  // ascending key order as the locking needs. The values point into the caller's scopes, which
  // outlive the transaction below.
  std::map<std::string, const VersionScope*> byKey;
  for (const VersionScope& scope : scopes) byKey.emplace(resourceVersionLockKey(scope), &scope);
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    std::vector<std::string> keys;
    for (const auto& [key, scope] : byKey) keys.push_back(key);
    if (Status st = lockResourceVersionScopes(tx, ctx, keys); !st) return Fail(st.error());
    std::map<std::string, std::set<std::pair<std::string, int32_t>>> used;
    // The numbers are read after the locks are held. Read earlier, two creators could both find
    // number 4 free and both insert it.
    for (const auto& [key, scope] : byKey) {
      Result<std::set<std::pair<std::string, int32_t>>> numbers =
          usedVersionNumbers(tx, ctx, *scope);
      if (!numbers) return Fail(numbers.error());
      used.emplace(key, std::move(*numbers));
    }
    // versions and scopes run in parallel, so scopes[i] must belong to versions[i]. The emplace is
    // both test and reservation: with ("a", 1) stored, a list of ("a", 2), ("a", 2) passes its
    // first entry and fails on the second, while ("b", 2) would be accepted. The whole list is
    // checked before the first insert.
    for (size_t i = 0; i < versions->size(); ++i) {
      const ResourceVersionPO& v = (*versions)[i];
      if (!used[resourceVersionLockKey(scopes[i])]
               .emplace(v.ResourceType, v.VersionNumber)
               .second) {
        return Fail(Errorf("resource version %d of clip %s (%s): %w", v.VersionNumber, v.ClipID,
                           v.ResourceType, ErrResourceVersionNumberInUse));
      }
    }
    if (versions->size() == 1) return tx.Create(ctx, &versions->front());
    // Rows go in groups of up to 100, so 250 versions take three inserts of 100, 100 and 50. The
    // surrounding transaction already joins the groups into one unit.
    return tx.WithoutNestedTransactions().CreateInBatches(ctx, versions, 100);
  });
}

// Numbers the version one above the highest of its scope (of its type when byType) and inserts
// it, under the scope lock.
Status createNextResourceVersion(const Database& db, const Context& ctx, ResourceVersionPO* version,
                                 bool byType) {
  if (version == nullptr) return Error::New("resource version is required");
  Result<VersionScope> scope =
      requireResourceVersionScope(version->StoryboardID.value_or(""), version->ClipID);
  if (!scope) return Fail(scope.error());
  // A given ID is kept. The new one is written to the caller's record before the database is
  // involved, so it stays there even if a later step fails.
  if (version->ID.empty()) version->ID = NewUUIDv4();
  if (Status st = requireResourceVersionDialect(db.DB); !st) return Fail(st.error());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = lockResourceVersionScopes(tx, ctx, {resourceVersionLockKey(*scope)}); !st) {
      return Fail(st.error());
    }
    orm::Query<ResourceVersionPO> rows = scopeResourceVersions(tx, *scope);
    // Without byType the numbers run across the types of the scope. If type "a" has 1 to 3 and
    // type "b" has 1, the next "b" gets 4, but 2 when byType is set.
    if (byType) rows.Where("resource_type = ?", version->ResourceType);
    int32_t max = 0;
    // The aggregate returns one row even for an empty scope, and COALESCE turns its NULL into 0,
    // so the first version gets number 1. Withdrawn rows take part: with 1, 2 and a withdrawn 3,
    // the next number is 4.
    Result<bool> read = rows.Select("COALESCE(MAX(version_number), 0)").ScanRow(ctx, &max);
    if (!read) return Fail(read.error());
    // The number the caller had set is overwritten. It is assigned inside the transaction, so it
    // remains in the record if the insert then fails.
    version->VersionNumber = max + 1;
    return tx.Create(ctx, version);
  });
}

// A write of the scope's existing rows: on PostgreSQL in one transaction under the scope lock,
// which the creators take too, so two writers of one scope never lock its rows in two orders (two
// UPDATEs of the same rows may meet them in different orders once earlier updates moved them).
Status writeScopeRows(const Database& db, const Context& ctx, const VersionScope& scope,
                      const std::function<Status(const orm::Session&)>& write) {
  // Other dialects run the write directly on the database session. The callback has to use the
  // session it is handed, because on PostgreSQL a statement sent through db.DB would run outside
  // the transaction that holds the lock.
  if (db.DB.Dialect() != orm::kPostgres) return write(db.DB);
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = lockResourceVersionScopes(tx, ctx, {resourceVersionLockKey(scope)}); !st) {
      return Fail(st.error());
    }
    return write(tx);
  });
}

// is_default false on the scope (of one type when type is set), then true on the rows with the
// number, in one transaction.
Status setDefault(const Database& db, const Context& ctx, std::string_view storyboardID,
                  std::string_view clipID, const std::optional<std::string>& type,
                  int32_t versionNumber) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // On PostgreSQL the scope lock comes before the first row is touched, in the same order as in
    // the other writers. On SQLite no extra statement is needed, as the first UPDATE takes the
    // write lock for the rest of the transaction.
    if (tx.Dialect() == orm::kPostgres) {
      if (Status st = lockResourceVersionScopes(tx, ctx, {resourceVersionLockKey(*scope)}); !st) {
        return Fail(st.error());
      }
    }
    orm::Query<ResourceVersionPO> rows = scopeResourceVersions(tx, *scope);
    if (type) rows.Where("resource_type = ?", *type);
    // Clearing comes first, since in the reverse order it would also wipe the flag just set.
    Result<int64_t> cleared = rows.UpdateColumn(ctx, "is_default", false);
    if (!cleared) return Fail(cleared.error());
    // Works on a copy that carries over the scope and type conditions. Without a type, each type
    // that has the number gets a default: number 2 of both "a" and "b" would be marked. The count
    // of changed rows is not looked at, so a number that no row has leaves the scope without a
    // default and still succeeds.
    Result<int64_t> set = orm::Query<ResourceVersionPO>(rows)
                              .Where("version_number = ?", versionNumber)
                              .UpdateColumn(ctx, "is_default", true);
    if (!set) return Fail(set.error());
    return Ok();
  });
}

// max must not be null. It is set to 0 before any check, so a caller sees 0 after a failure as
// well as for an empty scope. No lock is taken, so the result may be out of date as soon as
// another creator commits; code that wants to insert the next number should use the CreateNext
// functions.
Status maxVersionNumber(const Database& db, const Context& ctx, std::string_view storyboardID,
                        std::string_view clipID, const std::optional<std::string>& type,
                        int32_t* max) {
  *max = 0;
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  orm::Query<ResourceVersionPO> rows = scopeResourceVersions(db.DB, *scope);
  if (type) rows.Where("resource_type = ?", *type);
  int32_t found = 0;
  Result<bool> read = rows.Select("COALESCE(MAX(version_number), 0)").ScanRow(ctx, &found);
  if (!read) return Fail(read.error());
  *max = found;
  return Ok();
}

Result<ResourceVersionPO> defaultVersion(const Database& db, const Context& ctx,
                                         std::string_view storyboardID, std::string_view clipID,
                                         const std::optional<std::string>& type) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  // A withdrawn version is not returned even if it still carries the default flag, because
  // withdrawing leaves that flag as it is.
  orm::Query<ResourceVersionPO> rows =
      scopeResourceVersions(db.DB, *scope).Where("is_active = ? AND is_default = ?", true, true);
  if (type) rows.Where("resource_type = ?", *type);
  ResourceVersionPO row;
  // Without a type more than one row can match, since different types may each have a default; a
  // single one of them is returned.
  if (Status st = rows.First(ctx, &row); !st) return Fail(st.error());
  return row;
}

}  // namespace

// Inserts with the number the caller chose, and fails if the scope already has it for that type.
// The work is done on a one-element copy that is moved back on success, so after a failure the
// caller's record differs at most by its new ID.
Status CreateResourceVersion(const Database& db, const Context& ctx, ResourceVersionPO* version) {
  if (version == nullptr) return Error::New("resource version is required");
  Result<VersionScope> scope =
      requireResourceVersionScope(version->StoryboardID.value_or(""), version->ClipID);
  if (!scope) return Fail(scope.error());
  if (version->ID.empty()) version->ID = NewUUIDv4();
  std::vector<ResourceVersionPO> one{*version};
  if (Status st = createResourceVersions(db, ctx, &one, {*scope}); !st) return Fail(st.error());
  *version = std::move(one.front());
  return Ok();
}

Status CreateNextResourceVersion(const Database& db, const Context& ctx,
                                 ResourceVersionPO* version) {
  return createNextResourceVersion(db, ctx, version, /*byType=*/false);
}

Status CreateNextResourceVersionByType(const Database& db, const Context& ctx,
                                       ResourceVersionPO* version) {
  return createNextResourceVersion(db, ctx, version, /*byType=*/true);
}

// A null or empty list succeeds without touching the database. Otherwise it is all or nothing: one
// entry with a missing storyboard or clip id refuses the list before anything is sent, though IDs
// filled in up to then stay in the caller's entries.
Status BatchCreateResourceVersions(const Database& db, const Context& ctx,
                                   std::vector<ResourceVersionPO>* versions) {
  if (versions == nullptr || versions->empty()) return Ok();
  for (ResourceVersionPO& v : *versions) {
    if (v.ID.empty()) v.ID = NewUUIDv4();
  }
  std::vector<VersionScope> scopes;
  scopes.reserve(versions->size());
  for (const ResourceVersionPO& v : *versions) {
    Result<VersionScope> scope = requireResourceVersionScope(v.StoryboardID.value_or(""), v.ClipID);
    if (!scope) return Fail(scope.error());
    scopes.push_back(std::move(*scope));
  }
  return createResourceVersions(db, ctx, versions, scopes);
}

Status ClearDefaultResourceVersions(const Database& db, const Context& ctx,
                                    std::string_view storyboardID, std::string_view clipID,
                                    std::string_view resourceType) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  return writeScopeRows(db, ctx, *scope, [&](const orm::Session& s) -> Status {
    orm::Query<ResourceVersionPO> rows = scopeResourceVersions(s, *scope);
    std::string_view type = TrimSpace(resourceType);
    // A blank type widens the update to the types of the whole scope. The type is trimmed here,
    // unlike in the ByType functions, which compare it exactly as given.
    if (!type.empty()) rows.Where("resource_type = ?", type);
    Result<int64_t> cleared = rows.UpdateColumn(ctx, "is_default", false);
    if (!cleared) return Fail(cleared.error());
    return Ok();
  });
}

// Returns the versions that are not withdrawn, grouped by type with the newest first, for example
// a3, a2, a1, b2, b1.
Result<std::vector<ResourceVersionPO>> GetResourceVersions(const Database& db, const Context& ctx,
                                                           std::string_view storyboardID,
                                                           std::string_view clipID) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  return scopeResourceVersions(db.DB, *scope)
      .Where("is_active = ?", true)
      .Order("resource_type ASC")
      .Order("version_number DESC")
      .All(ctx);
}

Result<std::vector<ResourceVersionPO>> GetResourceVersionsByType(const Database& db,
                                                                 const Context& ctx,
                                                                 std::string_view storyboardID,
                                                                 std::string_view clipID,
                                                                 std::string_view resourceType) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  // The type is used as it stands, so an empty one matches rows whose type is empty rather than
  // widening the search.
  return scopeResourceVersions(db.DB, *scope)
      .Where("is_active = ? AND resource_type = ?", true, resourceType)
      .Order("version_number DESC")
      .All(ctx);
}

Result<ResourceVersionPO> GetDefaultResourceVersion(const Database& db, const Context& ctx,
                                                    std::string_view storyboardID,
                                                    std::string_view clipID) {
  return defaultVersion(db, ctx, storyboardID, clipID, std::nullopt);
}

Result<ResourceVersionPO> GetDefaultResourceVersionByType(const Database& db, const Context& ctx,
                                                          std::string_view storyboardID,
                                                          std::string_view clipID,
                                                          std::string_view resourceType) {
  return defaultVersion(db, ctx, storyboardID, clipID, std::string(resourceType));
}

Status GetMaxVersionNumber(const Database& db, const Context& ctx, std::string_view storyboardID,
                           std::string_view clipID, int32_t* max) {
  return maxVersionNumber(db, ctx, storyboardID, clipID, std::nullopt, max);
}

Status GetMaxVersionNumberByType(const Database& db, const Context& ctx,
                                 std::string_view storyboardID, std::string_view clipID,
                                 std::string_view resourceType, int32_t* max) {
  return maxVersionNumber(db, ctx, storyboardID, clipID, std::string(resourceType), max);
}

Status SetDefaultVersion(const Database& db, const Context& ctx, std::string_view storyboardID,
                         std::string_view clipID, int32_t versionNumber) {
  return setDefault(db, ctx, storyboardID, clipID, std::nullopt, versionNumber);
}

Status SetDefaultVersionByType(const Database& db, const Context& ctx,
                               std::string_view storyboardID, std::string_view clipID,
                               std::string_view resourceType, int32_t versionNumber) {
  return setDefault(db, ctx, storyboardID, clipID, std::string(resourceType), versionNumber);
}

// Hides the version by clearing is_active and keeps the row, so its number is not given out again.
// There is no type condition: if types "a" and "b" both have number 2, both rows are withdrawn. As
// the number of changed rows is ignored, an unknown number also reports success.
Status SoftDeleteResourceVersion(const Database& db, const Context& ctx,
                                 std::string_view storyboardID, std::string_view clipID,
                                 int32_t versionNumber) {
  Result<VersionScope> scope = requireResourceVersionScope(storyboardID, clipID);
  if (!scope) return Fail(scope.error());
  return writeScopeRows(db, ctx, *scope, [&](const orm::Session& s) -> Status {
    Result<int64_t> n = scopeResourceVersions(s, *scope)
                            .Where("version_number = ?", versionNumber)
                            .UpdateColumn(ctx, "is_active", false);
    if (!n) return Fail(n.error());
    return Ok();
  });
}

}  // namespace zelnor::database
