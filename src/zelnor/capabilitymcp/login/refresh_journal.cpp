/*
 * Trades a stored credential's refresh token for a new credential and keeps a journal beside the
 * profile, so that a crash or a lost answer does not lead to a blind second use of the token. The
 * entry points take the refresh lock and run RefreshRun, which reads the profile, hashes it and
 * either starts fresh or resumes from the journal. The order is fixed: the journal is written as
 * prepared before the exchange, then holds either the failure or the raw response, and the
 * response is verified only once it is stored. Managed runs may also replay, probe an uncertain
 * failure once, and record the hash by which a later run retires the journal.
 */
#include "zelnor/capabilitymcp/login/refresh_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/files/errors.h"
#include "zelnor/capabilitymcp/client/private_files.h"
#include "zelnor/capabilitymcp/login/endpoints_internal.h"
#include "zelnor/capabilitymcp/login/profile_locks.h"
#include "zelnor/capabilitymcp/login/profile_locks_internal.h"
#include "zelnor/capabilitymcp/login/refresh_journal_internal.h"
#include "zelnor/capabilitymcp/login/scope_rules.h"
#include "zelnor/capabilitymcp/login/signin_internal.h"
#include "zelnor/capabilitymcp/login/token_exchange_internal.h"

namespace zelnor::capabilitymcp::login {

// Whether a stored credential may be refreshed (an expired token may).
bool validRefreshSource(const CredentialFile& old);

// The failure record of an exchange error.
refreshFailure recordRefreshFailure(const Error& err, const CredentialFile& old,
                                    const Clock& now = SystemClock());

const Error errRefreshBusy = Error::New("refresh busy; wait for active refresh to complete");
const Error errRefreshSourceMismatch = Error::New(
    "refresh file does not match Zelnor issuer/resource/client, granted scopes or selection; new "
    "login required");
const Error errCannotRetireJournal = Error::New("cannot retire applied refresh journal");
const Error errRefreshCancelled = Error::New("refresh cancelled before exchange");
const Error errCannotJournalRefresh = Error::New("cannot journal refresh; no exchange attempted");
const Error errInvalidRefreshJournal =
    Error::New("invalid refresh journal; retain files and start a new login");
const Error errInvalidRefreshFailureJournal =
    Error::New("invalid refresh failure journal; retain files and start a new login");
const Error errRefreshResponseInvalid = Error::New(
    "refresh response validation failed; retained response will never be exchanged again; start "
    "a new Zelnor login");
const Error errCannotSerializeRefresh = Error::New("cannot serialize verified refresh");
const Error errInvalidPendingToken = Error::New("invalid pending token");
const Error errPendingTokenIdentity = Error::New("pending token identity verification failed");
const Error errPendingTokenSelection = Error::New("pending token authorization selection mismatch");
const Error errRefreshNotRotated =
    Error::New("Zelnor refresh response did not rotate the refresh token; new login required");

namespace {

const ContextKey<RefreshStepObserver> kStepObserverKey;

// Does nothing unless the context carries a non-empty observer, so the steps can be reported
// unconditionally.
void ReportStep(const Context& ctx, std::string_view step) {
  if (const RefreshStepObserver* observe = ctx.Value(kStepObserverKey); observe && *observe) {
    (*observe)(step);
  }
}

// These strings are stored in the journal's "kind" field and matched exactly by
// refreshFailure::valid. Changing one makes failures already on disk fail with
// errInvalidRefreshFailureJournal.
constexpr std::string_view kKindBlocked = "blocked";
constexpr std::string_view kKindRejected = "rejected";
constexpr std::string_view kKindConfigurationRejected = "configuration_rejected";
constexpr std::string_view kKindUncertain = "uncertain";

// The old access and refresh tokens: no diagnostic value may contain them.
std::vector<std::string> OldSecrets(const CredentialFile& old) {
  std::vector<std::string> out;
  if (old.OAuthFile.Token) {
    if (!old.OAuthFile.Token->AccessToken.empty()) out.push_back(old.OAuthFile.Token->AccessToken);
    if (!old.OAuthFile.Token->RefreshToken.empty()) {
      out.push_back(old.OAuthFile.Token->RefreshToken);
    }
  }
  return out;
}

// ErrRefreshUncertain carrying d with the transfer stage set, made safe.
Error Uncertain(std::string_view stage, client::Diagnostics d, const CredentialFile& old) {
  d.TransferStage = std::string(stage);
  return client::WithDiagnostics(ErrRefreshUncertain, d.Safe(OldSecrets(old)));
}

// errCannotJournalRefresh as a not-sent refresh. Built at the time of use: the sentinels of other
// files are not yet made while this file's constants are.
Error CannotJournal() {
  return Error::Wrap(errCannotJournalRefresh.Text(), {errCannotJournalRefresh, ErrRefreshNotSent});
}

// Whether anything (a dangling link included) is at path; only ENOENT counts as absent.
Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(files::PathErrorFromErrno("lstat", path, errno));
}

// Removing a missing file goes through as the platform's error; RemoveRefreshJournalCompanion is
// the caller that turns ErrNotExist into success.
Status RemovePath(const Context& ctx, const std::string& path) {
  return client::PrivatePathPlatformOf(ctx)->RemoveFile(path);
}

// Only reads and parses. The callers must still compare the version and the hashes before they act
// on the content.
Result<refreshJournal> ReadJournal(const Context& ctx, const std::string& path) {
  Result<std::string> bytes = client::ReadPrivateFile(ctx, path);
  if (!bytes) return Fail(bytes.error());
  return decodeRefreshJournal(*bytes);
}

// The prepared journal of this refresh and nothing else.
bool IsPrepared(const refreshJournal& j, std::string_view source) {
  return j.Version == kRefreshJournalVersion && j.SourceHash == source && j.AppliedHash.empty() &&
         !j.QuarantinedResponse && !j.Failure;
}

// A recorded uncertain failure may be probed only when the server most likely did not process the
// request: no status line arrived, or a 5xx answer. After a 200 answer (the token rotated even if
// the body could not be read) or a 4xx the old refresh token is never presented again.
bool ProbeMayResend(const refreshFailure& f) {
  // A status of 0 stands for no status line. For example 0 and 503 allow the probe, while 200, 302
  // and 400 do not.
  const int status = f.Diagnostics.HTTPStatus;
  return status == 0 || (status >= 500 && status <= 599);
}

// The state machine; runs with the refresh lock held.
class RefreshRun {
 public:
  RefreshRun(const Context& ctx, std::string profile, std::string_view issuer,
             std::string_view resource, std::string_view client_id, const refreshOperations& ops,
             bool managed)
      : ctx_(ctx),
        profile_(std::move(profile)),
        journal_path_(profile_ + std::string(kRefreshJournalSuffix)),
        issuer_(issuer),
        resource_(resource),
        client_id_(client_id),
        ops_(ops),
        managed_(managed),
        now_(OAuthEnvironmentFrom(ctx).now) {}

