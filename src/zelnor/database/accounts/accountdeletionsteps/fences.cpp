/*
 * Installs the fences of an account deletion and proves, before committing them, that the saved
 * inventory still describes the account. fenceSubjects flattens the inventory into lists of ids,
 * and FenceAccountDeletion runs install, ownership check, row locks, second walk and comparison in
 * one transaction, where an error from any step undoes the fences as well. Publishing to the cache
 * follows the commit, so a fence that was rolled back is not announced.
 */
#include "zelnor/database/accounts/accountdeletionsteps/fences.h"

#include <algorithm>
#include <string>
#include <vector>

#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"

namespace zelnor::database {

namespace {

// The four subject lists of the fences of a saved inventory.
struct FenceSubjects {
  std::vector<int64_t> users;
  std::vector<std::string> globals;
  std::vector<std::string> externals;
  std::vector<std::string> workspaces;
};

// Repeated values are kept: identity g1 without aliases and users 1 and 2, both under g1, give g1
// three times in globals.
FenceSubjects fenceSubjects(const AccountDeletionInventory& saved) {
  FenceSubjects s;
  s.globals.push_back(saved.Identity.GlobalUID);
  s.globals.insert(s.globals.end(), saved.Identity.AliasGlobalUIDs.begin(),
                   saved.Identity.AliasGlobalUIDs.end());
  for (const AccountDeletionUser& u : saved.Users) {
    s.users.push_back(u.ID);
    s.globals.push_back(u.GlobalUID);
    if (!u.ExternalID.empty()) s.externals.push_back(u.ExternalID);
  }
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(saved.Workspaces)) {
    // Workspaces the account does not own get no fence, so they stay writable for their owners.
    if (!w.Owned) continue;
    s.workspaces.push_back(w.WorkspaceID);
    // A workspace can be addressed by either id and each has its own fence key, so both are
    // listed.
    if (!w.OstrandeWorkspaceID.empty()) s.workspaces.push_back(w.OstrandeWorkspaceID);
  }
  return s;
}

}  // namespace

Status FenceAccountDeletion(const Database& db, const Context& ctx, std::string_view operationID,
                            const AccountDeletionInventory& saved) {
  if (Status st = validateAccountDeletionSoftDelete(operationID, saved); !st) {
    return Fail(st.error());
  }
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Every step below uses this handle or tx; work done through db itself would fall outside the
    // rollback.
    const Database bound = db.WithTx(tx);
    const FenceSubjects subjects = fenceSubjects(saved);
    if (subjects.users.empty() || saved.ProfileVersion != kAccountDeletionProfileVersion) {
      return Fail(ErrAccountDeletionIdentityConflict);
    }
    if (Status s =
            InstallAccountDeletionFences(bound, ctx, operationID, subjects.users, subjects.globals,
                                         subjects.externals, subjects.workspaces);
        !s) {
      return Fail(s.error());
    }
    // When this fails, whatever the install just added is rolled back too.
    if (Status s = requireAccountDeletionOperationFences(bound, ctx, operationID, saved); !s) {
      return Fail(s.error());
    }
    // Sorted and without repeats, so 2, 1, 2 becomes 1, 2.
    std::vector<int64_t> ids = subjects.users;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // The result is needed just for its locks, which is why the rows are not read.
    Result<orm::ResultSet> locked = tx.Table("users")
                                        .Select("id")
                                        .Where("?", IDIn(tx, "id", ids))
                                        .Order("id")
                                        .ForUpdate()
                                        .Rows(ctx);
    if (!locked) return Fail(locked.error());

    // Starts from the identity and not from the saved user ids, so a user added under the same
    // global id since the save is found.
    Result<AccountDeletionInventory> fresh =
        InventoryAccountDeletionInTx(bound, ctx, saved.Identity);
    if (!fresh) return Fail(fresh.error());
    Result<std::string> want = ScopeVersion(saved);
    if (!want) return Fail(want.error());
    Result<std::string> got = ScopeVersion(*fresh);
    if (!got) return Fail(got.error());
    // Versions are compared instead of whole inventories, so a change outside the scope, such as a
    // run's status, does not block the fence.
    if (*got != *want) return Fail(ErrAccountDeletionScopeChanged);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return PublishAccountDeletionFences(db, ctx, saved);
}

}  // namespace zelnor::database
