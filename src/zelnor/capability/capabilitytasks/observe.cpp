// The observation of task-boundary steps and the task metrics.
#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/json/record.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/capabilitytasks/tasks_internal.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/common/credentialprefix/credentialprefix.h"
#include "zelnor/common/env/env.h"
#include "zelnor/common/logging/logging.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/obs/log.h"

namespace zelnor::capabilitytasks {

namespace {

// These lists are the closed sets of values that may appear as metric labels and log fields. A new
// operation, stage or outcome must be added here as well, or it is recorded as "unknown".
constexpr std::array<std::string_view, 4> kOperations = {"start", "freeze", "result_recovery",
                                                         "delegation_recovery"};
constexpr std::array<std::string_view, 14> kStages = {
    "validate", "authorize",  "lookup",         "plan",   "billing", "admit",  "dispatch",
    "snapshot", "read_graph", "select_outputs", "encode", "persist", "reload", "cancel"};
constexpr std::array<std::string_view, 9> kOutcomes = {"accepted", "uncertain", "replay",
                                                       "frozen",   "unchanged", "success",
                                                       "error",    "pending",   "denied"};
constexpr std::array<std::string_view, 3> kDeliveryStatuses = {"ready", "incomplete",
                                                               "no_final_output"};
// The largest captured result whose delivery status is read.
constexpr size_t kMaxResultBytes = 262144;
constexpr std::string_view kMessage = "[CapabilityTask] operation";

// Returns the value only on an exact, case-sensitive match. This bounds the number of time series
// a metric can grow, whatever the callers pass.
std::string label(std::string_view value, std::span<const std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (a == value) return std::string(value);
  }
  return "unknown";
}

// Reduces an error to one of a fixed set of words, so error text never becomes a label. The tests
// run from top to bottom and the first match wins; an error matching none of them counts as
// "dependency_unavailable".
std::string taskObservationReason(const Error& err) {
  namespace auth = capabilityauth;
  if (!err) return "none";
  if (err.Is(errResultPending)) return "result_pending";
  if (err.Is(context::Canceled)) return "canceled";
  if (err.Is(context::DeadlineExceeded)) return "timeout";
  if (err.Is(auth::ErrUnauthenticated)) return "unauthenticated";
  if (err.Is(auth::ErrPermissionDenied)) return "permission_denied";
  if (err.Is(auth::ErrNotFound)) return "not_found";
  if (err.Is(auth::ErrDisabled)) return "disabled";
  if (err.Is(auth::ErrInvalidArgument)) return "invalid_argument";
  if (err.Is(ErrConflict)) return "conflict";
  if (err.Is(ErrProjectBusy)) return "project_busy";
  return "dependency_unavailable";
}

// Combines what the record stores with the billing kind of the current context. The order decides:
// a kSkelt context gives "skelt_service" even for a "first_party" record, and a kPlom or kConflict
// context gives "personal_key" before the record's other origins are looked at.
std::string authOrigin(const Context& ctx, const Record& record) {
  using common::plombilling::Kind;
  const Kind kind = common::plombilling::Current(ctx).kind();
  const bool personal_key = record.AuthOrigin == "personal_key";
  if ((personal_key && record.ApplicationID == "zelnor-skelt") || kind == Kind::kSkelt) {
    return "skelt_service";
  }
  if (personal_key || kind == Kind::kPlom || kind == Kind::kConflict) return "personal_key";
  if (record.AuthOrigin == "first_party") return "first_party";
  // Reached only when no earlier rule applied, so an application ID alone is enough for "oauth".
  if (!record.ApplicationID.empty()) return "oauth";
  return "unknown";
}

std::string environment() { return common::env::MetricsEnvironment(); }

// 1 to 128 bytes of ASCII letters, digits, "-", "_" and ":", without the personal-key prefix in
// any letter case.
bool safeIdentifier(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (char c : value) {
    // Explicit ASCII ranges keep the result independent of the locale and refuse bytes above 127,
    // spaces and quotes.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  std::string lower(value);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // The prefix is lowered as well, so the comparison holds whatever case the constant is written
  // in.
  std::string prefix(common::credentialprefix::kPersonalKey);
  for (char& c : prefix) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // Searches the whole value, so an identifier with the prefix in the middle is refused too.
  return lower.find(prefix) == std::string::npos;
}

// Reads the single key of a captured result that the log line needs. The optional keeps an absent
// or null status from failing the decoding.
struct deliveryResult {
  std::optional<std::string> DeliveryStatus;
  static const json::Record<deliveryResult>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<deliveryResult>("deliveryResult")
                      .Field("delivery_status", &deliveryResult::DeliveryStatus));
    return r;
  }
};