  // Loads and checks the profile, retires a journal whose result has been saved, then picks Fresh
  // or Resume by whether a journal exists.
  Result<CredentialFile> Run() {
    // A companion left by a crash belongs to no running refresh (the lock is held): clear it, so
    // that the journal can be replaced after the exchange. When it cannot be cleared, no exchange
    // may start (its outcome could not be recorded).
    companion_blocked_ = !RemoveRefreshJournalCompanion(ctx_, profile_);

    Result<std::string> bytes = client::ReadPrivateFile(ctx_, profile_);
    if (!bytes) return Fail(errRefreshSourceMismatch);
    if (Status st = json::Unmarshal(*bytes, &old_); !st) return Fail(errRefreshSourceMismatch);
    if (old_.OAuthFile.Issuer != issuer_ || old_.OAuthFile.Resource != resource_ ||
        old_.OAuthFile.ClientID != client_id_ || !validRefreshSource(old_)) {
      return Fail(errRefreshSourceMismatch);
    }
    // The hash covers the raw bytes of the profile file, so any edit, even of whitespace, makes an
    // existing journal belong to another source.
    source_ = Sha256Hex(*bytes);
    working_.Version = kRefreshJournalVersion;
    working_.SourceHash = source_;

    // Limited to managed runs because only they write AppliedHash. Example: the journal has
    // source_hash A and applied_hash B. If the profile now hashes to B, the new credential was
    // saved and the journal is removed; if it still hashes to A, the journal stays and Resume
    // verifies the stored response again.
    if (managed_) {
      Result<refreshJournal> stored = ReadJournal(ctx_, journal_path_);
      if (stored && stored->Version == kRefreshJournalVersion && stored->SourceHash != source_ &&
          stored->AppliedHash == source_ && stored->QuarantinedResponse && !stored->Failure) {
        // The caller saved the applied refresh: the journal is done with.
        if (Status st = RemovePath(ctx_, journal_path_); !st) return Fail(errCannotRetireJournal);
        ReportStep(ctx_, kRefreshStepRetired);
      }
    }

    // When lstat fails for a reason other than absence, the journal counts as present and Resume
    // decides. Starting fresh on a doubtful answer could spend the token a second time.
    Result<bool> exists = PathExists(journal_path_);
    if (exists && !*exists) return Fresh();
    return Resume();
  }

