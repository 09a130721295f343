/*
 * Builds the ORM schema for each of the six record structs and checks whether text can be stored
 * in a column. Each schema is built on the first call to its OrmSchema and shared by later calls,
 * so the declaration runs once however many queries ask for it. In a declaration, the number given
 * with a named index is the column's position in that index, so index order does not depend on
 * field order. LibraryResourceVersionPO and AssetLibraryIngestPO describe the same table, the
 * second by embedding the first. The text check reads no schema and touches no database.
 */
#include "zelnor/database/workspace/assetlibrary/records.h"

#include <string>

#include "zelnor/base/strconv.h"

namespace zelnor::database {

// The unique index covers workspace, user and folder key but not the directory, so a key has one
// row while several keys may share a directory. With workspace "wsA" and user 7, "k1" and "k2" can
// both map to "d1", but a second row for "k1" collides.
const orm::Schema& AssetLibraryFolderPO::OrmSchema() {
  using R = AssetLibraryFolderPO;
  // Initialization of a function-local static runs once even when threads race to the first call.
  // The schema is allocated and never deleted, so the returned reference stays valid while other
  // static objects are being destroyed at exit.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, orm::Size(64),
                 orm::UniqueIndex("uq_asset_library_folders", 1))
          .Field("UserID", &R::UserID, orm::UniqueIndex("uq_asset_library_folders", 2))
          .Field("FolderKey", &R::FolderKey, orm::Size(191),
                 orm::UniqueIndex("uq_asset_library_folders", 3))
          .Field("DirectoryID", &R::DirectoryID, orm::Size(64))
          .Field("AccessContext", &R::AccessContext)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// Kind is left out of the unique index, so a user cannot hold the same directory under two kinds
// in one workspace. The kind index is not unique and leads with workspace and user, which suits a
// listing of one user's collections with or without a kind.
const orm::Schema& AssetLibraryCollectionPO::OrmSchema() {
  using R = AssetLibraryCollectionPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, orm::Size(64),
                 orm::UniqueIndex("uq_asset_library_collections", 1),
                 orm::Index("idx_asset_library_collections_kind", 1))
          .Field("UserID", &R::UserID, orm::UniqueIndex("uq_asset_library_collections", 2),
                 orm::Index("idx_asset_library_collections_kind", 2))
          .Field("Kind", &R::Kind, orm::Size(16),
                 orm::Index("idx_asset_library_collections_kind", 3))
          .Field("DirectoryID", &R::DirectoryID, orm::Size(64),
                 orm::UniqueIndex("uq_asset_library_collections", 3))
          .Field("AccessContext", &R::AccessContext)
          .Field("Name", &R::Name, orm::Size(255))
          .Field("AvatarID", &R::AvatarID, orm::Size(64))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The four key columns make a repeated job collide with the stored one instead of adding a second.
// The partial index follows the status: a job set to 'done' or 'exhausted' leaves it, and one set
// back to 'pending' enters it again. A new status that a claim should pick up has to be added to
// the index condition too.
const orm::Schema& AssetLibraryMigrationPO::OrmSchema() {
  using R = AssetLibraryMigrationPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("Kind", &R::Kind, orm::Size(16),
                 orm::UniqueIndex("uq_asset_library_migrations", 1))
          .Field("LocalWorkspaceID", &R::LocalWorkspaceID, orm::Size(64),
                 orm::UniqueIndex("uq_asset_library_migrations", 2))
          .Field("UserID", &R::UserID, orm::UniqueIndex("uq_asset_library_migrations", 3))
          .Field("ProjectID", &R::ProjectID, orm::Size(64),
                 orm::UniqueIndex("uq_asset_library_migrations", 4))
          .Field("Status", &R::Status, orm::Size(16), orm::Index())
          .Field("Attempts", &R::Attempts)
          .Field("DoneCount", &R::DoneCount)
          .Field("TotalCount", &R::TotalCount)
          .Field("NextRetryAt", &R::NextRetryAt)
          .Field("LeaseOwner", &R::LeaseOwner, orm::Size(64))
          .Field("LeaseExpiresAt", &R::LeaseExpiresAt)
          .Field("LastError", &R::LastError)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          // The claim reads the claimable jobs in id order; finished ones (the queue's history,
          // never deleted) are not in this index.
          .AddIndex({.name = "idx_asset_library_migrations_claimable",
                     .columns = {"id"},
                     .where = "status IN ('pending', 'failed', 'running')"})
          .Build());
  return schema;
}

// ResourceID and VersionID together form the primary key, so a resource id alone can match several
// rows. WorkspaceID is marked as not stored because the column of that name is bound to
// LegacyWorkspaceID; swapping the two would put the resolved workspace where the stored value
// belongs.
const orm::Schema& LibraryResourceVersionPO::OrmSchema() {
  using R = LibraryResourceVersionPO;
  // The table and its other columns belong to the resource store; the asset library's columns
  // are added by EnsureAssetLibraryIngestColumns (and asset_library_synced_at by the host).
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ResourceID", &R::ResourceID, orm::PrimaryKey)
          .Field("VersionID", &R::VersionID, orm::PrimaryKey)
          .Field("WorkspaceID", &R::WorkspaceID, orm::NotStored)
          .Field("LegacyWorkspaceID", &R::LegacyWorkspaceID, orm::ColumnName("workspace_id"))
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID)
          .Field("ProjectID", &R::ProjectID)
          .Field("ThreadID", &R::ThreadID)
          .Field("OwnerUserID", &R::OwnerUserID)
          .Field("Name", &R::Name)
          .Field("MediaType", &R::MediaType)
          .Field("ResourceType", &R::ResourceType)
          .Field("ResourceFrom", &R::ResourceFrom)
          .Field("Status", &R::Status)
          .Field("AssetHubAssetID", &R::AssetHubAssetID, orm::NoMigrate)
          .Field("AssetHubAssetURN", &R::AssetHubAssetURN, orm::NoMigrate)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("AssetLibrarySyncedAt", &R::AssetLibrarySyncedAt, orm::NoMigrate)
          .Field("AssetLibraryState", &R::AssetLibraryState, orm::Size(16), orm::NoMigrate)
          .Field("AssetLibraryCanonical", &R::AssetLibraryCanonical, orm::Size(255), orm::NoMigrate)
          .Build());
  return schema;
}

