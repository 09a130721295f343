// Host-managed mode: an assistant host runs the command line with a ready credential in
// ZELNOR_API_KEY. The key is the bearer token of every request, no profile or token file is ever
// opened, the endpoint is pinned to the selected environment's MCP URL, and every error is scrubbed
// of the key before it is printed.
//
//   if (!c.injectedKey.empty()) {
//     if (Status st = ConfigureInjectedCredential(c); !st) return ConfigurationFailure(...);
//   }
//   ...
//   WriteToolError(errOut, name, RedactInjectedError(err, used_token));
#pragma once

#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/environments.h"

namespace zelnor::capabilitycli {

// Selects and checks the environment (ConfigureEnvironment, host-managed), requires a given URL
// to repeat the selected MCP URL byte for byte (else errEnvironmentMismatch), then sets url to it,
// accessToken to the key, clears file and profile, and takes the selected lane when none is given.
Status ConfigureInjectedCredential(connection& c,
                                   const BuildSettings& settings = CompiledBuildSettings(),
                                   const Getenv& getenv = nullptr);

// err with nothing printable that contains key: the first resource upload error of the chain
// (upload id cleared when it holds the key, cause redacted the same way), else the first Failure
// (code "MCP_TOOL_FAILED", retry_action "none", invocation_id, message and active_task_id dropped
// when they hold the key), else err itself; transport diagnostics re-attached on top after Safe
// with the key as a secret. The result replaces the incoming chain. An empty key returns err.
Error RedactInjectedError(const Error& err, std::string_view key);

}  // namespace zelnor::capabilitycli
