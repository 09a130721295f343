/*
 * Turns a saved inventory's execution rows into current ones and refuses when a row no longer
 * describes the same execution. RefreshAccountDeletionExecutions copies the inventory and goes
 * through a fixed table list. For each table, executionRefreshTable collects the saved ids, has
 * executionRefreshLive read the matching rows into a map by id, and compares each saved row with
 * its live one before taking the live one over. The first error ends the whole refresh, so a
 * partly refreshed copy is not returned.
 */
#include "zelnor/database/accounts/accountdeletionsteps/execution_refresh.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/database/accounts/accountdeletionsteps/member_transfer.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader_internal.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {

namespace {

// Each column list has to name the id column, created_at, project_id and thread_id, because the
// comparison below reads them from the live row. A table saved with user_id needs that column here
// too.
struct ExecutionRefreshTable {
  std::string_view table;
  std::string_view id;
  std::string_view columns;
};

// The execution tables in refresh order, with the columns the inventory keeps.
constexpr ExecutionRefreshTable kExecutionRefreshTables[] = {
    {"threads", "thread_id",
     "thread_id, project_id, user_id, current_chat_turn, completed_chat_turn, created_at"},
    {"agent_platform_runs", "run_id",
     "run_id, project_id, thread_id, task_id, run_scope, platform_conversation_id, "
     "platform_session_id, status, created_at"},
    {"agent_platform_tasks", "task_id",
     "task_id, project_id, thread_id, user_id, root_run_id, current_run_id, status, created_at"},
    {"workflow_runs", "workflow_run_id",
     "workflow_run_id, project_id, thread_id, user_id, execution_backend, temporal_workflow_id, "
     "temporal_run_id, status, created_at"},
};

// The live rows of ids by id: one statement, the ids as one parameter.
Result<std::map<std::string, AccountDeletionRow>> executionRefreshLive(
    const Database& db, const Context& ctx, const ExecutionRefreshTable& t,
    const std::vector<std::string>& ids) {
  std::map<std::string, AccountDeletionRow> live;
  // With no ids there is nothing to look up, so no statement is sent.
  if (ids.empty()) return live;
  Result<orm::ResultSet> rs = db.DB.Table(std::string(t.table))
                                  .Select(std::string(t.columns))
                                  .Where("?", DeletionIn(db.DB, t.id, ids))
                                  .Rows(ctx);
  if (!rs) return Fail(Errorf("refresh %s executions: %w", t.table, rs.error()));
  for (size_t r = 0; r < rs->size(); ++r) {
    AccountDeletionRow row;
    for (size_t c = 0; c < rs->columns().size(); ++c) {
      // Live values go through the inventory's own conversion, so that comparing them as text with
      // saved values compares like with like.
      row[rs->columns()[c]] = deletionInventoryValue(rs->At(r, c));
    }
    // The id is read out first because row is moved into the map on the next line.
    std::string id = DeletionRowText(row, t.id);
    // emplace refuses a key that is already there, so two live rows with one id end the refresh
    // instead of one silently winning. An id with no live row is not noticed here; the caller
    // finds it missing from the map.
    if (!live.emplace(std::move(id), std::move(row)).second) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
  }
  return live;
}

// Tells whether id is one of the users in the saved inventory, the accounts this deletion covers.
bool executionRefreshDeparting(const AccountDeletionInventory& inventory, int64_t id) {
  return std::any_of(inventory.Users.begin(), inventory.Users.end(),
                     [&](const AccountDeletionUser& u) { return u.ID == id; });
}

// The refreshed rows of one table, in saved order.
Result<std::vector<AccountDeletionRow>> executionRefreshTable(
    const Database& db, const Context& ctx, const AccountDeletionInventory& saved,
    const ExecutionRefreshTable& t, const std::vector<AccountDeletionRow>& rows) {
  // ids stays parallel to rows: ids[i] belongs to rows[i], which the second loop relies on to keep
  // the saved order.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  ids.reserve(rows.size());
  for (const AccountDeletionRow& row : rows) {
    std::string id = DeletionRowText(row, t.id);
    // A repeated id would match the same live row twice, so it is refused before the query, as is
    // a row without an id.
    if (id.empty() || !seen.insert(id).second) return Fail(ErrAccountDeletionScopeChanged);
    ids.push_back(std::move(id));
  }
  Result<std::map<std::string, AccountDeletionRow>> live = executionRefreshLive(db, ctx, t, ids);
  if (!live) return Fail(live.error());
  std::vector<AccountDeletionRow> refreshed;
  refreshed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const AccountDeletionRow& old = rows[i];
    auto it = live->find(ids[i]);
    // An id alone does not prove identity, since a row can be deleted and inserted again under it.
    // A thread saved with one created_at and now showing 2024-12-01 counts as a different
    // execution, just like one that is gone.
    if (it == live->end() ||
        DeletionRowText(it->second, "created_at") != DeletionRowText(old, "created_at")) {
      return Fail(
          Errorf("%w: %s execution incarnation changed", ErrAccountDeletionScopeChanged, t.table));
    }
    const AccountDeletionRow& now = it->second;
    if (DeletionRowText(now, "project_id") != DeletionRowText(old, "project_id") ||
        DeletionRowText(now, "thread_id") != DeletionRowText(old, "thread_id")) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
    // Runs are listed without user_id, so a saved row lacking that key skips the owner check.
    if (old.contains("user_id")) {
      const int64_t was = DeletionLocatorInt64(old, "user_id");
      const int64_t is = DeletionLocatorInt64(now, "user_id");
      if (was != is) {
        // The recipient is worked out from the saved row, which still names the owner from before
        // the transfer.
        const int64_t recipient = accountDeletionMemberRecipient(saved, old);
        // All four conditions must hold. If the recipient is 3, a departing user's thread now
        // under user 3 passes, while one under user 4 fails, and so does a task moved to user 3.
        const bool handedOver = t.table == "threads" && executionRefreshDeparting(saved, was) &&
                                recipient > 0 && is == recipient;
        if (!handedOver) return Fail(ErrAccountDeletionScopeChanged);
      }
    }
    refreshed.push_back(now);
  }
  return refreshed;
}

}  // namespace

Result<AccountDeletionInventory> RefreshAccountDeletionExecutions(
    const Database& db, const Context& ctx, const AccountDeletionInventory& saved) {
  AccountDeletionInventory refreshed = saved;
  if (!saved.Rows) return refreshed;
  for (const ExecutionRefreshTable& t : kExecutionRefreshTables) {
    auto it = saved.Rows->find(std::string(t.table));
    // A table absent from the inventory, or present without rows, costs no statement and keeps its
    // entry as copied.
    if (it == saved.Rows->end() || it->second.empty()) continue;
    Result<std::vector<AccountDeletionRow>> rows =
        executionRefreshTable(db, ctx, saved, t, it->second);
    if (!rows) return Fail(rows.error());
    (*refreshed.Rows)[std::string(t.table)] = std::move(*rows);
  }
  return refreshed;
}

}  // namespace zelnor::database
