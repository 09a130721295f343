#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kScopeVolatileColumns[] = {
    "status",       "deleted_at",     "is_deleted",         "revoked_at",
    "is_published", "current_run_id", "completed_chat_turn"};

bool scopeIsInventoryUser(const AccountDeletionInventory& inventory, int64_t id) {
  return std::any_of(inventory.Users.begin(), inventory.Users.end(),
                     [&](const AccountDeletionUser& u) { return u.ID == id; });
}

AccountDeletionRow scopeCanonicalRow(const AccountDeletionInventory& inventory,
                                     std::string_view table, const AccountDeletionRow& row) {
  AccountDeletionRow out = row;
  for (std::string_view column : kScopeVolatileColumns) out.erase(std::string(column));
  if (table != "projects") return out;
  if (deletionRowFlag(row, "locator_only")) {
    out.erase("user_id");
    out.erase("main_thread_id");
  }
  const std::string publicID = deletionRowText(row, "ostrande_workspace_id");
  if (publicID.empty()) {
    out.erase("ostrande_workspace_id");
  } else {
    // The public id that the legacy id alone leads to may be filled in later: it is not a change.
    AccountDeletionRow legacyOnly;
    if (auto it = row.find("workspace_id"); it != row.end()) legacyOnly.insert(*it);
    if (publicID == accountDeletionFrozenProjectCanonicalID(inventory, legacyOnly)) {
      out.erase("ostrande_workspace_id");
    }
  }
  return out;
}

}  // namespace

AccountDeletionInventory accountDeletionCanonicalScope(const AccountDeletionInventory& inventory) {
  AccountDeletionInventory canonical;
  canonical.ProfileVersion = inventory.ProfileVersion;
  canonical.Identity = inventory.Identity;
  canonical.Users = inventory.Users;
  canonical.ThreadHandoffs = inventory.ThreadHandoffs;
  canonical.Unchecked = inventory.Unchecked;
  for (const auto& [table, rows] : inventory.Rows) {
    std::vector<AccountDeletionRow>& out = canonical.Rows[table];
    out.reserve(rows.size());
    for (const AccountDeletionRow& row : rows) {
      out.push_back(scopeCanonicalRow(inventory, table, row));
    }
    deletionSortRows(out);
  }
  canonical.Workspaces.reserve(inventory.Workspaces.size());
  for (const AccountDeletionWorkspace& w : inventory.Workspaces) {
    AccountDeletionWorkspace copy = w;
    std::vector<WorkspaceMemberPO> members;
    if (w.Members) {
      for (const WorkspaceMemberPO& m : *w.Members) {
        if (w.Owned || m.UserID == w.OwnerID || scopeIsInventoryUser(inventory, m.UserID)) {
          members.push_back(m);
          members.back().UpdatedAt = Time();
        }
      }
    }
    copy.Members = std::move(members);
    canonical.Workspaces.push_back(std::move(copy));
  }
  return canonical;
}

Result<std::string> ScopeVersion(const AccountDeletionInventory& inventory) {
  Result<std::string> text = json::Marshal(accountDeletionCanonicalScope(inventory));
  if (!text) return Fail(Errorf("account deletion scope version: %w", text.error()));
  return Sha256Hex(*text);
}

Result<std::string> ClosureScopeVersion(const AccountDeletionInventory& inventory) {
  Result<std::string> version = ScopeVersion(inventory);
  if (!version) return Fail(version.error());
  return std::string(kAccountClosureProfileVersion) + ":" + *version;
}

}  // namespace zelnor::database
