// The row records of the native protocol's task bindings and of its diagnostics of rejected
// runtime snapshots. The host provisions both tables (and the index on the diagnostics' task_id);
// no code of ours creates them (tests make them from these records).
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// The binding of one task to its runtime conversation: written once, never updated or deleted.
struct AgentPlatformNativeProtocolBindingPO {
  std::string TaskID;
  orm::Json PayloadJSON;  // the binding record as JSON (jsonb: compare canonically, never by bytes)
  Time CreatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformNativeProtocolBindingPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// One distinct rejected runtime snapshot of a task; written once, never updated.
struct AgentPlatformNativeProtocolDiagnosticPO {
  std::string DiagnosticID;  // 64 lower-case hex digits of task, run, parent session and code
  std::string TaskID;
  std::string RunID;
  std::string ParentSessionID;  // the runtime session whose snapshot was rejected
  std::string Code;             // "ap_pause_contract_invalid"
  std::string SnapshotHash;     // 64 lower-case hex digits: SHA-256 of the raw snapshot bytes
  Time CreatedAt;               // the first rejection

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformNativeProtocolDiagnosticPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
