/*
 * Begins, reads and changes connector attempts, each of which pins the id and version of the
 * connection it started from. Begin and change run in one transaction that checks the actor, locks
 * the attempt row, locks the slot and then compares the two; keeping that order is what stops
 * concurrent changes from deadlocking. Saving provider state and claiming an attach supply just a
 * callback to the shared change frame, which does the checks and the write around it. Reading
 * repeats the same checks without locks. A completed attempt takes another path throughout: its
 * resulting connection is checked, not its pinned target.
 */
#include "zelnor/database/workspace/connectors/attempts.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/ids.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/time.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/actor_internal.h"
#include "zelnor/database/workspace/connectors/attempts_internal.h"
#include "zelnor/database/workspace/connectors/grants.h"
#include "zelnor/database/workspace/connectors/grants_internal.h"
#include "zelnor/database/workspace/connectors/records_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using Attempt = TobConnectorAttemptPO;
using Slot = std::optional<TobConnectorConnectionPO>;

// Both limits are compared with size() and so count bytes: a request id of 100 two-byte characters
// takes 200 bytes and is refused.
constexpr size_t kConnectorRequestIDLimit = 128;
constexpr size_t kConnectorProviderKeyLimit = 128;

// Makes an unset field and an empty one read the same, which the comparisons below rely on. The
// view points into the optional and must not outlive it.
std::string_view attemptText(const std::optional<std::string>& s) {
  return s.has_value() ? std::string_view(*s) : std::string_view();
}

// The proposal, checked before any statement.
Status checkProposedAttempt(const Attempt& a) {
  // Scope and namespace must already be spelled out, as an empty value matches none of the
  // accepted ones; ConnectorBeginAttempt fills them in first. Trimming serves just to refuse a
  // blank request id: its length is measured, and the id is stored, with the blanks included.
  // Unset optional fields pass the text check as empty strings.
  if (BlankID(a.WorkspaceID) || a.UserID <= 0 || TrimSpace(a.RequestID).empty() ||
      a.RequestID.size() > kConnectorRequestIDLimit || a.ProviderKey.empty() ||
      a.ProviderKey.size() > kConnectorProviderKeyLimit || a.PluginID.empty() || a.Source.empty() ||
      a.ProviderPluginID.empty() ||
      (a.Kind != kConnectorAttemptStart && a.Kind != kConnectorAttemptResolve) ||
      (a.ScopeType != kConnectorScopeUser && a.ScopeType != kConnectorScopeWorkspace) ||
      (a.Namespace != kConnectorNamespaceConnector && a.Namespace != kConnectorNamespaceAds) ||
      !connectorStorableText({a.WorkspaceID, a.RequestID, a.ProviderKey, a.PluginID, a.Source,
                              a.ProviderPluginID, a.GlobalUID, a.OstrandeWorkspaceID,
                              attemptText(a.ReturnURL), attemptText(a.RedirectURL),
                              attemptText(a.SetupReference), attemptText(a.AuthorizationID),
                              attemptText(a.TargetID)})) {
    return ErrConnectorInvalid;
  }
  return Ok();
}

// The actor of a change; the administrative read marker admits reads only.
Result<ConnectorActorRecord> attemptWriter(const Database& db, const Context& ctx,
                                           std::string_view workspaceID, int64_t userID) {
  Result<ConnectorActorRecord> actor = connectorActor(db, ctx, workspaceID, userID, true);
  if (!actor) return Fail(actor.error());
  if (actor->AdminRead) return Fail(ErrConnectorForbidden);
  return actor;
}

