/*
 * Drives the journaled refresh over a profile in a private temporary directory and judges it by
 * three things: the credential or error returned, the journal left on disk, and the number of
 * exchanges made. Most tests pass scripted steps to refreshCredentialMode; a second group calls
 * RefreshManaged against a fake authorization server. File failures come from a platform carried
 * in the context, which fails a chosen operation or ends a forked child there. State between calls
 * lives in the files beside the profile, so a second refresh in a test stands for the next
 * command, and a case that must start without a journal first removes the previous one.
 */
#include "zelnor/capabilitymcp/login/refresh_journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/files/errors.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/client/private_platform.h"
#include "zelnor/capabilitymcp/login/login_testing.h"
#include "zelnor/capabilitymcp/login/profile_locks.h"
#include "zelnor/capabilitymcp/login/profile_locks_internal.h"
#include "zelnor/capabilitymcp/login/refresh_journal_internal.h"

namespace zelnor::capabilitymcp::login {
namespace {

using testsupport::ExpectNoSecret;
using testsupport::PrivateTempDir;
using testsupport::SampleCredential;
using testsupport::SampleResponse;

// The saved credential, the scripted responses and the refresh call all have to agree on these two
// values, or the refresh stops with errRefreshSourceMismatch before it reaches the step under
// test.
constexpr std::string_view kIssuer = "https://auth.zelnor.test/";
constexpr std::string_view kResource = "https://api.zelnor.test/mcp";

// Scripted refresh steps: discovery always succeeds; every exchange takes the next answer and is
// counted (also across a fork, through a file).
class StubOps {
 public:
  // A forked child has its own copy of exchanges_, which the parent cannot read, so a test that
  // forks passes a file in which the count survives the child.
  explicit StubOps(std::string count_file = "") : count_file_(std::move(count_file)) {}

  // Answers are served in the order pushed. An exchange beyond the script gets a plain error and
  // is still counted, so an unexpected request shows up in exchanges().
  void Push(Result<TokenResponse> answer) { answers_.push_back(std::move(answer)); }
  int exchanges() const { return exchanges_; }

  // The exchange step captures this, so the StubOps must outlive the operations it returns.
  // Verification is the real VerifyStoredToken: a scripted answer has to pass the real identity,
  // selection and rotation checks to count as a success.
  refreshOperations Ops() {
    return refreshOperations{
        [](const Context&, std::string_view issuer) -> Result<authorizationMetadata> {
          authorizationMetadata md;
          md.Issuer = std::string(issuer);
          return md;
        },
        [this](const Context&, const CredentialFile&) -> Result<TokenResponse> {
          // Counting comes before the hook and the script, so an exchange that dies in the hook or
          // finds no answer is still counted.
          ++exchanges_;
          // Appends one byte per exchange, so the file's size is the count. The file is closed
          // before the hook runs because _exit does not flush stdio buffers, and the byte would be
          // lost with the child.
          if (!count_file_.empty()) {
            std::FILE* f = std::fopen(count_file_.c_str(), "a");
            std::fputs("x", f);
            std::fclose(f);
          }
          // Runs after the exchange is counted and before an answer is taken, which is the moment
          // when a request has gone out and its outcome is still unknown.
          if (on_exchange) on_exchange();
          if (answers_.empty()) return Fail(Error::New("no scripted answer"));
          // The answer is copied out first, because pop_front destroys the element that front()
          // refers to.
          Result<TokenResponse> a = answers_.front();
          answers_.pop_front();
          return a;
        },
        VerifyStoredToken};
  }

  std::function<void()> on_exchange;

 private:
  std::string count_file_;
  std::deque<Result<TokenResponse>> answers_;
  int exchanges_ = 0;
};

// The suffix ends up in the new refresh token ("1" gives "rt-new-1"), so a test can tell from the
// returned credential which scripted answer it came from.
Result<TokenResponse> Good(std::string_view suffix) {
  return SampleResponse(kIssuer, kResource, suffix);
}

class RefreshJournalTest : public ::testing::Test {
 protected:
  // The profile must exist on disk before a refresh, since the journal is tied to the hash of the
  // file's bytes and not to the credential in memory.
  void SetUp() override {
    profile_ = dir_.File("profile.json");
    old_ = SampleCredential(kIssuer, kResource);
    SaveProfile(old_);
  }

  void SaveProfile(const CredentialFile& c) {
    Result<std::string> bytes = EncodeCredentialFile(c);
    ZELNOR_ASSERT_OK(bytes);
    testsupport::WritePrivate(profile_, *bytes);
  }

  std::string JournalPath() const { return profile_ + std::string(kRefreshJournalSuffix); }
  std::string CompanionPath() const {
    return profile_ + std::string(kRefreshJournalCompanionSuffix);
  }

  // Decodes the JSON without the refresh's own checks of version and source hash, so a test can
  // look at whatever state was written. If decoding fails, the expectation is recorded and the
  // test goes on with what was decoded.
  refreshJournal Journal() {
    refreshJournal j;
    Status st = json::Unmarshal(testsupport::ReadAll(JournalPath()), &j);
    ZELNOR_EXPECT_OK(st) << (st.ok() ? "" : st.error().Text());
    return j;
  }

