// The clean-up of a workspace's connectors when a member leaves: the workspace connections the
// member owns or authorised are retired, the member is taken out of the member lists of the others,
// and the open attempts the member started, or whose frozen intent shares with the member, fail.
//
// Two steps, one transaction each. Capture reads the affected rows and returns a snapshot of their
// revisions (ids with versions or update times, nothing else), which the host may keep as JSON.
// Apply locks the member's users row FOR SHARE, then each captured attempt FOR UPDATE, then each
// captured connection FOR UPDATE, in snapshot order, checks each against its revision and changes
// it; a row changed since capture in a way that still needs a change fails the whole apply with a
// conflict, and a second apply of the same snapshot writes nothing.
//
// Both steps work on the unified connector tables when the database carries them
// (HasUnifiedConnectorSchema, asked before the transaction), else on the legacy advertising tables
// (workspace_ads_connections, workspace_ads_authorization_attempts). Only workspace rows are
// touched. Refusals of the legacy path are the advertising sentinels; those of the unified path are
// the connector sentinels, unmapped. A NULL result_id counts as the empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::json {
template <class R>
class Record;
}  // namespace zelnor::json

namespace zelnor::database {

// The most live workspace connections the unified capture reads per storage id, and the most open
// workspace attempts in all; more is ErrConnectorConflict rather than a partial snapshot.
inline constexpr size_t kConnectorCleanupConnectionsPerID = 256;
inline constexpr size_t kConnectorCleanupAttemptLimit = 4096;

// A connection's version when captured.
struct AdsMemberConnectionRevision {
  std::string ID;       // id
  int64_t Version = 0;  // version
  static const json::Record<AdsMemberConnectionRevision>& JsonRecord();
  friend bool operator==(const AdsMemberConnectionRevision&,
                         const AdsMemberConnectionRevision&) = default;
};

// An attempt's updated_at when captured (RFC 3339 with fraction and offset in JSON).
struct AdsMemberAttemptRevision {
  std::string ID;  // id
  Time UpdatedAt;  // updated_at
  static const json::Record<AdsMemberAttemptRevision>& JsonRecord();
  friend bool operator==(const AdsMemberAttemptRevision&,
                         const AdsMemberAttemptRevision&) = default;
};

// The revisions captured from the unified tables. An empty list is absent (null in JSON); null and
// [] read alike.
struct ConnectorMemberCleanup {
  std::optional<std::vector<AdsMemberConnectionRevision>> Connections;  // connections
  std::optional<std::vector<AdsMemberAttemptRevision>> Attempts;        // attempts
  static const json::Record<ConnectorMemberCleanup>& JsonRecord();
  friend bool operator==(const ConnectorMemberCleanup&, const ConnectorMemberCleanup&) = default;
};

// The snapshot of one member's clean-up.
struct AdsMemberCleanup {
  std::optional<ConnectorMemberCleanup> Canonical;  // canonical, left out when absent
  std::string WorkspaceID;                          // workspace_id: the public id
  std::vector<std::string> StorageWorkspaceIDs;     // storage_workspace_ids, left out when empty
  int64_t UserID = 0;                               // user_id; 0 when no users row
  std::string GlobalUID;                            // global_uid
  std::optional<std::vector<AdsMemberConnectionRevision>> Connections;  // connections (legacy)
  std::optional<std::vector<AdsMemberAttemptRevision>> Attempts;        // attempts (legacy)
  static const json::Record<AdsMemberCleanup>& JsonRecord();
  friend bool operator==(const AdsMemberCleanup&, const AdsMemberCleanup&) = default;
};

// Captures the clean-up of the member (global user id) in the workspace (public id) whose rows may
// also be stored under aliases. Blank ids are ErrAdsInvalid before any statement; the storage ids
// are the workspace id and then the aliases other than it, repeats kept (apply refuses them). Two
// users rows of the global user id are ErrAdsIdentity. On an error the snapshot is not to be
// applied.
Result<AdsMemberCleanup> AdsCaptureMemberCleanup(const Database& db, const Context& ctx,
                                                 std::string_view workspaceID,
                                                 std::string_view globalUID,
                                                 std::span<const std::string> aliases);
// sweep idlist: exempt AdsApplyMemberCleanup, the storage ids are the captured snapshot's (the
// workspace id and its aliases, as AdsCaptureMemberCleanup made them), not a caller's list: a blank
// or repeated one is ErrAdsInvalid before any statement
// Applies a captured snapshot (absent, or with bad storage ids or revisions: ErrAdsInvalid).
Status AdsApplyMemberCleanup(const Database& db, const Context& ctx,
                             const AdsMemberCleanup* snapshot);

}  // namespace zelnor::database