// The attempt's slot (through the workspace's legacy alias), with the lock flag.
Result<Slot> attemptSlot(const Database& db, const Context& ctx, const ConnectorActorRecord& actor,
                         const Attempt& a, bool lock) {
  // The alias is empty when the workspace has no legacy id, and the extra locking below is then
  // skipped.
  Result<std::string> alias = connectorLegacyWorkspaceAlias(db, ctx, a.WorkspaceID, &actor);
  if (!alias) return Fail(alias.error());
  if (lock && !alias->empty()) {
    // An attach may retire the slot's live rows under the legacy id: every live row of the slot,
    // under either id, is locked first in ascending id, as the member clean-up locks connections.
    std::string sql =
        "SELECT id FROM tob_connector_connections WHERE workspace_id IN (?, ?) AND "
        "ostrande_workspace_id = ? AND provider_key = ? AND scope_type = ? AND removed_at IS NULL";
    // The arguments follow the placeholders in order, so a condition added to the SQL needs its
    // argument at the same position here.
    std::vector<orm::Arg> args{orm::Arg(a.WorkspaceID), orm::Arg(*alias),
                               orm::Arg(actor.PublicID()), orm::Arg(a.ProviderKey),
                               orm::Arg(std::string(connectorScope(a.ScopeType)))};
    // A user-scoped slot belongs to one user, while a workspace-scoped one is shared, so filtering
    // the latter by user would miss a row that somebody else connected.
    if (connectorScope(a.ScopeType) == kConnectorScopeUser) {
      sql += " AND user_id = ?";
      args.emplace_back(a.UserID);
    }
    // The rows themselves are not needed, just their locks. Taking them in ascending id means that
    // two transactions wanting the same rows queue up instead of each holding one that the other
    // waits for.
    Result<orm::ResultSet> locked = db.DB.QueryArgs(ctx, sql + " ORDER BY id FOR UPDATE", args);
    if (!locked) return Fail(locked.error());
  }
  // Chooses the one connection that counts as the slot; with the locks above held, the choice
  // cannot be changed by another transaction before this one ends.
  return connectorEffectiveSlot(db, ctx, actor, a.WorkspaceID, *alias, a.UserID, a.ProviderKey,
                                a.ScopeType, lock);
}

// Null stands for an empty slot. The pointer refers into the optional, so the optional has to live
// as long as the pointer is used.
const TobConnectorConnectionPO* slotOf(const Slot& slot) {
  return slot.has_value() ? &*slot : nullptr;
}

// An ok status becomes a nil error, so callers can test the outcome of a whole transaction, a
// failed commit included, in one place.
Error mapped(const Status& st) { return connectorMapError(st.ok() ? Error() : st.error()); }