  // The script and counter in ops carry over from call to call, so consecutive calls on one
  // StubOps act as consecutive commands against one server. Each failure that passes through here
  // also has its text checked for secrets.
  Result<CredentialFile> Refresh(StubOps& ops, bool managed, const Context& ctx = {}) {
    Result<CredentialFile> r = refreshCredentialMode(ctx, profile_, kIssuer, kResource,
                                                     testsupport::kClientID, ops.Ops(), managed);
    if (!r) ExpectNoSecret(r.error().Text());
    return r;
  }

  PrivateTempDir dir_;
  std::string profile_;
  CredentialFile old_;
};

// ---- states and transitions ---------------------------------------------------------------------

TEST_F(RefreshJournalTest, FileRefreshQuarantinesAndReturnsTheSameCredentialAgain) {
  // Only one answer is scripted. The second call must therefore rebuild the credential from the
  // quarantined response, and it does so with the count still at 1. Without the managed steps no
  // applied hash is written.
  StubOps ops;
  ops.Push(Good("1"));
  Result<CredentialFile> first = Refresh(ops, false);
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->OAuthFile.Token->RefreshToken, "rt-new-1");
  refreshJournal j = Journal();
  EXPECT_EQ(j.Version, 2);
  // Still equal after the refresh because the file refresh leaves the source profile unchanged; a
  // changed profile would no longer belong to this journal.
  EXPECT_EQ(j.SourceHash, Sha256Hex(testsupport::ReadAll(profile_)));
  EXPECT_TRUE(j.QuarantinedResponse.has_value());
  EXPECT_TRUE(j.AppliedHash.empty());

  Result<CredentialFile> second = Refresh(ops, false);
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ(second->OAuthFile.Token->RefreshToken, "rt-new-1");
  EXPECT_EQ(ops.exchanges(), 1);
}

// Follows one managed cycle. Answer "1" is exchanged and the hash of the bytes to save is
// journaled. While the profile still hashes to the source, the kept response answers again. Once
// the profile hashes to the applied hash, the journal is retired and answer "2" is fetched, which
// makes two exchanges in all.
TEST_F(RefreshJournalTest, ManagedAppliesThenRetiresAfterTheCallerSaved) {
  StubOps ops;
  ops.Push(Good("1"));
  ops.Push(Good("2"));
  Result<CredentialFile> first = Refresh(ops, true);
  ZELNOR_ASSERT_OK(first);
  // The applied hash covers exactly these bytes. A caller that saved the same credential in
  // another encoding would not match it, and the journal could not be recognised as finished.
  Result<std::string> saved_bytes = EncodeCredentialFile(*first);
  EXPECT_EQ(Journal().AppliedHash, Sha256Hex(*saved_bytes));

  // Not saved yet: the same credential again, without a request.
  Result<CredentialFile> again = Refresh(ops, true);
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(again->OAuthFile.Token->RefreshToken, "rt-new-1");
  EXPECT_EQ(ops.exchanges(), 1);

  // Saved: the journal is retired and the new refresh token is exchanged.
  testsupport::WritePrivate(profile_, *saved_bytes);
  TokenResponse next = SampleResponse(kIssuer, kResource, "2");
  Result<CredentialFile> third = Refresh(ops, true);
  ZELNOR_ASSERT_OK(third);
  EXPECT_EQ(third->OAuthFile.Token->RefreshToken, "rt-new-2");
  EXPECT_EQ(ops.exchanges(), 2);
}

// A request that was not sent leaves the old refresh token unspent, so the prepared journal has to
// go; if it stayed, the next call would read it as an unknown outcome. The count of 2 includes the
// unsent attempt, because the stub counts calls of the exchange step.
TEST_F(RefreshJournalTest, NotSentRemovesThePreparedJournal) {
  StubOps ops;
  ops.Push(Fail(client::WithDiagnostics(ErrRefreshNotSent, {})));
  ops.Push(Good("1"));
  Result<CredentialFile> r = Refresh(ops, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshNotSent));
  EXPECT_FALSE(testsupport::Exists(JournalPath()));
  ZELNOR_EXPECT_OK(Refresh(ops, false));
  EXPECT_EQ(ops.exchanges(), 2);
}

