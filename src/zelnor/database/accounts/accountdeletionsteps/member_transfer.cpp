/*
 * Moves what departing users hold in other people's open workspaces to a recipient, removes those
 * users' memberships and records each change in the handoff log. The standalone entry takes the
 * locks, walks the identity again and compares scope versions before it runs the frozen transfer;
 * a caller that already holds the locks runs the frozen transfer directly. That one finishes its
 * checks before the first change, and its change steps share one timestamp and one log. The rows
 * to change come from the saved inventory, so each change has to match the saved values in the
 * database. Errors go straight up, and the enclosing transaction undoes the work.
 */
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelnor/base/json/writer.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// One inventory can cover several users, so a row counts as departing when its user is any of
// them. In the seeded identity users 1 and 2 both depart, while user 4's membership of w-member
// stays.
bool memberTransferDeparting(const AccountDeletionInventory& inventory, int64_t id) {
  return std::any_of(inventory.Users.begin(), inventory.Users.end(),
                     [&](const AccountDeletionUser& u) { return u.ID == id; });
}

// The recipient rule, the lock step and the membership removal share this test. That keeps a
// workspace from handing over assets when memberTransferRecipients has not locked it and checked
// its owner, so a change to the rule belongs here and not in one of the callers.
bool memberTransferOpen(const AccountDeletionWorkspace& w) {
  return !w.Owned && w.ClosedByOperation.empty();
}

// The recipient rule on a row whose project row is already known.
int64_t memberTransferRecipientFor(const AccountDeletionInventory& inventory,
                                   const AccountDeletionRow& row,
                                   const AccountDeletionRow& project) {
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    if (!AccountDeletionProjectBelongsToWorkspace(project, w)) continue;
    // A 0 from the first matching workspace is final. A thread in an owned or closed workspace
    // must not fall through to the handoff lookup below.
    return memberTransferOpen(w) ? w.OwnerID : 0;
  }
  // An empty thread_id is what tells a project row from a thread row. In the seed, p-foreign stops
  // here with 0, while t-foreign goes on and gets user 3 from the thread handoff.
  if (DeletionRowText(row, "thread_id").empty()) return 0;
  const AccountDeletionThreadHandoff* handoff =
      accountDeletionProjectHandoffScope(inventory, project);
  return handoff ? handoff->Owner.ID : 0;
}

// The id is a number, so nothing needs escaping: 2 gives {"user_id":2}. The jsonb column reads
// back with a space after the colon, so compare stored states as jsonb and not as text.
std::string memberTransferUserState(int64_t id) {
  return "{\"user_id\":" + std::to_string(id) + "}";
}

// The stored membership as the removal's before state, keys in this order.
std::string memberTransferMembershipState(const WorkspaceMemberPO& m) {
  // The role is stored text and needs the same quoting as the times. A time without a fraction is
  // written without one, such as 2024-02-02T01:00:00Z.
  return "{\"created_at\":" + json::Quote(m.CreatedAt.FormatRFC3339Nano()) +
         ",\"exists\":true,\"role\":" + json::Quote(m.Role) +
         ",\"updated_at\":" + json::Quote(m.UpdatedAt.FormatRFC3339Nano()) + "}";
}

