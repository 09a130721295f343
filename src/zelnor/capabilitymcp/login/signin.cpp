/*
 * Carries out sign-in and token refresh, from argument parsing to a saved credential. Interactive
 * sign-in listens on a loopback port, discovers the issuer's endpoints, shows an authorization
 * URL, waits for the callback and exchanges its code; with a profile to refresh, refreshCredential
 * takes the place of those steps. Headless sign-in splits the same work in two: StartHeadless
 * returns a pending record with the state and code verifier, and CompleteHeadless takes that
 * record and the callback URL. Codes from both routes pass through CodeExchangeForm and
 * validateToken. Browser, pasted input and managed flow are options carried in the Context.
 */
#include "zelnor/capabilitymcp/login/signin.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/flags.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitymcp/client/private_files.h"
#include "zelnor/capabilitymcp/login/callback_internal.h"
#include "zelnor/capabilitymcp/login/endpoints.h"
#include "zelnor/capabilitymcp/login/endpoints_internal.h"
#include "zelnor/capabilitymcp/login/profile_locks.h"
#include "zelnor/capabilitymcp/login/refresh_journal.h"
#include "zelnor/capabilitymcp/login/refresh_journal_internal.h"
#include "zelnor/capabilitymcp/login/scope_rules.h"
#include "zelnor/capabilitymcp/login/signin_internal.h"
#include "zelnor/capabilitymcp/login/token_exchange_internal.h"

namespace zelnor::capabilitymcp::login {

const Error errLoginTimedOut = Error::New("Zelnor login timed out");
const Error errCodeExchangeFailed =
    Error::New("Zelnor code exchange failed; no token response logged");
const Error errUnsupportedScope = Error::New("unsupported capability scope");
const Error errInvalidIssuerOrResource = Error::New("invalid issuer or MCP resource");
const Error errPendingExpired =
    Error::New("pending login expired; run auth login --print-auth-url again");
const Error errInvalidPendingState = Error::New("invalid pending PKCE state");
const Error errInvalidPendingRedirect = Error::New("invalid pending redirect URI");

namespace {

const Error errUnexpectedArgument = Error::New("unexpected auth argument");
const Error errRefreshFromRequired = Error::New("refresh-from required");
const Error errReauthorizeRefresh =
    Error::New("reauthorize requires interactive login, not refresh");
const Error errRequiredFlags = Error::New("out, client-id and valid loopback port required");
const Error errCannotCreateOutput = Error::New("cannot create new private output file");
const Error errCannotCreateAuthURL = Error::New("cannot create authorization URL");
const Error errCredentialWrite =
    Error::New("credential file write failed; refresh rotation may already have occurred");
const Error errCredentialPersistence = Error::New("credential persistence uncertain");
const Error errCredentialClose = Error::New("credential close failed");

constexpr std::string_view kOfflineAccess = "offline_access";
constexpr std::string_view kDefaultScopes = "project:read resource:read resource:download";
// One limit for the whole command: the profile lock, discovery, the user's approval and the token
// request share these 300 seconds.
constexpr auto kSignInLimit = std::chrono::seconds(300);
// Applies to each headless call by itself; the time the user takes between the two calls is
// bounded by kPendingLifetime.
constexpr auto kHeadlessLimit = std::chrono::seconds(30);
constexpr auto kPendingLifetime = std::chrono::minutes(10);
// In seconds and inclusive: an ExpiresIn of 3600 is accepted, 3601 is refused.
constexpr int64_t kMaxExpiresIn = 3600;
// Tolerates a receive time slightly ahead of the clock. With now at 12:00:00, a response stamped
// 12:00:30 passes and one stamped 12:00:31 does not.
constexpr auto kReceivedSkew = std::chrono::seconds(30);

const ContextKey<BrowserOpener> kBrowserKey;
const ContextKey<ByteReader> kCallbackInputKey;
const ContextKey<bool> kManagedKey;

// ---- flags --------------------------------------------------------------------------------------

struct AuthFlags {
  std::string issuer;
  std::string resource;
  std::string client_id;
  std::string out;
  std::string refresh_from;
  int64_t port = 0;
  // Stays in force unless --scopes is given. offline_access is not listed because requestedScopes
  // appends it.
  std::string scopes = std::string(kDefaultScopes);
  bool reauthorize = false;
  std::vector<std::string> rest;
};

// Parses the flags of "zelnor auth" with the executable's flag syntax (base/flags.h), silently.
// The issuer has no default here: the command line passes ZELNOR_OAUTH_ISSUER, read through its
// environment reader, as a leading --issuer.
Result<AuthFlags> ParseAuthFlags(std::span<const std::string> args) {
  AuthFlags f;
  FlagSet set("auth");
  set.String("issuer", &f.issuer, "OAuth issuer");
  set.String("resource", &f.resource, "MCP resource");
  set.String("client-id", &f.client_id, "OAuth client id");
  set.String("out", &f.out, "new private credential file");
  set.String("refresh-from", &f.refresh_from, "credential file to refresh");
  set.Int("port", &f.port, "loopback callback port");
  set.String("scopes", &f.scopes, "requested capability scopes");
  set.Bool("reauthorize", &f.reauthorize, "choose workspace and permissions again");
  if (Status st = set.Parse(args); !st) return Fail(st.error());
  f.rest = set.Args();
  return f;
}

std::string JoinScopes(const std::vector<std::string>& names) { return Join(names, " "); }

// Closes and removes the output file unless it was saved.
class OutputGuard {
 public:
  // Does not own the file, which has to outlive the guard.
  explicit OutputGuard(client::PrivateFile* file) : file_(file) {}
  ~OutputGuard() {
    if (saved_) return;
    // The name is read before the file is closed, and remove takes an error_code so that a
    // filesystem error does not throw out of the destructor.
    std::string name = file_->Name();
    (void)file_->Close();
    std::error_code ec;
    std::filesystem::remove(name, ec);
  }
  void Saved() { saved_ = true; }

