// The fact scope of the native agent protocol: the environment, tenant, user, task, protocol and
// backend lane that every protocol fact of a task is recorded under.
#pragma once

#include <string>

#include "zelnor/base/json/record.h"

namespace zelnor::nativeprotocol {

struct Scope {
  std::string Environment;
  std::string TenantID;
  std::string UserID;
  std::string TaskID;
  std::string Protocol;
  std::string BackendLane;

  static const json::Record<Scope>& JsonRecord();
  friend bool operator==(const Scope&, const Scope&) = default;
};

}  // namespace zelnor::nativeprotocol
