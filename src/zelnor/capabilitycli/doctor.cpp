/*
 * Gathers findings in two parallel collections, a map of report sections and an ordered list of
 * checks, and turns them into one JSON report. Each inspection returns its section together with
 * its check, so the detail and the verdict come from the same readings. Configuration has to come
 * first, because the profile inspections, the update check and the metadata probe all read the
 * connection it fills in. The health flag is worked out last from the finished list. Argument and
 * configuration errors return before that, without a report.
 */
#include "zelnor/capabilitycli/doctor.h"

#include <map>
#include <optional>
#include <vector>

#include "zelnor/base/flags.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/url.h"
#include "zelnor/capabilitycli/core/injected_credentials.h"
#include "zelnor/capabilitycli/core/legacy_plugin.h"
#include "zelnor/capabilitycli/core/managed_profile.h"
#include "zelnor/capabilitycli/doctor_internal.h"
#include "zelnor/capabilitycli/run.h"
#include "zelnor/capabilitycli/update/update_check.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/client/private_files.h"
#include "zelnor/capabilitymcp/login/profile_locks.h"

namespace zelnor::capabilitycli {

namespace client = capabilitymcp::client;
namespace login = capabilitymcp::login;
using json::Value;

namespace {

using Members = std::map<std::string, Value>;

Value StringValue(std::string_view s) { return Value::String(std::string(s)); }

// A record that cannot be converted becomes JSON null instead of an error, so one bad section does
// not cost the user the rest of the report.
template <class R>
Value recordValue(const R& r) {
  Result<Value> v = json::ToValue(r);
  return v ? *v : Value::Null();
}

// The caller moves report into its own section and appends check to the list, which fixes the
// order in which checks are printed.
struct Inspection {
  Value report;
  doctorCheck check;
};

// The report and check of one credential profile.
Inspection inspectProfile(const Context& ctx, const std::string& path, const connection& cfg,
                          const std::string& check_name) {
  // authenticated starts false and turns true only after a token has been read, so the early
  // returns below need not set it.
  Members m = {{"environment", StringValue(cfg.environment)},
               {"profile", StringValue(path)},
               {"authenticated", Value::Bool(false)}};
  // Looked up before the directory is vetted, so that even the unsafe_directory report says
  // whether a journal exists. A failed lookup counts as no journal.
  Result<bool> journal = PathExists(path + std::string(kRefreshStateSuffix));
  m["refresh_journal_present"] = Value::Bool(journal && *journal);

  // This must pass before the locks and the credential inside the directory are looked at. It is
  // the only result of this function that is a "fail", and so the only one that makes the whole
  // report unhealthy.
  if (!client::EnsurePrivateDirectory(ctx, ProfileDirectory(path))) {
    m["status"] = StringValue("unsafe_directory");
    return {SortedObject(std::move(m)),
            {check_name, "fail", "Profile directory is unsafe or a symlink"}};
  }
  // Recorded ahead of the existence test, so the reports of absent and unreadable profiles carry
  // the lock fields too.
  login::ProfileLockReport locks = login::InspectProfileLocks(ctx, path);
  m["profile_locked"] = Value::Bool(locks.busy);
  m["stale_legacy_lock"] = Value::Bool(locks.staleLegacy);
  const bool journal_present = journal && *journal;

  // Only a definite "absent" is handled here. If the lookup itself fails, control goes on to the
  // read below, which reports invalid_profile when it cannot deliver a token.
  Result<bool> exists = PathExists(path);
  if (exists && !*exists) {
    std::string status, summary;
    // A held lock outranks the journal. With both present the status is "locked", while
    // refresh_journal_present still shows the journal.
    if (locks.busy) {
      status = "locked";
      summary = "Profile lock is currently held by another active operation";
    } else if (journal_present) {
      status = "refresh_recovery_pending";
      summary = "Profile is absent but refresh recovery journal exists";
    } else {
      status = "unauthenticated";
      summary = "No local credential saved";
    }
    m["status"] = StringValue(status);
    return {SortedObject(std::move(m)), {check_name, "warn", summary}};
  }

  // A credential without a token is treated like a failed read; the dereferences of file.Token
  // below depend on that test.
  Result<login::CredentialFile> credential = ReadProfileCredential(ctx, path, cfg.selected);
  if (!credential || !credential->OAuthFile.Token) {
    m["status"] = StringValue("invalid_profile");
    return {SortedObject(std::move(m)),
            {check_name, "warn",
             "Saved credential does not match current environment or cannot be read"}};
  }
  const client::OAuthFile& file = credential->OAuthFile;
  // One clock reading serves both comparisons, so expired and renewal_due cannot disagree about
  // the present moment. It comes from the context, so whoever supplies the context can set the
  // time.
  const Time now = ProfileClockFrom(ctx)();
  const Time expiry = file.Token->Expiry;
  // An expiry equal to now already counts as expired.
  const bool expired = !expiry.After(now);
  // This says that a token is stored, not that it is still current: it is true for an expired
  // token as well.
  m["authenticated"] = Value::Bool(true);
  m["expired"] = Value::Bool(expired);
  // The same test moved forward by the renewal window. At 12:00, a token expiring at 12:03 is not
  // expired, but with a window of five minutes it would be due.
  m["renewal_due"] = Value::Bool(!expiry.After(now.Add(kRenewalWindow)));
  m["expires_at"] = StringValue(expiry.UTC().FormatRFC3339());
  m["workspace_id"] = StringValue(file.WorkspaceID);
  m["issuer"] = StringValue(file.Issuer);
  m["mcp_url"] = StringValue(file.Resource);

  doctorCheck check{check_name, "pass", ""};
  std::string status;
  // The first match wins, so a lock or a journal hides expiry from the status; the expired and
  // renewal_due members still show it.
  if (locks.busy) {
    status = "locked";
    check = {check_name, "warn",
             "Profile lock is currently held by an active login or refresh operation"};
  } else if (locks.staleLegacy) {
    status = "stale_lock_recoverable";
    check = {check_name, "warn",
             "Stale pre-upgrade lock directory detected; it will be retired automatically on next "
             "operation"};
  } else if (journal_present) {
    status = "refresh_recovery_pending";
    check = {check_name, "warn",
             "Refresh recovery journal is present; next call will probe recovery or prompt login "
             "if rejected"};
  } else if (!expired) {
    status = "ok";
    check.Summary = "Authenticated and valid";
  } else {
    // Only the summary changes. The check stays "pass", so an expired token alone raises no
    // warning.
    status = "expired";
    check.Summary = "Access token is expired and will auto-renew on next call";
  }
  m["status"] = StringValue(status);
  return {SortedObject(std::move(m)), check};
}

// The Codex report and the codex_plugin_legacy check.
Inspection inspectCodex(const Context& ctx, const std::string& home_flag,
                        const std::string& bin_flag, const Getenv& getenv) {
  const std::string name = "codex_plugin_legacy";
  // Having no Codex home is a pass, since nothing can then conflict. No outcome of this function
  // is a "fail", so Codex findings never make the report unhealthy.
  Result<std::string> home = ResolveCodexHome(home_flag, getenv);
  if (!home) {
    return {SortedObject({{"status", StringValue("unavailable")}}),
            {name, "pass", "Codex home not configured"}};
  }
  Result<std::vector<pluginInstall>> installs = DiscoverPluginInstalls(*home);
  if (!installs) {
    return {
        SortedObject({{"codex_home", StringValue(*home)}, {"status", StringValue("unreadable")}}),
        {name, "warn", "Cannot inspect Codex plugin directory"}};
  }
  bool legacy = false;
  // A single install marked "retire" is enough to set the flag.
  for (const pluginInstall& p : *installs) legacy = legacy || p.Action == "retire";
  Members m = {{"codex_home", StringValue(*home)},
               {"installs", InstallsValue(*installs)},
               {"legacy_found", Value::Bool(legacy)},
               {"native_bridge_min_version", StringValue(kNativeBridgeMinVersion)}};
  // A missing CLI does not end the inspection: queried stays false, and zelnor_server is described
  // either way.
  Result<std::string> codex = ResolveCodexBin(bin_flag, getenv);
  codexServer server;
  bool queried = false;
  if (!codex) {
    m["codex_cli"] = StringValue("unavailable");
  } else {
    m["codex_cli"] = StringValue(*codex);
    // A query that fails also leaves queried false, so it differs from a missing CLI only in the
    // path shown under codex_cli.
    if (Result<codexServer> found = ConfiguredZelnorServer(ctx, *codex, *home); found) {
      server = *found;
      queried = true;
    }
  }
  // Filled in by DescribeZelnorServer through the pointer, so the check can be decided only after
  // that call.
  bool shadows = false;
  m["zelnor_server"] = DescribeZelnorServer(queried, server, *installs, &shadows);
  doctorCheck check{name, "pass", "No legacy Codex plugin conflicts detected"};
  if (legacy || shadows) {
    check = {name, "warn",
             "Legacy Codex remote MCP install or shadowing config detected; run `zelnor plugin "
             "retire-legacy`"};
  }
  return {SortedObject(std::move(m)), check};
}

// answered: some remote check has announced a release (the state keeps its latest version and
// when the check ran). Before that, "up to date" would report a check that never happened.
doctorCheck updateCheck(const UpdateNotice& n, bool answered) {
  const std::string name = "plugin_update";
  // The summary names the new version, so an available update without one falls through to the
  // cases below.
  if (n.UpdateAvailable && !n.LatestVersion.empty()) {
    return {name, "warn",
            "Newer Zelnor Plugin/CLI release available: " + n.CurrentVersion + " -> " +
                n.LatestVersion + " (" + n.UpgradeGuideURL + ")"};
  }
  if (n.Status == kUpdateStatusSnoozed)
    return {name, "pass", "Update snoozed until " + n.SnoozedUntil};
  if (n.Status == kUpdateStatusDisabled) return {name, "pass", "Update checks disabled"};
  // Tested after snoozed and disabled, because those states explain themselves even when no check
  // has ever completed.
  if (!answered) return {name, "warn", "no update check has completed yet"};
  return {name, "pass", "Zelnor CLI/Plugin is up to date"};
}

// The protected-resource metadata document as the probe reads it.
struct resourceMetadata {
  std::string Resource;
  // Optional keeps a missing list apart from an empty one: the report shows null for the first and
  // [] for the second.
  std::optional<std::vector<std::string>> ScopesSupported;