// Begin inside its transaction (txdb bound to it).
Result<Attempt> beginInTx(const Database& txdb, const Context& ctx, const orm::Session& tx,
                          Attempt proposed) {
  Result<ConnectorActorRecord> actor =
      attemptWriter(txdb, ctx, proposed.WorkspaceID, proposed.UserID);
  if (!actor) return Fail(actor.error());
  // The attempt row first, then the slot: the order of every change of an attempt.
  Result<Attempt> stored =
      connectorNamespacedAttempt(txdb, ctx, proposed.WorkspaceID, proposed.UserID,
                                 proposed.RequestID, proposed.Namespace, true);
  // Not found is the normal answer for a new key. There is then no row to lock, which is why a
  // concurrent begin can still get in first and the insert below has to expect that.
  if (!stored && !stored.error().Is(ErrConnectorNotFound)) return Fail(stored.error());
  Result<Slot> slot = attemptSlot(txdb, ctx, *actor, proposed, true);
  if (!slot) return Fail(slot.error());
  // Checked before a stored attempt is looked at, so a repeated begin needs the same access as a
  // first one.
  if (Status st = connectorAttemptAccess(txdb, ctx, *actor, proposed, slotOf(*slot)); !st) {
    return Fail(st.error());
  }
  // The intent is encoded before the comparison because the stored form is the encoded text, and
  // two intents count as equal when those texts are.
  if (std::optional<ConnectorMetadataIntent> intent = connectorContextIntent(ctx)) {
    Result<std::string> encoded =
        connectorEncodeIntent(txdb, ctx, proposed.WorkspaceID, proposed.ScopeType, *intent);
    if (!encoded) return Fail(encoded.error());
    proposed.MetadataIntent = std::move(*encoded);
  }

  if (stored) {
    // A request id can be reused just for the same attempt; another provider, plugin, kind or
    // scope under it is a conflict and not an update.
    if (!connectorAttemptMatches(*stored, proposed)) return Fail(ErrConnectorConflict);
    // A begin without an intent accepts whatever is stored. One with an intent needs the identical
    // text, so adding an intent to an attempt begun without one is refused here as well.
    if (!proposed.MetadataIntent.empty() && proposed.MetadataIntent != stored->MetadataIntent) {
      return Fail(ErrConnectorConflict);
    }
    // A completed attempt must not reach the target check below, because its own attach moved the
    // slot on: having pinned version 1, it would now meet version 2 and look stale.
    if (!attemptText(stored->ResultID).empty()) {
      if (Status st = connectorReplayCurrent(txdb, ctx, *actor, *stored); !st) {
        return Fail(st.error());
      }
      return std::move(*stored);
    }
    if (!connectorAttemptTargetCurrent(*stored, slotOf(*slot))) return Fail(ErrConnectorConflict);
    return std::move(*stored);
  }

  // A workspace-scoped resolve may begin only while the workspace has no connection for the
  // provider. The test stands after the branch for stored attempts, so repeating an earlier begin
  // is not refused by it.
  if (proposed.Kind == kConnectorAttemptResolve && proposed.ScopeType == kConnectorScopeWorkspace &&
      slot->has_value()) {
    return Fail(ErrConnectorConflict);
  }
  // One reading serves both timestamps, so a new attempt starts with equal creation and update
  // times.
  const Time now = tx.Now();
  // From here on the fields that belong to the store are set, overwriting whatever the caller put
  // there; a proposal cannot bring its own id, state, authorisation or result.
  proposed.ID = NewUUIDv4();
  proposed.State =
      std::string(proposed.Namespace == kConnectorNamespaceAds ? kConnectorAttemptStarting
                                                               : kConnectorAttemptPending);
  proposed.TargetID.reset();
  proposed.TargetVersion = 0;
  proposed.AuthorizationID.reset();
  proposed.SetupReference.reset();
  proposed.RedirectURL.reset();
  proposed.AttachFingerprint.reset();
  proposed.ResultID.reset();
  // Pins the slot as seen under its lock. Later steps compare against this pair, so any renewal,
  // removal or replacement in between shows up as a conflict.
  if (slot->has_value()) {
    proposed.TargetID = (*slot)->ID;
    proposed.TargetVersion = (*slot)->Version;
  }
  proposed.CreatedAt = now;
  proposed.UpdatedAt = now;
  // A duplicate key gives a count of 0 here instead of an error. In PostgreSQL an error would
  // abort the transaction, and the winner's row could no longer be read in it.
  Result<int64_t> inserted =
      tx.Model<Attempt>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, &proposed);
  if (!inserted) return Fail(inserted.error());
  if (*inserted == 1) return proposed;
  // A concurrent begin of the same key won: its row, when it describes the same attempt.
  Result<Attempt> winner =
      connectorNamespacedAttempt(txdb, ctx, proposed.WorkspaceID, proposed.UserID,
                                 proposed.RequestID, proposed.Namespace, false);
  // Covers the case that the row which blocked the insert cannot be found under this key; the
  // begin then fails rather than returning an attempt that was not stored.
  if (!winner) return Fail(winner.error());
  if (!connectorAttemptMatches(*winner, proposed)) return Fail(ErrConnectorConflict);
  return std::move(*winner);
}

}  // namespace

// Applied when an attempt is written and when it is looked up, so a caller that leaves the
// namespace empty finds the rows it made. The result may refer to the caller's own text.
std::string_view connectorNamespace(std::string_view ns) {
  return ns.empty() ? kConnectorNamespaceConnector : ns;
}

