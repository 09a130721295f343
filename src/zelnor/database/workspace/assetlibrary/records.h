// The asset library's rows: the folders and collections that map a user's media to library
// directories, the migration queue that moves existing media into the library, and two views of
// resource_versions_v2 (the library's sync view and the ingest queue that lives in four columns the
// library adds to that table).
//
// The asset library (assetlibrary) holds the library's folders and collections, its migration queue
// (no transaction: an exhaust sweep, then one UPDATE of the first claimable job read FOR UPDATE
// SKIP LOCKED; later writes fenced by a lease guard that compares the owner as passed), its view
// of resource_versions_v2 and the ingest queue in the four columns it adds (FOR UPDATE SKIP
// LOCKED, the lease only a visibility timeout, no owner token). Both claims take the
// caller's now; every other time is the session clock's. asset_library_synced_at is the host's
// column: nothing here adds it. bench/asset_library_bench races both claims (8 workers; ingest
// batches of 50 over 10^6 versions with 10^3 pending, migration over 10^4 jobs) against raw libpq
// and prints the ingest read's plan. The ingest claim reads the partial index of the queued
// versions that EnsureAssetLibraryIngestColumns builds (kAssetLibraryIngestDueIndexSQL); the
// unsynced listings read the partial index of the unsynced ready versions, which reads the host's
// asset_library_synced_at and so is the host's to build (kAssetLibraryUnsyncedIndexSQL,
// versions.h; the tests build it with that statement).
//
// Lock order: the family takes no account-deletion fence key and no advisory lock (the asset
// identity lock of workspace/uploads is the host's, taken before it calls). No writer holds a row
// lock across two tables: the migration claim's exhaust sweep commits by itself before the claim
// locks its one job (SKIP LOCKED); every guarded migration write, reset and requeue is one UPDATE;
// the ingest claim locks the due versions in asset_library_next_at order (SKIP LOCKED) and updates
// them in the same transaction; a product profile change locks its one row FOR UPDATE and writes
// it; folder, collection, tombstone and ingest writes are one statement each.
//
// sweep replay: exempt EnsureAssetLibraryTables, a schema set-up, no key or payload
// sweep replay: exempt EnsureAssetLibraryIngestColumns, a schema set-up, no key or payload
// sweep replay: exempt EnsureAssetLibraryProductProfileTable, a schema set-up, no key or payload
// sweep replay: exempt UpsertAssetLibraryFolder, overwrites by design (the last write wins)
// sweep replay: exempt UpsertAssetLibraryCollection, overwrites by design (the last write wins)
// sweep replay: exempt GetAssetLibraryProductProfileCreation, a read, writes nothing
// sweep replay: exempt WithAssetLibraryProductProfileCreation, the caller's callback judges a
// replay under the row lock; the store only locks the row and writes what the callback returns
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A user's folder key in a workspace, mapped to a library directory.
struct AssetLibraryFolderPO {
  int64_t ID = 0;
  std::string OstrandeWorkspaceID;  // unique with UserID and FolderKey
  int64_t UserID = 0;
  std::string FolderKey;
  std::string DirectoryID;
  std::string AccessContext;  // opaque
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "asset_library_folders"; }
  static const orm::Schema& OrmSchema();
};

// One library directory of a kind, possibly tied to an avatar.
struct AssetLibraryCollectionPO {
  int64_t ID = 0;  // also the list cursor
  std::string OstrandeWorkspaceID;
  int64_t UserID = 0;
  std::string Kind;         // not interpreted by the store
  std::string DirectoryID;  // unique with the workspace and user
  std::string AccessContext;
  std::string Name;
  std::string AvatarID;  // "" for none
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "asset_library_collections"; }
  static const orm::Schema& OrmSchema();
};

// One job of the migration queue, keyed by (Kind, LocalWorkspaceID, UserID, ProjectID).
struct AssetLibraryMigrationPO {
  int64_t ID = 0;                // claim order
  std::string Kind;              // "project" for the per-project operations
  std::string LocalWorkspaceID;  // the workspace the caller files the job under
  int64_t UserID = 0;
  std::string ProjectID;
  std::string Status;  // "pending", "running", "done", "failed", "exhausted" or a worker's own
  int64_t Attempts = 0;
  int64_t DoneCount = 0;
  int64_t TotalCount = 0;
  std::optional<Time> NextRetryAt;
  std::string LeaseOwner;  // "" when none
  std::optional<Time> LeaseExpiresAt;
  std::string LastError;
  Time CreatedAt;
  Time UpdatedAt;  // also the version stamp of the optimistic claim

