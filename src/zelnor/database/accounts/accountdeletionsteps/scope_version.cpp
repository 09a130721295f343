#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version_internal.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kScopeVolatileColumns[] = {
    "status",       "deleted_at",     "is_deleted",         "revoked_at",
    "is_published", "current_run_id", "completed_chat_turn"};

bool scopeIsInventoryUser(const AccountDeletionInventory& inventory, int64_t id) {
  return std::any_of(inventory.Users.begin(), inventory.Users.end(),
                     [&](const AccountDeletionUser& u) { return u.ID == id; });
}

bool scopeIsVolatileColumn(std::string_view column) {
  return std::find(std::begin(kScopeVolatileColumns), std::end(kScopeVolatileColumns), column) !=
         std::end(kScopeVolatileColumns);
}

// Which columns of a row the canonical scope leaves out beside the volatile ones.
struct ScopeRowDrops {
  bool owner = false;     // user_id and main_thread_id of a locator-only project
  bool publicID = false;  // ostrande_workspace_id
};

ScopeRowDrops scopeRowDrops(const AccountDeletionInventory& inventory, std::string_view table,
                            const AccountDeletionRow& row) {
  ScopeRowDrops drops;
  if (table != "projects") return drops;
  drops.owner = DeletionRowFlag(row, "locator_only");
  const std::string publicID = DeletionRowText(row, "ostrande_workspace_id");
  if (publicID.empty()) {
    drops.publicID = true;
  } else {
    // The public id that the legacy id alone leads to may be filled in later: it is not a change.
    AccountDeletionRow legacyOnly;
    if (auto it = row.find("workspace_id"); it != row.end()) legacyOnly.insert(*it);
    drops.publicID = publicID == accountDeletionFrozenProjectCanonicalID(inventory, legacyOnly);
  }
  return drops;
}

bool scopeKeepsColumn(const ScopeRowDrops& drops, std::string_view column) {
  if (scopeIsVolatileColumn(column)) return false;
  if (drops.owner && (column == "user_id" || column == "main_thread_id")) return false;
  return !(drops.publicID && column == "ostrande_workspace_id");
}

AccountDeletionRow scopeCanonicalRow(const AccountDeletionInventory& inventory,
                                     std::string_view table, const AccountDeletionRow& row) {
  const ScopeRowDrops drops = scopeRowDrops(inventory, table, row);
  AccountDeletionRow out;
  for (const auto& [column, value] : row) {
    if (scopeKeepsColumn(drops, column)) out.emplace_hint(out.end(), column, value);
  }
  return out;
}

// Appends the JSON text of scopeCanonicalRow(inventory, table, row), the bytes json::Marshal
// writes for it, without building the copy.
Status appendScopeCanonicalRow(std::string& out, const AccountDeletionInventory& inventory,
                               std::string_view table, const AccountDeletionRow& row) {
  const ScopeRowDrops drops = scopeRowDrops(inventory, table, row);
  const json::WriteOptions options;
  out.push_back('{');
  bool first = true;
  for (const auto& [column, value] : row) {  // std::map: the key order the encoder writes
    if (!scopeKeepsColumn(drops, column)) continue;
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, column, options.escape_html);
    out.push_back(':');
    if (Status st = json::AppendMarshal(out, value, options); !st) return Fail(st.error());
  }
  out.push_back('}');
  return Ok();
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
      DeletionSortRows(out);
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
  // The hash of accountDeletionCanonicalScope's text, which is never built whole: each row is
  // written once, without a canonical copy, the texts sorted (the order DeletionSortRows gives) and
  // hashed where the record writes its rows. scope_version_test.cpp checks the result against the
  // plain encoding.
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
  // Every quote inside a string is escaped, so the rows member is the one place this text occurs.
  constexpr std::string_view kEmptyRows = "\"rows\":{}";
  const size_t at = text->find(kEmptyRows);
  if (at == std::string::npos)
    return Fail(Errorf("account deletion scope version: no rows member"));
  const std::string_view whole = *text;
  // The text is hashed as it is produced: what precedes the rows' opening brace, each table's rows
  // (written once into one buffer a table and sorted as views of it), then the rest.
  Sha256Hasher hash;
  std::string chunk;  // small pieces gathered so the hasher is fed in blocks
  auto feed = [&](std::string_view piece) {
    chunk += piece;
    if (chunk.size() >= 1 << 16) {
      hash.Update(chunk);
      chunk.clear();
    }
  };
  feed(whole.substr(0, at + kEmptyRows.size() - 1));
  std::string buffer;
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<std::string_view> texts;
  bool firstTable = true;
  for (const auto& [table, saved] : *inventory.Rows) {
    buffer.clear();
    spans.clear();
    spans.reserve(saved.size());
    for (const AccountDeletionRow& row : saved) {
      const size_t start = buffer.size();
      if (Status st = appendScopeCanonicalRow(buffer, inventory, table, row); !st) {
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
    if (!firstTable) feed(",");
    firstTable = false;
    feed(*key);
    feed(":[");
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) feed(",");
      feed(texts[i]);
    }
    feed("]");
  }
  feed(whole.substr(at + kEmptyRows.size() - 1));
  hash.Update(chunk);
  return HexEncode(hash.Digest());
}

Result<std::string> ClosureScopeVersion(const AccountDeletionInventory& inventory) {
  Result<std::string> version = ScopeVersion(inventory);
  if (!version) return Fail(version.error());
  return std::string(kAccountClosureProfileVersion) + ":" + *version;
}

}  // namespace zelnor::database