// Tells whether the slot is still the one the attempt started from. An attempt that pinned "s1" at
// version 1 is stale once "s1" reaches version 2, and one that pinned nothing is stale as soon as
// a connection exists.
bool connectorAttemptTargetCurrent(const TobConnectorAttemptPO& attempt,
                                   const TobConnectorConnectionPO* slot) {
  if (slot != nullptr) {
    return attemptText(attempt.TargetID) == slot->ID && attempt.TargetVersion == slot->Version;
  }
  return attemptText(attempt.TargetID).empty() && attempt.TargetVersion == 0;
}

// Compares what the attempt is for and leaves out its progress: state, target, intent and result
// may differ, so an older copy still matches its stored row. Workspace, user and request id are
// left out because callers find the row by them.
bool connectorAttemptMatches(const TobConnectorAttemptPO& a, const TobConnectorAttemptPO& b) {
  return a.ProviderKey == b.ProviderKey && a.PluginID == b.PluginID && a.Source == b.Source &&
         a.ProviderPluginID == b.ProviderPluginID && a.Kind == b.Kind &&
         a.GlobalUID == b.GlobalUID && a.OstrandeWorkspaceID == b.OstrandeWorkspaceID &&
         connectorScope(a.ScopeType) == connectorScope(b.ScopeType) &&
         connectorNamespace(a.Namespace) == connectorNamespace(b.Namespace);
}

// The namespace is part of the key, so one request id can name two separate attempts, one in
// "connector" and one in "ads".
Result<TobConnectorAttemptPO> connectorNamespacedAttempt(const Database& db, const Context& ctx,
                                                         std::string_view workspaceID,
                                                         int64_t userID, std::string_view requestID,
                                                         std::string_view ns, bool lock) {
  auto query = db.DB.Model<Attempt>()
                   .Where("workspace_id = ? AND user_id = ? AND request_id = ? AND namespace = ?",
                          std::string(workspaceID), userID, std::string(requestID),
                          std::string(connectorNamespace(ns)))
                   .Limit(1);
  // The row lock lasts until the transaction ends, so it is of use just when the session passed in
  // is bound to one.
  if (lock) query.ForUpdate();
  Attempt row;
  if (Status st = query.Take(ctx, &row); !st) {
    // Turns the ORM's missing row into the connector error, which begin depends on to tell a new
    // key from a real failure.
    if (st.error().Is(orm::ErrRecordNotFound)) return Fail(ErrConnectorNotFound);
    return Fail(st.error());
  }
  return row;
}

Result<TobConnectorAttemptPO> ConnectorBeginAttempt(const Database& db, const Context& ctx,
                                                    TobConnectorAttemptPO proposed) {
  // Must come before the check, which refuses an empty scope or namespace, and before the lookup,
  // which compares the stored spelling.
  proposed.ScopeType = std::string(connectorScope(proposed.ScopeType));
  proposed.Namespace = std::string(connectorNamespace(proposed.Namespace));
  if (Status st = checkProposedAttempt(proposed); !st) return Fail(st.error());
  Attempt result;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Binding the database to the transaction puts the statements of all helpers inside it;
    // through the outer handle they would run apart from the locks.
    Result<Attempt> begun = beginInTx(db.WithTx(tx), ctx, tx, std::move(proposed));
    if (!begun) return Fail(begun.error());
    result = std::move(*begun);
    return Ok();
  });
  // The result was filled in before the commit, so it may be returned only after the transaction
  // as a whole has succeeded.
  if (Error err = mapped(st); !err.IsNil()) return Fail(err);
  return result;
}

// Looks in "connector" alone: an attempt begun in "ads" under the same request id is reported as
// not found.
Result<TobConnectorAttemptPO> ConnectorGetAttempt(const Database& db, const Context& ctx,
                                                  std::string_view workspaceID, int64_t userID,
                                                  std::string_view requestID) {
  return ConnectorGetAttemptInNamespace(db, ctx, workspaceID, userID, requestID,
                                        kConnectorNamespaceConnector);
}

