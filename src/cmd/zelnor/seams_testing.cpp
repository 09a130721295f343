// The seams of the test executable. Each area adds its own function in a seams_*_testing.cpp file
// of this folder and is called here.
#include <cstdlib>
#include <string>

#include "seams.h"
#include "zelnor/base/http/client.h"

namespace zelnor::cmd {

// seams_transfer_testing.cpp: ZELNOR_TEST_* settings of media transfers.
Context ApplyTransferSeams(const Context& ctx, capabilitycli::Services& services);
// seams_refresh_testing.cpp: ZELNOR_TEST_* settings of sign-in and token refresh.
Context ApplyRefreshSeams(const Context& ctx, capabilitycli::Services& services);
// seams_assistant_testing.cpp: ZELNOR_TEST_* settings of the assistant-host commands.
Context ApplyAssistantHostSeams(const Context& ctx);
// seams_upgrade_testing.cpp: ZELNOR_TEST_* settings of the update check and the upgrade.
Context ApplyUpgradeSeams(const Context& ctx);

Context ApplyProcessSeams(const Context& parent, capabilitycli::Services& services) {
  Context ctx = parent;
  // A loopback server's certificate authority, trusted for every exchange of the process.
  if (const char* ca = std::getenv("ZELNOR_TEST_CA_FILE"); ca != nullptr && *ca != '\0') {
    http::SetProcessTrustedAuthorities(ca);
  }
  ctx = ApplyTransferSeams(ctx, services);
  ctx = ApplyRefreshSeams(ctx, services);
  ctx = ApplyAssistantHostSeams(ctx);
  ctx = ApplyUpgradeSeams(ctx);
  return ctx;
}

}  // namespace zelnor::cmd
