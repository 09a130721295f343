// Resources: reads routed to the injected read proxy (when there is one, it alone answers) or else
// to the legacy table `resources`; writes through the injected writer and updater, with the
// request's workflow provenance merged into the record's Info.
//
//   Result<ResourcePO> r = GetResource(db, ctx, id);  // orm::ErrRecordNotFound on a miss
//   Context c = WithResourceWorkflowProvenance(ctx, {.TemplateID = 7});
//   Status st = CreateResource(db, c, record);        // Info gains "template_id":7
//
// Resources and the injected version-2 store. Resource reads are routed once: with a read proxy on
// the handle, it alone answers (a single read only when the proxy reports "found" with a record;
// else orm::ErrRecordNotFound); without one, LegacyResourceReader reads resources. An absent filter
// list filters nothing; a present empty one matches nothing and sends no statement. Writes go only
// to the injected writer or updater, after the request's provenance
// (WithResourceWorkflowProvenance) is merged into Info as compact, key-sorted JSON that keeps
// number literals; an Info that is not an object is never replaced (a Warn line, no merge).
// Optional faces of collaborators are found with dynamic_cast at call time. Version descriptors
// read resource_versions_v2 directly, with a fresh ownership resolver per read. Tests use
// testsupport::NewFakeResourceStore (tests/support/resourcestore, linked through the family's
// TEST_LIBS): a real store on resource_versions_v2 whose faces are chosen per instance, with a call
// log and injected errors; its transaction-bound copies see their own writes.
//
// Atomicity: the family's own write (the NAS path compare-and-set of descriptors.h) is one
// statement; an upload (storage_paths.h) writes through the writer and then reads the stored
// resource back, so a failed read-back leaves the upload stored, and the retry, refused by the
// unique path, returns it (the atomicity sweep in sweeps_test.cpp declares that step).
//
// Lock order: none of its own. The NAS path compare-and-set is one UPDATE of one row; every other
// write takes only what the injected writer or updater takes.
// sweep lockorder: none, no writer of the family takes more than one lock of its own
// sweep replay: exempt EnsureResourceMediaMetadata, it asks the injected updater or writer to
// enrich a record and has no request key of its own
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/resource_store.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Optional capabilities of the injected updater or writer, found at call time.
class ResourceMediaMetadataCompleter : public virtual ResourceCollaborator {
 public:
  virtual Result<ResourcePO> CompleteResourceMediaMetadata(
      const Context& ctx, const ResourcePO& resource, const std::vector<std::string>& fields) = 0;
};
class ResourceMediaMetadataEnricher : public virtual ResourceCollaborator {
 public:
  virtual Result<ResourcePO> EnsureResourceMediaMetadata(
      const Context& ctx, const ResourcePO& resource, const std::vector<std::string>& fields) = 0;
};

// The workflow that produced the resources written within one request.
struct ResourceWorkflowProvenance {
  int64_t TemplateID = 0;  // positive when known
  std::string WorkflowRunID;
  std::string LaunchType;
  std::string LaunchID;
  std::string BrandkitID;
};

// A child context whose resource writes carry the provenance.
Context WithResourceWorkflowProvenance(const Context& ctx, ResourceWorkflowProvenance provenance);
// The provenance the context carries; all fields zero when none.
ResourceWorkflowProvenance ResourceWorkflowProvenanceFrom(const Context& ctx);

// The reader of the legacy table. Every record it returns has Legacy set. A present but empty
// ResourceIDs, Paths or Keys matches nothing and sends no statement.
class LegacyResourceReader {
 public:
  // v2Configured: hide rows whose resource already exists in resource_versions_v2.
  LegacyResourceReader(orm::Session db, bool v2Configured)
      : db_(std::move(db)), v2Configured_(v2Configured) {}

  // The first matching row in resource_id order (after NewestFirst); orm::ErrRecordNotFound when
  // none.
  Result<ResourcePO> Get(const Context& ctx, const LegacyResourceFilter& filter) const;
  // Every matching row; without NewestFirst in the database's order.
  Result<std::vector<ResourcePO>> List(const Context& ctx,
                                       const LegacyResourceFilter& filter) const;

 private:
  orm::Query<ResourcePO> query(const LegacyResourceFilter& filter) const;

  orm::Session db_;
  bool v2Configured_ = false;
};

