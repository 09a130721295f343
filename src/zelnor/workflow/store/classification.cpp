/*
 * Turns errors, stored failure payloads and node inputs into short labels, either taken from a
 * fixed vocabulary or passed through a character filter, so that the raw error text is not what a
 * metric carries. Structured evidence is tried first, and substring rules over the text are the
 * fallback for errors and payloads alike. The observation builder joins these pieces for one
 * failed run: error class, filtered members and canonical classification. Project, thread and
 * canvas ids travel separately: a scope is stored in a context first and later copied onto an
 * observation with the same run id.
 */
#include "zelnor/workflow/store/classification.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/strings.h"
#include "zelnor/common/credits/credits.h"
#include "zelnor/workflow/engine/engine.h"
#include "zelnor/workflow/errors.h"
#include "zelnor/workflow/store/classification_internal.h"
#include "zelnor/workflow/store/records.h"

namespace zelnor::workflow {

const json::Record<WorkflowNodeFailureTarget>& WorkflowNodeFailureTarget::JsonRecord() {
  using R = WorkflowNodeFailureTarget;
  // Allocated once and deliberately not freed, so the returned reference stays valid even while
  // other static objects are being destroyed.
  static const auto& r = *new auto(json::Record<R>("WorkflowNodeFailureTarget")
                                       .Field("node_id", &R::NodeID)
                                       .Field("label", &R::Label)
                                       .Field("field", &R::Field, json::kOmitEmpty));
  return r;
}

const json::Record<WorkflowNodeFailurePayload>& WorkflowNodeFailurePayload::JsonRecord() {
  using R = WorkflowNodeFailurePayload;
  // These names must agree with the ones WorkflowNodeFailureObservation looks up by hand. It does
  // not go through this record, so renaming a member here means renaming it there as well.
  static const auto& r = *new auto(json::Record<R>("WorkflowNodeFailurePayload")
                                       .Field("message", &R::Message)
                                       .Field("user_message", &R::UserMessage)
                                       .Field("message_key", &R::MessageKey, json::kOmitEmpty)
                                       .Field("message_params", &R::MessageParams, json::kOmitEmpty)
                                       .Field("code", &R::Code)
                                       .Field("biz_code", &R::BizCode, json::kOmitEmpty)
                                       .Field("reason", &R::Reason)
                                       .Field("stage", &R::Stage)
                                       .Field("category", &R::Category)
                                       .Field("resolution", &R::Resolution)
                                       .Field("credit_state", &R::CreditState)
                                       .Field("retryable", &R::Retryable)
                                       .Field("reportable", &R::Reportable, json::kOmitEmpty)
                                       .Field("primary_action", &R::PrimaryAction, json::kOmitEmpty)
                                       .Field("targets", &R::Targets, json::kOmitEmpty)
                                       .Field("task_id", &R::TaskID, json::kOmitEmpty)
                                       .Field("stop_reason", &R::StopReason, json::kOmitEmpty));
  return r;
}

namespace {

// The limit is inclusive and counts bytes, not characters: 256 pass and 257 do not.
constexpr size_t kSafeLabelMaxBytes = 256;
constexpr int kClassifyMaxDepth = 64;

// Exact, case-sensitive comparison, so "Submission" does not match "submission".
bool contains(const std::vector<std::string_view>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Reads a payload as a JSON object; nothing for anything else (too deep, not JSON, not an object).
std::optional<json::Value> parseObject(std::string_view text) {
  json::ReadOptions read;
  // A repeated key does not reject the payload; in {"a":1,"a":2} the member a reads as 2.
  read.duplicates = json::Duplicates::kLastWins;
  // Bounds the nesting of stored text. Input beyond it is handled like text that is not JSON, so
  // callers must have an answer for nullopt.
  read.max_depth = kClassifyMaxDepth;
  Result<json::Value> v = json::Parse(text, read);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

// A missing key, a member of another type and an empty string all come back as "", and callers
// treat the three alike.
std::string stringMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// Only a JSON true counts; the string "yes" or the number 1 gives false.
bool boolMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->IsBool() && v->AsBool();
}

// Matches anywhere in the text, without regard to word boundaries: "rate_limited" contains
// "rate_limit".
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The substring rules, over an already lower-cased text.
std::string classifyText(std::string_view raw) {
  // Callers pass the text as it is and the case is folded here, so each needle below has to be
  // written in lower case to match. The first rule that hits wins, which makes the order of the
  // blocks part of the result.
  const std::string text = ToLower(raw);
  if (containsAny(text, {"insufficient credit", "insufficient_credit", "insufficient balance",
                         "credit_insufficient", "quota exceeded", "quota_exceeded"})) {
    return "business.insufficient_credits";
  }
  // Stands before the rate limit rule, so "Rate Limit safety" is a content policy failure.
  if (containsAny(text, {"content policy", "content_policy", "moderation", "safety", "nsfw"})) {
    return "business.content_policy";
  }
  if (containsAny(text, {"rate limit", "rate_limit", "too many requests", "throttle"})) {
    return "dep.rate_limit";
  }
  // Must precede the network and server rules: "network timeout" and "status 504 gateway timeout"
  // are both reported as dep.timeout.
  if (containsAny(text, {"timeout", "deadline exceeded"})) return "dep.timeout";
  if (containsAny(text,
                  {"connection refused", "connection reset", "network", "dns", "unreachable"})) {
    return "dep.network_error";
  }
  if (containsAny(text, {"internal server", "service unavailable", "bad gateway", "status 500",
                         "status 502", "status 503", "status 504"})) {
    return "dep.server_error";
  }
  if (containsAny(text, {"not found"})) return "business.not_found";
  if (containsAny(text, {"permission", "forbidden", "unauthorized"})) return "business.forbidden";
  // "invalid" is too vague to decide alone, so it needs "response" or "output" beside it. As this
  // runs before the input rule, "invalid request output" is internal.invalid_output, while
  // "invalid request" goes on to business.invalid_input.
  if ((containsAny(text, {"invalid"}) && containsAny(text, {"response", "output"})) ||
      containsAny(text, {"decode output", "parse output", "output parse"})) {
    return "internal.invalid_output";
  }
  if (containsAny(text, {"validation", "invalid request", "invalid input", "invalid payload",
                         "bad request", "is required"})) {
    return "business.invalid_input";
  }
  // Also reached by a bare "invalid thing", which satisfies neither of the two rules above.
  return "internal.unknown";
}

// WithWorkflowNodeObservationScope and ApplyWorkflowNodeObservationScope have to share this one
// key object, since it is how the reader finds what the writer stored.
const ContextKey<workflowNodeObservationScope>& observationScopeKey() {
  static const ContextKey<workflowNodeObservationScope> key;
  return key;
}

}  // namespace

// The views point at string literals and the vector is never destroyed, so callers may keep both.
// Membership here is half of the test for a canonical payload; the category list is the other
// half.
const std::vector<std::string_view>& WorkflowNodeFailureStages() {
  static const std::vector<std::string_view>& v = *new std::vector<std::string_view>{
      "pre_execution", "submission", "model_execution", "delivery"};
  return v;
}

const std::vector<std::string_view>& WorkflowNodeFailureCategories() {
  static const std::vector<std::string_view>& v = *new std::vector<std::string_view>{
      "network",           "rate_limit",         "entitlement",         "platform_auth",
      "content_safety",    "input_material",     "platform_service",    "config_validation",
      "provider_protocol", "provider_execution", "delivery_processing", "pending_confirmation"};
  return v;
}

// A reason outside this list is reported as "unknown" but does not make the payload non-canonical.
// A new reason therefore has to be added here before it shows up in FailureReason.
const std::vector<std::string_view>& WorkflowNodeFailureReasons() {
  static const std::vector<std::string_view>& v = *new std::vector<std::string_view>{
      "rate_limited",
      "entitlement_required",
      "insufficient_credits",
      "platform_auth_failed",
      "platform_auth_invalid",
      "input_material_invalid",
      "provider_response_empty",
      "service_dns_unavailable",
      "service_network_timeout",
      "content_safety_rejected",
      "delivery_target_deleted",
      "input_format_unsupported",
      "input_material_not_found",
      "provider_task_id_missing",
      "delivery_download_failed",
      "delivery_finalize_failed",
      "config_parameter_invalid",
      "config_validation_failed",
      "config_value_out_of_range",
      "input_material_unreadable",
      "provider_execution_failed",
      "provider_protocol_invalid",
      "service_connection_failed",
      "platform_permission_denied",
      "provider_execution_timeout",
      "delivery_processing_failed",
      "service_capacity_exhausted",
      "service_network_unavailable",
      "delivery_output_refs_missing",
      "platform_service_unavailable",
      "config_required_field_missing",
      "provider_response_decode_failed",
      "submission_pending_confirmation",
  };
  return v;
}

// A class returned by the functions below must also be listed here; the tests check the payload
// results against this list.
const std::vector<std::string_view>& WorkflowMetricErrorClasses() {
  static const std::vector<std::string_view>& v = *new std::vector<std::string_view>{
      "none",
      "business.canceled",
      "business.insufficient_credits",
      "business.invalid_input",
      "business.invalid_actor",
      "business.forbidden",
      "business.not_found",
      "business.content_policy",
      "internal.invalid_output",
      "internal.executor_missing",
      "internal.durable_unsupported",
      "internal.plan_checksum_drift",
      "internal.unknown",
      "dep.temporal_unavailable",
      "dep.rate_limit",
      "dep.timeout",
      "dep.network_error",
      "dep.server_error",
      "business.skipped",
  };
  return v;
}

std::string WorkflowSafeLabel(std::string_view value) {
  if (value.empty()) return std::string();
  // The value is replaced whole rather than cut, because a truncated prefix could still reveal
  // part of it and could make two long values look equal.
  if (value.size() > kSafeLabelMaxBytes) return "redacted";
  // Reading bytes as unsigned keeps those from 0x80 up outside the ASCII ranges, so a UTF-8 letter
  // such as é leads to "redacted".
  for (unsigned char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == ':';
    if (!ok) return "redacted";
  }
  return std::string(value);
}

// Works from the most specific evidence to the least: nil, cancellation, credits, the known
// workflow errors, and last the wording of the message.
std::string WorkflowMetricErrorClass(const Error& err) {
  if (err.IsNil()) return "none";
  // Comes before the credits check, so an error that wraps both a cancellation and a credit
  // failure counts as canceled.
  if (engine::IsEngineCanceled(err)) return "business.canceled";
  if (common::credits::IsInsufficientCreditsError(err)) return "business.insufficient_credits";
  // The array size must equal the number of rows. With fewer rows the rest would be null pointers,
  // which the loop dereferences. Pointers are stored so that the table refers to the error objects
  // themselves and not to copies.
  static const std::array<std::pair<const Error*, const char*>, 9> sentinels = {{
      {&ErrNodeInvalidPayload, "business.invalid_input"},
      {&ErrNodeInvalidActor, "business.invalid_actor"},
      {&ErrNodeInvalidOutput, "internal.invalid_output"},
      {&ErrNodeForbidden, "business.forbidden"},
      {&ErrNodeExecutorMissing, "internal.executor_missing"},
      {&ErrNodeInterfaceNotRegistered, "internal.executor_missing"},
      {&ErrTemporalBackendUnavailable, "dep.temporal_unavailable"},
      {&ErrDurableUnsupported, "internal.durable_unsupported"},
      {&ErrPlanChecksumDrift, "internal.plan_checksum_drift"},
  }};
  for (const auto& [sentinel, cls] : sentinels) {
    // Wrapped errors match as well: "x: " around ErrNodeInvalidPayload still gives
    // business.invalid_input, whatever the added text says.
    if (err.Is(*sentinel)) return cls;
  }
  return classifyText(err.Text());
}

// Accepts whatever the error column holds. JSON objects are examined member by member, and other
// text goes straight to the substring rules.
std::string WorkflowMetricErrorClassFromPayload(std::string_view payload) {
  if (payload.empty()) return "internal.unknown";
  std::optional<json::Value> object = parseObject(payload);
  if (!object) return classifyText(payload);
  // These two categories settle the class before any wording is looked at. With category
  // config_validation and reason "timeout" the answer is business.invalid_input, where the text
  // rules would have said dep.timeout.
  const json::Value* category = object->Find("category");
  if (category != nullptr && category->IsString()) {
    if (category->AsString() == "input_material") {
      // The code stands in only when the reason is missing, empty or not a string.
      std::string pick = stringMember(*object, "reason");
      if (pick.empty()) pick = stringMember(*object, "code");
      const bool not_found = pick == "input_material_not_found";
      return not_found ? "business.not_found" : "business.invalid_input";
    }
    if (category->AsString() == "config_validation") return "business.invalid_input";
  }
  // The first member with non-blank text decides, even if its text matches no rule: reason "boom"
  // with code "rate_limit" gives internal.unknown. Blank and non-string members are passed over.
  for (std::string_view key : {"reason", "code", "error_code", "message", "error"}) {
    const json::Value* v = object->Find(key);
    if (v != nullptr && v->IsString() && !TrimSpace(v->AsString()).empty()) {
      return classifyText(v->AsString());
    }
  }
  // With no usable member, the raw JSON is searched, nested values and key names included, so
  // {"x":"nsfw"} still becomes business.content_policy.
  return classifyText(payload);
}

// Prefers the start time and falls back to the creation time, which also includes any wait before
// the start. The result is never negative.
Duration WorkflowMetricNodeDuration(const WorkflowNodeRunPO* run, const Time& completed_at) {
  if (run == nullptr || completed_at.IsZero()) return Duration::zero();
  // A start that is not strictly before completion is ignored and the creation time is tried.
  // Completed at 1000 with a start at 995 gives 5 seconds; without a start, a creation at 990
  // gives 10.
  if (run->StartedAt && !run->StartedAt->IsZero() && completed_at.After(*run->StartedAt)) {
    return completed_at.Sub(*run->StartedAt);
  }
  if (!run->CreatedAt.IsZero() && completed_at.After(run->CreatedAt)) {
    return completed_at.Sub(run->CreatedAt);
  }
  return Duration::zero();
}

// "none" means that no model was named, "unknown" that the input refs could not be read as an
// object.
std::string MetricModelFromInputRefs(std::string_view input_refs) {
  if (input_refs.empty()) return "none";
  std::optional<json::Value> object = parseObject(input_refs);
  if (!object) return "unknown";
  const std::string top = stringMember(*object, "model");
  std::string model(TrimSpace(top));
  // A blank or non-string top-level model counts as absent, so the nested one gets its turn.
  if (model.empty()) {
    const json::Value* options = object->Find("options");
    if (options != nullptr && options->IsObject()) {
      const std::string inner = stringMember(*options, "model");
      model = std::string(TrimSpace(inner));
    }
  }
  if (model.empty()) return "none";
  return WorkflowSafeLabel(model);
}

// Stage and category must both be canonical, otherwise all three labels are "unknown". Given that,
// a strange reason spoils only itself: model_execution, rate_limit and "made_up" keep the category
// and report the reason as unknown.
workflowNodeClassification workflowNodeObservationClassification(
    const WorkflowNodeFailurePayload& payload) {
  if (!contains(WorkflowNodeFailureStages(), payload.Stage) ||
      !contains(WorkflowNodeFailureCategories(), payload.Category)) {
    return {"unknown", "unknown", "unknown"};
  }
  std::string reason =
      contains(WorkflowNodeFailureReasons(), payload.Reason) ? payload.Reason : "unknown";
  return {"canonical_payload", payload.Category, std::move(reason)};
}

std::optional<WorkflowNodeFailureDiagnostic> WorkflowNodeFailurePayload::SafeDiagnostic() const {
  // Stage can be handed out unchanged below because a canonical state proves that it is one of the
  // listed stages.
  workflowNodeClassification c = workflowNodeObservationClassification(*this);
  if (c.state != "canonical_payload") return std::nullopt;
  return WorkflowNodeFailureDiagnostic{Stage, std::move(c.category), std::move(c.reason)};
}

WorkflowNodeObservation WorkflowNodeFailureObservation(const WorkflowNodeRunPO& run,
                                                       std::string_view payload) {
  // Each member is taken when it has the right type; the rest stay empty.
  WorkflowNodeFailurePayload p;
  // If parsing fails, p keeps its empty defaults, and the empty stage then yields an "unknown"
  // classification.
  if (std::optional<json::Value> object = parseObject(payload)) {
    p.Code = stringMember(*object, "code");
    p.Reason = stringMember(*object, "reason");
    p.Stage = stringMember(*object, "stage");
    p.Category = stringMember(*object, "category");
    p.Retryable = boolMember(*object, "retryable");
    p.Reportable = boolMember(*object, "reportable");
  }
  WorkflowNodeObservation o;
  o.Kind = "failed";
  o.WorkflowRunID = WorkflowSafeLabel(run.WorkflowRunID);
  o.NodeRunID = WorkflowSafeLabel(run.NodeRunID);
  o.NodeID = WorkflowSafeLabel(run.NodeID);
  o.NodeType = WorkflowSafeLabel(run.NodeType);
  o.NodeInterface = WorkflowSafeLabel(run.NodeInterface);
  // An absent optional id becomes an empty label, which stays distinct from "redacted".
  o.ActivityID = WorkflowSafeLabel(run.TemporalActivityID.value_or(""));
  o.AgentRunID = WorkflowSafeLabel(run.AgentRunID.value_or(""));
  o.Attempt = run.Attempt;
  // Size of the raw payload in bytes, whether or not it could be parsed.
  o.ErrorBytes = static_cast<int64_t>(payload.size());
  // Uses the raw payload and not p, so text that is not JSON still gets a class.
  o.ErrorClass = WorkflowMetricErrorClassFromPayload(payload);
  o.ErrorCode = WorkflowSafeLabel(p.Code);
  o.Reason = WorkflowSafeLabel(p.Reason);
  o.Stage = WorkflowSafeLabel(p.Stage);
  o.Category = WorkflowSafeLabel(p.Category);
  // Runs on the members as read, not on their filtered labels. Reason, Stage and Category thus
  // show what the payload said, while the Failure fields hold vocabulary values or "unknown".
  workflowNodeClassification c = workflowNodeObservationClassification(p);
  o.ClassificationState = std::move(c.state);
  o.FailureCategory = std::move(c.category);
  o.FailureReason = std::move(c.reason);
  o.Retryable = p.Retryable;
  o.Reportable = p.Reportable;
  return o;
}

Context WithWorkflowNodeObservationScope(const Context& ctx, workflowNodeObservationScope scope) {
  return WithValue(ctx, observationScopeKey(), std::move(scope));
}

// Leaves the observation untouched unless the scope belongs to the same run; call it after
// WorkflowNodeFailureObservation has set WorkflowRunID.
void ApplyWorkflowNodeObservationScope(const Context* ctx, WorkflowNodeObservation* observation) {
  if (ctx == nullptr || observation == nullptr) return;
  const workflowNodeObservationScope* scope = ctx->Value(observationScopeKey());
  if (scope == nullptr || scope->workflowRunID.empty()) return;
  // A scope id that is literally "redacted" stops here too. Otherwise it would equal the label of
  // any run whose id had been replaced, and attach its project to a stranger's run.
  if (WorkflowSafeLabel(scope->workflowRunID) == "redacted") return;
  if (scope->workflowRunID != observation->WorkflowRunID) return;
  observation->ProjectID = scope->projectID;
  observation->ThreadID = scope->threadID;
  observation->CanvasID = scope->canvasID;
}

}  // namespace zelnor::workflow
