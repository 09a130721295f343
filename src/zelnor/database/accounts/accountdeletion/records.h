// The row record of account-deletion fences and the deletion inventory: its records, its rows and
// the pure helpers that read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/time.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One installed fence: while a row exists for a key, no guarded write of that key's subject is
// stored. Rows are never updated or deleted. The host's migrations create the table.
struct AccountDeletionFencePO {
  std::string Key;          // the fence key: 64 lower-case hex characters
  std::string OperationID;  // the deletion operation that installed it
  std::string WorkspaceID;  // a workspace fence's workspace id (trimmed); empty for other kinds
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "account_deletion_fences"; }
  static const orm::Schema& OrmSchema();
};

// ---- the inventory: the frozen picture of what one identity owns or touches
//
// The host stores the inventory with its deletion operation and hands it back unchanged to every
// later step, so the JSON keys and the omission rules below are a stored format.

// The profile of an inventory made by the account-deletion walk.
inline constexpr std::string_view kAccountDeletionProfileVersion =
    "zelnor-admin-soft-delete-20261027-v2";

// Who is being deleted.
struct AccountDeletionIdentity {
  std::string GlobalUID;                     // global_uid; never blank
  std::vector<std::string> AliasGlobalUIDs;  // alias_global_uids, left out when empty
  std::vector<int64_t> ProductUserIDs;       // product_user_ids, left out when empty
  std::string ExternalID;                    // external_id, left out when empty

  static const json::Record<AccountDeletionIdentity>& JsonRecord();
  friend bool operator==(const AccountDeletionIdentity&, const AccountDeletionIdentity&) = default;
};

// One local user of the identity (or a handoff's recipient), as read from users.
struct AccountDeletionUser {
  int64_t ID = 0;
  std::string GlobalUID;
  std::string ExternalID;
  Time CreatedAt;  // written with its own offset

  static const json::Record<AccountDeletionUser>& JsonRecord();
  friend bool operator==(const AccountDeletionUser&, const AccountDeletionUser&) = default;
};

// One workspace that the identity's users own or belong to, or a closed workspace in which they
// still hold projects.
struct AccountDeletionWorkspace {
  std::string WorkspaceID;          // the legacy id
  std::string OstrandeWorkspaceID;  // the public id; may be empty
  int64_t OwnerID = 0;
  Time CreatedAt;
  bool Owned = false;  // owned by one of the identity's users
  // Every member row ordered by user id; null when the workspace has none. A closed workspace
  // keeps only the identity's own rows and is always a list.
  std::optional<std::vector<WorkspaceMemberPO>> Members;
  std::string ClosedByOperation;  // closed_by_operation, left out when empty

  static const json::Record<AccountDeletionWorkspace>& JsonRecord();
  friend bool operator==(const AccountDeletionWorkspace&,
                         const AccountDeletionWorkspace&) = default;
};

// The workspace, and its owner, that receives the identity's threads in parent projects that lie
// in no inventoried workspace.
struct AccountDeletionThreadHandoff {
  std::string WorkspaceID;          // the legacy id; never empty
  std::string OstrandeWorkspaceID;  // may be empty
  Time CreatedAt;                   // of the workspaces row; never the zero time
  AccountDeletionUser Owner;        // owner

  static const json::Record<AccountDeletionThreadHandoff>& JsonRecord();
  friend bool operator==(const AccountDeletionThreadHandoff&,
                         const AccountDeletionThreadHandoff&) = default;
};

// One inventoried table row: column name to a JSON scalar (text, integer kept exact, boolean or
// null). Times are UTC text ending in "Z", bytes are text. It reads and writes like a
// std::map<std::string, json::Value> (its JSON form is that map's: an object with sorted keys),
// but holds its columns as one vector of (name, value) pairs sorted by name: a walk holds 10^5
// rows and more, and a row is then one allocation, not a tree node per column. The names are
// views: the rows read from one table view one list of its column names kept for the process's
// life (SharedNames, appendShared), and a name a row gains otherwise is copied into the row's own
// buffer. A column's name is never changed through an iterator: insertions rely on the order.
class AccountDeletionRow {
 public:
  using key_type = std::string;
  using mapped_type = json::Value;
  using value_type = std::pair<std::string_view, json::Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using size_type = size_t;

