#include "zelnor/capabilitycli/managed_auth.h"

#include <errno.h>
#include <stdio.h>

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "zelnor/base/files/errors.h"
#include "zelnor/base/json/value.h"
#include "zelnor/capability/scopes/scopes.h"
#include "zelnor/capabilitycli/core/managed_profile.h"
#include "zelnor/capabilitycli/managed_auth_internal.h"
#include "zelnor/capabilitycli/run.h"
#include "zelnor/capabilitymcp/client/private_files.h"
#include "zelnor/capabilitymcp/login/browser.h"
#include "zelnor/capabilitymcp/login/callback.h"
#include "zelnor/capabilitymcp/login/profile_locks.h"
#include "zelnor/capabilitymcp/login/revocation.h"

namespace zelnor::capabilitycli {

// `auth login` after the environment is selected; returns the exit code.
int authCenterLoginWithOptions(const Connector& connect, const Context& ctx, const connection& conn,
                               const authLoginOptions& options, const Writer& out,
                               const Writer& errOut);

// The local part of `auth logout`: removes the profile, its refresh journals and a pending
// headless sign-in, and prints the result. Recovery copies that stay on disk (archives, retained
// staging credentials, retired recovery files) are listed under "retained_recovery_files", with
// kRetainedRecoveryNote under "retained_recovery_note".
int removeProfileState(const Context& ctx, const Writer& out, const Writer& errOut,
                       const connection& conn, bool localOnly, bool profilePresent);

namespace client = capabilitymcp::client;
namespace login = capabilitymcp::login;

namespace {

constexpr std::string_view kHostManagedMessage =
    "ZELNOR_API_KEY is managed by the host; login, refresh and logout cannot change it. Ask the "
    "host to replace or remove the injection. To use a local OAuth profile, start a process "
    "without ZELNOR_API_KEY; existing profiles are untouched";
constexpr std::string_view kUnsafeRecoveryMessage =
    "Unsafe local recovery file retained; inspect the selected profile before completing local "
    "logout";
constexpr std::string_view kCannotRemoveMessage =
    "Cannot remove selected profile state; inspect private local files";
constexpr std::string_view kPendingMismatchMessage =
    "Pending PKCE state does not match the selected environment and client; start a new login "
    "with --print-auth-url";
constexpr std::string_view kPreserveMessage = "Cannot preserve approved login credential";

constexpr Duration kSignInLimit = std::chrono::seconds(300);

const ContextKey<login::BrowserOpener> kSystemURLOpenerKey;

// An output stream on a Writer, for the sign-in flow that prints its notices as it goes.
class WriterBuf : public std::streambuf {
 public:
  explicit WriterBuf(const Writer& w) : w_(w) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (w_ && n > 0) (void)w_(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    if (w_) (void)w_(std::string_view(&c, 1));
    return ch;
  }

