#include "zelnor/capabilitycli/services.h"
#include "zelnor/capabilitycli/transfer_upload.h"
#include "zelnor/capabilitycli/transfer_services.h"
#include "zelnor/capabilitycli/transfer.h"

#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitycli/doctor.h"
#include "zelnor/capabilitycli/environments.h"
#include "zelnor/capabilitycli/injected_credentials.h"
#include "zelnor/capabilitycli/legacy_plugin.h"
#include "zelnor/capabilitycli/managed_auth.h"
#include "zelnor/capabilitycli/managed_profile.h"
#include "zelnor/capabilitycli/mcp_session.h"
#include "zelnor/capabilitycli/skill.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/client/private_files.h"

namespace zelnor::capabilitycli {

namespace client = capabilitymcp::client;

int notAvailable(const Writer& errOut, std::string_view feature) {
  return fail(errOut, kExitUsage, "NOT_AVAILABLE",
              std::string(feature) + " is not available in this build of zelnor");
}

Error redactTokenFromError(const Error& err, std::string_view token) {
  return redactInjectedError(err, token);
}

Services DefaultServices() {
  Services s;
  s.connect = ConnectMCP;
  // Build settings, environments and host-injected credentials.
  s.defaultEnvironment = [] { return defaultEnvironment(); };
  s.buildVersion = [] { return buildVersion(); };
  s.validateCompiledSelection = [](const connection& c) { return validateCompiledSelection(c); };
  s.configureEnvironment = [](connection& c) { return configureEnvironment(c); };
  s.configurationFailure = configurationFailure;
  s.versionInformation = [](const connection& c) { return versionInformation(c); };
  s.configureInjectedCredential = [](connection& c) { return configureInjectedCredential(c); };
  s.redactInjectedError = redactInjectedError;
  // The managed profile and its sign-in commands.
  s.managedAuthCommand = managedAuthCommand;
  s.prepareProfileWithRejectedToken = prepareProfileWithRejectedToken;
  // The offline guidance skill, served before anything else.
  s.offlineSkillCommand = [](Args args, const Writer& out, const Writer& errOut,
                             const Getenv& getenv) {
    return offlineSkillCommand(args, out, errOut, getenv, buildVersion(),
                               CompiledBuildSettings().BuildRevision);
  };
  s.readAccessToken = [](const Context& ctx, std::string_view path, std::string_view url) {
    return client::ReadAccessToken(ctx, path, url);
  };
  s.uploadResource = [](const Context& ctx, Session& session, std::string_view project,
                        std::string_view file, std::string_view request_id,
                        std::string_view content_type) {
    return uploadResource(ctx, session, project, file, request_id, content_type);
  };
  s.uploadInjectedResource = [](const Context& ctx, Session& session, std::string_view project,
                                std::string_view file, std::string_view request_id,
                                std::string_view content_type) {
    return uploadInjectedResource(ctx, session, project, file, request_id, content_type);
  };
  s.inspectInjectedResourceUploadFile = [](std::string_view file) -> Status {
    auto info = inspectInjectedResourceUploadFile(file);
    if (!info) return NewResourceUploadError("file", "", info.error());
    return Ok();
  };
  s.uploadAsset = [](const Context& ctx, Session& session, std::string_view file,
                     std::string_view request_id, std::string_view content_type) {
    return uploadAsset(ctx, session, file, request_id, content_type);
  };
  s.saveDownload = saveDownloadJSON;
  s.writeUploadError = writeUploadError;
  // Assistant-host commands.
  s.retireLegacyPluginCommand = retireLegacyPluginCommand;
  s.doctorCommand = [](const Context& ctx, Args rest, const Writer& out, const Writer& errOut,
                       connection conn, const Getenv& getenv) {
    return doctorCommand(ctx, rest, out, errOut, std::move(conn), getenv);
  };
  return s;
}

}  // namespace zelnor::capabilitycli