// Embed puts the fields of Version into the same row, so a column added to
// LibraryResourceVersionPO also becomes part of this record. The attempts and due-time columns
// need explicit names because the members lack the asset_library_ prefix.
const orm::Schema& AssetLibraryIngestPO::OrmSchema() {
  using R = AssetLibraryIngestPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Embed(&R::Version)
          .Field("ObjectHash", &R::ObjectHash)
          .Field("Metadata", &R::Metadata)
          .Field("Attempts", &R::Attempts, orm::ColumnName("asset_library_attempts"),
                 orm::NoMigrate)
          .Field("NextAt", &R::NextAt, orm::ColumnName("asset_library_next_at"), orm::NoMigrate)
          .Build());
  return schema;
}

// Two keys guard creation: one profile per workspace and directory, and one per workspace, creator
// and creation request, whose positions 1, 2 and 3 are declared out of order. Neither includes
// DeletedAt, so a removed row still occupies both. ExtractionID stays nullable because PostgreSQL
// lets a unique index hold many NULLs by default, whereas two empty strings would collide.
// Defaults are SQL text, so "''" means an empty string literal.
const orm::Schema& AssetLibraryProductProfilePO::OrmSchema() {
  using R = AssetLibraryProductProfilePO;
  // On PostgreSQL the table comes from the set-up script of EnsureAssetLibraryProductProfileTable,
  // which adds the two checks and the partial picker index that this declaration leaves out.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, orm::PrimaryKey, orm::Size(64),
                 orm::UniqueIndex("uq_product_profile_creation", 1))
          .Field("DirectoryID", &R::DirectoryID, orm::PrimaryKey, orm::Size(96))
          .Field("EntityType", &R::EntityType, orm::Size(16), orm::NotNull)
          .Field("SchemaVersion", &R::SchemaVersion, orm::NotNull)
          .Field("Revision", &R::Revision, orm::NotNull)
          .Field("Profile", &R::Profile, orm::SqlType("jsonb"), orm::NotNull)
          .Field("DocumentAssetID", &R::DocumentAssetID, orm::Size(96), orm::NotNull,
                 orm::Default("''"))
          .Field("DocumentResourceID", &R::DocumentResourceID, orm::Size(96), orm::NotNull,
                 orm::Default("''"))
          .Field("DocumentVersionID", &R::DocumentVersionID, orm::Size(96), orm::NotNull,
                 orm::Default("''"))
          .Field("DocumentRevision", &R::DocumentRevision, orm::NotNull, orm::Default("0"))
          .Field("CreationRequestID", &R::CreationRequestID, orm::Size(128), orm::NotNull,
                 orm::UniqueIndex("uq_product_profile_creation", 3))
          .Field("CreationHash", &R::CreationHash, orm::Size(64), orm::NotNull)
          .Field("LastRequestID", &R::LastRequestID, orm::Size(128), orm::NotNull,
                 orm::Default("''"))
          .Field("LastRequestHash", &R::LastRequestHash, orm::Size(64), orm::NotNull,
                 orm::Default("''"))
          .Field("CreatedBy", &R::CreatedBy, orm::NotNull,
                 orm::UniqueIndex("uq_product_profile_creation", 2))
          .Field("UpdatedBy", &R::UpdatedBy, orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull, orm::Default("CURRENT_TIMESTAMP"))
          .Field("UpdatedAt", &R::UpdatedAt, orm::NotNull, orm::Default("CURRENT_TIMESTAMP"))
          .Field("DeletedAt", &R::DeletedAt)
          .Field("ExtractionID", &R::ExtractionID, orm::Size(36),
                 orm::UniqueIndex("uq_product_extraction_task"))
          .Field("ExtractionStatus", &R::ExtractionStatus, orm::Size(16), orm::NotNull,
                 orm::Default("''"))
          .Field("ExtractionURL", &R::ExtractionURL, orm::ColumnName("extraction_url"),
                 orm::Size(2048), orm::NotNull, orm::Default("''"))
          .Field("ExtractionReason", &R::ExtractionReason, orm::Size(64), orm::NotNull,
                 orm::Default("''"))
          .Field("ExtractionRetryID", &R::ExtractionRetryID, orm::Size(128), orm::NotNull,
                 orm::Default("''"))
          .Field("ExtractionWorkspace", &R::ExtractionWorkspace, orm::Size(128), orm::NotNull,
                 orm::Default("''"))
          .Field("ExtractionRunToken", &R::ExtractionRunToken, orm::Size(36), orm::NotNull,
                 orm::Default("''"))
          .Field("ExtractionHeartbeatAt", &R::ExtractionHeartbeatAt)
          .Build());
  return schema;
}

// The name passed as what goes into the message, so "owner" gives "asset library owner holds a NUL
// byte or is not valid UTF-8". The sweep tests recognise the refusal by the end of that message,
// so rewording it means changing them as well.
Status CheckAssetLibraryText(std::string_view what, std::string_view text) {
  if (StorableText(text)) return Ok();
  return Fail(Errorf("asset library %s holds a NUL byte or is not valid UTF-8", what));
}

}  // namespace zelnor::database
