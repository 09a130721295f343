/*
 * Declares how five record types map to database tables, and supplies small helpers for checking
 * text, reading an actor's public ID, testing a user's risk flag, translating database errors and
 * probing the live schema. Each OrmSchema function builds its table description on first use and
 * returns the same object afterwards. The unique indexes declared there are what turn competing
 * inserts into database errors, and connectorMapError reduces such errors to a single conflict
 * value that callers can test for. HasUnifiedConnectorSchema asks the open database whether the
 * two connector tables already have the scope, grant and namespace columns that their schemas
 * describe.
 */
#include "zelnor/database/workspace/connectors/records.h"

#include <string>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/records_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Stops at the first text that StorableText rejects. An empty list yields true, so a caller that
// requires a value must check for its presence separately.
bool connectorStorableText(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!StorableText(text)) return false;
  }
  return true;
}

// Two partial unique indexes define what counts as an occupied slot. A live row with scope
// 'workspace' is unique per workspace and provider, while a live row with scope 'user' or '' is
// unique per workspace, provider and user. For example, users 7 and 9 can each hold a live user
// row for one provider in one workspace, but a second live workspace row there is rejected.
// Setting removed_at takes a row out of both indexes and frees its slot. A scope value outside
// these three is covered by neither index.
const orm::Schema& TobConnectorConnectionPO::OrmSchema() {
  using R = TobConnectorConnectionPO;
  // The schema is allocated once and deliberately not deleted, so returned references stay usable
  // even while other static objects are destroyed at exit; initialisation of a function-local
  // static is also thread-safe. Defaults are SQL fragments, which is why text values carry their
  // own single quotes ('user') while 0 and TRUE do not. Enabled defaults to TRUE in the database,
  // so an insert that left the column out would store a disabled connection as enabled; InsertZero
  // is set on that field.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("WorkspaceID", &R::WorkspaceID, orm::Size(255), orm::NotNull)
          .Field("UserID", &R::UserID, orm::NotNull)
          .Field("ScopeType", &R::ScopeType, orm::Size(16), orm::NotNull, orm::Default("'user'"))
          .Field("OwnerUserID", &R::OwnerUserID, orm::NotNull, orm::Default("0"))
          .Field("AuthorizedByUserID", &R::AuthorizedByUserID, orm::NotNull, orm::Default("0"))
          .Field("GrantMode", &R::GrantMode, orm::Size(32), orm::NotNull,
                 orm::Default("'whole_workspace'"))
          .Field("MemberUserIDs", &R::MemberUserIDs, orm::SqlType("text"), orm::NotNull,
                 orm::Default("'[]'"))
          .Field("DisplayName", &R::DisplayName, orm::Size(255), orm::NotNull, orm::Default("''"))
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, orm::SqlType("text"), orm::NotNull)
          .Field("ProviderKey", &R::ProviderKey, orm::Size(128), orm::NotNull)
          .Field("PluginID", &R::PluginID, orm::SqlType("text"), orm::NotNull)
          .Field("Source", &R::Source, orm::SqlType("text"), orm::NotNull)
          .Field("ProviderPluginID", &R::ProviderPluginID, orm::SqlType("text"), orm::NotNull)
          .Field("AuthorizationID", &R::AuthorizationID, orm::SqlType("text"), orm::NotNull)
          .Field("GlobalUID", &R::GlobalUID, orm::SqlType("text"), orm::NotNull)
          .Field("AccountLabel", &R::AccountLabel, orm::SqlType("text"), orm::NotNull,
                 orm::Default("''"))
          .Field("Enabled", &R::Enabled, orm::NotNull, orm::Default("TRUE"), orm::InsertZero)
          .Field("Status", &R::Status, orm::Size(32), orm::NotNull)
          .Field("Version", &R::Version, orm::NotNull)
          .Field("RemovedAt", &R::RemovedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .AddIndex({.name = "uidx_tob_connector_connections_workspace_slot",
                     .columns = {"workspace_id", "provider_key"},
                     .unique = true,
                     .where = "removed_at IS NULL AND scope_type = 'workspace'"})
          .AddIndex({.name = "uidx_tob_connector_connections_user_slot",
                     .columns = {"workspace_id", "provider_key", "user_id"},
                     .unique = true,
                     .where = "removed_at IS NULL AND scope_type IN ('user', '')"})
          .Build());
  return schema;
}

