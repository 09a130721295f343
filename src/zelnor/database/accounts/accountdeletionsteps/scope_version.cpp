#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"

#include <algorithm>
#include <string_view>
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
  // Absent lists and rows stay absent (null): a closure inventory hashes them so.
  AccountDeletionInventory canonical;
  canonical.ProfileVersion = inventory.ProfileVersion;
  canonical.Identity = inventory.Identity;
  canonical.Users = inventory.Users;
  canonical.ThreadHandoffs = inventory.ThreadHandoffs;
  canonical.Unchecked = inventory.Unchecked;
  canonical.Rows.reset();
  if (inventory.Rows) {
    canonical.Rows.emplace();
    for (const auto& [table, rows] : *inventory.Rows) {
      std::vector<AccountDeletionRow>& out = (*canonical.Rows)[table];
      out.reserve(rows.size());
      for (const AccountDeletionRow& row : rows) {
        out.push_back(scopeCanonicalRow(inventory, table, row));
      }
      deletionSortRows(out);
    }
  }
  canonical.Workspaces.reset();
  if (!inventory.Workspaces) return canonical;
  canonical.Workspaces.emplace();
  canonical.Workspaces->reserve(inventory.Workspaces->size());
  for (const AccountDeletionWorkspace& w : *inventory.Workspaces) {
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
    canonical.Workspaces->push_back(std::move(copy));
  }
  return canonical;
}

Result<std::string> ScopeVersion(const AccountDeletionInventory& inventory) {
  // The text of accountDeletionCanonicalScope, built without encoding the rows twice: each row is
  // written once, the texts sorted (the order deletionSortRows gives) and spliced in where the
  // record writes its rows. scope_version_test.cpp checks the bytes against the plain encoding.
  AccountDeletionInventory shell = accountDeletionCanonicalScope(AccountDeletionInventory{
      .ProfileVersion = inventory.ProfileVersion,
      .Identity = inventory.Identity,
      .Users = inventory.Users,
      .Workspaces = inventory.Workspaces,
      .ThreadHandoffs = inventory.ThreadHandoffs,
      .Rows = inventory.Rows ? decltype(inventory.Rows)(std::in_place) : std::nullopt,
      .Unchecked = inventory.Unchecked});
  Result<std::string> text = json::Marshal(shell);
  if (!text) return Fail(Errorf("account deletion scope version: %w", text.error()));
  if (!inventory.Rows) return Sha256Hex(*text);  // "rows":null, as written
  // Rows are written into one buffer and sorted as views of it: one allocation per table, not
  // per row.
  std::string rows = "{";
  std::string buffer;
  std::vector<std::string_view> texts;
  for (const auto& [table, saved] : *inventory.Rows) {
    buffer.clear();
    std::vector<std::pair<size_t, size_t>> spans;
    spans.reserve(saved.size());
    for (const AccountDeletionRow& row : saved) {
      const size_t start = buffer.size();
      if (Status st = json::AppendMarshal(buffer, scopeCanonicalRow(inventory, table, row)); !st) {
        return Fail(Errorf("account deletion scope version: %w", st.error()));
      }
      spans.emplace_back(start, buffer.size() - start);
    }
    texts.clear();
    texts.reserve(spans.size());
    for (const auto& [start, size] : spans) texts.emplace_back(buffer.data() + start, size);
    std::sort(texts.begin(), texts.end());
    Result<std::string> key = json::Marshal(table);
    if (!key) return Fail(Errorf("account deletion scope version: %w", key.error()));
    if (rows.size() > 1) rows += ",";
    rows.reserve(rows.size() + key->size() + buffer.size() + texts.size() + 4);
    rows += *key;
    rows += ":[";
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) rows += ",";
      rows += texts[i];
    }
    rows += "]";
  }
  rows += "}";
  // Every quote inside a string is escaped, so the rows member is the one place this text occurs.
  constexpr std::string_view kEmptyRows = "\"rows\":{}";
  const size_t at = text->find(kEmptyRows);
  if (at == std::string::npos) return Fail(Errorf("account deletion scope version: no rows member"));
  text->replace(at + kEmptyRows.size() - 2, 2, rows);
  return Sha256Hex(*text);
}

Result<std::string> ClosureScopeVersion(const AccountDeletionInventory& inventory) {
  Result<std::string> version = ScopeVersion(inventory);
  if (!version) return Fail(version.error());
  return std::string(kAccountClosureProfileVersion) + ":" + *version;
}

}  // namespace zelnor::database
