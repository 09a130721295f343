/*
 * Takes away the access that the rows of a saved inventory still give, in one transaction.
 * RevokeAccountDeletionLocalAccess opens the transaction and passes a handle bound to it to
 * revokeAccountDeletionFrozenAccess, which works through four tables with a single reading of the
 * clock and returns at the first error. Keys are read and updated here, while shares, templates
 * and apps go through the shared soft-delete and publication helpers.
 */
#include "zelnor/database/accounts/accountdeletionsteps/local_access.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/database/accounts/accountdeletionsteps/local_access_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"

namespace zelnor::database {

namespace {

// The saved rows of a table, none when the inventory has no such key.
const std::vector<AccountDeletionRow>& localAccessRows(const AccountDeletionInventory& inventory,
                                                       const std::string& table) {
  // Allocated once and never freed, so the reference returned for an absent table stays valid.
  // Otherwise the reference points into the inventory, which must outlive its use.
  static const std::vector<AccountDeletionRow>& none = *new std::vector<AccountDeletionRow>();
  const auto& rows = DeletionListOrEmpty(inventory.Rows);
  auto it = rows.find(table);
  return it == rows.end() ? none : it->second;
}

// The read has to come before the update. An update that matches no row could mean a key already
// revoked, which is fine, or a key that is gone or re-created, which must fail; only the read
// tells these apart.
Status revokeLocalAccessKey(const Database& db, const Context& ctx, const AccountDeletionRow& row,
                            const Time& now) {
  static const std::vector<std::string>& keys = *new std::vector<std::string>{"key_id"};
  Result<AccountDeletionRow> live = softDeleteRead(db.DB, ctx, "personal_api_keys", keys, row);
  if (!live) return Fail(live.error());
  Result<orm::Expr> located = softDeleteCondition(keys, row);
  if (!located) return Fail(located.error());
  Result<int64_t> updated =
      db.DB.Exec(ctx, "UPDATE personal_api_keys SET revoked_at = ? WHERE ? AND revoked_at IS NULL",
                 now, *located);
  if (!updated) return Fail(updated.error());
  return Ok();
}

}  // namespace

Status RevokeAccountDeletionLocalAccess(const Database& db, const Context& ctx,
                                        const AccountDeletionInventory& inventory) {
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status s = revokeAccountDeletionFrozenAccess(db.WithTx(tx), ctx, inventory); !s) {
      return Fail(s.error());
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return Ok();
}

Status revokeAccountDeletionFrozenAccess(const Database& db, const Context& ctx,
                                         const AccountDeletionInventory& inventory) {
  // Cut to whole microseconds, the precision of a PostgreSQL timestamp, so the stored value equals
  // the one sent. Reading the clock once gives the same time to all rows of the call.
  const Time now = Time::FromUnixMicro(db.DB.Now().UnixMicro()).UTC();
  for (const AccountDeletionRow& row : localAccessRows(inventory, "personal_api_keys")) {
    if (Status st = revokeLocalAccessKey(db, ctx, row, now); !st) return Fail(st.error());
  }
  static const std::vector<std::string>& shareKeys = *new std::vector<std::string>{"share_id"};
  orm::ColumnMap deleted;
  deleted.Set("is_deleted", true);
  for (const AccountDeletionRow& row : localAccessRows(inventory, "shares")) {
    if (Status st = softDeleteUpdate(db.DB, ctx, "shares", shareKeys, row, deleted); !st) {
      return Fail(st.error());
    }
  }
  orm::ColumnMap unpublished;
  unpublished.Set("is_published", false);
  for (const AccountDeletionRow& row : localAccessRows(inventory, "templates")) {
    if (Status st = softDeletePublication(db.DB, ctx, "templates", row, now, unpublished); !st) {
      return Fail(st.error());
    }
  }
  // Apps have no extra column to set, so the map is empty and only the withdrawal time is written.
  for (const AccountDeletionRow& row : localAccessRows(inventory, "workflow_apps")) {
    if (Status st = softDeletePublication(db.DB, ctx, "workflow_apps", row, now, {}); !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

}  // namespace zelnor::database
