/*
 * Takes one member out of a workspace's connectors in two phases. Capture finds the connection and
 * attempt rows that involve the member and notes each row's id with its version or update time;
 * apply locks those rows again and changes them only where they still match. Capture picks one of
 * two table families by a schema check, and apply follows the snapshot's Canonical field rather
 * than checking the schema again. Each apply is one transaction that takes the users row first,
 * then attempts, then connections. Rows already gone, failed or removed are skipped, so applying a
 * snapshot twice does no further work on them.
 */
#include "zelnor/database/workspace/connectors/member_cleanup.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/base/json/record.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/attempts.h"
#include "zelnor/database/workspace/connectors/grants.h"
#include "zelnor/database/workspace/connectors/grants_internal.h"
#include "zelnor/database/workspace/connectors/member_cleanup_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using ConnectionRevisions = std::vector<AdsMemberConnectionRevision>;
using AttemptRevisions = std::vector<AdsMemberAttemptRevision>;

// The end state that apply writes to attempts in both table families. An attempt already in it
// counts as finished and is left alone.
constexpr std::string_view kCleanupAttemptFailed = kConnectorAttemptFailed;

// A list as the snapshot keeps it: absent when empty.
template <class T>
std::optional<std::vector<T>> cleanupList(std::vector<T> items) {
  // Apply reads these lists through cleanupItems, so absent and empty mean the same to it.
  if (items.empty()) return std::nullopt;
  return items;
}

// An absent list reads as an empty span, so callers can loop without a check. The span points into
// the optional's vector, which has to outlive it.
template <class T>
std::span<const T> cleanupItems(const std::optional<std::vector<T>>& items) {
  if (!items.has_value()) return {};
  return *items;
}

