// Handoff records of an account deletion (the table account_deletion_handoffs, records.h): the
// schema check the host runs before relying on the table, the check of the operation and command
// ids that every deletion step carries, the idempotent insert, and the pure helpers that place a
// frozen project or thread row of a saved inventory in its project, workspace and thread handoff.
//
// The insert runs on the handle it is given (callers pass one bound to their transaction, after
// they took the locks of their scope): a lookup of the handoff key (operation, resource type,
// workspace, resource, resource creation time), then the insert. No unique index backs the key, so
// the lookup reads up to two rows and two rows are never a replay.
//
// Our session logs no statement text, so "statement logging off" for these two operations needs
// nothing more: no state, ids or JSON of a handoff reach the log.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

inline constexpr std::string_view kAccountDeletionHandoffTransfer = "TRANSFER_MANAGEMENT";
inline constexpr std::string_view kAccountDeletionHandoffRemoveMembership = "REMOVE_MEMBERSHIP";
inline constexpr std::string_view kAccountDeletionHandoffProject = "PROJECT";
inline constexpr std::string_view kAccountDeletionHandoffThread = "THREAD";
inline constexpr std::string_view kAccountDeletionHandoffWorkspaceMember = "WORKSPACE_MEMBER";

// The indexes the host creates with the table, in the order the check asks for them.
inline constexpr std::string_view kAccountDeletionHandoffIndexes[] = {
    "idx_deletion_handoffs_operation", "idx_deletion_handoffs_from", "idx_deletion_handoffs_to",
    "idx_deletion_handoffs_resource"};

// Ok when the table with every column of the record and the four indexes (by name) exist.
// "account deletion database unavailable" without a session; "account deletion handoff schema
// unavailable" when the LIMIT 0 probe of every column fails; "account deletion required index
// missing: <name>" for the first missing index.
Status VerifyAccountDeletionHandoffSchema(const Database* db, const Context& ctx);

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

// The handoff rows of one operation, read once, for a step that records many handoffs in one
// transaction after its locks: each record is then recordAccountDeletionHandoff's lookup and
// decision against the rows read (and the rows this log inserted) instead of one read per key.
// The server may plan that per-key read on the operation's index when the table's statistics are
// older than the operation's rows (they never see the rows of the running transaction), and then
// every key reads all the rows the operation wrote before it: quadratic in the operation's size.
// The rows are read at the first record; no other writer adds rows of the operation meanwhile,
// since every step of an operation holds its scope's locks.
class AccountDeletionHandoffLog {
 public:
  explicit AccountDeletionHandoffLog(std::string operationID)
      : operationID_(std::move(operationID)) {}
  // As recordAccountDeletionHandoff, for handoffs of this log's operation (another operation's
  // handoff is ErrAccountDeletionScopeChanged, nothing sent).
  Status Record(const Database& db, const Context& ctx, const AccountDeletionHandoffPO& handoff);

 private:
  // Resource type, workspace, resource, creation time in microseconds (as the column keeps it).
  using Key = std::tuple<std::string, std::string, std::string, int64_t>;
  static Key KeyOf(const AccountDeletionHandoffPO& h);

  std::string operationID_;
  bool loaded_ = false;
  std::map<Key, std::vector<AccountDeletionHandoffPO>> rows_;
};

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
