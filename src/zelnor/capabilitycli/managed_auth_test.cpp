// The managed sign-in commands and the managed profile against the fake authorisation server
// (HTTPS on loopback, trusted through the test authority) with profiles in private temporary
// directories.
#include "zelnor/capabilitycli/managed_auth.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capabilitycli/core/managed_profile.h"
#include "zelnor/capabilitycli/managed_auth_internal.h"
#include "zelnor/capabilitycli/managed_testing.h"
#include "zelnor/capabilitycli/run.h"
#include "zelnor/capabilitymcp/login/callback.h"
#include "zelnor/capabilitymcp/login/login_testing.h"
#include "zelnor/capabilitymcp/login/profile_locks.h"

namespace zelnor::capabilitycli {
namespace {

namespace login = capabilitymcp::login;
namespace client = capabilitymcp::client;
using login::CredentialFile;
using login::testsupport::ExpectNoSecret;
using login::testsupport::ReadAll;
using login::testsupport::ResponseBody;
using login::testsupport::SampleCredential;
using login::testsupport::SampleResponse;
using login::testsupport::WritePrivate;
using testsupport::Captured;
using testsupport::Keys;
using testsupport::Member;

// Runs the sign-in commands in process and compares exit codes, the JSON on both streams, the
// requests that reached the server and the files left on disk. The fixture supplies the
// environment steps, the session connector and a context attached to the server; Go sends a
// command through them and captures its output. Some tests instead call the profile functions
// beneath the commands directly. Tests about time, locks or the browser layer their own clock,
// lock timing or URL opener over the fixture's context. State passes between commands through
// files, so order matters: a headless start must come before its callback.
constexpr std::string_view kBackend = "lane-a";

// The entries of a directory whose names start with prefix.
std::vector<std::string> EntriesWithPrefix(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  // The prefix is matched against the bare name but the full path is returned, so a result can go
  // straight to ReadAll or stat. The iteration order is unspecified; callers therefore index the
  // result only after asserting that it has one entry. The iterator throws if dir does not exist.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(e.path().string());
  }
  return out;
}

bool Exists(const std::string& path) { return login::testsupport::Exists(path); }

class ManagedAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    selected_.Issuer = server_.Issuer();
    // The path is joined without a separator, which relies on the issuer ending in a slash.
    selected_.MCPURL = server_.Issuer() + "multimodal/mcp";
    selected_.CLIClientID = std::string(login::testsupport::kClientID);
    selected_.BackendID = std::string(kBackend);
    // The profile's own directory does not exist yet: the commands create it privately.
    profile_dir_ = dir_.File("dev");
    profile_ = profile_dir_ + "/credential.json";

    // The hook reads selected_ when it is called, not when it is installed, so a test can switch
    // to another client between two commands by assigning to selected_. The counter lets tests
    // show that a command ended before environment selection.
    env_.configureEnvironment = [this](connection& c, const Getenv&) -> Status {
      ++environments_;
      c.selected = selected_;
      // Fills the path only when the connection names none, as the environment's default profile
      // would.
      if (c.profile.empty()) c.profile = profile_;
      return Ok();
    };
    // Stands in for the environment step used with a host key: the key becomes the access token
    // and no profile path is set. It leaves environments_ alone, so a count of zero shows that the
    // profile route was not taken.
    env_.configureInjectedCredential = [this](connection& c, const Getenv&) -> Status {
      c.selected = selected_;
      c.url = selected_.MCPURL;
      c.accessToken = c.injectedKey;
      return Ok();
    };
    connect_ = [this](const Context&, std::string_view url, std::string_view token,
                      const SessionOptions& options) -> Result<std::unique_ptr<Session>> {
      // The call is recorded before the refusal check, so connects_ holds refused attempts too and
      // an empty list means that no session was attempted. The views are copied into strings
      // because they may not outlive the call.
      connects_.push_back({std::string(url), std::string(token), options});
      if (refuse_connect_) return Fail(Error::New("refused"));
      return std::unique_ptr<Session>(std::make_unique<testsupport::IdleSession>());
    };
    // Pasted callback URLs: none (the end of the stream at once).
    ctx_ = login::WithCallbackInput(server_.Attach(Context::Background()),
                                    [](std::span<char>) -> Result<size_t> { return size_t{0}; });
  }

  // Runs one managed command with the given words after the command words.
  Captured Go(std::string_view name, std::vector<std::string> rest, connection conn = {},
              const Context* ctx = nullptr) {
    // conn is a copy, so filling in the default here does not change the caller's connection, and
    // a test can pass the same one to several commands.
    if (conn.environment.empty()) conn.environment = "dev";
    Captured c;
    c.code = managedAuthCommand(env_, connect_, ctx ? *ctx : ctx_, name, rest, c.Out(), c.Err(),
                                conn, getenv_);
    // Checks both streams after each command. An argument such as PendingCallback() is evaluated
    // before this function's body runs, so verifier_ already holds the verifier of the sign-in
    // being completed.
    ExpectNoSecret(c.out + c.err, {verifier_});
    return c;
  }

  // A signed-in profile whose token expires at `expiry`.
  CredentialFile WriteProfile(Time expiry, std::string_view suffix = "0") {
    ZELNOR_EXPECT_OK(client::EnsurePrivateDirectory(Context::Background(), profile_dir_));
    // The suffix ends up in the token names: with the default "0" the stored access token is
    // "at-old-0", which later tests compare against. Tokens from the scripted server say "new"
    // instead, so the two cannot be confused.
    CredentialFile c = SampleCredential(selected_.Issuer, selected_.MCPURL, suffix);
    c.OAuthFile.Token->Expiry = expiry;
    // Written directly and not through SaveProfile, so a fault in SaveProfile cannot hide in the
    // setup of other tests.
    WritePrivate(profile_, login::EncodeCredentialFile(c).value());
    return c;
  }

  // A private companion file beside the profile.
  std::string WriteCompanion(std::string_view suffix, std::string_view content = "{}\n") {
    ZELNOR_EXPECT_OK(client::EnsurePrivateDirectory(Context::Background(), profile_dir_));
    // The suffix is added to the whole file name: ".refresh-state.json" gives
    // "credential.json.refresh-state.json" in the profile's directory.
    const std::string path = profile_ + std::string(suffix);
    WritePrivate(path, content);
    return path;
  }

  // The token endpoint answers one successful refresh or code exchange.
  void ScriptTokens(std::vector<std::string> suffixes, int64_t expires_in = 3600) {
    std::vector<login::testsupport::Answer> answers;
    for (const std::string& s : suffixes) {
      // One successful answer is built for each suffix, in order. The suffix "r", for example,
      // yields the access token "at-new-r" and the refresh token "rt-new-r".
      login::TokenResponse r = SampleResponse(selected_.Issuer, selected_.MCPURL, s);
      // The default of 3600 seconds is well beyond the five-minute renewal window, so a freshly
      // issued token is not due again at once.
      r.ExpiresIn = expires_in;
      answers.push_back({200, ResponseBody(r)});
    }
    server_.ScriptToken(answers);
  }

  // Code exchanges and refreshes share this endpoint, and the count runs from the start of the
  // test. Tests that loop over cases take the count first and compare the difference.
  size_t TokenRequests() const { return server_.Requests(login::kTokenPath).size(); }

  // The callback URL that completes the pending headless sign-in at K.
  std::string PendingCallback(bool deny = false) {
    login::PendingPKCE pending;
    // The state, redirect address and verifier are made by the login itself, so they have to be
    // read from the file that --print-auth-url leaves behind. Calling this without a pending
    // sign-in fails the test here.
    ZELNOR_EXPECT_OK(json::Unmarshal(ReadAll(profile_ + ".pkce-login.json"), &pending));
    verifier_ = pending.CodeVerifier;
    // A denial replaces the code with error=access_denied but keeps the right state and issuer, so
    // the command has to react to the denial and not to a mismatch. State and issuer are escaped
    // because the issuer URL contains reserved characters such as ':' and '/'.
    std::string url = pending.RedirectURI + (deny ? "?error=access_denied" : "?code=code-abc") +
                      "&state=" + login::QueryEscape(pending.State) +
                      "&iss=" + login::QueryEscape(selected_.Issuer);
    return url;
  }

  // One recorded call of connect_, holding its own copies of the address and token.
  struct Connect {
    std::string url, token;
    SessionOptions options;
  };

  // Declared before ctx_, which is attached to it; members are destroyed in reverse order, so the
  // server outlives the context.
  login::testsupport::FakeAuthorizationServer server_;
  login::testsupport::PrivateTempDir dir_;
  environmentConfig selected_;
  std::string profile_dir_, profile_;
  Environments env_;
  Connector connect_;
  // Answers each lookup with an empty string, so variables set on the machine that runs the tests
  // cannot reach a command this way.
  Getenv getenv_ = [](std::string_view) { return std::string(); };
  Context ctx_;
  int environments_ = 0;
  bool refuse_connect_ = false;
  std::vector<Connect> connects_;
  // The verifier read by the latest PendingCallback; Go looks for it in the output of the commands
  // that follow.
  std::string verifier_;
};