// The JSON array of the ids in their order.
std::string cleanupMemberText(const std::vector<int64_t>& ids) {
  // Ids 3 and 7 give [3,7]. No ids give [], which is still a JSON array and not an empty text.
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// The ids without the member; nullopt when the member is not among them.
std::optional<std::vector<int64_t>> cleanupWithout(const std::vector<int64_t>& ids,
                                                   int64_t userID) {
  std::vector<int64_t> rest;
  rest.reserve(ids.size());
  for (int64_t id : ids) {
    if (id != userID) rest.push_back(id);
  }
  // Equal sizes mean nothing was dropped. Every copy of the member goes, so {4, 9, 4} without 4 is
  // {9}; a list holding only the member gives an empty vector, which callers must keep apart from
  // nullopt.
  if (rest.size() == ids.size()) return std::nullopt;
  return rest;
}

// Owned strings of the open states, for the state filter of the canonical capture.
std::vector<std::string> cleanupOpenStates() {
  std::vector<std::string> states;
  for (std::string_view state : connectorOpenAttempts) states.emplace_back(state);
  return states;
}

std::vector<std::string> cleanupStorage(std::span<const std::string> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// The member's users rows by global uid (at most two, FOR SHARE): the user id, 0 for none; two rows
// are ErrAdsIdentity.
Result<int64_t> cleanupCaptureUser(const orm::Session& tx, const Context& ctx,
                                   std::string_view globalUID) {
  // Two rows are enough to show that the uid is ambiguous, so no more are read. FOR SHARE keeps a
  // found row from being changed until the capture's transaction ends.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserPO> users,
                          tx.Model<UserPO>()
                              .Where("global_uid = ?", std::string(globalUID))
                              .Limit(2)
                              .ForShare()
                              .All(ctx));
  if (users.size() > 1) return Fail(ErrAdsIdentity);
  return users.empty() ? int64_t{0} : users[0].ID;
}

// The member's users row by id, FOR SHARE: missing is the store's not-found error; another global
// uid is identityErr.
Status cleanupApplyUser(const orm::Session& tx, const Context& ctx, int64_t userID,
                        std::string_view globalUID, const Error& identityErr) {
  UserPO user;
  if (Status st = tx.Model<UserPO>().Where("id = ?", userID).Limit(1).ForShare().Take(ctx, &user);
      !st) {
    return Fail(st.error());
  }
  // The snapshot was taken in an earlier transaction, so the id and uid are compared again here,
  // under the lock and before any connector row is touched.
  if (user.GlobalUID != globalUID) return identityErr;
  return Ok();
}

// The legacy capture, with and without a users row.
Status captureLegacyMemberCleanup(const orm::Session& tx, const Context& ctx,
                                  AdsMemberCleanup& snapshot) {
  const std::vector<std::string> storage = snapshot.StorageWorkspaceIDs;
  // Without a users row there is no id to match rows by, so the global uid is the only trace. A
  // live connection or unfinished attempt that carries it contradicts the missing user and stops
  // the capture; otherwise both lists stay absent, as apply requires for user 0.
  if (snapshot.UserID == 0) {
    Result<int64_t> connections =
        tx.Model<WorkspaceAdsConnectionPO>()
            .Where("? AND global_uid = ? AND deleted = ?", IDIn(tx, "workspace_id", storage),
                   snapshot.GlobalUID, false)
            .Count(ctx);
    if (!connections) return Fail(connections.error());
    if (*connections > 0) return ErrAdsIdentity;
    // COALESCE makes a NULL result_id count as empty. An attempt that has a result, or has failed,
    // does not block the capture.
    Result<int64_t> attempts =
        tx.Model<WorkspaceAdsAttemptPO>()
            .Where("? AND global_uid = ? AND COALESCE(result_id, '') = ? AND state <> ?",
                   IDIn(tx, "workspace_id", storage), snapshot.GlobalUID, std::string(),
                   std::string(kCleanupAttemptFailed))
            .Count(ctx);
    if (!attempts) return Fail(attempts.error());
    if (*attempts > 0) return ErrAdsIdentity;
    return Ok();
  }

  // All live connections are read because the member list is JSON text and is tested in code
  // below. The order by id also sets the order in which apply locks the rows, since it walks the
  // list as captured.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<WorkspaceAdsConnectionPO> rows,
                          tx.Model<WorkspaceAdsConnectionPO>()
                              .Where("? AND deleted = ?", IDIn(tx, "workspace_id", storage), false)
                              .Order("id")
                              .All(ctx));
  ConnectionRevisions connections;
  for (const WorkspaceAdsConnectionPO& row : rows) {
    bool member = false;
    // The member list is parsed only under the specific-members grant mode. One unreadable list
    // there fails the whole capture instead of leaving that connection out.
    if (row.GrantMode == kConnectorGrantSpecificMembers) {
      Result<std::vector<int64_t>> ids = connectorMemberIDs(row.MemberUserIDs);
      if (!ids) return ErrAdsInvalid;
      member = std::find(ids->begin(), ids->end(), snapshot.UserID) != ids->end();
    }
    if (row.AuthorizedByUserID == snapshot.UserID || member) {
      connections.push_back({row.ID, row.Version});
    }
  }
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<WorkspaceAdsAttemptPO> attemptRows,
      tx.Model<WorkspaceAdsAttemptPO>()
          .Where("? AND actor_id = ? AND COALESCE(result_id, '') = ?",
                 IDIn(tx, "workspace_id", storage), snapshot.UserID, std::string())
          .Order("id")
          .All(ctx));
  AttemptRevisions attempts;
  for (const WorkspaceAdsAttemptPO& row : attemptRows) {
    // A missing update time is recorded as the default Time, and apply refuses a revision whose
    // time is zero.
    if (row.State != kCleanupAttemptFailed)
      attempts.push_back({row.ID, row.UpdatedAt.value_or(Time{})});
  }
  snapshot.Connections = cleanupList(std::move(connections));
  snapshot.Attempts = cleanupList(std::move(attempts));
  return Ok();
}