// Checks the round trip of each failure kind: error to journal, then journal back to the same
// sentinel, OAuth code and diagnostics. The count stays at 1 through three refreshes, one that
// fails and two that only read the record.
TEST_F(RefreshJournalTest, RecordedFailuresAreReturnedWithoutContactingTheServer) {
  struct Case {
    std::string name;
    Error error;
    std::string kind;
    std::string code;
    Error sentinel;
  };
  const Case cases[] = {
      {"rejected", NewRefreshOAuthError(ErrRefreshRejected, "invalid_grant"), "rejected",
       "invalid_grant", ErrRefreshRejected},
      {"configuration", NewRefreshOAuthError(ErrRefreshConfigurationRejected, "invalid_scope"),
       "configuration_rejected", "invalid_scope", ErrRefreshConfigurationRejected},
      {"blocked", ErrRefreshBlocked, "blocked", "", ErrRefreshBlocked},
      {"uncertain", ErrRefreshUncertain, "uncertain", "", ErrRefreshUncertain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the failure recorded by the previous case would answer and the new one would
    // never be exchanged.
    std::filesystem::remove(JournalPath());
    client::Diagnostics d;
    // The status matters for the uncertain case: 400 means an answer was seen, so the managed call
    // in the loop below makes no recovery probe. With status 0 it would send a second exchange.
    d.HTTPStatus = 400;
    d.LogID = "log-123";
    StubOps ops;
    ops.Push(Fail(client::WithDiagnostics(c.error, d)));
    Result<CredentialFile> r = Refresh(ops, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.sentinel));
    EXPECT_EQ(RefreshOAuthReason(r.error()), c.code);
    refreshJournal j = Journal();
    ASSERT_TRUE(j.Failure.has_value());
    EXPECT_EQ(j.Failure->Kind, c.kind);
    EXPECT_EQ(j.Failure->OAuthCode, c.code);
    EXPECT_EQ(j.Failure->Diagnostics.LogID, "log-123");

    for (bool managed : {false, true}) {
      Result<CredentialFile> later = Refresh(ops, managed);
      ASSERT_FALSE(later.has_value());
      EXPECT_TRUE(later.error().Is(c.sentinel));
      EXPECT_EQ(RefreshOAuthReason(later.error()), c.code);
      EXPECT_EQ(client::ErrorDiagnostics(later.error()).diagnostics.LogID, "log-123");
    }
    EXPECT_EQ(ops.exchanges(), 1);
  }
}

// Builds by hand what a crash between the prepared write and the recorded outcome leaves behind.
// There is no failure record to probe from and no response to verify, so both modes return the
// bare ErrRefreshUncertain although a good answer is waiting.
TEST_F(RefreshJournalTest, PreparedJournalIsNeverReplayed) {
  refreshJournal prepared;
  prepared.Version = 2;
  prepared.SourceHash = Sha256Hex(testsupport::ReadAll(profile_));
  // The exclusive form creates the journal itself and fails if one exists, so this also confirms
  // that the test began without one.
  ZELNOR_ASSERT_OK(writeRefreshJournal({}, JournalPath(), prepared, true));
  StubOps ops;
  ops.Push(Good("1"));
  for (bool managed : {false, true}) {
    Result<CredentialFile> r = Refresh(ops, managed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrRefreshUncertain);
  }
  EXPECT_EQ(ops.exchanges(), 0);
}

// The response repeats the old token "rt-old-0", so the rotation check refuses it. The server did
// answer, however, so the response stays in the journal and the second round fails on that kept
// copy, with the count still at 1.
TEST_F(RefreshJournalTest, UnverifiableResponseIsKeptAndNeverExchangedAgain) {
  TokenResponse same = SampleResponse(kIssuer, kResource, "1");
  same.RefreshToken = "rt-old-0";  // not rotated
  StubOps ops;
  ops.Push(same);
  for (int i = 0; i < 2; ++i) {
    Result<CredentialFile> r = Refresh(ops, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), errRefreshResponseInvalid);
  }
  EXPECT_EQ(ops.exchanges(), 1);
  EXPECT_TRUE(Journal().QuarantinedResponse.has_value());
}

// The response gives the workspace as "ws-new" and names "ws-1" as its legacy ID. Verification
// must accept this pair as the same selection, and the refreshed credential takes the new ID.
TEST_F(RefreshJournalTest, LegacyWorkspaceMovesToTheNewForm) {
  TokenResponse moved = SampleResponse(kIssuer, kResource, "1");
  moved.WorkspaceID = "ws-new";
  moved.LegacyWorkspaceID = "ws-1";
  StubOps ops;
  ops.Push(moved);
  Result<CredentialFile> r = Refresh(ops, true);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->OAuthFile.WorkspaceID, "ws-new");
}

