/*
 * Carries out the soft deletion of a frozen inventory in one transaction and recognises a repeated
 * call. Input and the guard setting are checked before the transaction opens; inside it the locks
 * come first, then the fence check, then a verification that tells a replay from a first run. A
 * first run confirms that the scope is unchanged, makes the changes, writes the marker and
 * verifies the outcome. An error from any step is returned through the transaction callback, so
 * the steps stand or fall together.
 */
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_apply.h"

#include <string>
#include <vector>

#include "zelnor/database/accounts/accountdeletionsteps/closure.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"
#include "zelnor/database/accounts/accountdeletionsteps/local_access.h"
#include "zelnor/database/accounts/accountdeletionsteps/local_access_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_verify.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {

namespace {

// Steps 8 to 15, on db bound to the apply's transaction, after the replay test found no marker.
Status applySoftDeleteChanges(const Database& db, const Context& ctx, std::string_view operationID,
                              std::string_view sourceCommandID,
                              const AccountDeletionInventory& inventory) {
  // The inventory is taken again under the locks and compared by version, which catches changes
  // made between the saved inventory and this transaction. The fresh copy serves only this
  // comparison; the later steps work from the saved one.
  Result<AccountDeletionInventory> fresh =
      InventoryAccountDeletionInTx(db, ctx, inventory.Identity);
  if (!fresh) return Fail(fresh.error());
  Result<std::string> want = ScopeVersion(inventory);
  if (!want) return Fail(want.error());
  Result<std::string> got = ScopeVersion(*fresh);
  if (!got) return Fail(got.error());
  if (*got != *want) return Fail(ErrAccountDeletionScopeChanged);

  if (Status st =
          TransferAccountDeletionFrozenMembers(db, ctx, operationID, sourceCommandID, inventory);
      !st) {
    return Fail(st.error());
  }
  // Allocated once and never freed, so no destructor runs on it at program exit.
  static const std::vector<std::string>& projectKeys = *new std::vector<std::string>{"project_id"};
  orm::ColumnMap deleted;
  deleted.Set("is_deleted", true);
  const auto& rows = DeletionListOrEmpty(inventory.Rows);
  if (auto projects = rows.find("projects"); projects != rows.end()) {
    for (const AccountDeletionRow& row : projects->second) {
      if (!accountDeletionClosesProject(inventory, row)) continue;
      // The update must hit exactly one row with the saved key and creation time, so a project
      // that was recreated meanwhile fails the whole apply.
      if (Status st = softDeleteUpdate(db.DB, ctx, "projects", projectKeys, row, deleted); !st) {
        return Fail(st.error());
      }
    }
  }
  if (Status st = revokeAccountDeletionFrozenAccess(db, ctx, inventory); !st) {
    return Fail(st.error());
  }

  // PostgreSQL keeps timestamps to the microsecond, so dropping finer digits here lets the stored
  // value equal the one in memory. The same instant is used for the users' deletion times and for
  // the marker.
  const Time applied = Time::FromUnixMicro(db.DB.Now().UnixMicro()).UTC();
  Result<std::vector<AccountDeletionUser>> missing =
      accountDeletionUsersMissingDeleteAt(db, ctx, inventory, applied);
  if (!missing) return Fail(missing.error());
  if (Status st = fillAccountDeletionUserDeleteAt(db, ctx, *missing, applied); !st) {
    return Fail(st.error());
  }
  Result<std::string> key = accountDeletionAppliedKey(operationID, inventory);
  if (!key) return Fail(key.error());
  // Written after the changes and in their transaction, so the marker cannot be committed without
  // them.
  AccountDeletionFencePO marker{*key, std::string(operationID), "", applied};
  if (Status st = db.DB.Create(ctx, &marker); !st) return Fail(st.error());
  // The first run ends with the same check that detects a replay, so its result has to pass the
  // test a repeated call will face.
  return VerifyAccountDeletionSoftDeletedMode(db, ctx, operationID, inventory, false);
}

}  // namespace

// The operation's fences must be installed before this call. Disabled guards are refused because
// the advisory locks hold off only writers that take the same keys.
Status ApplyAccountDeletionSoftDelete(const Database& db, const Context& ctx,
                                      std::string_view operationID,
                                      std::string_view sourceCommandID,
                                      AccountDeletionInventory inventory) {
  if (Status st = validateAccountDeletionHandoffCommand(operationID, sourceCommandID); !st) {
    return Fail(st.error());
  }
  if (Status st = validateAccountDeletionSoftDelete(operationID, inventory); !st) {
    return Fail(st.error());
  }
  if (!db.AccountDeletionGuardsEnabled()) {
    return Fail(Error::New("account deletion guards are disabled"));
  }
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Work inside the callback must go through bound; calls on db would not be tied to this
    // transaction and its locks.
    const Database bound = db.WithTx(tx);
    if (Status s = LockAccountDeletionSoftDelete(bound, ctx, inventory); !s) return Fail(s.error());
    if (Status s = requireAccountDeletionOperationFences(bound, ctx, operationID, inventory); !s) {
      return Fail(s.error());
    }
    // Success means the deletion was already applied, and the call returns without writing. Only
    // ErrAccountDeletionNotApplied leads to a first run; any other error stops here, so changes
    // are not laid over a state that fails verification. Testing after the locks makes a
    // concurrent call for the same scope wait before it decides.
    Status replay = VerifyAccountDeletionSoftDeletedMode(bound, ctx, operationID, inventory, false);
    if (replay) return Ok();
    if (!replay.error().Is(ErrAccountDeletionNotApplied)) return Fail(replay.error());
    return applySoftDeleteChanges(bound, ctx, operationID, sourceCommandID, inventory);
  });
  if (!st) return Fail(st.error());
  return Ok();
}

}  // namespace zelnor::database
