// The row records of the project list's management features: a user's pins and the relations
// between two projects of one workspace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A project pinned by a user. PinnedAt is the time of the first pin, filled by the database's
// default (CURRENT_TIMESTAMP); pinning again keeps it.
struct ProjectUserPinPO {
  int64_t UserID = 0;
  std::string ProjectID;
  Time PinnedAt;

  static constexpr std::string_view TableName() { return "project_user_pins"; }
  static const orm::Schema& OrmSchema();
};

// Two related projects, stored once per unordered pair with the smaller id (byte order) first: the
// check constraint project_relation_order holds project_id_a < project_id_b in byte order (COLLATE
// "C", so it agrees with CanonicalProjectPair under any database collation). CreatedAt is filled
// by the database's default, never by the session.
struct ProjectRelationPO {
  std::string ProjectIDA;
  std::string ProjectIDB;
  int64_t CreatedBy = 0;
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "project_relations"; }
  static const orm::Schema& OrmSchema();
};

// One row of a related-project list: the related project and when the pair was related.
struct RelatedProjectRow {
  ProjectPO Project;
  Time RelatedAt;  // column related_at

  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