  static constexpr std::string_view TableName() { return "asset_library_migrations"; }
  static const orm::Schema& OrmSchema();
};

// A resource version as the library sees it. WorkspaceID is not stored: reads fill it with the
// resolved owning public workspace. AssetLibraryState and AssetLibraryCanonical are loaded but no
// operation writes them through this record (the ingest queue sets them column by column).
struct LibraryResourceVersionPO {
  std::string ResourceID;
  std::string VersionID;
  std::string WorkspaceID;          // not stored
  std::string LegacyWorkspaceID;    // column workspace_id
  std::string OstrandeWorkspaceID;  // the public id
  std::string ProjectID;            // "" for workspace-level versions
  std::string ThreadID;
  int64_t OwnerUserID = 0;
  std::string Name;
  std::string MediaType;
  std::string ResourceType;
  std::optional<std::string> ResourceFrom;  // "system_garment" marks built-in garments
  std::string Status;                       // the library reads "ready" and writes "deleted"
  std::string AssetHubAssetID;
  std::string AssetHubAssetURN;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> AssetLibrarySyncedAt;          // NULL while not in the library
  std::optional<std::string> AssetLibraryState;      // read only; NULL: never queued for ingest
  std::optional<std::string> AssetLibraryCanonical;  // read only; canonical body key

  static constexpr std::string_view TableName() { return "resource_versions_v2"; }
  static const orm::Schema& OrmSchema();
};

// A resource version in the ingest queue: the library's view and the ingest columns.
struct AssetLibraryIngestPO {
  LibraryResourceVersionPO Version;
  std::string ObjectHash;
  std::string Metadata;
  int16_t Attempts = 0;        // failed attempts, as the worker counts them
  std::optional<Time> NextAt;  // when the version is next due

  static constexpr std::string_view TableName() { return "resource_versions_v2"; }
  static const orm::Schema& OrmSchema();
};

// The product profile of one library directory of a workspace: a JSON document with a schema
// version and a revision, the resource version that holds its rendered document, the idempotency
// keys of the creating and of the last changing request, and the extraction task that fills it.
// A removed profile keeps its row (deleted_at set) and with it its keys and its extraction id.
struct AssetLibraryProductProfilePO {
  std::string OstrandeWorkspaceID;  // primary key, with DirectoryID
  std::string DirectoryID;
  std::string EntityType;
  int32_t SchemaVersion = 0;  // fixed at creation
  int64_t Revision = 0;       // kept by the caller, at least 0
  std::string Profile;        // a JSON document
  std::string DocumentAssetID;
  std::string DocumentResourceID;
  std::string DocumentVersionID;
  int64_t DocumentRevision = 0;   // between 0 and Revision
  std::string CreationRequestID;  // unique with the workspace and CreatedBy
  std::string CreationHash;
  std::string LastRequestID;
  std::string LastRequestHash;
  int64_t CreatedBy = 0;
  int64_t UpdatedBy = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // NULL while the profile exists
  // The extraction task (none while ExtractionID is NULL).
  std::optional<std::string> ExtractionID;  // unique
  std::string ExtractionStatus;  // "extracting", "failed" or a caller's own; "" without a task
  std::string ExtractionURL;
  std::string ExtractionReason;
  std::string ExtractionRetryID;
  std::string ExtractionWorkspace;
  std::string ExtractionRunToken;  // the run that executes the task now
  std::optional<Time> ExtractionHeartbeatAt;

  static constexpr std::string_view TableName() { return "asset_library_product_profiles"; }
  static const orm::Schema& OrmSchema();
};

// Ok for text a column can store (no NUL byte, valid UTF-8); otherwise "asset library <what> holds
// a NUL byte or is not valid UTF-8". The family's writers check the caller's text with it before
// any statement: the folder and collection upserts, the migration enqueues, claim (owner) and
// finish (status, last error), the ingest finish, the profile insert and the stale extraction's
// reason; a guarded migration write under an owner that is not valid text is
// ErrAssetLibraryMigrationLeaseLost, unsent.
Status CheckAssetLibraryText(std::string_view what, std::string_view text);

}  // namespace zelnor::database