// A good answer is ready in each case, so a count of zero shows that the journal alone stopped the
// refresh. Defects of the journal itself and defects of its failure record give different errors:
// "blocked" may not carry an OAuth code, and the year 1 timestamp is the zero time, which counts
// as not set.
TEST_F(RefreshJournalTest, InvalidJournalsStopTheRefreshAndChangeNothing) {
  // The failure cases use the true source hash, so they get past the source check and fail on the
  // failure record.
  const std::string source = Sha256Hex(testsupport::ReadAll(profile_));
  struct Case {
    std::string name;
    std::string body;
    Error want;
  };
  const Case cases[] = {
      {"version 1", "{\"version\":1,\"source_hash\":\"" + source + "\"}\n",
       errInvalidRefreshJournal},
      {"other source", "{\"version\":2,\"source_hash\":\"" + std::string(64, 'a') + "\"}\n",
       errInvalidRefreshJournal},
      {"not json", "{", errInvalidRefreshJournal},
      {"blocked with a code",
       "{\"version\":2,\"source_hash\":\"" + source +
           "\",\"failure\":{\"kind\":\"blocked\",\"failed_at\":\"2026-01-01T00:00:00Z\","
           "\"oauth_code\":\"invalid_grant\",\"diagnostics\":{}}}\n",
       errInvalidRefreshFailureJournal},
      {"failure without time",
       "{\"version\":2,\"source_hash\":\"" + source +
           "\",\"failure\":{\"kind\":\"uncertain\",\"failed_at\":\"0001-01-01T00:00:00Z\","
           "\"diagnostics\":{}}}\n",
       errInvalidRefreshFailureJournal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WritePrivate(JournalPath(), c.body);
    StubOps ops;
    ops.Push(Good("1"));
    Result<CredentialFile> r = Refresh(ops, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(ops.exchanges(), 0);
    // The comparison is byte for byte because a refused journal is retained as evidence; neither
    // rewriting nor removing it is allowed here.
    EXPECT_EQ(testsupport::ReadAll(JournalPath()), c.body);
  }
}

// Each edit breaks one condition on the stored credential, and all of them give the same mismatch
// error. No answer is scripted, since none of the cases may get as far as the exchange.
TEST_F(RefreshJournalTest, SourceThatMayNotBeRefreshedFailsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<void(CredentialFile&)> edit;
  };
  const Case cases[] = {
      {"no offline_access", [](CredentialFile& c) { c.Scope = "project:read"; }},
      {"lower-case bearer", [](CredentialFile& c) { c.OAuthFile.Token->TokenType = "bearer"; }},
      {"no expiry", [](CredentialFile& c) { c.OAuthFile.Token->Expiry = Time(); }},
      {"other client", [](CredentialFile& c) { c.OAuthFile.ClientID = "other"; }},
      {"no grant", [](CredentialFile& c) { c.GrantID = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the intact credential each time, so the edits do not add up and each case tests
    // its own condition.
    CredentialFile bad = old_;
    c.edit(bad);
    SaveProfile(bad);
    StubOps ops;
    Result<CredentialFile> r = Refresh(ops, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), errRefreshSourceMismatch);
    EXPECT_EQ(ops.exchanges(), 0);
  }
}

TEST_F(RefreshJournalTest, SecondRefreshWhileTheLockIsHeldIsBusy) {
  // The test holds the lock in its own process, so the refresh must report a conflict even with a
  // holder in the same process, and must return instead of waiting, since the lock is released
  // only after the checks.
  Result<ReleaseFunc> held = acquireRefreshLock({}, profile_);
  ZELNOR_ASSERT_OK(held);
  StubOps ops;
  Result<CredentialFile> r = Refresh(ops, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), errRefreshBusy);
  (*held)();
}

// ---- managed replay and recovery probe ----------------------------------------------------------

TEST_F(RefreshJournalTest, ManagedProbeResendsOnlyWhenNoAnswerWasSeen) {
  // Whether a probe is allowed depends on the recorded status. With 0 or 502 the server most
  // likely did not process the request, so the old token may be tried once more. With 200 or 400
  // the server answered, and the token has to be treated as spent.
  struct Case {
    std::string name;
    int status;
    bool probed;
  };
  const Case cases[] = {{"no status line", 0, true},
                        {"server error", 502, true},
                        {"answered 200", 200, false},
                        {"answered 400", 400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(JournalPath());
    client::Diagnostics d;
    d.HTTPStatus = c.status;
    d.NetworkStage = c.status == 0 ? "timeout" : "http";
    StubOps ops;
    ops.Push(Fail(client::WithDiagnostics(ErrRefreshUncertain, d)));
    ops.Push(Good("1"));
    // For status 502 the count is 1 after this call, 2 after the managed probe takes answer "1",
    // and still 2 after the later call. For 200 and 400 it stays at 1. A managed call here would
    // replay at once and use up the good answer.
    ASSERT_FALSE(Refresh(ops, false).has_value());  // recorded; the file refresh never probes
    Result<CredentialFile> r = Refresh(ops, true);
    EXPECT_EQ(r.has_value(), c.probed);
    EXPECT_EQ(ops.exchanges(), c.probed ? 2 : 1);
    if (!c.probed) {
      EXPECT_TRUE(r.error().Is(ErrRefreshUncertain));
    }
    // A probe is made once: later calls return the recorded state.
    Result<CredentialFile> later = Refresh(ops, true);
    EXPECT_EQ(later.has_value(), c.probed);
    EXPECT_EQ(ops.exchanges(), c.probed ? 2 : 1);
  }
}

// The probe is marked in the journal before it is sent, so that a crash cannot lead to a second
// one. When the probe turns out not to have been sent, the mark is taken back, and the third call
// may probe again and succeeds: three calls of the exchange step in all.
TEST_F(RefreshJournalTest, ProbeThatWasNotSentUnmarksTheFailure) {
  StubOps ops;
  ops.Push(Fail(ErrRefreshUncertain));
  ops.Push(Fail(ErrRefreshNotSent));
  ops.Push(Good("1"));
  ASSERT_FALSE(Refresh(ops, false).has_value());
  Result<CredentialFile> probe = Refresh(ops, true);
  ASSERT_FALSE(probe.has_value());
  EXPECT_TRUE(probe.error().Is(ErrRefreshNotSent));
  EXPECT_FALSE(Journal().Failure->RecoveryProbed);
  ZELNOR_EXPECT_OK(Refresh(ops, true));
  EXPECT_EQ(ops.exchanges(), 3);
}

// Runs the same journal checks with the default operations, so discovery, the token request and
// the reading of its answer are covered too. SetUp replaces the base version because the stored
// issuer and resource must be those of the fake server.
class RefreshAgainstServerTest : public RefreshJournalTest {
 protected:
  void SetUp() override {
    profile_ = dir_.File("profile.json");
    old_ = SampleCredential(server_.Issuer(), server_.Resource());
    SaveProfile(old_);
    ctx_ = server_.Attach(Context::Background());
  }

  Result<CredentialFile> Managed() {
    Result<CredentialFile> r = RefreshManaged(ctx_, profile_, server_.Issuer(), server_.Resource(),
                                              testsupport::kClientID);
    if (!r) ExpectNoSecret(r.error().Text());
    return r;
  }

  // Hides the function of the same name above: the server script needs an HTTP body, made for this
  // server's own issuer and resource.
  std::string Good(std::string_view suffix) {
    return testsupport::ResponseBody(SampleResponse(server_.Issuer(), server_.Resource(), suffix));
  }

  testsupport::FakeAuthorizationServer server_;
  Context ctx_;
};

// A truncated body under status 200 still means that the server answered and may have rotated the
// token. Two good answers are scripted after it, so a replay in the first call or a probe in the
// second would succeed and show up as an extra request.
TEST_F(RefreshAgainstServerTest, TwoHundredWithABadBodyIsNeverReplayedNorProbed) {
  server_.ScriptToken({{200, "{\"access_token\":"}, {200, Good("1")}, {200, Good("2")}});
  Result<CredentialFile> r = Managed();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshUncertain));
  EXPECT_EQ(server_.Requests(kTokenPath).size(), 1u);
  refreshJournal j = Journal();
  ASSERT_TRUE(j.Failure.has_value());
  EXPECT_EQ(j.Failure->Kind, "uncertain");
  EXPECT_EQ(j.Failure->Diagnostics.HTTPStatus, 200);

  Result<CredentialFile> later = Managed();
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().Is(ErrRefreshUncertain));
  EXPECT_EQ(server_.Requests(kTokenPath).size(), 1u);
}