// ---- auth status --------------------------------------------------------------------------------

TEST_F(ManagedAuthTest, StatusWithoutAProfileIsNotAuthenticated) {
  Captured c = Go("auth.status", {});
  // A missing profile is a valid answer to a status question, so it exits 0 with
  // authenticated=false, whereas refresh and the CLI logout fail with AUTH_REQUIRED in the same
  // situation.
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.err, "");
  json::Value r = c.Result();
  // Comparing the complete key list makes an added or dropped field fail the test, not just a
  // wrong value.
  EXPECT_EQ(Keys(r), "authenticated,environment,profile,server_grant_checked");
  EXPECT_EQ(Member(r, "authenticated"), "false");
  EXPECT_EQ(Member(r, "server_grant_checked"), "false");
  EXPECT_EQ(Member(r, "environment"), "dev");
  EXPECT_EQ(Member(r, "profile"), profile_);
  // The profile's directory was created owner-only.
  struct stat st;
  ASSERT_EQ(::stat(profile_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ManagedAuthTest, StatusOfASignedInProfileReportsItWithoutAskingTheService) {
  testsupport::FakeClock clock;
  Context ctx = WithProfileClock(ctx_, clock.AsClock());
  // The extra 250 ms give the expiry a fraction of its own, so a status that rounded to whole
  // seconds would be caught.
  WriteProfile(clock.Now().Add(std::chrono::hours(1)).Add(std::chrono::milliseconds(250)));
  WriteCompanion(".refresh-state.json");
  Captured c = Go("auth.status", {}, {}, &ctx);
  ASSERT_EQ(c.code, 0) << c.err;
  json::Value r = c.Result();
  EXPECT_EQ(Keys(r),
            "authenticated,environment,expired,expires_at,issuer,mcp_url,profile,"
            "refresh_journal_present,renewal_due,server_grant_checked,workspace_id");
  EXPECT_EQ(Member(r, "authenticated"), "true");
  EXPECT_EQ(Member(r, "expired"), "false");
  EXPECT_EQ(Member(r, "renewal_due"), "false");
  // The fake clock starts at 2024-01-02T03:04:05.123456789Z; one hour and 250 ms later is
  // 04:04:05.373456789, printed with full nanosecond precision. An hour is also more than five
  // minutes, hence renewal_due=false above.
  EXPECT_EQ(Member(r, "expires_at"), "2024-01-02T04:04:05.373456789Z");
  EXPECT_EQ(Member(r, "workspace_id"), "ws-1");
  EXPECT_EQ(Member(r, "issuer"), selected_.Issuer);
  EXPECT_EQ(Member(r, "mcp_url"), selected_.MCPURL);
  // True because of the companion written above; its content is a bare "{}", so the field reports
  // that the file is present.
  EXPECT_EQ(Member(r, "refresh_journal_present"), "true");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ManagedAuthTest, StatusRefusesAProfileOfAnotherIssuerResourceOrClient) {
  // Each row changes one field of an otherwise usable credential, so a refusal can be put down to
  // that field. The "client case" row differs only in letter case and shows that the client
  // comparison is exact.
  struct Case {
    const char* name;
    void (*change)(CredentialFile&);
  } cases[] = {
      {"issuer", [](CredentialFile& c) { c.OAuthFile.Issuer = "https://other.zelnor.test/"; }},
      {"resource", [](CredentialFile& c) { c.OAuthFile.Resource += "x"; }},
      {"client", [](CredentialFile& c) { c.OAuthFile.ClientID = "other-client"; }},
      {"client case", [](CredentialFile& c) { c.OAuthFile.ClientID = "ZELNOR-CLI-TEST"; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The profile is rebuilt for each row, so changes do not pile up from one case to the next.
    CredentialFile cred = WriteProfile(Time::Now().Add(std::chrono::hours(1)));
    k.change(cred);
    WritePrivate(profile_, login::EncodeCredentialFile(cred).value());
    Captured c = Go("auth.status", {});
    EXPECT_EQ(c.code, 3);
    EXPECT_EQ(c.out, "");
    // The whole document is compared, including the final newline. The message is the one for any
    // unusable profile, so it does not tell the user which field disagreed.
    EXPECT_EQ(c.err, "{\"error\":{\"code\":\"AUTH_REQUIRED\",\"message\":\"" +
                         std::string(kProfileUnavailableMessage) + "\"}}\n");
  }
}

// ---- the profile checks -------------------------------------------------------------------------

TEST_F(ManagedAuthTest, ReadProfileCredentialRefusesEveryUnusableProfileWithOneMessage) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: the sample with `change` applied
    void (*change)(CredentialFile&);
    // Rows are refusals unless they say otherwise; the expired profile is the one that sets this
    // to true.
    bool ok = false;
  };
  const Case cases[] = {
      {"usable, expired", "",
       [](CredentialFile& c) {
         // A token two hours past its expiry still reads successfully, because reading judges
         // whether the profile is well formed and renewal deals with its age. A token with no
         // expiry at all is refused, since nothing could then decide when to renew it.
         c.OAuthFile.Token->Expiry = Time::Now().Add(-std::chrono::hours(2));
       },
       true},
      {"lower-case bearer", "", [](CredentialFile& c) { c.OAuthFile.Token->TokenType = "bearer"; }},
      {"no expiry", "", [](CredentialFile& c) { c.OAuthFile.Token->Expiry = Time(); }},
      {"empty grant", "", [](CredentialFile& c) { c.GrantID.clear(); }},
      {"empty subject", "", [](CredentialFile& c) { c.OAuthFile.Subject.clear(); }},
      {"empty workspace", "", [](CredentialFile& c) { c.OAuthFile.WorkspaceID.clear(); }},
      {"workspace with space", "", [](CredentialFile& c) { c.OAuthFile.WorkspaceID = "ws 1"; }},
      {"empty scope", "", [](CredentialFile& c) { c.Scope.clear(); }},
      {"empty access token", "", [](CredentialFile& c) { c.OAuthFile.Token->AccessToken.clear(); }},
      {"no token", "", [](CredentialFile& c) { c.OAuthFile.Token.reset(); }},
      {"not JSON", "not json\n", nullptr},
  };
  ZELNOR_ASSERT_OK(client::EnsurePrivateDirectory(Context::Background(), profile_dir_));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string bytes = k.bytes;
    if (bytes.empty()) {
      CredentialFile cred = SampleCredential(selected_.Issuer, selected_.MCPURL);
      k.change(cred);
      bytes = login::EncodeCredentialFile(cred).value();
    }
    // The file is written privately for each row, so a refusal in this loop comes from the
    // content. The file mode is tested separately below.
    WritePrivate(profile_, bytes);
    Result<CredentialFile> r = ReadProfileCredential(ctx_, profile_, selected_);
    if (k.ok) {
      ZELNOR_EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), kProfileUnavailableMessage);
    }
  }
  // A profile that others may read is refused too.
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  // Mode 0640 adds read access for the group alone, and the content was just written as a usable
  // profile, so the mode is the sole reason left for a refusal.
  ASSERT_EQ(::chmod(profile_.c_str(), 0640), 0);
  Result<CredentialFile> r = ReadProfileCredential(ctx_, profile_, selected_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kProfileUnavailableMessage);
}

