// Normalisation and validation of a task start.
#include <array>
#include <string>
#include <string_view>

#include "zelnor/base/strings.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/capabilitytasks/tasks_internal.h"
#include "zelnor/capability/scopes/errors.h"

namespace zelnor::capabilitytasks {

namespace {

// Both limits count bytes, not characters, so text in multi-byte UTF-8 reaches them sooner.
constexpr size_t kMaxIDBytes = 128;
constexpr size_t kMaxQueryBytes = 32000;

// 1 to 128 bytes, no leading or trailing Unicode white space, no NUL, CR or LF.
bool validIdentifier(std::string_view s) {
  if (s.empty() || s.size() > kMaxIDBytes) return false;
  if (TrimSpace(s).size() != s.size()) return false;
  // The explicit length is needed because the literal begins with NUL: without it the view would
  // be empty and nothing would be refused.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (a == value) return true;
  }
  return false;
}

// The number of the first failed rule, or 0. Works on a copy: the caller's request is unchanged.
uint8_t normalize(StartRequest r) {
  // The order of the checks decides which number a request with several faults gets. The numbers
  // do not follow that order: 15 is tested before 10 to 14.
  if (!oneOf(r.ThinkingLevel, {"", "low", "medium", "high", "xhigh"})) return 1;
  if (r.RequireApproval.has_value() && *r.RequireApproval) r.RequireApproval.reset();

  if (r.RequestID.empty()) return 2;
  // Tested ahead of validIdentifier, which also refuses long values, so that length gets its own
  // reason.
  if (r.RequestID.size() > kMaxIDBytes) return 3;
  if (!validIdentifier(r.RequestID)) return 4;

  if (IsBlank(r.Query)) return 5;
  if (r.Query.size() > kMaxQueryBytes) return 6;
  if (r.Query.find('\0') != std::string::npos) return 7;

  if (!r.ProjectID.empty()) {
    if (r.ProjectID.size() > kMaxIDBytes) return 8;
    if (!validIdentifier(r.ProjectID)) return 9;
  }

  // A conversation ID sent without a mode is therefore judged as "main" and fails with 10.
  if (r.ConversationMode.empty()) r.ConversationMode = "main";
  if (!oneOf(r.ConversationMode, {"new", "main", "existing"})) return 15;

  if (r.ConversationMode == "existing") {
    if (r.ProjectID.empty()) return 11;
    if (r.ConversationID.empty()) return 12;
    if (r.ConversationID.size() > kMaxIDBytes) return 13;
    if (!validIdentifier(r.ConversationID)) return 14;
  } else if (!r.ConversationID.empty()) {
    return 10;
  }
  // Mode "new" with a conversation ID has already returned 10, even when the project is missing
  // too.
  if (r.ConversationMode == "new" && r.ProjectID.empty()) return 16;
  return 0;
}

struct RuleDetails {
  std::string_view field;
  std::string_view reason;
};

// Indexed by rule number minus one, so an entry's position is its meaning: rule 10 is kRules[9],
// "not_allowed_for_mode".
constexpr std::array<RuleDetails, 16> kRules = {{
    {"thinking_level", "invalid_enum"},
    {"request_id", "required"},
    {"request_id", "too_long"},
    {"request_id", "invalid_format"},
    {"query", "required"},
    {"query", "too_long"},
    {"query", "contains_nul"},
    {"project_id", "too_long"},
    {"project_id", "invalid_format"},
    {"conversation_id", "not_allowed_for_mode"},
    {"project_id", "required_for_existing"},
    {"conversation_id", "required"},
    {"conversation_id", "too_long"},
    {"conversation_id", "invalid_format"},
    {"conversation_mode", "invalid_enum"},
    {"conversation_mode", "requires_project_id"},
}};

}  // namespace

// Callers can match the general ErrInvalidArgument with Is, or get the rule number back with As.
Error ValidationError::AsError() const {
  return Error::Typed(capabilityauth::ErrInvalidArgument.Text(), *this,
                      {capabilityauth::ErrInvalidArgument});
}

Error ProjectBusyError::AsError() const {
  return Error::Typed("PROJECT_TASK_BUSY", *this, {ErrProjectBusy});
}

// A refusal is observed with an empty Record, so the request's identifiers are not passed on. A
// valid request is not observed here.
Status ValidateStartRequest(const Context& ctx, const StartRequest& request) {
  const uint8_t rule = normalize(request);
  if (rule == 0) return Ok();
  const Error err = ValidationError{rule}.AsError();
  observeTask(ctx, Record{}, "start", "validate", "error", err, std::chrono::nanoseconds(0));
  return err;
}

ValidationField ValidationDetails(const Error& err) {
  if (!err) return {};
  const ValidationError* v = err.As<ValidationError>();
  // Rule 0 would wrap around as an index, and a number above 16 would read past the table.
  if (v == nullptr || v->Rule < 1 || v->Rule > kRules.size()) return {};
  const RuleDetails& d = kRules[v->Rule - 1];
  return {std::string(d.field), std::string(d.reason)};
}

}  // namespace zelnor::capabilitytasks
