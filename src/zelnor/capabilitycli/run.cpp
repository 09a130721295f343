/*
 * Turns a command line into one command's exit code. RunWith rejects words that are not UTF-8,
 * lets the offline skill answer first, fills a connection record from the environment and the root
 * flags, and picks a handler by the first one or two words. Sign-in, update and host commands go
 * to functions held in Services, where an empty slot is answered as not available. The rest reach
 * runLeaf, which parses again, settles deadline and credential, opens a session, makes one call
 * and prints the outcome. These steps share and change one connection record, so their order
 * matters.
 */
#include "zelnor/capabilitycli/run.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/json/value.h"
#include "zelnor/base/strconv.h"
#include "zelnor/capabilitycli/commands.h"
#include "zelnor/capabilitycli/commands_internal.h"
#include "zelnor/capabilitycli/managed_auth.h"
#include "zelnor/capabilitycli/managed_auth_internal.h"
#include "zelnor/capabilitycli/run_internal.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {

namespace {

constexpr std::string_view kClientName = "zelnor-cli";
constexpr std::string_view kDirectModeMessage =
    "Direct mode requires both --url and --token-file (or their environment variables); do not "
    "combine with --profile";
constexpr std::string_view kCredentialUnavailableMessage =
    "Use a private valid credential file for this endpoint; refresh expired OAuth credentials";
constexpr std::string_view kAuthUpgradeMessage =
    "Manual consent commands are retired. Upgrade and use zelnor auth login; use --reauthorize to "
    "choose workspace and permissions again";
constexpr std::string_view kAuthFailedMessage =
    "Login/refresh failed; verify issuer, client, callback, resource and private file; token "
    "responses are not logged";

int invalidArguments(const Writer& errOut) {
  return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kInvalidArgumentsMessage);
}

// The usage text on out: 0, or 6 without an error object when it cannot be written.
int printUsage(const Writer& out) {
  // An out that holds no function counts as a failed write.
  if (!out || !out(UsageText())) return kExitOutput;
  return kExitOK;
}