// Reads without a transaction or locks, so the answer can be out of date as soon as it is
// returned; changes repeat these checks under locks.
Result<TobConnectorAttemptPO> ConnectorGetAttemptInNamespace(const Database& db, const Context& ctx,
                                                             std::string_view workspaceID,
                                                             int64_t userID,
                                                             std::string_view requestID,
                                                             std::string_view ns) {
  // A blank id can name no row, so it is answered without a statement. The error wraps both
  // causes, so callers can test for not found while the text still says what was wrong with the
  // id.
  if (BlankID(requestID)) {
    return Fail(Errorf("%w: %w", ErrConnectorNotFound,
                       CheckCallerID("connector attempt request id", requestID).error()));
  }
  Result<ConnectorActorRecord> actor = connectorActor(db, ctx, workspaceID, userID, false);
  if (!actor) return Fail(actor.error());
  Result<Attempt> row =
      connectorNamespacedAttempt(db, ctx, workspaceID, userID, requestID, ns, false);
  if (!row) return Fail(row.error());
  // The row was found by the numeric user id, so this makes sure that it was also begun under the
  // actor's present global id and public workspace id.
  if (row->GlobalUID != actor->User.GlobalUID || row->OstrandeWorkspaceID != actor->PublicID()) {
    return Fail(ErrConnectorIdentity);
  }
  if (Status st = connectorCheckContextIntent(ctx, *row); !st) return Fail(st.error());
  // As in begin, a completed attempt is judged by its connection, since its own attach has already
  // changed the slot it had pinned.
  if (!attemptText(row->ResultID).empty()) {
    if (Status st = connectorReplayCurrent(db, ctx, *actor, *row); !st) return Fail(st.error());
    return row;
  }
  Result<Slot> slot = attemptSlot(db, ctx, *actor, *row, false);
  if (!slot) return Fail(slot.error());
  if (!connectorAttemptTargetCurrent(*row, slotOf(*slot))) return Fail(ErrConnectorConflict);
  if (Status st = connectorAttemptAccess(db, ctx, *actor, *row, slotOf(*slot)); !st) {
    return Fail(st.error());
  }
  return row;
}

// Decides whether a completed attempt may still be answered with its result. It returns ok only if
// the connection exists, still carries this attempt's authorisation, is enabled and active, and
// may be used by the actor.
Status connectorReplayCurrent(const Database& db, const Context& ctx,
                              const ConnectorActorRecord& actor,
                              const TobConnectorAttemptPO& attempt) {
  const std::string_view resultID = attemptText(attempt.ResultID);
  if (BlankID(resultID)) return ErrConnectorConflict;
  Result<std::string> alias =
      connectorLegacyWorkspaceAlias(db, ctx, actor.Workspace.WorkspaceID, &actor);
  if (!alias) return Fail(alias.error());
  // The alias is passed along because the resulting connection may be stored under the workspace's
  // legacy id.
  Result<TobConnectorConnectionPO> conn = connectorReadForActorWithAlias(
      db, ctx, actor, actor.Workspace.WorkspaceID, *alias, actor.User.ID, resultID, true);
  if (!conn) {
    // The attempt itself does exist, so a vanished result is reported as a conflict; not found
    // would tell the caller that the attempt is unknown.
    if (conn.error().Is(ErrConnectorNotFound)) return ErrConnectorConflict;
    return Fail(conn.error());
  }
  // A later renewal puts a new authorisation id on the same connection. Replaying the first
  // attempt after a second one has renewed the slot is therefore a conflict, even though the id
  // still leads to a live row.
  if (conn->AuthorizationID != attemptText(attempt.AuthorizationID) ||
      conn->GlobalUID != attempt.GlobalUID || !conn->Enabled ||
      conn->Status != kConnectorAttemptActive) {
    return ErrConnectorConflict;
  }
  // Checked again at each replay because the sharing may have been narrowed since the attempt was
  // completed.
  Result<ConnectorAccess> access = connectorAccess(db, ctx, actor, *conn, true);
  if (!access) return Fail(access.error());
  if (!access->CanUse) return ErrConnectorForbidden;
  return Ok();
}