 private:
  const Writer& w_;
};

void Print(const Writer& w, std::string_view text) {
  if (w) (void)w(text);
}

int writeValue(const Writer& out, const Writer& errOut, const json::Value& value) {
  return WriteEncoded(out, errOut, EncodeResult(value, true));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Removes a file; a file that is already gone counts as removed.
Status removeFile(const std::string& path) {
  if (::remove(path.c_str()) == 0) return Ok();
  const int err = errno;
  if (err == ENOENT) return Ok();
  return files::PathErrorFromErrno("remove", path, err);
}

// The profile lock with a held-flag: released on the way out when it is still held.
class ProfileLock {
 public:
  ProfileLock() = default;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock() { Release(); }

  Status Take(const Context& ctx, std::string_view profile) {
    Result<login::ReleaseFunc> unlock = login::LockProfile(ctx, profile);
    if (!unlock) return Fail(unlock.error());
    release_ = *unlock;
    held_ = true;
    return Ok();
  }
  void Release() {
    if (held_ && release_) release_();
    held_ = false;
  }

 private:
  login::ReleaseFunc release_;
  bool held_ = false;
};

std::string logoutCommand(const connection& conn) {
  return conn.pluginProfile ? "auth plugin-logout" : "auth logout";
}

std::vector<std::string> publicScopeNames() {
  std::vector<std::string> names;
  const std::string all = capabilityauth::PublicProductScopes().String();
  size_t start = 0;
  while (start < all.size()) {
    size_t space = all.find(' ', start);
    if (space == std::string::npos) space = all.size();
    names.push_back(all.substr(start, space - start));
    start = space + 1;
  }
  return names;
}

json::Value retainedList(const std::vector<std::string>& paths) {
  json::Value list = json::Value::Array();
  for (const std::string& p : paths) list.Push(json::Value::String(p));
  return list;
}

// The status of a host-injected key.
int hostManagedStatus(const Environments& environments, const Writer& out, const Writer& errOut,
                      connection& conn, const Getenv& getenv) {
  if (!environments.configureInjectedCredential) {
    return NotAvailable(errOut, "Host-injected credentials");
  }
  if (Status st = environments.configureInjectedCredential(conn, getenv); !st) {
    return environments.failConfiguration(errOut, st.error());
  }
  json::Value v = json::Value::Object();
  v.Set("auth_mode", json::Value::String("host_managed"));
  v.Set("credential_source", json::Value::String("ZELNOR_API_KEY"));
  v.Set("authenticated", json::Value::Bool(true));
  v.Set("server_grant_checked", json::Value::Bool(false));
  v.Set("refresh_supported", json::Value::Bool(false));
  v.Set("environment", json::Value::String(conn.environment));
  v.Set("mcp_url", json::Value::String(conn.selected.MCPURL));
  v.Set("workspace_id", json::Value::String(conn.workspace));
  return writeValue(out, errOut, v);
}

// auth status, logout and refresh on the managed profile.
int profileCommand(const Context& parent, std::string_view name, bool localOnly, const Writer& out,
                   const Writer& errOut, const connection& conn) {
  auto [ctx, cancel] = WithTimeout(parent, conn.timeout);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  if (Status st = client::EnsurePrivateDirectory(ctx, ProfileDirectory(conn.profile)); !st) {
    return WriteError(errOut, kExitCredential, "PROFILE_UNSAFE",
                      "Profile directory must be private and not a symlink");
  }
  ProfileLock lock;
  if (Status st = lock.Take(ctx, conn.profile); !st) {
    return WriteError(errOut, kExitCredential, "AUTH_BUSY", st.error().Text());
  }
  Result<bool> present = PathExists(conn.profile);
  if (name == "auth.status" && present && !*present) {
    json::Value v = json::Value::Object();
    v.Set("environment", json::Value::String(conn.environment));
    v.Set("profile", json::Value::String(conn.profile));
    v.Set("authenticated", json::Value::Bool(false));
    v.Set("server_grant_checked", json::Value::Bool(false));
    return writeValue(out, errOut, v);
  }
  if (name == "auth.logout" && conn.pluginProfile && present && !*present) {
    return removeProfileState(ctx, out, errOut, conn, localOnly, false);
  }
  Result<login::CredentialFile> cred = ReadProfileCredential(ctx, conn.profile, conn.selected);
  if (!cred) return WriteError(errOut, kExitCredential, "AUTH_REQUIRED", cred.error().Text());

  if (name == "auth.status") {
    const Time now = ProfileClockFrom(ctx)();
    const Time expiry = cred->OAuthFile.Token->Expiry;
    Result<bool> journal = PathExists(conn.profile + std::string(kRefreshStateSuffix));
    json::Value v = json::Value::Object();
    v.Set("environment", json::Value::String(conn.environment));
    v.Set("profile", json::Value::String(conn.profile));
    v.Set("authenticated", json::Value::Bool(true));
    v.Set("expired", json::Value::Bool(!now.Before(expiry)));
    v.Set("renewal_due", json::Value::Bool(!now.Add(kRenewalWindow).Before(expiry)));
    v.Set("expires_at", json::Value::String(expiry.UTC().FormatRFC3339Nano()));
    v.Set("workspace_id", json::Value::String(cred->OAuthFile.WorkspaceID));
    v.Set("issuer", json::Value::String(cred->OAuthFile.Issuer));
    v.Set("mcp_url", json::Value::String(cred->OAuthFile.Resource));
    v.Set("refresh_journal_present", json::Value::Bool(journal && *journal));
    v.Set("server_grant_checked", json::Value::Bool(false));
    return writeValue(out, errOut, v);
  }
  if (name == "auth.logout") {
    if (!localOnly) {
      if (Status st = login::Revoke(ctx, *cred); !st) {
        return WriteError(
            errOut, kExitCredential, "LOGOUT_UNCERTAIN",
            "Server revocation not confirmed; private profile retained. Retry " +
                logoutCommand(conn) +
                ", or explicitly use --local-only to remove local credentials WITHOUT "
                "revoking the session");
      }
    }
    return removeProfileState(ctx, out, errOut, conn, localOnly, true);
  }
  // auth.refresh
  if (Status st = RefreshLocked(ctx, conn); !st) {
    return WriteError(errOut, kExitCredential, "AUTH_REFRESH_FAILED", st.error().Text());
  }
  json::Value v = json::Value::Object();
  v.Set("credential_saved", json::Value::Bool(true));
  v.Set("environment", json::Value::String(conn.environment));
  v.Set("profile", json::Value::String(conn.profile));
  return writeValue(out, errOut, v);
}

}  // namespace

Context WithSystemURLOpener(const Context& ctx, login::BrowserOpener opener) {
  return WithValue(ctx, kSystemURLOpenerKey, std::move(opener));
}

Status openAuthBrowser(const Context& parent, std::string_view url) {
  auto [ctx, cancel] = WithTimeout(parent, login::kBrowserOpenLimit);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  if (const login::BrowserOpener* opener = parent.Value(kSystemURLOpenerKey);
      opener != nullptr && *opener) {
    return (*opener)(ctx, url);
  }
  return login::SystemBrowserOpener()(ctx, url);
}

int removeProfileState(const Context& ctx, const Writer& out, const Writer& errOut,
                       const connection& conn, bool localOnly, bool profilePresent) {
  const std::string& p = conn.profile;
  const std::string pending = p + std::string(kPendingLoginSuffix);
  Result<bool> pending_exists = PathExists(pending);
  if (!pending_exists)
    return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", kUnsafeRecoveryMessage);
  if (*pending_exists && !client::ReadPrivateFile(ctx, pending)) {
    return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", kUnsafeRecoveryMessage);
  }
  std::vector<std::string> remove;
  for (const std::string& path :
       {p, p + std::string(kRefreshStateSuffix), p + std::string(kRefreshStateNewSuffix)}) {
    Result<bool> exists = PathExists(path);
    if (exists && !*exists) continue;
    if (!exists || !client::ReadPrivateFile(ctx, path)) {
      return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", kUnsafeRecoveryMessage);
    }
    remove.push_back(path);
  }
  if (!profilePresent && !remove.empty() && !localOnly) {
    return WriteError(
        errOut, kExitCredential, "LOGOUT_UNCERTAIN",
        "Profile is absent but refresh recovery files remain; no server session can be "
        "revoked from them. Use " +
            logoutCommand(conn) + " --local-only to remove them");
  }
  if (*pending_exists) remove.push_back(pending);
  for (const std::string& path : remove) {
    if (Status st = removeFile(path); !st) {
      return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", kCannotRemoveMessage);
    }
  }
  json::Value v = json::Value::Object();
  v.Set("logged_out", json::Value::Bool(true));
  v.Set("local_only", json::Value::Bool(localOnly));
  v.Set("server_revoked", json::Value::Bool(profilePresent && !localOnly));
  v.Set("profile_present", json::Value::Bool(profilePresent));
  v.Set("environment", json::Value::String(conn.environment));
  v.Set("profile", json::Value::String(p));
  // Archives and retained copies are never removed here, and they may still hold a live refresh
  // token: a logout that leaves any of them says so instead of reporting a clean success.
  if (std::vector<std::string> retained = RetainedRecoveryFiles(p); !retained.empty()) {
    v.Set("retained_recovery_files", retainedList(retained));
    v.Set("retained_recovery_note", json::Value::String(std::string(kRetainedRecoveryNote)));
  }
  return writeValue(out, errOut, v);
}

int authCenterLoginWithOptions(const Connector& connect, const Context& parent,
                               const connection& conn, const authLoginOptions& options,
                               const Writer& out, const Writer& errOut) {
  const std::string& p = conn.profile;
  const std::string& issuer = conn.selected.Issuer;
  const std::string& resource = conn.selected.MCPURL;
  const std::string& client_id = conn.selected.CLIClientID;
  const std::string dir = ProfileDirectory(p);
  const Clock now = ProfileClockFrom(parent);

  if (Status st = client::EnsurePrivateDirectory(parent, dir); !st) {
    return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                      "Profile must be in a private, non-symlink directory");
  }
  ProfileLock lock;
  if (Status st = lock.Take(parent, p); !st) {
    return WriteError(errOut, kExitCredential, "AUTH_BUSY", st.error().Text());
  }

