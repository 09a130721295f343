// The envelope table of the tool surface's tests: errors as gateways and decoders raise them, and
// the exact envelope text a client must see for each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/capability/capabilitycanvas/gateway.h"
#include "zelnor/capability/capabilitycanvas/records.h"
#include "zelnor/capability/capabilitygeneration/records.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/scopes/errors.h"

namespace zelnor::testsupport {}

namespace zelnor::capabilitymcp::testsupport {
using namespace ::zelnor::testsupport;  // NOLINT(build/namespaces)

// A text that no envelope may ever carry; every case's error holds it somewhere.
inline constexpr std::string_view kLeakMarker = "hunter2-leak-marker";

// Written out in full instead of being built from the tables under test, so a change of wording
// there fails the tests until it is repeated here. Adjacent raw literals join into one string
// without line breaks.
inline constexpr std::string_view kDefault =
    R"({"code":"DEPENDENCY_UNAVAILABLE","message":"A dependency is temporarily unavailable; )"
    R"(keep the original request identity.","retry_action":"retry_same_request",)"
    R"("invocation_id":null,"retry_after_ms":null})";
// Expected both for the plain permission sentinel and for a canvas rejection with status 403,
// whose hint must not show.
inline constexpr std::string_view kDenied =
    R"({"code":"PERMISSION_DENIED","message":"The current authorization cannot access this )"
    R"(operation or object.","retry_action":"none","invocation_id":null,"retry_after_ms":null})";
// Left without its closing brace on purpose. A case appends either "}" alone, when there are no
// details, or the field and reason followed by the brace. It fits only cases without a detail,
// since a detail changes the message as well.
inline constexpr std::string_view kContract =
    R"({"code":"INVALID_ARGUMENT","message":"The arguments do not satisfy this tool's product )"
    R"(capability contract.","retry_action":"none","invocation_id":null,"retry_after_ms":null)";

// Builds a record in which only the code should matter. The message is the leak marker, and the
// retry action "none" differs from what some codes must answer: for RATE_LIMITED the envelope has
// to say retry_same_request, which shows that the record's own action is ignored.
inline capabilityimage::Failure failureWithCode(std::string code) {
  capabilityimage::Failure f;
  f.Code = std::move(code);
  f.Message = std::string(kLeakMarker);
  f.RetryAction = "none";
  return f;
}

// One row of the table: an input error and the complete text expected for it.
struct EnvelopeCase {
  // Printed when a check fails, to identify the row.
  std::string name;
  Error err;
  // Compared byte for byte, so keys must appear in the order in which the envelope is encoded.
  std::string envelope;
};

