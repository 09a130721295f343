// The fact scope of the native agent protocol: the environment, tenant, user, task, protocol and
// backend lane that every protocol fact of a task is recorded under.
#pragma once

#include <string>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"

namespace zelnor::nativeprotocol {

struct Scope {
  std::string Environment;  // base URL of the agent runtime the task is bound to
  std::string TenantID;     // the runtime tenant
  std::string UserID;       // the owning user's numeric id in decimal
  std::string TaskID;       // the agent task
  std::string Protocol;     // protocol name of the binding
  std::string BackendLane;  // backend lane of the binding

  static const json::Record<Scope>& JsonRecord();
  friend bool operator==(const Scope&, const Scope&) = default;

  // All six fields follow the identifier rule (canonical.h).
  bool valid() const;
  // The scope key: the digest of this record. ErrInvalid when a field breaks the identifier rule.
  Result<std::string> key() const;
};

}  // namespace zelnor::nativeprotocol
