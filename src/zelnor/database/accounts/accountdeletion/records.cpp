#include "zelnor/database/accounts/accountdeletion/records.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "zelnor/base/json/record.h"

namespace zelnor::database {

const orm::Schema& AccountDeletionFencePO::OrmSchema() {
  using R = AccountDeletionFencePO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("Key", &R::Key, orm::PrimaryKey, orm::Size(64))
          .Field("OperationID", &R::OperationID, orm::Size(255), orm::NotNull)
          .Field("WorkspaceID", &R::WorkspaceID, orm::Size(255), orm::NotNull, orm::Default("''"),
                 orm::InsertZero, orm::Index("idx_account_deletion_fences_workspace"))
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
          .Build());
  return schema;
}

const json::Record<AccountDeletionIdentity>& AccountDeletionIdentity::JsonRecord() {
  using R = AccountDeletionIdentity;
  static const auto& record =
      *new auto(json::Record<R>("AccountDeletionIdentity")
                    .Field("global_uid", &R::GlobalUID)
                    .Field("alias_global_uids", &R::AliasGlobalUIDs, json::kOmitEmpty)
                    .Field("product_user_ids", &R::ProductUserIDs, json::kOmitEmpty)
                    .Field("external_id", &R::ExternalID, json::kOmitEmpty));
  return record;
}

const json::Record<AccountDeletionUser>& AccountDeletionUser::JsonRecord() {
  using R = AccountDeletionUser;
  static const auto& record = *new auto(json::Record<R>("AccountDeletionUser")
                                            .Field("id", &R::ID)
                                            .Field("global_uid", &R::GlobalUID)
                                            .Field("external_id", &R::ExternalID)
                                            .Field("created_at", &R::CreatedAt));
  return record;
}

const json::Record<AccountDeletionWorkspace>& AccountDeletionWorkspace::JsonRecord() {
  using R = AccountDeletionWorkspace;
  static const auto& record =
      *new auto(json::Record<R>("AccountDeletionWorkspace")
                    .Field("workspace_id", &R::WorkspaceID)
                    .Field("ostrande_workspace_id", &R::OstrandeWorkspaceID)
                    .Field("owner_id", &R::OwnerID)
                    .Field("created_at", &R::CreatedAt)
                    .Field("owned", &R::Owned)
                    .Field("members", &R::Members)
                    .Field("closed_by_operation", &R::ClosedByOperation, json::kOmitEmpty));
  return record;
}

const json::Record<AccountDeletionThreadHandoff>& AccountDeletionThreadHandoff::JsonRecord() {
  using R = AccountDeletionThreadHandoff;
  static const auto& record = *new auto(json::Record<R>("AccountDeletionThreadHandoff")
                                            .Field("workspace_id", &R::WorkspaceID)
                                            .Field("ostrande_workspace_id", &R::OstrandeWorkspaceID)
                                            .Field("created_at", &R::CreatedAt)
                                            .Field("owner", &R::Owner));
  return record;
}

const json::Record<AccountDeletionInventory>& AccountDeletionInventory::JsonRecord() {
  using R = AccountDeletionInventory;
  static const auto& record =
      *new auto(json::Record<R>("AccountDeletionInventory")
                    .Field("profile_version", &R::ProfileVersion)
                    .Field("identity", &R::Identity)
                    .Field("users", &R::Users)
                    .Field("workspaces", &R::Workspaces)
                    .Field("thread_handoffs", &R::ThreadHandoffs, json::kOmitEmpty)
                    .Field("rows", &R::Rows)
                    .Field("unchecked", &R::Unchecked));
  return record;
}

std::string deletionRowText(const AccountDeletionRow& row, std::string_view column) {
  auto it = row.find(std::string(column));
  if (it == row.end()) return "";
  const json::Value& v = it->second;
  switch (v.kind()) {
    case json::Kind::kString:
      return v.AsString();
    case json::Kind::kNumber:
      return std::string(v.NumberText());
    case json::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    default:
      return "";
  }
}

int64_t DeletionLocatorInt64(const AccountDeletionRow& row, std::string_view column) {
  const std::string text = deletionRowText(row, column);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return 0;
  // Accumulate towards the sign's bound so that the most negative value is reachable.
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    if (saturated) continue;
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
        value = std::numeric_limits<int64_t>::min();
        saturated = true;
        continue;
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
        value = std::numeric_limits<int64_t>::max();
        saturated = true;
        continue;
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

bool deletionRowFlag(const AccountDeletionRow& row, std::string_view column) {
  auto it = row.find(std::string(column));
  return it != row.end() && it->second.IsBool() && it->second.AsBool();
}

AccountDeletionProjectScope accountDeletionProjectScope(const AccountDeletionRow& project) {
  std::string publicID = deletionRowText(project, "ostrande_workspace_id");
  if (!publicID.empty()) return {true, std::move(publicID)};
  return {false, deletionRowText(project, "workspace_id")};
}

bool AccountDeletionProjectBelongsToWorkspace(const AccountDeletionRow& project,
                                              const AccountDeletionWorkspace& workspace) {
  const AccountDeletionProjectScope scope = accountDeletionProjectScope(project);
  if (scope.Scope.empty()) return false;
  return scope.Public ? scope.Scope == workspace.OstrandeWorkspaceID
                      : scope.Scope == workspace.WorkspaceID;
}

void deletionSortRows(std::vector<AccountDeletionRow>& rows) {
  std::vector<std::pair<std::string, AccountDeletionRow>> keyed;
  keyed.reserve(rows.size());
  for (AccountDeletionRow& row : rows) {
    Result<std::string> text = json::Marshal(row);
    keyed.emplace_back(text ? std::move(*text) : std::string(), std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  rows.clear();
  for (auto& [text, row] : keyed) rows.push_back(std::move(row));
}

}  // namespace zelnor::database
