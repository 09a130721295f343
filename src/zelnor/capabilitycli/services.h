// The collaborators of Run that live in other parts of the command line (environments, managed
// profile, injected credentials, transfers, the offline skill, the assistant-host commands) and the
// MCP session. Each is a replaceable function; an empty slot means that this build lacks the
// feature, and a command that needs it ends with NOT_AVAILABLE (exit 2) before any connection.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capability/capabilityassets/records.h"
#include "zelnor/capability/capabilitycatalog/records.h"
#include "zelnor/capability/capabilityresources/records.h"
#include "zelnor/capabilitycli/connection.h"
#include "zelnor/capabilitycli/envelope.h"
#include "zelnor/capabilitycli/session.h"

namespace zelnor::capabilitycli {

using Args = std::span<const std::string>;

struct SkillOutcome {
  int code = 0;
  bool handled = false;
};

struct Services;

struct Services {
  // ---- session
  // -----------------------------------------------------------------------------------
  Connector connect;

  // ---- build settings and environments ---------------------------------------------------------
  // The environment used when ZELNOR_ENVIRONMENT is empty (a compiled release tuple's name, else
  // the build's default).
  std::function<std::string()> defaultEnvironment = [] { return std::string("dev"); };
  // BuildVersion, else Version: the client version sent to the service.
  std::function<std::string()> buildVersion = [] { return std::string("0.1.0"); };
  // Checks the selection against the compiled release tuple (none compiled: success).
  std::function<Status(const connection&)> validateCompiledSelection = [](const connection&) {
    return Ok();
  };
  // Selects the environment tuple and fills selected and profile (managed mode).
  std::function<Status(connection&)> configureEnvironment;
  // Reports a configuration error through fail; returns 2.
  std::function<int(const Writer&, const Error&)> configurationFailure;
  // The version record.
  std::function<std::map<std::string, std::string>(const connection&)> versionInformation;

  // ---- credentials
  // ------------------------------------------------------------------------------- Managed
  // profile: locks, reads and refreshes it when due (forced with the rejected token after an HTTP
  // 401), sets url, file and accessToken, fills workspace and backendID when empty.
  // The services are handed in so that the step can use the environment and session slots.
  std::function<Status(const Services&, const Context&, connection&, bool force,
                       std::string_view rejected)>
      prepareProfileWithRejectedToken;
  // Host-injected key: selects the environment, sets url and accessToken and the lane.
  std::function<Status(connection&)> configureInjectedCredential;
  // Clears every printable part of err that contains the token.
  std::function<Error(const Error&, std::string_view token)> redactInjectedError;
  // Reads the bearer token of a direct-mode token file for the endpoint.
  std::function<Result<std::string>(const Context&, std::string_view path, std::string_view url)>
      readAccessToken;

  // ---- sign-in
  // -----------------------------------------------------------------------------------
  std::function<int(const Services&, const Context&, std::string_view name, Args rest,
                    const Writer& out, const Writer& errOut, connection conn)>
      managedAuthCommand;
  // The explicit-file sign-in (login-diagnostic, refresh with a file flag); writes to errOut.
  std::function<Status(const Context&, Args args, const Writer& errOut, bool requireRefresh)>
      signInRun;

  // ---- assistant-host commands
  // -------------------------------------------------------------------
  std::function<int(const Context&, Args rest, const Writer& out, const Writer& errOut,
                    connection conn, const Getenv&)>
      doctorCommand;
  std::function<int(const Context&, Args args, const Writer& out, const Writer& errOut,
                    connection conn, const Getenv&)>
      updateCheckCommand;
  std::function<int(const Context&, Args rest, const Writer& out, const Writer& errOut,
                    const Getenv&)>
      retireLegacyPluginCommand;
  std::function<int(const Context&, Args rest, const Writer& errOut, connection conn,
                    const Getenv&)>
      pluginMCPCommandWithEnv;

  // ---- offline skill
  // ----------------------------------------------------------------------------- Runs `skill ...`
  // (after the connection flags) and reports handled; anything else is left alone.
  std::function<SkillOutcome(Args args, const Writer& out, const Writer& errOut, const Getenv&)>
      offlineSkillCommand;

  // ---- transfers
  // ---------------------------------------------------------------------------------
  std::function<Result<capabilityresources::Resource>(
      const Context&, Session&, std::string_view project, std::string_view file,
      std::string_view request_id, std::string_view content_type)>
      uploadResource;
  std::function<Result<capabilityresources::Resource>(
      const Context&, Session&, std::string_view project, std::string_view file,
      std::string_view request_id, std::string_view content_type)>
      uploadInjectedResource;
  // Local checks of the upload file in host-managed mode, before connecting.
  std::function<Status(std::string_view file)> inspectInjectedResourceUploadFile;
  std::function<Result<capabilityassets::Asset>(const Context&, Session&, std::string_view file,
                                                std::string_view request_id,
                                                std::string_view content_type)>
      uploadAsset;
  // Saves a download into a new private file; returns the JSON of the saved-download record.
  std::function<Result<std::string>(const Context&, const capabilitycatalog::Download&,
                                    std::string_view out_path)>
      saveDownload;
  // Writes the upload error envelope when err holds a resource upload error (stage "file" for a
  // failed inspection) and returns its exit code; nullopt for any other error.
  std::function<std::optional<int>(const Writer& errOut, const Error& err)> writeUploadError;
};

// The services this build has: the offline checks and defaults above, the token-file reader of the
// client library and a redaction of Failure fields and diagnostics that contain the token.
Services DefaultServices();

// NOT_AVAILABLE, "<feature> is not available in this build of zelnor", exit 2.
int notAvailable(const Writer& errOut, std::string_view feature);

// The default redaction: a Failure keeps only fields that do not contain the token, diagnostics are
// made safe against it; nothing else of the error is printable.
Error redactTokenFromError(const Error& err, std::string_view token);

}  // namespace zelnor::capabilitycli
