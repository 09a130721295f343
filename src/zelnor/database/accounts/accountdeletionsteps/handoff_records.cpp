/*
 * Checks, stores and compares the handoff rows of an account deletion, and works out from the
 * inventory which workspace a project or thread row falls under. Both ways of recording a handoff
 * validate it first and then look for rows already stored under the same key. With none they
 * insert, with one equal row they report success, and otherwise they fail with
 * ErrAccountDeletionScopeChanged. One queries on each call, while the log loads its operation's
 * rows once and answers from memory. The inventory functions at the end run no statements and
 * signal "no match" with nullptr or an empty string.
 */
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records.h"

#include <algorithm>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records_internal.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {

namespace {

// Limits are in bytes, as size() counts them, so multi-byte UTF-8 characters use up more than one;
// exactly 255 bytes still passes.
constexpr size_t kHandoffOperationIDMax = 255;
constexpr size_t kHandoffCommandIDMax = 512;

// The rules of the handoff's action; the ids are checked before.
bool handoffFollowsRules(const AccountDeletionHandoffPO& h) {
  if (h.ResourceID.empty() || h.ResourceCreatedAt.IsZero() || h.FromUserID <= 0) return false;
  if (h.Action == kAccountDeletionHandoffTransfer) {
    // The new owner must be a different user: FromUserID 7 with ToUserID 7 is refused, as is a
    // missing or non-positive ToUserID.
    return (h.ResourceType == kAccountDeletionHandoffProject ||
            h.ResourceType == kAccountDeletionHandoffThread) &&
           h.ToUserID.has_value() && *h.ToUserID > 0 && *h.ToUserID != h.FromUserID;
  }
  // Removing a membership has no receiver, so a ToUserID that is set makes the handoff invalid,
  // even if its value is 0.
  if (h.Action == kAccountDeletionHandoffRemoveMembership) {
    return h.ResourceType == kAccountDeletionHandoffWorkspaceMember && !h.ToUserID.has_value() &&
           !h.WorkspaceID.empty();
  }
  // An action other than these two is refused, so a new one needs its own branch here.
  return false;
}

// Deep equality of two parsed values: array order counts, object key order does not.
bool handoffStateValuesEqual(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull:
      return true;
    case json::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case json::Kind::kNumber:
      // Numbers are compared by their text, which avoids rounding large integers but makes 1 and
      // 1.0 differ.
      return a.NumberText() == b.NumberText();
    case json::Kind::kString:
      return a.AsString() == b.AsString();
    case json::Kind::kArray: {
      const std::vector<json::Value>& x = a.Items();
      const std::vector<json::Value>& y = b.Items();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!handoffStateValuesEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Kind::kObject: {
      // With equal sizes and unique keys, finding each key of a in b is enough; b cannot hold an
      // extra one.
      if (a.size() != b.size()) return false;
      for (const json::Member& m : a.Members()) {
        const json::Value* other = b.Find(m.key);
        if (other == nullptr || !handoffStateValuesEqual(m.value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

// Two empty optionals are equal, and an empty one never equals a set one; the values are read only
// when both are set.
bool handoffSameOptional(const auto& a, const auto& b) {
  return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
}

}  // namespace

// Confirms that the table, its mapped columns and the required indexes exist, without reading any
// row.
Status VerifyAccountDeletionHandoffSchema(const Database* db, const Context& ctx) {
  if (db == nullptr || !db->DB.IsOpen()) {
    return Error::New("account deletion database unavailable");
  }
  const orm::Schema& schema = AccountDeletionHandoffPO::OrmSchema();
  if (!schema.error().IsNil()) return Fail(schema.error());
  std::string columns;
  // Columns are named one by one so that the probe fails if a single one is missing; Limit(0)
  // keeps it from returning data.
  for (const orm::FieldDef& f : schema.fields()) {
    if (!columns.empty()) columns += ", ";
    columns += orm::Session::QuoteIdentifier(f.column);
  }
  Result<orm::ResultSet> probe = db->DB.Table(orm::Session::QuoteIdentifier(schema.table()))
                                     .Select(columns)
                                     .Limit(0)
                                     .Rows(ctx);
  if (!probe) return Error::New("account deletion handoff schema unavailable");
  for (std::string_view index : kAccountDeletionHandoffIndexes) {
    Result<bool> found = db->DB.HasIndex(ctx, schema.table(), index);
    // A failed lookup and an absent index give the same error.
    if (!found || !*found) {
      return Errorf("account deletion required index missing: %s", index);
    }
  }
  return Ok();
}

Status validateAccountDeletionHandoffCommand(std::string_view operationID,
                                             std::string_view sourceCommandID) {
  // Trimming serves only to refuse blank ids. Length is measured on the untrimmed text, so an
  // operation ID of 250 letters and 10 spaces counts as 260 and is refused.
  if (TrimSpace(operationID).empty() || operationID.size() > kHandoffOperationIDMax ||
      TrimSpace(sourceCommandID).empty() || sourceCommandID.size() > kHandoffCommandIDMax) {
    return Error::New("account deletion handoff requires operation and source command");
  }
  // Both are stored in the handoff rows: text a column cannot hold is refused here.
  for (std::string_view id : {operationID, sourceCommandID}) {
    if (!StorableText(id)) {
      return Errorf(
          "account deletion operation or command ID holds a NUL byte or is not valid UTF-8");
    }
  }
  return Ok();
}

namespace {

// The checks made before any statement: the ids, then the rules of the action.
Status checkAccountDeletionHandoff(const AccountDeletionHandoffPO& handoff) {
  if (Status st =
          validateAccountDeletionHandoffCommand(handoff.OperationID, handoff.SourceCommandID);
      !st) {
    return Fail(st.error());
  }
  if (!handoffFollowsRules(handoff)) return Fail(ErrAccountDeletionScopeChanged);
  return Ok();
}

// Ok when the rows stored under the handoff's key are one row equal to it (a replay).
bool handoffIsReplay(const std::vector<AccountDeletionHandoffPO>& stored,
                     const AccountDeletionHandoffPO& handoff) {
  // More than one row under the key is ambiguous and never counts as a replay. SourceCommandID is
  // not compared, so an equal handoff sent under another command still does.
  if (stored.size() != 1) return false;
  const AccountDeletionHandoffPO& s = stored[0];
  return s.Action == handoff.Action && s.FromUserID == handoff.FromUserID &&
         handoffSameOptional(s.ToUserID, handoff.ToUserID) &&
         handoffSameOptional(s.ProjectID, handoff.ProjectID) &&
         sameAccountDeletionHandoffState(s.BeforeState, handoff.BeforeState) &&
         sameAccountDeletionHandoffState(s.AfterState, handoff.AfterState);
}

Status insertAccountDeletionHandoff(const Database& db, const Context& ctx,
                                    const AccountDeletionHandoffPO& handoff,
                                    AccountDeletionHandoffPO* inserted) {
  *inserted = handoff;
  // The copy drops any ID the caller had set; the caller's handoff stays unchanged.
  inserted->ID = 0;
  return db.DB.Create(ctx, inserted);
}

}  // namespace

Status recordAccountDeletionHandoff(const Database& db, const Context& ctx,
                                    const AccountDeletionHandoffPO& handoff) {
  if (Status st = checkAccountDeletionHandoff(handoff); !st) return Fail(st.error());
  // Two rows are enough to tell none, one and several apart.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<AccountDeletionHandoffPO> stored,
      db.DB.Model<AccountDeletionHandoffPO>()
          .Where("operation_id = ? AND resource_type = ? AND workspace_id = ? AND "
                 "resource_id = ? AND resource_created_at = ?",
                 handoff.OperationID, handoff.ResourceType, handoff.WorkspaceID, handoff.ResourceID,
                 handoff.ResourceCreatedAt)
          .Limit(2)
          .All(ctx));
  if (stored.empty()) {
    AccountDeletionHandoffPO row;
    return insertAccountDeletionHandoff(db, ctx, handoff, &row);
  }
  if (handoffIsReplay(stored, handoff)) return Ok();
  return Fail(ErrAccountDeletionScopeChanged);
}

AccountDeletionHandoffLog::Key AccountDeletionHandoffLog::KeyOf(const AccountDeletionHandoffPO& h) {
  // The column keeps microseconds; the server rounds a finer bound time to the nearest one.
  const int64_t nano = h.ResourceCreatedAt.UnixNano();
  // Halves round away from zero, on both sides of the epoch: 1499 ns gives 1, 1500 gives 2 and
  // -1500 gives -2. Without this, a handoff with a finer time would miss its own stored row.
  const int64_t micro = nano >= 0 ? (nano + 500) / 1000 : -((-nano + 500) / 1000);
  return {h.ResourceType, h.WorkspaceID, h.ResourceID, micro};
}

Status AccountDeletionHandoffLog::Record(const Database& db, const Context& ctx,
                                         const AccountDeletionHandoffPO& handoff) {
  if (Status st = checkAccountDeletionHandoff(handoff); !st) return Fail(st.error());
  // rows_ holds a single operation's rows, so a handoff of another one cannot be judged here.
  if (handoff.OperationID != operationID_) return Fail(ErrAccountDeletionScopeChanged);
  if (!loaded_) {
    ZELNOR_ASSIGN_OR_RETURN(
        std::vector<AccountDeletionHandoffPO> stored,
        db.DB.Model<AccountDeletionHandoffPO>().Where("operation_id = ?", operationID_).All(ctx));
    for (AccountDeletionHandoffPO& row : stored) {
      rows_[KeyOf(row)].push_back(std::move(row));
    }
    // Set only after the query succeeded, so a failed load is tried again on the next call.
    loaded_ = true;
  }
  // A new key gets an empty list, which stays empty if the insert fails, so a later call inserts
  // again.
  std::vector<AccountDeletionHandoffPO>& stored = rows_[KeyOf(handoff)];
  if (stored.empty()) {
    AccountDeletionHandoffPO row;
    if (Status st = insertAccountDeletionHandoff(db, ctx, handoff, &row); !st) {
      return Fail(st.error());
    }
    // Remembering the row lets a repeat in the same run be recognised without a query.
    stored.push_back(std::move(row));
    return Ok();
  }
  if (handoffIsReplay(stored, handoff)) return Ok();
  return Fail(ErrAccountDeletionScopeChanged);
}

// Compares JSON by content, not by text. The last duplicate key wins, so {"a":1,"a":2} equals
// {"a":2}. Text that does not parse equals nothing, not even itself.
bool sameAccountDeletionHandoffState(std::string_view a, std::string_view b) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  options.allow_trailing = true;
  Result<json::Value> x = json::Parse(a, options);
  if (!x) return false;
  Result<json::Value> y = json::Parse(b, options);
  if (!y) return false;
  return handoffStateValuesEqual(*x, *y);
}

AccountDeletionRow accountDeletionHandoffProject(const AccountDeletionInventory& inventory,
                                                 const AccountDeletionRow& row) {
  // A row without a thread_id is taken to be the project already.
  if (DeletionRowText(row, "thread_id").empty()) return row;
  const std::string projectID = DeletionRowText(row, "project_id");
  if (auto it = DeletionListOrEmpty(inventory.Rows).find("projects");
      it != DeletionListOrEmpty(inventory.Rows).end()) {
    for (const AccountDeletionRow& project : it->second) {
      if (DeletionRowText(project, "project_id") == projectID) return project;
    }
  }
  // The thread's project is not in the inventory, so the thread row itself stands in for it.
  return row;
}

// Finds the first thread handoff whose workspace matches the project's scope. The result points
// into the inventory, so it must not be kept longer than that.
const AccountDeletionThreadHandoff* accountDeletionProjectHandoffScope(
    const AccountDeletionInventory& inventory, const AccountDeletionRow& project) {
  const AccountDeletionProjectScope scope = AccountDeletionProjectScopeOf(project);
  // An empty scope would otherwise match a handoff whose own id is empty.
  if (scope.Scope.empty()) return nullptr;
  for (const AccountDeletionThreadHandoff& h : DeletionListOrEmpty(inventory.ThreadHandoffs)) {
    // A public scope is matched against OstrandeWorkspaceID, any other against WorkspaceID.
    if (scope.Public ? h.OstrandeWorkspaceID == scope.Scope : h.WorkspaceID == scope.Scope) {
      return &h;
    }
  }
  return nullptr;
}

// Resolves a thread to its project first, then tries the inventory's workspaces before its thread
// handoffs; the result is empty when neither matches.
std::string accountDeletionHandoffWorkspace(const AccountDeletionInventory& inventory,
                                            const AccountDeletionRow& row) {
  const AccountDeletionRow project = accountDeletionHandoffProject(inventory, row);
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    if (AccountDeletionProjectBelongsToWorkspace(project, w)) return w.WorkspaceID;
  }
  const AccountDeletionThreadHandoff* h = accountDeletionProjectHandoffScope(inventory, project);
  return h == nullptr ? "" : h->WorkspaceID;
}

// The project's own column wins, then a matching workspace, then a thread handoff. Unlike
// accountDeletionHandoffWorkspace, this does not resolve threads, so the caller must pass the
// project row.
std::string accountDeletionFrozenProjectCanonicalID(const AccountDeletionInventory& inventory,
                                                    const AccountDeletionRow& project) {
  std::string own = DeletionRowText(project, "ostrande_workspace_id");
  if (!own.empty()) return own;
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    if (AccountDeletionProjectBelongsToWorkspace(project, w)) return w.OstrandeWorkspaceID;
  }
  const AccountDeletionThreadHandoff* h = accountDeletionProjectHandoffScope(inventory, project);
  return h == nullptr ? "" : h->OstrandeWorkspaceID;
}

}  // namespace zelnor::database
