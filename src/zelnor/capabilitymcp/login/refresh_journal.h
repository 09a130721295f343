// The crash-safe refresh of a stored credential. A refresh token rotates on every successful
// refresh and the old one must never be presented again, so a refresh whose outcome is unknown is
// never repeated blindly. Every step that could spend the old refresh token is recorded in a
// journal beside the profile P before and after it happens:
//
//   P + ".refresh-state.json"      the journal (one compact JSON object and a newline)
//   P + ".refresh-state.json.new"  the companion through which the journal is replaced
//
// States for a profile whose bytes hash to S: none (no journal); prepared {version 2, source S}:
// an exchange was about to start, its outcome is unknown; failed: the exchange ended with a
// recorded failure; quarantined: the token response is kept until it is verified and saved; applied
// (managed only): verified, and the caller is to save bytes hashing to the applied hash.
//
//   Result<CredentialFile> cred = RefreshManaged(ctx, profile, issuer, resource, client_id);
//   if (cred) SaveProfile(*cred) ... else if (cred.error().Is(ErrRefreshNotSent)) ...
//   std::string code = RefreshOAuthReason(cred.error());   // "invalid_grant", ... or ""
//
// No exchange is sent whose outcome could not be journaled: a stale companion left by a crash is
// removed under the refresh lock before any request goes out, and when it cannot be removed the
// refresh stops as not sent. After the server answered 200 the old refresh token is never presented
// again (the managed replay only follows outcomes where the server most likely did not process the
// request).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/login/endpoints.h"
#include "zelnor/capabilitymcp/login/signin.h"
#include "zelnor/capabilitymcp/login/token_exchange.h"

namespace zelnor::capabilitymcp::login {

inline constexpr std::string_view kRefreshJournalSuffix = ".refresh-state.json";
inline constexpr std::string_view kRefreshJournalCompanionSuffix = ".refresh-state.json.new";
inline constexpr int64_t kRefreshJournalVersion = 2;
// The wait before the single replay of a managed exchange whose outcome was uncertain.
inline constexpr std::chrono::milliseconds refreshReplayRetryDelay{150};

// Messages of the refresh.
// "refresh busy; wait for active refresh to complete"
extern const Error errRefreshBusy;
// "refresh file does not match Zelnor issuer/resource/client, granted scopes or selection; new
// login required"
extern const Error errRefreshSourceMismatch;
// "cannot retire applied refresh journal"
extern const Error errCannotRetireJournal;
// "refresh cancelled before exchange"
extern const Error errRefreshCancelled;
// "cannot journal refresh; no exchange attempted": the refresh returns it together with
// ErrRefreshNotSent (both match).
extern const Error errCannotJournalRefresh;
// "invalid refresh journal; retain files and start a new login"
extern const Error errInvalidRefreshJournal;
// "invalid refresh failure journal; retain files and start a new login"
extern const Error errInvalidRefreshFailureJournal;
// "refresh response validation failed; retained response will never be exchanged again; start a
// new Zelnor login"
extern const Error errRefreshResponseInvalid;
// "cannot serialize verified refresh"
extern const Error errCannotSerializeRefresh;
// "invalid pending token"
extern const Error errInvalidPendingToken;
// "pending token identity verification failed"
extern const Error errPendingTokenIdentity;
// "pending token authorization selection mismatch"
extern const Error errPendingTokenSelection;
// "Zelnor refresh response did not rotate the refresh token; new login required"
extern const Error errRefreshNotRotated;

// An exchange that did not succeed, as the journal records it.
struct refreshFailure {
  std::string Kind;                 // "blocked", "rejected", "configuration_rejected", "uncertain"
  Time FailedAt;                    // "failed_at", UTC
  std::string OAuthCode;            // "oauth_code", omitted when empty
  client::Diagnostics Diagnostics;  // "diagnostics", always written (made safe)
  bool RecoveryProbed = false;      // "recovery_probed", omitted when false

  // Set, with a known kind and a code that kind may carry.
  bool valid() const;
  // The error the failure stands for: its sentinel (in a refreshOAuthError when a code is
  // recorded) carrying the recorded diagnostics, made safe with the old tokens.
  Error cause(const CredentialFile& old) const;

