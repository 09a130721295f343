/*
 * A resource store for tests that keeps its rows in a real table through an orm session, while
 * logging calls and returning errors planned by the test. Each read and write first goes through
 * call, which logs it and may answer with a planned error, and only then touches the database.
 * Reads start from fakeLive and turn rows into ResourcePO values, while writes convert the other
 * way with fakeRowOf. NewFakeResourceStore turns the options into a concrete class that offers
 * only the chosen optional interfaces. A store and its rebound copies share one state, so log,
 * planned errors and flags are common to them.
 */
#include <type_traits>
#include <utility>

#include "tests/support/resourcestore/fake_resource_store_testing.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/workspace/resources/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::testsupport {

namespace {

using database::LegacyResourceFilter;
using database::ResourceKey;
using database::ResourceLookup;
using database::ResourcePO;
using database::ResourceVersionV2Descriptor;
using Row = ResourceVersionV2Descriptor;

// fakeRowOf stores this for a resource without a version and fakeLive filters on it, so both must
// use the same value. A row written with any other version is invisible to the reads.
constexpr std::string_view kFakeDefaultVersion = "default";

// Several fields change name on the way: UserID becomes OwnerUserID, Path becomes NASPath and Info
// becomes Metadata. fakeResourceOf has to mirror this mapping, so a field added to one belongs in
// the other.
Row fakeRowOf(const ResourcePO& r) {
  Row row;
  row.ResourceID = r.ResourceID;
  row.VersionID = r.VersionID.empty() ? std::string(kFakeDefaultVersion) : r.VersionID;
  row.ProjectID = r.ProjectID;
  row.ThreadID = r.ThreadID;
  row.OwnerUserID = r.UserID;
  row.Name = r.Name;
  row.ResourceType = r.ResourceType;
  row.ResourceFrom = r.ResourceFrom;
  // A written version starts out live. The update methods do not copy this field, so updating a
  // deleted version does not bring it back.
  row.Status = "ready";
  row.NASPath = r.Path;
  row.ObjectHash = r.ObjectHash;
  row.OSSKey = r.OSSKey;
  row.Metadata = r.Info;
  row.CreatedAt = r.CreatedAt;
  row.UpdatedAt = r.UpdatedAt;
  return row;
}

// Takes the row by value so callers can move it in and its strings are not copied. The status is
// dropped, as ResourcePO gets no counterpart here.
ResourcePO fakeResourceOf(Row row) {
  ResourcePO r;
  r.ResourceID = std::move(row.ResourceID);
  r.VersionID = std::move(row.VersionID);
  r.ObjectHash = std::move(row.ObjectHash);
  r.Name = std::move(row.Name);
  r.Path = std::move(row.NASPath);
  r.ThreadID = std::move(row.ThreadID);
  r.UserID = row.OwnerUserID;
  r.Info = std::move(row.Metadata);
  r.ResourceFrom = std::move(row.ResourceFrom);
  r.ResourceType = std::move(row.ResourceType);
  r.CreatedAt = row.CreatedAt;
  r.UpdatedAt = row.UpdatedAt;
  r.ProjectID = std::move(row.ProjectID);
  r.OSSKey = std::move(row.OSSKey);
  return r;
}

// Joins with plain commas for the call log, so {"a", "b"} is logged as "a,b" and an empty list as
// an empty string.
std::string fakeJoin(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

template <int N>
struct FakeNoFace {};
class FakeRebindFace : public database::ResourceStoreRebinder {};

// Yields the real interface when B is true and the numbered empty struct otherwise, so a
// switched-off interface is no base of the class through this alias.
template <bool B, class Face, int N>
using FakeFaceIf = std::conditional_t<B, Face, FakeNoFace<N>>;

// The face functions below override only where their face is offered, so they cannot say
// `override`; clang's check for a class that overrides some functions with and some without the
// word does not apply here.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
// W adds the rebinding interface, C the completer and E the enricher. The member functions exist
// in every combination, but they override something virtual only when the matching interface is a
// base; otherwise they are ordinary functions that nothing reaches through that interface.
template <bool W, bool C, bool E>
class FakeResourceStoreWith final
    : public FakeResourceStore,
      public FakeFaceIf<W, FakeRebindFace, 0>,
      public FakeFaceIf<C, database::ResourceMediaMetadataCompleter, 1>,
      public FakeFaceIf<E, database::ResourceMediaMetadataEnricher, 2> {
 public:
  FakeResourceStoreWith(orm::Session db, std::shared_ptr<FakeResourceStoreState> state,
                        FakeResourceStoreOptions options)
      : FakeResourceStore(std::move(db), std::move(state), std::move(options)) {}

  // Inside the template the class name means the same W, C and E, so the copy offers the same
  // interfaces. It receives the same state pointer, so a call made through the copy shows in the
  // original's log, and an error planned on either one hits both.
  std::shared_ptr<FakeResourceStore> Rebound(const orm::Session& db) const override {
    return std::make_shared<FakeResourceStoreWith>(db, state_, options_);
  }

  // Each overrides its face when offered.
  std::shared_ptr<database::ResourceCollaborator> WithDB(const orm::Session& db) const {
    // Adds no log entry of its own, unlike the two metadata functions below.
    return Rebound(db);
  }
  // Logs the requested fields and returns the resource unchanged, without reading or writing the
  // table. A test sees that completion was asked for, not its effect.
  Result<ResourcePO> CompleteResourceMediaMetadata(const Context&, const ResourcePO& resource,
                                                   const std::vector<std::string>& fields) {
    if (Error e = call("CompleteResourceMediaMetadata", fakeJoin(fields)); !e.IsNil()) {
      return Fail(e);
    }
    return resource;
  }
  // Behaves like the completer above but under its own operation name, so a test can make one fail
  // while the other succeeds.
  Result<ResourcePO> EnsureResourceMediaMetadata(const Context&, const ResourcePO& resource,
                                                 const std::vector<std::string>& fields) {
    if (Error e = call("EnsureResourceMediaMetadata", fakeJoin(fields)); !e.IsNil()) {
      return Fail(e);
    }
    return resource;
  }
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// Last step of the choice begun in NewFakeResourceStore: the remaining option becomes the third
// template argument and the object is built.
template <bool W, bool C>
std::shared_ptr<FakeResourceStore> fakeWithEnricher(orm::Session db,
                                                    FakeResourceStoreOptions options) {
  // Each newly made store gets a state of its own; sharing comes only from Rebound. Two stores
  // built separately therefore have separate logs and planned errors, even on the same database.
  auto state = std::make_shared<FakeResourceStoreState>();
  if (options.enricher) {
    return std::make_shared<FakeResourceStoreWith<W, C, true>>(std::move(db), state,
                                                               std::move(options));
  }
  return std::make_shared<FakeResourceStoreWith<W, C, false>>(std::move(db), state,
                                                              std::move(options));
}

// Middle step: fixes the completer argument and passes the rebinding choice along.
template <bool W>
std::shared_ptr<FakeResourceStore> fakeWithCompleter(orm::Session db,
                                                     FakeResourceStoreOptions options) {
  if (options.completer) return fakeWithEnricher<W, true>(std::move(db), std::move(options));
  return fakeWithEnricher<W, false>(std::move(db), std::move(options));
}

// The live default versions.
orm::Query<Row> fakeLive(const orm::Session& db) {
  // COALESCE keeps rows whose status is NULL. A bare comparison of NULL with 'deleted' gives NULL
  // rather than true, and the row would drop out of every read.
  return db.Model<Row>()
      .Where("version_id = ?", kFakeDefaultVersion)
      .Where("COALESCE(status, '') <> ?", "deleted");
}

// Finding no row is a normal answer, Found = false, and not an error; other database errors are
// passed on. With no_record set, a match gives Found = true and leaves Resource unset, which lets
// a test exercise a caller's handling of that odd answer.
Result<ResourceLookup> fakeFirst(const orm::Query<Row>& q, const Context& ctx, bool no_record) {
  Row row;
  Status st = q.First(ctx, &row);
  if (!st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return ResourceLookup{};
    return Fail(st.error());
  }
  ResourceLookup out;
  out.Found = true;
  if (!no_record) out.Resource = fakeResourceOf(std::move(row));
  return out;
}

// No match gives an empty list and success. Neither this function nor fakeLive sets an order, so
// tests should not depend on the order of the results.
Result<std::vector<ResourcePO>> fakeList(const orm::Query<Row>& q, const Context& ctx) {
  std::vector<Row> rows;
  if (Status st = q.Find(ctx, &rows); !st) return Fail(st.error());
  std::vector<ResourcePO> out;
  out.reserve(rows.size());
  for (Row& r : rows) out.push_back(fakeResourceOf(std::move(r)));
  return out;
}

// Adds one condition for each filter member that is set, and all of them must hold. A member that
// is set to zero or an empty string still filters; only an unset one is skipped. Paths is left to
// the callers, because the column it applies to depends on their field argument.
void fakeRestrict(const orm::Session& db, orm::Query<Row>& q, const LegacyResourceFilter& f) {
  if (f.ResourceIDs) q.Where("?", database::IDIn(db, "resource_id", *f.ResourceIDs));
  if (f.ProjectID) q.Where("project_id = ?", *f.ProjectID);
  if (f.ThreadID) q.Where("thread_id = ?", *f.ThreadID);
  if (f.UserID) q.Where("owner_user_id = ?", *f.UserID);
  if (f.ResourceType) q.Where("resource_type = ?", *f.ResourceType);
}

}  // namespace

Status FakeResourceStore::CreateTables(const Context& ctx, const orm::Session& db) {
  // The table must exist before the index can be created on it. The index allows one row per
  // thread, path and version, and since deletion only changes the status, a deleted row still
  // occupies its path: writing that path again in the same thread under the same version is
  // refused.
  if (Status st = db.AutoMigrate<Row>(ctx); !st) return Fail(st.error());
  Result<int64_t> n =
      db.Exec(ctx,
              "CREATE UNIQUE INDEX IF NOT EXISTS uniq_resource_versions_v2_thread_path "
              "ON resource_versions_v2 (thread_id, nas_path, version_id)");
  if (!n) return Fail(n.error());
  return Ok();
}

// The name must equal the text the method passes to call, such as "GetResourceByID"; a misspelled
// one simply never matches. The error stays in force for every later call until a nil error
// removes it.
void FakeResourceStore::FailOperation(const std::string& operation, Error err) {
  std::lock_guard lock(state_->mu);
  if (err.IsNil()) {
    state_->errors.erase(operation);
  } else {
    state_->errors[operation] = std::move(err);
  }
}

// Affects the lookups that return a single ResourceLookup. GetResourcesByKeys ignores it, because
// it needs the record itself.
void FakeResourceStore::AnswerFoundWithoutRecord(bool on) {
  std::lock_guard lock(state_->mu);
  state_->foundWithoutRecord = on;
}

// Returns a copy made under the lock, so the caller can inspect it while other threads keep
// logging.
std::vector<std::string> FakeResourceStore::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

// Empties only the log; planned errors and the found-without-record flag remain.
void FakeResourceStore::ClearCalls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

// Logs the call before looking for a planned error, so a failing operation is logged too. With the
// tag "main", a lookup of r1 is logged as "main GetResourceByID r1". A nil error means carry on.
// The lock is released on return, so it is not held during the query that follows.
Error FakeResourceStore::call(const std::string& operation, const std::string& arguments) const {
  std::lock_guard lock(state_->mu);
  state_->calls.push_back(options_.tag + " " + operation + " " + arguments);
  auto it = state_->errors.find(operation);
  return it == state_->errors.end() ? Error() : it->second;
}

// ---- writes

Status FakeResourceStore::WriteVersion(const Context& ctx, const ResourcePO& resource) {
  // A planned error returns before the database is touched, so the table stays as it was.
  if (Error e = call("WriteVersion", resource.ResourceID); !e.IsNil()) return Fail(e);
  Row row = fakeRowOf(resource);
  // In a savepoint of the caller's transaction, so a refused write leaves it usable.
  return db_.Transaction(ctx, [&](orm::Session& tx) -> Status { return tx.Create(ctx, &row); });
}

Status FakeResourceStore::DeleteVersion(const Context& ctx, const std::string& resource_id) {
  if (Error e = call("DeleteVersion", resource_id); !e.IsNil()) return Fail(e);
  // Marks the rows rather than removing them, and does so for all versions of the resource, not
  // just the default one. The number of rows changed is not examined, so deleting an unknown id
  // succeeds.
  Result<int64_t> n =
      db_.Model<Row>().Where("resource_id = ?", resource_id).Update(ctx, "status", "deleted");
  if (!n) return Fail(n.error());
  return Ok();
}

Status FakeResourceStore::UpdateVersion(const Context& ctx, const ResourcePO& resource) {
  if (Error e = call("UpdateVersion", resource.ResourceID); !e.IsNil()) return Fail(e);
  Row row = fakeRowOf(resource);
  // The columns are listed by name, which limits what an update can change. Status, object hash,
  // OSS key and creation time are not in the list and are not set from the resource.
  orm::ColumnMap m;
  m.Set("name", row.Name);
  m.Set("nas_path", row.NASPath);
  m.Set("thread_id", row.ThreadID);
  m.Set("project_id", row.ProjectID);
  m.Set("owner_user_id", row.OwnerUserID);
  m.Set("resource_type", row.ResourceType);
  m.Set("resource_from", row.ResourceFrom);
  m.Set("metadata", row.Metadata);
  // An empty VersionID has already become "default" in fakeRowOf, so it selects that version. The
  // condition ignores the status, so a deleted version is updated as well, and matching no row
  // still counts as success.
  Result<int64_t> n =
      db_.Model<Row>()
          .Where("resource_id = ? AND version_id = ?", row.ResourceID, row.VersionID)
          .Updates(ctx, m);
  if (!n) return Fail(n.error());
  return Ok();
}

Status FakeResourceStore::UpdateVersionMetadata(const Context& ctx, const ResourcePO& resource) {
  if (Error e = call("UpdateVersionMetadata", resource.ResourceID); !e.IsNil()) return Fail(e);
  Row row = fakeRowOf(resource);
  // Writes the metadata column alone; other fields that differ in the given resource are ignored.
  // As in UpdateVersion, a missing row is not an error.
  Result<int64_t> n =
      db_.Model<Row>()
          .Where("resource_id = ? AND version_id = ?", row.ResourceID, row.VersionID)
          .Update(ctx, "metadata", row.Metadata);
  if (!n) return Fail(n.error());
  return Ok();
}

// ---- reads

Result<std::vector<ResourcePO>> FakeResourceStore::GetAllResourcesByThreadID(
    const Context& ctx, const std::string& thread_id) {
  if (Error e = call("GetAllResourcesByThreadID", thread_id); !e.IsNil()) return Fail(e);
  // The same query as GetResourcesByThreadID. The two differ only in the operation name, so a test
  // can tell which one was called or make just one fail.
  return fakeList(fakeLive(db_).Where("thread_id = ?", thread_id), ctx);
}

Result<ResourceLookup> FakeResourceStore::GetPlaceholderByThreadAndType(
    const Context& ctx, const std::string& thread_id, const std::string& resource_type) {
  if (Error e = call("GetPlaceholderByThreadAndType", thread_id + "," + resource_type);
      !e.IsNil()) {
    return Fail(e);
  }
  // All three conditions apply on top of the live filter: the thread, the type and a path that
  // starts like a placeholder.
  return fakeFirst(fakeLive(db_)
                       .Where("thread_id = ? AND resource_type = ?", thread_id, resource_type)
                       .Where("nas_path LIKE ?", "placeholder_%"),
                   ctx, state_->foundWithoutRecord);
}

Result<ResourceLookup> FakeResourceStore::GetResourceByID(const Context& ctx,
                                                          const std::string& resource_id) {
  if (Error e = call("GetResourceByID", resource_id); !e.IsNil()) return Fail(e);
  // Deleted and non-default versions are treated as not found, because the query starts from
  // fakeLive.
  return fakeFirst(fakeLive(db_).Where("resource_id = ?", resource_id), ctx,
                   state_->foundWithoutRecord);
}

Result<ResourceLookup> FakeResourceStore::GetResourceByPath(const Context& ctx,
                                                            const std::string& path) {
  if (Error e = call("GetResourceByPath", path); !e.IsNil()) return Fail(e);
  // The path is the only restriction, and the unique index covers a path only within one thread.
  // Several threads may hold the same path, in which case a single one of the matching rows is
  // returned.
  return fakeFirst(fakeLive(db_).Where("nas_path = ?", path), ctx, state_->foundWithoutRecord);
}

Result<ResourceLookup> FakeResourceStore::GetResourceByProjectAndPath(const Context& ctx,
                                                                      const std::string& project_id,
                                                                      const std::string& path) {
  if (Error e = call("GetResourceByProjectAndPath", project_id + "," + path); !e.IsNil()) {
    return Fail(e);
  }
  // Narrowed to a project, yet the path may still occur in several of its threads.
  return fakeFirst(fakeLive(db_).Where("project_id = ? AND nas_path = ?", project_id, path), ctx,
                   state_->foundWithoutRecord);
}

Result<ResourceLookup> FakeResourceStore::GetResourceByStoragePath(
    const Context& ctx, const database::ResourcePathField& field,
    const LegacyResourceFilter& filter) {
  // The log shows the field, a space and the paths, as in "oss_key a,b". Unset paths are logged
  // like an empty list, although the query below treats an unset value as no restriction.
  if (Error e = call("GetResourceByStoragePath",
                     field + " " + fakeJoin(filter.Paths.value_or(std::vector<std::string>{})));
      !e.IsNil()) {
    return Fail(e);
  }
  orm::Query<Row> q = fakeLive(db_);
  // Any field other than "oss_key" falls back to nas_path. The column name is one of two literals,
  // so the field's text never becomes part of the SQL.
  const std::string column = field == "oss_key" ? "oss_key" : "nas_path";
  // Where changes q itself, which is why its result can be ignored here and why fakeRestrict takes
  // the query by reference.
  if (filter.Paths) q.Where("?", database::IDIn(db_, column, *filter.Paths));
  fakeRestrict(db_, q, filter);
  return fakeFirst(q, ctx, state_->foundWithoutRecord);
}

Result<ResourceLookup> FakeResourceStore::GetResourceByThreadAndPath(const Context& ctx,
                                                                     const std::string& thread_id,
                                                                     const std::string& path) {
  if (Error e = call("GetResourceByThreadAndPath", thread_id + "," + path); !e.IsNil()) {
    return Fail(e);
  }
  // With the index from CreateTables in place this matches at most one row, since the live filter
  // fixes the version and the index covers thread, path and version.
  return fakeFirst(fakeLive(db_).Where("thread_id = ? AND nas_path = ?", thread_id, path), ctx,
                   state_->foundWithoutRecord);
}

Result<ResourceLookup> FakeResourceStore::GetResourceByUserAndPath(const Context& ctx,
                                                                   int64_t user_id,
                                                                   const std::string& path) {
  if (Error e = call("GetResourceByUserAndPath", std::to_string(user_id) + "," + path);
      !e.IsNil()) {
    return Fail(e);
  }
  // The user is matched against owner_user_id, the column that fakeRowOf fills from UserID.
  return fakeFirst(fakeLive(db_).Where("owner_user_id = ? AND nas_path = ?", user_id, path), ctx,
                   state_->foundWithoutRecord);
}

Result<std::vector<ResourcePO>> FakeResourceStore::GetResourcesByIDs(
    const Context& ctx, const std::vector<std::string>& resource_ids) {
  if (Error e = call("GetResourcesByIDs", fakeJoin(resource_ids)); !e.IsNil()) return Fail(e);
  // Ids without a live row are simply absent, so the result can be shorter than the request and
  // must be matched by ResourceID, not by position.
  return fakeList(fakeLive(db_).Where("?", database::IDIn(db_, "resource_id", resource_ids)), ctx);
}

Result<std::map<ResourceKey, ResourcePO>> FakeResourceStore::GetResourcesByKeys(
    const Context& ctx, const std::vector<ResourceKey>& keys) {
  std::vector<std::string> shown;
  // Keys are logged as user and path joined by a colon, so user 7 with path /a is shown as "7:/a".
  for (const ResourceKey& k : keys) shown.push_back(std::to_string(k.UserID) + ":" + k.Path);
  if (Error e = call("GetResourcesByKeys", fakeJoin(shown)); !e.IsNil()) return Fail(e);
  std::map<ResourceKey, ResourcePO> out;
  // Runs one query per key, which keeps the pairing of user and path exact: two separate lists of
  // users and paths would also match user 1 with the path of user 2. A key without a live row gets
  // no entry, a repeated key writes the same entry again, and the first database error discards
  // what was gathered.
  for (const ResourceKey& k : keys) {
    Result<ResourceLookup> one = fakeFirst(
        fakeLive(db_).Where("owner_user_id = ? AND nas_path = ?", k.UserID, k.Path), ctx, false);
    if (!one) return Fail(one.error());
    if (one->Found) out[k] = std::move(*one->Resource);
  }
  return out;
}

Result<std::vector<ResourcePO>> FakeResourceStore::GetResourcesByProjectAndIDs(
    const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& resource_ids) {
  if (Error e = call("GetResourcesByProjectAndIDs", project_id + " " + fakeJoin(resource_ids));
      !e.IsNil()) {
    return Fail(e);
  }
  // Both conditions must hold, so an id that belongs to another project is left out without an
  // error.
  return fakeList(fakeLive(db_).Where("project_id = ? AND ?", project_id,
                                      database::IDIn(db_, "resource_id", resource_ids)),
                  ctx);
}

Result<std::vector<ResourcePO>> FakeResourceStore::GetResourcesByProjectAndPaths(
    const Context& ctx, const std::string& project_id, const std::vector<std::string>& paths) {
  if (Error e = call("GetResourcesByProjectAndPaths", project_id + " " + fakeJoin(paths));
      !e.IsNil()) {
    return Fail(e);
  }
  // Paths are compared with nas_path only; lookups by OSS key go through the storage path methods.
  return fakeList(fakeLive(db_).Where("project_id = ? AND ?", project_id,
                                      database::IDIn(db_, "nas_path", paths)),
                  ctx);
}

Result<std::vector<ResourcePO>> FakeResourceStore::GetResourcesByProjectID(
    const Context& ctx, const std::string& project_id) {
  if (Error e = call("GetResourcesByProjectID", project_id); !e.IsNil()) return Fail(e);
  return fakeList(fakeLive(db_).Where("project_id = ?", project_id), ctx);
}

Result<std::vector<ResourcePO>> FakeResourceStore::GetResourcesByStoragePaths(
    const Context& ctx, const database::ResourcePathField& field,
    const LegacyResourceFilter& filter) {
  if (Error e = call("GetResourcesByStoragePaths",
                     field + " " + fakeJoin(filter.Paths.value_or(std::vector<std::string>{})));
      !e.IsNil()) {
    return Fail(e);
  }
  orm::Query<Row> q = fakeLive(db_);
  // The same choice of column as in GetResourceByStoragePath; the two must stay in step so that
  // the single and the list lookup agree.
  const std::string column = field == "oss_key" ? "oss_key" : "nas_path";
  if (filter.Paths) q.Where("?", database::IDIn(db_, column, *filter.Paths));
  fakeRestrict(db_, q, filter);
  // Returns every match with its record, so the found-without-record flag has no effect here.
  return fakeList(q, ctx);
}

Result<std::vector<ResourcePO>> FakeResourceStore::GetResourcesByThreadID(
    const Context& ctx, const std::string& thread_id) {
  if (Error e = call("GetResourcesByThreadID", thread_id); !e.IsNil()) return Fail(e);
  return fakeList(fakeLive(db_).Where("thread_id = ?", thread_id), ctx);
}

Result<std::vector<ResourcePO>> FakeResourceStore::GetResourcesByUserID(const Context& ctx,
                                                                        int64_t user_id) {
  if (Error e = call("GetResourcesByUserID", std::to_string(user_id)); !e.IsNil()) {
    return Fail(e);
  }
  // Covers all projects and threads of the user, with deleted and non-default versions left out.
  return fakeList(fakeLive(db_).Where("owner_user_id = ?", user_id), ctx);
}

// Turns three run-time flags into template arguments one at a time, since a class's bases are
// fixed at compile time. With withDB and enricher set but not completer, the result is
// FakeResourceStoreWith<true, false, true>. Another optional interface would need one more step
// like these and would double the eight combinations.
std::shared_ptr<FakeResourceStore> NewFakeResourceStore(orm::Session db,
                                                        FakeResourceStoreOptions options) {
  if (options.withDB) return fakeWithCompleter<true>(std::move(db), std::move(options));
  return fakeWithCompleter<false>(std::move(db), std::move(options));
}

}  // namespace zelnor::testsupport
