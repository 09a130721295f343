/*
 * Reduces the outcome of an HTTP exchange to a small record, filters it and attaches it to errors.
 * ObserveHTTP fills a record from the answer, or from the error and the connection trace; a
 * callObservation keeps the record while the call runs; wrap joins it to the call's error, and
 * ErrorDiagnostics reads it back. Safe runs both when a record is attached and when it is read.
 * diagnosticMiddleware frames each request: it puts an observation into the context, calls the
 * next handler, wraps its error and finishes the observation.
 */
#include "zelnor/capabilitymcp/client/diagnostics.h"

#include <algorithm>
#include <array>

#include "zelnor/capabilitymcp/client/diagnostics_internal.h"
#include "zelnor/common/credentialprefix/credentialprefix.h"

namespace zelnor::capabilitymcp::client {

namespace {

constexpr int64_t kMaxDurationMS = 86'400'000;  // one day

// Compares ASCII ranges directly, so the result does not depend on the C locale and a negative
// char is simply rejected.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$
bool MatchesLogIDPattern(std::string_view s) {
  // The empty test comes first so that s[0] is read only when it exists. The limit of 128 is the
  // one leading character plus up to 127 more.
  if (s.empty() || s.size() > 128 || !IsAlnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return IsAlnum(c) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// ^[a-fA-F0-9]{16}-[A-Z]{3}$
bool MatchesCFRayPattern(std::string_view s) {
  // 16 hex digits, the dash at index 16 and three letters at 17 to 19 make exactly 20 characters,
  // so the indexes below are in range.
  if (s.size() != 20 || s[16] != '-') return false;
  for (size_t i = 0; i < 16; ++i) {
    if (!IsHex(s[i])) return false;
  }
  for (size_t i = 17; i < 20; ++i) {
    if (s[i] < 'A' || s[i] > 'Z') return false;
  }
  return true;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Tries each start position and compares with ASCII letters folded: the needle "zpk_" is found in
// "req-ZPK_abc" at i = 4.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    bool match = true;
    for (size_t j = 0; j < needle.size(); ++j) {
      if (LowerAscii(haystack[i + j]) != LowerAscii(needle[j])) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

bool IsTokenRunChar(char c) { return IsAlnum(c) || c == '_' || c == '-'; }

// Somewhere in s: three runs of [A-Za-z0-9_-] joined by two dots (the shape of a JSON Web Token).
bool ContainsTokenShape(std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 1; i < n; ++i) {
    // One run character before the dot is enough to prove the first run; its full length does not
    // matter.
    if (s[i] != '.' || !IsTokenRunChar(s[i - 1])) continue;
    size_t k = i + 1;
    while (k < n && IsTokenRunChar(s[k])) ++k;
    // k > i + 1 demands a middle run that is not empty. In "eyJh.eyJz.sig-_" the first dot is at
    // 4, k stops at the dot at 9 and 's' follows, so it matches; in "ab..cd" k stays at i + 1 and
    // it does not.
    if (k > i + 1 && k + 1 < n && s[k] == '.' && IsTokenRunChar(s[k + 1])) return true;
  }
  return false;
}

// The credential-like pattern: a credential prefix of the system in any letter case, or a token
// shape.
bool IsCredentialLike(std::string_view s) {
  namespace prefix = common::credentialprefix;
  static constexpr std::array<std::string_view, 4> kPrefixes = {
      prefix::kPersonalKey, prefix::kOAuthAccessToken, prefix::kOAuthRefreshToken,
      prefix::kOAuthAuthorizationCode};
  for (std::string_view p : kPrefixes) {
    if (ContainsFold(s, p)) return true;
  }
  return ContainsTokenShape(s);
}

// The empty string counts as known so that an unset stage passes. The comparison is exact, so
// "DNS" or free error text is refused.
bool IsKnownNetworkStage(std::string_view s) {
  return s.empty() || s == "dns" || s == "tls" || s == "http" || s == "connect" || s == "timeout" ||
         s == "canceled" || s == "response_decode";
}

bool IsKnownTransferStage(std::string_view s) {
  return s.empty() || s == "file" || s == "write" || s == "request" || s == "response" ||
         s == "transfer";
}

// True when any TransportError in err's tree satisfies pred.
template <class Pred>
bool AnyTransportError(const Error& err, const Pred& pred) {
  if (err.IsNil()) return false;
  // As() on a node returns its own payload first, so visiting every node sees every payload.
  if (const http::TransportError* p = err.As<http::TransportError>(); p != nullptr && pred(*p)) {
    return true;
  }
  // As yields only the first payload, which may fail pred while a cause beside it satisfies it,
  // such as a kTimeout error wrapped next to a kDns one. The recursion reaches those.
  for (const Error& cause : err.Causes()) {
    if (AnyTransportError(cause, pred)) return true;
  }
  return false;
}

bool HasKind(const Error& err, http::ErrorKind kind) {
  return AnyTransportError(err, [kind](const http::TransportError& p) { return p.kind == kind; });
}

// The single value of a header, or "" when it is absent or repeated.
std::string SingleValue(const http::Headers& headers, std::string_view name) {
  std::vector<std::string> values = headers.Values(name);
  return values.size() == 1 ? values.front() : std::string();
}

// Copies the identifiers unfiltered, so the caller has to run Safe on the record afterwards. A
// redirect such as 302 also gets the stage "http".
void FillFromAnswer(Diagnostics& d, int status, const http::Headers& headers) {
  d.HTTPStatus = status;
  d.LogID = SingleValue(headers, "X-Log-ID");
  d.CFRay = SingleValue(headers, "CF-Ray");
  if (status < 200 || status > 299) d.NetworkStage = "http";
}

// For failures while reading a body: the catch-all "http" is renamed, while a more exact stage
// such as "canceled" or "timeout" is kept.
std::string DecodeStage(const Error& err) {
  std::string stage = NetworkStage(err);
  return stage == "http" ? "response_decode" : stage;
}

// The anonymous namespace keeps the key out of reach of other files, which store and look up an
// observation through WithCallObservation and CallObservationFrom.
const ContextKey<std::shared_ptr<callObservation>> kCallObservationKey;

}  // namespace

// ---- Diagnostics --------------------------------------------------------------------------------

bool Diagnostics::empty() const {
  // The duration is tested for presence, not for zero, because 0 ms is a measured value.
  return HTTPStatus == 0 && LogID.empty() && CFRay.empty() && NetworkStage.empty() &&
         !DurationMS.has_value() && TransferStage.empty();
}

Diagnostics Diagnostics::Safe(const std::vector<std::string>& secrets) const {
  // Starts from an empty record and copies only what passes, so each field is judged alone and a
  // refused one keeps its default.
  Diagnostics out;
  if (HTTPStatus >= 100 && HTTPStatus <= 599) out.HTTPStatus = HTTPStatus;
  // The pattern alone would admit a token, since letters, digits, '.', '_' and '-' are all allowed
  // characters; hence the second test.
  if (MatchesLogIDPattern(LogID) && !IsCredentialLike(LogID)) out.LogID = LogID;
  if (MatchesCFRayPattern(CFRay)) out.CFRay = CFRay;
  for (const std::string& secret : secrets) {
    // find("") succeeds in every string, so an empty secret would clear both identifiers.
    if (secret.empty()) continue;
    if (!out.LogID.empty() && out.LogID.find(secret) != std::string::npos) out.LogID.clear();
    if (!out.CFRay.empty() && out.CFRay.find(secret) != std::string::npos) out.CFRay.clear();
  }
  if (IsKnownNetworkStage(NetworkStage)) out.NetworkStage = NetworkStage;
  if (IsKnownTransferStage(TransferStage)) out.TransferStage = TransferStage;
  if (DurationMS && *DurationMS >= 0 && *DurationMS <= kMaxDurationMS) out.DurationMS = *DurationMS;
  return out;
}

const json::Record<Diagnostics>& Diagnostics::JsonRecord() {
  // Built once on first use and never freed, so the returned reference stays valid during static
  // destruction too.
  static const auto& r =
      *new auto(json::Record<Diagnostics>("Diagnostics")
                    .Field("http_status", &Diagnostics::HTTPStatus, json::kOmitEmpty)
                    .Field("log_id", &Diagnostics::LogID, json::kOmitEmpty)
                    .Field("cf_ray", &Diagnostics::CFRay, json::kOmitEmpty)
                    .Field("network_stage", &Diagnostics::NetworkStage, json::kOmitEmpty)
                    .Field("duration_ms", &Diagnostics::DurationMS, json::kOmitEmpty)
                    .Field("transfer_stage", &Diagnostics::TransferStage, json::kOmitEmpty));
  return r;
}

// ---- error chain --------------------------------------------------------------------------------

ErrorDiagnosticsResult ErrorDiagnostics(const Error& err) {
  // The search stops at the first diagnosticError, even if its record is empty. Safe has no
  // secrets list here, so values holding a secret must be dropped earlier, as ObserveHTTP does.
  const diagnosticError* de = err.As<diagnosticError>();
  if (de == nullptr) return {};
  Diagnostics safe = de->data.Safe();
  // Taken before the move below, after which the contents of safe can no longer be relied on.
  const bool ok = !safe.empty();
  return {std::move(safe), ok};
}

Error WithDiagnostics(const Error& err, const Diagnostics& d) {
  if (err.IsNil()) return Error();
  return Error::Typed<diagnosticError>(err.Text(), diagnosticError{err, d.Safe()}, {err});
}

// The order of the checks decides when a tree holds several failures: kDns beside kTimeout gives
// "timeout". A nil error falls through to "http".
std::string NetworkStage(const Error& err) {
  using http::ErrorKind;
  if (err.Is(context::Canceled)) return "canceled";
  if (err.Is(context::DeadlineExceeded) ||
      AnyTransportError(err, [](const http::TransportError& p) { return p.Timeout(); })) {
    return "timeout";
  }
  // A context ended with a cause of its own.
  if (HasKind(err, ErrorKind::kContextDone)) return "canceled";
  if (HasKind(err, ErrorKind::kDns)) return "dns";
  if (HasKind(err, ErrorKind::kTls)) return "tls";
  if (HasKind(err, ErrorKind::kConnect)) return "connect";
  return "http";
}

// ---- observed exchange --------------------------------------------------------------------------

ObservedHTTP ObserveHTTP(const Context& ctx, const http::Request& request, const SendFunc& send,
                         const std::vector<std::string>& secrets) {
  // The trace is filled on this thread while the exchange runs; it holds the connection phase that
  // ended in failure, if any.
  http::Trace trace;
  Result<http::Response> response = send(ctx, request, &trace);

  Diagnostics d;
  if (response) {
    FillFromAnswer(d, response->status, response->headers);
  } else {
    const Error& err = response.error();
    const http::TransportError* p = err.As<http::TransportError>();
    if (p != nullptr && p->ResponseReceived()) {
      // The answer arrived and reading its body failed.
      FillFromAnswer(d, p->status, p->headers);
      // For these two kinds the stage from FillFromAnswer stands: none for a 200, "http" for a
      // 500.
      const bool callers_own =
          p->kind == http::ErrorKind::kAborted || p->kind == http::ErrorKind::kBodyTooLarge;
      if (!callers_own) d.NetworkStage = DecodeStage(err);
    } else {
      d.NetworkStage = NetworkStage(err);
      // Only the catch-all yields to the trace; a cancellation or timeout while connecting keeps
      // its own name.
      if (d.NetworkStage == "http") {
        switch (trace.failed_stage) {
          case http::Trace::Stage::kDns:
            d.NetworkStage = "dns";
            break;
          case http::Trace::Stage::kConnect:
            d.NetworkStage = "connect";
            break;
          case http::Trace::Stage::kTls:
            d.NetworkStage = "tls";
            break;
          case http::Trace::Stage::kNone:
            break;
        }
      }
    }
  }
  // The response is moved only now, because err and p above refer into it.
  return ObservedHTTP{std::move(response), d.Safe(secrets)};
}

// ---- call observation ---------------------------------------------------------------------------

bool callObservation::claim() {
  // Test and set share one lock, so at most one of several competing threads gets true.
  std::lock_guard<std::mutex> lock(mu_);
  if (claimed_ || finished_) return false;
  claimed_ = true;
  return true;
}

void callObservation::record(const Diagnostics& d) {
  std::lock_guard<std::mutex> lock(mu_);
  // A transport still running after the call returned has its late updates dropped without a
  // signal.
  if (!finished_) data_ = d;
}

Diagnostics callObservation::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

void callObservation::finish() {
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
}

// The recorded diagnostics complete err: when no network stage was recorded, the error's own stage
// is used unless it is "http"; "http" becomes "response_decode" only for a decoding failure after
// an answer whose status was recorded.
Error callObservation::wrap(const Error& err, bool decode) const {
  if (err.IsNil()) return Error();
  // Without this return a second wrap would put another record in front of the one already
  // attached, and ErrorDiagnostics would report the outer one.
  if (ErrorDiagnostics(err).ok) return err;
  // The mutex is held only inside snapshot; the rest works on the copy.
  Diagnostics d = snapshot();
  if (d.NetworkStage.empty()) {
    std::string stage = NetworkStage(err);
    if (stage != "http") {
      d.NetworkStage = stage;
    } else if (decode && d.HTTPStatus != 0) {
      d.NetworkStage = "response_decode";
    }
  }
  if (d.empty()) return err;
  return WithDiagnostics(err, d);
}

Context WithCallObservation(const Context& ctx, std::shared_ptr<callObservation> observation) {
  return WithValue(ctx, kCallObservationKey, std::move(observation));
}

std::shared_ptr<callObservation> CallObservationFrom(const Context& ctx) {
  const std::shared_ptr<callObservation>* found = ctx.Value(kCallObservationKey);
  return found != nullptr ? *found : nullptr;
}

Result<size_t> observedBody::Read(std::span<char> buf) {
  Result<size_t> r = body_(buf);
  if (!r && observation_ != nullptr) {
    // record replaces everything, so the snapshot carries the status and log ID over and only the
    // stage changes.
    Diagnostics d = observation_->snapshot();
    d.NetworkStage = DecodeStage(r.error());
    observation_->record(d);
  }
  return r;
}

// ---- sending hook -------------------------------------------------------------------------------

SendHandler diagnosticMiddleware(SendHandler next,
                                 std::function<bool(const Error&)> answered_by_server) {
  return [next = std::move(next), answered_by_server = std::move(answered_by_server)](
             const Context& ctx, std::string_view method,
             std::string_view params) -> Result<std::string> {
    std::shared_ptr<callObservation> observation;
    // A "tools/list" sent with the context of a tool call must neither write into nor finish that
    // call's observation.
    if (method == "tools/call") observation = CallObservationFrom(ctx);
    if (observation == nullptr) observation = std::make_shared<callObservation>();
    // Finishes on every way out, exceptions included, and after wrap has run in the return below.
    // observation is declared earlier and so destroyed later, which keeps the raw pointer valid.
    struct Finish {
      callObservation* o;
      ~Finish() { o->finish(); }
    } finish{observation.get()};

    Result<std::string> result = next(WithCallObservation(ctx, observation), method, params);
    if (result) return result;
    // An empty answered_by_server would throw if called; without one, every error counts as a
    // decoding failure.
    const bool server_answer = answered_by_server && answered_by_server(result.error());
    return Fail(observation->wrap(result.error(), !server_answer));
  };
}

}  // namespace zelnor::capabilitymcp::client
