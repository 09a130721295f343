/*
 * Reads resource records and hands their changes to the version store. A read asks the read proxy
 * when the Database has one, and otherwise queries the legacy table through LegacyResourceReader,
 * which marks its rows as Legacy. The writes that take a record refuse Legacy ones, merge the
 * workflow provenance carried by the context into its Info, and pass it to the configured version
 * writer or updater. Where a record was read from thus decides whether it can be saved again.
 */
#include "zelnor/database/workspace/resources/resources.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// Kept private to this file, so the value can be set and read only through the two provenance
// functions below, which have to use this same object.
const ContextKey<ResourceWorkflowProvenance> resourceWorkflowProvenanceContextKey;

// Shared by the filter that excludes placeholders and the one that selects them, so both follow
// the same rule.
constexpr std::string_view kPlaceholderPattern = "placeholder_%";

// An unset list means no condition, whereas a list that is set but empty can match nothing. Get
// and List use this to answer without a query, so query() does not meet an empty list from them.
bool presentButEmpty(const LegacyResourceFilter& f) {
  return (f.ResourceIDs && f.ResourceIDs->empty()) || (f.Paths && f.Paths->empty()) ||
         (f.Keys && f.Keys->empty());
}

// A single answer of the read proxy: only found with a record is a hit.
Result<ResourcePO> proxyAnswer(Result<ResourceLookup> answer) {
  if (!answer) return Fail(answer.error());
  // An answer marked found but without a record counts as a miss, and it gives the same error as a
  // miss in the legacy table.
  if (answer->Found && answer->Resource.has_value()) return std::move(*answer->Resource);
  return Fail(orm::ErrRecordNotFound);
}

// The presence of a read proxy switches on the reader's rule that hides resources which have
// version-2 rows.
LegacyResourceReader legacyReader(const Database& db) {
  return LegacyResourceReader(db.DB, db.readProxy() != nullptr);
}

Result<ResourcePO> legacyGet(const Database& db, const Context& ctx,
                             const LegacyResourceFilter& filter) {
  return legacyReader(db).Get(ctx, filter);
}

Result<std::vector<ResourcePO>> legacyList(const Database& db, const Context& ctx,
                                           const LegacyResourceFilter& filter) {
  return legacyReader(db).List(ctx, filter);
}

// Both directions use a strict comparison, as std::sort requires. The sort is not stable, so
// records with equal times may come out in either order.
void sortByCreatedAt(std::vector<ResourcePO>& list, bool newest_first) {
  std::sort(list.begin(), list.end(), [newest_first](const ResourcePO& a, const ResourcePO& b) {
    return newest_first ? b.CreatedAt.Before(a.CreatedAt) : a.CreatedAt.Before(b.CreatedAt);
  });
}

// Merges the context's provenance into resource.Info: members in key order, compact. An Info
// that is set but is not a JSON object is left as it is (and logged), never replaced.
Status mergeResourceWorkflowProvenance(const Context& ctx, ResourcePO& resource) {
  const ResourceWorkflowProvenance p = ResourceWorkflowProvenanceFrom(ctx);
  // A launch type or a brand kit id alone does not start a merge. A provenance holding only a
  // BrandkitID leaves Info untouched, down to its spacing.
  if (p.TemplateID <= 0 && p.WorkflowRunID.empty() && p.LaunchID.empty()) return Ok();
  // Serves as the starting point when Info is empty or holds a JSON null.
  json::Value info = json::Value::Object();
  if (!resource.Info.empty()) {
    json::ReadOptions options;
    // An Info with a repeated member, such as {"a":1,"a":2}, is read with the value 2.
    options.duplicates = json::Duplicates::kLastWins;
    Result<json::Value> read = json::Parse(resource.Info, options);
    if (read && read->IsObject()) {
      info = std::move(*read);
    } else if (!read || !read->IsNull()) {
      obs::WithContext(ctx)
          .WithField("resource_id", resource.ResourceID)
          .Warn("resource info is not a JSON object; workflow provenance not merged");
      // Reports success, so the caller goes on to save the record, only without the provenance.
      return Ok();
    }
  }
  if (p.TemplateID > 0) info.Set("template_id", json::Value::Int(p.TemplateID));
  const std::pair<const char*, const std::string*> texts[] = {{"workflow_run_id", &p.WorkflowRunID},
                                                              {"launch_type", &p.LaunchType},
                                                              {"launch_id", &p.LaunchID},
                                                              {"brandkit_id", &p.BrandkitID}};
  for (const auto& [key, value] : texts) {
    std::string trimmed(TrimSpace(*value));
    // A text that is blank after trimming adds no member, so one already in Info stays as it was.
    // " run-1 " is stored as "run-1".
    if (!trimmed.empty()) info.Set(key, json::Value::String(std::move(trimmed)));
  }
  json::WriteOptions out;
  out.escape_html = true;
  // Sorting gives the same text for the same members, whatever order they had before. The original
  // order and spacing of Info are not kept.
  out.sort_keys = true;
  resource.Info = json::Write(info, out);
  return Ok();
}

}  // namespace