// The legacy apply of a checked snapshot with a user.
Status applyLegacyMemberCleanup(const Database& db, const Context& ctx,
                                const AdsMemberCleanup& snapshot,
                                std::span<const std::string> storageIDs) {
  const std::vector<std::string> storage = cleanupStorage(storageIDs);
  // One transaction covers all rows, so a conflict on the last connection also undoes the attempts
  // failed before it.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = cleanupApplyUser(tx, ctx, snapshot.UserID, snapshot.GlobalUID, ErrAdsIdentity);
        !st) {
      return Fail(st.error());
    }
    const Time now = tx.Now();
    for (const AdsMemberAttemptRevision& rev : cleanupItems(snapshot.Attempts)) {
      // FOR UPDATE holds the attempt between the checks and the write, which is why the update
      // further down needs only the id.
      ZELNOR_ASSIGN_OR_RETURN(std::vector<WorkspaceAdsAttemptPO> rows,
                              tx.Model<WorkspaceAdsAttemptPO>()
                                  .Where("? AND actor_id = ? AND id = ?",
                                         IDIn(tx, "workspace_id", storage), snapshot.UserID, rev.ID)
                                  .Limit(1)
                                  .ForUpdate()
                                  .All(ctx));
      // This has to come before the time comparison: an earlier apply moved updated_at, so a
      // repeat would otherwise end in a conflict instead of being skipped.
      if (rows.empty() || rows[0].State == kCleanupAttemptFailed) continue;
      const WorkspaceAdsAttemptPO& row = rows[0];
      // The attempt gained a result or was written since the capture, so the snapshot no longer
      // describes it and the whole apply stops.
      if (!row.ResultID.value_or("").empty() || !row.UpdatedAt.has_value() ||
          !row.UpdatedAt->Equal(rev.UpdatedAt)) {
        return ErrAdsConflict;
      }
      if (row.GlobalUID != snapshot.GlobalUID) return ErrAdsIdentity;
      orm::ColumnMap columns;
      columns.Set("state", std::string(kCleanupAttemptFailed));
      columns.Set("redirect_url", std::string());
      columns.Set("updated_at", now);
      Result<int64_t> changed =
          tx.Model<WorkspaceAdsAttemptPO>().Where("id = ?", row.ID).Updates(ctx, columns);
      if (!changed) return Fail(changed.error());
    }
    for (const AdsMemberConnectionRevision& rev : cleanupItems(snapshot.Connections)) {
      ZELNOR_ASSIGN_OR_RETURN(std::vector<WorkspaceAdsConnectionPO> rows,
                              tx.Model<WorkspaceAdsConnectionPO>()
                                  .Where("? AND id = ?", IDIn(tx, "workspace_id", storage), rev.ID)
                                  .Limit(1)
                                  .ForUpdate()
                                  .All(ctx));
      // A deleted row is skipped before its version is looked at, because the apply that deleted
      // it also raised the version.
      if (rows.empty() || rows[0].Deleted) continue;
      const WorkspaceAdsConnectionPO& row = rows[0];
      orm::ColumnMap columns;
      columns.Set("version", row.Version + 1);
      columns.Set("updated_at", now);
      // When the member authorised the connection, the whole connection is marked deleted.
      // Otherwise only the member's entry goes: version 4 with [3,7] and user 7 becomes version 5
      // with [3].
      if (row.AuthorizedByUserID == snapshot.UserID) {
        if (row.GlobalUID != snapshot.GlobalUID) return ErrAdsIdentity;
        columns.Set("deleted", true);
      } else {
        Result<std::vector<int64_t>> ids = connectorMemberIDs(row.MemberUserIDs);
        if (!ids) return ErrAdsInvalid;
        std::optional<std::vector<int64_t>> rest = cleanupWithout(*ids, snapshot.UserID);
        // The member is no longer listed, so the columns gathered so far are dropped, and a newer
        // version of the row is not treated as a conflict.
        if (!rest.has_value()) continue;
        columns.Set("member_user_ids", cleanupMemberText(*rest));
      }
      if (rev.Version != row.Version) return ErrAdsConflict;
      // The version is tested again in the statement itself, and any count other than one changed
      // row is a conflict.
      Result<int64_t> changed = tx.Model<WorkspaceAdsConnectionPO>()
                                    .Where("id = ? AND version = ?", row.ID, rev.Version)
                                    .Updates(ctx, columns);
      if (!changed) return Fail(changed.error());
      if (*changed != 1) return ErrAdsConflict;
    }
    return Ok();
  });
}