TEST_F(ManagedAuthTest, SaveProfileWritesTheCredentialEncodingPrivatelyAndRefusesAnUnsafeTarget) {
  ZELNOR_ASSERT_OK(client::EnsurePrivateDirectory(Context::Background(), profile_dir_));
  // The caller provides the staging directory. It lies inside the profile's own directory and
  // therefore on the same file system, where a finished file can be put in place by a rename.
  Result<std::string> staging = client::CreatePrivateTempDirectory(ctx_, profile_dir_, ".login-*");
  ZELNOR_ASSERT_OK(staging);
  CredentialFile cred = SampleCredential(selected_.Issuer, selected_.MCPURL);
  cred.OAuthFile.Subject = "a<b>&c";
  ZELNOR_ASSERT_OK(SaveProfile(ctx_, profile_, *staging, cred));
  const std::string saved = ReadAll(profile_);
  EXPECT_EQ(saved, login::EncodeCredentialFile(cred).value());
  EXPECT_NE(saved.find("a\\u003cb\\u003e\\u0026c"), std::string::npos);
  // The first newline must be the last byte: the credential is one line of JSON with a terminator.
  EXPECT_EQ(saved.find('\n'), saved.size() - 1);
  struct stat st;
  ASSERT_EQ(::stat(profile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The staged copy must be gone after a successful save, otherwise a second file with the same
  // tokens would remain.
  EXPECT_FALSE(Exists(*staging + "/credential.json"));

  // A target that is not private stays as it is.
  ASSERT_EQ(::chmod(profile_.c_str(), 0644), 0);
  // The subject changes before the second attempt so that an unwanted write would show up in the
  // byte comparison below.
  cred.OAuthFile.Subject = "user-2";
  EXPECT_FALSE(SaveProfile(ctx_, profile_, *staging, cred).ok());
  EXPECT_EQ(ReadAll(profile_), saved);
}

TEST_F(ManagedAuthTest, ArchiveRecoveryMovesTheFileIntoANewPrivateDirectory) {
  // The profile directory has not been created at this point either, so a wholly missing path
  // counts as nothing to archive and not as an error.
  ZELNOR_EXPECT_OK(ArchiveRecovery(ctx_, profile_ + ".login-recovery.json"));  // absent: nothing
  const std::string path = WriteCompanion(".login-recovery.json", "retired\n");
  ZELNOR_ASSERT_OK(ArchiveRecovery(ctx_, path));
  EXPECT_FALSE(Exists(path));
  std::vector<std::string> archives = EntriesWithPrefix(profile_dir_, ".abandoned-login-");
  ASSERT_EQ(archives.size(), 1u);
  // The archived file is called recovery.json whatever its original name was, which is why later
  // tests look for that one name in the archive directories.
  EXPECT_EQ(ReadAll(archives[0] + "/recovery.json"), "retired\n");
  struct stat st;
  ASSERT_EQ(::stat(archives[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A recovery file that others may read is not moved.
  const std::string open = WriteCompanion(".pending-refresh.json");
  // The companion was created private, so the change to 0644 is what makes the archive step refuse
  // it. The file must then stay where it was for the user to inspect.
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  EXPECT_FALSE(ArchiveRecovery(ctx_, open).ok());
  EXPECT_TRUE(Exists(open));
}

// ---- renewal ------------------------------------------------------------------------------------

TEST_F(ManagedAuthTest, ATokenExpiringWithinFiveMinutesIsDueAndRenewedBeforeUse) {
  // The two rows stand on either side of the limit: 300 seconds left is already due, 301 seconds
  // is not. The boundary itself belongs to the renewal window.
  struct Case {
    const char* name;
    Duration left;
    bool due;
  } cases[] = {
      {"exactly five minutes", std::chrono::minutes(5), true},
      {"five minutes and one second", std::chrono::minutes(5) + std::chrono::seconds(1), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A clock that stands still keeps "exactly five minutes" exact between writing the profile and
    // checking it; with real time the second row could slip inside the window on a slow machine.
    testsupport::FakeClock clock(Time::Now());
    Context ctx = WithProfileClock(ctx_, clock.AsClock());
    // Removes the credential that the first case renewed, together with its companion files, so
    // the second case starts from a new sign-in.
    std::filesystem::remove_all(profile_dir_);
    WriteProfile(clock.Now().Add(k.left));
    ScriptTokens({"r"});
    // Taken before the status command as well, so the difference checked below covers both status
    // and preparation: one refresh in total when due, none otherwise.
    const size_t before = TokenRequests();

    Captured status = Go("auth.status", {}, {}, &ctx);
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(Member(status.Result(), "renewal_due"), k.due ? "true" : "false");
    EXPECT_EQ(Member(status.Result(), "expired"), "false");

    connection conn;
    conn.selected = selected_;
    conn.profile = profile_;
    // The last two arguments are the force flag and the token that the service rejected. Without
    // force, the time left on the token decides about renewal.
    ZELNOR_ASSERT_OK(PrepareProfileWithRejectedToken(ctx, conn, false, ""));
    EXPECT_EQ(TokenRequests() - before, k.due ? 1u : 0u);
    // The connection ends up with the token to use: the renewed "at-new-r" when due, the stored
    // "at-old-0" otherwise. The remaining fields are filled in alike in both cases.
    EXPECT_EQ(conn.accessToken, k.due ? "at-new-r" : "at-old-0");
    EXPECT_EQ(conn.url, selected_.MCPURL);
    EXPECT_EQ(conn.file, profile_);
    EXPECT_EQ(conn.workspace, "ws-1");
    EXPECT_EQ(conn.backendID, kBackend);
    if (k.due) {
      // The rotated credential is the profile now, saved as the journal expects it.
      Result<CredentialFile> saved = ReadProfileCredential(ctx_, profile_, selected_);
      ZELNOR_ASSERT_OK(saved);
      EXPECT_EQ(saved->OAuthFile.Token->RefreshToken, "rt-new-r");
      // Decoding the file and encoding it again must give the same bytes, so the saved form is the
      // canonical one.
      EXPECT_EQ(ReadAll(profile_), login::EncodeCredentialFile(*saved).value());
      EXPECT_TRUE(EntriesWithPrefix(profile_dir_, ".refresh-").empty()) << "staging left behind";
    }
  }
}

TEST_F(ManagedAuthTest, ConcurrentPreparationsOfADueProfileRenewItOnce) {
  // One minute left puts the profile inside the renewal window, so each of the four threads finds
  // a reason to renew when it starts.
  WriteProfile(Time::Now().Add(std::chrono::minutes(1)));
  ScriptTokens({"c"});
  constexpr int kCommands = 4;
  // Both vectors get their full size before any thread starts. Each thread then writes only its
  // own element and nothing is reallocated while references are in use; the results are read after
  // the joins.
  std::vector<connection> conns(kCommands);
  std::vector<Status> results(kCommands);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCommands; ++i) {
    conns[i].selected = selected_;
    conns[i].profile = profile_;
    threads.emplace_back(
        [&, i] { results[i] = PrepareProfileWithRejectedToken(ctx_, conns[i], false, ""); });
  }
  for (std::thread& t : threads) t.join();
  // A single request for four preparations shows that the others picked up the credential that the
  // first one saved. Had they gone on with the old copy, they would have sent a refresh token that
  // had already been rotated.
  EXPECT_EQ(TokenRequests(), 1u);
  for (int i = 0; i < kCommands; ++i) {
    ZELNOR_ASSERT_OK(results[i]);
    EXPECT_EQ(conns[i].accessToken, "at-new-c");
  }
}

TEST_F(ManagedAuthTest, PreparationKeepsAnExplicitWorkspaceAndLane) {
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  connection conn;
  conn.selected = selected_;
  conn.profile = profile_;
  // The profile carries ws-1 and the environment lane-a; these fill the two fields when they are
  // empty, as the renewal test above shows, but must not replace values that the user gave.
  conn.workspace = "ws-explicit";
  conn.backendID = "lane-explicit";
  ZELNOR_ASSERT_OK(PrepareProfileWithRejectedToken(ctx_, conn, false, ""));
  EXPECT_EQ(conn.workspace, "ws-explicit");
  EXPECT_EQ(conn.backendID, "lane-explicit");
}

// Keeps a forced renewal from repeating work. If the rejected token differs from the stored one,
// the profile has changed since that token was read, so the stored token is used: rejecting
// "at-old-stale" while the file holds "at-old-0" sends no request. Rejecting "at-old-0" itself
// sends one. An empty rejected token forces a renewal without this comparison.
TEST_F(ManagedAuthTest, AForcedPreparationRenewsOnlyWhileTheRejectedTokenIsTheProfiles) {
  struct Case {
    const char* name;
    std::string rejected;
    size_t refreshes;
    std::string token;
  } cases[] = {
      {"another token was rejected", "at-old-stale", 0, "at-old-0"},
      {"the current token was rejected", "at-old-0", 1, "at-new-f"},
      {"no token given", "", 1, "at-new-f"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(profile_dir_);
    // An hour left keeps the token out of the five-minute window, so any refresh counted here
    // comes from the force flag.
    WriteProfile(Time::Now().Add(std::chrono::hours(1)));
    ScriptTokens({"f"});
    const size_t before = TokenRequests();
    connection conn;
    conn.selected = selected_;
    conn.profile = profile_;
    ZELNOR_ASSERT_OK(PrepareProfileWithRejectedToken(ctx_, conn, true, k.rejected));
    EXPECT_EQ(TokenRequests() - before, k.refreshes);
    EXPECT_EQ(conn.accessToken, k.token);
  }
}

TEST_F(ManagedAuthTest, PreparationFailsOnAProfileOfAnotherEnvironmentAndOnABusyProfile) {
  connection conn;
  conn.selected = selected_;
  conn.profile = profile_;
  Status missing = PrepareProfileWithRejectedToken(ctx_, conn, false, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), kProfileUnavailableMessage);

  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  // The lock is taken by the test's own process, so the expected busy result also shows that the
  // lock holds between callers within one process.
  Result<login::ReleaseFunc> held = login::TryLockProfile(ctx_, profile_);
  ZELNOR_ASSERT_OK(held);
  testsupport::FakeClock clock;
  Context waiting =
      login::WithLockTiming(ctx_, {clock.AsClock(), [&clock](const Context&, Duration d) {
                                     // Waiting merely advances the fake clock, so the time allowed
                                     // for the lock runs out without a real delay. The empty Error
                                     // tells the wait loop that the sleep was not interrupted.
                                     clock.Advance(d);
                                     return Error();
                                   }});
  Status busy = PrepareProfileWithRejectedToken(waiting, conn, false, "");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Text(), login::errProfileBusy.Text());
  Captured c = Go("auth.status", {}, {}, &waiting);
  EXPECT_EQ(c.code, 3);
  // The command turns the same busy error into AUTH_BUSY but passes its text on unchanged, so both
  // entry points tell the user the same thing.
  EXPECT_EQ(Member(c.ErrorBody(), "code"), "AUTH_BUSY");
  EXPECT_EQ(Member(c.ErrorBody(), "message"), login::errProfileBusy.Text());
  (*held)();

  // A profile directory that others may enter.
  ASSERT_EQ(::chmod(profile_dir_.c_str(), 0755), 0);
  Status open = PrepareProfileWithRejectedToken(ctx_, conn, false, "");
  ASSERT_FALSE(open.ok());
  // The profile file is still private and usable; the directory mode 0755 alone causes this
  // refusal, and the message says how to choose another place.
  EXPECT_EQ(open.error().Text(),
            "Profile directory is not private; use --profile in a private directory");
  Captured status = Go("auth.status", {});
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(Member(status.ErrorBody(), "code"), "PROFILE_UNSAFE");
}

// ---- arguments ----------------------------------------------------------------------------------

TEST_F(ManagedAuthTest, TheTimeoutMustLieBetweenOneSecondAndFiveMinutes) {
  // Both ends of the range are allowed, and 5m and 300s are the same length. The refused values
  // 999ms and 5m0.001s lie one millisecond outside. Status without a profile exits 0, so the exit
  // code here depends on the timeout alone.
  struct Case {
    const char* timeout;
    int code;
  } cases[] = {{"1s", 0}, {"5m", 0}, {"300s", 0}, {"999ms", 2}, {"301s", 2}, {"5m0.001s", 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.timeout);
    Captured c = Go("auth.status", {"--timeout", k.timeout});
    EXPECT_EQ(c.code, k.code) << c.err;
    if (k.code == 2) {
      EXPECT_EQ(Member(c.ErrorBody(), "code"), "INVALID_ARGUMENT");
      EXPECT_EQ(Member(c.ErrorBody(), "message"), kManagedAuthArgumentsMessage);
    }
  }
}

TEST_F(ManagedAuthTest, ForbiddenArgumentsExitTwoBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> rest;
    std::string url;  // the connection's url as the environment set it
  } cases[] = {
      {"print and callback", "auth.login", {"--print-auth-url", "--callback-url", "http://x/"}},
      {"url without a host key", "auth.login", {"--url", "https://x.zelnor.test/mcp"}},
      {"token file without a host key", "auth.status", {"--token-file", "/tmp/t"}},
      {"url from the environment", "auth.logout", {}, "https://x.zelnor.test/mcp"},
      {"scopes", "auth.login", {"--scopes", "project:read"}},
      {"local-only on status", "auth.status", {"--local-only"}},
      {"positional word", "auth.refresh", {"now"}},
      {"bad boolean", "auth.login", {"--restart=maybe"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    connection conn;
    // Puts the address into the connection as if a variable had set it. That is how logout can be
    // refused although no words follow the command.
    conn.url = k.url;
    Captured c = Go(k.command, k.rest, conn);
    EXPECT_EQ(c.code, 2);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(Member(c.ErrorBody(), "code"), "INVALID_ARGUMENT");
    EXPECT_EQ(Member(c.ErrorBody(), "message"), kManagedAuthArgumentsMessage);
  }
  // The hook was not called, no directory was created and no request was sent, so the arguments
  // are judged before the environment is selected. Moving environment setup ahead of the argument
  // check would break this.
  EXPECT_EQ(environments_, 0);
  EXPECT_FALSE(Exists(profile_dir_));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ManagedAuthTest, HelpPrintsTheUsageTextAndReauthorizeIsAccepted) {
  Captured help = Go("auth.login", {"--help"});
  EXPECT_EQ(help.code, 0);
  // Help is the exception to the JSON output: plain usage text goes to out, with exit code 0.
  EXPECT_EQ(help.out, UsageText());
  EXPECT_EQ(help.err, "");
  Captured status = Go("auth.status", {"-reauthorize"});
  EXPECT_EQ(status.code, 2);  // a login flag only
  // The flag is given a value to show that it is parsed as a boolean; the login then goes on and
  // prints its URL as usual.
  Captured login = Go("auth.login", {"--reauthorize=false", "--print-auth-url"});
  EXPECT_EQ(login.code, 0) << login.err;
}

// ---- host-injected key --------------------------------------------------------------------------

TEST_F(ManagedAuthTest, AHostInjectedKeyIsReportedAndNeverReplacedByTheProfileCommands) {
  connection conn;
  conn.injectedKey = "zk-host-injected-secret";
  conn.workspace = "ws-host";
  Captured status = Go("auth.status", {}, conn);
  ASSERT_EQ(status.code, 0) << status.err;
  json::Value r = status.Result();
  // There is no profile key here: with a host key, status describes the injected credential and
  // does not look for a stored one.
  EXPECT_EQ(Keys(r),
            "auth_mode,authenticated,credential_source,environment,mcp_url,refresh_supported,"
            "server_grant_checked,workspace_id");
  EXPECT_EQ(Member(r, "auth_mode"), "host_managed");
  // Names the variable that the key comes from; the key itself must not appear, as the search of
  // the output below confirms.
  EXPECT_EQ(Member(r, "credential_source"), "ZELNOR_API_KEY");
  EXPECT_EQ(Member(r, "authenticated"), "true");
  EXPECT_EQ(Member(r, "refresh_supported"), "false");
  EXPECT_EQ(Member(r, "mcp_url"), selected_.MCPURL);
  EXPECT_EQ(Member(r, "workspace_id"), "ws-host");
  EXPECT_EQ(status.out.find("zk-host-injected-secret"), std::string::npos);

  // Status can describe a host key, but these three would create, revoke or renew a stored
  // credential that is not in use, so they stop with exit 3.
  for (const char* name : {"auth.login", "auth.logout", "auth.refresh"}) {
    SCOPED_TRACE(name);
    Captured c = Go(name, {}, conn);
    EXPECT_EQ(c.code, 3);
    EXPECT_EQ(Member(c.ErrorBody(), "code"), "AUTH_HOST_MANAGED");
  }
  // A host key with --url is not a direct-mode combination here.
  conn.url = selected_.MCPURL;
  EXPECT_EQ(Go("auth.status", {}, conn).code, 0);
  EXPECT_EQ(environments_, 0);
  EXPECT_FALSE(Exists(profile_dir_));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ManagedAuthTest, EnvironmentSelectionFailuresExitTwo) {
  env_.configureEnvironment = [](connection&, const Getenv&) -> Status {
    return Error::New("no such env");
  };
  // The hook writes the error object and returns the exit code, so the environment's own code and
  // wording reach the user in place of a general sign-in error.
  env_.configurationFailure = [](const Writer& w, const Error& err) {
    return WriteError(w, kExitUsage, "ENVIRONMENT_MISMATCH", err.Text());
  };
  Captured c = Go("auth.status", {});
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.err, "{\"error\":{\"code\":\"ENVIRONMENT_MISMATCH\",\"message\":\"no such env\"}}\n");
}

// ---- auth login ---------------------------------------------------------------------------------

TEST_F(ManagedAuthTest, HeadlessLoginSavesTheProfileAndVerifiesItOnce) {
  // Files from an earlier credential, placed first so that the test can see what the new sign-in
  // does with them.
  WriteCompanion(".refresh-state.json", "old journal\n");
  WriteCompanion(".refresh-state.json.new", "old companion\n");
  Captured start = Go("auth.login", {"--print-auth-url"});
  ASSERT_EQ(start.code, 0) << start.err;
  json::Value r = start.Result();
  EXPECT_EQ(Keys(r),
            "authenticated,authorization_url,authorized,callback_pending,expires_at,profile,"
            "redirect_uri");
  EXPECT_EQ(Member(r, "callback_pending"), "true");
  // The exit code is 0 although nothing is authorized yet: the first step has succeeded once the
  // URL is printed and the pending state is stored.
  EXPECT_EQ(Member(r, "authorized"), "false");
  const std::string url = Member(r, "authorization_url");
  EXPECT_EQ(url.find(selected_.Issuer + std::string(login::kAuthorizePath) + "?"), 0u) << url;
  EXPECT_EQ(testsupport::QueryOf(url)["prompt"], "consent");
  // The instructions go to errOut even on success, so out still carries just the JSON document and
  // a script can parse it.
  EXPECT_EQ(
      start.err,
      "Open this Zelnor authorization URL in your browser, approve workspace and permissions, "
      "then complete login with --callback-url '<REDIRECTED_CALLBACK_URL>':\n" +
          url + "\n");
  ASSERT_TRUE(Exists(profile_ + ".pkce-login.json"));
  EXPECT_TRUE(EntriesWithPrefix(profile_dir_, ".login-").empty());

  // The answer is scripted after the first step because the token endpoint is needed only once the
  // callback brings a code.
  ScriptTokens({"1"});
  Captured done = Go("auth.login", {"--callback-url", PendingCallback()});
  ASSERT_EQ(done.code, 0) << done.err;
  json::Value d = done.Result();
  EXPECT_EQ(Keys(d), "authenticated,authorized,profile,workspace_id");
  EXPECT_EQ(Member(d, "authorized"), "true");
  EXPECT_EQ(Member(d, "workspace_id"), "ws-1");
  EXPECT_EQ(Member(d, "profile"), profile_);

  Result<CredentialFile> saved = ReadProfileCredential(ctx_, profile_, selected_);
  ZELNOR_ASSERT_OK(saved);
  // The lane comes from the selected environment and is stored with the credential.
  EXPECT_EQ(saved->OAuthFile.BackendID, kBackend);
  EXPECT_EQ(ReadAll(profile_), login::EncodeCredentialFile(*saved).value());
  EXPECT_FALSE(Exists(profile_ + ".pkce-login.json"));
  EXPECT_TRUE(EntriesWithPrefix(profile_dir_, ".login-").empty());
  // The old journal and its companion were archived, not left for the new credential.
  EXPECT_FALSE(Exists(profile_ + ".refresh-state.json"));
  EXPECT_FALSE(Exists(profile_ + ".refresh-state.json.new"));
  // Two files were archived and each got a directory of its own, hence two. Left in place, the old
  // journal would describe a refresh token that the new credential has replaced.
  EXPECT_EQ(EntriesWithPrefix(profile_dir_, ".abandoned-login-").size(), 2u);

  // Both steps have run by now, yet there is one connection: printing the URL verifies nothing,
  // and completion verifies once.
  ASSERT_EQ(connects_.size(), 1u);
  EXPECT_EQ(connects_[0].url, selected_.MCPURL);
  // Verification uses the newly issued token together with the workspace and lane that were saved.
  EXPECT_EQ(connects_[0].token, "at-new-1");
  EXPECT_EQ(connects_[0].options, (SessionOptions{"ws-1", std::string(kBackend), "", ""}));
}

TEST_F(ManagedAuthTest, HeadlessCompletionRefusesExpiredMismatchingDeniedOrMissingState) {
  // No pending state at all.
  Captured none = Go("auth.login", {"--callback-url", "http://127.0.0.1:9/callback?code=code-x"});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(Member(none.ErrorBody(), "code"), "AUTH_INCOMPLETE");
  EXPECT_EQ(Member(none.ErrorBody(), "message"),
            "No pending headless login found; run auth login --print-auth-url (or auth "
            "plugin-login --print-auth-url) first");

  // Another environment selected: the state is kept for the right one.
  ASSERT_EQ(Go("auth.login", {"--print-auth-url"}).code, 0);
  const std::string callback = PendingCallback();
  const environmentConfig right = selected_;
  // The next command selects a different client but still finds the same pending file. It must
  // refuse without deleting it, because the sign-in can still be completed under the right
  // environment.
  selected_.CLIClientID = "zelnor-cli-other";
  Captured other = Go("auth.login", {"--callback-url", callback});
  EXPECT_EQ(other.code, 3);
  EXPECT_EQ(Member(other.ErrorBody(), "code"), "AUTH_INCOMPLETE");
  EXPECT_EQ(Member(other.ErrorBody(), "message"),
            "Pending PKCE state does not match the selected environment and client; start a new "
            "login with --print-auth-url");
  EXPECT_TRUE(Exists(profile_ + ".pkce-login.json"));
  // Puts the matching configuration back; otherwise the next callback would be refused as a
  // mismatch before its age was tested.
  selected_ = right;

  // Expired: the state is removed and nothing is exchanged.
  testsupport::FakeClock clock(Time::Now().Add(std::chrono::minutes(10) + std::chrono::seconds(1)));
  Context later = WithProfileClock(ctx_, clock.AsClock());
  Captured expired = Go("auth.login", {"--callback-url", callback}, {}, &later);
  EXPECT_EQ(expired.code, 3);
  EXPECT_EQ(Member(expired.ErrorBody(), "code"), "AUTH_FAILED");
  EXPECT_EQ(Member(expired.ErrorBody(), "message"),
            "Pending headless login expired; start a new login with --print-auth-url");
  EXPECT_FALSE(Exists(profile_ + ".pkce-login.json"));

  // Denied: the state is removed too.
  ASSERT_EQ(Go("auth.login", {"--print-auth-url"}).code, 0);
  // The user's refusal ends this sign-in for good, so the state is removed as for an expired one
  // and a new start is needed.
  Captured denied = Go("auth.login", {"--callback-url", PendingCallback(true)});
  EXPECT_EQ(denied.code, 3);
  EXPECT_EQ(Member(denied.ErrorBody(), "code"), "AUTH_FAILED");
  EXPECT_EQ(Member(denied.ErrorBody(), "message"), login::ErrAuthorizationDenied.Text());
  EXPECT_FALSE(Exists(profile_ + ".pkce-login.json"));

  // A failed exchange keeps it for another try.
  ASSERT_EQ(Go("auth.login", {"--print-auth-url"}).code, 0);
  // A refused exchange, unlike a denial or an expiry, leaves the state in place, so the user can
  // try the callback again without a new URL.
  server_.ScriptToken({{400, R"({"error":"invalid_grant"})"}});
  Captured refused = Go("auth.login", {"--callback-url", PendingCallback()});
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(Member(refused.ErrorBody(), "code"), "AUTH_FAILED");
  EXPECT_TRUE(Exists(profile_ + ".pkce-login.json"));

  // Checked once for the five failed completions above: none may leave a profile or a staging
  // directory, or open a session.
  EXPECT_FALSE(Exists(profile_));
  EXPECT_TRUE(EntriesWithPrefix(profile_dir_, ".login-").empty());
  EXPECT_TRUE(connects_.empty());
}

TEST_F(ManagedAuthTest, ASecondHeadlessStartReplacesTheFirstAndABrowserLoginDropsIt) {
  ASSERT_EQ(Go("auth.login", {"--print-auth-url"}).code, 0);
  const std::string first = ReadAll(profile_ + ".pkce-login.json");
  ASSERT_EQ(Go("auth.login", {"--print-auth-url"}).code, 0);
  const std::string second = ReadAll(profile_ + ".pkce-login.json");
  EXPECT_NE(first, second);
  login::PendingPKCE a, b;
  ZELNOR_ASSERT_OK(json::Unmarshal(first, &a));
  ZELNOR_ASSERT_OK(json::Unmarshal(second, &b));
  // Each start makes a new state value, so a callback for the first URL no longer matches the
  // stored sign-in.
  EXPECT_NE(a.State, b.State);

  testsupport::ApprovingBrowser browser(selected_.Issuer);
  // The opener approves in place of the user, so the command can go through the whole browser flow
  // without a person or a real browser.
  Context ctx = WithSystemURLOpener(ctx_, browser.Opener());
  ScriptTokens({"1"});
  Captured c = Go("auth.login", {}, {}, &ctx);
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(browser.opened(), 1);
  EXPECT_FALSE(Exists(profile_ + ".pkce-login.json"));
  EXPECT_EQ(Member(c.Result(), "authenticated"), "true");
  EXPECT_EQ(c.err.find("Sign in to Zelnor, then choose workspace and permissions on the Zelnor "
                       "page.\n"),
            0u)
      << c.err;
  EXPECT_EQ(c.err.find("Saved private credential file"), std::string::npos);
  // The code was exchanged with a verifier that must not be printed.
  auto form = testsupport::QueryOf("?" + server_.Requests(login::kTokenPath).back().body);
  ExpectNoSecret(c.out + c.err, {form["code_verifier"], form["code"]});
  EXPECT_TRUE(EntriesWithPrefix(profile_dir_, ".login-").empty());
}

TEST_F(ManagedAuthTest, RetiredRecoveryBlocksLoginUntilRestartArchivesIt) {
  for (std::string_view suffix : {".login-recovery.json", ".pending-refresh.json"}) {
    SCOPED_TRACE(suffix);
    // The previous pass ends with a successful start, which leaves a pending file. Without this
    // removal, the check that a blocked login creates none would fail on the second suffix.
    std::filesystem::remove(profile_ + ".pkce-login.json");
    const std::string retired = WriteCompanion(suffix, "retired credential\n");
    Captured blocked = Go("auth.login", {"--print-auth-url"});
    EXPECT_EQ(blocked.code, 3);
    EXPECT_EQ(Member(blocked.ErrorBody(), "code"), "AUTH_INCOMPLETE");
    EXPECT_EQ(Member(blocked.ErrorBody(), "message"),
              "Retired login recovery credential retained without replay. Use auth login "
              "--restart to archive it and start Zelnor OAuth safely");
    EXPECT_TRUE(Exists(retired));
    EXPECT_FALSE(Exists(profile_ + ".pkce-login.json"));

    // Archives from the first pass are still there on the second, so the test expects one more
    // than before: 0 to 1, then 1 to 2.
    const size_t archives = EntriesWithPrefix(profile_dir_, ".abandoned-login-").size();
    Captured restarted = Go("auth.login", {"--restart", "--print-auth-url"});
    ASSERT_EQ(restarted.code, 0) << restarted.err;
    EXPECT_FALSE(Exists(retired));
    std::vector<std::string> now = EntriesWithPrefix(profile_dir_, ".abandoned-login-");
    ASSERT_EQ(now.size(), archives + 1);
    bool found = false;
    // The archives come in no fixed order, so the content is looked for in each of them.
    for (const std::string& a : now)
      found = found || ReadAll(a + "/recovery.json") == "retired credential\n";
    EXPECT_TRUE(found);
    EXPECT_TRUE(Exists(profile_ + ".pkce-login.json"));
  }
}

TEST_F(ManagedAuthTest, LoginRefusesAnUnsafeExistingProfile) {
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  ASSERT_EQ(::chmod(profile_.c_str(), 0644), 0);
  Captured c = Go("auth.login", {"--print-auth-url"});
  // An existing profile that others may read stops the login with the local-file code 6 before a
  // URL is made, so the user does not approve a sign-in that could not be saved.
  EXPECT_EQ(c.code, 6);
  EXPECT_EQ(Member(c.ErrorBody(), "code"), "OUTPUT_FAILED");
  EXPECT_EQ(Member(c.ErrorBody(), "message"), "Existing profile is not a private regular file");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ManagedAuthTest, AFailedVerificationKeepsTheSavedProfileAndExitsFour) {
  testsupport::ApprovingBrowser browser(selected_.Issuer);
  Context ctx = WithSystemURLOpener(ctx_, browser.Opener());
  ScriptTokens({"1"});
  // The token exchange still succeeds; just the session opened afterwards is refused. This
  // separates exit 4 from the sign-in failures that exit 3.
  refuse_connect_ = true;
  Captured c = Go("auth.login", {}, {}, &ctx);
  EXPECT_EQ(c.code, 4);
  EXPECT_EQ(Member(c.ErrorBody(), "code"), "MCP_VERIFICATION_PENDING");
  EXPECT_EQ(Member(c.ErrorBody(), "message"),
            "Zelnor approved and private profile saved, but MCP verification failed. Retry "
            "zelnor mcp tools when the endpoint is available; no new login is required while "
            "the credential remains valid");
  // The profile is saved before verification and kept after it fails, because the approval is
  // valid and the user need only retry the connection.
  ZELNOR_EXPECT_OK(ReadProfileCredential(ctx_, profile_, selected_));
}

TEST_F(ManagedAuthTest, AFailedBrowserSignInSavesNothing) {
  ScriptTokens({});
  // With no scripted answers, this reply serves the token requests, so the test does not depend on
  // how often the exchange is tried.
  server_.SetTokenFallback({400, R"({"error":"invalid_grant"})"});
  testsupport::ApprovingBrowser browser(selected_.Issuer);
  Context ctx = WithSystemURLOpener(ctx_, browser.Opener());
  Captured c = Go("auth.login", {}, {}, &ctx);
  EXPECT_EQ(c.code, 3);
  EXPECT_EQ(Member(c.ErrorBody(), "code"), "AUTH_FAILED");
  EXPECT_EQ(Member(c.ErrorBody(), "message"), login::errCodeExchangeFailed.Text());
  EXPECT_FALSE(Exists(profile_));
  EXPECT_TRUE(EntriesWithPrefix(profile_dir_, ".login-").empty());
}

TEST_F(ManagedAuthTest, AProfileLockedDuringTheBrowserWaitRetainsTheVerifiedCredential) {
  testsupport::ApprovingBrowser browser(selected_.Issuer);
  login::BrowserOpener approve = browser.Opener();
  login::ReleaseFunc other;  // another command takes the profile while the user signs in
  Context ctx = WithSystemURLOpener(ctx_, [&](const Context& c, std::string_view url) -> Status {
    // Taking the lock here works only if the login does not hold it while the user is in the
    // browser. A login that kept it would block other commands for as long as the user takes to
    // approve.
    Result<login::ReleaseFunc> held = login::TryLockProfile(c, profile_);
    // The release function is copied out, so the lock stays held after the opener returns and the
    // login meets it when it tries to save.
    if (held) other = *held;
    return approve(c, url);
  });
  testsupport::FakeClock clock;
  ctx = login::WithLockTiming(ctx, {clock.AsClock(), [&clock](const Context&, Duration d) {
                                      clock.Advance(d);
                                      return Error();
                                    }});
  ScriptTokens({"1"});
  Captured c = Go("auth.login", {}, {}, &ctx);
  // Stops the test if the opener did not get the lock, since the busy result below would then have
  // another cause.
  ASSERT_TRUE(other);
  EXPECT_EQ(c.code, 3);
  EXPECT_EQ(Member(c.ErrorBody(), "code"), "AUTH_BUSY");
  EXPECT_FALSE(Exists(profile_));
  std::vector<std::string> staging = EntriesWithPrefix(profile_dir_, ".login-");
  // The staging directory, normally removed, stays in this case. The authorization code has been
  // spent, so deleting oauth.json would lose the one copy of the new credential.
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_TRUE(Exists(staging[0] + "/oauth.json"));
  EXPECT_TRUE(connects_.empty());
  other();

  // The retained credential is named by a later logout.
  connection plugin;
  // No profile was saved, and logout of the CLI profile would fail with AUTH_REQUIRED; the plugin
  // form accepts a missing profile and can still list what was left behind.
  plugin.pluginProfile = true;
  Captured logout = Go("auth.logout", {}, plugin);
  ASSERT_EQ(logout.code, 0) << logout.err;
  // Kept in a named value because Find returns a pointer into it, which would dangle if the result
  // were a temporary.
  const json::Value result = logout.Result();
  const json::Value* listed = result.Find("retained_recovery_files");
  ASSERT_NE(listed, nullptr) << logout.out;
  ASSERT_EQ(listed->Items().size(), 1u);
  EXPECT_EQ(listed->Items()[0].AsString(), staging[0] + "/oauth.json");
}

TEST_F(ManagedAuthTest, TheBrowserOpenerIsBoundedToTenSeconds) {
  std::optional<Context::Clock::duration> remaining;
  Context ctx = WithSystemURLOpener(ctx_, [&](const Context& c, std::string_view) -> Status {
    remaining = c.Remaining();
    return Ok();
  });
  ASSERT_TRUE(openAuthBrowser(ctx, "https://example.test/").ok());
  // An empty value would mean either that the opener was not called or that its context had no
  // deadline. The bound is tested with "at most", as some of the ten seconds has passed by then.
  ASSERT_TRUE(remaining.has_value());
  EXPECT_LE(*remaining, std::chrono::seconds(10));
}

// ---- auth refresh -------------------------------------------------------------------------------

TEST_F(ManagedAuthTest, RefreshRotatesTheProfileOrReportsWhyNot) {
  // An hour is left, so the token is not due; the refresh command renews it all the same, unlike
  // an ordinary preparation.
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  ScriptTokens({"2"});
  Captured ok = Go("auth.refresh", {});
  ASSERT_EQ(ok.code, 0) << ok.err;
  json::Value r = ok.Result();
  EXPECT_EQ(Keys(r), "credential_saved,environment,profile");
  EXPECT_EQ(Member(r, "credential_saved"), "true");
  Result<CredentialFile> saved = ReadProfileCredential(ctx_, profile_, selected_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->OAuthFile.Token->AccessToken, "at-new-2");

  server_.ScriptToken({{400, R"({"error":"invalid_grant"})"}});
  Captured refused = Go("auth.refresh", {});
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(Member(refused.ErrorBody(), "code"), "AUTH_REFRESH_FAILED");
  // A refused refresh must leave the stored credential as it was, here still the token from the
  // first refresh.
  EXPECT_EQ(ReadProfileCredential(ctx_, profile_, selected_)->OAuthFile.Token->AccessToken,
            "at-new-2");

  std::filesystem::remove(profile_);
  Captured missing = Go("auth.refresh", {});
  EXPECT_EQ(missing.code, 3);
  // With no profile there is nothing to send, and the code tells the user to sign in instead of
  // reporting a failed refresh.
  EXPECT_EQ(Member(missing.ErrorBody(), "code"), "AUTH_REQUIRED");
}

// ---- auth logout --------------------------------------------------------------------------------

TEST_F(ManagedAuthTest, LogoutRevokesThenRemovesTheProfileState) {
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  WriteCompanion(".refresh-state.json");
  WriteCompanion(".refresh-state.json.new");
  WriteCompanion(".pkce-login.json");
  Captured c = Go("auth.logout", {});
  ASSERT_EQ(c.code, 0) << c.err;
  json::Value r = c.Result();
  EXPECT_EQ(Keys(r), "environment,local_only,logged_out,profile,profile_present,server_revoked");
  EXPECT_EQ(Member(r, "logged_out"), "true");
  EXPECT_EQ(Member(r, "server_revoked"), "true");
  EXPECT_EQ(Member(r, "profile_present"), "true");
  EXPECT_EQ(Member(r, "local_only"), "false");
  ASSERT_EQ(server_.Requests(login::kRevokePath).size(), 1u);
  // The empty suffix stands for the credential file itself. The pending headless sign-in goes too,
  // so it cannot be completed after the logout.
  for (std::string_view s :
       {"", ".refresh-state.json", ".refresh-state.json.new", ".pkce-login.json"}) {
    EXPECT_FALSE(Exists(profile_ + std::string(s))) << s;
  }
}

TEST_F(ManagedAuthTest, AnUnconfirmedRevocationKeepsEveryFileAndLocalOnlySkipsIt) {
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  WriteCompanion(".refresh-state.json");
  // A 503 does not confirm the revocation. The tokens are needed for a second attempt, so the
  // logout must stop before it deletes anything.
  server_.SetRevoke({503, "busy", "text/plain"});
  Captured c = Go("auth.logout", {});
  EXPECT_EQ(c.code, 3);
  EXPECT_EQ(Member(c.ErrorBody(), "code"), "LOGOUT_UNCERTAIN");
  EXPECT_EQ(Member(c.ErrorBody(), "message"),
            "Server revocation not confirmed; private profile retained. Retry auth logout, or "
            "explicitly use --local-only to remove local credentials WITHOUT revoking the session");
  EXPECT_TRUE(Exists(profile_));
  EXPECT_TRUE(Exists(profile_ + ".refresh-state.json"));

  // The earlier attempt has already sent revocation requests, so the test checks that --local-only
  // adds none instead of expecting zero.
  const size_t revocations = server_.Requests(login::kRevokePath).size();
  Captured local = Go("auth.logout", {"--local-only"});
  ASSERT_EQ(local.code, 0) << local.err;
  EXPECT_EQ(Member(local.Result(), "server_revoked"), "false");
  EXPECT_EQ(Member(local.Result(), "local_only"), "true");
  EXPECT_EQ(server_.Requests(login::kRevokePath).size(), revocations);
  EXPECT_FALSE(Exists(profile_));
  EXPECT_FALSE(Exists(profile_ + ".refresh-state.json"));
}

TEST_F(ManagedAuthTest, PluginLogoutWithoutAProfileRemovesLeftoverJournalsOnlyWhenLocal) {
  connection plugin;
  plugin.pluginProfile = true;
  // Creates the directory and a journal but no credential, the state in which there are leftovers
  // but no token to revoke.
  WriteCompanion(".refresh-state.json");
  Captured refused = Go("auth.logout", {}, plugin);
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(Member(refused.ErrorBody(), "code"), "LOGOUT_UNCERTAIN");
  EXPECT_EQ(Member(refused.ErrorBody(), "message"),
            "Profile is absent but refresh recovery files remain; no server session can be "
            "revoked from them. Use auth plugin-logout --local-only to remove them");
  EXPECT_TRUE(Exists(profile_ + ".refresh-state.json"));

  Captured local = Go("auth.logout", {"--local-only"}, plugin);
  ASSERT_EQ(local.code, 0) << local.err;
  json::Value r = local.Result();
  EXPECT_EQ(Member(r, "profile_present"), "false");
  // Reported as false although the logout succeeds: files were removed, but no session was ended
  // at the server.
  EXPECT_EQ(Member(r, "server_revoked"), "false");
  EXPECT_EQ(Member(r, "logged_out"), "true");
  EXPECT_FALSE(Exists(profile_ + ".refresh-state.json"));
  EXPECT_TRUE(server_.Requests().empty());

  // Nothing left at all: a clean logout. The CLI profile instead requires a profile.
  EXPECT_EQ(Go("auth.logout", {}, plugin).code, 0);
  Captured cli = Go("auth.logout", {});
  EXPECT_EQ(cli.code, 3);
  EXPECT_EQ(Member(cli.ErrorBody(), "code"), "AUTH_REQUIRED");
}

TEST_F(ManagedAuthTest, LogoutRefusesUnsafeStateAndRemovesNothing) {
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  const std::string journal = WriteCompanion(".refresh-state.json");
  // Only the journal is opened to others; the profile itself stays private and could be removed on
  // its own.
  ASSERT_EQ(::chmod(journal.c_str(), 0644), 0);
  Captured c = Go("auth.logout", {"--local-only"});
  EXPECT_EQ(c.code, 6);
  EXPECT_EQ(Member(c.ErrorBody(), "message"),
            "Unsafe local recovery file retained; inspect the selected profile before completing "
            "local logout");
  // The profile survives although nothing was wrong with it, so the files are checked before the
  // first one is deleted. Checking while deleting could leave a half-finished logout.
  EXPECT_TRUE(Exists(profile_));
  EXPECT_TRUE(Exists(journal));
}

TEST_F(ManagedAuthTest, LogoutListsRecoveryCopiesThatMayStillHoldACredential) {
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  // A journal archived by an earlier login, a retired recovery file and a verified credential
  // retained by a sign-in whose profile could not be saved.
  const std::string journal = WriteCompanion(".refresh-state.json", "{\"quarantined\":1}\n");
  ZELNOR_ASSERT_OK(ArchiveRecovery(ctx_, journal));
  const std::string retired = WriteCompanion(".login-recovery.json");
  Result<std::string> staging = client::CreatePrivateTempDirectory(ctx_, profile_dir_, ".login-*");
  ASSERT_TRUE(staging);
  // Builds by hand what a sign-in leaves when it cannot save its profile: a staging directory with
  // oauth.json inside.
  WritePrivate(*staging + "/oauth.json", "{}\n");

  Captured c = Go("auth.logout", {});
  ASSERT_EQ(c.code, 0) << c.err;
  json::Value r = c.Result();
  const json::Value* listed = r.Find("retained_recovery_files");
  ASSERT_NE(listed, nullptr) << c.out;
  ASSERT_TRUE(listed->IsArray());
  std::vector<std::string> paths;
  for (const json::Value& v : listed->Items()) paths.push_back(v.AsString());
  std::vector<std::string> archives = EntriesWithPrefix(profile_dir_, ".abandoned-login-");
  ASSERT_EQ(archives.size(), 1u);
  std::vector<std::string> want = {archives[0] + "/recovery.json", retired,
                                   *staging + "/oauth.json"};
  // The command's list is compared without being sorted first, so its order is tested too. In one
  // directory ".abandoned-login-" comes before ".login-", and both come before
  // "credential.json.login-recovery.json", because '.' sorts before 'c'.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
  // They are listed, not removed, and the result says what they are and what to do with them.
  for (const std::string& p : want) EXPECT_TRUE(Exists(p)) << p;
  EXPECT_FALSE(Exists(profile_));
  const json::Value* note = r.Find("retained_recovery_note");
  ASSERT_NE(note, nullptr) << c.out;
  EXPECT_EQ(note->AsString(), std::string(kRetainedRecoveryNote));

  // A logout that leaves nothing behind carries neither key.
  for (const std::string& p : want) ASSERT_EQ(::unlink(p.c_str()), 0) << p;
  // The first logout removed the profile, and the CLI form needs one to succeed.
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  Captured clean = Go("auth.logout", {});
  ASSERT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.Result().Find("retained_recovery_files"), nullptr) << clean.out;
  EXPECT_EQ(clean.Result().Find("retained_recovery_note"), nullptr) << clean.out;
}

}  // namespace
}  // namespace zelnor::capabilitycli