// The provenance is stored as one value, so setting it again does not combine its members with
// those of an earlier one.
Context WithResourceWorkflowProvenance(const Context& ctx, ResourceWorkflowProvenance provenance) {
  return WithValue(ctx, resourceWorkflowProvenanceContextKey, std::move(provenance));
}

ResourceWorkflowProvenance ResourceWorkflowProvenanceFrom(const Context& ctx) {
  const ResourceWorkflowProvenance* p = ctx.Value(resourceWorkflowProvenanceContextKey);
  // Returns a copy, so the result does not depend on the context staying alive. Without a stored
  // value the result is an empty provenance.
  return p != nullptr ? *p : ResourceWorkflowProvenance{};
}

// ---- the legacy reader

orm::Query<ResourcePO> LegacyResourceReader::query(const LegacyResourceFilter& f) const {
  // Each filter member that is set adds one condition, and all conditions have to hold together.
  orm::Query<ResourcePO> q = db_.Model<ResourcePO>();
  // One version-2 row is enough to hide the legacy row of the same id. The subquery does not look
  // at the status, so a deleted version hides it too.
  if (v2Configured_) {
    q.Where(
        "NOT EXISTS (SELECT 1 FROM resource_versions_v2 AS v2 WHERE v2.resource_id = "
        "resources.resource_id)");
  }
  // Lists from callers bind as one parameter each, however long they are.
  if (f.ResourceIDs) q.Where("?", IDIn(db_, "resource_id", *f.ResourceIDs));
  if (f.Paths) q.Where("?", IDIn(db_, "path", *f.Paths));
  if (f.ProjectID) q.Where("project_id = ?", *f.ProjectID);
  if (f.ThreadID) q.Where("thread_id = ?", *f.ThreadID);
  if (f.UserID) q.Where("user_id = ?", *f.UserID);
  if (f.ResourceType) q.Where("resource_type = ?", *f.ResourceType);
  if (f.ExcludePlaceholders) q.Where("path NOT LIKE ?", kPlaceholderPattern);
  if (f.OnlyPlaceholders) q.Where("path LIKE ?", kPlaceholderPattern);
  // Without this flag no order is requested, and callers of List must not rely on one.
  if (f.NewestFirst) q.Order("created_at DESC");
  if (f.Keys) {
    // The keys as bound lists paired by position, however many there are: on PostgreSQL the
    // user ids and the paths as two arrays, elsewhere one JSON array of [user id, path] pairs.
    if (db_.Dialect() == orm::kPostgres) {
      // The two lists have to stay in step, as position i of both makes up one key. The keys (7,
      // "a") and (8, "b") become {7, 8} and {"a", "b"}.
      std::vector<int64_t> users;
      std::vector<std::string> paths;
      users.reserve(f.Keys->size());
      paths.reserve(f.Keys->size());
      for (const ResourceKey& key : *f.Keys) {
        users.push_back(key.UserID);
        paths.push_back(key.Path);
      }
      // unnest over two arrays pairs them by position. Two separate conditions on user and path
      // would also match (7, "b"), which was not asked for.
      q.Where("(user_id, path) IN (SELECT * FROM unnest(CAST(? AS bigint[]), CAST(? AS text[])))",
              orm::Array(users), orm::Array(paths));
    } else {
      // The keys (7, "a") and (8, "b") give [[7,"a"],[8,"b"]].
      std::string pairs = "[";
      for (const ResourceKey& key : *f.Keys) {
        // A length above 1 means that something already follows the opening bracket, so a comma is
        // due.
        if (pairs.size() > 1) pairs += ',';
        pairs += '[' + std::to_string(key.UserID) + ',';
        // The path goes through the JSON writer, so a quote or a backslash in it cannot break the
        // array text.
        json::AppendString(pairs, key.Path, false);
        pairs += ']';
      }
      pairs += ']';
      // json_each yields one row per inner pair, from which element 0 is the user id and element 1
      // the path.
      q.Where(
          "(user_id, path) IN (SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') "
          "FROM json_each(?))",
          pairs);
    }
  }
  return q;
}