// A 500 leaves the outcome uncertain, so the managed refresh replays once within the same call,
// after refreshReplayRetryDelay, and the caller sees only the success.
TEST_F(RefreshAgainstServerTest, ServerErrorIsReplayedOnce) {
  server_.ScriptToken({{500, "{\"error\":\"server_error\"}"}, {200, Good("1")}});
  Result<CredentialFile> r = Managed();
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->OAuthFile.Token->RefreshToken, "rt-new-1");
  EXPECT_EQ(server_.Requests(kTokenPath).size(), 2u);
  // Every token request presented the old refresh token; none after the 200.
  for (const auto& req : server_.Requests(kTokenPath)) {
    EXPECT_NE(req.body.find("refresh_token=rt-old-0"), std::string::npos);
  }
}

// The second round is answered from the journal, so the server sees a single token request for two
// calls.
TEST_F(RefreshAgainstServerTest, InvalidGrantIsRecordedAsRejected) {
  server_.ScriptToken({{400, "{\"error\":\"invalid_grant\"}"}});
  for (int i = 0; i < 2; ++i) {
    Result<CredentialFile> r = Managed();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrRefreshRejected));
    EXPECT_EQ(RefreshOAuthReason(r.error()), "invalid_grant");
  }
  EXPECT_EQ(server_.Requests(kTokenPath).size(), 1u);
  EXPECT_EQ(Journal().Failure->Kind, "rejected");
}

// Unlike the 500 case, this code counts as not sent: there is no replay within the call and no
// journal remains. The next call starts afresh and receives the scripted 200.
TEST_F(RefreshAgainstServerTest, TemporarilyUnavailableIsNotSent) {
  server_.ScriptToken({{503, "{\"error\":\"temporarily_unavailable\"}"}, {200, Good("1")}});
  Result<CredentialFile> r = Managed();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshNotSent));
  EXPECT_FALSE(testsupport::Exists(JournalPath()));
  ZELNOR_EXPECT_OK(Managed());
}

// ---- a leftover companion -----------------------------------------------------------------------