 private:
  // The first attempt for this source. Failures up to the prepared write leave the token unsent;
  // after it, each outcome must be recorded or reported as uncertain.
  Result<CredentialFile> Fresh() {
    if (ctx_.Done()) return Fail(errRefreshCancelled);
    Result<authorizationMetadata> md = ops_.discover(ctx_, issuer_);
    if (!md) return Fail(md.error());
    if (ctx_.Done()) return Fail(errRefreshCancelled);
    if (companion_blocked_) return Fail(CannotJournal());
    ReportStep(ctx_, kRefreshStepDiscovered);
    // Written before the exchange, so that a crash from here on leaves a prepared journal, which
    // Resume answers with ErrRefreshUncertain instead of sending again. The exclusive form creates
    // the journal under its final name.
    if (Status st = writeRefreshJournal(ctx_, journal_path_, working_, true); !st) {
      return Fail(CannotJournal());
    }
    ReportStep(ctx_, kRefreshStepPrepared);

    Result<TokenResponse> response = ops_.exchange(ctx_, old_);
    ReportStep(ctx_, kRefreshStepExchanged);
    // At most one replay, in managed mode, for errors that MayReplayRefresh accepts. No journal
    // write is needed between the two sends, since the prepared record already covers both.
    if (managed_ && !response && MayReplayRefresh(response.error()) && !ctx_.Done()) {
      const Error waited = ctx_.Sleep(std::chrono::duration_cast<Context::Clock::duration>(
          std::chrono::nanoseconds(refreshReplayRetryDelay)));
      if (waited.IsNil() && !ctx_.Done()) {
        Result<TokenResponse> replay = ops_.exchange(ctx_, old_);
        ReportStep(ctx_, kRefreshStepExchanged);
        // A replay that was not sent says nothing about the first attempt, which may have reached
        // the server. Its error is dropped and the first one kept; otherwise the journal could be
        // deleted below as if the token were unspent.
        if (replay || !replay.error().Is(ErrRefreshNotSent)) response = std::move(replay);
      }
    }

    // The token was not presented, so the prepared journal is removed and the next run can start
    // fresh. It is read again first: if it is no longer exactly this run's prepared record, or
    // cannot be removed, the result is uncertain.
    if (!response && response.error().Is(ErrRefreshNotSent)) {
      Result<refreshJournal> again = ReadJournal(ctx_, journal_path_);
      if (again && IsPrepared(*again, source_) && RemovePath(ctx_, journal_path_).ok()) {
        return Fail(response.error());
      }
      return Fail(Uncertain("file", client::ErrorDiagnostics(response.error()).diagnostics, old_));
    }
    if (!response) {
      refreshFailure failure = recordRefreshFailure(response.error(), old_, now_);
      working_.Failure = failure;
      // The failure is stored before it is returned, so later runs report the same cause. If the
      // write fails, the prepared record may still be on disk, which Resume treats as uncertain,
      // and the caller is told the same now.
      if (Status st = writeRefreshJournal(ctx_, journal_path_, working_, false); !st) {
        return Fail(Uncertain("write", failure.Diagnostics, old_));
      }
      ReportStep(ctx_, kRefreshStepFailed);
      return Fail(failure.cause(old_));
    }
    // Stored before any check, because the old refresh token may already be spent and this
    // response may hold the only copy of the new one. A crash during verification then resumes at
    // Verify with no new exchange.
    working_.QuarantinedResponse = std::move(*response);
    if (Status st = writeRefreshJournal(ctx_, journal_path_, working_, false); !st) {
      return Fail(Uncertain("write", {}, old_));
    }
    ReportStep(ctx_, kRefreshStepQuarantined);
    return Verify();
  }

