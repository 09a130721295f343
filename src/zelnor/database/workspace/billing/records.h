// The row records of billing admissions.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One admitted operation billed through Plom, recorded once per (Kind, OperationID). The host
// creates the table; rows are never updated or deleted.
struct PlomBillingAdmissionPO {
  std::string Kind;         // 1 to 64 bytes
  std::string OperationID;  // 1 to 128 bytes
  orm::Bytes Snapshot;      // the billing snapshot as the caller encoded it, 1 to 4,096 bytes
  orm::Bytes Payload;       // the admitted payload, 1 to 1,048,576 bytes
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "plom_billing_admissions"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