TEST_F(RefreshJournalTest, StaleCompanionIsClearedBeforeTheExchange) {
  // This is what a crash between writing the companion and moving it leaves behind. It was never
  // moved into place, so it is not part of the state and must not be read as such. The applied
  // hash checked below shows that later replacing writes could use the path again.
  testsupport::WritePrivate(CompanionPath(), "{\"version\":2}\n");
  StubOps ops;
  ops.Push(Good("1"));
  Result<CredentialFile> r = Refresh(ops, true);
  ZELNOR_ASSERT_OK(r);
  EXPECT_FALSE(testsupport::Exists(CompanionPath()));
  EXPECT_FALSE(Journal().AppliedHash.empty());
}

// The refresh stops before the prepared journal is written, so no state is left and the old token
// can still be used. The returned error has the text of errCannotJournalRefresh and matches
// ErrRefreshNotSent as well.
TEST_F(RefreshJournalTest, CompanionThatCannotBeRemovedStopsTheRefreshAsNotSent) {
  // A non-empty directory in the companion's place cannot be removed as a file.
  std::filesystem::create_directory(CompanionPath());
  testsupport::WritePrivate(CompanionPath() + "/x", "x");
  StubOps ops;
  ops.Push(Good("1"));
  Result<CredentialFile> r = Refresh(ops, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshNotSent));
  EXPECT_EQ(r.error().Text(), "cannot journal refresh; no exchange attempted");
  EXPECT_EQ(ops.exchanges(), 0);
  EXPECT_FALSE(testsupport::Exists(JournalPath()));
}

TEST_F(RefreshJournalTest, RemoveCompanionForSignIn) {
  ZELNOR_EXPECT_OK(RemoveRefreshJournalCompanion({}, profile_));  // absent is fine
  testsupport::WritePrivate(CompanionPath(), "x");
  ZELNOR_EXPECT_OK(RemoveRefreshJournalCompanion({}, profile_));
  EXPECT_FALSE(testsupport::Exists(CompanionPath()));
}

// ---- injected write failures --------------------------------------------------------------------

enum class Op { kCreate, kWrite, kSync, kClose, kMove, kRemove };

// Fails (or, in a child process, ends the process at) the n-th call of one operation on a path that
// ends with `suffix`.
class StepPlatform : public client::PosixPrivatePathPlatform {
 public:
  // nth counts from 1 and covers only calls that match both op and suffix. Just that one call
  // fails; earlier and later ones reach the real platform.
  StepPlatform(Op op, std::string suffix, int nth, bool crash)
      : op_(op), suffix_(std::move(suffix)), nth_(nth), crash_(crash) {}

  // In this and the other overrides the check comes before the real operation, so an injected
  // failure leaves the disk as it was. A failed write, for example, leaves a file that was created
  // and is still empty.
  Result<client::NativeHandle> CreatePrivateFile(const std::string& path) const override {
    if (Hit(Op::kCreate, path)) return Fail(Injected());
    return PosixPrivatePathPlatform::CreatePrivateFile(path);
  }
  Status Write(client::NativeHandle h, const std::string& name,
               std::string_view data) const override {
    if (Hit(Op::kWrite, name)) return Injected();
    return PosixPrivatePathPlatform::Write(h, name, data);
  }
  Status Sync(client::NativeHandle h, const std::string& name) const override {
    if (Hit(Op::kSync, name)) return Injected();
    return PosixPrivatePathPlatform::Sync(h, name);
  }
  Status Close(client::NativeHandle h, const std::string& name) const override {
    if (Hit(Op::kClose, name)) return Injected();
    return PosixPrivatePathPlatform::Close(h, name);
  }
  // Matched on the source path: a replacing write moves the companion over the journal, so the
  // companion suffix is the one that selects it.
  Status Move(const std::string& from, const client::FileIdentity& from_id, const std::string& to,
              const std::optional<client::FileIdentity>& to_id) const override {
    if (Hit(Op::kMove, from)) return Injected();
    return PosixPrivatePathPlatform::Move(from, from_id, to, to_id);
  }
  Status RemoveFile(const std::string& path) const override {
    if (Hit(Op::kRemove, path)) return Injected();
    return PosixPrivatePathPlatform::RemoveFile(path);
  }

 private:
  static Error Injected() { return Error::New("injected failure"); }
  // The journal path ends in ".json" and the companion path in ".json.new", so comparing the
  // endings keeps the two apart even though one path begins with the other.
  bool Hit(Op op, const std::string& path) const {
    if (op != op_ || !path.ends_with(suffix_)) return false;
    if (++calls_ != nth_) return false;
    // _exit runs no destructors or exit handlers, so no cleanup code can tidy the files and they
    // stay as a sudden stop would leave them.
    if (crash_) ::_exit(0);
    return true;
  }

  Op op_;
  std::string suffix_;
  int nth_;
  bool crash_;
  // Mutable because the platform's methods are const, yet the call number has to persist between
  // them.
  mutable std::atomic<int> calls_{0};
};

