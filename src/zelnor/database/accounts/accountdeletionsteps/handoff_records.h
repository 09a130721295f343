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

}  // namespace zelnor::database
