/*
 * Answers calls that end without running and recognises failed execute attempts in call metadata.
 * The Register methods validate their input, then lock the session and save the call's binding and
 * its feedback in one transaction, so that neither exists alone. The observed functions work on
 * text only: observedExecuteResult extracts the result, observedExecuteDispatchFailure decides
 * whether it is a failure, and classifyObservedExecuteFailure picks its kind. Both of the latter
 * rest on observedWorkerExecuteFailure for the worker's own failure object.
 */
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/regex.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol {

namespace {

Error failureInvalid(std::string_view what) { return Errorf("%w: %s", ErrInvalid, what); }

// The timeout text of a failed execute attempt; compiled once, on first use.
const Regex& apExecuteTimeoutResult() {
  static const Regex& pattern =
      *new Regex(Regex::MustCompile(R"(^Request timed out after ([0-9]+(?:\.[0-9]+)?)s$)"));
  return pattern;
}

constexpr size_t kMaxObservedResultBytes = 16384;

// The worker's failure object.
struct workerFailure {
  std::string Code;
  std::string Error;
  std::string Message;
  int64_t UpstreamStatus = 0;
  static const json::Record<workerFailure>& JsonRecord() {
    static const auto& r = *new auto(json::Record<workerFailure>("workerFailure")
                                         .Field("code", &workerFailure::Code)
                                         .Field("error", &workerFailure::Error)
                                         .Field("message", &workerFailure::Message)
                                         .Field("upstream_status", &workerFailure::UpstreamStatus));
    return r;
  }
};

}  // namespace

// ---- binding and answering calls the service serves itself

Status Store::RegisterObservedApprovalCall(const Context& ctx, const Scope& scope,
                                           const Session& session,
                                           const CallBinding& binding) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!session.valid()) return failureInvalid("session");
  if (!binding.Call.valid() || binding.Call.Kind != kCallKindApproval) {
    return failureInvalid("an observed approval call has kind \"approval\"");
  }
  if (!ValidProtocolID(binding.RequestID)) return failureInvalid("request id");
  // The invalid mark is set below from what the store holds; a caller may not bring it along.
  if (binding.Question || binding.InvalidRequest || binding.ExecutionRejected) {
    return failureInvalid("an observed approval call carries no question or marks");
  }
  return db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The session is locked before the pause and the binding are read, so that what they show
    // still holds when the binding is written.
    if (Status st = lockSession(ctx, tx, *scopeKey, session); !st) return Fail(st.error());
    auto pause = readPauseCalls(ctx, tx, *scopeKey, session);
    if (!pause) return Fail(pause.error());
    if (!*pause || !pauseHolds(**pause, binding.Call)) {
      return Errorf("%w: approval call %s is not in the confirmed pause", ErrConflict,
                    binding.Call.ToolCallID);
    }
    const std::string key = callKey(*scopeKey, session, binding.Call.ToolCallID);
    CallBinding existing;
    Result<bool> bound = readBindingIfAny(ctx, tx, *scopeKey, key, &existing);
    if (!bound) return Fail(bound.error());
    // A call once denied stays denied, even if its request has been registered since. A call not
    // bound yet is denied when its request id is unknown, and one bound without the mark takes the
    // normal path.
    bool invalid = *bound && existing.InvalidRequest;
    if (!*bound) {
      Request request;
      Result<bool> registered =
          readFactIfAny<NativeCoreRequestPO>(ctx, tx, *scopeKey, binding.RequestID, &request);
      if (!registered) return Fail(registered.error());
      invalid = !*registered;
    }
    if (!invalid) return registerCallLocked(ctx, tx, *scopeKey, session, binding);
    CallBinding denied = binding;
    denied.InvalidRequest = true;
    // This check comes before the binding is put, while a failure still leaves nothing written.
    if (Status st = checkEarlyFeedback(ctx, tx, *scopeKey, session, denied.Call, denied.RequestID);
        !st) {
      return Fail(st.error());
    }
    if (Status st = putFact<NativeCoreCallPO>(ctx, tx, *scopeKey, key, denied); !st) {
      return Fail(st.error());
    }
    // A store over the open transaction makes the feedback part of it; saving through this store's
    // own connection would separate it from the binding.
    return Store(tx).SaveFeedback(ctx, scope, session,
                                  invalidApprovalFeedback(denied.Call, denied.RequestID));
  });
}

Status Store::RegisterExecutionRejection(const Context& ctx, const Scope& scope,
                                         const Session& session, const PendingCall& call) const {
  // Rejected and unavailable executions get the same binding, marked ExecutionRejected. Only the
  // feedback tells them apart.
  return registerExecutionFailure(ctx, scope, session, call, executionRejectionFeedback(call));
}

Status Store::RegisterExecutionUnavailable(const Context& ctx, const Scope& scope,
                                           const Session& session, const PendingCall& call) const {
  return registerExecutionFailure(ctx, scope, session, call, executionUnavailableFeedback(call));
}

