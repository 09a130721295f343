// The internal helpers of soft_delete.h: shared by the family's own sources and tests only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The key of the applied marker of an operation on an inventory: the fence key of kind
// "soft-delete-applied" of operation id (untrimmed), NUL, scope version.
Result<std::string> accountDeletionAppliedKey(std::string_view operationID,
                                              const AccountDeletionInventory& inventory);

// The checks of a saved soft-delete inventory, in order: its thread handoffs; operation id and
// profile (ErrAccountDeletionIdentityConflict); users present (same); no unchecked code ("soft
// deletion inventory incomplete: <first code>"); users with id, global uid and creation time
// (ErrAccountDeletionIdentityConflict); workspaces with id, owner and creation time, not both
// owned and closed (ErrAccountDeletionScopeChanged); relevant members with a creation time (same).
// Pure.
Status validateAccountDeletionSoftDelete(std::string_view operationID,
                                         const AccountDeletionInventory& inventory);

// Ok when every fence of the departing users (user, global, external keys) and of the owned
// workspaces (legacy and public ids) exists and belongs to the operation. "permanent deletion
// fences have not been installed" when one is missing; ErrAccountDeletionIdentityConflict wrapped
// as "<sentinel>: fence belongs to another operation". One statement.
Status requireAccountDeletionOperationFences(const Database& db, const Context& ctx,
                                             std::string_view operationID,
                                             const AccountDeletionInventory& inventory);

// The locator's condition alone: "<key> = ? AND ... AND created_at = ?" with the values
// softDeleteQuery binds, or ErrAccountDeletionScopeChanged before any statement. Pure.
Result<orm::Expr> softDeleteCondition(std::span<const std::string> keys,
                                      const AccountDeletionRow& row);
// The query on table that finds the saved row's incarnation: "<key> = ?" per key column, bound to
// the saved value itself, and "created_at = ?" bound to the saved creation time.
// ErrAccountDeletionScopeChanged, before any statement, for a null or empty key value or a
// creation time that is missing, unparseable or zero. Table and key columns come from code.
Result<orm::Query<void>> softDeleteQuery(const orm::Session& tx, std::string_view table,
                                         std::span<const std::string> keys,
                                         const AccountDeletionRow& row);
// The one live row of the saved row's incarnation, every column ("<sentinel>: <table> incarnation
// changed" with ErrAccountDeletionScopeChanged when not exactly one row matches).
Result<AccountDeletionRow> softDeleteRead(const orm::Session& tx, const Context& ctx,
                                          std::string_view table, std::span<const std::string> keys,
                                          const AccountDeletionRow& row);
// Sets exactly the columns of updates (values or SQL expressions) on the saved row's incarnation;
// ErrAccountDeletionScopeChanged unless exactly one row was affected (a row already holding the
// values counts).
Status softDeleteUpdate(const orm::Session& tx, const Context& ctx, std::string_view table,
                        std::span<const std::string> keys, const AccountDeletionRow& row,
                        const orm::ColumnMap& updates);

// A flag of a saved row: numbers are true when not zero, booleans are themselves, anything else
// is true when its text is "true" or "1"; null is false.
bool softDeleteBool(const json::Value& value);

// Whether the deletion closes the project of a saved row (a project that is not closed lies in an
// open workspace and is handed over instead; a locator_only row never closes).
bool accountDeletionClosesProject(const AccountDeletionInventory& inventory,
                                  const AccountDeletionRow& project);

}  // namespace zelnor::database
