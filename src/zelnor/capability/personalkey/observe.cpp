// The observation of personal-key operations: two collectors and one log line per operation.
#include <array>
#include <string>
#include <utility>

#include "zelnor/capability/personalkey/personalkey.h"
#include "zelnor/capability/personalkey/personalkey_internal.h"
#include "zelnor/common/logging/logging.h"
#include "zelnor/obs/log.h"

namespace zelnor::personalkey {

namespace {

// Adding an operation takes an entry here; without it, dimension reports the operation as
// "unknown". The array size must match the entries: too few would leave empty views at the end and
// make the empty string an accepted label.
constexpr std::array<std::string_view, 13> kOperations = {
    "issue",
    "replay",
    "get",
    "get_internal",
    "list",
    "revoke",
    "revoke_internal",
    "authenticate",
    "validate_principal",
    "validate_actor",
    "authenticate_http",
    "authenticate_mcp",
    "authenticate_internal",
};

// Stages label the counter and the log line but not the duration histogram.
constexpr std::array<std::string_view, 25> kStages = {
    "validation",       "configuration", "owner_lock",     "receipt_lookup",
    "workspace_access", "active_count",  "entropy",        "insert",
    "commit",           "key_lookup",    "key_state",      "user_lookup",
    "user_state",       "list",          "owner_check",    "revoke",
    "headers",          "query",         "body",           "pagination",
    "principal",        "policy",        "authentication", "workspace_resolve",
    "complete",
};

constexpr std::array<std::string_view, 3> kOutcomes = {"success", "denied", "error"};

// Holds every word that FailureReason produces by itself. A reason attached through observedError
// is free text, so a new one must be added here or it is recorded as "unknown".
constexpr std::array<std::string_view, 33> kReasons = {
    "ok",
    "invalid_request",
    "invalid_key",
    "expired",
    "revoked",
    "identity_mismatch",
    "identity_blocked",
    "forbidden",
    "not_found",
    "request_conflict",
    "active_key_limit",
    "unavailable",
    "db_schema",
    "db_permission",
    "db_connection",
    "db_conflict",
    "db_timeout",
    "dependency_failure",
    "canceled",
    "timeout",
    "malformed_header",
    "query_credential",
    "invalid_workspace",
    "invalid_body",
    "invalid_pagination",
    "invalid_principal",
    "policy_disabled",
    "workspace_denied",
    "workspace_invalid",
    "workspace_mapping_unavailable",
    "missing_token",
    "invalid_token",
    "service_denied",
};

constexpr std::string_view kMessage = "[PersonalKey] operation completed";

}  // namespace

// The spans point into constant arrays with static storage, so callers may keep them.
std::span<const std::string_view> Operations() { return kOperations; }
std::span<const std::string_view> Stages() { return kStages; }
std::span<const std::string_view> Outcomes() { return kOutcomes; }
std::span<const std::string_view> Reasons() { return kReasons; }

// Init and Observe both come through here and get the same collector, so counts made before
// registration are not lost to a second object.
std::shared_ptr<obs::CounterVec> OperationsTotal() {
  static const auto& counter = *new auto(
      obs::NewCounterVec({.name = "zelnor_personal_key_operations_total",
                          .help = "Personal Key boundary outcomes; identifiers are never labels."},
                         {"env", "operation", "stage", "outcome", "reason"}));
  return counter;
}

// Leaving out stage and reason keeps the series few: 13 operations and 3 outcomes, each with
// "unknown" added, give at most 14 x 4 = 56 label sets per environment. Bucket bounds are upper
// limits in seconds, so 0.03 s first counts in the 0.05 bucket.
std::shared_ptr<obs::HistogramVec> OperationDuration() {
  static const auto& histogram = *new auto(
      obs::NewHistogramVec({.name = "zelnor_personal_key_operation_duration_seconds",
                            .help = "Personal Key boundary duration in seconds.",
                            .buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}},
                           {"env", "operation", "outcome"}));
  return histogram;
}

