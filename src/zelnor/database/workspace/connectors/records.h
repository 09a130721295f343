// The rows of workspace connectors: one row of tob_connector_connections per connection a user or a
// workspace made to an outside provider, one row of tob_connector_attempts per authorisation
// attempt; the legacy-id projection of workspaces; and the in-memory records of a resolved actor
// and of what that actor may do with one connection.
//
// Values the store compares (no table constraint checks them): scopes "user" and "workspace" (an
// empty scope counts as "user"), grant modes "whole_workspace" and "specific_members", statuses
// "active" and "reauthorization_required", attempt namespaces "connector" and "ads".
//
// Unique keys: one attempt per (workspace_id, user_id, request_id, namespace); one live connection
// per workspace slot (workspace_id, provider_key) and per personal slot (workspace_id,
// provider_key, user_id). Their violations reach callers as ErrConnectorConflict
// (connectorMapError).
//
// The unique keys are partial unique indexes. Every operation starts with connectorActor (actor.h):
// a request scope of another user is refused before any statement, then the fence check, the
// admission (the request's own, else the store's admissions map under a private key, or the
// administrative read marker), the users row (FOR SHARE with the lock flag). A risk block is any
// non-empty zelnor_risk_action_id (connectorRiskBlocked), whatever the release time, for callers,
// owners and authorisers alike. Lock order of a check with locks (access.h): the caller's users
// row, the connection row (FOR UPDATE), the owner's, then the authoriser's users row; grants
// (grants.h) lock members FOR SHARE in ascending id (locks_test.cpp forces each interleaving with a
// users writer). Rows stored under a workspace's legacy id are read through its public id until the
// slot is occupied there. Every read, listing and change takes only rows whose
// ostrande_workspace_id is the actor's public id, whatever id they are stored under; a legacy id
// that is also another workspace's public id is ErrConnectorConflict. The metadata intent travels
// in the context under a private key and is stored in one byte form (Go escaping). ConnectorActor
// is also the name of the public resolution, so code names the record ConnectorActorRecord.
//
// Attempts (attempts.h, attach.h): begin and every change of an attempt take the caller's users
// row, the attempt row FOR UPDATE, then the slot FOR UPDATE and the access-check rows (begin takes
// the attempt row before the slot as the changes do, so a replaying begin and a save of one attempt
// queue instead of deadlocking); attach writes the connection and completes the attempt in one
// transaction, under a compare-and-set on the slot's version; administrative readers may get an
// attempt but never begin or change one, nor change a connection (changes.h).
//
// Lock order: no account-deletion fence key (the fence is read, never locked, by connectorActor);
// then, in every writer, one transaction that takes (a change of a connection in a workspace with
// a legacy id first reads without locks, then locks the connection and the live rows of its legacy
// slot in ascending id before step 1, since it may retire them)
//   1. the caller's users row FOR SHARE;
//   2. the attempt rows FOR UPDATE (begin and every attempt change: the one attempt; the member
//      clean-up: each captured attempt in ascending id, as captured);
//   3. the connection rows FOR UPDATE in ascending id: the slot (with, in a workspace with a
//      legacy id, every live row of the slot under either id) or the changed connection; the
//      clean-up: each captured connection;
//   4. the users rows of the access check FOR SHARE: the owner's, then the authoriser's;
//   5. the members' users rows of a grant FOR SHARE in ascending id.
// The member clean-up takes the leaving member's users row in place of the caller's. The rollout
// mirror (rollout.h) takes a transaction advisory lock of the public id and then writes the
// workspaces row and the owner's membership; its member removal is one statement. Apart from those
// inserts, no writer locks a row of another family other than users rows, which it only shares.
//
// sweep idlist: exempt FindWorkspaceLegacyIDs, at most 100 ids (more is refused before any
// statement), bound as one array
//
// Benchmarks: bench/connector_access_bench, bench/connector_attempt_bench (what they measure and
// their figures: bench/README.md).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/rows.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

inline constexpr std::string_view kConnectorScopeUser = "user";
inline constexpr std::string_view kConnectorScopeWorkspace = "workspace";
inline constexpr std::string_view kConnectorGrantWholeWorkspace = "whole_workspace";
inline constexpr std::string_view kConnectorGrantSpecificMembers = "specific_members";

