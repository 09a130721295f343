// Transport diagnostics: the small record of where a request to the service failed (name
// resolution, TLS, connecting, the HTTP answer, decoding) and which log entry of the service
// belongs to it. Every record passes Safe before it is attached to an error or printed, so no
// credential or personal value reaches the output.
//
//   auto observed = ObserveHTTP(ctx, request, send, {token});
//   if (!observed.response) return WithDiagnostics(observed.response.error(),
//   observed.diagnostics);
//   ...
//   auto [diag, ok] = ErrorDiagnostics(err);   // later, when printing the error
//
// One MCP tool call has one callObservation: it travels in the call's context, the first POST
// exchange of the call records its diagnostics into it, and the call's errors are wrapped with
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/record.h"

namespace zelnor::capabilitymcp::client {

// Where an exchange failed, and what the service said about it. Every key is omitted when empty.
struct Diagnostics {
  int HTTPStatus = 0;        // "http_status": 100 to 599
  std::string LogID;         // "log_id": the X-Log-ID answer header
  std::string CFRay;         // "cf_ray": the CF-Ray answer header
  std::string NetworkStage;  // "network_stage": "dns", "tls", "connect", "timeout", "canceled",
                             // "http", "response_decode"
  std::optional<int64_t> DurationMS;  // "duration_ms": 0 to 86,400,000; absent when not measured
  std::string
      TransferStage;  // "transfer_stage": "file", "request", "transfer", "response", "write"

  // True when every field is zero, empty or absent.
  bool empty() const;

  // The record with every value that is out of range, not of the expected shape, credential-like,
  // or contains one of the secrets (non-empty ones) removed. The receiver is not changed.
  Diagnostics Safe(const std::vector<std::string>& secrets = {}) const;

  static const json::Record<Diagnostics>& JsonRecord();
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// The payload of an error that carries diagnostics. Its text is exactly the cause's text and the
// cause is its only wrapped error, so identity and type lookups see through it.
struct diagnosticError {
  Error cause;
  Diagnostics data;
};

// The result of ErrorDiagnostics: the record and whether it holds anything.
struct ErrorDiagnosticsResult {
  Diagnostics diagnostics;
  bool ok = false;
};

// The record of the first diagnosticError along err's chain, made Safe; ok when that record is not
// empty. Without one: an empty record and false.
ErrorDiagnosticsResult ErrorDiagnostics(const Error& err);

// err carrying d (made Safe); nil for a nil err. An empty record is attached too.
Error WithDiagnostics(const Error& err, const Diagnostics& d);

// The network stage of a failed exchange: "canceled" (the context was cancelled), "timeout" (its
// deadline passed, or a time limit of the request ran out), "dns", "tls", "connect", else "http".
std::string NetworkStage(const Error& err);

// ---- observed exchange --------------------------------------------------------------------------

// Performs one HTTP exchange with a connection trace (DefaultClient().Send or an equivalent).
using SendFunc =
    std::function<Result<http::Response>(const Context&, const http::Request&, http::Trace*)>;

struct ObservedHTTP {
  Result<http::Response> response;  // exactly what the send function returned
  Diagnostics diagnostics;          // made Safe with the secrets
};

// Sends request once through send with a trace and returns its outcome unchanged, with diagnostics:
// the status, a single X-Log-ID and a single CF-Ray value of the answer, "http" for a status
// outside 200-299; for a failure its NetworkStage, or the connection phase the trace saw fail when
// that says "http". The body is read inside the exchange, so a failure while reading it (after the
// header block arrived) keeps the answer's status and log ID and is classified with "http" read as
// "response_decode"; a failure of the caller's own body callbacks or body cap adds no stage (the
// caller decides). duration_ms is never set here.
ObservedHTTP ObserveHTTP(const Context& ctx, const http::Request& request, const SendFunc& send,
                         const std::vector<std::string>& secrets);

// ---- call observation ---------------------------------------------------------------------------

// The diagnostics of one MCP call. Shared between the caller's thread and the transport; every
// access holds the mutex, and once finished the record no longer changes.
class callObservation {
 public:
  // True only for the first claim of an unfinished observation (the first POST exchange of the
  // call).
  bool claim();
  // Replaces the recorded diagnostics unless the observation is finished.
  void record(const Diagnostics& d);
  // A copy of the recorded diagnostics.
  Diagnostics snapshot() const;
  // Marks the call as returned: no further updates.
  void finish();
  // err with the recorded diagnostics attached (see the .cpp); nil for nil. An error that already
  // carries a non-empty record is returned unchanged. decode tells that the failure happened after
  // an answer arrived (a decoding failure rather than a server's JSON-RPC error).
  Error wrap(const Error& err, bool decode) const;

 private:
  mutable std::mutex mu_;
  bool claimed_ = false;
  bool finished_ = false;
  Diagnostics data_;
};

// The context of a call carrying its observation, and the observation a context carries (nullptr
// when none).
Context WithCallObservation(const Context& ctx, std::shared_ptr<callObservation> observation);
std::shared_ptr<callObservation> CallObservationFrom(const Context& ctx);

// A response body read in pieces (bytes read, 0 at the end) that reports a read failure to its call
// observation.
class observedBody {
 public:
  using ReadFunc = std::function<Result<size_t>(std::span<char> buf)>;
  observedBody(ReadFunc body, std::shared_ptr<callObservation> observation)
      : body_(std::move(body)), observation_(std::move(observation)) {}

  // Reads from the wrapped body. A failure is recorded into the observation (its network stage,
  // with "http" read as "response_decode"); the bytes and the error are returned unchanged.
  Result<size_t> Read(std::span<char> buf);

 private:
  ReadFunc body_;
  std::shared_ptr<callObservation> observation_;
};

// ---- sending hook of the MCP client -------------------------------------------------------------

// Sends one MCP request and returns the raw JSON of its result (the MCP client's send handler).
using SendHandler = std::function<Result<std::string>(const Context&, std::string_view method,
                                                      std::string_view params)>;

}  // namespace zelnor::capabilitymcp::client
