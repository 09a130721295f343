// The tool error envelope that every capability tool returns instead of a result, the sentinels of
// the image contract and its two identifier patterns.
//
// A Failure is written as the single text item of an MCP tool result flagged as an error:
//
//   {"code":"NOT_FOUND","message":"...","retry_action":"none","invocation_id":null,
//    "retry_after_ms":null}
//
// As an error value (AsError) its text is its code alone, and callers find the record again with
// err.As<capabilityimage::Failure>() anywhere in the error tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"

namespace zelnor {
class Regex;
}

namespace zelnor::capabilityimage {

// Retry actions a Failure names.
inline constexpr std::string_view kRetryNone = "none";
inline constexpr std::string_view kRetrySameRequest = "retry_same_request";
inline constexpr std::string_view kRetryRefreshContext = "refresh_context";
inline constexpr std::string_view kRetryReconnect = "reconnect";
inline constexpr std::string_view kRetryContactSupport = "contact_support";

// Codes the tool surface writes.
inline constexpr std::string_view kCodeDependencyUnavailable = "DEPENDENCY_UNAVAILABLE";
inline constexpr std::string_view kCodeUnauthenticated = "UNAUTHENTICATED";
inline constexpr std::string_view kCodeDownloadSubscriptionRequired =
    "DOWNLOAD_SUBSCRIPTION_REQUIRED";
inline constexpr std::string_view kCodePermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kCodeNotFound = "NOT_FOUND";
inline constexpr std::string_view kCodeInvalidArgument = "INVALID_ARGUMENT";
inline constexpr std::string_view kCodeIdempotencyConflict = "IDEMPOTENCY_CONFLICT";
inline constexpr std::string_view kCodeTargetBusy = "TARGET_BUSY";
inline constexpr std::string_view kCodeTargetStale = "TARGET_STALE";
inline constexpr std::string_view kCodeCanvasTimelineBindingRequired =
    "CANVAS_TIMELINE_BINDING_REQUIRED";
inline constexpr std::string_view kCodeResultIntegrityError = "RESULT_INTEGRITY_ERROR";
inline constexpr std::string_view kCodeCapabilityDisabled = "CAPABILITY_DISABLED";
inline constexpr std::string_view kCodeRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kCodeBudgetExceeded = "BUDGET_EXCEEDED";
inline constexpr std::string_view kCodeTargetUnavailable = "TARGET_UNAVAILABLE";
inline constexpr std::string_view kCodeInsufficientCredits = "INSUFFICIENT_CREDITS";
inline constexpr std::string_view kCodeSubmissionUncertain = "SUBMISSION_UNCERTAIN";
inline constexpr std::string_view kCodeExecutionUnavailable = "EXECUTION_UNAVAILABLE";

// The six-key envelope. invocation_id and retry_after_ms are always written (null when absent);
// active_task_id only when present.
struct Failure {
  std::string Code;         // upper-case snake case
  std::string Message;      // user-safe sentence naming the next step
  std::string RetryAction;  // one of the kRetry* values
  std::optional<std::string> InvocationID;
  std::optional<int64_t> RetryAfterMS;
  std::optional<std::string> ActiveTaskID;  // the task that keeps the target busy

  // An error whose text is Code and whose payload is this record.
  Error AsError() const;

  static const json::Record<Failure>& JsonRecord();
  friend bool operator==(const Failure&, const Failure&) = default;
};

// The form the tool surface writes: the six keys, then field, reason and detail, each omitted when
// empty. Readers of the plain Failure ignore the three extra keys.
struct ExtendedFailure {
  Failure Base;
  std::string Field;   // the offending argument
  std::string Reason;  // a machine reason such as "invalid_format"
  std::string Detail;  // a correction hint

  static const json::Record<ExtendedFailure>& JsonRecord();
  friend bool operator==(const ExtendedFailure&, const ExtendedFailure&) = default;
};

// Reads the envelope from a tool result: only a result flagged as an error, with exactly one
// content item, that item text ({"type":"text","text":...}), the text decoding leniently as a
// Failure and a non-empty code. Anything else is an untyped tool failure: nullopt.
std::optional<Failure> ReadFailure(bool is_error, std::span<const json::Value> content);

// Sentinels of the image contract, compared by identity.
extern const Error ErrInvalidArgument;
extern const Error ErrNotFound;
extern const Error ErrConflict;
extern const Error ErrIntegrity;

// Request identifiers: ^[A-Za-z0-9_-]{16,128}$.
const Regex& RequestIDPattern();
// Credit amounts: a decimal without sign, exponent or leading zeros, ^(0|[1-9][0-9]*)(\.[0-9]+)?$.
const Regex& CreditAmountPattern();

}  // namespace zelnor::capabilityimage