// Used for snapshots with user 0, where a listed row would have no member to belong to.
bool cleanupHasRevisions(const std::optional<ConnectionRevisions>& connections,
                         const std::optional<AttemptRevisions>& attempts) {
  return !cleanupItems(connections).empty() || !cleanupItems(attempts).empty();
}

}  // namespace

const json::Record<AdsMemberConnectionRevision>& AdsMemberConnectionRevision::JsonRecord() {
  using R = AdsMemberConnectionRevision;
  // Built on the first call and deliberately never destroyed, so the reference stays valid even
  // while other statics are torn down at exit. The JsonRecord functions below do the same.
  static const auto& r = *new auto(json::Record<R>("AdsMemberConnectionRevision")
                                       .Field("id", &R::ID)
                                       .Field("version", &R::Version));
  return r;
}

const json::Record<AdsMemberAttemptRevision>& AdsMemberAttemptRevision::JsonRecord() {
  using R = AdsMemberAttemptRevision;
  // Apply compares updated_at for equality with the stored row, so the JSON form has to keep its
  // full precision; a rounded time would turn each captured attempt into a conflict.
  static const auto& r = *new auto(json::Record<R>("AdsMemberAttemptRevision")
                                       .Field("id", &R::ID)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

const json::Record<ConnectorMemberCleanup>& ConnectorMemberCleanup::JsonRecord() {
  using R = ConnectorMemberCleanup;
  static const auto& r = *new auto(json::Record<R>("ConnectorMemberCleanup")
                                       .Field("connections", &R::Connections)
                                       .Field("attempts", &R::Attempts));
  return r;
}

const json::Record<AdsMemberCleanup>& AdsMemberCleanup::JsonRecord() {
  using R = AdsMemberCleanup;
  // An absent canonical is left out of the JSON, and apply takes its absence to mean the legacy
  // tables.
  static const auto& r =
      *new auto(json::Record<R>("AdsMemberCleanup")
                    .Field("canonical", &R::Canonical, json::kOmitEmpty)
                    .Field("workspace_id", &R::WorkspaceID)
                    .Field("storage_workspace_ids", &R::StorageWorkspaceIDs, json::kOmitEmpty)
                    .Field("user_id", &R::UserID)
                    .Field("global_uid", &R::GlobalUID)
                    .Field("connections", &R::Connections)
                    .Field("attempts", &R::Attempts));
  return r;
}

// Decides what the member's removal does to one connection: the columns to write, or nullopt to
// leave it alone. Capture and apply both call it, so they agree on which rows are affected.
Result<std::optional<orm::ColumnMap>> connectorMemberUpdates(const TobConnectorConnectionPO& row,
                                                             int64_t userID,
                                                             std::string_view globalUID, Time now) {
  const int64_t authoriser = row.EffectiveAuthorizedByUserID();
  const int64_t owner = row.EffectiveOwnerUserID();
  const bool authorisedByID = userID > 0 && userID == authoriser;
  const bool authorisedByUID = row.GlobalUID == globalUID;
  // The id and the uid must tell the same story. If user 7 with uid g7 authorised the row, then
  // user 7 with g9 fails, and so does user 5 with g7. User 0 never matches by id, so a row
  // carrying the uid is an error for it too.
  if (authorisedByID != authorisedByUID) return Fail(ErrConnectorIdentity);
  if (userID == 0) return std::optional<orm::ColumnMap>();
  // Parsed before the owner and authoriser case, so an unreadable list is an error even when the
  // connection would be removed as a whole.
  Result<std::vector<int64_t>> members = connectorMemberIDs(row.MemberUserIDs);
  if (!members) return Fail(ErrConnectorInvalid);
  orm::ColumnMap columns;
  // A connection does not outlive its owner or authoriser: it is marked removed and disabled, and
  // its member list is left as it was.
  if (userID == owner || userID == authoriser) {
    columns.Set("version", row.Version + 1);
    columns.Set("updated_at", now);
    columns.Set("removed_at", now);
    columns.Set("enabled", false);
    return std::optional<orm::ColumnMap>(std::move(columns));
  }
  std::optional<std::vector<int64_t>> rest = cleanupWithout(*members, userID);
  if (!rest.has_value()) return std::optional<orm::ColumnMap>();
  // Version 4 with members [3,7,9] and user 7 becomes version 5 with [3,9]; the connection stays
  // in use for the others.
  columns.Set("version", row.Version + 1);
  columns.Set("updated_at", now);
  columns.Set("member_user_ids", cleanupMemberText(*rest));
  return std::optional<orm::ColumnMap>(std::move(columns));
}

// An attempt involves the member when they started it or when its metadata intent lists them. As
// for connections, id and uid must agree on who started it, or the result is an identity error.
Result<bool> connectorAttemptInvolvesMember(const TobConnectorAttemptPO& attempt, int64_t userID,
                                            std::string_view globalUID) {
  const bool startedByID = userID > 0 && userID == attempt.UserID;
  const bool startedByUID = attempt.GlobalUID == globalUID;
  if (startedByID != startedByUID) return Fail(ErrConnectorIdentity);
  if (userID == 0) return false;
  // The intent is decoded even when the member started the attempt, so a damaged one is reported
  // and not passed over.
  if (!attempt.MetadataIntent.empty()) {
    std::optional<ConnectorMetadataIntent> intent = connectorDecodeIntent(attempt.MetadataIntent);
    if (!intent.has_value()) return Fail(ErrConnectorInvalid);
    const std::vector<int64_t>& ids = intent->MemberUserIDs;
    if (std::find(ids.begin(), ids.end(), userID) != ids.end()) return true;
  }
  return userID == attempt.UserID;
}

Result<ConnectorMemberCleanup> captureConnectorMemberCleanup(
    const Database& tx, const Context& ctx, std::string_view workspaceID,
    std::span<const std::string> storageIDs, int64_t userID, std::string_view globalUID) {
  const std::vector<std::string> storage = cleanupStorage(storageIDs);
  // The limit grows with the number of storage ids: at 256 each, two ids allow 512 connections.
  // The query asks for 513, so an overflow shows up and fails as a conflict instead of giving a
  // snapshot with rows left out.
  const size_t connectionLimit = kConnectorCleanupConnectionsPerID * storage.size();
  // Both reads keep their rows in the driver's result and map them one at a time into one value,
  // reading only the columns the member's tests need: up to 256 connections per storage id and
  // 4,096 attempts, of which few change, cost more to build as a vector of records than to read.
  ConnectionRevisions connections;
  {
    // The selected columns must cover everything connectorMemberUpdates reads, including through
    // the Effective accessors. A field it reads that is not selected would not be loaded from the
    // table.
    Result<orm::ResultSet> rs =
        tx.DB.Model<TobConnectorConnectionPO>()
            .Select(
                "id, user_id, owner_user_id, authorized_by_user_id, global_uid, "
                "member_user_ids, version")
            .Where("? AND ostrande_workspace_id = ? AND scope_type = ? AND removed_at IS NULL",
                   IDIn(tx.DB, "workspace_id", storage), std::string(workspaceID),
                   std::string(kConnectorScopeWorkspace))
            .Order("id")
            .Limit(static_cast<int64_t>(connectionLimit + 1))
            .Rows(ctx);
    if (!rs) return Fail(rs.error());
    if (rs->size() > connectionLimit) return Fail(ErrConnectorConflict);
    TobConnectorConnectionPO row;
    for (size_t r = 0; r < rs->size(); ++r) {
      if (Status st = orm::ScanRowAt(*rs, r, &row); !st) return Fail(st.error());
      // Only whether there is a change matters here. The columns are thrown away, so the zero time
      // is never written.
      Result<std::optional<orm::ColumnMap>> change =
          connectorMemberUpdates(row, userID, globalUID, Time{});
      if (!change) return Fail(change.error());
      if (change->has_value()) connections.push_back({row.ID, row.Version});
    }
  }

  // The attempts as tuples of the five columns their test reads (id, user_id, global_uid,
  // metadata_intent, updated_at).
  AttemptRevisions attempts;
  {
    // Only open attempts without a result are read, again with one row over the limit to detect
    // overflow.
    Result<orm::ResultSet> rs =
        tx.DB.Model<TobConnectorAttemptPO>()
            .Select("id, user_id, global_uid, metadata_intent, updated_at")
            .Where(
                "? AND ostrande_workspace_id = ? AND scope_type = ? "
                "AND COALESCE(result_id, '') = ? AND ?",
                IDIn(tx.DB, "workspace_id", storage), std::string(workspaceID),
                std::string(kConnectorScopeWorkspace), std::string(),
                IDIn(tx.DB, "state", cleanupOpenStates()))
            .Order("id")
            .Limit(static_cast<int64_t>(kConnectorCleanupAttemptLimit + 1))
            .Rows(ctx);
    if (!rs) return Fail(rs.error());
    if (rs->size() > kConnectorCleanupAttemptLimit) return Fail(ErrConnectorConflict);
    // Values are matched by position, so the tuple, the std::get indexes and the Select list have
    // to change together.
    std::tuple<std::string, int64_t, std::string, std::string, std::optional<Time>> columns;
    // A scratch record reused for each row. It carries just the three fields that
    // connectorAttemptInvolvesMember reads; if that test comes to need another, it must be
    // selected and copied here as well.
    TobConnectorAttemptPO row;
    for (size_t r = 0; r < rs->size(); ++r) {
      if (Status st = orm::ScanRowAt(*rs, r, &columns); !st) return Fail(st.error());
      row.UserID = std::get<1>(columns);
      row.GlobalUID = std::get<2>(columns);
      row.MetadataIntent = std::get<3>(columns);
      Result<bool> involved = connectorAttemptInvolvesMember(row, userID, globalUID);
      if (!involved) return Fail(involved.error());
      if (*involved) {
        attempts.push_back({std::get<0>(columns), std::get<4>(columns).value_or(Time{})});
      }
    }
  }
  ConnectorMemberCleanup out;
  out.Connections = cleanupList(std::move(connections));
  out.Attempts = cleanupList(std::move(attempts));
  return out;
}

Result<AdsMemberCleanup> AdsCaptureMemberCleanup(const Database& db, const Context& ctx,
                                                 std::string_view workspaceID,
                                                 std::string_view globalUID,
                                                 std::span<const std::string> aliases) {
  // Trimming serves only to detect blank ids; the ids themselves are stored exactly as given.
  if (TrimSpace(workspaceID).empty() || TrimSpace(globalUID).empty()) return Fail(ErrAdsInvalid);
  AdsMemberCleanup snapshot;
  snapshot.WorkspaceID = std::string(workspaceID);
  snapshot.GlobalUID = std::string(globalUID);
  // The workspace's own id always comes first, and an alias equal to it is dropped: W with aliases
  // W, A, B gives W, A, B. Apply insists that this id is in the list.
  snapshot.StorageWorkspaceIDs.push_back(snapshot.WorkspaceID);
  for (const std::string& alias : aliases) {
    if (TrimSpace(alias).empty()) return Fail(ErrAdsInvalid);
    // Repeated aliases are kept: the snapshot names them as given, and apply refuses it.
    if (alias != workspaceID) snapshot.StorageWorkspaceIDs.push_back(alias);
  }
  const bool unified = HasUnifiedConnectorSchema(&db, ctx);
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The user is looked up first because both captures match rows by its id, and within the same
    // transaction so that the shared lock covers their reads.
    Result<int64_t> user = cleanupCaptureUser(tx, ctx, snapshot.GlobalUID);
    if (!user) return Fail(user.error());
    snapshot.UserID = *user;
    if (unified) {
      Result<ConnectorMemberCleanup> canonical = captureConnectorMemberCleanup(
          db.WithTx(tx), ctx, snapshot.WorkspaceID, snapshot.StorageWorkspaceIDs, snapshot.UserID,
          snapshot.GlobalUID);
      if (!canonical) return Fail(canonical.error());
      // Set even when both lists inside are absent, since its presence alone sends apply to the
      // canonical tables.
      snapshot.Canonical = std::move(*canonical);
      return Ok();
    }
    return captureLegacyMemberCleanup(tx, ctx, snapshot);
  });
  if (!st) return Fail(st.error());
  return snapshot;
}

