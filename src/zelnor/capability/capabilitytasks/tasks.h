// The task start contract and the observation of task-boundary steps.
//
// ValidateStartRequest normalises and checks the arguments of a task start before anything else
// runs; a failure is a ValidationError carrying the number of the failed rule (1 to 16), which
// ValidationDetails turns into the envelope's field and reason. Every task-boundary step of the
// service (validation here, the host's later steps) is recorded by observeTask: one increment of
// the operations counter and one log line. An observation never changes an operation's result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/capability/taskrecords/records.h"
#include "zelnor/obs/metrics.h"

namespace zelnor::capabilitytasks {

// ---- errors

// The request id is already bound to a different start.
extern const Error ErrConflict;
extern const Error ErrProjectBusy;
// A pending action that no longer applies.
extern const Error ErrActionStale;
// Internal to the task service: the producer's result is still settling.
extern const Error errResultPending;

// A failed start rule. Its text is "INVALID_ARGUMENT" and it wraps the capability sentinel
// ErrInvalidArgument.
struct ValidationError {
  uint8_t Rule = 0;  // 1 to 16

  Error AsError() const;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// The project or conversation already has an active task. Text "PROJECT_TASK_BUSY", wraps
// ErrProjectBusy.
struct ProjectBusyError {
  std::string ActiveTaskID;  // empty when the caller may not read that task
  bool ProjectWide = false;  // the active task belongs to another conversation of the project

  Error AsError() const;
  friend bool operator==(const ProjectBusyError&, const ProjectBusyError&) = default;
};

struct ValidationField {
  std::string Field;
  std::string Reason;
  friend bool operator==(const ValidationField&, const ValidationField&) = default;
};

// ---- validation

// Normalises and validates a start; on failure records an observation ("start", "validate",
// "error") and returns the ValidationError. The normalised request is not returned.
Status ValidateStartRequest(const Context& ctx, const StartRequest& request);

// The field and reason of the rule when err is or wraps a ValidationError; two empty strings
// otherwise.
ValidationField ValidationDetails(const Error& err);

// ---- observation

// The service's stored record of one admitted task start, as the observation reads it.
struct Record {
  std::string AuthOrigin;  // "personal_key", "first_party", or "" for an OAuth grant
  std::string GlobalUID;
  std::string KeyID;
  std::string BillingSnapshotJSON;
  std::string ID;  // the task id
  std::string ApplicationID;
  int64_t UserID = 0;
  std::string WorkspaceID;
  std::string WorkspaceNamespace;
  std::string RequestID;  // the client's request id
  std::string GrantID;
  int64_t GrantRevision = 0;
  Time GrantExpiresAt;
  std::string ProjectID;
  std::string ThreadID;  // the conversation
  std::string RootRunID;
  std::string InputHash;
  std::string InputJSON;
  bool Terminal = false;
  std::string ResultJSON;  // the captured result; may carry delivery_status
  Time CreatedAt;

  friend bool operator==(const Record&, const Record&) = default;
};

// ---- metrics and start-up

std::shared_ptr<obs::CounterVec> TaskOperations();
std::shared_ptr<obs::CounterVec> RecoveryScans();
std::shared_ptr<obs::GaugeVec> RecoveryPending();
std::shared_ptr<obs::GaugeVec> RecoveryOldest();
std::shared_ptr<obs::GaugeVec> RecoveryLastScan();

// The package initialiser: registers the five metrics with the default registry, in order (a
// failed registration ends the process), and extracts the origins of the two delivery release
// descriptions.
void Init();

}  // namespace zelnor::capabilitytasks
