/*
 * Turns results and errors into the JSON documents that a command prints, and returns the exit
 * code that goes with each. Error paths collect a map from key to ready JSON text and end in
 * FailWithBody, while results pass through WriteEncoded, which falls back to an error object when
 * encoding or writing fails. Fields of a service failure are copied only after a pattern, list or
 * range check, and its message text is replaced by a fixed sentence. The shared regular
 * expressions are compiled on first use.
 */
#include "zelnor/capabilitycli/core/envelope.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zelnor/base/json/writer.h"
#include "zelnor/base/regex.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitycli/core/envelope_internal.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {

const Regex& productErrorCode();

namespace {

constexpr std::string_view kToolFailedMessage =
    "MCP call failed; inspect the structured error and keep the original request identity.";
constexpr std::string_view kConnectFailedMessage =
    "Check MCP HTTPS endpoint, ingress, credentials and Zelnor grant; redirects are disabled";

std::string Str(std::string_view s) { return json::Quote(s, true); }

// An empty return tells WriteToolError to keep its generic message. The codes compared here all
// satisfy productErrorCode, so a specific sentence goes out together with its own code.
std::string_view FixedMessage(std::string_view code) {
  if (code == "TARGET_BUSY") {
    return "The project has an active task. Follow active_task_id (or the saved task ID) with task "
           "progress and handle its pending action; after it ends, retry the same request "
           "unchanged. Do not create a new request or project to bypass it.";
  }
  if (code == "UNAUTHENTICATED") {
    return "Credentials are invalid or expired. Refresh or reconnect the current account.";
  }
  if (code == "INVALID_ARGUMENT") {
    return "Inputs do not match the tool schema. Correct the arguments before retrying.";
  }
  if (code == "IDEMPOTENCY_CONFLICT") {
    return "This request ID is bound to different inputs. Reconcile the original request; do not "
           "generate a new ID.";
  }
  return {};
}

bool KnownRetryAction(std::string_view a) {
  return a == "none" || a == "reconnect" || a == "contact_support" || a == "refresh_context" ||
         a == "retry_same_request";
}

}  // namespace

Writer FdWriter(int fd) {
  return [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        // An interrupted call wrote nothing, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return Error::New(std::string("write: ") + std::strerror(errno));
      }
      // A short write leaves the tail for the next round: if 4 of 10 bytes went out, the loop
      // continues with the last 6.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
}

// Keys are quoted here but values are inserted as they are, so callers must pass strings through
// Str and numbers as digits. An unquoted string would make the document invalid JSON. An empty
// writer is skipped, since calling an empty std::function throws.
int FailWithBody(const Writer& w, int exit, const std::map<std::string, std::string>& body) {
  std::string doc = "{\"error\":{";
  bool first = true;
  for (const auto& [key, value] : body) {  // std::map: ascending byte order
    if (!first) doc += ',';
    first = false;
    doc += Str(key);
    doc += ':';
    doc += value;
  }
  doc += "}}\n";
  if (w) (void)w(doc);
  return exit;
}

int WriteError(const Writer& w, int exit, std::string_view code, std::string_view message) {
  return FailWithBody(w, exit, {{"code", Str(code)}, {"message", Str(message)}});
}

int WriteEncoded(const Writer& out, const Writer& errOut, const Result<std::string>& document) {
  if (!document) return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", kOutputFailedMessage);
  // The line break joins the document before the write, so both go out in one call to the writer.
  std::string bytes = *document;
  bytes += '\n';
  if (!out || !out(bytes)) {
    return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", kOutputFailedMessage);
  }
  return kExitOK;
}

Result<std::string> EncodeResult(const json::Value& value, bool sort_keys) {
  return json::Write(value,
                     json::WriteOptions{.escape_html = true, .sort_keys = sort_keys, .indent = 2});
}

void AddErrorDiagnostics(std::map<std::string, std::string>& body, const Error& err) {
  auto [diag, ok] = capabilitymcp::client::ErrorDiagnostics(err);
  if (!ok) return;
  auto text = json::Marshal(diag);
  // If the diagnostics cannot be encoded, the key is left out and the error object is still
  // written.
  if (text) body["diagnostics"] = *text;
}

