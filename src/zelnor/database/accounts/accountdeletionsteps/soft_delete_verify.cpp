/*
 * Checks that the database still holds the state a soft deletion left behind and, in repair mode,
 * mends what can be mended. Both entry points go through verifySoftDeletedRun, which validates the
 * input, requires the deletion guards and opens a transaction. Verify makes one pass; repair takes
 * the locks, makes a mending pass and then a second pass that changes nothing and judges the
 * result. A pass reads the receipt and the fences first, compares the saved inventory rows with
 * their live rows, then looks for live rows that the inventory does not know. The first mismatch
 * that is not mended ends the run.
 */
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_verify.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"

namespace zelnor::database {

namespace {

const std::vector<AccountDeletionRow>& verifySoftDeletedRows(
    const AccountDeletionInventory& inventory, const std::string& table) {
  // The function returns a reference, so the empty list has to outlive the call. It is allocated
  // once and never destroyed, which keeps it valid during program exit too. Otherwise the
  // reference leads into the inventory, which the caller must keep alive.
  static const std::vector<AccountDeletionRow>& none = *new std::vector<AccountDeletionRow>();
  const auto& rows = DeletionListOrEmpty(inventory.Rows);
  auto it = rows.find(table);
  return it == rows.end() ? none : it->second;
}

// A user is departing when the inventory lists it; the live users table is not asked.
bool verifySoftDeletedDeparting(const AccountDeletionInventory& inventory, int64_t id) {
  return std::any_of(inventory.Users.begin(), inventory.Users.end(),
                     [&](const AccountDeletionUser& u) { return u.ID == id; });
}

// The owner a saved project or thread row must have now: its recipient when it belonged to a
// departing user and one was due, else its saved owner. project is the row's project row.
int64_t verifySoftDeletedOwner(const AccountDeletionInventory& inventory,
                               const AccountDeletionRow& row, const AccountDeletionRow& project) {
  const int64_t saved = DeletionLocatorInt64(row, "user_id");
  // For example, with user 1 departing, a row saved with owner 7 must still have owner 7. A row
  // saved with owner 1 must have owner 8 if 8 is its recipient.
  if (!verifySoftDeletedDeparting(inventory, saved)) return saved;
  const int64_t recipient = accountDeletionMemberRecipientIn(inventory, row, project);
  // Zero or less means that no recipient is due, as for a project that closes with its owner's
  // account, and the departing user stays on the row.
  return recipient > 0 ? recipient : saved;
}

// The comparison is made on the text forms, so the two rows need not hold a value in the same JSON
// type.
bool verifySoftDeletedSameText(const AccountDeletionRow& live, const AccountDeletionRow& saved,
                               std::string_view column) {
  return DeletionRowText(live, column) == DeletionRowText(saved, column);
}

// Postgres keeps timestamps to the microsecond. Cutting the clock value to that precision makes
// the time written equal to the time read back.
Time verifySoftDeletedNow(const Database& db) {
  return Time::FromUnixMicro(db.DB.Now().UnixMicro()).UTC();
}

// The live row of each saved row of table, in the saved order: the saved rows' keys are read in
// one statement (key = ANY(?)) and matched in memory by key and created_at. Every saved row must
// match exactly one live row, as a read of that one row would: a saved row without its key or
// time, or with no or several live rows of its key and time, is the incarnation error. SQLite
// keeps the read of one row by key and time, whose stored times only the server compares.
Result<std::vector<AccountDeletionRow>> verifySoftDeletedLive(
    const orm::Session& tx, const Context& ctx, const std::string& table, const std::string& key,
    const std::vector<AccountDeletionRow>& saved) {
  std::vector<AccountDeletionRow> out;
  out.reserve(saved.size());
  // Any other dialect sends one statement for each saved row and stops at the first that fails.
  if (tx.Dialect() != orm::kPostgres) {
    const std::vector<std::string> keys = {key};
    for (const AccountDeletionRow& row : saved) {
      Result<AccountDeletionRow> live = softDeleteRead(tx, ctx, table, keys, row);
      if (!live) return Fail(live.error());
      out.push_back(std::move(*live));
    }
    return out;
  }
  // Used when a usable key and time do not lead to exactly one live row. A saved row that lacks a
  // usable key or time gets the plain scope error instead.
  const auto changed = [&] {
    return Fail(Errorf("%w: %s incarnation changed", ErrAccountDeletionScopeChanged, table));
  };
  // ids and times run parallel to saved: entry i of both belongs to saved row i. The matching loop
  // below relies on this, so no row may be skipped while they are filled.
  std::vector<std::string> ids;
  std::vector<Time> times;
  ids.reserve(saved.size());
  times.reserve(saved.size());
  for (const AccountDeletionRow& row : saved) {
    auto it = row.find(key);
    std::string id = DeletionRowText(row, key);
    // The three tests cover a missing column, a null and an empty text. None of them can name a
    // live row, so the call fails before it sends a statement.
    if (it == row.end() || it->second.IsNull() || id.empty()) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
    Result<Time> created = Time::ParseRFC3339(DeletionRowText(row, "created_at"));
    // The zero time stands for no time at all and is refused like one that cannot be parsed.
    if (!created || created->IsZero()) return Fail(ErrAccountDeletionScopeChanged);
    ids.push_back(std::move(id));
    times.push_back(*created);
  }
  if (ids.empty()) return out;
  // Selects by key alone and leaves the time to the loop below. Repeated keys are sent once, while
  // ids keeps its repeats, so each saved row still gets its own result.
  Result<orm::ResultSet> rs = tx.Table(table).Where("?", IDIn(tx, key, DistinctIDs(ids))).Rows(ctx);
  if (!rs) return Fail(rs.error());
  // A multimap, because one key can bring back several live rows. A plain map would hide all but
  // one of them, and the count of matches would be wrong.
  std::unordered_multimap<std::string, AccountDeletionRow> live;
  live.reserve(rs->size());
  for (size_t r = 0; r < rs->size(); ++r) {
    AccountDeletionRow row;
    for (size_t c = 0; c < rs->columns().size(); ++c) {
      // Turns each column into the kind of value the inventory holds, so that live and saved rows
      // can be compared by the same helpers.
      row[rs->columns()[c]] = deletionInventoryValue(rs->At(r, c));
    }
    std::string id = DeletionRowText(row, key);
    live.emplace(std::move(id), std::move(row));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const AccountDeletionRow* match = nullptr;
    int matches = 0;
    auto [first, last] = live.equal_range(ids[i]);
    for (auto it = first; it != last; ++it) {
      Result<Time> created = Time::ParseRFC3339(DeletionRowText(it->second, "created_at"));
      // Compares parsed times and not their text, so 22:13:20.5Z and 22:13:20.500Z are the same
      // creation time. A live row without a readable time never matches.
      if (!created || !created->Equal(times[i])) continue;
      match = &it->second;
      ++matches;
    }
    // Zero matches means the row is gone or was created anew under its key. Two or more means the
    // saved row does not say which one it is. Both fail.
    if (matches != 1) return changed();
    // Copied and not moved, since two saved rows with the same key and time would both match this
    // live row.
    out.push_back(*match);
  }
  return out;
}

// Step 4.
Status verifySoftDeletedUsers(const Database& db, const Context& ctx,
                              const AccountDeletionInventory& inventory, const Time& applied,
                              bool repair) {
  // The check is done by listing the users whose delete time is missing; an empty list means that
  // the step holds.
  Result<std::vector<AccountDeletionUser>> missing =
      accountDeletionUsersMissingDeleteAt(db, ctx, inventory, applied);
  if (!missing) return Fail(missing.error());
  if (missing->empty()) return Ok();
  if (!repair) return Fail(ErrAccountDeletionScopeChanged);
  // Fills in the time of the receipt, not the current time, so a mended user looks as it would
  // have after the apply.
  return fillAccountDeletionUserDeleteAt(db, ctx, *missing, applied);
}

// Step 5.
Status verifySoftDeletedWorkspaces(const Database& db, const Context& ctx,
                                   const AccountDeletionInventory& inventory) {
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    // The walk keeps a NULL public id as the empty text, so the column is read the same way.
    Result<orm::ResultSet> row =
        db.DB.Table("workspaces")
            .Select("workspace_id")
            .Where(
                "workspace_id = ? AND owner_id = ? AND COALESCE(ostrande_workspace_id, '') = ? "
                "AND created_at = ?",
                w.WorkspaceID, w.OwnerID, w.OstrandeWorkspaceID, w.CreatedAt)
            .Limit(1)
            .Rows(ctx);
    if (!row) return Fail(row.error());
    // The row must agree in id, owner, public id and creation time. A workspace that changed hands
    // or was created again under its id therefore counts as gone.
    if (row->empty()) return Fail(ErrAccountDeletionScopeChanged);
    // Without a member list there is nothing to compare. This differs from an empty list only in
    // what was saved; the loop would do nothing for that either.
    if (!w.Members) continue;
    // Open means that the workspace goes on without the departing users. In an owned or closed
    // workspace the saved relations have to remain as they were.
    const bool open = !w.Owned && w.ClosedByOperation.empty();
    for (const WorkspaceMemberPO& m : *w.Members) {
      const bool departing = verifySoftDeletedDeparting(inventory, m.UserID);
      // Outside owned workspaces only the departing users and the owner matter. Other members may
      // have joined, left or changed their role since, and that is no mismatch.
      if (!w.Owned && !departing && m.UserID != w.OwnerID) continue;
      // A departing member of an open workspace must be gone. The count ignores role and creation
      // time, so a relation added again later is found as well.
      if (open && departing) {
        Result<int64_t> n = db.DB.Table("workspace_members")
                                .Where("workspace_id = ? AND user_id = ?", w.WorkspaceID, m.UserID)
                                .Count(ctx);
        if (!n) return Fail(n.error());
        if (*n != 0) {
          return Fail(
              Errorf("%w: removed Member relation returned", ErrAccountDeletionScopeChanged));
        }
        continue;
      }
      // The relations that remain must be the saved ones: one row with the same role and the same
      // creation time. In an owned workspace this holds for the departing owner too.
      Result<int64_t> n = db.DB.Table("workspace_members")
                              .Where("workspace_id = ? AND user_id = ?", w.WorkspaceID, m.UserID)
                              .Where("role = ? AND created_at = ?", m.Role, m.CreatedAt)
                              .Count(ctx);
      if (!n) return Fail(n.error());
      if (*n != 1) return Fail(ErrAccountDeletionScopeChanged);
    }
  }
  return Ok();
}

// Step 7.
Status verifySoftDeletedProjects(const Database& db, const Context& ctx,
                                 const AccountDeletionInventory& inventory, bool repair) {
  static const std::vector<std::string>& keys = *new std::vector<std::string>{"project_id"};
  const std::vector<AccountDeletionRow>& savedRows = verifySoftDeletedRows(inventory, "projects");
  Result<std::vector<AccountDeletionRow>> liveRows =
      verifySoftDeletedLive(db.DB, ctx, "projects", "project_id", savedRows);
  if (!liveRows) return Fail(liveRows.error());
  // The live rows come back in the saved order, so one index serves both lists.
  for (size_t i = 0; i < savedRows.size(); ++i) {
    const AccountDeletionRow& saved = savedRows[i];
    const AccountDeletionRow* live = &(*liveRows)[i];
    // The workspace is compared in two ways, by the stored column and by the canonical id worked
    // out from the inventory. This applies to locator_only rows as well.
    if (!verifySoftDeletedSameText(*live, saved, "workspace_id") ||
        accountDeletionFrozenProjectCanonicalID(inventory, *live) !=
            accountDeletionFrozenProjectCanonicalID(inventory, saved)) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
    // For such a row the thread, the owner and the deleted flag are not judged.
    if (DeletionRowFlag(saved, "locator_only")) continue;
    // The saved row is passed twice because a project is its own project row when the recipient is
    // looked up.
    if (!verifySoftDeletedSameText(*live, saved, "main_thread_id") ||
        DeletionLocatorInt64(*live, "user_id") != verifySoftDeletedOwner(inventory, saved, saved)) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
    const bool closes = accountDeletionClosesProject(inventory, saved);
    // The project must be deleted if it was already deleted when saved or if the closing rule
    // applies to it. A saved row without the column counts as not deleted.
    const bool want =
        softDeleteBool(saved.count("is_deleted") ? saved.at("is_deleted") : json::Value::Null()) ||
        closes;
    const auto flag = live->find("is_deleted");
    const bool have = flag != live->end() && softDeleteBool(flag->second);
    if (have == want) continue;
    // Repair sets the flag only where the closing rule demands it. A project that closes but is
    // live gets mended; one that is deleted though it should be live fails in both modes, and so
    // does one that was deleted before, does not close and is live again.
    if (!repair || !closes) return Fail(ErrAccountDeletionScopeChanged);
    orm::ColumnMap deleted;
    deleted.Set("is_deleted", true);
    // The saved row serves as the locator, so the update is tied to the key and creation time that
    // were just checked.
    if (Status st = softDeleteUpdate(db.DB, ctx, "projects", keys, saved, deleted); !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

// Step 8.
Status verifySoftDeletedThreads(const Database& db, const Context& ctx,
                                const AccountDeletionInventory& inventory) {
  // The first saved project row of each project id, found once (accountDeletionHandoffProject).
  std::unordered_map<std::string, const AccountDeletionRow*> projects;
  for (const AccountDeletionRow& p : verifySoftDeletedRows(inventory, "projects")) {
    // emplace leaves an existing entry alone, so the first saved row of a project id wins. The map
    // holds pointers into the inventory, which does not change during the pass.
    projects.emplace(DeletionRowText(p, "project_id"), &p);
  }
  const std::vector<AccountDeletionRow>& savedRows = verifySoftDeletedRows(inventory, "threads");
  Result<std::vector<AccountDeletionRow>> liveRows =
      verifySoftDeletedLive(db.DB, ctx, "threads", "thread_id", savedRows);
  if (!liveRows) return Fail(liveRows.error());
  for (size_t i = 0; i < savedRows.size(); ++i) {
    const AccountDeletionRow& saved = savedRows[i];
    const AccountDeletionRow* live = &(*liveRows)[i];
    // A thread whose project is not among the saved rows is judged by its own row instead.
    const AccountDeletionRow* project = &saved;
    if (!DeletionRowText(saved, "thread_id").empty()) {
      auto found = projects.find(DeletionRowText(saved, "project_id"));
      if (found != projects.end()) project = found->second;
    }
    // There is no repair for threads: a wrong project or owner fails in both modes.
    if (!verifySoftDeletedSameText(*live, saved, "project_id") ||
        DeletionLocatorInt64(*live, "user_id") !=
            verifySoftDeletedOwner(inventory, saved, *project)) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
  }
  return Ok();
}

// Step 9 for one table: keys (revoked_at) or shares (is_deleted).
Status verifySoftDeletedRevoked(const Database& db, const Context& ctx,
                                const AccountDeletionInventory& inventory, const std::string& table,
                                const std::string& key, bool repair) {
  // These columns say whose row it is and what it points to. A change in any of them means the row
  // no longer is what was saved, and marking it revoked would hide that.
  static constexpr std::string_view kIdentifying[] = {"user_id",    "workspace_id", "global_uid",
                                                      "project_id", "thread_id",    "source_type",
                                                      "source_id"};
  const bool share = table == "shares";
  const std::vector<std::string> keys = {key};
  const std::vector<AccountDeletionRow>& savedRows = verifySoftDeletedRows(inventory, table);
  Result<std::vector<AccountDeletionRow>> liveRows =
      verifySoftDeletedLive(db.DB, ctx, table, key, savedRows);
  if (!liveRows) return Fail(liveRows.error());
  for (size_t i = 0; i < savedRows.size(); ++i) {
    const AccountDeletionRow& saved = savedRows[i];
    const AccountDeletionRow* live = &(*liveRows)[i];
    for (std::string_view column : kIdentifying) {
      // Keys and shares do not have the same columns, so a column that the saved row lacks is
      // passed over.
      if (saved.count(std::string(column)) == 0) continue;
      if (!verifySoftDeletedSameText(*live, saved, column)) {
        return Fail(ErrAccountDeletionScopeChanged);
      }
    }
    bool revoked = false;
    if (share) {
      const auto flag = live->find("is_deleted");
      revoked = flag != live->end() && softDeleteBool(flag->second);
    } else {
      // A key counts as revoked as soon as revoked_at has a value. The time itself is not
      // compared, so a key revoked before the deletion passes as well.
      revoked = !DeletionRowText(*live, "revoked_at").empty();
    }
    if (revoked) continue;
    // Every saved key and share has to be revoked; unlike projects, there is no rule that lets
    // some of them stay live.
    if (!repair) return Fail(ErrAccountDeletionScopeChanged);
    orm::ColumnMap mend;
    if (share) {
      mend.Set("is_deleted", true);
    } else {
      // The time written is that of the repair, while users get the time of the receipt.
      mend.Set("revoked_at", verifySoftDeletedNow(db));
    }
    if (Status st = softDeleteUpdate(db.DB, ctx, table, keys, saved, mend); !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

// Step 9, then: the live rows of the walk's own selections, each one statement with bound arrays.
// Rows written after the apply by a writer whose guards were off are not in the inventory, so the
// per-row checks cannot see them: a live key (the departing users' or in an owned workspace), a
// live share (the departing users' or on a closing project) or a live project (the departing
// users' or in an owned workspace). Repair revokes the keys, deletes the shares and closes the
// projects that the closing rule closes; a live project in an open workspace would need a
// hand-over and fails in both modes.
Status verifySoftDeletedLiveRows(const Database& db, const Context& ctx,
                                 const AccountDeletionInventory& inventory, bool repair) {
  std::vector<int64_t> users;
  for (const AccountDeletionUser& u : inventory.Users) users.push_back(u.ID);
  // The two ids are kept in separate lists because the queries below compare them with different
  // columns.
  std::vector<std::string> ownedLegacy;
  std::vector<std::string> ownedPublic;
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    if (!w.Owned) continue;
    ownedLegacy.push_back(w.WorkspaceID);
    // An empty public id is left out. In the list it would match each row whose public id is the
    // empty text, whatever workspace that row belongs to.
    if (!w.OstrandeWorkspaceID.empty()) ownedPublic.push_back(w.OstrandeWorkspaceID);
  }
  std::vector<std::string> closing;
  // The closing projects come from the saved rows, so shares on them are found even when somebody
  // else made the share.
  for (const AccountDeletionRow& project : verifySoftDeletedRows(inventory, "projects")) {
    if (accountDeletionClosesProject(inventory, project)) {
      closing.push_back(DeletionRowText(project, "project_id"));
    }
  }
  // The same error serves all three tables; the table name in the text tells which query found the
  // row.
  auto live = [](std::string_view table) {
    return Errorf("%w: live %s row of a departing user", ErrAccountDeletionScopeChanged,
                  std::string(table).c_str());
  };

  // The workspace_id of a key is matched with the public ids here, whereas the projects query
  // below matches its workspace_id with the legacy ids.
  Result<std::vector<std::string>> keys =
      db.DB.Table("personal_api_keys")
          .Where("(? OR ?) AND revoked_at IS NULL", DeletionIn(db.DB, "user_id", users),
                 DeletionIn(db.DB, "workspace_id", ownedPublic))
          .Order("key_id")
          .Pluck<std::string>(ctx, "key_id");
  if (!keys) return Fail(keys.error());
  if (!keys->empty()) {
    if (!repair) return Fail(live("personal_api_keys"));
    // The condition on revoked_at is repeated, so a key that has been revoked since the select
    // keeps its own time.
    Result<int64_t> n = db.DB.Exec(
        ctx, "UPDATE personal_api_keys SET revoked_at = ? WHERE ? AND revoked_at IS NULL",
        verifySoftDeletedNow(db), DeletionIn(db.DB, "key_id", *keys));
    if (!n) return Fail(n.error());
  }

  // COALESCE counts a NULL flag as not deleted, so such a share is treated as live.
  Result<std::vector<std::string>> shares =
      db.DB.Table("shares")
          .Where("(? OR ?) AND NOT COALESCE(is_deleted, false)",
                 DeletionIn(db.DB, "user_id", users), DeletionIn(db.DB, "project_id", closing))
          .Order("share_id")
          .Pluck<std::string>(ctx, "share_id");
  if (!shares) return Fail(shares.error());
  if (!shares->empty()) {
    if (!repair) return Fail(live("shares"));
    Result<int64_t> n = db.DB.Exec(ctx, "UPDATE shares SET is_deleted = ? WHERE ?", true,
                                   DeletionIn(db.DB, "share_id", *shares));
    if (!n) return Fail(n.error());
  }

  // The two workspace columns can be NULL and are read as optionals.
  std::vector<
      std::tuple<std::string, int64_t, std::optional<std::string>, std::optional<std::string>>>
      projects;
  // The legacy id counts only where the public id is NULL or empty. A project with workspace_id
  // w-own but the public id of some other workspace is not selected by that branch.
  Status st =
      db.DB.Table("projects")
          .Select("project_id, user_id, workspace_id, ostrande_workspace_id")
          .Where(
              "(? OR ((ostrande_workspace_id IS NULL OR ostrande_workspace_id = '') AND "
              "?) OR ?) AND NOT COALESCE(is_deleted, false)",
              DeletionIn(db.DB, "user_id", users), DeletionIn(db.DB, "workspace_id", ownedLegacy),
              DeletionIn(db.DB, "ostrande_workspace_id", ownedPublic))
          .Order("project_id")
          .Scan(ctx, &projects);
  if (!st) return Fail(st.error());
  if (projects.empty()) return Ok();
  if (!repair) return Fail(live("projects"));
  // Collects the ids first and updates afterwards, so no project is closed here unless all the
  // live ones may be.
  std::vector<std::string> closes;
  // Rebuilds the row in the shape the closing rule reads. The owner goes in as text, which the
  // rule accepts, and a NULL id becomes the empty text, meaning no workspace.
  for (const auto& [id, user, workspace, publicID] : projects) {
    AccountDeletionRow row;
    row["project_id"] = json::Value::String(id);
    row["user_id"] = json::Value::String(std::to_string(user));
    row["workspace_id"] = json::Value::String(workspace.value_or(""));
    row["ostrande_workspace_id"] = json::Value::String(publicID.value_or(""));
    // This is the project of a departing user in a workspace that stays open. It needs a new
    // owner, which this step cannot choose.
    if (!accountDeletionClosesProject(inventory, row)) return Fail(live("projects"));
    closes.push_back(id);
  }
  Result<int64_t> n = db.DB.Exec(ctx, "UPDATE projects SET is_deleted = ? WHERE ?", true,
                                 DeletionIn(db.DB, "project_id", closes));
  if (!n) return Fail(n.error());
  return Ok();
}

// The checks and the transaction shared by both entry points.
Status verifySoftDeletedRun(const Database& db, const Context& ctx, std::string_view operationID,
                            const AccountDeletionInventory& inventory, bool repair) {
  // The inventory is validated before a transaction is opened, so bad input costs no statement.
  if (Status st = validateAccountDeletionSoftDelete(operationID, inventory); !st) {
    return Fail(st.error());
  }
  // With the guards off, other writers could bring rows back while or after they are checked, so
  // neither mode runs without them.
  if (!db.AccountDeletionGuardsEnabled()) {
    return Fail(Error::New("account deletion guards are disabled"));
  }
  // One transaction holds the whole run. An error returned from the lambda fails it, so a repair
  // that cannot be completed leaves none of its writes behind.
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Each step below has to use bound. A call through db would run outside this transaction,
    // without its locks and unaffected by its rollback.
    const Database bound = db.WithTx(tx);
    if (!repair)
      return VerifyAccountDeletionSoftDeletedMode(bound, ctx, operationID, inventory, false);
    // The locks come before the first read, so the rows that the repair judges cannot change
    // before it writes them. Verify mode writes nothing and takes none.
    if (Status s = LockAccountDeletionSoftDelete(bound, ctx, inventory); !s) return Fail(s.error());
    if (Status s = VerifyAccountDeletionSoftDeletedMode(bound, ctx, operationID, inventory, true);
        !s) {
      return Fail(s.error());
    }
    // The second pass sees the writes of the first in the same transaction. If something still
    // differs, its error undoes the repair.
    return VerifyAccountDeletionSoftDeletedMode(bound, ctx, operationID, inventory, false);
  });
  if (!st) return Fail(st.error());
  return Ok();
}

}  // namespace

// Runs in verify mode: a mismatch is reported as an error and nothing is written by the checks
// shown here.
Status VerifyAccountDeletionSoftDeleted(const Database& db, const Context& ctx,
                                        std::string_view operationID,
                                        AccountDeletionInventory inventory) {
  return verifySoftDeletedRun(db, ctx, operationID, inventory, false);
}

// Mends and then verifies. Success means that the final pass found the full state, not merely that
// the writes went through. Running it again on a sound state changes none of the rows checked
// here.
Status RepairAccountDeletionSoftDeleted(const Database& db, const Context& ctx,
                                        std::string_view operationID,
                                        AccountDeletionInventory inventory) {
  return verifySoftDeletedRun(db, ctx, operationID, inventory, true);
}

// One pass over all the steps. It does not validate the inventory, test the guards, open a
// transaction or take locks; a caller outside verifySoftDeletedRun has to see to these itself,
// above all before it sets repair.
Status VerifyAccountDeletionSoftDeletedMode(const Database& db, const Context& ctx,
                                            std::string_view operationID,
                                            const AccountDeletionInventory& inventory,
                                            bool repair) {
  // Without the receipt of this operation and scope there is no post state to judge, so the pass
  // ends here. Its creation time becomes the delete time expected of the users.
  Result<AccountDeletionFencePO> marker =
      accountDeletionAppliedReceipt(db, ctx, operationID, inventory);
  if (!marker) return Fail(marker.error());
  const Time applied = marker->CreatedAt;
  // The fences are required in both modes and are not put back by a repair.
  if (Status st = requireAccountDeletionOperationFences(db, ctx, operationID, inventory); !st) {
    return Fail(st.error());
  }
  // From the marker on, only this operation's own post state is judged: a workspace closed or a
  // recipient fenced later belongs to another operation (the apply checked both, under its locks,
  // before it wrote).
  if (Status st = verifySoftDeletedUsers(db, ctx, inventory, applied, repair); !st) {
    return Fail(st.error());
  }
  // The workspace check takes no repair flag, so a missing workspace or a returned member ends a
  // repair as well.
  if (Status st = verifySoftDeletedWorkspaces(db, ctx, inventory); !st) return Fail(st.error());
  if (Status st = verifyAccountDeletionThreadHandoffs(db, ctx, inventory, false); !st) {
    return Fail(st.error());
  }
  // Projects are mended from the saved rows before the search for live rows further down. A saved
  // project that has to close is therefore already closed when that query runs.
  if (Status st = verifySoftDeletedProjects(db, ctx, inventory, repair); !st) {
    return Fail(st.error());
  }
  if (Status st = verifySoftDeletedThreads(db, ctx, inventory); !st) return Fail(st.error());
  if (Status st =
          verifySoftDeletedRevoked(db, ctx, inventory, "personal_api_keys", "key_id", repair);
      !st) {
    return Fail(st.error());
  }
  if (Status st = verifySoftDeletedRevoked(db, ctx, inventory, "shares", "share_id", repair); !st) {
    return Fail(st.error());
  }
  // Runs after the saved rows were handled, so in repair mode what it still finds live is mostly
  // what the inventory does not list. Moved up, it would also pick up saved rows and mend them
  // without comparing their identifying columns first.
  if (Status st = verifySoftDeletedLiveRows(db, ctx, inventory, repair); !st) {
    return Fail(st.error());
  }
  // Publications come last and get the same mode, and their result is the result of the pass.
  return verifyAccountDeletionPublicationsMode(db, ctx, inventory, repair);
}

}  // namespace zelnor::database