  static const json::Record<resourceMetadata>& JsonRecord() {
    // Built on first use and never destroyed, so it stays valid even for code that runs during
    // program exit.
    static const auto& r =
        *new auto(json::Record<resourceMetadata>("resourceMetadata")
                      .Field("resource", &resourceMetadata::Resource)
                      .Field("scopes_supported", &resourceMetadata::ScopesSupported));
    return r;
  }
};

// Returned by the data callback to end the transfer early. The probe then goes by the status
// already received, not by this error.
const Error& errProbeBodyRead() {
  static const Error& e = *new Error(Error::New("metadata body read"));
  return e;
}

// Leaves the member out when there is nothing to show, so an empty diagnostics object is not
// printed.
void addDiagnostics(Members& m, const client::Diagnostics& d) {
  Value v = recordValue(d);
  if (v.size() > 0) m["diagnostics"] = std::move(v);
}

}  // namespace

// These names are the keys of every entry in the report's checks array, so renaming one changes
// the output format.
const json::Record<doctorCheck>& doctorCheck::JsonRecord() {
  static const auto& r = *new auto(json::Record<doctorCheck>("doctorCheck")
                                       .Field("name", &doctorCheck::Name)
                                       .Field("status", &doctorCheck::Status)
                                       .Field("summary", &doctorCheck::Summary));
  return r;
}

// Sorts the outcome into four groups: invalid input (fail), no answer (warn), an answer other than
// 200 (warn) and 200 (pass). A service that is down therefore leaves the report healthy.
MetadataProbe probeProtectedResourceMetadata(const Context& ctx, std::string_view mcp_url,
                                             std::string_view backend_id) {
  const std::string name = "upstream_metadata";
  std::optional<URLParts> u = SplitURL(mcp_url);
  // The scheme is compared in lower case, so "HTTPS" is accepted. Plain http is refused before a
  // request is built, even for a loopback host.
  if (!u || ToLower(u->scheme) != "https" || u->host.empty()) {
    return {SortedObject({{"reachable", Value::Bool(false)}}), {name, "fail", "Invalid MCP URL"}};
  }
  // The well-known segment goes between the host and the path: the path /a/mcp becomes
  // /.well-known/oauth-protected-resource/a/mcp on the same host and port.
  const std::string metadata_url =
      "https://" + u->HostPort() + "/.well-known/oauth-protected-resource" + u->path;

  http::Request req;
  req.method = "GET";
  req.url = metadata_url;
  if (!backend_id.empty()) req.headers.Set("X-Backend-Id", std::string(backend_id));
  // Only the first 64 KiB of the body are read; the rest is not waited for.
  auto body = std::make_shared<std::string>();
  // The callback holds its own share of the buffer, so the buffer lives as long as any copy of the
  // request does.
  req.on_response_data = [body](std::string_view chunk) -> Status {
    constexpr size_t kMax = static_cast<size_t>(kMetadataProbeMaxBytes);
    // A chunk that crosses the limit is cut: with 65,000 bytes stored, a chunk of 1,000 adds only
    // 536. The size never passes kMax, so the subtraction cannot wrap around.
    body->append(chunk.substr(0, kMax - body->size()));
    if (body->size() >= kMax) return errProbeBodyRead();
    return Ok();
  };
  auto [probe_ctx, cancel] = WithTimeout(ctx, kMetadataProbeTimeout);
  client::SendFunc send = [](const Context& c, const http::Request& r, http::Trace* t) {
    return http::DefaultClient().Send(c, r, t);
  };
  client::ObservedHTTP observed = client::ObserveHTTP(probe_ctx, req, send, {});
  // Must come after ObserveHTTP has returned, since cancelling earlier would end the request.
  cancel();

  // Set whenever the server sent a status, even if the body was cut short. Empty means that no
  // answer came.
  std::optional<int> status;
  if (observed.response) {
    status = observed.response->status;
  } else if (const http::TransportError* te = observed.response.error().As<http::TransportError>();
             te != nullptr && te->ResponseReceived()) {
    // A body cut short (our own 64 KiB limit, or a failed read) still counts as the answer.
    status = te->status;
  } else if (te != nullptr && te->kind == http::ErrorKind::kInvalidRequest) {
    // The request could not even be formed, which points to the configured URL and not to the
    // network; hence "fail" where an unreachable endpoint gets "warn".
    return {SortedObject({{"reachable", Value::Bool(false)}}),
            {name, "fail", "Cannot build metadata probe request"}};
  }
  if (!status) {
    Members m = {{"reachable", Value::Bool(false)}, {"metadata_url", StringValue(metadata_url)}};
    addDiagnostics(m, observed.diagnostics);
    return {SortedObject(std::move(m)),
            {name, "warn", "Upstream OAuth metadata endpoint unreachable"}};
  }
  client::Diagnostics diagnostics = observed.diagnostics;
  // Fills in a missing status so that the diagnostics agree with http_status. Safe() has to follow
  // the change, so that it covers the value that is reported.
  if (diagnostics.HTTPStatus == 0) {
    diagnostics.HTTPStatus = *status;
    diagnostics = diagnostics.Safe();
  }
  // reachable means exactly 200. A 404 gives false along with its http_status; no answer at all
  // gives false without one.
  Members m = {{"reachable", Value::Bool(*status == 200)},
               {"http_status", Value::Int(*status)},
               {"metadata_url", StringValue(metadata_url)}};
  addDiagnostics(m, diagnostics);
  if (*status != 200) {
    return {SortedObject(std::move(m)),
            {name, "warn", "Upstream OAuth metadata endpoint returned non-200 status"}};
  }
  resourceMetadata doc;
  // A body that does not parse only leaves the document's members out. The check still passes,
  // because it is about reaching the endpoint.
  if (json::Unmarshal(*body, &doc, json::kLenient, {json::Duplicates::kLastWins}).ok()) {
    m["resource"] = StringValue(doc.Resource);
    bool advertised = false;
    if (doc.ScopesSupported) {
      Value scopes = Value::Array();
      for (const std::string& s : *doc.ScopesSupported) {
        // One scope with either prefix is enough: "canvas:read" sets the flag, while "canvas"
        // without the colon does not. The flag is informative and does not affect the check.
        advertised = advertised || s.starts_with("generation:") || s.starts_with("canvas:");
        scopes.Push(StringValue(s));
      }
      m["scopes_supported"] = std::move(scopes);
    } else {
      m["scopes_supported"] = Value::Null();
    }
    m["generation_canvas_scopes_advertised"] = Value::Bool(advertised);
  }
  return {SortedObject(std::move(m)),
          {name, "pass", "Upstream OAuth metadata endpoint is reachable"}};
}

// conn is taken by value, so the configuration steps below change only this copy.
int doctorCommand(const Context& ctx, std::span<const std::string> args, const Writer& out,
                  const Writer& errOut, connection conn, const Getenv& getenv,
                  const BuildSettings& settings) {
  bool offline = false;
  std::string codex_home, codex_bin;
  std::unique_ptr<FlagSet> set = Flags("doctor");
  conn.flags(*set);
  set->Bool("offline", &offline, "skip upstream OAuth metadata probe");
  set->String("codex-home", &codex_home, "Codex home directory (default CODEX_HOME or ~/.codex)");
  set->String("codex-bin", &codex_bin, "Codex CLI executable");
  Status parsed = set->Parse(args);
  // Parse reports --help as an error too, so this must come before the general test, which would
  // answer with a usage error.
  if (!parsed && parsed.error().Is(ErrHelp)) {
    if (!out || !out(UsageText())) return kExitOutput;
    return kExitOK;
  }
  // Both timeout limits are themselves allowed, and any leftover positional argument is refused.
  if (!parsed || !set->Args().empty() || conn.timeout < kMinTimeout || conn.timeout > kMaxTimeout) {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kDoctorUsage);
  }
  if (Status st = ValidateCompiledSelection(conn, settings); !st) {
    return ConfigurationFailure(errOut, st.error());
  }