Status applyConnectorMemberCleanup(const Database& db, const Context& ctx,
                                   const AdsMemberCleanup& snapshot,
                                   std::span<const std::string> storageIDs) {
  static const ConnectorMemberCleanup& none = *new ConnectorMemberCleanup();
  const ConnectorMemberCleanup& canonical = snapshot.Canonical ? *snapshot.Canonical : none;
  if (snapshot.UserID == 0) {
    // With no user there is nothing to change, so only a snapshot without revisions is consistent,
    // and no transaction is opened.
    if (cleanupHasRevisions(canonical.Connections, canonical.Attempts)) {
      return ErrConnectorInvalid;
    }
    return Ok();
  }
  const std::vector<std::string> storage = cleanupStorage(storageIDs);
  const std::string scope(kConnectorScopeWorkspace);
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st =
            cleanupApplyUser(tx, ctx, snapshot.UserID, snapshot.GlobalUID, ErrConnectorIdentity);
        !st) {
      return Fail(st.error());
    }
    const Time now = tx.Now();
    for (const AdsMemberAttemptRevision& rev : cleanupItems(canonical.Attempts)) {
      // Revisions are checked as the loop reaches them, so a bad entry can follow rows already
      // written; returning the error from the transaction undoes those.
      if (rev.ID.empty() || rev.UpdatedAt.IsZero()) return ErrConnectorInvalid;
      // Workspace and scope are part of the lookup, so an id that belongs to another workspace
      // finds no row and is skipped rather than changed.
      ZELNOR_ASSIGN_OR_RETURN(
          std::vector<TobConnectorAttemptPO> rows,
          tx.Model<TobConnectorAttemptPO>()
              .Where("id = ? AND ? AND ostrande_workspace_id = ? AND scope_type = ?", rev.ID,
                     IDIn(tx, "workspace_id", storage), snapshot.WorkspaceID, scope)
              .Limit(1)
              .ForUpdate()
              .All(ctx));
      if (rows.empty() || rows[0].State == kCleanupAttemptFailed) continue;
      const TobConnectorAttemptPO& row = rows[0];
      // Involvement is worked out again from the locked row instead of being taken from the
      // snapshot. If the attempt no longer involves the member, that is a conflict.
      Result<bool> involved =
          connectorAttemptInvolvesMember(row, snapshot.UserID, snapshot.GlobalUID);
      if (!involved) return Fail(involved.error());
      if (!*involved || !row.ResultID.value_or("").empty() || !row.UpdatedAt.has_value() ||
          !row.UpdatedAt->Equal(rev.UpdatedAt)) {
        return ErrConnectorConflict;
      }
      orm::ColumnMap columns;
      columns.Set("state", std::string(kCleanupAttemptFailed));
      columns.Set("redirect_url", std::string());
      columns.Set("updated_at", now);
      Result<int64_t> changed =
          tx.Model<TobConnectorAttemptPO>().Where("id = ?", row.ID).Updates(ctx, columns);
      if (!changed) return Fail(changed.error());
    }
    for (const AdsMemberConnectionRevision& rev : cleanupItems(canonical.Connections)) {
      if (rev.ID.empty() || rev.Version <= 0) return ErrConnectorInvalid;
      ZELNOR_ASSIGN_OR_RETURN(
          std::vector<TobConnectorConnectionPO> rows,
          tx.Model<TobConnectorConnectionPO>()
              .Where("id = ? AND ? AND ostrande_workspace_id = ? AND scope_type = ?", rev.ID,
                     IDIn(tx, "workspace_id", storage), snapshot.WorkspaceID, scope)
              .Limit(1)
              .ForUpdate()
              .All(ctx));
      // Comes before the version check, as the removal itself raised the version and a second
      // apply would otherwise conflict.
      if (rows.empty() || rows[0].RemovedAt.has_value()) continue;
      const TobConnectorConnectionPO& row = rows[0];
      Result<std::optional<orm::ColumnMap>> change =
          connectorMemberUpdates(row, snapshot.UserID, snapshot.GlobalUID, now);
      if (!change) return Fail(change.error());
      if (!change->has_value()) continue;
      // Compared only once a change is known to be needed: a connection that has since dropped the
      // member is passed over at whatever version it has.
      if (rev.Version != row.Version) return ErrConnectorConflict;
      // The id is enough here, because the row has been locked since it was read and its version
      // was compared under that lock.
      Result<int64_t> changed =
          tx.Model<TobConnectorConnectionPO>().Where("id = ?", row.ID).Updates(ctx, **change);
      if (!changed) return Fail(changed.error());
    }
    return Ok();
  });
}