  AccountDeletionRow() = default;
  // Like a map's: of repeated names the first is kept.
  AccountDeletionRow(std::initializer_list<value_type> columns);
  // The same from a map's pairs (std::pair<const std::string, json::Value>).
  template <class K>
    requires(!std::is_same_v<K, std::string_view> &&
             std::is_constructible_v<std::string_view, const K&>)
  AccountDeletionRow(std::initializer_list<std::pair<K, json::Value>> columns) {
    columns_.reserve(columns.size());
    for (const auto& [name, value] : columns) insert(value_type(name, value));
  }
  // A copy views its own copy of the names the row holds itself.
  AccountDeletionRow(const AccountDeletionRow& other);
  AccountDeletionRow& operator=(const AccountDeletionRow& other);
  AccountDeletionRow(AccountDeletionRow&&) noexcept = default;
  AccountDeletionRow& operator=(AccountDeletionRow&&) noexcept = default;
  ~AccountDeletionRow() = default;

  json::Value& operator[](std::string_view column);
  iterator find(std::string_view column);
  const_iterator find(std::string_view column) const;
  bool contains(std::string_view column) const { return find(column) != end(); }
  size_t count(std::string_view column) const { return contains(column) ? 1 : 0; }
  // Throws std::out_of_range for an absent column, as a map's at does.
  json::Value& at(std::string_view column);
  const json::Value& at(std::string_view column) const;

  // Adds the column unless it is there; the iterator is the column's either way.
  std::pair<iterator, bool> insert(value_type column);
  std::pair<iterator, bool> emplace(std::string_view column, json::Value value) {
    return insert(value_type(column, std::move(value)));
  }
  // insert with a position hint: a column added after the last one is appended.
  iterator emplace_hint(const_iterator hint, std::string_view column, json::Value value);
  // The list equal to names, made once and kept for the process's life: the rows of a table
  // name their columns from it without copies (a process reads a few such lists).
  static const std::vector<std::string>& SharedNames(std::span<const std::string> names);
  // Makes an empty row ready for the columns named by names, a SharedNames list in byte order,
  // appended in that order by appendShared: rows so made with every name know that they share
  // their columns' names (SameColumns) until a column is added or removed.
  void startShared(const std::vector<std::string>& names) {
    columns_.clear();
    columns_.reserve(names.size());
    shared_ = &names;
  }
  void appendShared(size_t name, json::Value value) {
    columns_.emplace_back((*shared_)[name], std::move(value));
  }
  // Whether the rows' columns have the same names in the same order; a pointer compare for rows
  // made from one SharedNames list.
  bool SameColumns(const AccountDeletionRow& other) const;
  size_t erase(std::string_view column);
  iterator erase(const_iterator it) {
    shared_ = nullptr;
    return columns_.erase(it);
  }
  void clear() {
    columns_.clear();
    shared_ = nullptr;
  }
  void reserve(size_t n) { columns_.reserve(n); }

  iterator begin() { return columns_.begin(); }
  iterator end() { return columns_.end(); }
  const_iterator begin() const { return columns_.begin(); }
  const_iterator end() const { return columns_.end(); }
  const_iterator cbegin() const { return columns_.cbegin(); }
  const_iterator cend() const { return columns_.cend(); }
  size_t size() const { return columns_.size(); }
  bool empty() const { return columns_.empty(); }

  friend bool operator==(const AccountDeletionRow& a, const AccountDeletionRow& b) {
    return a.columns_ == b.columns_;
  }

 private:
  // The first column whose name is not below column.
  iterator lowerBound(std::string_view column);
  const_iterator lowerBound(std::string_view column) const;
  // A view of a copy of name in own_, which lives as long as the row.
  std::string_view keepName(std::string_view name);

  // The names the row holds itself, one after another; the columns' views into it move with it
  // when it grows.
  std::unique_ptr<std::string> own_;
  // The SharedNames list the columns were appended from (startShared); null once a column is
  // added or removed otherwise.
  const std::vector<std::string>* shared_ = nullptr;
  std::vector<value_type> columns_;  // sorted by name, each name once
};