  // Continues from a journal of this same source. An unreadable journal, another version or
  // another source hash stops the run, and the file is left in place.
  Result<CredentialFile> Resume() {
    Result<refreshJournal> stored = ReadJournal(ctx_, journal_path_);
    if (!stored || stored->Version != kRefreshJournalVersion || stored->SourceHash != source_) {
      return Fail(errInvalidRefreshJournal);
    }
    working_ = std::move(*stored);
    // Failure is tested first, so a journal that holds both a failure and a response reaches
    // Failed, which refuses it.
    if (working_.Failure) return Failed();
    if (working_.QuarantinedResponse) return Verify();
    // Prepared: the exchange may have spent the refresh token; it is never repeated.
    return Fail(ErrRefreshUncertain);
  }

  // Answers from the recorded failure, except that a managed run may probe once with the old token
  // when the outcome was uncertain and ProbeMayResend agrees.
  Result<CredentialFile> Failed() {
    refreshFailure failure = *working_.Failure;
    // A failure record must stand alone: it excludes a stored response and an applied hash.
    if (working_.QuarantinedResponse || !working_.AppliedHash.empty() || !failure.valid()) {
      return Fail(errInvalidRefreshFailureJournal);
    }
    if (!managed_ || failure.Kind != kKindUncertain || failure.RecoveryProbed || ctx_.Done() ||
        !ProbeMayResend(failure)) {
      return Fail(failure.cause(old_));
    }
    Result<authorizationMetadata> md = ops_.discover(ctx_, issuer_);
    // The journal has not been touched yet, so a failed discovery or a cancelled context leaves
    // the probe available to a later run.
    if (!md || ctx_.Done()) return Fail(failure.cause(old_));
    // Marked before it is sent, so that a crash during the probe does not repeat it.
    working_.Failure->RecoveryProbed = true;
    // If the mark cannot be stored, the probe is not sent and the recorded cause is returned.
    if (Status st = writeRefreshJournal(ctx_, journal_path_, working_, false); !st) {
      return Fail(failure.cause(old_));
    }
    ReportStep(ctx_, kRefreshStepProbeMarked);
    Result<TokenResponse> response = ops_.exchange(ctx_, old_);
    ReportStep(ctx_, kRefreshStepExchanged);
    if (!response && response.error().Is(ErrRefreshNotSent)) {
      // The probe never left, so the mark is taken back and a later run may try again. The write
      // result can be ignored: if the mark stays on disk, the probe is lost, but the token is not
      // sent twice.
      working_.Failure->RecoveryProbed = false;
      (void)writeRefreshJournal(ctx_, journal_path_, working_, false);
      return Fail(response.error());
    }
    if (!response) {
      refreshFailure again = recordRefreshFailure(response.error(), old_, now_);
      // recordRefreshFailure does not set this flag. Without it, a second uncertain failure would
      // earn another probe on each run.
      again.RecoveryProbed = true;
      working_.Failure = again;
      if (Status st = writeRefreshJournal(ctx_, journal_path_, working_, false); !st) {
        return Fail(Uncertain("write", again.Diagnostics, old_));
      }
      ReportStep(ctx_, kRefreshStepFailed);
      return Fail(again.cause(old_));
    }
    // The failure is cleared in the same write that stores the response, since Failed rejects a
    // journal holding both.
    working_.Failure.reset();
    working_.QuarantinedResponse = std::move(*response);
    if (Status st = writeRefreshJournal(ctx_, journal_path_, working_, false); !st) {
      return Fail(Uncertain("write", {}, old_));
    }
    ReportStep(ctx_, kRefreshStepQuarantined);
    return Verify();
  }

