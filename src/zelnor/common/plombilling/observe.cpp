/*
 * Turns the outcome of a billing step into metric labels and a structured log entry, and owns the
 * collectors behind them. ContractOutcome first reduces the caller's words to closed label values,
 * then counts the outcome, then writes the log entry with identifiers taken from the request
 * context. Identifiers pass a filter that drops what looks like a credential or has unexpected
 * bytes. Exceptions thrown while observing are swallowed, so the caller gets its error back
 * whatever happens here. The collectors are created on first use and shared by later calls; Init()
 * adds them to the default registry.
 */
#include <array>
#include <cstdlib>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/common/credentialprefix/credentialprefix.h"
#include "zelnor/common/logging/logging.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/common/plombilling/plombilling_internal.h"

namespace zelnor::common::plombilling {

namespace {

// The accepted operation labels. The array size must match the entries: a larger number would
// leave empty strings at the end, and Closed would then accept an empty value instead of returning
// "unknown". The same holds for the two lists below.
constexpr std::array<std::string_view, 16> kOperations = {
    "resolve",
    "restore",
    "read_snapshot",
    "write_snapshot",
    "preserve_snapshot",
    "check_owner",
    "save_admission",
    "load_admission",
    "restore_reservation",
    "resolve_credit_target",
    "balance",
    "consume",
    "reserve",
    "capture",
    "release",
    "write_scope",
};

constexpr std::array<std::string_view, 18> kStages = {
    "principal", "snapshot",    "decode",  "actor",    "workspace", "project",
    "owner",     "membership",  "mapping", "store",    "encode",    "scope",
    "route",     "unsupported", "http",    "response", "balance",   "complete",
};

// The accepted reasons for a failure. "none" is not listed because observationLabels sets it
// itself on success; a failure reported with the reason "none" reads "unknown".
constexpr std::array<std::string_view, 40> kReasons = {
    "invalid_snapshot",
    "snapshot_missing",
    "snapshot_conflict",
    "actor_mismatch",
    "workspace_mismatch",
    "owner_mismatch",
    "project_mismatch",
    "workspace_required",
    "membership_required",
    "dependency",
    "not_configured",
    "missing",
    "scope_conflict",
    "scoped_balance_invalid",
    "invalid_response",
    "unsupported",
    "canceled",
    "timeout",
    "transport",
    "invalid_request",
    "invalid_cursor",
    "product_id_unsupported",
    "insufficient_credits",
    "duplicate_transaction",
    "scope_pool_empty",
    "owner_not_found",
    "reservation_not_found",
    "reservation_not_active",
    "concurrent_modification",
    "idempotency_conflict",
    "insufficient_extra_capture",
    "attribution_required",
    "member_limit_reached",
    "product_limit_reached",
    "policy_version_conflict",
    "period_version_conflict",
    "quota_context_not_ready",
    "period_immutable",
    "server_error",
    "http_error",
};

// Returns the value if the list holds exactly that text, otherwise "unknown". This bounds the
// number of label combinations, and so of time series, whatever text a caller passes.
template <size_t N>
std::string Closed(std::string_view value, const std::array<std::string_view, N>& allowed) {
  for (std::string_view a : allowed) {
    if (a == value) return std::string(value);
  }
  return "unknown";
}

// The label names shared by the three collectors. WithLabelValues takes its values by position, so
// this order must agree with the call in ContractOutcome. The vector is allocated once and never
// destroyed, which keeps the reference valid even during program exit.
const std::vector<std::string>& LabelNames() {
  static const std::vector<std::string>& names =
      *new std::vector<std::string>{"operation", "stage", "result", "reason", "env"};
  return names;
}

// Fixed labels of the two credit collectors. The contract counter does not carry them, though log
// entries of both events have the same pair as fields.
const obs::LabelPairs& ScopeLabels() {
  static const obs::LabelPairs& labels =
      *new obs::LabelPairs{{"product_scope", "PLOM"}, {"usage_scope", "GENERAL"}};
  return labels;
}

bool IdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == ':';
}

// The bytes of one part of a dotted token. Unlike IdentifierByte it leaves out the dot, which
// separates the parts, and the colon.
bool TokenPartByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Adds the field only if the value passes safeIdentifier. A refused value leaves no trace in the
// entry, so an absent field can mean either empty or refused.
void addIdentifier(obs::Fields& fields, std::string key, std::string_view value) {
  if (safeIdentifier(value)) fields.push_back({std::move(key), std::string(value)});
}

// Runs an observation, discarding any failure that escapes from it.
template <class F>
void isolateObservation(F&& f) noexcept {
  // The function is noexcept, so an exception that got past this block would end the process.
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

// Tells whether a value resembles a secret. It does if it contains the personal-key prefix
// anywhere, in any letter case, or if it consists of three non-empty dotted parts of token bytes,
// the shape of a JWT. So "a.b.c" matches by its shape, and a harmless "1.2.3" does too, while
// "a..c" does not match by shape.
bool credentialLikeIdentifier(std::string_view value) {
  const std::string folded = ToLower(value);
  if (folded.find(ToLower(credentialprefix::kPersonalKey)) != std::string::npos) return true;
  std::vector<std::string_view> parts = Split(value, ".");
  if (parts.size() != 3) return false;
  for (std::string_view part : parts) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!TokenPartByte(c)) return false;
    }
  }
  return true;
}