// The frame for changing an attempt: it locks and verifies, lets the callback edit the row and
// saves it, all in one transaction. The expected attempt is the caller's last copy; its key finds
// the row and its description must match, while its state may be behind.
Result<TobConnectorAttemptPO> connectorMutateAttempt(const Database& db, const Context& ctx,
                                                     const TobConnectorAttemptPO* expected,
                                                     const ConnectorAttemptChange& change) {
  if (expected == nullptr) return Fail(ErrConnectorInvalid);
  if (BlankID(expected->WorkspaceID) || expected->UserID <= 0) return Fail(ErrConnectorInvalid);
  // Refused as invalid before a transaction is opened; the wrapped error keeps the detail about
  // the request id.
  if (Status st = CheckCallerID("connector attempt request id", expected->RequestID); !st) {
    return Fail(Errorf("%w: %w", ErrConnectorInvalid, st.error()));
  }
  Attempt result;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Database txdb = db.WithTx(tx);
    Result<ConnectorActorRecord> actor =
        attemptWriter(txdb, ctx, expected->WorkspaceID, expected->UserID);
    if (!actor) return Fail(actor.error());
    Result<Attempt> row =
        connectorNamespacedAttempt(txdb, ctx, expected->WorkspaceID, expected->UserID,
                                   expected->RequestID, expected->Namespace, true);
    if (!row) return Fail(row.error());
    // The id is compared besides the description because the key alone could lead to a different
    // row, such as one begun anew under the same request id after the old row was deleted.
    if (row->ID != expected->ID || !connectorAttemptMatches(*row, *expected)) {
      return Fail(ErrConnectorConflict);
    }
    const bool completed = !attemptText(row->ResultID).empty();
    // A completed attempt answers only the attach it was claimed for. A caller whose copy has no
    // fingerprint makes no such claim and skips the comparison.
    if (completed && !attemptText(expected->AttachFingerprint).empty() &&
        attemptText(row->AttachFingerprint) != attemptText(expected->AttachFingerprint)) {
      return Fail(ErrConnectorConflict);
    }
    if (Status c = connectorCheckContextIntent(ctx, *row); !c) return Fail(c.error());
    // Locked after the attempt row, as in begin; the opposite order here could deadlock with a
    // begin of the same attempt.
    Result<Slot> slot = attemptSlot(txdb, ctx, *actor, *row, true);
    if (!slot) return Fail(slot.error());
    // Returns before the callback and the save, so repeating a finished step writes nothing and
    // does not even move the update time.
    if (completed) {
      if (Status r = connectorReplayCurrent(txdb, ctx, *actor, *row); !r) return Fail(r.error());
      result = std::move(*row);
      return Ok();
    }
    if (!connectorAttemptTargetCurrent(*row, slotOf(*slot))) return Fail(ErrConnectorConflict);
    if (Status a = connectorAttemptAccess(txdb, ctx, *actor, *row, slotOf(*slot)); !a) {
      return Fail(a.error());
    }
    // The callback edits the row in place and may write other tables through the same transaction.
    // If it fails, those writes are rolled back and the row is not saved.
    if (Status c = change(tx, *actor, *row, slotOf(*slot)); !c) return Fail(c.error());
    // Set after the callback, so a callback cannot leave a different update time behind.
    row->UpdatedAt = tx.Now();
    if (Status s = tx.Save(ctx, &*row); !s) return Fail(s.error());
    result = std::move(*row);
    return Ok();
  });
  if (Error err = mapped(st); !err.IsNil()) return Fail(err);
  return result;
}

