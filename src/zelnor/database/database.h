// The data-access handles: Database on the main database and OperationsDatabase on the operations
// database.
//
// A store operation is not a member of the handle: it is a free function of this namespace,
// declared in a header of its store family (a subfolder such as agent/), that takes the handle
// first and the context second:
//
//   Status CreateAgentRun(const Database& db, const Context& ctx, const AgentRunPO& run);
//
//   database::Database db(session, /*auto_migrate=*/true);
//   db.GalleryRecognitionQueue = "recognition";
//   db.SetVersionWriter(writer);  // collaborators before the handle is shared
//   Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
//     database::Database in_tx = db.WithTx(tx);  // operations that write inside this transaction
//     return CreateAgentRun(in_tx, ctx, run);
//   });
//
// After set-up the handle is shared by many requests and never changed; its fields carry no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/resource_store.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The host's cache of account-deletion fence keys (optional).
class AccountDeletionFenceCache {
 public:
  virtual ~AccountDeletionFenceCache() = default;
  // Afterwards AnyFenced answers true for every added key.
  virtual Status Add(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // True when at least one of the keys was added.
  virtual Result<bool> AnyFenced(const Context& ctx, const std::vector<std::string>& keys) = 0;
};

class Database {
 public:
  // A handle without a session (every statement fails with the session's "not open" error).
  Database() = default;
  // The handle the host builds: the session and whether schema set-up may create and alter tables;
  // every other field empty.
  Database(orm::Session db, bool auto_migrate) : DB(std::move(db)), autoMigrate_(auto_migrate) {}

  // A copy bound to the open transaction tx; this handle is not changed. Each injected resource
  // store that can rebind (ResourceStoreRebinder) is replaced by its WithDB(tx) when that result
  // still fills the store's role; otherwise the copy keeps the store itself. autoMigrate, the
  // account-deletion guard flag and GalleryRecognitionQueue are carried over; the fence cache and
  // ZelnorTVDevSchemaReceipt are not.
  Database WithTx(const orm::Session& tx) const;

  // Collaborators; nullptr clears.
  void SetVersionWriter(std::shared_ptr<ResourceVersionWriter> writer) {
    versionWriter_ = std::move(writer);
  }
  void SetVersionUpdater(std::shared_ptr<ResourceVersionUpdater> updater) {
    versionUpdater_ = std::move(updater);
  }
  void SetReadProxy(std::shared_ptr<ResourceReadProxy> proxy) { readProxy_ = std::move(proxy); }
  void SetAccountDeletionFenceCache(std::shared_ptr<AccountDeletionFenceCache> cache) {
    fenceCache_ = std::move(cache);
  }

  const std::shared_ptr<ResourceVersionWriter>& versionWriter() const { return versionWriter_; }
  const std::shared_ptr<ResourceVersionUpdater>& versionUpdater() const { return versionUpdater_; }
  const std::shared_ptr<ResourceReadProxy>& readProxy() const { return readProxy_; }
  const std::shared_ptr<AccountDeletionFenceCache>& fenceCache() const { return fenceCache_; }

  bool AutoMigrateEnabled() const { return autoMigrate_; }

  // Switches the account-deletion guard on after probing the fence table (one row of
  // account_deletion_fences). Fails with "account deletion database unavailable" without a session
  // and with "account deletion fence schema: <cause>" when the probe fails (the guard stays off).
  // Never switches the guard off.
  Status EnableAccountDeletionGuards(const Context& ctx);
  bool AccountDeletionGuardsEnabled() const { return accountDeletionGuards_; }

  // ---- fields, in order

  // The session on the main database; every store operation starts its statements from it.
  orm::Session DB;
  // The receipt line of the TV channel's development schema release; empty until then.
  std::string ZelnorTVDevSchemaReceipt;

 private:
  std::shared_ptr<ResourceVersionWriter> versionWriter_;
  std::shared_ptr<ResourceVersionUpdater> versionUpdater_;
  std::shared_ptr<ResourceReadProxy> readProxy_;
  bool autoMigrate_ = false;
  bool accountDeletionGuards_ = false;
  std::shared_ptr<AccountDeletionFenceCache> fenceCache_;

 public:
  // The task queue recorded in the recognition metadata of gallery media awaiting recognition.
  std::string GalleryRecognitionQueue;
};

// The handle on the operations database: no collaborators, no guard, no transaction copy.
class OperationsDatabase {
 public:
  OperationsDatabase() = default;
  OperationsDatabase(orm::Session db, bool auto_migrate)
      : DB(std::move(db)), autoMigrate_(auto_migrate) {}

  bool AutoMigrateEnabled() const { return autoMigrate_; }

  orm::Session DB;

 private:
  bool autoMigrate_ = false;
};

// The autoMigrate flag of a handle; false for an absent one.
inline bool AutoMigrateEnabled(const Database* db) {
  return db != nullptr && db->AutoMigrateEnabled();
}
inline bool AutoMigrateEnabled(const OperationsDatabase* db) {
  return db != nullptr && db->AutoMigrateEnabled();
}
// The account-deletion guard flag of a handle; false for an absent one.
inline bool AccountDeletionGuardsEnabled(const Database* db) {
  return db != nullptr && db->AccountDeletionGuardsEnabled();
}

}  // namespace zelnor::database