Status AdsApplyMemberCleanup(const Database& db, const Context& ctx,
                             const AdsMemberCleanup* snapshot) {
  if (snapshot == nullptr || snapshot->WorkspaceID.empty() || snapshot->GlobalUID.empty()) {
    return ErrAdsInvalid;
  }
  std::vector<std::string> storage = snapshot->StorageWorkspaceIDs;
  // A snapshot without storage ids stands for the workspace id alone; the JSON form leaves the
  // list out when it is empty.
  if (storage.empty()) storage.push_back(snapshot->WorkspaceID);
  std::set<std::string> seen;
  for (const std::string& id : storage) {
    // Blank and repeated ids are refused, so W, A, A fails here although capture accepts such
    // aliases.
    if (TrimSpace(id).empty() || !seen.insert(id).second) return ErrAdsInvalid;
  }
  if (!seen.contains(snapshot->WorkspaceID)) return ErrAdsInvalid;
  if (snapshot->UserID < 0) return ErrAdsInvalid;
  // From here the snapshot alone decides the path: with Canonical present, the top-level
  // connection and attempt lists are not read.
  if (snapshot->Canonical.has_value()) {
    return applyConnectorMemberCleanup(db, ctx, *snapshot, storage);
  }
  if (snapshot->UserID == 0) {
    if (cleanupHasRevisions(snapshot->Connections, snapshot->Attempts)) return ErrAdsInvalid;
    return Ok();
  }
  // The legacy revisions are all checked before the transaction opens, so a malformed snapshot
  // takes no locks; applyLegacyMemberCleanup relies on this and does not repeat it.
  for (const AdsMemberConnectionRevision& rev : cleanupItems(snapshot->Connections)) {
    if (rev.ID.empty() || rev.Version <= 0) return ErrAdsInvalid;
  }
  for (const AdsMemberAttemptRevision& rev : cleanupItems(snapshot->Attempts)) {
    if (rev.ID.empty() || rev.UpdatedAt.IsZero()) return ErrAdsInvalid;
  }
  return applyLegacyMemberCleanup(db, ctx, *snapshot, storage);
}

}  // namespace zelnor::database
