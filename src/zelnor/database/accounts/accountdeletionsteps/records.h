// The row record of account-deletion handoffs: one row per change that an account deletion makes to
// something that stays with another person (a project or thread handed to a workspace owner, a
// membership removed). The host's migrations create the table and its four indexes; nothing here
// creates or alters it (VerifyAccountDeletionHandoffSchema checks it).
//
// Account-deletion steps. The steps read other families' tables by name through the handle they are
// given and link none of their stores, so the guard library that every writer links stays small.
// The inventory (accountdeletion/records.h) is a stored JSON record: rows are maps of JSON scalars
// (json::Value, integers exact), times of rows UTC text, times of records with their own offset.
// Its workspaces, handoffs, rows and unchecked codes may be absent (null, nullable lists: a closure
// inventory carries none of them) or present and empty (the walk's []/{}), and the scope version
// hashes the difference; DeletionListOrEmpty reads them, DeletionListToFill writes them. Every
// table is read by DeletionInventoryRows (reader.h): table and columns checked, a key found in the
// catalogue (PostgreSQL) or the pragmas (SQLite), keyset pages of 500 on the caller's transaction;
// gaps become unchecked codes, never errors. A selection's id lists are one parameter (DeletionIn:
// = ANY(?), SQLite json_each), since every page repeats them. Closed workspaces and thread handoffs
// read only, one statement a list, and take no lock. bench/deletion_reader_bench reads 10^5
// selected threads rows (201 pages) against raw libpq, selected by owner and by all 10^5 ids, and
// prints what the id array repeated in every page costs. The scope version (scope_version.h) is
// SHA-256 of json::Marshal of a canonical copy of the inventory (volatile columns dropped, rows
// sorted, members reduced): applied markers are keyed by it, so scope_version_test.cpp pins the
// bytes with golden vectors and the canonical text written out; a change there is a change of
// stored keys. ScopeVersion and ClosureScopeVersion are free functions (the inventory record lives
// in accountdeletion, below the steps). Frozen-scope steps (soft_delete.h) lock in one order:
// exclusive fence keys ascending, then on PostgreSQL users, workspaces, members per workspace,
// projects, threads, personal keys, shares, templates, workflow apps, ascending, one statement a
// kind; SQLite takes none. The locator binds saved values as they were saved plus created_at
// (the row's incarnation). account_deletion_handoffs is the host's table (handoff_testing.h creates
// it with its four indexes for tests); recordAccountDeletionHandoff looks up the handoff key (LIMIT
// 2) and compares states by sameAccountDeletionHandoffState. The closure (closure.h) installs
// fences, locks users FOR UPDATE, revokes keys, fills delete_at and stores its receipt in one
// transaction, and publishes to the fence cache after the commit. It takes the users rows after its
// fence keys, as WithPersonalKeyOwnerLock does (shared keys of the person, then the users rows):
// racing the two, the key writer commits before the closure or is refused with ErrAccountDeleting,
// never a deadlock (closure_test.cpp forces both orders). The inventory walk (inventory.h:
// InventoryAccountDeletion in a transaction of its own, InventoryAccountDeletionInTx on a caller's)
// reads every table through the reader, each selection one OR of conditions whose id lists are
// arrays (DeletionIn), takes no lock and writes nothing; rows are sorted by their JSON text and
// codes sorted and distinct, so the same state gives the same bytes
// (tests/golden/account_deletion_inventory.json, rewritten with ZELNOR_UPDATE_GOLDEN=1). Its apps
// step (publications.h) selects app ids with one statement, "id IN (" + a UNION of fixed subqueries
// + ")" with every value bound, after checking four indexes by name on PostgreSQL; three of them
// are ours, kAccountDeletionAppIndexesSQL, a script the host's migration runs (tests run it too).
// verifyAccountDeletionPublicationsMode reads templates, apps and app versions one statement each
// and re-withdraws in repair mode (COALESCE(deleted_at, ?)). FenceAccountDeletion (fences.h) takes
// the closure's order: fence keys (exclusive, by InstallAccountDeletionFences), then the users rows
// FOR UPDATE, then the walk again and the scope versions compared; the cache learns the keys after
// the commit. fences_test.cpp forces both orders against a key insert under the owner lock and runs
// the harness's writers around repeated inventories and fences (the scope-changing writers held at
// a gate from the second fence on, so one fence commits). The tests' copies of the tables other
// stores own are walk_tables_testing.h and walk_testing.h.
//
// The family's atomicity sweep is the deletion campaign (soft_delete_campaign_test.cpp,
// DeletionCampaignTest.AtomicitySweep): each of the eight steps (the walk, the fence, the
// standalone transfer, the revocation, the apply, the repair, a closure, the backfill) failed at
// every statement and its backend ended at every statement, each time leaving every table as it
// was, then resumed to the applied deletion. RecoverAccountClosure is the closure's transaction.
//
// Lock order: the account-deletion fence keys first, exclusive, ascending (every step that writes:
// FenceAccountDeletion and the closure through InstallAccountDeletionFences, the frozen-scope steps
// through LockAccountDeletionSoftDelete); then row locks, on PostgreSQL FOR UPDATE: users, then
// workspaces, members per workspace, projects, threads, personal keys, shares, templates, workflow
// apps, each kind ascending, one statement a kind. The walk, the refresh, the closed-workspace and
// thread-handoff reads lock nothing. Guarded writers of other families take the same keys shared
// before any row lock (accounts/accountdeletion's guard.h), so a write of the scope waits for the
// step or the step for it, never both; accounts/accountdeletion's lock-order sweep runs the fence
// against the guarded writers, and sweeps_test.cpp's runs the frozen-scope steps (apply, repair,
// transfer, backfill, the fence again) against each other and against guarded writers of the
// scope's other people on sixteen connections.
// An operation id or command id with a NUL byte or invalid UTF-8 (they are stored in fence, receipt
// and handoff rows) is refused by the steps' validation before any statement: the TextSweep.
// sweep plan: exempt RecoverAccountClosure, turns a saved deletion into a closure (one
// transaction), no poll or scan
//
// Benchmarks: bench/deletion_locks_bench, bench/deletion_walk_bench (what they measure and their
// figures: bench/README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

struct AccountDeletionHandoffPO {
  int64_t ID = 0;               // id, bigserial, assigned by the database
  std::string OperationID;      // operation_id, at most 255 bytes
  std::string SourceCommandID;  // source_command_id, at most 512 bytes
  std::string Action;           // "TRANSFER_MANAGEMENT" or "REMOVE_MEMBERSHIP"
  std::string ResourceType;     // "PROJECT", "THREAD" or "WORKSPACE_MEMBER"
  std::string ResourceID;       // project id, thread id, or the member's user id in decimal
  Time ResourceCreatedAt;       // the resource row's creation time: its incarnation
  std::string WorkspaceID;      // legacy workspace id; '' for a transfer that cannot be placed
  std::optional<std::string> ProjectID;  // null for a membership removal
  int64_t FromUserID = 0;
  std::optional<int64_t> ToUserID;  // null for a membership removal
  std::string BeforeState;          // jsonb object
  std::string AfterState;           // jsonb object
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "account_deletion_handoffs"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