  // An existing profile must be safe before anything replaces it.
  Result<bool> profile_exists = PathExists(p);
  if (!profile_exists) {
    return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", "Cannot inspect existing profile");
  }
  if (*profile_exists && !client::ReadPrivateFile(parent, p)) {
    return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                      "Existing profile is not a private regular file");
  }

  // Retired recovery files are never replayed: they block a login until --restart archives them.
  for (std::string_view suffix : {kRetiredLoginRecoverySuffix, kRetiredPendingRefreshSuffix}) {
    const std::string retired = p + std::string(suffix);
    if (!options.restart) {
      Result<bool> exists = PathExists(retired);
      if (!exists) {
        return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                          "Cannot inspect previous login recovery");
      }
      if (*exists) {
        return WriteError(
            errOut, kExitCredential, "AUTH_INCOMPLETE",
            "Retired login recovery credential retained without replay. Use auth login "
            "--restart to archive it and start Zelnor OAuth safely");
      }
    } else if (Status st = ArchiveRecovery(parent, retired); !st) {
      return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                        "Cannot privately archive previous login; no new authorization started");
    }
  }

  auto [ctx, cancel] = WithTimeout(parent, kSignInLimit);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  Result<std::string> staging_dir =
      client::CreatePrivateTempDirectory(ctx, dir, std::string(kLoginStagingPrefix) + "*");
  if (!staging_dir) {
    return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                      "Cannot create private login directory");
  }
  const std::string staging = *staging_dir;
  if (Status st = client::EnsurePrivateDirectory(ctx, staging); !st) {
    (void)::remove(staging.c_str());
    return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", "Cannot secure login directory");
  }
  const std::string staged = Join(staging, "oauth.json");                 // S
  const std::string pending_path = p + std::string(kPendingLoginSuffix);  // K
  // Unless the verified credential is to be retained, the staging directory goes on every way out.
  struct StagingCleanUp {
    std::string dir;
    bool retain = false;
    ~StagingCleanUp() {
      if (retain) return;
      (void)::remove(Join(dir, "oauth.json").c_str());
      (void)::remove(Join(dir, kStagingFileName).c_str());
      (void)::remove(dir.c_str());
    }
  } clean_up{staging};

  login::CredentialFile credential;
  if (options.printAuthURL) {
    // Headless start: the pending state waits at K for the second step.
    const std::vector<std::string> scopes = publicScopeNames();
    Result<login::HeadlessStart> start =
        login::StartHeadless(ctx, issuer, resource, client_id, scopes);
    if (!start) return WriteError(errOut, kExitCredential, "AUTH_FAILED", start.error().Text());
    if (Status st = SaveProfile(ctx, pending_path, staging, start->pending); !st) {
      return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                        "Cannot persist pending PKCE challenge");
    }
    Print(errOut,
          "Open this Zelnor authorization URL in your browser, approve workspace and permissions, "
          "then complete login with --callback-url '<REDIRECTED_CALLBACK_URL>':\n" +
              start->authorization_url + "\n");
    json::Value v = json::Value::Object();
    v.Set("authenticated", json::Value::Bool(false));
    v.Set("authorized", json::Value::Bool(false));
    v.Set("callback_pending", json::Value::Bool(true));
    v.Set("authorization_url", json::Value::String(start->authorization_url));
    v.Set("redirect_uri", json::Value::String(start->pending.RedirectURI));
    v.Set("expires_at", json::Value::String(start->pending.ExpiresAt.UTC().FormatRFC3339Nano()));
    v.Set("profile", json::Value::String(p));
    lock.Release();
    return writeValue(out, errOut, v);
  }

  if (!options.callbackURL.empty()) {
    // Headless completion with the callback URL the user copied.
    Result<std::string> bytes = client::ReadPrivateFile(ctx, pending_path);
    if (!bytes) {
      if (bytes.error().Is(files::ErrNotExist)) {
        return WriteError(
            errOut, kExitCredential, "AUTH_INCOMPLETE",
            "No pending headless login found; run auth login --print-auth-url (or auth "
            "plugin-login --print-auth-url) first");
      }
      return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                        "Pending PKCE state is not a private regular file");
    }
    login::PendingPKCE pending;
    if (!json::Unmarshal(*bytes, &pending) || pending.Issuer != issuer ||
        pending.Resource != resource || pending.ClientID != client_id) {
      return WriteError(errOut, kExitCredential, "AUTH_INCOMPLETE", kPendingMismatchMessage);
    }
    if (pending.ExpiresAt.IsZero() || !now().Before(pending.ExpiresAt)) {
      (void)removeFile(pending_path);
      return WriteError(errOut, kExitCredential, "AUTH_FAILED",
                        "Pending headless login expired; start a new login with --print-auth-url");
    }
    Result<login::CredentialFile> completed =
        login::CompleteHeadless(ctx, pending, options.callbackURL);
    if (!completed) {
      if (completed.error().Is(login::ErrAuthorizationDenied)) (void)removeFile(pending_path);
      return WriteError(errOut, kExitCredential, "AUTH_FAILED", completed.error().Text());
    }
    if (Status st = SaveProfile(ctx, staged, staging, *completed); !st) {
      return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                        "Cannot stage verified login credential");
    }
    Result<login::CredentialFile> checked = ReadProfileCredential(ctx, staged, conn.selected);
    if (!checked) return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", kPreserveMessage);
    credential = std::move(*checked);
    (void)removeFile(pending_path);
  } else {
    // Browser sign-in with a loopback callback. A pending headless state is dropped first.
    Result<bool> pending_exists = PathExists(pending_path);
    if (!pending_exists) {
      return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                        "Cannot inspect existing pending PKCE file");
    }
    if (*pending_exists) {
      if (!client::ReadPrivateFile(ctx, pending_path)) {
        return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                          "Existing pending PKCE file is not a private regular file");
      }
      (void)removeFile(pending_path);
    }
    // The user may take a while: the profile stays unlocked during the wait.
    lock.Release();
    Context c = ctx;
    if (!options.noBrowser) c = login::WithBrowser(c, openAuthBrowser);
    if (!login::HasCallbackInput(c))
      c = login::WithCallbackInput(c, login::FileDescriptorReader(0));
    c = login::WithManagedFlow(c);
    Print(errOut, "Sign in to Zelnor, then choose workspace and permissions on the Zelnor page.\n");
    const std::vector<std::string> args = {
        "--issuer",     issuer,
        "--resource",   resource,
        "--client-id",  client_id,
        "--port",       "0",
        "--scopes",     capabilityauth::PublicProductScopes().String(),
        "--out",        staged,
        "--reauthorize"};
    WriterBuf buf(errOut);
    std::ostream notices(&buf);
    if (Status st = login::Run(c, args, notices); !st) {
      return WriteError(errOut, kExitCredential, "AUTH_FAILED", st.error().Text());
    }
    Result<login::CredentialFile> checked = ReadProfileCredential(ctx, staged, conn.selected);
    if (!checked) return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", kPreserveMessage);
    credential = std::move(*checked);
    if (Status st = lock.Take(ctx, p); !st) {
      clean_up.retain = true;
      return WriteError(errOut, kExitCredential, "AUTH_BUSY", st.error().Text());
    }
  }

  // Persist the verified credential as the profile.
  credential.OAuthFile.BackendID = conn.selected.BackendID;
  if (Status st = SaveProfile(ctx, p, staging, credential); !st) {
    clean_up.retain = true;
    return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                      "Profile persistence failed; verified credential retained at " + staged +
                          "; no login success reported");
  }
  // The journal of the previous credential, and a companion a crash may have left beside it, are
  // archived: a refresh of the new profile must never find them.
  for (std::string_view suffix : {kRefreshStateSuffix, kRefreshStateNewSuffix}) {
    if (Status st = ArchiveRecovery(ctx, p + std::string(suffix)); !st) {
      return WriteError(errOut, kExitOutput, "OUTPUT_FAILED",
                        "New profile saved but old refresh recovery could not be archived; retain "
                        "files and inspect before refreshing");
    }
  }
  Result<std::string> token = client::ReadAccessToken(ctx, p, resource, now);
  lock.Release();
  if (!token) {
    return WriteError(errOut, kExitCredential, "AUTH_INCOMPLETE",
                      "Saved credential expired; start a new auth login");
  }

  // Verify once that the service accepts the new credential.
  Result<std::unique_ptr<Session>> session =
      connect ? connect(ctx, resource, *token,
                        SessionOptions{credential.OAuthFile.WorkspaceID, conn.selected.BackendID,
                                       "", ""})
              : Result<std::unique_ptr<Session>>(Fail(Error::New("no MCP session")));
  if (!session || !*session) {
    return WriteError(
        errOut, kExitConnect, "MCP_VERIFICATION_PENDING",
        "Zelnor approved and private profile saved, but MCP verification failed. Retry "
        "zelnor mcp tools when the endpoint is available; no new login is required while "
        "the credential remains valid");
  }
  (void)(*session)->Close();
  json::Value v = json::Value::Object();
  v.Set("authenticated", json::Value::Bool(true));
  v.Set("authorized", json::Value::Bool(true));
  v.Set("workspace_id", json::Value::String(credential.OAuthFile.WorkspaceID));
  v.Set("profile", json::Value::String(p));
  return writeValue(out, errOut, v);
}