void Init() {
  // Each registration has its own guard, so an exception from the first does not stop the second.
  // The returned status is dropped, which makes a repeated Init harmless.
  Isolate([] { (void)obs::DefaultRegistry().Register(OperationsTotal()); });
  Isolate([] { (void)obs::DefaultRegistry().Register(OperationDuration()); });
}

void Observe(const Context& ctx, std::chrono::system_clock::time_point start,
             const Observation& observation) {
  // The outer guard covers what the inner ones do not: building the label strings and writing the
  // log line.
  Isolate([&] {
    const std::string operation = dimension(observation.Operation, kOperations);
    const std::string stage = dimension(observation.Stage, kStages);
    const std::string outcome = dimension(observation.Outcome, kOutcomes);
    const std::string reason = dimension(observation.Reason, kReasons);
    const std::string env = EnvironmentLabel();
    // The wall clock can be set back, or start can lie ahead: a start 5 s in the future gives -5,
    // which is raised to 0 before it reaches the histogram and the log.
    double seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
    if (seconds < 0) seconds = 0;

    // Counter and histogram are guarded apart, so if one throws, the other and the log line still
    // go ahead.
    Isolate([&] {
      if (auto c = OperationsTotal()->WithLabelValues(env, operation, stage, outcome, reason)) {
        c->Inc();
      }
    });
    Isolate([&] {
      if (auto h = OperationDuration()->WithLabelValues(env, operation, outcome)) {
        h->Observe(seconds);
      }
    });

    // The outcome has already been normalized, so "unknown" is logged as a warning along with
    // "denied" and "error".
    const obs::Level level = outcome == "success" ? obs::Level::kInfo : obs::Level::kWarn;
    // The line is built from an empty context: the request's own log fields stay out of it.
    obs::Entry entry = common::logging::WithContext(Context::Background());
    // This leaves only the lambda; both metrics have been updated by now, whatever the log level.
    if (entry.logger() == nullptr || !entry.logger()->Enabled(level)) return;
    obs::Fields fields = {
        {"component", "personal_key"},
        {"env", env},
        {"operation", operation},
        {"stage", stage},
        {"outcome", outcome},
        {"reason", reason},
        {"duration_ms", seconds * 1000.0},
    };
    // The filters answer with an empty string for a rejected value, so a bad identifier leaves its
    // field out and the rest of the line intact.
    auto add = [&](std::string key, std::string value) {
      if (!value.empty()) fields.push_back({std::move(key), std::move(value)});
    };
    add("key_id", safeID(observation.KeyID));
    add("request_id", safeID(observation.RequestID));
    // Workspaces need the wider filter: "ws.sel" passes it, while safeID would drop it for the
    // dot.
    add("selected_workspace_id", safeWorkspaceID(observation.Workspace));
    add("resolved_workspace_id", safeWorkspaceID(observation.ResolvedWorkspace));
    // Zero is the default and means no user; negative values are left out too.
    if (observation.UserID > 0) fields.push_back({"user_id", observation.UserID});
    if (std::optional<std::string> log_id =
            common::logging::ExtractLoggerFieldString(ctx, "log_id")) {
      add("log_id", safeID(*log_id));
    }
    entry.WithFields(fields).Log(level, kMessage);
  });
}

Context WithVerifiedIdentity(const Context& ctx, const common::plombilling::Principal& principal,
                             std::string_view workspace) {
  // The user id is added without a check, since the principal is taken as verified; the two string
  // fields below still pass the filter.
  obs::Fields fields = {{"auth_origin", "personal_key"}, {"user_id", principal.UserID}};
  if (std::string key = safeID(principal.KeyID); !key.empty()) {
    fields.push_back({"key_id", std::move(key)});
  }
  if (std::string ws = safeID(workspace); !ws.empty()) {
    fields.push_back({"workspace_id", std::move(ws)});
  }
  return common::logging::InjectLoggerFields(ctx, fields);
}

}  // namespace zelnor::personalkey
