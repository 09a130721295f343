// Views of the asset hub pointers that projects and resource versions carry: the two text
// columns asset_hub_asset_id and asset_hub_asset_urn, empty while a row is not mirrored. The host's
// schema adds them; no code of ours creates them (nor the tables these views read).
//
// Workspace assignment is one conditional UPDATE (at most once). assethub holds views of the
// pointer columns of projects and resource_versions_v2 (columns the host adds; tests add them),
// resolves the owner of a single version with a fresh workspaceownership::Resolver, and clears
// dropped assets in one transaction, versions first. Blank hub ids read as none and are dropped
// from lists.
//
// Lock order: the family takes no account-deletion fence key and no advisory lock. A backfill
// writer locks one task row only (the claim FOR UPDATE SKIP LOCKED, the manual start its project's
// row after the insert that may create it, finish one fenced UPDATE). Clearing dropped assets locks
// the resource_versions_v2 rows that carry the ids in (resource_id, version_id) order, then the
// projects rows in project_id order, in one transaction; the pointer updates lock one row each.
// No writer of the family holds a task row and a pointer row together.
//
// sweep replay: exempt EnsureAssetHubProjectBackfillTable, a schema set-up, no key or payload
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A project's id and its asset hub pointer.
struct ProjectAssetHubPointerPO {
  std::string ProjectID;
  std::string AssetHubAssetID;
  std::string AssetHubAssetURN;

  static constexpr std::string_view TableName() { return "projects"; }
  static const orm::Schema& OrmSchema();
};

// A resource version as the asset hub sees it. WorkspaceID is not stored: the single-version reads
// fill it with the resolved owner.
struct ResourceVersionAssetHubPO {
  std::string ResourceID;
  std::string VersionID;
  std::string WorkspaceID;          // not stored
  std::string LegacyWorkspaceID;    // column workspace_id
  std::string OstrandeWorkspaceID;  // the public id
  std::string ProjectID;            // "" for none
  int64_t OwnerUserID = 0;
  std::string Name;
  std::string MediaType;
  std::string ResourceType;
  std::string OSSKey;
  std::string Status;  // "deleted" marks a removed version; NULL or anything else is live
  std::string AssetHubAssetID;
  std::string AssetHubAssetURN;

  static constexpr std::string_view TableName() { return "resource_versions_v2"; }
  static const orm::Schema& OrmSchema();
};

// One task of the project backfill queue: the mirroring of a project that has no hub asset yet.
struct AssetHubProjectBackfillPO {
  int64_t ID = 0;         // claim order
  std::string ProjectID;  // one task per project
  std::string Status;     // "pending", "processing", "succeeded", "failed" or "skipped"
  int64_t AttemptCount = 0;
  std::string LastTrigger;          // "worker" or "manual"
  std::optional<Time> NextRetryAt;  // earliest next worker claim
  std::string LeaseOwner;           // "" when no lease
  std::optional<Time> LeaseExpiresAt;
  std::string LastError;
  std::optional<Time> LastAttemptAt;
  std::optional<Time> SucceededAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "asset_hub_project_backfills"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