// Accepts 1 to 160 bytes of ASCII letters, digits and - . _ : that do not look like a credential.
// Spaces, quotes, line breaks and non-ASCII bytes are refused, and the value is rejected whole,
// not trimmed or escaped.
bool safeIdentifier(std::string_view value) {
  if (value.empty() || value.size() > 160) return false;
  for (char c : value) {
    if (!IdentifierByte(c)) return false;
  }
  return !credentialLikeIdentifier(value);
}

// Reads ENV on each call. Unset and empty both mean "dev"; the comparison is case-sensitive, so
// "PROD" gives "unknown".
std::string observationEnvironment() {
  const char* env = std::getenv("ENV");
  std::string_view v = env == nullptr ? std::string_view() : std::string_view(env);
  if (v.empty()) return "dev";
  if (v == "dev" || v == "beta" || v == "prod") return std::string(v);
  return "unknown";
}

// The error alone decides the result, and on success the reason passed in is ignored. For example,
// "consume", "http" and "timeout" with an error give result "error" and reason "timeout"; without
// an error they give "success" and "none".
Labels observationLabels(std::string_view operation, std::string_view stage,
                         std::string_view reason, const Error& err) {
  Labels labels;
  labels.operation = Closed(operation, kOperations);
  labels.stage = Closed(stage, kStages);
  labels.result = err ? "error" : "success";
  labels.reason = err ? Closed(reason, kReasons) : "none";
  labels.env = observationEnvironment();
  return labels;
}

// Builds the log fields. Optional values are left out when absent, so the number of fields varies,
// but the event name must stay first because writeObservation takes its message from there.
obs::Fields observationFields(const Context& ctx, std::string_view event, const Labels& labels,
                              double duration_seconds, const Evidence* evidence) {
  const bool credit = event == "plom_credit_operation";
  std::string name = (event == "plom_billing_contract" || credit) ? std::string(event) : "unknown";
  obs::Fields fields = {
      {"event", name},           {"operation", labels.operation}, {"stage", labels.stage},
      {"result", labels.result}, {"reason", labels.reason},       {"env", labels.env},
      {"product_scope", "PLOM"}, {"usage_scope", "GENERAL"},
  };
  // The snapshot takes precedence, and the principal is consulted only without one, so key and
  // user fields are not added twice. The identifiers are used as the context holds them, without
  // validating the snapshot.
  if (const Snapshot* s = SnapshotFrom(ctx); s != nullptr) {
    addIdentifier(fields, "key_id", s->KeyID);
    addIdentifier(fields, "global_uid", s->GlobalUID);
    addIdentifier(fields, "workspace_id", s->WorkspaceID);
    addIdentifier(fields, "project_id", s->ProjectID);
    addIdentifier(fields, "billing_owner_id", s->OwnerID);
    if (s->UserID > 0) fields.push_back({"user_id", s->UserID});
  } else if (const Principal* p = PrincipalFrom(ctx); p != nullptr) {
    addIdentifier(fields, "key_id", p->KeyID);
    addIdentifier(fields, "global_uid", p->GlobalUID);
    if (p->UserID > 0) fields.push_back({"user_id", p->UserID});
  }
  if (evidence != nullptr) {
    addIdentifier(fields, "source_id", evidence->SourceID);
    addIdentifier(fields, "reservation_id", evidence->ReservationID);
    // Pairs each field name with a pointer to its optional amount, which spares a copy; the
    // pointers are used only within this block.
    const std::pair<const char*, const std::optional<int64_t>*> amounts[] = {
        {"requested_credit_cent", &evidence->RequestedCent},
        {"reserved_credit_cent", &evidence->ReservedCent},
        {"actual_compensated_cent", &evidence->ActualCompensatedCent},
        {"visible_compensated_cent", &evidence->VisibleCompensatedCent},
    };
    for (const auto& [key, amount] : amounts) {
      // Tests for presence, not for a non-zero value: an amount of 0 is logged, an unset one is
      // not.
      if (amount->has_value()) fields.push_back({key, **amount});
    }
  }
  if (credit) fields.push_back({"duration_seconds", duration_seconds});
  if (auto log_id = logging::ExtractLoggerFieldString(ctx, "log_id"); log_id) {
    addIdentifier(fields, "log_id", *log_id);
  }
  return fields;
}

