/*
 * Checks the shape of key strings, reduces error trees to short reason words and filters text
 * before it becomes a label or log field. observedError wraps an error with its stage and reason
 * while keeping the cause, and FailureReason later walks the tree to find that reason again. The
 * filters answer with a fixed fallback instead of an error, so the observation code can call them
 * without failure handling.
 */
#include "zelnor/capability/personalkey/personalkey.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/capability/personalkey/personalkey_internal.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/common/env/env.h"
#include "zelnor/orm/errors.h"

namespace zelnor::personalkey {

const Error ErrUnauthorized = Error::New("invalid personal API key");
const Error ErrInvalid = Error::New("invalid personal API key request");
const Error ErrForbidden = Error::New("personal API key operation forbidden");
const Error ErrNotFound = Error::New("personal API key not found");
const Error ErrConflict = Error::New("request_id already used with different arguments");
const Error ErrLimit = Error::New("active personal API key limit reached");
const Error ErrUnavailable = Error::New("personal API key service unavailable");

namespace {

// 32 bytes are 256 bits, which at 6 bits a character take 43 characters; the prefix adds 4.
constexpr size_t kKeyLength = 47;

bool IDByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool WorkspaceByte(char c) { return IDByte(c) || c == '.' || c == ':' || c == '@' || c == '|'; }

// True for an empty string, so callers that need content test for it first.
template <class Pred>
bool AllBytes(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Calls fn for every error of the tree, depth first, until it returns true.
template <class Fn>
bool AnyInTree(const Error& err, Fn& fn) {
  if (!err) return false;
  // The error itself is tested before its causes, so the outermost match wins.
  if (fn(err)) return true;
  for (const Error& cause : err.Causes()) {
    if (AnyInTree(cause, fn)) return true;
  }
  return false;
}

// Covers missing tables, columns or schemas, lacking privileges, lost or refused connections,
// unique, serialization and deadlock conflicts, and cancelled queries or lock waits. Another code,
// such as 22001, gives an empty string, and FailureReason goes on to its later checks.
std::string SqlStateReason(std::string_view code) {
  if (code == "42P01" || code == "42703" || code == "3F000") return "db_schema";
  if (code == "42501") return "db_permission";
  if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03") {
    return "db_connection";
  }
  if (code == "23505" || code == "40001" || code == "40P01") return "db_conflict";
  if (code == "57014" || code == "55P03") return "db_timeout";
  return {};
}

}  // namespace

bool ValidFormat(std::string_view raw) {
  // Must come first: it ensures that the substr below is in range and leaves exactly 43
  // characters.
  if (raw.size() != kKeyLength || !raw.starts_with(kPrefix)) return false;
  std::string_view encoded = raw.substr(kPrefix.size());
  // The strict decoder skips line breaks as Go's does; a key never holds one.
  if (encoded.find_first_of("\r\n") != std::string_view::npos) return false;
  Result<std::string> bytes = Base64URLDecode(encoded);
  return bytes && bytes->size() == 32;
}

Error observedError(const Error& err, std::string stage, std::string reason) {
  // A null error stays null, so wrapping a success does not turn it into a failure.
  if (!err) return err;
  return Error::Typed(err.Text(), ObservedError{std::move(stage), std::move(reason)}, {err});
}

Error NewPlomPolicyDependencyError(std::string reason) {
  return Error::Typed(capabilityauth::ErrUnavailable.Text(),
                      PlomPolicyDependencyError{std::move(reason)},
                      {capabilityauth::ErrUnavailable});
}

std::string FailureReason(const Error& err) {
  std::string observed;
  auto find_observed = [&](const Error& e) {
    const ObservedError* o = e.As<ObservedError>();
    // An empty reason does not end the search; a cause further down may still carry one.
    if (o == nullptr || o->reason.empty()) return false;
    observed = o->reason;
    return true;
  };
  if (AnyInTree(err, find_observed)) return observed;

  // Runs before the context and sentinel checks, so a listed database code outranks any sentinel
  // in the same tree.
  if (std::string reason = SqlStateReason(orm::SqlState(err)); !reason.empty()) return reason;

  if (err.Is(context::Canceled)) return "canceled";
  if (err.Is(context::DeadlineExceeded)) return "timeout";
  if (err.Is(ErrUnauthorized)) return "invalid_key";
  if (err.Is(ErrInvalid)) return "invalid_request";
  if (err.Is(ErrForbidden)) return "forbidden";
  if (err.Is(ErrNotFound)) return "not_found";
  if (err.Is(ErrConflict)) return "request_conflict";
  if (err.Is(ErrLimit)) return "active_key_limit";
  // Compared with == and not Is: a wrapped ErrUnavailable counts as "dependency_failure".
  if (err == ErrUnavailable) return "unavailable";
  return "dependency_failure";
}

std::string dimension(std::string_view value, std::span<const std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (a == value) return std::string(value);
  }
  return "unknown";
}

std::string EnvironmentLabel() { return common::env::MetricsEnvironment(); }

std::string safeID(std::string_view value) {
  // The prefix is refused anywhere in the value, not just at its start. Length 64 is refused
  // whatever the characters, while 63 and 65 pass.
  if (value.empty() || value.size() > 128 || value.size() == 64 ||
      value.find(kPrefix) != std::string_view::npos || !AllBytes(value, IDByte)) {
    return {};
  }
  return std::string(value);
}

// Has no rule against 64 characters, unlike safeID.
std::string safeWorkspaceID(std::string_view value) {
  if (value.empty() || value.size() > 255 || value.find(kPrefix) != std::string_view::npos ||
      !AllBytes(value, WorkspaceByte)) {
    return {};
  }
  return std::string(value);
}

void Isolate(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace zelnor::personalkey