void observe(const Context& ctx, const Record& record, std::string_view operation_in,
             std::string_view stage_in, std::string_view outcome_in, const Error& err,
             std::chrono::nanoseconds duration) {
  // From here on only the checked copies are used; the raw arguments reach neither the metric nor
  // the log.
  const std::string operation = label(operation_in, kOperations);
  const std::string stage = label(stage_in, kStages);
  std::string outcome = label(outcome_in, kOutcomes);
  // An error overrides the outcome that was passed in: "accepted" with an error becomes "error",
  // or "pending" when the result is still settling.
  if (err) outcome = err.Is(errResultPending) ? "pending" : "error";
  const std::string reason = taskObservationReason(err);
  const std::string origin = authOrigin(ctx, record);
  const std::string env = environment();

  // Has its own try block so that a failing metric does not cost the log line below.
  try {
    // The values are matched to the label names by position, so this order must follow the list in
    // TaskOperations, where outcome fills "result". An empty handle skips the count.
    if (auto c =
            TaskOperations()->WithLabelValues(operation, stage, outcome, reason, origin, env)) {
      c->Inc();
    }
  } catch (...) {
  }

  obs::Fields fields = {
      {"event", "capability_task_operation"},
      {"operation", operation},
      {"stage", stage},
      {"result", outcome},
      {"reason", reason},
      {"auth_origin", origin},
      {"duration_ms", static_cast<int64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(duration).count())},
  };
  // Validation details are added for this one step only, and only when they name a field.
  if (operation == "start" && stage == "validate") {
    if (ValidationField details = ValidationDetails(err); !details.Field.empty()) {
      fields.push_back({"validation_field", details.Field});
      fields.push_back({"validation_reason", details.Reason});
    }
  }
  // Stays null without an error or for another kind of error; the busy fields below depend on it.
  const ProjectBusyError* busy = err ? err.As<ProjectBusyError>() : nullptr;
  if (busy != nullptr)
    fields.push_back({"busy_scope", busy->ProjectWide ? "project" : "conversation"});

  // Drops a value that is not a plain identifier instead of logging it in altered form. Empty
  // values fall out the same way, so unset IDs leave no field.
  auto add = [&](std::string_view key, std::string_view value) {
    if (safeIdentifier(value)) fields.push_back({std::string(key), std::string(value)});
  };
  add("log_id", common::logging::ExtractLoggerFieldString(ctx, "log_id").value_or(""));
  add("task_id", record.ID);
  add("run_id", record.RootRunID);
  add("project_id", record.ProjectID);
  add("thread_id", record.ThreadID);
  add("workspace_id", record.WorkspaceID);
  add("key_id", record.KeyID);
  add("client_request_id", record.RequestID);
  add("active_task_id", busy != nullptr ? busy->ActiveTaskID : "");
  if (record.UserID > 0) fields.push_back({"user_id", record.UserID});

  // The size is checked before parsing, which bounds the work done for a log line; exactly 262144
  // bytes is still read. Because an error has already replaced the outcome, a failed freeze does
  // not get here.
  if (outcome == "frozen" && record.ResultJSON.size() <= kMaxResultBytes) {
    deliveryResult result;
    if (json::Unmarshal(record.ResultJSON, &result).ok()) {
      // A missing status becomes "" and is logged as "unknown", whereas a result that cannot be
      // decoded adds no field at all.
      const std::string status = result.DeliveryStatus.value_or("");
      fields.push_back({"delivery_status", label(status, kDeliveryStatuses)});
    }
  }

  // Warnings are kept for "error" and "uncertain"; "pending" and "unchanged" go to debug, and the
  // remaining outcomes stay at info.
  obs::Level level = obs::Level::kInfo;
  if (outcome == "error" || outcome == "uncertain") level = obs::Level::kWarn;
  if (outcome == "pending" || outcome == "unchanged") level = obs::Level::kDebug;
  // Only these fields: the request's own context fields stay out of the line.
  common::logging::WithContext(Context::Background()).WithFields(fields).Log(level, kMessage);
}

}  // namespace

// Observation must not disturb the task step it describes. Since the function is noexcept, an
// exception that escaped would end the process, so everything thrown by observe is swallowed here.
void observeTask(const Context& ctx, const Record& record, std::string_view operation,
                 std::string_view stage, std::string_view outcome, const Error& err,
                 std::chrono::nanoseconds duration) noexcept {
  try {
    observe(ctx, record, operation, stage, outcome, err, duration);
  } catch (...) {
  }
}

// Built on first use and never destroyed; each call returns another shared_ptr to the same
// counter. Renaming a label or changing the order also affects the WithLabelValues call in
// observe.
std::shared_ptr<obs::CounterVec> TaskOperations() {
  static const auto& m = *new auto(
      obs::NewCounterVec({.name = "videoapigateway_capability_task_operations_total",
                          .help = "Capability task boundary outcomes, not unique task counts."},
                         {"operation", "stage", "result", "reason", "auth_origin", "env"}));
  return m;
}

// Takes its label values in the order operation, result, env, with no stage or reason.
std::shared_ptr<obs::CounterVec> RecoveryScans() {
  static const auto& m =
      *new auto(obs::NewCounterVec({.name = "videoapigateway_capability_recovery_scans_total",
                                    .help = "Bounded capability task recovery page outcomes."},
                                   {"operation", "result", "env"}));
  return m;
}

// This gauge and the two below share the label order operation, env; they have no result label.
std::shared_ptr<obs::GaugeVec> RecoveryPending() {
  static const auto& m = *new auto(obs::NewGaugeVec(
      {.name = "videoapigateway_capability_recovery_page_pending",
       .help = "Unrecovered rows in the latest bounded recovery page; not total backlog."},
      {"operation", "env"}));
  return m;
}

std::shared_ptr<obs::GaugeVec> RecoveryOldest() {
  static const auto& m = *new auto(obs::NewGaugeVec(
      {.name = "videoapigateway_capability_recovery_page_oldest_age_seconds",
       .help = "Age of the oldest unrecovered admission in the latest bounded recovery page; not "
               "total backlog age."},
      {"operation", "env"}));
  return m;
}

std::shared_ptr<obs::GaugeVec> RecoveryLastScan() {
  static const auto& m = *new auto(obs::NewGaugeVec(
      {.name = "videoapigateway_capability_recovery_last_scan_success_timestamp_seconds",
       .help = "Last successful recovery database page read, independent of per-row processing "
               "success."},
      {"operation", "env"}));
  return m;
}

}  // namespace zelnor::capabilitytasks