// Each call makes a new platform with its counter at zero. The injection is bound to this context,
// so a later refresh with the default context runs without it.
Context WithStep(Op op, std::string suffix, int nth, bool crash) {
  return client::WithPrivatePathPlatform(
      Context::Background(), std::make_shared<StepPlatform>(op, std::move(suffix), nth, crash));
}

const std::string kJournal(kRefreshJournalSuffix);
const std::string kCompanion(kRefreshJournalCompanionSuffix);

// The prepared state is written straight to the journal path, so the suffix is the journal's and
// there is no move to fail. All four failures come before the exchange, which is why the result
// may be reported as not sent.
TEST_F(RefreshJournalTest, FailedPreparedWriteSendsNothing) {
  for (Op op : {Op::kCreate, Op::kWrite, Op::kSync, Op::kClose}) {
    SCOPED_TRACE(static_cast<int>(op));
    std::filesystem::remove(JournalPath());
    StubOps ops;
    ops.Push(Good("1"));
    Result<CredentialFile> r = Refresh(ops, true, WithStep(op, kJournal, 1, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "cannot journal refresh; no exchange attempted");
    EXPECT_TRUE(r.error().Is(ErrRefreshNotSent));
    EXPECT_EQ(ops.exchanges(), 0);
  }
}

// The first companion write of a successful exchange is the quarantine, hence the call number 1.
// By then the server has answered and the old token is spent, so the failure has to be uncertain
// and not "not sent". Answer "2" is there to expose a repeated exchange.
TEST_F(RefreshJournalTest, FailedQuarantineWriteIsUncertainAndNeverReplayed) {
  for (Op op : {Op::kCreate, Op::kWrite, Op::kSync, Op::kClose, Op::kMove}) {
    SCOPED_TRACE(static_cast<int>(op));
    std::filesystem::remove(JournalPath());
    std::filesystem::remove(CompanionPath());
    StubOps ops;
    ops.Push(Good("1"));
    ops.Push(Good("2"));
    Result<CredentialFile> r = Refresh(ops, true, WithStep(op, kCompanion, 1, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrRefreshUncertain));
    EXPECT_EQ(client::ErrorDiagnostics(r.error()).diagnostics.TransferStage, "write");
    // The journal still says prepared: the spent token is never presented again, and a companion
    // left behind is cleared.
    Result<CredentialFile> later = Refresh(ops, true);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), ErrRefreshUncertain);
    EXPECT_EQ(ops.exchanges(), 1);
    EXPECT_FALSE(testsupport::Exists(CompanionPath()));
  }
}

// The first companion move installs the quarantine and the second the applied state, so failing
// number 2 leaves the verified response in the journal. The next call completes from it and
// returns "rt-new-1" without a request.
TEST_F(RefreshJournalTest, FailedAppliedWriteRecoversFromTheQuarantinedResponse) {
  StubOps ops;
  ops.Push(Good("1"));
  Result<CredentialFile> r = Refresh(ops, true, WithStep(Op::kMove, kCompanion, 2, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshUncertain));
  EXPECT_TRUE(Journal().QuarantinedResponse.has_value());
  Result<CredentialFile> later = Refresh(ops, true);
  ZELNOR_ASSERT_OK(later);
  EXPECT_EQ(later->OAuthFile.Token->RefreshToken, "rt-new-1");
  EXPECT_EQ(ops.exchanges(), 1);
}

// The blocked result could not be journaled, and the journal still says prepared, so the caller is
// told uncertain, as the next command would be. The diagnostics combine both events: stage "write"
// from the journal and the log ID from the server's answer.
TEST_F(RefreshJournalTest, FailedFailureWriteIsUncertainWithTheRecordedDiagnostics) {
  client::Diagnostics d;
  d.HTTPStatus = 403;
  d.LogID = "log-9";
  StubOps ops;
  ops.Push(Fail(client::WithDiagnostics(ErrRefreshBlocked, d)));
  Result<CredentialFile> r = Refresh(ops, false, WithStep(Op::kCreate, kCompanion, 1, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshUncertain));
  client::Diagnostics got = client::ErrorDiagnostics(r.error()).diagnostics;
  EXPECT_EQ(got.TransferStage, "write");
  EXPECT_EQ(got.LogID, "log-9");
}

// The request was not sent, but the prepared journal stays on disk and later calls will read it as
// an unknown outcome, so the error has to agree with it. The length 64 is a SHA-256 hash in hex,
// two digits for each of 32 bytes.
TEST_F(RefreshJournalTest, NotSentWhosePreparedJournalCannotBeRemovedIsUncertain) {
  StubOps ops;
  ops.Push(Fail(ErrRefreshNotSent));
  Result<CredentialFile> r = Refresh(ops, false, WithStep(Op::kRemove, kJournal, 1, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshUncertain));
  EXPECT_EQ(client::ErrorDiagnostics(r.error()).diagnostics.TransferStage, "file");
  EXPECT_TRUE(Journal().SourceHash.size() == 64);
}

// ---- crashes ------------------------------------------------------------------------------------

