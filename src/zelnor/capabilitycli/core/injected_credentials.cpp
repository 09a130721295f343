/*
 * Sets up a connection that runs on a key supplied by its host, and takes that key out of errors.
 * The first function lets the environment check fill c.selected before it copies anything from
 * there, so an early failure leaves the token unset. The second rebuilds the error record, calls
 * itself on an upload cause, and puts the filtered diagnostics back on top.
 */
#include "zelnor/capabilitycli/core/injected_credentials.h"

#include <optional>
#include <string>

#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitycli/core/upload_error.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {

namespace client = capabilitymcp::client;

namespace {

bool holds(std::string_view s, std::string_view key) {
  return s.find(key) != std::string_view::npos;
}

// The rewritten record without diagnostics (steps for upload errors and Failures).
Error redactRecord(const Error& err, std::string_view key) {
  // An upload error can carry a Failure as its cause, so it is looked for first and its cause goes
  // through the whole redaction again.
  if (const auto* upload = err.As<resourceUploadError>()) {
    std::string upload_id = holds(upload->uploadID, key) ? std::string() : upload->uploadID;
    return NewResourceUploadError(upload->stage, std::move(upload_id),
                                  RedactInjectedError(upload->cause, key));
  }
  if (const auto* failure = err.As<capabilityimage::Failure>()) {
    capabilityimage::Failure copy = *failure;
    if (holds(copy.Code, key)) copy.Code = "MCP_TOOL_FAILED";
    if (copy.InvocationID && holds(*copy.InvocationID, key)) copy.InvocationID.reset();
    if (holds(copy.RetryAction, key)) copy.RetryAction = std::string(capabilityimage::kRetryNone);
    // The message and the active task are never printed raw today, but a credential must not
    // survive in any printable field of the record.
    if (holds(copy.Message, key)) copy.Message.clear();
    if (copy.ActiveTaskID && holds(*copy.ActiveTaskID, key)) copy.ActiveTaskID.reset();
    return copy.AsError();
  }
  return err;
}

}  // namespace

Status ConfigureInjectedCredential(connection& c, const BuildSettings& settings,
                                   const Getenv& getenv) {
  if (Status st = ConfigureEnvironment(c, settings, getenv); !st) return Fail(st.error());
  if (!c.url.empty() && c.url != c.selected.MCPURL) return errEnvironmentMismatch;
  c.url = c.selected.MCPURL;
  c.accessToken = c.injectedKey;
  c.file.clear();
  c.profile.clear();
  if (c.backendID.empty()) c.backendID = c.selected.BackendID;
  return Ok();
}

Error RedactInjectedError(const Error& err, std::string_view key) {
  // An empty key is found in every string, so without this return each checked field would be
  // replaced.
  if (key.empty() || err.IsNil()) return err;
  Error result = redactRecord(err, key);
  // Read from the incoming err, because a rewritten record has lost the layers that carried the
  // diagnostics.
  auto [diagnostics, ok] = client::ErrorDiagnostics(err);
  if (ok) result = client::WithDiagnostics(result, diagnostics.Safe({std::string(key)}));
  return result;
}

}  // namespace zelnor::capabilitycli