// The unique index has no filter, so a request ID stays taken whatever State its row reaches.
// Request "r1" from user 7 in one workspace fits once under namespace 'connector', yet the same ID
// can be stored again under another namespace. Fields such as TargetID, AuthorizationID and
// ResultID are not marked NotNull, unlike the identity fields.
const orm::Schema& TobConnectorAttemptPO::OrmSchema() {
  using R = TobConnectorAttemptPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("WorkspaceID", &R::WorkspaceID, orm::Size(255), orm::NotNull)
          .Field("UserID", &R::UserID, orm::NotNull)
          .Field("ScopeType", &R::ScopeType, orm::Size(16), orm::NotNull, orm::Default("'user'"))
          .Field("Namespace", &R::Namespace, orm::Size(32), orm::NotNull,
                 orm::Default("'connector'"))
          .Field("MetadataIntent", &R::MetadataIntent, orm::SqlType("text"), orm::NotNull,
                 orm::Default("''"))
          .Field("RequestID", &R::RequestID, orm::Size(128), orm::NotNull)
          .Field("ProviderKey", &R::ProviderKey, orm::Size(128), orm::NotNull)
          .Field("PluginID", &R::PluginID, orm::SqlType("text"), orm::NotNull)
          .Field("Source", &R::Source, orm::SqlType("text"), orm::NotNull)
          .Field("ProviderPluginID", &R::ProviderPluginID, orm::SqlType("text"), orm::NotNull)
          .Field("GlobalUID", &R::GlobalUID, orm::SqlType("text"), orm::NotNull)
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, orm::SqlType("text"), orm::NotNull)
          .Field("Kind", &R::Kind, orm::Size(16), orm::NotNull)
          .Field("State", &R::State, orm::Size(16), orm::NotNull)
          .Field("TargetID", &R::TargetID, orm::Size(36))
          .Field("TargetVersion", &R::TargetVersion, orm::NotNull)
          .Field("AuthorizationID", &R::AuthorizationID, orm::SqlType("text"))
          .Field("SetupReference", &R::SetupReference, orm::SqlType("text"))
          .Field("RedirectURL", &R::RedirectURL, orm::SqlType("text"))
          .Field("ReturnURL", &R::ReturnURL, orm::SqlType("text"))
          .Field("AttachFingerprint", &R::AttachFingerprint, orm::SqlType("text"))
          .Field("ResultID", &R::ResultID, orm::Size(36))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .AddIndex({.name = "uidx_tob_connector_attempts_request",
                     .columns = {"workspace_id", "user_id", "request_id", "namespace"},
                     .unique = true})
          .Build());
  return schema;
}

// Unlike the connector connections, the slot index here covers every row, including those with
// removed_at set or deleted true. A workspace therefore has at most one row per platform, and
// connecting again after a removal has to reuse or delete that row, because a second insert
// violates the index. GrantMode and MemberUserIDs have no default here, so an insert must supply
// both.
const orm::Schema& WorkspaceAdsConnectionPO::OrmSchema() {
  using R = WorkspaceAdsConnectionPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("WorkspaceID", &R::WorkspaceID, orm::Size(255), orm::NotNull)
          .Field("Platform", &R::Platform, orm::Size(128), orm::NotNull)
          .Field("PluginID", &R::PluginID, orm::SqlType("text"), orm::NotNull)
          .Field("Source", &R::Source, orm::SqlType("text"), orm::NotNull)
          .Field("ProviderPluginID", &R::ProviderPluginID, orm::SqlType("text"), orm::NotNull)
          .Field("AuthorizationID", &R::AuthorizationID, orm::SqlType("text"), orm::NotNull)
          .Field("AuthorizedByUserID", &R::AuthorizedByUserID, orm::NotNull)
          .Field("GlobalUID", &R::GlobalUID, orm::SqlType("text"), orm::NotNull)
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, orm::SqlType("text"), orm::NotNull)
          .Field("GrantMode", &R::GrantMode, orm::SqlType("text"), orm::NotNull)
          .Field("MemberUserIDs", &R::MemberUserIDs, orm::SqlType("text"), orm::NotNull)
          .Field("AccountLabel", &R::AccountLabel, orm::SqlType("text"))
          .Field("OwnerUserID", &R::OwnerUserID)
          .Field("DisplayName", &R::DisplayName, orm::SqlType("text"))
          .Field("Enabled", &R::Enabled)
          .Field("Status", &R::Status, orm::SqlType("text"))
          .Field("RemovedAt", &R::RemovedAt)
          .Field("Version", &R::Version, orm::NotNull)
          .Field("Deleted", &R::Deleted, orm::NotNull, orm::Default("FALSE"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .AddIndex({.name = "idx_workspace_ads_slot",
                     .columns = {"workspace_id", "platform"},
                     .unique = true})
          .Build());
  return schema;
}