// A row of tob_connector_connections.
struct TobConnectorConnectionPO {
  std::string ID;                   // id, varchar(36), primary key
  std::string WorkspaceID;          // workspace_id: public id, or a legacy id for older rows
  int64_t UserID = 0;               // user_id: the holder (first attacher for workspace rows)
  std::string ScopeType;            // scope_type, default 'user'
  int64_t OwnerUserID = 0;          // owner_user_id; <= 0 means UserID
  int64_t AuthorizedByUserID = 0;   // authorized_by_user_id; <= 0 means UserID
  std::string GrantMode;            // grant_mode, default 'whole_workspace'
  std::string MemberUserIDs;        // member_user_ids: JSON array of ids, default '[]'
  std::string DisplayName;          // display_name, default ''
  std::string OstrandeWorkspaceID;  // ostrande_workspace_id: the public id
  std::string ProviderKey;
  std::string PluginID;
  std::string Source;
  std::string ProviderPluginID;
  std::string AuthorizationID;
  std::string GlobalUID;     // global uid of the authorising user when authorised
  std::string AccountLabel;  // default ''
  bool Enabled = true;       // default TRUE, written as given
  std::string Status;        // "active" or "reauthorization_required"
  int64_t Version = 0;
  std::optional<Time> RemovedAt;  // a tombstone when set
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  // owner_user_id when above 0, else user_id.
  int64_t EffectiveOwnerUserID() const { return OwnerUserID > 0 ? OwnerUserID : UserID; }
  // authorized_by_user_id when above 0, else user_id.
  int64_t EffectiveAuthorizedByUserID() const {
    return AuthorizedByUserID > 0 ? AuthorizedByUserID : UserID;
  }

  static constexpr std::string_view TableName() { return "tob_connector_connections"; }
  static const orm::Schema& OrmSchema();
  friend bool operator==(const TobConnectorConnectionPO&,
                         const TobConnectorConnectionPO&) = default;
};

// A row of tob_connector_attempts.
struct TobConnectorAttemptPO {
  std::string ID;  // id, varchar(36), primary key
  std::string WorkspaceID;
  int64_t UserID = 0;
  std::string ScopeType;       // default 'user'
  std::string Namespace;       // default 'connector'
  std::string MetadataIntent;  // the frozen intent (grants.h), '' when none
  std::string RequestID;       // the caller's idempotency key
  std::string ProviderKey;
  std::string PluginID;
  std::string Source;
  std::string ProviderPluginID;
  std::string GlobalUID;
  std::string OstrandeWorkspaceID;
  std::string Kind;
  std::string State;
  std::optional<std::string> TargetID;
  int64_t TargetVersion = 0;
  std::optional<std::string> AuthorizationID;
  std::optional<std::string> SetupReference;
  std::optional<std::string> RedirectURL;
  std::optional<std::string> ReturnURL;
  std::optional<std::string> AttachFingerprint;
  std::optional<std::string> ResultID;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view TableName() { return "tob_connector_attempts"; }
  static const orm::Schema& OrmSchema();
  friend bool operator==(const TobConnectorAttemptPO&, const TobConnectorAttemptPO&) = default;
};

// The two ids of a workspace, read from workspaces (never written through this record). Equal ids
// mean the workspace has no separate legacy id.
struct WorkspaceLegacyIDPO {
  std::string LegacyWorkspaceID;    // workspace_id
  std::string OstrandeWorkspaceID;  // ostrande_workspace_id

  static constexpr std::string_view TableName() { return "workspaces"; }
  static const orm::Schema& OrmSchema();
  friend bool operator==(const WorkspaceLegacyIDPO&, const WorkspaceLegacyIDPO&) = default;
};

// The resolved caller of a connector operation. Workspace carries only WorkspaceID (the id as the
// caller named it) and OstrandeWorkspaceID (the request's public id).
struct ConnectorActor {
  WorkspacePO Workspace;
  UserPO User;
  bool Manager = false;    // role "owner" or "admin"
  bool AdminRead = false;  // admitted by the administrative read marker

  // The request's public workspace id ("" when none).
  const std::string& PublicID() const;
};
// The actor record's name where the operation ConnectorActor (actor.h) hides it.
using ConnectorActorRecord = ConnectorActor;