Result<ResourcePO> LegacyResourceReader::Get(const Context& ctx,
                                             const LegacyResourceFilter& filter) const {
  // A lookup among no candidates is a miss, reported just like a query that finds nothing.
  if (presentButEmpty(filter)) return Fail(orm::ErrRecordNotFound);
  ResourcePO row;
  if (Status st = query(filter).First(ctx, &row); !st) return Fail(st.error());
  // The mark is what makes the write functions below refuse this record, so it has to be set on
  // every path that returns a legacy row.
  row.Legacy = true;
  return row;
}

Result<std::vector<ResourcePO>> LegacyResourceReader::List(
    const Context& ctx, const LegacyResourceFilter& filter) const {
  std::vector<ResourcePO> rows;
  // Unlike Get, an empty list here is a success with no rows.
  if (presentButEmpty(filter)) return rows;
  ZELNOR_ASSIGN_OR_RETURN(rows, query(filter).All(ctx));
  for (ResourcePO& r : rows) r.Legacy = true;
  return rows;
}

// ---- single reads

Result<ResourcePO> GetResource(const Database& db, const Context& ctx,
                               const std::string& resource_id) {
  // A blank id is a miss that asks neither source. An id that passes is handed on as given,
  // without trimming.
  if (BlankID(resource_id)) return Fail(orm::ErrRecordNotFound);
  // The proxy's answer is final: a miss or an error there does not fall back to the legacy table.
  if (db.readProxy()) return proxyAnswer(db.readProxy()->GetResourceByID(ctx, resource_id));
  LegacyResourceFilter f;
  f.ResourceIDs = std::vector<std::string>{resource_id};
  return legacyGet(db, ctx, f);
}

Result<ResourcePO> GetResourceByThreadIDAndPath(const Database& db, const Context& ctx,
                                                const std::string& thread_id,
                                                const std::string& path) {
  // Both parts are required. With either one blank the read would not name a single thread's file,
  // so it counts as a miss.
  if (BlankID(thread_id) || BlankID(path)) return Fail(orm::ErrRecordNotFound);
  if (db.readProxy()) {
    return proxyAnswer(db.readProxy()->GetResourceByThreadAndPath(ctx, thread_id, path));
  }
  LegacyResourceFilter f;
  f.ThreadID = thread_id;
  f.Paths = std::vector<std::string>{path};
  return legacyGet(db, ctx, f);
}

Result<ResourcePO> GetResourceByProjectIDAndPath(const Database& db, const Context& ctx,
                                                 const std::string& project_id,
                                                 const std::string& path) {
  // Follows the same rule as the thread variant, with the project as the scope.
  if (BlankID(project_id) || BlankID(path)) return Fail(orm::ErrRecordNotFound);
  if (db.readProxy()) {
    return proxyAnswer(db.readProxy()->GetResourceByProjectAndPath(ctx, project_id, path));
  }
  LegacyResourceFilter f;
  f.ProjectID = project_id;
  f.Paths = std::vector<std::string>{path};
  return legacyGet(db, ctx, f);
}

