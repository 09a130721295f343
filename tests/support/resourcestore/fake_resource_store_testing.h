// A version-2 resource store for tests: the writer, the updater and the read proxy in one object,
// kept in the table resource_versions_v2 (one row per resource, version "default" unless the
// record names one). Rebinding (WithDB) and the two media-metadata capabilities are chosen when it
// is made; a copy bound to a transaction shares the original's call log and injected errors and
// reads its own writes.
//
//   ASSERT_TRUE(testsupport::FakeResourceStore::CreateTables(ctx_, db_).ok());
//   auto store = testsupport::NewFakeResourceStore(db_, {.tag = "v2"});
//   database::Database db(db_, false);
//   db.SetVersionWriter(store); db.SetVersionUpdater(store); db.SetReadProxy(store);
//   store->FailOperation("WriteVersion", some_error);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/resource_store.h"
#include "zelnor/database/workspace/resources/resources.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

struct FakeResourceStoreOptions {
  bool withDB = true;         // offers ResourceStoreRebinder
  bool completer = false;     // offers ResourceMediaMetadataCompleter
  bool enricher = false;      // offers ResourceMediaMetadataEnricher
  std::string tag = "store";  // names the object in the call log
};

// What a store and its rebound copies share.
struct FakeResourceStoreState {
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, Error> errors;  // by operation name; returned by every call until cleared
  bool foundWithoutRecord = false;      // single reads answer found with no record
};

class FakeResourceStore : public database::ResourceVersionWriter,
                          public database::ResourceVersionUpdater,
                          public database::ResourceReadProxy {
 public:
  // resource_versions_v2 from its record, with a unique index on (thread_id, nas_path,
  // version_id): a second write of one path into one thread is a unique violation.
  static Status CreateTables(const Context& ctx, const orm::Session& db);

  const orm::Session& session() const { return db_; }
  const std::string& tag() const { return options_.tag; }
  // The same store bound to db (what WithDB hands out when offered).
  virtual std::shared_ptr<FakeResourceStore> Rebound(const orm::Session& db) const = 0;

  // Every later call of the operation fails with err (a nil error clears it).
  void FailOperation(const std::string& operation, Error err);
  void AnswerFoundWithoutRecord(bool on);
  // "<tag> <operation> <arguments>", in call order.
  std::vector<std::string> Calls() const;
  void ClearCalls();

  // ---- the roles
  Status WriteVersion(const Context& ctx, const database::ResourcePO& resource) override;
  Status DeleteVersion(const Context& ctx, const std::string& resource_id) override;
  Status UpdateVersion(const Context& ctx, const database::ResourcePO& resource) override;
  Status UpdateVersionMetadata(const Context& ctx, const database::ResourcePO& resource) override;

  Result<std::vector<database::ResourcePO>> GetAllResourcesByThreadID(
      const Context& ctx, const std::string& thread_id) override;
  Result<database::ResourceLookup> GetPlaceholderByThreadAndType(
      const Context& ctx, const std::string& thread_id, const std::string& resource_type) override;
  Result<database::ResourceLookup> GetResourceByID(const Context& ctx,
                                                   const std::string& resource_id) override;
  Result<database::ResourceLookup> GetResourceByPath(const Context& ctx,
                                                     const std::string& path) override;
  Result<database::ResourceLookup> GetResourceByProjectAndPath(const Context& ctx,
                                                               const std::string& project_id,
                                                               const std::string& path) override;
  Result<database::ResourceLookup> GetResourceByStoragePath(
      const Context& ctx, const database::ResourcePathField& field,
      const database::LegacyResourceFilter& filter) override;
  Result<database::ResourceLookup> GetResourceByThreadAndPath(const Context& ctx,
                                                              const std::string& thread_id,
                                                              const std::string& path) override;
  Result<database::ResourceLookup> GetResourceByUserAndPath(const Context& ctx, int64_t user_id,
                                                            const std::string& path) override;
  Result<std::vector<database::ResourcePO>> GetResourcesByIDs(
      const Context& ctx, const std::vector<std::string>& resource_ids) override;
  Result<std::map<database::ResourceKey, database::ResourcePO>> GetResourcesByKeys(
      const Context& ctx, const std::vector<database::ResourceKey>& keys) override;
  Result<std::vector<database::ResourcePO>> GetResourcesByProjectAndIDs(
      const Context& ctx, const std::string& project_id,
      const std::vector<std::string>& resource_ids) override;
  Result<std::vector<database::ResourcePO>> GetResourcesByProjectAndPaths(
      const Context& ctx, const std::string& project_id,
      const std::vector<std::string>& paths) override;
  Result<std::vector<database::ResourcePO>> GetResourcesByProjectID(
      const Context& ctx, const std::string& project_id) override;
  Result<std::vector<database::ResourcePO>> GetResourcesByStoragePaths(
      const Context& ctx, const database::ResourcePathField& field,
      const database::LegacyResourceFilter& filter) override;
  Result<std::vector<database::ResourcePO>> GetResourcesByThreadID(
      const Context& ctx, const std::string& thread_id) override;
  Result<std::vector<database::ResourcePO>> GetResourcesByUserID(const Context& ctx,
                                                                 int64_t user_id) override;

 protected:
  FakeResourceStore(orm::Session db, std::shared_ptr<FakeResourceStoreState> state,
                    FakeResourceStoreOptions options)
      : db_(std::move(db)), state_(std::move(state)), options_(std::move(options)) {}

  // Records the call; the injected error of the operation, or nil.
  Error call(const std::string& operation, const std::string& arguments) const;

  orm::Session db_;
  std::shared_ptr<FakeResourceStoreState> state_;
  FakeResourceStoreOptions options_;
};

std::shared_ptr<FakeResourceStore> NewFakeResourceStore(orm::Session db,
                                                        FakeResourceStoreOptions options = {});

}  // namespace zelnor::testsupport