// Logs failures as warnings and successes as information. The message is the prefix followed by
// the event name, such as "[PlomBilling] plom_billing_contract".
void writeObservation(const Context& ctx, std::string_view event, const Labels& labels,
                      double duration_seconds, const Evidence* evidence) {
  obs::Fields fields = observationFields(ctx, event, labels, duration_seconds, evidence);
  const std::string message = "[PlomBilling] " + fields.front().value.ToString();
  obs::Entry entry = logging::WithFields(fields);
  if (labels.result == "error") {
    entry.Warn(message);
  } else {
    entry.Info(message);
  }
}

Error ContractOutcome(const Context& ctx, std::string_view operation, std::string_view stage,
                      std::string_view reason, const Error& err,
                      std::span<const Evidence> evidence) {
  isolateObservation([&] {
    // Leaves only the lambda: a Skelt contract is neither counted nor logged, but err is still
    // returned below.
    if (Current(ctx).kind() == Kind::kSkelt) return;
    Labels labels = observationLabels(operation, stage, reason, err);
    // Isolated a second time so that a failing counter does not prevent the log entry that
    // follows.
    isolateObservation([&] {
      if (auto c = ContractTotal()->WithLabelValues(labels.operation, labels.stage, labels.result,
                                                    labels.reason, labels.env)) {
        c->Inc();
      }
    });
    // Only the first evidence element is logged. The duration of 0 is a filler, since
    // duration_seconds is written for credit operations alone.
    writeObservation(ctx, "plom_billing_contract", labels, 0,
                     evidence.empty() ? nullptr : &evidence.front());
  });
  return err;
}

// ---- collectors
// -------------------------------------------------------------------------------------

std::shared_ptr<obs::CounterVec> ContractTotal() {
  static const auto& counter = *new auto(obs::NewCounterVec(
      {.name = "zelnor_plom_billing_contract_total",
       .help = "Local Plom contract boundary outcomes, not financial ledger evidence."},
      LabelNames()));
  return counter;
}

std::shared_ptr<obs::CounterVec> CreditOperationsTotal() {
  static const auto& counter = *new auto(obs::NewCounterVec(
      {.name = "zelnor_plom_credit_operations_total",
       .help = "Plom Credit method outcomes including pre-network rejection, not charges.",
       .const_labels = ScopeLabels()},
      LabelNames()));
  return counter;
}

// One observation is meant to span a whole method call, retries included. The bucket bounds are in
// seconds, from 5 milliseconds to 10 seconds.
std::shared_ptr<obs::HistogramVec> CreditOperationDuration() {
  static const auto& histogram = *new auto(obs::NewHistogramVec(
      {.name = "zelnor_plom_credit_operation_duration_seconds",
       .help = "Plom Credit method latency including existing retries and guards, not individual "
               "HTTP attempts.",
       .const_labels = ScopeLabels(),
       .buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}},
      LabelNames()));
  return histogram;
}

// Each registration is isolated on its own, so an exception from one does not keep the others from
// being registered.
void Init() {
  isolateObservation([] { (void)obs::DefaultRegistry().Register(ContractTotal()); });
  isolateObservation([] { (void)obs::DefaultRegistry().Register(CreditOperationsTotal()); });
  isolateObservation([] { (void)obs::DefaultRegistry().Register(CreditOperationDuration()); });
}

}  // namespace zelnor::common::plombilling