Result<ResourcePO> GetResourceByPath(const Database& db, const Context& ctx, int64_t user_id,
                                     const std::string& path) {
  // Only the path is checked. The user id is passed on whatever its value, as a condition of its
  // own.
  if (BlankID(path)) return Fail(orm::ErrRecordNotFound);
  if (db.readProxy()) {
    return proxyAnswer(db.readProxy()->GetResourceByUserAndPath(ctx, user_id, path));
  }
  LegacyResourceFilter f;
  f.UserID = user_id;
  f.Paths = std::vector<std::string>{path};
  return legacyGet(db, ctx, f);
}

Result<ResourcePO> GetResourceByPathOnly(const Database& db, const Context& ctx,
                                         const std::string& path) {
  // The path is the only condition, so the search runs across users, projects and threads.
  if (BlankID(path)) return Fail(orm::ErrRecordNotFound);
  if (db.readProxy()) return proxyAnswer(db.readProxy()->GetResourceByPath(ctx, path));
  LegacyResourceFilter f;
  f.Paths = std::vector<std::string>{path};
  return legacyGet(db, ctx, f);
}

Result<ResourcePO> GetPlaceholderResourceByThreadIDAndType(const Database& db, const Context& ctx,
                                                           const std::string& thread_id,
                                                           const ResourceType& resource_type) {
  if (BlankID(thread_id)) return Fail(orm::ErrRecordNotFound);
  if (db.readProxy()) {
    return proxyAnswer(
        db.readProxy()->GetPlaceholderByThreadAndType(ctx, thread_id, resource_type));
  }
  LegacyResourceFilter f;
  f.ThreadID = thread_id;
  f.ResourceType = resource_type;
  // Limits the legacy read to placeholder paths; without it an ordinary resource of the same
  // thread and type could be returned.
  f.OnlyPlaceholders = true;
  return legacyGet(db, ctx, f);
}

// ---- list reads

Result<std::vector<ResourcePO>> GetResourcesByThreadID(const Database& db, const Context& ctx,
                                                       const std::string& thread_id) {
  // List reads treat a blank id as a success with no rows, where the single reads above report a
  // miss.
  if (BlankID(thread_id)) return std::vector<ResourcePO>{};
  if (db.readProxy()) return db.readProxy()->GetResourcesByThreadID(ctx, thread_id);
  LegacyResourceFilter f;
  f.ThreadID = thread_id;
  // Placeholders are left out here. GetAllResourcesByThreadID is the variant whose legacy read
  // keeps them.
  f.ExcludePlaceholders = true;
  return legacyList(db, ctx, f);
}

Result<std::vector<ResourcePO>> GetResourcesByProjectID(const Database& db, const Context& ctx,
                                                        const std::string& project_id) {
  if (BlankID(project_id)) return std::vector<ResourcePO>{};
  if (db.readProxy()) return db.readProxy()->GetResourcesByProjectID(ctx, project_id);
  LegacyResourceFilter f;
  f.ProjectID = project_id;
  f.ExcludePlaceholders = true;
  return legacyList(db, ctx, f);
}

Result<std::vector<ResourcePO>> GetResourcesByUserID(const Database& db, const Context& ctx,
                                                     int64_t user_id) {
  // The id is a number, so there is no blank check, and 0 is looked up like any other value.
  if (db.readProxy()) return db.readProxy()->GetResourcesByUserID(ctx, user_id);
  LegacyResourceFilter f;
  f.UserID = user_id;
  f.ExcludePlaceholders = true;
  return legacyList(db, ctx, f);
}

Result<std::vector<ResourcePO>> GetAllResourcesByThreadID(const Database& db, const Context& ctx,
                                                          const std::string& thread_id) {
  if (BlankID(thread_id)) return std::vector<ResourcePO>{};
  if (db.readProxy()) {
    Result<std::vector<ResourcePO>> list =
        db.readProxy()->GetAllResourcesByThreadID(ctx, thread_id);
    if (!list) return Fail(list.error());
    // The legacy query orders in SQL, while the proxy's list is sorted here, so both sources give
    // the newest first.
    sortByCreatedAt(*list, /*newest_first=*/true);
    return list;
  }
  LegacyResourceFilter f;
  f.ThreadID = thread_id;
  f.NewestFirst = true;
  return legacyList(db, ctx, f);
}