  // Needs QuarantinedResponse to be set. When the check fails the journal is kept, so the next run
  // checks the same response again instead of exchanging.
  Result<CredentialFile> Verify() {
    Result<CredentialFile> verified = ops_.verify(ctx_, *working_.QuarantinedResponse, old_);
    if (!verified) return Fail(errRefreshResponseInvalid);
    if (managed_) {
      Result<std::string> encoded = EncodeCredentialFile(*verified);
      if (!encoded) return Fail(errCannotSerializeRefresh);
      // Hashes the exact bytes of EncodeCredentialFile. The caller must save those same bytes, or
      // the next run cannot match the profile to this journal and retire it. The hash is computed
      // anew on each pass, so it describes the credential returned last.
      working_.AppliedHash = Sha256Hex(*encoded);
      if (Status st = writeRefreshJournal(ctx_, journal_path_, working_, false); !st) {
        return Fail(Uncertain("write", {}, old_));
      }
      ReportStep(ctx_, kRefreshStepApplied);
    }
    return verified;
  }

  Context ctx_;
  std::string profile_;
  std::string journal_path_;
  std::string issuer_;
  std::string resource_;
  std::string client_id_;
  // Held by reference, so the operations must outlive the run.
  const refreshOperations& ops_;
  bool managed_;
  Clock now_;
  bool companion_blocked_ = false;
  // The profile as read at the start. It supplies the token to send, the identity to verify
  // against and the secrets to keep out of diagnostics.
  CredentialFile old_;
  std::string source_;
  // The journal content in memory. Each write stores it whole, so a field must be set or cleared
  // here before the write that should show it.
  refreshJournal working_;
};

}  // namespace

// ---- records ------------------------------------------------------------------------------------

const json::Record<refreshFailure>& refreshFailure::JsonRecord() {
  // Allocated once and never destroyed, so the record stays usable while other static objects are
  // torn down.
  static const auto& record =
      *new auto(json::Record<refreshFailure>("refreshFailure")
                    .Field("kind", &refreshFailure::Kind)
                    .Field("failed_at", &refreshFailure::FailedAt)
                    .Field("oauth_code", &refreshFailure::OAuthCode, json::kOmitEmpty)
                    .Field("diagnostics", &refreshFailure::Diagnostics)
                    .Field("recovery_probed", &refreshFailure::RecoveryProbed, json::kOmitEmpty));
  return record;
}

// The keys are the on-disk format. Empty optional fields are omitted, so a prepared journal holds
// just version and source_hash.
const json::Record<refreshJournal>& refreshJournal::JsonRecord() {
  static const auto& record = *new auto(
      json::Record<refreshJournal>("refreshJournal")
          .Field("version", &refreshJournal::Version)
          .Field("source_hash", &refreshJournal::SourceHash)
          .Field("applied_hash", &refreshJournal::AppliedHash, json::kOmitEmpty)
          .Field("quarantined_response", &refreshJournal::QuarantinedResponse, json::kOmitEmpty)
          .Field("failure", &refreshJournal::Failure, json::kOmitEmpty));
  return record;
}

// Ties the code to the kind: a rejected failure may carry "invalid_grant", a configuration
// rejection one of the configuration codes, and a blocked or uncertain one no code. An unknown
// kind or a zero time is invalid.
bool refreshFailure::valid() const {
  if (FailedAt.IsZero()) return false;
  if (Kind == kKindBlocked || Kind == kKindUncertain) return OAuthCode.empty();
  if (Kind == kKindRejected) return OAuthCode.empty() || OAuthCode == "invalid_grant";
  if (Kind == kKindConfigurationRejected) {
    return OAuthCode.empty() || configurationOAuthCode(OAuthCode);
  }
  return false;
}

// Rebuilds the returned error from the record, so a later run fails with the same sentinel and
// OAuth code as the run that saw the failure. A kind that matches none of the tests counts as
// uncertain.
Error refreshFailure::cause(const CredentialFile& old) const {
  Error sentinel = ErrRefreshUncertain;
  if (Kind == kKindBlocked) sentinel = ErrRefreshBlocked;
  if (Kind == kKindRejected) sentinel = ErrRefreshRejected;
  if (Kind == kKindConfigurationRejected) sentinel = ErrRefreshConfigurationRejected;
  Error err = OAuthCode.empty() ? sentinel : NewRefreshOAuthError(sentinel, OAuthCode);
  return client::WithDiagnostics(err, Diagnostics.Safe(OldSecrets(old)));
}

