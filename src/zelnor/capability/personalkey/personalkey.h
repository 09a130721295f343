// Personal API keys: their format, the errors of the host's personal-key service, and the
// observation of every personal-key operation (two metrics and one log line).
//
// A key is the personal-key prefix and 43 characters of unpadded base64url that decode strictly to
// 32 bytes (47 characters in all). The key store belongs to the host; this package only describes
// its answers and records what happened:
//
//   personalkey::Observation o{.Operation = "authenticate_mcp", .Stage = "validation", ...};
//   personalkey::Observe(ctx, start, o);   // never fails, never throws
//
// Observations never change an operation's result: every failure or exception inside them is
// swallowed (isolate). Label values come from closed lists ("unknown" otherwise); identifiers reach
// the log only through safeID and safeWorkspaceID, which drop anything that contains the key prefix
// or is 64 characters long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/common/credentialprefix/credentialprefix.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/obs/metrics.h"

namespace zelnor::personalkey {

inline constexpr std::string_view kPrefix = common::credentialprefix::kPersonalKey;

// Whether raw is exactly 47 characters: the prefix, then 43 characters of strict unpadded
// base64url decoding to 32 bytes.
bool ValidFormat(std::string_view raw);

// ---- errors of the personal-key service (a check asks whether an error is or wraps one)

extern const Error ErrUnauthorized;  // "invalid personal API key"
extern const Error ErrInvalid;       // "invalid personal API key request"
extern const Error ErrForbidden;     // "personal API key operation forbidden"
extern const Error ErrNotFound;      // "personal API key not found"
extern const Error ErrConflict;      // "request_id already used with different arguments"
extern const Error ErrLimit;         // "active personal API key limit reached"
extern const Error ErrUnavailable;   // "personal API key service unavailable"

// The payload of an error observed at a stage with a reason: its text is the wrapped error's and it
// unwraps to it. FailureReason prefers its reason to every other classification.
struct ObservedError {
  std::string stage;
  std::string reason;
};

// The payload of the error returned when Plom's application lookup fails: text
// "DEPENDENCY_UNAVAILABLE", unwrapping to capabilityauth::ErrUnavailable.
struct PlomPolicyDependencyError {
  std::string reason;
};
Error NewPlomPolicyDependencyError(std::string reason);

// The metric reason of an error: an observed reason; a SQLSTATE class ("db_schema",
// "db_permission", "db_connection", "db_conflict", "db_timeout"); "canceled" or "timeout"; the
// reason of a key-service sentinel; "unavailable" for ErrUnavailable itself; else
// "dependency_failure".
std::string FailureReason(const Error& err);

// ---- observation

// One personal-key operation.
struct Observation {
  std::string Operation;
  std::string Stage;
  std::string Outcome;
  std::string Reason;
  std::string KeyID;
  int64_t UserID = 0;
  std::string RequestID;
  std::string Workspace;          // the selected workspace
  std::string ResolvedWorkspace;  // what the selection resolved to
};

// Records one operation that began at `start` (a real-time instant): one count, one duration and
// one log line "[PersonalKey] operation completed" (info on success, warning otherwise) through the
// process logger, carrying none of the request's own log fields but its "log_id". Never fails.
void Observe(const Context& ctx, std::chrono::system_clock::time_point start,
             const Observation& observation);

// The context with the log fields of a verified key: "auth_origin", "user_id", "key_id" and
// "workspace_id" (the last two through safeID, only when not empty).
Context WithVerifiedIdentity(const Context& ctx, const common::plombilling::Principal& principal,
                             std::string_view workspace);

// The process variable ENV as a label: "dev" when unset or empty; "dev", "beta", "prod" kept; else
// "unknown".
std::string EnvironmentLabel();

// Runs fn and discards any exception raised inside it.
void Isolate(const std::function<void()>& fn) noexcept;

// The closed label vocabularies.
std::span<const std::string_view> Operations();
std::span<const std::string_view> Stages();
std::span<const std::string_view> Outcomes();
std::span<const std::string_view> Reasons();

// The package's collectors, made on first use: zelnor_personal_key_operations_total (env,
// operation, stage, outcome, reason) and zelnor_personal_key_operation_duration_seconds (env,
// operation, outcome).
std::shared_ptr<obs::CounterVec> OperationsTotal();
std::shared_ptr<obs::HistogramVec> OperationDuration();
// Registers the collectors with the default registry; a failing registration is ignored. Called
// once at start-up, after the service configuration is loaded.
void Init();

}  // namespace zelnor::personalkey