Result<std::vector<ResourcePO>> GetResourcesByIDs(const Database& db, const Context& ctx,
                                                  const std::vector<std::string>& resource_ids) {
  if (resource_ids.empty()) return std::vector<ResourcePO>{};
  // Blank entries are dropped instead of failing the call: {"r1", ""} asks for r1 only. If nothing
  // is left, the answer is an empty list without a read. Ids that are not found are simply missing
  // from the legacy result, so it can be shorter than the request.
  std::vector<std::string> ids = WithoutBlankIDs(resource_ids);
  if (ids.empty()) return std::vector<ResourcePO>{};
  if (db.readProxy()) return db.readProxy()->GetResourcesByIDs(ctx, ids);
  LegacyResourceFilter f;
  f.ResourceIDs = std::move(ids);
  return legacyList(db, ctx, f);
}

Result<std::vector<ResourcePO>> GetResourcesByProjectIDAndPaths(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<ResourcePO>{};
  std::vector<std::string> wanted = WithoutBlankIDs(paths);
  // Checked after the blanks are removed, so a list made up only of blank paths also ends here.
  if (BlankID(project_id) || wanted.empty()) return std::vector<ResourcePO>{};
  if (db.readProxy()) return db.readProxy()->GetResourcesByProjectAndPaths(ctx, project_id, wanted);
  LegacyResourceFilter f;
  f.ProjectID = project_id;
  f.Paths = std::move(wanted);
  return legacyList(db, ctx, f);
}

Result<std::vector<ResourcePO>> GetResourcesByProjectIDAndResourceIDs(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& resource_ids) {
  if (resource_ids.empty()) return std::vector<ResourcePO>{};
  std::vector<std::string> ids = WithoutBlankIDs(resource_ids);
  if (BlankID(project_id) || ids.empty()) return std::vector<ResourcePO>{};
  if (db.readProxy()) return db.readProxy()->GetResourcesByProjectAndIDs(ctx, project_id, ids);
  // Both conditions apply, so a requested id that belongs to another project is left out without
  // an error.
  LegacyResourceFilter f;
  f.ProjectID = project_id;
  f.ResourceIDs = std::move(ids);
  return legacyList(db, ctx, f);
}

Result<std::map<ResourceKey, ResourcePO>> GetResourcesByKeys(const Database& db, const Context& ctx,
                                                             const std::vector<ResourceKey>& keys) {
  std::map<ResourceKey, ResourcePO> out;
  if (keys.empty()) return out;
  std::vector<ResourceKey> distinct;
  std::set<ResourceKey> seen;
  // Repeated keys are asked for once, in the order of their first appearance: k1, k2, k1 becomes
  // k1, k2.
  for (const ResourceKey& k : keys) {
    if (seen.insert(k).second) distinct.push_back(k);
  }
  if (db.readProxy()) return db.readProxy()->GetResourcesByKeys(ctx, distinct);
  LegacyResourceFilter f;
  f.Keys = std::move(distinct);
  Result<std::vector<ResourcePO>> rows = legacyList(db, ctx, f);
  if (!rows) return Fail(rows.error());
  // The key is built from a copy of the path before the assignment moves the row, so it stays
  // intact. If two rows share a key, the later one is kept; a key without a row has no entry in
  // the map.
  for (ResourcePO& r : *rows) out[ResourceKey{r.UserID, r.Path}] = std::move(r);
  return out;
}

Result<std::vector<ResourcePO>> GetAllProjectResourcesByThreadID(const Database& db,
                                                                 const Context& ctx,
                                                                 const std::string& thread_id) {
  // Going through this read takes over its blank check, its choice of source and its handling of
  // placeholders.
  Result<std::vector<ResourcePO>> all = GetResourcesByThreadID(db, ctx, thread_id);
  if (!all) return Fail(all.error());
  std::vector<ResourcePO> kept;
  for (ResourcePO& r : *all) {
    if (r.ResourceFrom == "artifact" || r.ResourceFrom == "user_upload")
      kept.push_back(std::move(r));
  }
  // Oldest first, the opposite of GetAllResourcesByThreadID. The list is sorted in memory because
  // the read above requests no order.
  sortByCreatedAt(kept, /*newest_first=*/false);
  return kept;
}