// Runs a managed refresh in a child process that ends abruptly at the given step (or inside the
// exchange), then a managed refresh here, as the next command would.
class RefreshCrashTest : public RefreshJournalTest {
 protected:
  // Returns the number of exchanges the child made.
  int CrashChild(std::optional<std::tuple<Op, std::string, int>> step, bool crash_in_exchange) {
    const std::string count_file = dir_.File("child-exchanges");
    // Clears the bytes of an earlier case, which would otherwise be added to this child's count
    // because the stub appends.
    std::filesystem::remove(count_file);
    // The child inherits the fixture and works on the same profile and journal paths. It must
    // leave through _exit on every path, so that it neither runs the remaining tests nor destroys
    // the fixture the parent still needs.
    pid_t pid = ::fork();
    if (pid == 0) {
      StubOps ops(count_file);
      ops.Push(Good("1"));
      if (crash_in_exchange) ops.on_exchange = [] { ::_exit(0); };
      Context ctx = step
                        ? WithStep(std::get<0>(*step), std::get<1>(*step), std::get<2>(*step), true)
                        : Context::Background();
      (void)refreshCredentialMode(ctx, profile_, kIssuer, kResource, testsupport::kClientID,
                                  ops.Ops(), true);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return static_cast<int>(testsupport::ReadAll(count_file).size());
  }
};

// The child is given answer "1" and the refresh after it answer "2", so the token returned tells
// whether the credential came from the journal or from a new exchange.
TEST_F(RefreshCrashTest, RecoveryFollowsTheJournal) {
  // The expected result follows from what the crash left: no journal gives a fresh exchange, an
  // empty one cannot be decoded, a prepared one is uncertain, and a quarantined or applied one
  // yields the same credential again.
  enum class Next { kFresh, kUncertain, kInvalid, kSameCredential };
  struct Case {
    std::string name;
    std::optional<std::tuple<Op, std::string, int>> step;
    bool in_exchange;
    int child_exchanges;
    Next next;
  };
  // Companion call 1 belongs to the quarantine and call 2 to the applied state. A crash before the
  // flush still leaves a readable prepared journal, since written data outlives the process, so
  // the result is uncertain even though the child sent nothing. In the last case the child
  // finishes normally and simply does not save.
  const Case cases[] = {
      {"before the prepared journal", std::tuple{Op::kCreate, kJournal, 1}, false, 0, Next::kFresh},
      {"while writing the prepared journal", std::tuple{Op::kWrite, kJournal, 1}, false, 0,
       Next::kInvalid},
      {"before flushing the prepared journal", std::tuple{Op::kSync, kJournal, 1}, false, 0,
       Next::kUncertain},
      {"during the exchange", std::nullopt, true, 1, Next::kUncertain},
      {"before the quarantine companion", std::tuple{Op::kCreate, kCompanion, 1}, false, 1,
       Next::kUncertain},
      {"while writing the quarantine", std::tuple{Op::kWrite, kCompanion, 1}, false, 1,
       Next::kUncertain},
      {"before replacing with the quarantine", std::tuple{Op::kMove, kCompanion, 1}, false, 1,
       Next::kUncertain},
      {"before the applied companion", std::tuple{Op::kCreate, kCompanion, 2}, false, 1,
       Next::kSameCredential},
      {"before replacing with the applied state", std::tuple{Op::kMove, kCompanion, 2}, false, 1,
       Next::kSameCredential},
      {"after the applied state, before saving", std::nullopt, false, 1, Next::kSameCredential},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the journal files need clearing. Neither the child nor the parent saves the result, so
    // the profile and its source hash stay the same for all cases.
    std::filesystem::remove(JournalPath());
    std::filesystem::remove(CompanionPath());
    EXPECT_EQ(CrashChild(c.step, c.in_exchange), c.child_exchanges);

    StubOps ops;
    ops.Push(Good("2"));
    Result<CredentialFile> r = Refresh(ops, true);
    switch (c.next) {
      case Next::kFresh:
        ZELNOR_ASSERT_OK(r);
        EXPECT_EQ(r->OAuthFile.Token->RefreshToken, "rt-new-2");
        EXPECT_EQ(ops.exchanges(), 1);
        break;
      case Next::kUncertain:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), ErrRefreshUncertain);
        EXPECT_EQ(ops.exchanges(), 0);
        break;
      case Next::kInvalid:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), errInvalidRefreshJournal);
        EXPECT_EQ(ops.exchanges(), 0);
        break;
      case Next::kSameCredential:
        ZELNOR_ASSERT_OK(r);
        EXPECT_EQ(r->OAuthFile.Token->RefreshToken, "rt-new-1");
        EXPECT_EQ(ops.exchanges(), 0);
        break;
    }
    // Holds whatever the outcome, including the uncertain and invalid ones: the leftover companion
    // is cleared even when the refresh then stops at the journal.
    EXPECT_FALSE(testsupport::Exists(CompanionPath()));
  }
}

}  // namespace
}  // namespace zelnor::capabilitymcp::login
