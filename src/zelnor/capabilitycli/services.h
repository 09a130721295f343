// The object graph of the command line: the collaborators of Run (the MCP session, environments,
// credentials, sign-in, the assistant-host commands, the offline skill, transfers), built once by
// main (DefaultServices, then the test executable's seams replace members) and handed to RunWith.
//
// Includes point one way: this header includes the collaborators' headers, and none of them
// includes it; a collaborator that needs another receives it as an argument (managed sign-in gets
// the environments and the connector). An empty slot means that this build lacks the feature, and a
// command that needs it ends with NOT_AVAILABLE (exit 2) before any connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/core/environments.h"
#include "zelnor/capabilitycli/session.h"
#include "zelnor/capabilitycli/skill.h"
#include "zelnor/capabilitycli/transfer_services.h"

namespace zelnor::capabilitycli {

// The credential of one service command.
struct Credentials {
  // Managed profile: locks, reads and refreshes it when due (forced with the rejected token after
  // an HTTP 401), sets url, file and accessToken, fills workspace and backendID when empty.
  std::function<Status(const Context&, connection&, bool force, std::string_view rejected)>
      prepareProfileWithRejectedToken;
  // Clears every printable part of err that contains the token.
  std::function<Error(const Error&, std::string_view token)> redactInjectedError;
  // Reads the bearer token of a direct-mode token file for the endpoint.
  std::function<Result<std::string>(const Context&, std::string_view path, std::string_view url)>
      readAccessToken;
};

// The sign-in commands.
struct SignIn {
  // `auth login|status|logout|refresh` on the managed profile (managed_auth.h).
  std::function<int(const Environments&, const Connector&, const Context&, std::string_view name,
                    Args rest, const Writer& out, const Writer& errOut, connection conn,
                    const Getenv&)>
      managedAuthCommand;
  // The explicit-file sign-in (login-diagnostic, refresh with a file flag); writes to errOut.
  std::function<Status(const Context&, Args args, const Writer& errOut, bool requireRefresh)>
      signInRun;
};

// The commands for assistant hosts.
struct HostCommands {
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
};

struct Services {
  // Opens the MCP session of a command.
  Connector connect;
  Environments environments;
  Credentials credentials;
  SignIn signIn;
  HostCommands host;
  // Runs `skill ...` (after the connection flags) and reports handled; anything else is left alone.
  std::function<SkillOutcome(Args args, const Writer& out, const Writer& errOut, const Getenv&)>
      offlineSkillCommand;
  Transfers transfers;
};

// The services this build has: the environments of the compiled settings, the managed profile and
// its sign-in commands, host-injected credentials, the token-file reader of the client library, the
// offline skill, transfers, the doctor, update and legacy-retirement commands, the MCP bridge, and
// a redaction of Failure fields and diagnostics that contain the token. The explicit-file sign-in
// is left to main.
Services DefaultServices();

}  // namespace zelnor::capabilitycli