// ---- writes

Status CreateResource(const Database& db, const Context& ctx, ResourcePO& resource) {
  // Checked before the writer, so a legacy record gives the read-only error even when no writer is
  // configured.
  if (resource.Legacy) return ErrLegacyResourceReadOnly;
  if (!db.versionWriter()) return ErrResourceVersionWriterNotConfigured;
  // This changes the caller's record, so the merged Info stays in it even if the write that
  // follows fails.
  if (Status st = mergeResourceWorkflowProvenance(ctx, resource); !st) return Fail(st.error());
  return db.versionWriter()->WriteVersion(ctx, resource);
}

Status UpdateResource(const Database& db, const Context& ctx, ResourcePO& resource) {
  if (resource.Legacy) return ErrLegacyResourceReadOnly;
  // The updater is configured separately from the writer, so creating may work where updating
  // gives this error.
  if (!db.versionUpdater()) return ErrResourceVersionUpdaterNotConfigured;
  if (Status st = mergeResourceWorkflowProvenance(ctx, resource); !st) return Fail(st.error());
  return db.versionUpdater()->UpdateVersion(ctx, resource);
}

// Runs the same checks and the same merge as UpdateResource and differs only in the updater method
// it ends with, so a change to the shared steps belongs in both.
Status UpdateResourceMetadata(const Database& db, const Context& ctx, ResourcePO& resource) {
  if (resource.Legacy) return ErrLegacyResourceReadOnly;
  if (!db.versionUpdater()) return ErrResourceVersionUpdaterNotConfigured;
  if (Status st = mergeResourceWorkflowProvenance(ctx, resource); !st) return Fail(st.error());
  return db.versionUpdater()->UpdateVersionMetadata(ctx, resource);
}

// The thread id is accepted but ignored; the resource id alone decides what is deleted.
Status DeleteResource(const Database& db, const Context& ctx, const std::string& /*thread_id*/,
                      const std::string& resource_id) {
  if (!db.versionUpdater()) return ErrResourceVersionUpdaterNotConfigured;
  return db.versionUpdater()->DeleteVersion(ctx, resource_id);
}

// ---- media metadata

Result<ResourcePO> CompleteResourceMediaMetadata(const Database& db, const Context& ctx,
                                                 const ResourcePO& resource,
                                                 const std::vector<std::string>& fields) {
  // Legacy records are read-only, so they come back unchanged and nothing is computed for them.
  if (resource.Legacy) return resource;
  // Completing is an optional ability of the configured objects, found by a cast. The updater is
  // asked before the writer. A cast of a null pointer gives null, so an unset updater just leads
  // to the next step.
  if (auto* c = dynamic_cast<ResourceMediaMetadataCompleter*>(db.versionUpdater().get())) {
    return c->CompleteResourceMediaMetadata(ctx, resource, fields);
  }
  if (auto* c = dynamic_cast<ResourceMediaMetadataCompleter*>(db.versionWriter().get())) {
    return c->CompleteResourceMediaMetadata(ctx, resource, fields);
  }
  // With no completer available, the weaker ability to ensure the fields is tried on the same two
  // objects.
  return EnsureResourceMediaMetadata(db, ctx, resource, fields);
}

Result<ResourcePO> EnsureResourceMediaMetadata(const Database& db, const Context& ctx,
                                               const ResourcePO& resource,
                                               const std::vector<std::string>& fields) {
  if (resource.Legacy) return resource;
  if (auto* e = dynamic_cast<ResourceMediaMetadataEnricher*>(db.versionUpdater().get())) {
    return e->EnsureResourceMediaMetadata(ctx, resource, fields);
  }
  if (auto* e = dynamic_cast<ResourceMediaMetadataEnricher*>(db.versionWriter().get())) {
    return e->EnsureResourceMediaMetadata(ctx, resource, fields);
  }
  // With no enricher either, the record comes back unchanged as a success, so a caller cannot take
  // success as proof that the requested fields are filled.
  return resource;
}

}  // namespace zelnor::database