 private:
  client::PrivateFile* file_;
  bool saved_ = false;
};

// Writes, syncs and closes in that order and stops at the first failure. The caller marks the
// guard as saved only after Ok, so a partly written file is removed. The errors are fixed texts
// that drop the underlying cause.
Status SaveCredential(const Context& ctx, client::PrivateFile& file, const CredentialFile& cred) {
  Result<std::string> bytes = EncodeCredentialFile(cred);
  if (!bytes) return errCredentialWrite;
  if (Status st = file.Write(ctx, *bytes); !st) return errCredentialWrite;
  if (Status st = file.Sync(ctx); !st) return errCredentialPersistence;
  if (Status st = file.Close(); !st) return errCredentialClose;
  return Ok();
}

Form CodeExchangeForm(std::string_view client_id, std::string_view code,
                      std::string_view redirect_uri, std::string_view verifier,
                      std::string_view resource) {
  // The redirect URI and the verifier must be the ones behind the authorization request: OAuth
  // compares the URI with the one the code was issued for, and PKCE hashes the verifier and
  // compares it with the challenge.
  return Form{{"grant_type", "authorization_code"},
              {"client_id", std::string(client_id)},
              {"code", std::string(code)},
              {"redirect_uri", std::string(redirect_uri)},
              {"code_verifier", std::string(verifier)},
              {"resource", std::string(resource)}};
}

bool AllDigits(std::string_view s) {
  // Without this an empty port would count as digits. Signs and leading spaces, which strtol
  // accepts, fail in the loop.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host and port of a pending redirect URI "http://127.0.0.1:PORT/callback"; nullopt when it
// has another shape.
std::optional<std::string> PendingRedirectHost(std::string_view uri) {
  if (!uri.starts_with("http://")) return std::nullopt;
  std::string_view rest = uri.substr(7);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  if (path != "/callback") return std::nullopt;  // no query, no fragment, nothing else
  CutResult hp = Cut(host, ":");
  if (!hp.found || hp.before != "127.0.0.1" || !AllDigits(hp.after)) return std::nullopt;
  // strtol clamps a number too large for long, so a very long digit string still fails the range
  // check. The length check also refuses padded forms such as 000080, whose value 80 would be in
  // range.
  long port = std::strtol(std::string(hp.after).c_str(), nullptr, 10);
  if (hp.after.size() > 5 || port <= 0 || port > 65535) return std::nullopt;
  return std::string(host);
}

Result<std::string> FreeLoopbackAddress() {
  // Port 0 lets the system pick a free port. The listener is closed again before returning, so the
  // address has a real port number but nothing holds it; StartHeadless needs it just to build a
  // redirect URI.
  Result<std::unique_ptr<LoopbackServer>> probe = LoopbackServer::Listen(0);
  if (!probe) return Fail(probe.error());
  std::string address = (*probe)->Address();
  (*probe)->Close();
  return address;
}

// Checks all arguments first, so a bad flag costs no lock, file or request. Then come the profile
// lock, the output file and either the refresh or the interactive sign-in, which fill the same
// credential. require_refresh only makes --refresh-from mandatory; giving that flag selects the
// refresh branch in either command.
Status RunCommand(const Context& parent, std::span<const std::string> args, std::ostream& out,
                  bool require_refresh) {
  Result<AuthFlags> parsed = ParseAuthFlags(args);
  if (!parsed) return Fail(parsed.error());
  const AuthFlags& f = *parsed;
  if (!f.rest.empty()) return errUnexpectedArgument;
  if (require_refresh && f.refresh_from.empty()) return errRefreshFromRequired;
  if (f.reauthorize && !f.refresh_from.empty()) return errReauthorizeRefresh;
  // Port 0 leaves the choice to the system. Ports 1 to 1023 are refused, so 80 fails while 1024
  // and 65535 pass.
  if (f.out.empty() || f.client_id.empty() ||
      !(f.port == 0 || (f.port >= 1024 && f.port <= 65535))) {
    return errRequiredFlags;
  }
  if (Status st = validateConfiguration(f.issuer, f.resource, f.client_id); !st) {
    return errInvalidIssuerOrResource;
  }
  std::vector<std::string> scope_names;
  for (std::string_view s : Fields(f.scopes)) scope_names.emplace_back(s);
  Result<std::vector<std::string>> requested = requestedScopes(scope_names);
  if (!requested) return Fail(requested.error());
  // The same text goes into the authorization URL and later into validateToken, which refuses a
  // grant wider than it.
  const std::string requested_scope = JoinScopes(*requested);

  // The cleanup objects from here on run in reverse order: the output guard first, then the
  // release of the profile lock, and the cancel last.
  auto [ctx, cancel] = WithTimeout(parent, kSignInLimit);
  struct CancelOnReturn {
    CancelFunc c;
    ~CancelOnReturn() { c(); }
  } cancel_on_return{cancel};

  ReleaseFunc unlock_profile;
  struct UnlockOnReturn {
    // A pointer, because the lock is taken after this object exists. Without a refresh the
    // function stays empty and nothing is called.
    ReleaseFunc* f;
    ~UnlockOnReturn() {
      if (*f) (*f)();
    }
  } unlock_on_return{&unlock_profile};
  if (!f.refresh_from.empty()) {
    // Held until return, so reading the old profile, refreshing it and saving the result all
    // happen under one lock.
    Result<ReleaseFunc> lock = LockProfile(ctx, f.refresh_from);
    if (!lock) return Fail(lock.error());
    unlock_profile = *lock;
  }

  // Created before the refresh or the code exchange, so a bad output path is noticed while no
  // refresh token or authorization code has been used up.
  Result<client::PrivateFile> created = client::CreatePrivateFile(ctx, f.out);
  if (!created) return errCannotCreateOutput;
  client::PrivateFile output = std::move(*created);
  // Has to follow the move, because the guard keeps the address of output.
  OutputGuard guard(&output);
  const Clock now = OAuthEnvironmentFrom(ctx).now;

  CredentialFile credential;
  if (!f.refresh_from.empty()) {
    Result<CredentialFile> refreshed = refreshCredential(ctx, f.refresh_from, f.issuer, f.resource,
                                                         f.client_id, DefaultRefreshOperations());
    if (!refreshed) return Fail(refreshed.error());
    credential = std::move(*refreshed);
  } else {
    // Listening comes before the redirect URI is built, because with port 0 the actual port is
    // known just from the bound server.
    Result<std::unique_ptr<LoopbackServer>> listening =
        LoopbackServer::Listen(static_cast<int>(f.port));
    if (!listening) return Fail(listening.error());
    std::unique_ptr<LoopbackServer> server = std::move(*listening);
    Result<authorizationMetadata> md = discover(ctx, f.issuer);
    if (!md) return Fail(md.error());
    const std::string redirect_uri = "http://" + server->Address() + "/callback";
    Result<PKCEParams> pkce = NewPKCE();
    if (!pkce) return Fail(pkce.error());
    // Given to the loopback server and to the paste reader, so a callback by either way can end
    // the one Wait below.
    auto latch = std::make_shared<callbackLatch>();
    // Needs the new state, so it follows NewPKCE, and it precedes the printing of the URL so that
    // the callback finds the server started.
    server->Start(pkce->state, f.issuer, latch);

    Result<std::string> url = authorizationURL(md->AuthorizationEndpoint, f.client_id, redirect_uri,
                                               f.resource, requested_scope, *pkce, f.reauthorize);
    if (!url) return Fail(url.error());
    if (std::optional<ByteReader> input = HasCallbackInput(ctx)) {
      StartPasteReader(*input, latch, pkce->state, f.issuer, server->Address());
    }
    // A browser that does not open is no error: the URL is printed in all three cases, and the
    // user can still finish by hand.
    if (const BrowserOpener* open = ctx.Value(kBrowserKey); open != nullptr && *open) {
      if (Status st = (*open)(ctx, *url); !st) {
        out << "Browser could not be opened automatically. Open this Zelnor authorization URL in "
               "your browser:\n"
            << *url << "\n";
      } else {
        out << "Zelnor requested to open the authorization page in your browser. Backup URL "
               "(only if no page appeared):\n"
            << *url << "\n";
      }
    } else {
      out << "Open this Zelnor authorization URL in your browser:\n" << *url << "\n";
    }
    // Wait blocks next, and an unflushed URL might not be visible to the user during that time.
    out.flush();

    std::optional<callbackResult> result = latch->Wait(ctx);
    if (!result) return errLoginTimedOut;
    if (result->err) return result->err;

    Result<TokenResponse> response = exchangeToken(
        ctx, md->TokenEndpoint,
        CodeExchangeForm(f.client_id, result->code, redirect_uri, pkce->code_verifier, f.resource),
        {});
    // The cause is replaced by a fixed text that carries nothing from the token response.
    if (!response) return errCodeExchangeFailed;
    Result<CredentialFile> checked =
        validateToken(&*response, f.issuer, f.resource, f.client_id, requested_scope, now);
    if (!checked) return Fail(checked.error());
    credential = std::move(*checked);
    server->Close();
  }

  if (Status st = SaveCredential(ctx, output, credential); !st) return Fail(st.error());
  // Returns between the creation of the guard and this line remove the output file; from here on
  // it stays.
  guard.Saved();
  // A managed flow drops just this closing message; the authorization URL above is still written
  // to out.
  if (!IsManagedFlow(ctx)) {
    Time expiry = credential.OAuthFile.Token ? credential.OAuthFile.Token->Expiry : Time();
    out << Sprintf(
        "Saved private credential file: %s; expires %s. MCP still checks the live "
        "Zelnor grant.\n",
        f.out, expiry.UTC().FormatRFC3339());
    out.flush();
  }
  return Ok();
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

const json::Record<CredentialFile>& CredentialFile::JsonRecord() {
  // Built on first use and never deleted, so the reference stays valid even while static objects
  // are destroyed at exit.
  static const auto& record =
      *new auto(json::Record<CredentialFile>("CredentialFile")
                    .Embed(&CredentialFile::OAuthFile)
                    .Field("grant_id", &CredentialFile::GrantID, json::kOmitEmpty)
                    .Field("scope", &CredentialFile::Scope));
  return record;
}

const json::Record<PendingPKCE>& PendingPKCE::JsonRecord() {
  // The state and the code verifier are part of the record because CompleteHeadless has no other
  // source for them. The encoded form therefore has to be kept as private as a credential.
  static const auto& record = *new auto(json::Record<PendingPKCE>("PendingPKCE")
                                            .Field("issuer", &PendingPKCE::Issuer)
                                            .Field("resource", &PendingPKCE::Resource)
                                            .Field("client_id", &PendingPKCE::ClientID)
                                            .Field("redirect_uri", &PendingPKCE::RedirectURI)
                                            .Field("state", &PendingPKCE::State)
                                            .Field("code_verifier", &PendingPKCE::CodeVerifier)
                                            .Field("scope", &PendingPKCE::Scope)
                                            .Field("expires_at", &PendingPKCE::ExpiresAt));
  return record;
}

Result<std::string> EncodeCredentialFile(const CredentialFile& credential) {
  Result<std::string> text = json::Marshal(credential);
  if (!text) return Fail(text.error());
  // The text ends with a newline and contains the access and refresh tokens, so it belongs in a
  // private file and not in a log.
  text->push_back('\n');
  return text;
}

// ---- context options ----------------------------------------------------------------------------

Context WithBrowser(const Context& ctx, BrowserOpener opener) {
  return WithValue(ctx, kBrowserKey, std::move(opener));
}

Context WithCallbackInput(const Context& ctx, ByteReader input) {
  return WithValue(ctx, kCallbackInputKey, std::move(input));
}

std::optional<ByteReader> HasCallbackInput(const Context& ctx) {
  const ByteReader* r = ctx.Value(kCallbackInputKey);
  // A stored but empty reader counts as no input, so a caller that gets a value can use it without
  // testing it again.
  if (r == nullptr || !*r) return std::nullopt;
  return *r;
}

Context WithManagedFlow(const Context& ctx) { return WithValue(ctx, kManagedKey, true); }

bool IsManagedFlow(const Context& ctx) {
  const bool* v = ctx.Value(kManagedKey);
  return v != nullptr && *v;
}

// ---- scopes, PKCE and the authorization URL -----------------------------------------------------

Result<std::vector<std::string>> requestedScopes(std::span<const std::string> names) {
  std::vector<std::string_view> views(names.begin(), names.end());
  std::optional<std::vector<std::string>> set = ParseScopeNames(views);
  if (!set || set->empty() || !ScopeDependenciesHold(*set)) return Fail(errUnsupportedScope);
  // Appended after the checks, which concern capability scopes. The default scopes, sorted by
  // bytes, thus become "project:read resource:download resource:read offline_access" once joined.
  set->emplace_back(kOfflineAccess);
  return std::move(*set);
}

Result<GrantedScopes> grantedScopes(std::string_view scope) {
  GrantedScopes out;
  std::vector<std::string_view> names;
  for (std::string_view piece : Split(scope, " ")) {
    // Taken out before the names are parsed as capability scopes. A second one is refused, as a
    // repeated capability scope would be.
    if (piece == kOfflineAccess) {
      if (out.offline) return Fail(errOAuthResponse);
      out.offline = true;
      continue;
    }
    names.push_back(piece);
  }
  std::optional<std::vector<std::string>> set = ParseScopeNames(names);
  // offline_access alone fails here, because it leaves no capability scope in the set.
  if (!set || set->empty() || !ScopeDependenciesHold(*set)) return Fail(errOAuthResponse);
  out.scopes = std::move(*set);
  return out;
}

Result<PKCEParams> NewPKCE() {
  PKCEParams p;
  // State and verifier are drawn separately because the state travels in the authorization URL,
  // while the verifier must stay out of it: just its hash is shown there.
  Result<std::string> state = RandomToken(32);
  if (!state) return Fail(state.error());
  Result<std::string> verifier = RandomToken(32);
  if (!verifier) return Fail(verifier.error());
  p.state = std::move(*state);
  p.code_verifier = std::move(*verifier);
  // The S256 method hashes the verifier's text as it is sent later. It is read from p because the
  // local result has been moved from.
  p.code_challenge = Base64URLEncode(Sha256(p.code_verifier));
  return p;
}

Result<std::string> authorizationURL(std::string_view endpoint, std::string_view client_id,
                                     std::string_view redirect_uri, std::string_view resource,
                                     std::string_view scope, const PKCEParams& pkce,
                                     bool prompt_consent) {
  Form form{{"client_id", std::string(client_id)}, {"code_challenge", pkce.code_challenge},
            {"code_challenge_method", "S256"},     {"redirect_uri", std::string(redirect_uri)},
            {"resource", std::string(resource)},   {"response_type", "code"},
            {"scope", std::string(scope)},         {"state", pkce.state}};
  if (prompt_consent) form["prompt"] = "consent";
  std::string url(endpoint);
  // An endpoint that already has a query is extended: "/authorize?x=1" gets "&client_id=...",
  // while "/authorize" gets "?client_id=...".
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url += EncodeForm(form);
  // A URL from which no origin can be read is refused before the user is asked to open it.
  if (!http::Origin(url)) return Fail(errCannotCreateAuthURL);
  return url;
}

// ---- token validation ---------------------------------------------------------------------------

Result<CredentialFile> validateToken(const TokenResponse* response, std::string_view issuer,
                                     std::string_view resource, std::string_view client_id,
                                     std::string_view requested_scope, const Clock& now_clock) {
  // Each failed check returns the same errOAuthResponse, so the error does not tell which field
  // was wrong and repeats nothing from the response.
  if (!validateConfiguration(issuer, resource, client_id) || response == nullptr) {
    return Fail(errOAuthResponse);
  }
  const TokenResponse& r = *response;
  // Read by the same parser as the granted scopes, so both sides are in canonical order and have
  // offline_access split off for its own comparison below.
  Result<GrantedScopes> requested = grantedScopes(requested_scope);
  if (!requested) return Fail(errOAuthResponse);
  Result<GrantedScopes> granted = grantedScopes(r.Scope);
  if (!granted) return Fail(errOAuthResponse);
  // Equality means that the grant is a subset of the request. A grant of {A, B} for a request of
  // {A} intersects to {A}, which differs from the grant and is refused; a narrower grant passes.
  if (IntersectScopes(granted->scopes, requested->scopes) != granted->scopes) {
    return Fail(errOAuthResponse);
  }
  if (granted->offline && !requested->offline) return Fail(errOAuthResponse);
  // The response must name the issuer, resource and client it was requested for, so a token meant
  // for another one is not saved under this configuration.
  if (r.Issuer != issuer || r.Resource != resource || r.ClientID != client_id) {
    return Fail(errOAuthResponse);
  }
  if (!validOpaque(r.Subject, 255)) return Fail(errOAuthResponse);
  // The empty tests are needed because ValidOAuthSelection also accepts a pair in which both
  // identifiers are empty.
  if (r.WorkspaceID.empty() || r.GrantID.empty() ||
      !ValidOAuthSelection(r.WorkspaceID, r.GrantID)) {
    return Fail(errOAuthResponse);
  }
  if (!validToken(r.AccessToken)) return Fail(errOAuthResponse);
  if (r.TokenType != "Bearer") return Fail(errOAuthResponse);
  if (!r.RefreshToken.empty() && !validOpaque(r.RefreshToken, kMaxTokenLength)) {
    return Fail(errOAuthResponse);
  }
  // A refresh token is optional unless offline access was granted; then the credential could not
  // be renewed without it.
  if (granted->offline && r.RefreshToken.empty()) return Fail(errOAuthResponse);
  if (r.ExpiresIn < 1 || r.ExpiresIn > kMaxExpiresIn) return Fail(errOAuthResponse);
  // Read once, so the check for a future receive time and the expiry check use the same instant.
  const Time now = now_clock();
  if (r.ReceivedAt.IsZero() || r.ReceivedAt.After(now.Add(kReceivedSkew))) {
    return Fail(errOAuthResponse);
  }
  // Counted from the receive time, not from now: received at 12:00:00 with ExpiresIn 3600 gives
  // 13:00:00, and at exactly 13:00:00 the token is already refused.
  const Time expiry = r.ReceivedAt.Add(std::chrono::seconds(r.ExpiresIn));
  if (!now.Before(expiry)) return Fail(errOAuthResponse);

  CredentialFile cred;
  cred.OAuthFile.WorkspaceID = r.WorkspaceID;
  cred.OAuthFile.Issuer = std::string(issuer);
  cred.OAuthFile.Resource = std::string(resource);
  cred.OAuthFile.ClientID = std::string(client_id);
  cred.OAuthFile.Subject = r.Subject;
  client::OAuthToken token;
  token.AccessToken = r.AccessToken;
  token.TokenType = r.TokenType;
  token.RefreshToken = r.RefreshToken;
  // Changes the time zone, not the instant; RunCommand converts it back to UTC for its message.
  token.Expiry = expiry.Local();
  cred.OAuthFile.Token = std::move(token);
  cred.GrantID = r.GrantID;
  // Stores the scope text as the issuer sent it, offline_access included, and not the parsed set.
  cred.Scope = r.Scope;
  return cred;
}

// ---- commands -----------------------------------------------------------------------------------

Status Run(const Context& ctx, std::span<const std::string> args, std::ostream& out) {
  // Also performs a refresh when the arguments contain --refresh-from.
  return RunCommand(ctx, args, out, false);
}

Status Refresh(const Context& ctx, std::span<const std::string> args, std::ostream& out) {
  return RunCommand(ctx, args, out, true);
}

// Does the work up to the authorization URL and returns with it what the second step needs.
// Nothing listens on the redirect address, so the callback URL has to be handed to
// CompleteHeadless by the caller.
Result<HeadlessStart> StartHeadless(const Context& parent, std::string_view issuer,
                                    std::string_view resource, std::string_view client_id,
                                    std::span<const std::string> scope_names) {
  if (!validateConfiguration(issuer, resource, client_id)) {
    return Fail(errInvalidIssuerOrResource);
  }
  Result<std::vector<std::string>> requested = requestedScopes(scope_names);
  if (!requested) return Fail(requested.error());
  auto [ctx, cancel] = WithTimeout(parent, kHeadlessLimit);
  struct CancelOnReturn {
    CancelFunc c;
    ~CancelOnReturn() { c(); }
  } cancel_on_return{cancel};

  Result<std::string> address = FreeLoopbackAddress();
  if (!address) return Fail(address.error());
  Result<authorizationMetadata> md = discover(ctx, issuer);
  if (!md) return Fail(md.error());
  const std::string redirect_uri = "http://" + *address + "/callback";
  Result<PKCEParams> pkce = NewPKCE();
  if (!pkce) return Fail(pkce.error());
  const std::string scope = JoinScopes(*requested);
  // Consent is always prompted for here, while RunCommand asks for it only with --reauthorize.
  Result<std::string> url = authorizationURL(md->AuthorizationEndpoint, client_id, redirect_uri,
                                             resource, scope, *pkce, true);
  if (!url) return Fail(url.error());

  HeadlessStart out;
  out.pending.Issuer = std::string(issuer);
  out.pending.Resource = std::string(resource);
  out.pending.ClientID = std::string(client_id);
  out.pending.RedirectURI = redirect_uri;
  out.pending.State = pkce->state;
  out.pending.CodeVerifier = pkce->code_verifier;
  out.pending.Scope = scope;
  // Created at 12:00:00, the record is good until just before 12:10:00, by the clock of the
  // environment in the Context.
  out.pending.ExpiresAt = OAuthEnvironmentFrom(ctx).now().UTC().Add(kPendingLifetime);
  out.authorization_url = std::move(*url);
  return out;
}

// Checks the configuration, the expiry, the pending values and the callback URL before the first
// request, so a stale or altered record costs no network traffic. The record may have been stored
// between the two calls, so its fields are checked again here.
Result<CredentialFile> CompleteHeadless(const Context& parent, const PendingPKCE& pending,
                                        std::string_view callback_url) {
  if (!validateConfiguration(pending.Issuer, pending.Resource, pending.ClientID)) {
    return Fail(errInvalidIssuerOrResource);
  }
  const Clock now = OAuthEnvironmentFrom(parent).now;
  // A record without an expiry time counts as expired, and so does one whose time is exactly now.
  if (pending.ExpiresAt.IsZero() || !now().Before(pending.ExpiresAt)) {
    return Fail(errPendingExpired);
  }
  if (!validOpaque(pending.State, 512) || !validOpaque(pending.CodeVerifier, 512) ||
      pending.Scope.empty()) {
    return Fail(errInvalidPendingState);
  }
  // The host and port found here are passed on as the ones the callback URL is expected to have.
  std::optional<std::string> host = PendingRedirectHost(pending.RedirectURI);
  if (!host) return Fail(errInvalidPendingRedirect);
  Result<std::string> code = parseCallbackURL(callback_url, pending.State, pending.Issuer, *host);
  if (!code) return Fail(code.error());

  auto [ctx, cancel] = WithTimeout(parent, kHeadlessLimit);
  struct CancelOnReturn {
    CancelFunc c;
    ~CancelOnReturn() { c(); }
  } cancel_on_return{cancel};
  // Discovery is repeated because the pending record does not hold the token endpoint.
  Result<authorizationMetadata> md = discover(ctx, pending.Issuer);
  if (!md) return Fail(md.error());
  Result<TokenResponse> response =
      exchangeToken(ctx, md->TokenEndpoint,
                    CodeExchangeForm(pending.ClientID, *code, pending.RedirectURI,
                                     pending.CodeVerifier, pending.Resource),
                    {});
  if (!response) return Fail(errCodeExchangeFailed);
  // The pending scope is the limit, so the credential cannot carry more than StartHeadless asked
  // for.
  return validateToken(&*response, pending.Issuer, pending.Resource, pending.ClientID,
                       pending.Scope, now);
}

}  // namespace zelnor::capabilitymcp::login