// Stores what the provider flow has reached. Empty arguments other than the state mean "keep what
// is stored", so a step can report just the values it has.
Result<TobConnectorAttemptPO> ConnectorSaveAttemptState(const Database& db, const Context& ctx,
                                                        const TobConnectorAttemptPO* expected,
                                                        std::string_view state,
                                                        std::string_view authorizationID,
                                                        std::string_view setupReference,
                                                        std::string_view redirectURL) {
  if (state.empty() ||
      !connectorStorableText({state, authorizationID, setupReference, redirectURL})) {
    return Fail(ErrConnectorInvalid);
  }
  auto change = [&](const orm::Session&, const ConnectorActorRecord&, Attempt& row,
                    const TobConnectorConnectionPO*) -> Status {
    // "active" and "failed" are final here. Saving "active" again is accepted, so a repeated call
    // can still add a missing reference, but going from "active" to another state is a conflict.
    if ((row.State == kConnectorAttemptActive || row.State == kConnectorAttemptFailed) &&
        row.State != state) {
      return ErrConnectorConflict;
    }
    // A value may be filled in once and repeated, but not replaced: nothing stored or nothing
    // given passes, and otherwise both must be equal.
    auto keepsOnce = [](const std::optional<std::string>& stored, std::string_view given) {
      return attemptText(stored).empty() || given.empty() || attemptText(stored) == given;
    };
    if (!keepsOnce(row.AuthorizationID, authorizationID) ||
        !keepsOnce(row.SetupReference, setupReference)) {
      return ErrConnectorConflict;
    }
    row.State = std::string(state);
    if (!authorizationID.empty()) row.AuthorizationID = std::string(authorizationID);
    if (!setupReference.empty()) row.SetupReference = std::string(setupReference);
    // The redirect URL has no such rule, so a later one simply takes the place of the earlier.
    if (!redirectURL.empty()) row.RedirectURL = std::string(redirectURL);
    return Ok();
  };
  return connectorMutateAttempt(db, ctx, expected, change);
}

// Ties the attempt to one attach request by its fingerprint. The first claim stores it, the same
// fingerprint may claim again, and a different one is a conflict.
Result<TobConnectorAttemptPO> ConnectorClaimAttach(const Database& db, const Context& ctx,
                                                   const TobConnectorAttemptPO* expected,
                                                   std::string_view fingerprint,
                                                   std::string_view grantMode,
                                                   const std::vector<int64_t>& members) {
  if (expected == nullptr || fingerprint.empty() ||
      !connectorStorableText({fingerprint, grantMode})) {
    return Fail(ErrConnectorInvalid);
  }
  // If the caller's own copy already disagrees, the conflict is certain and no transaction is
  // needed.
  const std::string_view held = attemptText(expected->AttachFingerprint);
  if (!held.empty() && held != fingerprint) return Fail(ErrConnectorConflict);
  // The fingerprint goes into a copy so that the frame can compare it for a completed attempt,
  // where the callback below does not run.
  Attempt claimed = *expected;
  claimed.AttachFingerprint = std::string(fingerprint);
  auto change = [&](const orm::Session& tx, const ConnectorActorRecord&, Attempt& row,
                    const TobConnectorConnectionPO*) -> Status {
    // The stored row is checked as well, because another claim may have been saved since the
    // caller read its copy.
    const std::string_view stored = attemptText(row.AttachFingerprint);
    if (!stored.empty() && stored != fingerprint) return ErrConnectorConflict;
    // The grant is computed for its errors alone and the result is dropped, so unacceptable
    // sharing is refused at the claim and not first at the attach. A user-scoped attempt skips
    // this step.
    if (connectorScope(row.ScopeType) == kConnectorScopeWorkspace) {
      Result<std::string> grant =
          connectorGrant(db.WithTx(tx), ctx, row.WorkspaceID, grantMode, members);
      if (!grant) return Fail(grant.error());
    }
    row.AttachFingerprint = std::string(fingerprint);
    return Ok();
  };
  return connectorMutateAttempt(db, ctx, &claimed, change);
}

}  // namespace zelnor::database