refreshFailure recordRefreshFailure(const Error& err, const CredentialFile& old, const Clock& now) {
  refreshFailure f;
  if (err.Is(ErrRefreshBlocked)) {
    f.Kind = kKindBlocked;
  } else if (err.Is(ErrRefreshRejected)) {
    f.Kind = kKindRejected;
  } else if (err.Is(ErrRefreshConfigurationRejected)) {
    f.Kind = kKindConfigurationRejected;
  } else {
    // An error that fits no known class is taken as uncertain, because the token may have been
    // spent.
    f.Kind = kKindUncertain;
  }
  f.OAuthCode = RefreshOAuthReason(err);
  f.Diagnostics = client::ErrorDiagnostics(err).diagnostics.Safe(OldSecrets(old));
  // Must be set, since valid() rejects a zero time when the record is read back.
  f.FailedAt = now().UTC();
  return f;
}

// Returns a code only if it is on the known list; any other code sent by the server gives an empty
// string and so does not reach the journal through this field.
std::string RefreshOAuthReason(const Error& err) {
  if (err.IsNil()) return "";
  const refreshOAuthError* e = err.As<refreshOAuthError>();
  if (e == nullptr) return "";
  if (e->code == "invalid_grant" || configurationOAuthCode(e->code)) return e->code;
  return "";
}

// ---- source and response checks -----------------------------------------------------------------

bool validRefreshSource(const CredentialFile& old) {
  // Without offline access among the granted scopes the credential is not refreshed.
  Result<GrantedScopes> scopes = grantedScopes(old.Scope);
  if (!scopes || !scopes->offline) return false;
  const client::OAuthFile& f = old.OAuthFile;
  if (!validateConfiguration(f.Issuer, f.Resource, f.ClientID)) return false;
  if (!validOpaque(f.Subject, 255)) return false;
  if (!f.Token) return false;
  const client::OAuthToken& t = *f.Token;
  // The expiry must be present but is not compared with the current time.
  if (t.TokenType != "Bearer" || !validToken(t.AccessToken) ||
      !validOpaque(t.RefreshToken, kMaxTokenLength) || t.Expiry.IsZero()) {
    return false;
  }
  return !f.WorkspaceID.empty() && !old.GrantID.empty() &&
         ValidOAuthSelection(f.WorkspaceID, old.GrantID);
}

Result<TokenResponse> ExchangeRefresh(const Context& ctx, const CredentialFile& old) {
  // An unusable source is rejected here, before any request is made.
  if (!validRefreshSource(old)) return Fail(ErrRefreshRejected);
  const client::OAuthFile& f = old.OAuthFile;
  Form form{{"grant_type", "refresh_token"},
            {"client_id", f.ClientID},
            {"refresh_token", f.Token->RefreshToken},
            {"resource", f.Resource}};
  return exchangeToken(ctx, f.Issuer + std::string(kTokenPath), form,
                       {f.Token->AccessToken, f.Token->RefreshToken});
}

// Checks the response on its own first, then against the old credential: same subject, same grant
// and workspace, and a new refresh token. RefreshRun::Verify reports any of these errors as
// errRefreshResponseInvalid.
Result<CredentialFile> VerifyStoredToken(const Context& ctx, const TokenResponse& response,
                                         const CredentialFile& expected) {
  if (!validRefreshSource(expected)) return Fail(errInvalidPendingToken);
  const client::OAuthFile& f = expected.OAuthFile;
  Result<CredentialFile> checked = validateToken(&response, f.Issuer, f.Resource, f.ClientID,
                                                 expected.Scope, OAuthEnvironmentFrom(ctx).now);
  if (!checked || response.Subject != f.Subject) return Fail(errPendingTokenIdentity);
  // The workspace may match by its legacy ID. Example: a profile with "w-old" accepts a response
  // with WorkspaceID "w-new" and LegacyWorkspaceID "w-old". An empty legacy ID never counts as a
  // match.
  const bool workspace_matches =
      response.WorkspaceID == f.WorkspaceID ||
      (!response.LegacyWorkspaceID.empty() && response.LegacyWorkspaceID == f.WorkspaceID);
  if (response.GrantID != expected.GrantID || !workspace_matches) {
    return Fail(errPendingTokenSelection);
  }
  // A missing refresh token is treated like an unchanged one: in both cases there is no new token
  // to store.
  if (response.RefreshToken.empty() || response.RefreshToken == f.Token->RefreshToken) {
    return Fail(errRefreshNotRotated);
  }
  // Copied from the old profile, so that the backend choice survives the refresh.
  checked->OAuthFile.BackendID = f.BackendID;
  return checked;
}