  Members report;
  std::vector<doctorCheck> checks;
  // Reads conn as it stands before either branch below configures it, so moving this further down
  // could change what it shows.
  report["version"] = [&] {
    Members v;
    for (const auto& [k, text] : VersionInformation(conn, settings)) v[k] = StringValue(text);
    return SortedObject(std::move(v));
  }();

  // An injected key replaces the profile inspections. Both profile sections are still written, so
  // the report has the same top-level keys in either mode, but the list holds five checks instead
  // of six.
  if (!conn.injectedKey.empty()) {
    if (Status st = ConfigureInjectedCredential(conn, settings, getenv); !st) {
      return ConfigurationFailure(errOut, st.error());
    }
    report["auth_mode"] = StringValue("host_managed");
    // authenticated here means only that a key is configured; server_grant_checked tells the
    // reader that the service was not asked about it.
    report["cli_profile"] = SortedObject({{"auth_mode", StringValue("host_managed")},
                                          {"credential_source", StringValue("ZELNOR_API_KEY")},
                                          {"authenticated", Value::Bool(true)},
                                          {"server_grant_checked", Value::Bool(false)},
                                          {"refresh_supported", Value::Bool(false)},
                                          {"environment", StringValue(conn.environment)},
                                          {"mcp_url", StringValue(conn.selected.MCPURL)},
                                          {"workspace_id", StringValue(conn.workspace)}});
    report["plugin_profile"] = SortedObject(
        {{"status", StringValue("not_applicable")}, {"reason", StringValue("host_managed_auth")}});
    checks.push_back({"environment_tuple", "pass", "Compiled/selected environment tuple is valid"});
    checks.push_back({"cli_profile", "pass", "Host-managed API key is configured"});
  } else {
    if (Status st = ConfigureEnvironment(conn, settings, getenv); !st) {
      return ConfigurationFailure(errOut, st.error());
    }
    report["auth_mode"] = StringValue("managed_profile");
    checks.push_back({"environment_tuple", "pass", "Compiled/selected environment tuple is valid"});
    Inspection cli = inspectProfile(ctx, conn.profile, conn, "cli_profile");
    report["cli_profile"] = std::move(cli.report);
    checks.push_back(cli.check);

    // Copied after conn has been configured, so the plugin inherits its settings. The path is
    // cleared to keep the command-line profile from carrying over into the second
    // ConfigureEnvironment call.
    connection plugin = conn;
    plugin.profile.clear();
    plugin.pluginProfile = true;
    // Unlike the same failure for conn above, this one is only a warning and the command goes on.
    if (Status st = ConfigureEnvironment(plugin, settings, getenv); !st) {
      report["plugin_profile"] = SortedObject({{"status", StringValue("unconfigured")}});
      checks.push_back(
          {"plugin_profile", "warn", "Plugin client is not configured for this environment"});
    } else {
      Inspection p = inspectProfile(ctx, plugin.profile, plugin, "plugin_profile");
      report["plugin_profile"] = std::move(p.report);
      checks.push_back(p.check);
    }
  }