int NotAvailable(const Writer& errOut, std::string_view feature) {
  return WriteError(errOut, kExitUsage, "NOT_AVAILABLE",
                    std::string(feature) + " is not available in this build of zelnor");
}

int WriteToolError(const Writer& out, std::string_view operation, const Error& err) {
  std::map<std::string, std::string> body;
  std::string code = "MCP_TOOL_FAILED";
  std::string message(kToolFailedMessage);
  std::string retry = "none";
  if (const auto* f = err.As<capabilityimage::Failure>()) {
    // A code outside the pattern is not echoed: "not_found" is lower case, so MCP_TOOL_FAILED
    // stays.
    if (productErrorCode().FullMatch(f->Code)) code = f->Code;
    if (KnownRetryAction(f->RetryAction)) retry = f->RetryAction;
    // The delay is kept from 0 to 300000 ms (5 minutes), both ends included. Outside that range it
    // is dropped, not clamped.
    if (f->RetryAfterMS && *f->RetryAfterMS >= 0 && *f->RetryAfterMS <= 300000) {
      body["retry_after_ms"] = std::to_string(*f->RetryAfterMS);
    }
    if (f->InvocationID && ProductInvocationID().FullMatch(*f->InvocationID)) {
      body["invocation_id"] = Str(*f->InvocationID);
    }
    // The task ID is reported just for TARGET_BUSY, whose fixed message refers to active_task_id.
    if (f->Code == "TARGET_BUSY" && f->ActiveTaskID &&
        ProductInvocationID().FullMatch(*f->ActiveTaskID)) {
      body["active_task_id"] = Str(*f->ActiveTaskID);
    }
    if (std::string_view fixed = FixedMessage(f->Code); !fixed.empty()) message = fixed;
  }
  body["code"] = Str(code);
  body["operation"] = Str(operation);
  body["message"] = Str(message);
  body["retry_action"] = Str(retry);
  AddErrorDiagnostics(body, err);
  return FailWithBody(out, kExitTool, body);
}

int WriteConnectError(const Writer& out, const Error& err) {
  std::map<std::string, std::string> body = {{"code", Str("MCP_CONNECT_FAILED")},
                                             {"message", Str(kConnectFailedMessage)}};
  AddErrorDiagnostics(body, err);
  return FailWithBody(out, kExitConnect, body);
}

const Regex& validMarketplaceName() {
  // The object is allocated once and never deleted, so the reference stays valid even while other
  // static objects are being destroyed at exit. The functions below do the same.
  static const Regex& re = *new Regex(Regex::MustCompile("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
  return re;
}
const Regex& productErrorCode() {
  static const Regex& re = *new Regex(Regex::MustCompile("^[A-Z][A-Z0-9_]{0,63}$"));
  return re;
}
const Regex& ProductInvocationID() {
  static const Regex& re = *new Regex(Regex::MustCompile("^[A-Za-z0-9_.:-]{1,128}$"));
  return re;
}
const Regex& SemverPattern() {
  // "v1.2.3-rc.1+b5" matches with the groups 1, 2, 3 and rc.1; the build part is matched but not
  // captured. "1.02.3" fails because a number may not start with a zero.
  static const Regex& re = *new Regex(Regex::MustCompile(
      R"(^v?(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([A-Za-z0-9.-]+))?(?:\+[A-Za-z0-9.-]+)?$)"));
  return re;
}
const Regex& Sha256HexRe() {
  static const Regex& re = *new Regex(Regex::MustCompile("^[0-9a-f]{64}$"));
  return re;
}
const Regex& UpgradeFlowBlockRe() {
  // (?s) lets the dot cross line breaks, and the lazy .*? stops at the first end marker, so two
  // blocks are not joined into one match. The tail also takes the line breaks after the marker,
  // including two in CRLF form.
  static const Regex& re = *new Regex(Regex::MustCompile(
      "(?s)ZELNOR_INSTRUCTION_BEGIN: upgrade-flow.*?ZELNOR_INSTRUCTION_END\r?\n*\r?\n*"));
  return re;
}

}  // namespace zelnor::capabilitycli