// Builds a fresh table on every call and returns it by value. The rows cover each layer of
// SafeError: default, record, sentinel, busy wording and validation details, along with chains
// where two of them compete. A new code or a changed priority needs a row here.
inline std::vector<EnvelopeCase> EnvelopeCases() {
  // The busy sentences are kept as separate pieces, because the cases combine them differently.
  // Each piece starts with a space, so they can be joined directly after the opening words.
  const std::string busy_head = " already has an active task, so this request was not admitted.";
  const std::string busy_tail = " After it ends, retry this same request unchanged.";
  const std::string no_bypass = " Do not create another project to bypass it.";
  // Expected when no task id is known, which covers both the bare sentinel and a busy error with
  // an empty id.
  const std::string unreadable =
      " This authorization cannot read that task; ask the user to check the project in Canvas.";
  // Expected only together with an active_task_id field, as the sentence tells the client to use
  // it.
  const std::string readable =
      " Read active_task_id with zelnor_task_progress and present any pending actions to the "
      "user; the user may also finish or stop it in Canvas.";
  // Wraps a message in the envelope of a busy sentinel, which advises a retry. Both arguments are
  // inserted without JSON escaping, so they must not contain quotes, backslashes or control
  // characters.
  auto busy = [](std::string message, std::string task) {
    std::string s = R"({"code":"TARGET_BUSY","message":")" + message +
                    R"(","retry_action":"retry_same_request","invocation_id":null,)"
                    R"("retry_after_ms":null)";
    // An empty task leaves the key out altogether, while invocation_id and retry_after_ms are
    // written as null.
    if (!task.empty()) s += R"(,"active_task_id":")" + task + "\"";
    return s + "}";
  };
  // The same code reached through a record alone. No sentinel is in the chain, so the table's
  // message and contact_support remain in place of the retry advice.
  const std::string maintainer =
      R"({"code":"TARGET_BUSY","message":"This request cannot be executed safely; contact the )"
      R"(maintainer.","retry_action":"contact_support","invocation_id":null,)"
      R"("retry_after_ms":null})";

  // Several rows hold two causes to fix a priority. "sentinel wins over the record" pairs a
  // NOT_FOUND record with ErrPermissionDenied and expects the latter; "unauthenticated first"
  // lists its sentinels in the reverse of their priority, so chain order cannot decide; "both busy
  // sentinels" expects the canvas text. The canvas refusals differ in status: 403 and 404 drop the
  // hint, while 422 passes its detail on with the reason canvas_rejected and no field.
  return {
      {"plain error", Errorf("db password=%s at 10.0.0.7", kLeakMarker), std::string(kDefault)},
      {"rate limited record", failureWithCode("RATE_LIMITED").AsError(),
       R"({"code":"RATE_LIMITED","message":"Requests are too frequent; keep the original )"
       R"(parameters and retry later.","retry_action":"retry_same_request",)"
       R"("invocation_id":null,"retry_after_ms":2000})"},
      {"record with the default code", failureWithCode("DEPENDENCY_UNAVAILABLE").AsError(),
       std::string(kDefault)},
      {"record with an unknown code", failureWithCode("SOMETHING_ELSE").AsError(),
       std::string(kDefault)},
      {"sentinel wins over the record",
       Error::Wrap("both",
                   {failureWithCode("NOT_FOUND").AsError(), capabilityauth::ErrPermissionDenied}),
       std::string(kDenied)},
      {"busy through a record", failureWithCode("TARGET_BUSY").AsError(), maintainer},
      {"task busy sentinel alone", Errorf("start: %w", capabilitytasks::ErrProjectBusy),
       busy("This conversation or project" + busy_head + unreadable + busy_tail + no_bypass, "")},
      {"project-wide busy with a task", capabilitytasks::ProjectBusyError{"task-9", true}.AsError(),
       busy("Another conversation in this project" + busy_head + readable + busy_tail +
                " This server still runs one task per project, so a separate conversation would "
                "be rejected too." +
                no_bypass,
            "task-9")},
      {"conversation busy", capabilitytasks::ProjectBusyError{"", false}.AsError(),
       busy("This conversation" + busy_head + unreadable + busy_tail +
                " To run independent work in parallel instead, start it as a new request (its "
                "own request_id) in a separate conversation of the same project "
                "(conversation_mode=new); it does not inherit this conversation's history." +
                no_bypass,
            "")},
      {"both busy sentinels",
       Error::Wrap("x", {capabilitytasks::ErrProjectBusy, capabilitycanvas::ErrBusy}),
       busy("Selected Canvas nodes still have unsettled execution. Wait for the current run and "
            "retry the same request; do not create a duplicate run.",
            "")},
      {"start rule", capabilitytasks::ValidationError{1}.AsError(),
       std::string(kContract) + R"(,"field":"thinking_level","reason":"invalid_enum"})"},
      {"generation input",
       capabilitygeneration::InvalidInputError{"prompt", "too_long", "Shorten the prompt."}
           .AsError(),
       R"({"code":"INVALID_ARGUMENT","message":"The request was refused before any effect; )"
       R"(correct the input using detail and retry with the same request identity.",)"
       R"("retry_action":"none","invocation_id":null,"retry_after_ms":null,"field":"prompt",)"
       R"("reason":"too_long","detail":"Shorten the prompt."})"},
      {"canvas refusal 403", capabilitycanvas::RejectedError{403, "X", "hint"}.AsError(),
       std::string(kDenied)},
      {"canvas refusal 404", capabilitycanvas::RejectedError{404, "X", "hint"}.AsError(),
       R"({"code":"NOT_FOUND","message":"The current authorization cannot access this )"
       R"(operation or object.","retry_action":"none","invocation_id":null,)"
       R"("retry_after_ms":null})"},
      {"canvas refusal 422", capabilitycanvas::RejectedError{422, "X", "Use a node id."}.AsError(),
       R"({"code":"INVALID_ARGUMENT","message":"The request was refused before any effect; )"
       R"(correct the input using detail and retry with the same request identity.",)"
       R"("retry_action":"none","invocation_id":null,"retry_after_ms":null,)"
       R"("reason":"canvas_rejected","detail":"Use a node id."})"},
      {"decoder refusal", Errorf("%w: bad", capabilityauth::ErrInvalidArgument),
       std::string(kContract) + "}"},
      {"image conflict", capabilityimage::ErrConflict,
       R"({"code":"IDEMPOTENCY_CONFLICT","message":"This client_request_id or request_id is )"
       R"(already bound to a different request. If you are starting a new operation or changing )"
       R"(parameters, retry once with a new unique client_request_id/request_id; if you are )"
       R"(reconciling an uncertain submission, resend the exact original parameters.",)"
       R"("retry_action":"none","invocation_id":null,"retry_after_ms":null})"},
      {"stale generation", capabilitygeneration::ErrCanceled,
       R"({"code":"TARGET_STALE","message":"The target context is no longer valid.",)"
       R"("retry_action":"refresh_context","invocation_id":null,"retry_after_ms":null})"},
      {"unauthenticated first",
       Error::Wrap("x", {capabilityauth::ErrPermissionDenied, capabilityauth::ErrUnauthenticated}),
       R"({"code":"UNAUTHENTICATED","message":"The credential is invalid or expired.",)"
       R"("retry_action":"reconnect","invocation_id":null,"retry_after_ms":null})"},
      {"disabled", capabilityauth::ErrDisabled,
       R"({"code":"CAPABILITY_DISABLED","message":"This request cannot be executed safely; )"
       R"(contact the maintainer.","retry_action":"contact_support","invocation_id":null,)"
       R"("retry_after_ms":null})"},
  };
}

}  // namespace zelnor::capabilitymcp::testsupport