  Inspection codex = inspectCodex(ctx, codex_home, codex_bin, getenv);
  report["codex_plugin"] = std::move(codex.report);
  checks.push_back(codex.check);

  const bool cache_only = offline || ShouldSkipAutomaticUpdateCheck(getenv, settings);
  UpdateNotice notice = EvaluateUpdateCheck(ctx, conn, getenv, false, cache_only, settings);
  report["plugin_update"] = recordValue(notice);
  bool answered = false;
  // Read after EvaluateUpdateCheck, so an answer recorded during this run counts. Without a state
  // path, answered stays false.
  if (Result<std::string> state_path = UpdateStatePath(conn, getenv)) {
    const updateStateFile state = ReadUpdateStateFile(ctx, *state_path).State;
    answered = !state.CheckedAt.empty() && !state.LatestVersion.empty();
  }
  checks.push_back(updateCheck(notice, answered));

  if (offline) {
    report["upstream"] = SortedObject({{"skipped", Value::Bool(true)}});
    checks.push_back({"upstream_metadata", "pass", "Skipped (--offline)"});
  } else {
    const std::string mcp_url = conn.selected.MCPURL.empty() ? conn.url : conn.selected.MCPURL;
    MetadataProbe probe = probeProtectedResourceMetadata(ctx, mcp_url, conn.selected.BackendID);
    report["upstream"] = std::move(probe.Report);
    checks.push_back(probe.Check);
  }

  bool healthy = true;
  Value list = Value::Array();
  for (const doctorCheck& c : checks) {
    // Only "fail" counts: pass, warn, warn is healthy, and one fail anywhere makes it false.
    healthy = healthy && c.Status != "fail";
    list.Push(recordValue(c));
  }
  report["healthy"] = Value::Bool(healthy);
  report["checks"] = std::move(list);
  return WriteEncoded(out, errOut, EncodeResult(SortedObject(std::move(report)), false));
}

}  // namespace zelnor::capabilitycli