struct AccountDeletionInventory {
  std::string ProfileVersion;  // profile_version
  AccountDeletionIdentity Identity;
  std::vector<AccountDeletionUser> Users;  // ordered by id; [] when none, never null
  // The lists and the rows map below may be absent (null): a closure inventory carries no
  // workspace, handoff or rows and, with a user, no unchecked list. Every other inventory starts
  // with them present and empty, written [] and {}. Read them with DeletionListOrEmpty.
  std::optional<std::vector<AccountDeletionWorkspace>> Workspaces =
      std::vector<AccountDeletionWorkspace>{};  // ordered by workspace_id
  std::optional<std::vector<AccountDeletionThreadHandoff>> ThreadHandoffs =
      std::vector<AccountDeletionThreadHandoff>{};  // left out when absent or empty
  std::optional<std::map<std::string, std::vector<AccountDeletionRow>>> Rows =
      std::map<std::string, std::vector<AccountDeletionRow>>{};
  std::optional<std::vector<std::string>> Unchecked =
      std::vector<std::string>{};  // codes of facts not established

  static const json::Record<AccountDeletionInventory>& JsonRecord();
};

// An inventory list or map that may be absent, read as empty when it is.
template <class T>
const T& DeletionListOrEmpty(const std::optional<T>& list) {
  static const T& empty = *new T();
  return list ? *list : empty;
}
// The same list for writing: made present (empty) when it was absent.
template <class T>
T& DeletionListToFill(std::optional<T>& list) {
  if (!list) list.emplace();
  return *list;
}

// ---- reading rows

// The text form of a row value: "" for an absent key or null, text as it is, an integer in
// decimal, a boolean as "true" or "false".
std::string DeletionRowText(const AccountDeletionRow& row, std::string_view column);
// The same text without a copy: a view into the row (or a literal), valid while the row's value
// under column is neither changed nor removed.
std::string_view DeletionRowTextView(const AccountDeletionRow& row, std::string_view column);
// The value's text form read as a decimal signed 64-bit integer; 0 when absent, null or not an
// integer; beyond the range, the nearest bound.
int64_t DeletionLocatorInt64(const AccountDeletionRow& row, std::string_view column);
// True when the row holds the boolean true under column.
bool DeletionRowFlag(const AccountDeletionRow& row, std::string_view column);

// The workspace reference of a project row: (true, public id) when ostrande_workspace_id is not
// empty, else (false, workspace_id), which may be empty.
struct AccountDeletionProjectScope {
  bool Public = false;
  std::string Scope;
};
AccountDeletionProjectScope AccountDeletionProjectScopeOf(const AccountDeletionRow& project);
// A project with a public id belongs only through it, one without only through its legacy id; an
// empty reference belongs nowhere.
bool AccountDeletionProjectBelongsToWorkspace(const AccountDeletionRow& project,
                                              const AccountDeletionWorkspace& workspace);
// Orders rows by their JSON text (keys sorted), byte by byte.
void DeletionSortRows(std::vector<AccountDeletionRow>& rows);
// Orders texts byte by byte, as std::sort would; faster where many share long runs of bytes.
void DeletionSortTexts(std::vector<std::string_view>& texts);

}  // namespace zelnor::database

namespace zelnor::json {

// A row's JSON form is the map's it stands for: an object with its keys in byte order; decoding
// keeps the last of repeated keys.
template <>
struct Codec<database::AccountDeletionRow> {
  using Row = database::AccountDeletionRow;
  static Status Encode(std::string& out, const Row& row, const WriteOptions& o);
  // One column's value as Encode writes it.
  static Status AppendValue(std::string& out, const Value& value, const WriteOptions& o);
  static Status Decode(const Value& v, Row& out, DecodeState& st);
  static bool IsEmpty(const Row& row) { return row.empty(); }
  static std::string GoType() { return "map[string]interface {}"; }
  static Value JsonSchema(const SchemaOptions& options);
};

}  // namespace zelnor::json