refreshOperations DefaultRefreshOperations() {
  return refreshOperations{
      [](const Context& ctx, std::string_view issuer) { return discover(ctx, issuer); },
      ExchangeRefresh, VerifyStoredToken};
}

// ---- journal files ------------------------------------------------------------------------------

Status writeRefreshJournal(const Context& ctx, std::string_view journal_path,
                           const refreshJournal& journal, bool exclusive) {
  const std::string path(journal_path);
  // The exclusive form writes straight to the journal's name; the other form writes a companion
  // first and then replaces the journal, which must already exist.
  const std::string target = exclusive ? path : path + ".new";
  Result<std::string> encoded = json::Marshal(journal);
  if (!encoded) return Fail(encoded.error());
  encoded->push_back('\n');
  Result<client::PrivateFile> file = client::CreatePrivateFile(ctx, target);
  if (!file) return Fail(file.error());
  if (Status st = file->Write(ctx, *encoded); !st) return Fail(st.error());
  // Synced before the replacement, so that after a crash the journal's name does not point to
  // content that had not reached the disk.
  if (Status st = file->Sync(ctx); !st) return Fail(st.error());
  if (Status st = file->Close(); !st) return Fail(st.error());
  if (exclusive) return Ok();
  ReportStep(ctx, kRefreshStepCompanionWritten);
  // The content is not used. The read makes sure the journal is still there and readable as a
  // private file, and the replacement is refused if it is not.
  if (Result<std::string> current = client::ReadPrivateFile(ctx, path); !current) {
    return Fail(current.error());
  }
  return client::ReplacePrivateFile(ctx, target, path);
}

Status RemoveRefreshJournalCompanion(const Context& ctx, std::string_view profile) {
  // This suffix must name the same file as the journal suffix followed by ".new" in
  // writeRefreshJournal, or leftovers would not be found.
  const std::string path = std::string(profile) + std::string(kRefreshJournalCompanionSuffix);
  Status st = RemovePath(ctx, path);
  if (st.ok() || st.error().Is(files::ErrNotExist)) return Ok();
  return st;
}

// ---- entry points -------------------------------------------------------------------------------

Context WithRefreshStepObserver(const Context& ctx, RefreshStepObserver observer) {
  return WithValue(ctx, kStepObserverKey, std::move(observer));
}

Result<CredentialFile> refreshCredentialMode(const Context& ctx, std::string_view profile,
                                             std::string_view issuer, std::string_view resource,
                                             std::string_view client_id,
                                             const refreshOperations& ops, bool managed) {
  Result<ReleaseFunc> unlock = acquireRefreshLock(ctx, profile);
  // Every failure to take the lock is reported as busy, whatever its cause.
  if (!unlock) return Fail(errRefreshBusy);
  // Releases the lock on each way out. It is declared before the run, so the run is destroyed
  // first and the lock covers all its work.
  struct Release {
    ReleaseFunc f;
    ~Release() { f(); }
  } release{*unlock};
  ReportStep(ctx, kRefreshStepLocked);
  RefreshRun run(ctx, std::string(profile), issuer, resource, client_id, ops, managed);
  return run.Run();
}

// The unmanaged form: no replay, no probe, no applied hash and no retiring of the journal.
Result<CredentialFile> refreshCredential(const Context& ctx, std::string_view profile,
                                         std::string_view issuer, std::string_view resource,
                                         std::string_view client_id, const refreshOperations& ops) {
  return refreshCredentialMode(ctx, profile, issuer, resource, client_id, ops, false);
}

// The temporary operations live until the call returns, which is long enough for the reference
// kept by RefreshRun.
Result<CredentialFile> RefreshManaged(const Context& ctx, std::string_view profile,
                                      std::string_view issuer, std::string_view resource,
                                      std::string_view client_id) {
  return refreshCredentialMode(ctx, profile, issuer, resource, client_id,
                               DefaultRefreshOperations(), true);
}

// Checks the JSON form only; a journal of another version or source still decodes.
Result<refreshJournal> decodeRefreshJournal(std::string_view bytes) {
  refreshJournal j;
  if (Status st = json::Unmarshal(bytes, &j); !st) return Fail(st.error());
  return j;
}

}  // namespace zelnor::capabilitymcp::login