// The words of head end up in front of rest: {"--upgrade"} and {"x"} give {"--upgrade", "x"}. head
// is taken by value, so the caller's vector is changed only if it was moved in.
std::vector<std::string> Prepend(std::vector<std::string> head, std::span<const std::string> rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// Recognises the timeout flag with one or two dashes, alone or with a value attached:
// "-timeout=30s" matches, while "--timeouts" does not, because the byte after the name must be
// "=". The size test comes first and keeps that index in range.
bool isTimeoutWord(std::string_view w) {
  for (std::string_view name : {"--timeout", "-timeout"}) {
    if (w == name) return true;
    if (w.size() > name.size() && w.substr(0, name.size()) == name && w[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

// Reads the status from the error's diagnostics and not from its text, so it depends on the
// connect step having recorded one; an error without diagnostics is not taken for a 401.
bool IsHandshakeUnauthorized(const Error& err) {
  auto [diag, ok] = capabilitymcp::client::ErrorDiagnostics(err);
  return ok && diag.HTTPStatus == 401;
}

// The explicit-file sign-in: `auth login-diagnostic` and `auth refresh` with a file flag.
int explicitFileSignIn(const Services& sv, const Context& parent, std::string_view name,
                       std::span<const std::string> rest, const connection& conn, const Writer& out,
                       const Writer& errOut, const Getenv& getenv) {
  // Help is recognised here only as the sole word; next to other words it is passed on to the
  // sign-in handler with them.
  if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h")) {
    (void)printUsage(out);
    return kExitOK;
  }
  if (!conn.injectedKey.empty()) return hostManagedAuthFailure(errOut);
  if (!sv.signIn.signInRun) return NotAvailable(errOut, "Explicit-file sign-in");
  std::vector<std::string> args;
  // The issuer from the environment goes ahead of the user's words, so an --issuer typed on the
  // command line comes later in args.
  if (std::string issuer = getenv("ZELNOR_OAUTH_ISSUER"); !issuer.empty()) {
    args = {"--issuer", issuer};
  }
  args = Prepend(std::move(args), rest);
  // The last argument is true for auth.refresh and false for auth.login-diagnostic, the two names
  // RunWith sends here.
  Status st = sv.signIn.signInRun(parent, args, errOut, name == "auth.refresh");
  // The handler's own error is not printed; the user sees only the fixed message.
  if (!st) return WriteError(errOut, kExitCredential, "AUTH_FAILED", kAuthFailedMessage);
  std::map<std::string, bool> saved = {{"credential_saved", true}};
  return Write(out, errOut, saved);
}

// One leaf command: its own flags and checks, the deadline, the credential, one MCP session with
// one call, and the printed outcome.
int runLeaf(const Services& sv, const Context& parent, std::span<const std::string> all_args,
            const std::string& name, std::span<const std::string> rest, connection& conn,
            const Writer& out, const Writer& errOut, const Getenv& getenv) {
  const Environments& environments = sv.environments;
  const Credentials& credentials = sv.credentials;
  // Null means that the name is no leaf command. RunWith sends every name it does not handle
  // itself to this function, so a mistyped command ends here as a usage error.
  std::unique_ptr<LeafCommand> cmd = newLeafCommand(name);
  if (!cmd) return invalidArguments(errOut);

  // Leaf parse: the connection flags again (so they may follow the command words) and the
  // command's own flags.
  auto leaf = Flags(name);
  conn.flags(*leaf);
  cmd->defineFlags(*leaf);
  Status parsed = leaf->Parse(rest);
  // Leaf help ends with 0 even when the usage text cannot be written, whereas root help in RunWith
  // returns printUsage's own code.
  if (!parsed && parsed.error().Is(ErrHelp)) {
    (void)printUsage(out);
    return kExitOK;
  }
  // Leaf commands take no positional words, so anything left over is an error. The timeout range
  // is checked only now because the flag may stand before or after the command words.
  if (!parsed || !leaf->Args().empty() || conn.timeout < kMinTimeout ||
      conn.timeout > kMaxTimeout) {
    return invalidArguments(errOut);
  }
  // RunWith has already made this check, but the leaf parse may have changed the selection since,
  // so it is repeated before the record is used.
  if (Status st = environments.validateCompiledSelection(conn); !st) {
    return environments.failConfiguration(errOut, st.error());
  }
  CommandEnv env{sv.transfers, conn, out, errOut};
  // The command can end itself here with its own exit code, before a credential is read or a
  // connection opened.
  if (std::optional<int> code = cmd->check(env)) return *code;

  // Deadline: uploads get 300 s unless a timeout was given explicitly.
  Duration timeout = conn.timeout;
  // The value alone cannot tell the default from the same timeout typed by the user, so the words
  // are searched for the flag. That takes all_args and not rest, since the flag may stand before
  // the command words.
  if ((name == "resource.upload" || name == "asset.upload") && timeout == kDefaultTimeout) {
    bool explicit_timeout = false;
    for (const std::string& w : all_args) explicit_timeout = explicit_timeout || isTimeoutWord(w);
    if (!explicit_timeout) timeout = kUploadTimeout;
  }
  // One budget covers all that takes ctx below: preparing the profile, reading the token, both
  // connection attempts and the call. A slow first connect therefore leaves less time for the
  // retry.
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  // Many returns follow; the destructor releases the deadline on each of them.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // Credential mode.
  bool managed = false;
  // The modes are tried in order: an injected key wins, then neither URL nor file means a managed
  // profile, and otherwise direct mode needs both URL and file and no profile. A URL without a
  // file, for example, is a usage error.
  if (!conn.injectedKey.empty()) {
    if (!environments.configureInjectedCredential) {
      return NotAvailable(errOut, "Host-injected credentials");
    }
    if (Status st = environments.configureInjectedCredential(conn, getenv); !st) {
      return environments.failConfiguration(errOut, st.error());
    }
  } else if (conn.url.empty() && conn.file.empty()) {
    managed = true;
    if (!environments.configureEnvironment || !credentials.prepareProfileWithRejectedToken) {
      return NotAvailable(errOut, "Managed profile mode");
    }
    if (Status st = environments.configureEnvironment(conn, getenv); !st) {
      return environments.failConfiguration(errOut, st.error());
    }
    // false and "" stand for no forced refresh and no rejected token; the retry after a 401 passes
    // true and the refused token instead.
    if (Status st = credentials.prepareProfileWithRejectedToken(ctx, conn, false, ""); !st) {
      return WriteError(errOut, kExitCredential, "AUTH_REQUIRED", st.error().Text());
    }
  } else if (conn.url.empty() || conn.file.empty() || !conn.profile.empty()) {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kDirectModeMessage);
  }

  // Token of direct mode.
  if (conn.accessToken.empty()) {
    Result<std::string> token = credentials.readAccessToken
                                    ? credentials.readAccessToken(ctx, conn.file, conn.url)
                                    : Result<std::string>(Fail(Error::New("no token reader")));
    // A missing reader and a failed read give the same fixed message; the underlying error is not
    // shown.
    if (!token) {
      return WriteError(errOut, kExitCredential, "CREDENTIAL_UNAVAILABLE",
                        kCredentialUnavailableMessage);
    }
    conn.accessToken = *token;
  }

  // Errors of the connection and of the call pass through here before they are written, together
  // with the token in use. Without a redactor they are handed on unchanged.
  auto redact = [&](const Error& err, std::string_view token) {
    return credentials.redactInjectedError ? credentials.redactInjectedError(err, token) : err;
  };

  // Connect, with one forced refresh after an HTTP 401 in managed mode.
  if (!sv.connect) return NotAvailable(errOut, "The MCP session");
  SessionOptions options{conn.workspace, conn.backendID, std::string(kClientName),
                         environments.buildVersion()};
  // A copy, because the refresh below may replace conn.accessToken while redaction still needs the
  // token that was actually sent.
  std::string used_token = conn.accessToken;
  Result<std::unique_ptr<Session>> session = sv.connect(ctx, conn.url, used_token, options);
  // Only a 401 in managed mode, with ctx not yet done, leads to a retry. It happens once: a second
  // 401 is reported like other connection errors.
  if (!session && managed && IsHandshakeUnauthorized(session.error()) && !ctx.Done()) {
    std::string rejected = used_token;
    // Reconnecting makes sense only with a new token, so an empty or unchanged one is not sent. In
    // that case, or when the refresh fails, session still holds the first error and that is what
    // gets reported. The function slot needs no test here, since managed mode checked it above.
    if (credentials.prepareProfileWithRejectedToken(ctx, conn, true, rejected).ok() &&
        !conn.accessToken.empty() && conn.accessToken != rejected) {
      used_token = conn.accessToken;
      // The refresh was given conn and may have changed it, so workspace and backend are read
      // again instead of reusing the first options.
      options = SessionOptions{conn.workspace, conn.backendID, std::string(kClientName),
                               environments.buildVersion()};
      session = sv.connect(ctx, conn.url, used_token, options);
    }
  }
  if (!session) return WriteConnectError(errOut, redact(session.error(), used_token));
  // A connect function may report success and still return a null pointer; this catches it before
  // the dereference below.
  if (!*session) return WriteConnectError(errOut, Error::New("no session"));

  // The call, the outcome, then the session is closed.
  Session& s = **session;
  Result<Document> outcome = cmd->execute(ctx, s, env);
  int code;
  if (!outcome) {
    Error err = redact(outcome.error(), used_token);
    // The upload hook is offered the error first; when there is no hook or it returns no code,
    // WriteToolError handles the error under the command's name.
    std::optional<int> upload_code;
    if (sv.transfers.writeUploadError) upload_code = sv.transfers.writeUploadError(errOut, err);
    code = upload_code ? *upload_code : WriteToolError(errOut, name, err);
  } else {
    code = WriteEncoded(out, errOut, *outcome);
  }
  (void)s.Close();
  // The code was settled before the session closed, so a failed close does not change the exit
  // code.
  return code;
}

}  // namespace

// Tells whether auth.refresh carries a flag of the explicit-file form, which sends it to
// explicitFileSignIn instead of the managed handler. One or two dashes count, with the value
// attached or not: "-out=x" matches, "--output" does not.
bool advancedRefresh(std::span<const std::string> rest) {
  for (const std::string& w : rest) {
    for (std::string_view name : {"refresh-from", "out", "issuer", "resource", "client-id"}) {
      for (std::string_view dashes : {"--", "-"}) {
        std::string flag = std::string(dashes) + std::string(name);
        // rfind with position 0 can match only at the start of the word, so this is a prefix test.
        if (w == flag || w.rfind(flag + "=", 0) == 0) return true;
      }
    }
  }
  return false;
}

int RunWith(const Services& sv, const Context& parent, std::span<const std::string> args,
            const Writer& out, const Writer& errOut, const Getenv& getenv) {
  // Requests carry their values as JSON text, where bytes that are not UTF-8 would arrive changed
  // (a prompt, a title or an ID the user did not write): such a word ends the command before any
  // of them runs. Paths are held to the same rule, since results print them as JSON text too.
  for (const std::string& word : args) {
    if (!ValidUTF8(word)) return invalidArguments(errOut);
  }
  // The offline guidance runs before anything else and consults nothing else.
  if (sv.offlineSkillCommand) {
    // The hook is offered every command line; unless it reports the words as handled, normal
    // processing goes on.
    SkillOutcome skill = sv.offlineSkillCommand(args, out, errOut, getenv);
    if (skill.handled) return skill.code;
  } else {
    // Without the hook the words are still parsed, into a record that is thrown away, so that
    // "skill" is found even behind root flags. A parse error is ignored here, because the root
    // parse below meets the same words and reports it.
    connection throwaway;
    auto probe = Flags("zelnor");
    throwaway.flags(*probe);
    if (probe->Parse(args).ok() && !probe->Args().empty() && probe->Args()[0] == "skill") {
      return NotAvailable(errOut, "The offline guidance skill");
    }
  }

  // The connection record from the environment, then the root flags.
  const Environments& environments = sv.environments;
  connection conn = InitialConnection(getenv, environments.defaultEnvironment());
  auto root = Flags("zelnor");
  conn.flags(*root);
  Status parsed = root->Parse(args);
  if (!parsed) {
    if (parsed.error().Is(ErrHelp)) return printUsage(out);
    return invalidArguments(errOut);
  }
  std::vector<std::string> words = root->Args();
  if (words.empty() || words[0] == "help" || words[0] == "help-all") return printUsage(out);

  // The selection must agree with the environment compiled into the build.
  if (Status st = environments.validateCompiledSelection(conn); !st) {
    return environments.failConfiguration(errOut, st.error());
  }

  // Commands named by their first word; every other command is named by its first two words.
  const std::string& first = words[0];
  // tail and rest are views into words, so words must stay unchanged and alive until the chosen
  // handler returns.
  std::span<const std::string> tail(words.data() + 1, words.size() - 1);
  std::string name;
  std::span<const std::string> rest;
  if (first == "version") {
    if (!tail.empty()) return invalidArguments(errOut);
    if (!environments.versionInformation) return NotAvailable(errOut, "The version record");
    return Write(out, errOut, environments.versionInformation(conn));
  } else if (first == "doctor") {
    if (!sv.host.doctorCommand) return NotAvailable(errOut, "The doctor command");
    return sv.host.doctorCommand(parent, tail, out, errOut, conn, getenv);
  } else if (first == "update-check" || first == "update") {
    if (!sv.host.updateCheckCommand) return NotAvailable(errOut, "The update command");
    std::vector<std::string> a(tail.begin(), tail.end());
    // "update" is the update check with a flag put in front: "update x" reaches the handler as
    // {"--upgrade", "x"}.
    if (first == "update") a = Prepend({"--upgrade"}, tail);
    return sv.host.updateCheckCommand(parent, a, out, errOut, conn, getenv);
  } else if (first == "smoke") {
    name = "smoke";
    rest = tail;
  } else {
    if (tail.empty()) return invalidArguments(errOut);
    // "auth login" becomes "auth.login", the dotted form that the comparisons below and
    // newLeafCommand work with. A single unknown word is refused just above, as it has no second
    // part.
    name = first + "." + tail[0];
    rest = tail.subspan(1);
  }

  // Sign-in and assistant-host commands go to their own handlers; the others are leaf commands.
  if (name == "auth.authorize" || name == "auth.authorization-status") {
    return WriteError(errOut, kExitCredential, "AUTH_UPGRADE_REQUIRED", kAuthUpgradeMessage);
  }
  // The name is a parameter because the plugin variants run the ordinary commands:
  // auth.plugin-login is passed as auth.login with pluginProfile set. conn is captured by
  // reference, so a flag set just before the call is seen by the handler.
  auto managedAuth = [&](std::string_view as) {
    if (!sv.signIn.managedAuthCommand) return NotAvailable(errOut, "Managed sign-in");
    return sv.signIn.managedAuthCommand(environments, sv.connect, parent, as, rest, out, errOut,
                                        conn, getenv);
  };
  if (name == "auth.login" || name == "auth.status" || name == "auth.logout") {
    return managedAuth(name);
  }
  if (name == "auth.refresh") {
    // "auth refresh --out f" takes the explicit-file path, while a plain "auth refresh" renews the
    // managed sign-in.
    if (advancedRefresh(rest)) {
      return explicitFileSignIn(sv, parent, name, rest, conn, out, errOut, getenv);
    }
    return managedAuth(name);
  }
  if (name == "auth.plugin-login") {
    conn.pluginProfile = true;
    return managedAuth("auth.login");
  }
  if (name == "auth.plugin-status" || name == "auth.plugin-logout") {
    // Tested before the handler slot, so an injected key is reported as host-managed even when
    // managed sign-in is not available.
    if (!conn.injectedKey.empty()) return hostManagedAuthFailure(errOut);
    conn.pluginProfile = true;
    return managedAuth(name == "auth.plugin-status" ? "auth.status" : "auth.logout");
  }
  if (name == "plugin.retire-legacy") {
    if (!sv.host.retireLegacyPluginCommand) {
      return NotAvailable(errOut, "Retiring legacy plugins");
    }
    return sv.host.retireLegacyPluginCommand(parent, rest, out, errOut, getenv);
  }
  if (name == "plugin.update-check" || name == "plugin.update") {
    if (!sv.host.updateCheckCommand) return NotAvailable(errOut, "The update command");
    std::vector<std::string> a(rest.begin(), rest.end());
    if (name == "plugin.update") a = Prepend({"--upgrade"}, rest);
    return sv.host.updateCheckCommand(parent, a, out, errOut, conn, getenv);
  }
  if (name == "mcp.serve") {
    conn.pluginProfile = true;
    if (!sv.host.pluginMCPCommandWithEnv) return NotAvailable(errOut, "The MCP bridge");
    // The bridge receives errOut but not out, so of the two writers it can use only the one for
    // errors.
    return sv.host.pluginMCPCommandWithEnv(parent, rest, errOut, conn, getenv);
  }
  if (name == "auth.login-diagnostic") {
    return explicitFileSignIn(sv, parent, name, rest, conn, out, errOut, getenv);
  }
  return runLeaf(sv, parent, args, name, rest, conn, out, errOut, getenv);
}

int Run(const Context& parent, std::span<const std::string> args, const Writer& out,
        const Writer& errOut, const Getenv& getenv) {
  // The dependencies enter through this one argument, so RunWith can be driven with another set of
  // Services and the same words.
  return RunWith(DefaultServices(), parent, args, out, errOut, getenv);
}

}  // namespace zelnor::capabilitycli