// ---- single reads: orm::ErrRecordNotFound on a miss (through the proxy too)

Result<ResourcePO> GetResource(const Database& db, const Context& ctx,
                               const std::string& resource_id);
Result<ResourcePO> GetResourceByThreadIDAndPath(const Database& db, const Context& ctx,
                                                const std::string& thread_id,
                                                const std::string& path);
Result<ResourcePO> GetResourceByProjectIDAndPath(const Database& db, const Context& ctx,
                                                 const std::string& project_id,
                                                 const std::string& path);
// By owner and path (the proxy's GetResourceByUserAndPath).
Result<ResourcePO> GetResourceByPath(const Database& db, const Context& ctx, int64_t user_id,
                                     const std::string& path);
// By path alone (the proxy's GetResourceByPath).
Result<ResourcePO> GetResourceByPathOnly(const Database& db, const Context& ctx,
                                         const std::string& path);
Result<ResourcePO> GetPlaceholderResourceByThreadIDAndType(const Database& db, const Context& ctx,
                                                           const std::string& thread_id,
                                                           const ResourceType& resource_type);

// ---- list reads; the legacy table leaves placeholders out where noted
//
// A blank id, path or project id names nothing: single reads answer orm::ErrRecordNotFound, lists
// answer none, and neither the read proxy nor the table is asked (a blank value would meet every
// row whose column is empty). Blank entries of a list are left out. Lists of ids and paths bind as
// one parameter on the legacy table, keys as their user ids and paths (two lists paired by
// position) in one statement.

// Placeholders left out on the legacy table.
Result<std::vector<ResourcePO>> GetResourcesByThreadID(const Database& db, const Context& ctx,
                                                       const std::string& thread_id);
Result<std::vector<ResourcePO>> GetResourcesByProjectID(const Database& db, const Context& ctx,
                                                        const std::string& project_id);
Result<std::vector<ResourcePO>> GetResourcesByUserID(const Database& db, const Context& ctx,
                                                     int64_t user_id);
// Newest first, placeholders included.
Result<std::vector<ResourcePO>> GetAllResourcesByThreadID(const Database& db, const Context& ctx,
                                                          const std::string& thread_id);
// An empty list returns an empty list without a statement or call.
Result<std::vector<ResourcePO>> GetResourcesByIDs(const Database& db, const Context& ctx,
                                                  const std::vector<std::string>& resource_ids);
Result<std::vector<ResourcePO>> GetResourcesByProjectIDAndPaths(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& paths);
Result<std::vector<ResourcePO>> GetResourcesByProjectIDAndResourceIDs(
    const Database& db, const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& resource_ids);
// Distinct keys in first-seen order; on the legacy table the last row of a key wins.
Result<std::map<ResourceKey, ResourcePO>> GetResourcesByKeys(const Database& db, const Context& ctx,
                                                             const std::vector<ResourceKey>& keys);
// The thread's uploads and artefacts ("user_upload", "artifact"), oldest first.
Result<std::vector<ResourcePO>> GetAllProjectResourcesByThreadID(const Database& db,
                                                                 const Context& ctx,
                                                                 const std::string& thread_id);

// ---- writes: ErrLegacyResourceReadOnly for a legacy record, the not-configured sentinels without
// the collaborator. The provenance is merged into resource.Info first (in place).

Status CreateResource(const Database& db, const Context& ctx, ResourcePO& resource);
Status UpdateResource(const Database& db, const Context& ctx, ResourcePO& resource);
Status UpdateResourceMetadata(const Database& db, const Context& ctx, ResourcePO& resource);
// The thread id is not used.
Status DeleteResource(const Database& db, const Context& ctx, const std::string& thread_id,
                      const std::string& resource_id);

// ---- media metadata: the updater's capability, else the writer's; a legacy record unchanged

// Falls back to EnsureResourceMediaMetadata.
Result<ResourcePO> CompleteResourceMediaMetadata(const Database& db, const Context& ctx,
                                                 const ResourcePO& resource,
                                                 const std::vector<std::string>& fields);
// Falls back to the record unchanged.
Result<ResourcePO> EnsureResourceMediaMetadata(const Database& db, const Context& ctx,
                                               const ResourcePO& resource,
                                               const std::vector<std::string>& fields);

}  // namespace zelnor::database