// Request IDs are unique per workspace and actor, with no namespace column to separate them, so
// one actor cannot use the same ID for two attempts in a workspace, even with different platforms
// or kinds.
const orm::Schema& WorkspaceAdsAttemptPO::OrmSchema() {
  using R = WorkspaceAdsAttemptPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("WorkspaceID", &R::WorkspaceID, orm::Size(255), orm::NotNull)
          .Field("ActorID", &R::ActorID, orm::NotNull)
          .Field("RequestID", &R::RequestID, orm::Size(128), orm::NotNull)
          .Field("Platform", &R::Platform, orm::SqlType("text"), orm::NotNull)
          .Field("PluginID", &R::PluginID, orm::SqlType("text"), orm::NotNull)
          .Field("Source", &R::Source, orm::SqlType("text"), orm::NotNull)
          .Field("ProviderPluginID", &R::ProviderPluginID, orm::SqlType("text"), orm::NotNull)
          .Field("GlobalUID", &R::GlobalUID, orm::SqlType("text"), orm::NotNull)
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, orm::SqlType("text"), orm::NotNull)
          .Field("Kind", &R::Kind, orm::SqlType("text"), orm::NotNull)
          .Field("State", &R::State, orm::SqlType("text"), orm::NotNull)
          .Field("TargetID", &R::TargetID, orm::SqlType("text"))
          .Field("TargetVersion", &R::TargetVersion, orm::NotNull)
          .Field("AuthorizationID", &R::AuthorizationID, orm::SqlType("text"))
          .Field("SetupReference", &R::SetupReference, orm::SqlType("text"))
          .Field("RedirectURL", &R::RedirectURL, orm::SqlType("text"))
          .Field("ReturnURL", &R::ReturnURL, orm::SqlType("text"))
          .Field("AttachFingerprint", &R::AttachFingerprint, orm::SqlType("text"))
          .Field("ResultID", &R::ResultID, orm::SqlType("text"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .AddIndex({.name = "idx_workspace_ads_attempt_request",
                     .columns = {"workspace_id", "actor_id", "request_id"},
                     .unique = true})
          .Build());
  return schema;
}

// The explicit column name is needed because the member is called LegacyWorkspaceID while the
// table stores it as workspace_id. As the primary key, it allows at most one mapping per legacy
// ID.
const orm::Schema& WorkspaceLegacyIDPO::OrmSchema() {
  using R = WorkspaceLegacyIDPO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("LegacyWorkspaceID", &R::LegacyWorkspaceID,
                                  orm::ColumnName("workspace_id"), orm::PrimaryKey)
                           .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID)
                           .Build());
  return schema;
}

// Returns a reference rather than a copy, so the result must not outlive the workspace value it
// refers to. Callers cannot tell a missing ID from one stored as an empty string.
const std::string& ConnectorActor::PublicID() const {
  // A lasting empty string is needed for the fallback, since returning a reference to a temporary
  // would dangle.
  static const std::string& empty = *new std::string();
  return Workspace.OstrandeWorkspaceID ? *Workspace.OstrandeWorkspaceID : empty;
}

// Any non-empty action ID blocks the user; its content is not examined.
bool connectorRiskBlocked(const UserPO& user) { return !user.ZelnorRiskActionID.empty(); }

// Nil and unrelated errors pass through unchanged, so this can wrap any database result. A
// uniqueness failure is replaced by ErrConnectorConflict, which drops the original driver text;
// log that text beforehand if it is needed.
Error connectorMapError(const Error& err) {
  if (err.IsNil()) return err;
  if (orm::IsUniqueViolation(err)) return ErrConnectorConflict;
  // The typed check runs first; matching on text catches uniqueness errors it did not recognise.
  // Lowercasing lets "UNIQUE constraint failed: t.id" match the first pattern, so patterns added
  // below must be written in lowercase. 23505 is PostgreSQL's code for a unique violation.
  const std::string text = ToLower(err.Text());
  if (text.find("unique constraint failed") != std::string::npos ||
      text.find("duplicate key") != std::string::npos ||
      text.find("sqlstate 23505") != std::string::npos) {
    return ErrConnectorConflict;
  }
  return err;
}

// Returns true only if every probe succeeds. False can mean an absent table or column, a closed or
// null database, or a failed lookup, so it is not proof that the schema is old. Indexes and the
// ads tables are not examined.
bool HasUnifiedConnectorSchema(const Database* db, const Context& ctx) {
  // The null test must come first, because the second operand dereferences db.
  if (db == nullptr || !db->DB.IsOpen()) return false;
  const orm::Session& s = db->DB;
  auto has_table = [&](std::string_view table) {
    Result<bool> r = s.HasTable(ctx, table);
    // A failed lookup is treated as an absent table, and its error is discarded.
    return r.has_value() && *r;
  };
  auto has_columns = [&](std::string_view table, std::initializer_list<std::string_view> columns) {
    for (std::string_view column : columns) {
      Result<bool> r = s.HasColumn(ctx, table, column);
      // One missing column or failed lookup ends the loop, so later columns are not queried.
      if (!r.has_value() || !*r) return false;
    }
    return true;
  };
  // Short-circuit evaluation confirms that both tables exist before any column is queried. A
  // column added to these lists makes the function return false on databases that do not have it
  // yet.
  return has_table(TobConnectorConnectionPO::TableName()) &&
         has_table(TobConnectorAttemptPO::TableName()) &&
         has_columns(TobConnectorConnectionPO::TableName(),
                     {"scope_type", "owner_user_id", "authorized_by_user_id", "grant_mode",
                      "member_user_ids", "display_name"}) &&
         has_columns(TobConnectorAttemptPO::TableName(),
                     {"scope_type", "namespace", "metadata_intent"});
}

}  // namespace zelnor::database
