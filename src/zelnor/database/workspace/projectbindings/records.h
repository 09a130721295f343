// The row record of bindings between projects and projects of the sibling service Skelt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// The relation of a share binding, the one relation the store knows.
inline constexpr std::string_view kSkeltRelationShareProject = "share_project";
// States of a binding.
inline constexpr std::string_view kSkeltBindingPending = "pending";
inline constexpr std::string_view kSkeltBindingActive = "active";
inline constexpr std::string_view kSkeltBindingUnavailable = "unavailable";

// One project bound to one Skelt project under a relation. Soft-deleted through DeletedAt: ordinary
// reads, counts and updates leave deleted rows out.
struct ProjectSkeltProjectBindingPO {
  int64_t ID = 0;
  std::string WorkspaceID;          // legacy workspace id; the store always writes it empty
  std::string OstrandeWorkspaceID;  // public workspace id
  std::string ZelnorProjectID;
  std::string RelationType;
  std::string ClientRequestID;  // the caller's idempotency key of the reservation
  std::string SkeltProjectID;   // empty until activation
  std::string State;            // "pending", "active" or "unavailable"
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return "project_skelt_project_bindings"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