  static const json::Record<refreshFailure>& JsonRecord();
};

struct refreshJournal {
  int64_t Version = 0;                               // "version"
  std::string SourceHash;                            // "source_hash"
  std::string AppliedHash;                           // "applied_hash", omitted when empty
  std::optional<TokenResponse> QuarantinedResponse;  // "quarantined_response", omitted when absent
  std::optional<refreshFailure> Failure;             // "failure", omitted when absent

  static const json::Record<refreshJournal>& JsonRecord();
};

// The three steps of a refresh, replaceable as a unit.
struct refreshOperations {
  std::function<Result<authorizationMetadata>(const Context&, std::string_view issuer)> discover;
  std::function<Result<TokenResponse>(const Context&, const CredentialFile& old)> exchange;
  std::function<Result<CredentialFile>(const Context&, const TokenResponse& response,
                                       const CredentialFile& expected)>
      verify;
};
// discover, ExchangeRefresh and VerifyStoredToken.
refreshOperations DefaultRefreshOperations();

// The steps of a refresh, reported as they happen to an observer the context carries (none by
// default); test executables use it to stop a process at a chosen step. A journal step is reported
// once its write is on disk; the exchange once its outcome (an answer or a failure) is known and
// before it is journaled. An observer only watches: it cannot change the refresh.
//
//   locked             the refresh lock is held
//   discovered         the issuer's metadata was read; the prepared journal is not written yet
//   prepared           the prepared journal is on disk; the exchange is about to be sent
//   exchanged          the exchange ended (either way); its outcome is not journaled yet
//   failed             the failure is journaled
//   quarantined        the token response is journaled
//   applied            the applied hash is journaled (managed)
//   probe-marked       the recovery probe is marked in the journal and about to be sent (managed)
//   retired            the applied journal whose result was saved is removed (managed)
//   companion-written  the companion of a replacing write is on disk; the journal is not replaced
inline constexpr std::string_view kRefreshStepLocked = "locked";
inline constexpr std::string_view kRefreshStepDiscovered = "discovered";
inline constexpr std::string_view kRefreshStepPrepared = "prepared";
inline constexpr std::string_view kRefreshStepExchanged = "exchanged";
inline constexpr std::string_view kRefreshStepFailed = "failed";
inline constexpr std::string_view kRefreshStepQuarantined = "quarantined";
inline constexpr std::string_view kRefreshStepApplied = "applied";
inline constexpr std::string_view kRefreshStepProbeMarked = "probe-marked";
inline constexpr std::string_view kRefreshStepRetired = "retired";
inline constexpr std::string_view kRefreshStepCompanionWritten = "companion-written";

using RefreshStepObserver = std::function<void(std::string_view step)>;
Context WithRefreshStepObserver(const Context& ctx, RefreshStepObserver observer);

// The journaled refresh of the managed profile, with the managed steps: one replay of an exchange
// that most likely did not reach the server, one recovery probe of a recorded uncertain failure,
// and the retirement of a journal whose result the caller has saved. On success the caller saves
// EncodeCredentialFile(result) over the profile while still holding the profile's login lock.
Result<CredentialFile> RefreshManaged(const Context& ctx, std::string_view profile,
                                      std::string_view issuer, std::string_view resource,
                                      std::string_view client_id);

// The refresh grant at the stored issuer's pinned token endpoint. A credential that may not be
// refreshed gives the bare ErrRefreshRejected.
Result<TokenResponse> ExchangeRefresh(const Context& ctx, const CredentialFile& old);

// Checks a refresh response against the stored credential: same identity and selection, a grant no
// wider than before, a rotated refresh token. The stored "backend_id" is carried over.
Result<CredentialFile> VerifyStoredToken(const Context& ctx, const TokenResponse& response,
                                         const CredentialFile& expected);

// The OAuth error code a refresh error carries ("invalid_grant", "invalid_client",
// "invalid_target", "invalid_scope", "unsupported_grant_type"), or "".
std::string RefreshOAuthReason(const Error& err);

// Removes a leftover journal companion of the profile (absence is fine). Whoever clears a profile's
// refresh state (sign-in, logout) calls it beside archiving the journal.
Status RemoveRefreshJournalCompanion(const Context& ctx, std::string_view profile);

}  // namespace zelnor::capabilitymcp::login
