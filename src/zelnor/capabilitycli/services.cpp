/*
 * Fills a table of callable slots that the command line later runs its commands through. Building
 * it mostly just stores functions: those with a matching signature go in directly, while lambdas
 * adapt the others by supplying compiled build settings or version data the caller does not pass.
 * A command's context, writers, connection and environment reader arrive as arguments on each
 * call, so the lambdas capture nothing and copies of the table stay independent of the scope that
 * built it.
 */
#include "zelnor/capabilitycli/services.h"

#include "zelnor/capabilitycli/bridge/plugin_bridge.h"
#include "zelnor/capabilitycli/core/injected_credentials.h"
#include "zelnor/capabilitycli/core/legacy_plugin.h"
#include "zelnor/capabilitycli/core/managed_profile.h"
#include "zelnor/capabilitycli/doctor.h"
#include "zelnor/capabilitycli/doctor_internal.h"
#include "zelnor/capabilitycli/managed_auth.h"
#include "zelnor/capabilitycli/managed_auth_internal.h"
#include "zelnor/capabilitycli/mcp_session.h"
#include "zelnor/capabilitycli/services_internal.h"
#include "zelnor/capabilitycli/skill_internal.h"
#include "zelnor/capabilitycli/update/update_preference.h"
#include "zelnor/capabilitymcp/client/private_files.h"

namespace zelnor::capabilitycli {

namespace client = capabilitymcp::client;

// Forwards to the same function that fills the redactInjectedError slot below, so direct callers
// and users of the table get identical redaction.
Error redactTokenFromError(const Error& err, std::string_view token) {
  return RedactInjectedError(err, token);
}

Services DefaultServices() {
  Services s;
  s.connect = ConnectMCP;
  // Build settings, environments and host-injected credentials, on the compiled settings; the
  // environment is read through the dispatcher's reader.
  Environments& e = s.environments;
  e.defaultEnvironment = [] { return DefaultEnvironment(); };
  e.buildVersion = [] { return BuildVersion(); };
  e.validateCompiledSelection = [](const connection& c) { return ValidateCompiledSelection(c); };
  // The connection is a non-const reference here, so settings written by the callee reach the
  // caller's object; the validation slot above gets a const view.
  e.configureEnvironment = [](connection& c, const Getenv& getenv) {
    return ConfigureEnvironment(c, CompiledBuildSettings(), getenv);
  };
  e.configureInjectedCredential = [](connection& c, const Getenv& getenv) {
    return ConfigureInjectedCredential(c, CompiledBuildSettings(), getenv);
  };
  e.configurationFailure = ConfigurationFailure;
  e.versionInformation = [](const connection& c) { return VersionInformation(c); };
  // Credentials of service commands.
  s.credentials.prepareProfileWithRejectedToken = PrepareProfileWithRejectedToken;
  s.credentials.redactInjectedError = RedactInjectedError;
  s.credentials.readAccessToken = [](const Context& ctx, std::string_view path,
                                     std::string_view url) {
    return client::ReadAccessToken(ctx, path, url);
  };
  // The managed profile's sign-in commands.
  s.signIn.managedAuthCommand = managedAuthCommand;
  // The offline guidance skill, served before anything else.
  s.offlineSkillCommand = [](Args args, const Writer& out, const Writer& errOut,
                             const Getenv& getenv) {
    // Version and revision are looked up when the skill command runs, not when the table is built.
    return offlineSkillCommand(args, out, errOut, getenv, BuildVersion(),
                               CompiledBuildSettings().BuildRevision);
  };
  s.transfers = DefaultTransfers();
  // Assistant-host commands.
  s.host.retireLegacyPluginCommand = RetireLegacyPluginCommand;
  s.host.doctorCommand = [](const Context& ctx, Args rest, const Writer& out, const Writer& errOut,
                            connection conn, const Getenv& getenv) {
    // The slot owns its by-value copy of the connection and does not use it again, so it can be
    // moved on.
    return doctorCommand(ctx, rest, out, errOut, std::move(conn), getenv);
  };
  s.host.updateCheckCommand = [](const Context& ctx, Args args, const Writer& out,
                                 const Writer& errOut, connection conn, const Getenv& getenv) {
    return UpdateCheckCommand(ctx, args, out, errOut, std::move(conn), getenv);
  };
  s.host.pluginMCPCommandWithEnv = [](const Context& ctx, Args rest, const Writer& errOut,
                                      connection conn, const Getenv& getenv) {
    // Only the error writer is passed, since this slot's signature has no output writer.
    return PluginMCPCommandWithEnv(ctx, rest, errOut, std::move(conn), getenv);
  };
  // signIn.signInRun is still empty at this point; calling an empty std::function throws
  // std::bad_function_call, so it must be filled or tested before use.
  return s;
}

}  // namespace zelnor::capabilitycli