// What one actor may do with one connection; every member is the actor's own copy.
struct ConnectorAccess {
  ConnectorActorRecord Actor;
  TobConnectorConnectionPO Connection;        // WorkspaceID may name the caller's id (legacy alias)
  std::optional<ConnectorActorRecord> Owner;  // absent when the owner does not count
  std::optional<ConnectorActorRecord> Authorizer;  // absent when the authoriser does not count
  bool CanUse = false;
  bool CanManage = false;
  bool CanEditSharing = false;
  bool CanReconnect = false;
};

// ---- advertising connections (ads.h)

// A row of workspace_ads_connections, the legacy store of advertising connections (one row per
// workspace and platform, deleted rows included: idx_workspace_ads_slot), and the advertising
// facade's record of a connection. Only the member clean-up reads or writes the table.
struct WorkspaceAdsConnectionPO {
  std::string ID;           // id, varchar(36), primary key
  std::string WorkspaceID;  // workspace_id: the id under which the row is stored
  std::string Platform;     // platform: the provider key of the unified record
  std::string PluginID;
  std::string Source;
  std::string ProviderPluginID;
  std::string AuthorizationID;
  int64_t AuthorizedByUserID = 0;   // authorized_by_user_id: whose authorisation backs it
  std::string GlobalUID;            // that user's global uid
  std::string OstrandeWorkspaceID;  // the public workspace id
  std::string GrantMode;            // "whole_workspace" or "specific_members"
  std::string MemberUserIDs;        // JSON array of user ids
  std::string AccountLabel;         // NULL reads as ''
  int64_t OwnerUserID = 0;          // 0 means the authorising user
  std::string DisplayName;
  bool Enabled = false;
  std::string Status;  // '' is read as "active"
  std::optional<Time> RemovedAt;
  int64_t Version = 0;   // compare-and-set counter
  bool Deleted = false;  // a removed connection
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view TableName() { return "workspace_ads_connections"; }
  static const orm::Schema& OrmSchema();
  friend bool operator==(const WorkspaceAdsConnectionPO&,
                         const WorkspaceAdsConnectionPO&) = default;
};

// A row of workspace_ads_authorization_attempts (one per workspace, actor and request id:
// idx_workspace_ads_attempt_request), and the facade's record of an attempt.
struct WorkspaceAdsAttemptPO {
  std::string ID;  // id, varchar(36), primary key
  std::string WorkspaceID;
  int64_t ActorID = 0;  // the user who started the attempt
  std::string RequestID;
  std::string Platform;
  std::string PluginID;
  std::string Source;
  std::string ProviderPluginID;
  std::string GlobalUID;
  std::string OstrandeWorkspaceID;
  std::string Kind;  // "start" or "resolve"
  std::string State;
  std::optional<std::string> TargetID;
  int64_t TargetVersion = 0;
  std::optional<std::string> AuthorizationID;
  std::optional<std::string> SetupReference;
  std::optional<std::string> RedirectURL;
  std::optional<std::string> ReturnURL;
  std::optional<std::string> AttachFingerprint;
  std::optional<std::string> ResultID;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view TableName() { return "workspace_ads_authorization_attempts"; }
  static const orm::Schema& OrmSchema();
  friend bool operator==(const WorkspaceAdsAttemptPO&, const WorkspaceAdsAttemptPO&) = default;
};

// The advertising facade's actor. Workspace carries only WorkspaceID (the id the caller named) and
// OstrandeWorkspaceID (the public id).
struct AdsActor {
  WorkspacePO Workspace;
  UserPO User;
  bool Manager = false;  // role "owner" or "admin"
};

// What an actor may do with one advertising connection (the meanings of ConnectorAccess).
struct AdsAccess {
  AdsActor Actor;
  WorkspaceAdsConnectionPO Connection;
  std::optional<AdsActor> Owner;
  std::optional<AdsActor> Authorizer;  // present only with Owner
  bool CanUse = false;
  bool CanManage = false;
  bool CanEditSharing = false;
  bool CanReconnect = false;
};

// Whether the database carries both connector tables with the unified columns (scope, owner,
// authoriser, grant, members and display name on connections; scope, namespace and intent on
// attempts). Asks the catalogue on every call; no handle, no session or any catalogue failure is
// false.
bool HasUnifiedConnectorSchema(const Database* db, const Context& ctx);

}  // namespace zelnor::database