Status Store::registerExecutionFailure(const Context& ctx, const Scope& scope,
                                       const Session& session, const PendingCall& call,
                                       const Feedback& answer) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!session.valid()) return failureInvalid("session");
  if (!call.valid() || call.Kind != kCallKindCall) {
    return failureInvalid("a failed execution is a call of kind \"call\"");
  }
  return db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // As with approvals, the session lock comes before the write, and the feedback goes through
    // the same transaction.
    if (Status st = lockSession(ctx, tx, *scopeKey, session); !st) return Fail(st.error());
    CallBinding binding;
    binding.Call = call;
    binding.ExecutionRejected = true;
    if (Status st = putFact<NativeCoreCallPO>(
            ctx, tx, *scopeKey, callKey(*scopeKey, session, call.ToolCallID), binding);
        !st) {
      return Fail(st.error());
    }
    return Store(tx).SaveFeedback(ctx, scope, session, answer);
  });
}

// ---- reading failed execute attempts out of call metadata

std::optional<std::string> observedExecuteResult(std::string_view metadata) {
  json::ReadOptions options;
  // Repeated keys are tolerated here, unlike in protocol JSON: {"result":"a","result":"b"} gives
  // "b".
  options.duplicates = json::Duplicates::kLastWins;
  options.allow_trailing = false;
  Result<json::Value> value = json::Parse(metadata, options);
  if (!value || !value->IsObject()) return std::nullopt;
  const json::Value* result = value->FindFold("result");
  if (result == nullptr || !result->IsString()) return std::nullopt;
  // The limit counts bytes and is inclusive. A longer result is treated as absent, not cut short.
  if (result->AsString().size() > kMaxObservedResultBytes) return std::nullopt;
  return result->AsString();
}

// Splits "HTTP 409: text" into 409 and "text". Any other shape gives status 0 and the whole text,
// so 0 means that no status was found.
std::pair<int, std::string> splitAPHTTPStatus(std::string_view text) {
  constexpr std::string_view kPrefix = "HTTP ";
  if (text.starts_with(kPrefix)) {
    std::string_view rest = text.substr(kPrefix.size());
    size_t colon = rest.find(':');
    // The first colon must stand right after three characters, so "HTTP 40: x" and "HTTP 4090: x"
    // are not split.
    if (colon != std::string_view::npos && colon == 3) {
      std::string_view digits = rest.substr(0, 3);
      int status = 0;
      bool numeric = true;
      for (char c : digits) {
        if (c < '0' || c > '9') numeric = false;
        status = status * 10 + (c - '0');
      }
      // The sum above is meaningless if a character was no digit, so it is used only when all
      // three were. "HTTP 099: x" falls below 100 and stays unsplit.
      if (numeric && status >= 100) {
        std::string_view body = rest.substr(colon + 1);
        // Only one space is taken off; further ones belong to the body.
        if (body.starts_with(' ')) body.remove_prefix(1);
        return {status, std::string(body)};
      }
    }
  }
  return {0, std::string(text)};
}

// The second flag says that the text is a worker failure object, the first that it reports the one
// mismatch that counts as a rejection. The first is never set without the second.
std::pair<bool, bool> observedWorkerExecuteFailure(std::string_view text) {
  auto [status, body] = splitAPHTTPStatus(text);
  // The canonical pass refuses repeated keys and trailing text, which the lenient decoding after
  // it is not left to judge.
  Result<std::string> canonical = CanonicalJSON(body);
  if (!canonical) return {false, false};
  workerFailure failure;
  if (Status st = json::Unmarshal(*canonical, &failure, json::kLenient); !st) return {false, false};
  if (failure.Code != "upstream_error") return {false, false};
  // The outer status may be missing but must not contradict the inner one. A 409 object inside
  // "HTTP 502: ..." is still a worker failure, yet no mismatch.
  const bool mismatch = failure.UpstreamStatus == 409 && (status == 0 || status == 409) &&
                        failure.Error == "invocation does not match the active Task" &&
                        (failure.Message.empty() || failure.Message == failure.Error);
  return {mismatch, true};
}

// The text is returned whenever there is one; the flag alone says whether it is a failure. The
// tests run from the HTTP status over the timeout text to the worker's object, and the first that
// fits decides.
std::pair<std::optional<std::string>, bool> observedExecuteDispatchFailure(
    std::string_view metadata) {
  std::optional<std::string> text = observedExecuteResult(metadata);
  if (!text) return {std::nullopt, false};
  auto [status, body] = splitAPHTTPStatus(*text);
  // A status from 400 to 599 is enough, whatever the body says. "HTTP 200: ..." goes on to the
  // tests below.
  if (status >= 400 && status <= 599) return {std::move(text), true};
  std::vector<std::string> timeout = apExecuteTimeoutResult().FindSubmatch(*text);
  if (!timeout.empty()) {
    // A decimal number is greater than 0 when any of its digits is.
    if (timeout[1].find_first_of("123456789") != std::string::npos) return {std::move(text), true};
  }
  // The flag is computed before the return moves the text away.
  const bool worker = observedWorkerExecuteFailure(*text).second;
  return {std::move(text), worker};
}

// Everything but the mismatch gives kUnavailable, including text that is no failure, so whether it
// is one must be settled beforehand.
ExecuteFailure classifyObservedExecuteFailure(std::string_view text) {
  return observedWorkerExecuteFailure(text).first ? ExecuteFailure::kRejection
                                                  : ExecuteFailure::kUnavailable;
}

}  // namespace zelnor::nativeprotocol