// Step 2: the open workspaces' rows locked and their owners able to receive.
Status memberTransferRecipients(const Database& db, const Context& ctx,
                                const AccountDeletionInventory& inventory) {
  // This is a pass of its own over all the workspaces, so that a refused owner in the last one is
  // found before anything in the first one has changed.
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    if (!memberTransferOpen(w)) continue;
    // With the saved owner and creation time in the condition, a workspace that changed owner or
    // was re-created under the same id gives no row. The lock then keeps the owner as checked
    // until the transaction ends.
    Result<orm::ResultSet> locked =
        db.DB.Table("workspaces")
            .Select("workspace_id")
            .Where("workspace_id = ? AND owner_id = ? AND created_at = ?", w.WorkspaceID, w.OwnerID,
                   w.CreatedAt)
            .ForUpdate()
            .Rows(ctx);
    // A failed read (a lock time-out, a deadlock, a lost connection) keeps its cause; only a
    // missing or changed row is a changed scope.
    if (!locked) return Fail(locked.error());
    if (locked->size() != 1) return Fail(ErrAccountDeletionScopeChanged);
    std::tuple<int64_t, std::optional<std::string>, std::optional<std::string>> owner;
    Result<bool> found = db.DB.Table("users")
                             .Select("id, global_uid, external_id")
                             .Where("id = ?", w.OwnerID)
                             .ScanRow(ctx, &owner);
    // A failed read and an absent user get the same prefix, but %w keeps the cause, so a caller
    // can still tell them apart with Is.
    if (!found) return Fail(Errorf("workspace transfer recipient unavailable: %w", found.error()));
    if (!*found) {
      return Fail(Errorf("workspace transfer recipient unavailable: %w", orm::ErrRecordNotFound));
    }
    // The user row also supplies the identifiers for this check, and a NULL one is passed as an
    // empty string. An owner whose own account is being deleted must not receive assets.
    if (Status st =
            CheckAccountDeletion(db, ctx, std::get<0>(owner), std::get<1>(owner).value_or(""),
                                 std::get<2>(owner).value_or(""), w.WorkspaceID);
        !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

// Step 3 for one table: its rows of departing users handed to their recipients.
Status memberTransferHandOver(const Database& db, const Context& ctx, std::string_view operationID,
                              std::string_view sourceCommandID,
                              const AccountDeletionInventory& inventory, const std::string& table,
                              const std::string& key, std::string_view resourceType,
                              const Time& now, AccountDeletionHandoffLog& log) {
  const auto& rows = DeletionListOrEmpty(inventory.Rows);
  auto saved = rows.find(table);
  // A table with no saved rows has nothing to hand over, which is a success.
  if (saved == rows.end()) return Ok();
  const std::vector<std::string> keys = {key};
  // The first saved project row of each project id: a thread's project row, found once per row
  // instead of a walk of the saved projects (accountDeletionHandoffProject) per thread.
  std::unordered_map<std::string, const AccountDeletionRow*> projects;
  if (auto it = rows.find("projects"); it != rows.end()) {
    for (const AccountDeletionRow& p : it->second) {
      // emplace leaves an existing entry alone, so a repeated id keeps its first row; assigning
      // through the index would keep the last. The pointers stay valid because the saved rows do
      // not change while the map lives.
      projects.emplace(DeletionRowText(p, "project_id"), &p);
    }
  }
  for (const AccountDeletionRow& row : saved->second) {
    const int64_t from = DeletionLocatorInt64(row, "user_id");
    if (!memberTransferDeparting(inventory, from)) continue;
    // A project row stands for its own project. A thread whose project was not saved also falls
    // back to itself, so the recipient rule still has a row to match.
    const AccountDeletionRow* project = &row;
    if (!DeletionRowText(row, "thread_id").empty()) {
      auto found = projects.find(DeletionRowText(row, "project_id"));
      if (found != projects.end()) project = found->second;
    }
    const int64_t to = memberTransferRecipientFor(inventory, row, *project);
    // Without a recipient the row keeps its user and gets no audit record, as p-own does in the
    // seed.
    if (to <= 0) continue;
    // The time is parsed before the update, so a row whose saved creation time cannot be read is
    // refused while it is still unchanged.
    Result<Time> created = Time::ParseRFC3339(DeletionRowText(row, "created_at"));
    if (!created) return Fail(ErrAccountDeletionScopeChanged);
    AccountDeletionHandoffPO handoff;
    handoff.OperationID = std::string(operationID);
    handoff.SourceCommandID = std::string(sourceCommandID);
    handoff.Action = std::string(kAccountDeletionHandoffTransfer);
    handoff.ResourceType = std::string(resourceType);
    handoff.ResourceID = DeletionRowText(row, key);
    handoff.ResourceCreatedAt = *created;
    // The workspace is derived from the project row, not from the thread. t-foreign is therefore
    // recorded under w-foreign, although no inventoried workspace matched it.
    handoff.WorkspaceID = accountDeletionHandoffWorkspace(inventory, *project);
    handoff.ProjectID = DeletionRowText(row, "project_id");
    handoff.FromUserID = from;
    handoff.ToUserID = to;
    handoff.BeforeState = memberTransferUserState(from);
    handoff.AfterState = memberTransferUserState(to);
    handoff.CreatedAt = now;
    orm::ColumnMap owner;
    owner.Set("user_id", to);
    // The update comes first, so an audit record is written only for a row that was really
    // changed. A project re-created since the walk fails here with ErrAccountDeletionScopeChanged.
    if (Status st = softDeleteUpdate(db.DB, ctx, table, keys, row, owner); !st) {
      return Fail(st.error());
    }
    if (Status st = log.Record(db, ctx, handoff); !st) return Fail(st.error());
  }
  return Ok();
}

// Step 4: the departing users' memberships of the open workspaces removed.
Status memberTransferRemoveMemberships(const Database& db, const Context& ctx,
                                       std::string_view operationID,
                                       std::string_view sourceCommandID,
                                       const AccountDeletionInventory& inventory, const Time& now,
                                       AccountDeletionHandoffLog& log) {
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    // Members can be unset, and the loop below dereferences it, so this test has to come first.
    if (!memberTransferOpen(w) || !w.Members) continue;
    for (const WorkspaceMemberPO& m : *w.Members) {
      if (!memberTransferDeparting(inventory, m.UserID)) continue;
      // The read and the delete share this condition so that both aim at the same row. Both
      // argument lists must follow its order. A role that differs from the saved one matches
      // nothing, and the read then returns orm::ErrRecordNotFound.
      constexpr std::string_view kMembership =
          "workspace_id = ? AND user_id = ? AND role = ? AND created_at = ?";
      WorkspaceMemberPO stored;
      // The row is read before the delete because the before state needs its stored values. The
      // condition does not compare updated_at, so the saved copy could carry a different one.
      Status st = db.DB.Model<WorkspaceMemberPO>()
                      .Where(std::string(kMembership), m.WorkspaceID, m.UserID, m.Role, m.CreatedAt)
                      .Take(ctx, &stored);
      if (!st) return Fail(st.error());
      Result<int64_t> deleted =
          db.DB.Exec(ctx, "DELETE FROM workspace_members WHERE " + std::string(kMembership),
                     m.WorkspaceID, m.UserID, m.Role, m.CreatedAt);
      if (!deleted) return Fail(deleted.error());
      if (*deleted != 1) return Fail(ErrAccountDeletionScopeChanged);
      AccountDeletionHandoffPO handoff;
      handoff.OperationID = std::string(operationID);
      handoff.SourceCommandID = std::string(sourceCommandID);
      handoff.Action = std::string(kAccountDeletionHandoffRemoveMembership);
      handoff.ResourceType = std::string(kAccountDeletionHandoffWorkspaceMember);
      // The member's user id serves as the resource id and the workspace goes in its own field:
      // user 2 of w-member is recorded as "2" with w-member. Project and recipient stay unset and
      // are stored as NULL.
      handoff.ResourceID = std::to_string(m.UserID);
      handoff.ResourceCreatedAt = stored.CreatedAt;
      handoff.WorkspaceID = stored.WorkspaceID;
      handoff.FromUserID = m.UserID;
      handoff.BeforeState = memberTransferMembershipState(stored);
      handoff.AfterState = "{\"exists\":false}";
      handoff.CreatedAt = now;
      if (Status rec = log.Record(db, ctx, handoff); !rec) {
        return Fail(rec.error());
      }
    }
  }
  return Ok();
}

}  // namespace