int managedAuthCommand(const Environments& environments, const Connector& connect,
                       const Context& ctx, std::string_view name, Args rest, const Writer& out,
                       const Writer& errOut, connection conn, const Getenv& getenv) {
  auto set = Flags(std::string(name));
  conn.flags(*set);
  authLoginOptions options;
  bool reauthorize = true;  // accepted and ignored: every login chooses anew
  bool local_only = false;
  const bool is_login = name == "auth.login";
  if (is_login) {
    set->Bool("no-browser", &options.noBrowser, "do not open a browser");
    set->Bool("restart", &options.restart, "archive retired recovery files and sign in again");
    set->Bool("print-auth-url", &options.printAuthURL, "start a headless sign-in");
    set->String("callback-url", &options.callbackURL, "complete a headless sign-in");
    set->Bool("reauthorize", &reauthorize, "choose workspace and permissions again");
  } else if (name == "auth.logout") {
    set->Bool("local-only", &local_only, "remove local credentials without revoking the session");
  }
  Status parsed = set->Parse(rest);
  if (!parsed && parsed.error().Is(ErrHelp)) {
    if (!out || !out(UsageText())) return kExitOutput;
    return kExitOK;
  }
  const bool known =
      is_login || name == "auth.status" || name == "auth.logout" || name == "auth.refresh";
  if (!known || !parsed || !set->Args().empty() ||
      (options.printAuthURL && !options.callbackURL.empty()) ||
      (conn.injectedKey.empty() && (!conn.url.empty() || !conn.file.empty())) ||
      conn.timeout < kMinTimeout || conn.timeout > kMaxTimeout) {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kManagedAuthArgumentsMessage);
  }

  if (!conn.injectedKey.empty()) {
    connection copy = conn;
    if (environments.validateCompiledSelection) {
      if (Status st = environments.validateCompiledSelection(copy); !st) {
        return environments.failConfiguration(errOut, st.error());
      }
    }
    if (name != "auth.status") {
      return hostManagedAuthFailure(errOut);
    }
    return hostManagedStatus(environments, out, errOut, conn, getenv);
  }

  if (!environments.configureEnvironment) return NotAvailable(errOut, "Managed profile mode");
  if (Status st = environments.configureEnvironment(conn, getenv); !st) {
    return environments.failConfiguration(errOut, st.error());
  }
  if (is_login) return authCenterLoginWithOptions(connect, ctx, conn, options, out, errOut);
  return profileCommand(ctx, name, local_only, out, errOut, conn);
}

int hostManagedAuthFailure(const Writer& errOut) {
  return WriteError(errOut, kExitCredential, "AUTH_HOST_MANAGED", kHostManagedMessage);
}

}  // namespace zelnor::capabilitycli
