// The internal helpers of handoff_records.h: shared by the family's own sources and tests only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records.h"
#include "zelnor/database/accounts/accountdeletionsteps/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// "account deletion handoff requires operation and source command" when either id is blank once
// trimmed, or the operation id is longer than 255 bytes or the command id longer than 512 bytes
// (lengths of the texts as given). Pure.
Status validateAccountDeletionHandoffCommand(std::string_view operationID,
                                             std::string_view sourceCommandID);

// Inserts the handoff (its ID is ignored), or finds the same handoff already stored under its key
// and writes nothing. A record that breaks the rules of its action, a different stored row or two
// stored rows are ErrAccountDeletionScopeChanged; the rules are checked before any statement.
Status recordAccountDeletionHandoff(const Database& db, const Context& ctx,
                                    const AccountDeletionHandoffPO& handoff);

// True when both texts begin with a JSON value and the two values are equal: members in any
// order, arrays element by element, numbers by their literal text (1 and 1.0 differ). Text after
// the first value is not read. Pure.
bool sameAccountDeletionHandoffState(std::string_view a, std::string_view b);

// The project row of a frozen row: a row without thread_id is itself a project row; a thread row
// gives the first project row (locator_only ones included) with its project_id, else itself.
AccountDeletionRow accountDeletionHandoffProject(const AccountDeletionInventory& inventory,
                                                 const AccountDeletionRow& row);
// The first thread handoff whose legacy id (for a legacy reference) or public id (for a public
// one) is the project's workspace reference; nullptr when none or the reference is empty.
const AccountDeletionThreadHandoff* accountDeletionProjectHandoffScope(
    const AccountDeletionInventory& inventory, const AccountDeletionRow& project);
// The legacy id of the workspace in which the row's project lies: the first inventoried
// workspace it belongs to, else its thread handoff's, else "".
std::string accountDeletionHandoffWorkspace(const AccountDeletionInventory& inventory,
                                            const AccountDeletionRow& row);
// The project's public workspace id: its own when not empty, else that of the first inventoried
// workspace it belongs to (even when empty), else that of its thread handoff, else "".
std::string accountDeletionFrozenProjectCanonicalID(const AccountDeletionInventory& inventory,
                                                    const AccountDeletionRow& project);

}  // namespace zelnor::database