// Both lookup forms end in the rule that the transfer itself applies, so their answer agrees with
// the user a row is handed to.
int64_t accountDeletionMemberRecipient(const AccountDeletionInventory& inventory,
                                       const AccountDeletionRow& row) {
  return memberTransferRecipientFor(inventory, row, accountDeletionHandoffProject(inventory, row));
}

int64_t accountDeletionMemberRecipientIn(const AccountDeletionInventory& inventory,
                                         const AccountDeletionRow& row,
                                         const AccountDeletionRow& project) {
  return memberTransferRecipientFor(inventory, row, project);
}

// Once a transfer has changed something, the saved inventory is stale, and a second call with it
// ends in ErrAccountDeletionScopeChanged. Take a new inventory before going on. Of two
// simultaneous calls with the same inventory, one commits and the other is refused.
Status TransferAccountDeletionMemberAssets(const Database& db, const Context& ctx,
                                           std::string_view operationID,
                                           std::string_view sourceCommandID,
                                           AccountDeletionInventory inventory) {
  if (Status st = validateAccountDeletionHandoffCommand(operationID, sourceCommandID); !st) {
    return Fail(st.error());
  }
  if (Status st = validateAccountDeletionSoftDelete(operationID, inventory); !st) {
    return Fail(st.error());
  }
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Everything below must go through this handle; a statement sent through db would not be bound
    // to this transaction.
    const Database bound = db.WithTx(tx);
    // The locks come before the new walk. In the other order a writer could change the scope
    // between the comparison and the hand-over.
    if (Status s = LockAccountDeletionSoftDelete(bound, ctx, inventory); !s) return Fail(s.error());
    Result<AccountDeletionInventory> fresh =
        InventoryAccountDeletionInTx(bound, ctx, inventory.Identity);
    if (!fresh) return Fail(fresh.error());
    Result<std::string> want = ScopeVersion(inventory);
    if (!want) return Fail(want.error());
    Result<std::string> got = ScopeVersion(*fresh);
    if (!got) return Fail(got.error());
    // Equal versions mean that the saved inventory still describes the locked scope, which is why
    // the saved one, and not the fresh one, can be passed on below.
    if (*got != *want) return Fail(ErrAccountDeletionScopeChanged);
    if (Status s = TransferAccountDeletionFrozenMembers(bound, ctx, operationID, sourceCommandID,
                                                        inventory);
        !s) {
      return Fail(s.error());
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return Ok();
}

// No transaction is opened here, so the caller must roll back on any error. If a thread fails, for
// example, the projects before it have already been handed over.
Status TransferAccountDeletionFrozenMembers(const Database& db, const Context& ctx,
                                            std::string_view operationID,
                                            std::string_view sourceCommandID,
                                            const AccountDeletionInventory& inventory) {
  if (Status st = verifyAccountDeletionThreadHandoffs(db, ctx, inventory); !st) {
    return Fail(st.error());
  }
  if (Status st = verifyAccountDeletionClosedWorkspaces(db, ctx, inventory); !st) {
    return Fail(st.error());
  }
  if (Status st = memberTransferRecipients(db, ctx, inventory); !st) return Fail(st.error());
  // The time is cut to whole microseconds, the resolution of a PostgreSQL timestamp, so the stored
  // value equals the one held here. A clock reading that ends in .123456789 becomes .123456.
  const Time now = Time::FromUnixMicro(db.DB.Now().UnixMicro()).UTC();
  AccountDeletionHandoffLog log{std::string(operationID)};
  if (Status st =
          memberTransferHandOver(db, ctx, operationID, sourceCommandID, inventory, "projects",
                                 "project_id", kAccountDeletionHandoffProject, now, log);
      !st) {
    return Fail(st.error());
  }
  // Thread recipients come from the saved rows, so the project updates above do not affect them.
  // The order of the steps shows in the audit ids: p-member, then t-member and t-foreign, then the
  // membership.
  if (Status st =
          memberTransferHandOver(db, ctx, operationID, sourceCommandID, inventory, "threads",
                                 "thread_id", kAccountDeletionHandoffThread, now, log);
      !st) {
    return Fail(st.error());
  }
  if (Status st = memberTransferRemoveMemberships(db, ctx, operationID, sourceCommandID, inventory,
                                                  now, log);
      !st) {
    return Fail(st.error());
  }
  return Ok();
}

}  // namespace zelnor::database
