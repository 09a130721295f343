/*
 * Turns an error into the fixed JSON envelope that a client reads, and decides which tool names
 * and identifiers may be observed. SafeError starts from a default envelope, lets a Failure record
 * propose a code and a sentinel row override it, then rewrites the wording for busy and
 * invalid-argument errors before it encodes the result. The sentinel table and the code table are
 * joined only by their code strings, so both must spell a code alike. Name lists and metric
 * families are built on first use and kept for the life of the process; Init puts the families
 * into the default registry.
 */
#include "zelnor/capabilitymcp/tools/envelope.h"

#include <algorithm>
#include <array>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/base/panic.h"
#include "zelnor/capability/capabilitycanvas/gateway.h"
#include "zelnor/capability/capabilitycanvas/records.h"
#include "zelnor/capability/capabilitygeneration/records.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/capability/scopes/scopes.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/tools/envelope_internal.h"
#include "zelnor/common/credentialprefix/credentialprefix.h"

namespace zelnor::capabilitymcp {

// The busy message of the task sentinel capabilitytasks::ErrProjectBusy in err's chain; sets
// envelope->Base.ActiveTaskID when the chain's ProjectBusyError names the active task.
std::string taskBusyMessage(const Error& err, capabilityimage::ExtendedFailure* envelope);

// The tool names that observations write as themselves, in their order of definition.
const std::vector<std::string_view>& observedToolNameList();

// The two metric families of tool calls (made on first use; Init registers them).
std::shared_ptr<obs::CounterVec> toolCallsTotal();

namespace {

// One fixed answer of the envelope. The views point at string literals, so rows can be constexpr,
// and setCode copies them into owned strings.
struct EnvelopeCode {
  std::string_view code;
  std::string_view message;
  // What the client should do next: none, retry_same_request, reconnect, refresh_context or
  // contact_support.
  std::string_view retry_action;
};

// Shared by several codes whose cause the client is not told in words; only the code field tells
// them apart.
constexpr std::string_view kContactMaintainer =
    "This request cannot be executed safely; contact the maintainer.";

// The envelope SafeError fills in before it looks at the error. It is deliberately not needed in
// kCodes: a record that carries this very code finds no row there and so keeps these values.
constexpr EnvelopeCode kDefaultCode = {
    "DEPENDENCY_UNAVAILABLE",
    "A dependency is temporarily unavailable; keep the original request identity.",
    "retry_same_request"};

// Looked up by code, so the order of rows does not matter but each code must occur once, since the
// first match wins. NOT_FOUND and PERMISSION_DENIED share their message, which therefore does not
// reveal whether the object exists. Codes without a sentinel row, such as RATE_LIMITED or
// INSUFFICIENT_CREDITS, are reached only through a Failure record.
constexpr std::array kCodes = {
    EnvelopeCode{"NOT_FOUND", "The current authorization cannot access this operation or object.",
                 "none"},
    EnvelopeCode{"PERMISSION_DENIED",
                 "The current authorization cannot access this operation or object.", "none"},
    EnvelopeCode{"UNAUTHENTICATED", "The credential is invalid or expired.", "reconnect"},
    EnvelopeCode{"INVALID_ARGUMENT",
                 "The arguments do not satisfy this tool's product capability contract.", "none"},
    EnvelopeCode{"RATE_LIMITED",
                 "Requests are too frequent; keep the original parameters and retry later.",
                 "retry_same_request"},
    EnvelopeCode{"TARGET_STALE", "The target context is no longer valid.", "refresh_context"},
    EnvelopeCode{"IDEMPOTENCY_CONFLICT",
                 "This client_request_id or request_id is already bound to a different request. "
                 "If you are starting a new operation or changing parameters, retry once with a "
                 "new unique client_request_id/request_id; if you are reconciling an uncertain "
                 "submission, resend the exact original parameters.",
                 "none"},
    EnvelopeCode{"SUBMISSION_UNCERTAIN",
                 "The submission outcome is not yet determined; recover only with the original "
                 "request identity and never create a new generation.",
                 "retry_same_request"},
    EnvelopeCode{"DOWNLOAD_SUBSCRIPTION_REQUIRED",
                 "Downloading and exporting original assets requires a paid Zelnor workspace "
                 "subscription. Upgrade your plan in Zelnor to download.",
                 "none"},
    EnvelopeCode{"CANVAS_TIMELINE_BINDING_REQUIRED",
                 "This VideoEditor is not bound to a timeline. Read-only access does not authorize "
                 "creating it; ask the user to open it in Canvas or explicitly authorize the "
                 "required edit.",
                 "none"},
    EnvelopeCode{"TARGET_BUSY", kContactMaintainer, "contact_support"},
    EnvelopeCode{"BUDGET_EXCEEDED", kContactMaintainer, "contact_support"},
    EnvelopeCode{"TARGET_UNAVAILABLE", kContactMaintainer, "contact_support"},
    EnvelopeCode{"CAPABILITY_DISABLED", kContactMaintainer, "contact_support"},
    EnvelopeCode{"INSUFFICIENT_CREDITS", kContactMaintainer, "contact_support"},
    EnvelopeCode{"EXECUTION_UNAVAILABLE", kContactMaintainer, "contact_support"},
    EnvelopeCode{"RESULT_INTEGRITY_ERROR", kContactMaintainer, "contact_support"},
};

// Replaces the TARGET_BUSY row's message when the canvas busy sentinel is in the chain, because
// waiting and retrying is then the right advice.
constexpr std::string_view kCanvasBusyMessage =
    "Selected Canvas nodes still have unsettled execution. Wait for the current run and retry the "
    "same request; do not create a duplicate run.";
// Points the client at the detail field, so SafeError uses it only when detail is not empty.
constexpr std::string_view kRefusedInputMessage =
    "The request was refused before any effect; correct the input using detail and retry with "
    "the same request identity.";

// The sentinels that decide the code, in the order they are tried.
struct SentinelRow {
  // Any one of these in the error's chain selects the row. They are addresses of the sentinels
  // themselves, not copies.
  std::vector<const Error*> sentinels;
  // Must equal a code in kCodes; otherwise the lookup fails and the default envelope stays.
  std::string_view code;
};

// Row order is the priority when a chain holds several sentinels. With both ErrPermissionDenied
// and ErrUnauthenticated present the answer is UNAUTHENTICATED, whichever was wrapped first, so
// moving a row changes what clients see.
const std::vector<SentinelRow>& sentinelTable() {
  // Allocated once and never freed, so the table stays usable while other static objects are being
  // destroyed at exit.
  static const std::vector<SentinelRow>& table = *new std::vector<SentinelRow>{
      {{&capabilityauth::ErrUnauthenticated}, "UNAUTHENTICATED"},
      {{&capabilityauth::ErrDownloadSubscriptionRequired}, "DOWNLOAD_SUBSCRIPTION_REQUIRED"},
      {{&capabilityauth::ErrPermissionDenied}, "PERMISSION_DENIED"},
      {{&capabilityauth::ErrNotFound, &capabilityimage::ErrNotFound}, "NOT_FOUND"},
      {{&capabilityauth::ErrInvalidArgument, &capabilityimage::ErrInvalidArgument},
       "INVALID_ARGUMENT"},
      {{&capabilityimage::ErrConflict, &capabilitytasks::ErrConflict,
        &capabilitygeneration::ErrConflict, &capabilitycanvas::ErrConflict},
       "IDEMPOTENCY_CONFLICT"},
      {{&capabilitytasks::ErrProjectBusy, &capabilitycanvas::ErrBusy}, "TARGET_BUSY"},
      {{&capabilitytasks::ErrActionStale, &capabilitygeneration::ErrActionStale,
        &capabilitygeneration::ErrTargetSuperseded, &capabilitygeneration::ErrCanceled,
        &capabilitycanvas::ErrTargetConflict},
       "TARGET_STALE"},
      {{&capabilitycanvas::ErrBindingRequired}, "CANVAS_TIMELINE_BINDING_REQUIRED"},
      {{&capabilityimage::ErrIntegrity}, "RESULT_INTEGRITY_ERROR"},
      {{&capabilityauth::ErrDisabled}, "CAPABILITY_DISABLED"},
  };
  return table;
}

// Returns a pointer into the static table, valid for the whole run, or null for an unknown or
// empty code; SafeError takes null as "keep the default".
const EnvelopeCode* findCode(std::string_view code) {
  for (const EnvelopeCode& c : kCodes) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// Overwrites the code, message, retry action and delay together, so a second call leaves nothing
// behind from the first. The other fields of the envelope are not touched.
void setCode(capabilityimage::ExtendedFailure& envelope, const EnvelopeCode& c) {
  envelope.Base.Code = std::string(c.code);
  envelope.Base.Message = std::string(c.message);
  envelope.Base.RetryAction = std::string(c.retry_action);
  // Cleared first, as only RATE_LIMITED carries a delay; the others show null in the JSON.
  envelope.Base.RetryAfterMS.reset();
  if (c.code == "RATE_LIMITED") envelope.Base.RetryAfterMS = 2000;
}

// Lower-cases a copy before searching, so "log-ZPK_secret" is caught as well as its lower-case
// form. This works only while kPersonalKey itself is lower-case. The prefix is found at any
// position, not just at the start.
bool containsKeyPrefix(std::string_view value) {
  std::string lower(value);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would give where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(common::credentialprefix::kPersonalKey) != std::string::npos;
}

}  // namespace

// Joins fixed sentences in order: who holds the slot, whether the task can be read, when to retry,
// and whether a separate conversation would help. The task id goes only into the envelope field,
// never into the text. A null envelope is allowed and just skips that field.
std::string taskBusyMessage(const Error& err, capabilityimage::ExtendedFailure* envelope) {
  const capabilitytasks::ProjectBusyError* busy = err.As<capabilitytasks::ProjectBusyError>();
  std::string message;
  // Null means that the chain has the bare sentinel without details, so the wording must cover
  // both a conversation and a project.
  if (busy == nullptr) {
    message = "This conversation or project";
  } else if (busy->ProjectWide) {
    message = "Another conversation in this project";
  } else {
    message = "This conversation";
  }
  message += " already has an active task, so this request was not admitted.";
  // An empty id counts as a task the caller cannot read. The text may mention active_task_id only
  // in the first branch, where there is an id to put in the field.
  if (busy != nullptr && !busy->ActiveTaskID.empty()) {
    message +=
        " Read active_task_id with zelnor_task_progress and present any pending actions to the "
        "user; the user may also finish or stop it in Canvas.";
    if (envelope != nullptr) envelope->Base.ActiveTaskID = busy->ActiveTaskID;
  } else {
    message +=
        " This authorization cannot read that task; ask the user to check the project in "
        "Canvas.";
  }
  message += " After it ends, retry this same request unchanged.";
  // Advice on parallel work depends on the scope of the block: a new conversation is rejected too
  // when it is project-wide. With no details neither sentence is added.
  if (busy != nullptr && busy->ProjectWide) {
    message +=
        " This server still runs one task per project, so a separate conversation would be "
        "rejected too.";
  } else if (busy != nullptr) {
    message +=
        " To run independent work in parallel instead, start it as a new request (its own "
        "request_id) in a separate conversation of the same project (conversation_mode=new); it "
        "does not inherit this conversation's history.";
  }
  message += " Do not create another project to bypass it.";
  return message;
}

// Works in layers, each overriding the one before: default, record code, sentinel code, busy
// wording, validation details. For example, a record with NOT_FOUND wrapped together with
// ErrPermissionDenied yields PERMISSION_DENIED.
Error SafeError(const Error& err) {
  if (!err) return Error();
  capabilityimage::ExtendedFailure envelope;
  setCode(envelope, kDefaultCode);

  std::string candidate;
  // Only the record's code is used. Its message and retry action are dropped in favour of the
  // fixed row, so free text in a record does not reach the client.
  if (const auto* failure = err.As<capabilityimage::Failure>()) candidate = failure->Code;
  for (const SentinelRow& row : sentinelTable()) {
    bool hit = std::any_of(row.sentinels.begin(), row.sentinels.end(),
                           [&](const Error* s) { return err.Is(*s); });
    if (hit) {
      candidate = std::string(row.code);
      break;
    }
  }
  // An unlisted code, such as SOMETHING_ELSE from a record, finds no row and leaves the default in
  // place.
  if (const EnvelopeCode* c = findCode(candidate)) setCode(envelope, *c);

  // Asks for the sentinel rather than the code, because a TARGET_BUSY that came from a record
  // alone keeps the contact_support row.
  if (err.Is(capabilitytasks::ErrProjectBusy)) {
    envelope.Base.RetryAction = "retry_same_request";
    envelope.Base.Message = taskBusyMessage(err, &envelope);
  }
  // Comes after the task check, so when both busy sentinels are present the canvas message is the
  // one that remains.
  if (err.Is(capabilitycanvas::ErrBusy)) {
    envelope.Base.RetryAction = "retry_same_request";
    envelope.Base.Message = std::string(kCanvasBusyMessage);
  }
  // Details are filled in for this code alone. A canvas rejection that maps to PERMISSION_DENIED
  // or NOT_FOUND therefore keeps its detail out of the envelope.
  if (envelope.Base.Code == "INVALID_ARGUMENT") {
    // The general lookup runs first; a more specific error type below may then replace its field
    // and reason.
    capabilitytasks::ValidationField details = capabilitytasks::ValidationDetails(err);
    envelope.Field = details.Field;
    envelope.Reason = details.Reason;
    if (const auto* invalid = err.As<capabilitygeneration::InvalidInputError>()) {
      envelope.Field = invalid->Field;
      envelope.Reason = invalid->Reason;
      envelope.Detail = invalid->Message;
    } else if (const auto* rejected = err.As<capabilitycanvas::RejectedError>()) {
      // A fixed reason for canvas rejections; the field keeps whatever the general lookup gave.
      envelope.Reason = "canvas_rejected";
      envelope.Detail = rejected->Detail;
    } else {
      envelope.Detail.clear();
    }
    // Without a detail the message stays the contract text of the INVALID_ARGUMENT row, since
    // there is nothing to refer the client to.
    if (!envelope.Detail.empty()) envelope.Base.Message = std::string(kRefusedInputMessage);
  }
  Result<std::string> text = json::Marshal(envelope);
  // If encoding fails, the text is this bare code instead of JSON, and still holds nothing from
  // err.
  if (!text) return Error::New("DEPENDENCY_UNAVAILABLE");
  return Error::New(std::move(*text));
}

// The prefix is 7 bytes long, so the minimum of 8 demands at least one more character, and 57 more
// reach the maximum of 64.
bool isZelnorToolName(std::string_view name) {
  if (!name.starts_with("zelnor_")) return false;
  if (name.size() < 8 || name.size() > 64) return false;
  // Needed besides the character check, because a name like "zelnor_zpk_abc" consists of permitted
  // characters only.
  if (containsKeyPrefix(name)) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Rejects the whole value rather than trimming or masking it, so a returned id is always identical
// to the input.
std::string observationID(std::string_view value) {
  if (value.empty() || value.size() > 128) return "";
  if (containsKeyPrefix(value)) return "";
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == ':';
    if (!ok) return "";
  }
  return std::string(value);
}

// A new tool must be added here to count as observed; having the right shape is not enough.
const std::vector<std::string_view>& observedToolNameList() {
  namespace tn = toolnames;
  static const std::vector<std::string_view>& names = *new std::vector<std::string_view>{
      tn::kImageContext,
      tn::kImageGenerate,
      tn::kImageResult,
      tn::kGuide,
      tn::kPluginUpdatePreference,
      tn::kProjectGet,
      tn::kProjectsList,
      tn::kProjectCreate,
      tn::kProjectUpdate,
      tn::kProjectDelete,
      tn::kResourceGet,
      tn::kResourcesList,
      tn::kResourceDownload,
      tn::kResourceUploadBegin,
      tn::kResourceUploadComplete,
      tn::kTaskStart,
      tn::kTaskProgress,
      tn::kTaskResult,
      tn::kTaskView,
      tn::kTaskRespond,
      tn::kGenerationModelsList,
      tn::kGenerationQuote,
      tn::kGenerationImageStart,
      tn::kGenerationVideoStart,
      tn::kGenerationAudioStart,
      tn::kGenerationGet,
      tn::kGenerationRespond,
      tn::kGenerationCancel,
      tn::kCanvasRead,
      tn::kCanvasCommit,
      tn::kCanvasTimelineRead,
      tn::kCanvasTimelineCommit,
      tn::kCanvasRun,
      tn::kCanvasRunCancel,
      tn::kCanvasEmbedSession,
      tn::kAssetsList,
      tn::kAssetGet,
      tn::kAssetDownload,
      tn::kAssetUploadBegin,
      tn::kAssetUploadComplete,
      tn::kAssetCreate,
      tn::kAssetUpdate,
      tn::kAssetDelete,
  };
  return names;
}

// The set is built from the list on first call and holds views of the same characters, so the list
// stays the single source.
bool isObservedToolName(std::string_view name) {
  static const std::set<std::string_view>& set =
      *new std::set<std::string_view>(observedToolNameList().begin(), observedToolNameList().end());
  return set.contains(name);
}

// Each call returns the same family, so what Init registers is what callers update.
std::shared_ptr<obs::CounterVec> toolCallsTotal() {
  static const auto& family = *new auto(obs::NewCounterVec(
      {.name = "videoapigateway_mcp_tool_calls_total",
       .help = "MCP tool outcomes, separate from HTTP and asynchronous execution outcomes."},
      {"tool", "auth_origin", "result", "error_code", "env"}));
  return family;
}

// Shares the counter's labels except error_code. Bucket bounds are in seconds: a call of 2 seconds
// falls between the bounds 1 and 3.
std::shared_ptr<obs::HistogramVec> toolDurationSeconds() {
  static const auto& family =
      *new auto(obs::NewHistogramVec({.name = "videoapigateway_mcp_tool_duration_seconds",
                                      .help = "MCP tools/call duration.",
                                      .buckets = {0.01, 0.05, 0.1, 0.5, 1, 3, 10, 30, 75}},
                                     {"tool", "auth_origin", "result", "env"}));
  return family;
}

// The counter is registered before the histogram, and the first failure ends the program, so a
// later one is not attempted.
void Init() {
  auto calls = toolCallsTotal();
  auto duration = toolDurationSeconds();
  // Both pointers are converted to the common Collector base, since a braced list needs one
  // element type.
  for (std::shared_ptr<obs::Collector> c :
       {std::shared_ptr<obs::Collector>(calls), std::shared_ptr<obs::Collector>(duration)}) {
    if (Status s = obs::DefaultRegistry().Register(c); !s) {
      Panic(s.error().Text());
    }
  }
}

}  // namespace zelnor::capabilitymcp
