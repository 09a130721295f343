// The managed credential profile of the command line: the private JSON file that holds a signed-in
// user's credential for one deployment environment, and its companion files beside it (P is the
// profile path):
//
//   P                              the profile, a login::CredentialFile
//   P + ".pkce-login.json"         a pending headless sign-in (login::PendingPKCE)
//   P + ".refresh-state.json"      the refresh journal (and its companion P + "....new")
//   P + ".login-recovery.json", P + ".pending-refresh.json"   retired recovery of older releases
//   .login-*/ .refresh-*/          staging directories of one sign-in or one rotation
//   .abandoned-login-*/recovery.json   one archived recovery file, never removed by the program
//
// Before a service command connects, PrepareProfileWithRejectedToken reads the profile under its
// login lock, renews it when it is due and fills the connection:
//
//   Status st = PrepareProfileWithRejectedToken(ctx, conn, false, "");
//   ... after an HTTP 401 with token t:
//   st = PrepareProfileWithRejectedToken(ctx, conn, true, t);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/flags.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitymcp/login/signin.h"

namespace zelnor::capabilitycli {

// ---- companion names ----------------------------------------------------------------------------

inline constexpr std::string_view kPendingLoginSuffix = ".pkce-login.json";
inline constexpr std::string_view kRefreshStateSuffix = ".refresh-state.json";
inline constexpr std::string_view kRefreshStateNewSuffix = ".refresh-state.json.new";
inline constexpr std::string_view kRetiredLoginRecoverySuffix = ".login-recovery.json";
inline constexpr std::string_view kRetiredPendingRefreshSuffix = ".pending-refresh.json";
inline constexpr std::string_view kLoginStagingPrefix = ".login-";
inline constexpr std::string_view kRefreshStagingPrefix = ".refresh-";
inline constexpr std::string_view kArchivePrefix = ".abandoned-login-";
// The file a staging directory writes through, and the one an archive holds.
inline constexpr std::string_view kStagingFileName = "credential.json";
inline constexpr std::string_view kArchivedFileName = "recovery.json";

// A token is renewed when it expires within this window.
inline constexpr Duration kRenewalWindow = std::chrono::minutes(5);

// ---- messages -----------------------------------------------------------------------------------

inline constexpr std::string_view kProfileUnavailableMessage =
    "Profile unavailable, unsafe or belongs to another environment; use auth login with the same "
    "--environment, --client-config and --profile";

// ---- the clock ----------------------------------------------------------------------------------

// The wall clock the profile code judges expiry with (tests pin it). Default SystemClock().
Context WithProfileClock(const Context& ctx, Clock now);
Clock ProfileClockFrom(const Context& ctx);

// ---- files --------------------------------------------------------------------------------------

// The directory that holds the profile (and every companion): the path up to its last separator,
// "." when it has none.
std::string ProfileDirectory(std::string_view profile);

// Whether lstat finds something at the path: true, false (does not exist), or the lstat error.
Result<bool> PathExists(std::string_view path);

// The profile at path when it is a private regular file, decodes, and belongs to the selected
// tuple (issuer, mcp_url and CLI client id, exact), with subject, a valid workspace and grant
// selection, a scope, and a Bearer token with an access token and an expiry (a past one is
// accepted). Every failed check is the one error kProfileUnavailableMessage.
Result<capabilitymcp::login::CredentialFile> ReadProfileCredential(
    const Context& ctx, std::string_view path, const environmentConfig& selected);

// Writes bytes as the new private file `credential.json` of the staging directory (flushed to
// stable storage), then moves it over the target, which must be absent or a private regular file.
// A partial file is left to the staging directory's clean-up.
namespace internal {
Status saveProfileBytes(const Context& ctx, std::string_view target, std::string_view staging,
                        Result<std::string> bytes);
}  // namespace internal

// SaveProfile of any record: compact JSON with < > & escaped, followed by one newline. For a
// credential these are the bytes whose hash the refresh journal records.
template <class T>
Status SaveProfile(const Context& ctx, std::string_view target, std::string_view staging,
                   const T& record) {
  Result<std::string> bytes = json::Marshal(record);
  if (bytes) bytes->push_back('\n');
  return internal::saveProfileBytes(ctx, target, staging, std::move(bytes));
}
Status SaveProfile(const Context& ctx, std::string_view target, std::string_view staging,
                   const capabilitymcp::login::CredentialFile& record);

// Moves a recovery file into a new private `.abandoned-login-*` directory beside it, as
// `recovery.json`. Nothing happens when the file does not exist; otherwise it must be a private
// regular file.
Status ArchiveRecovery(const Context& ctx, std::string_view path);

// The recovery copies a logout leaves on disk that may still hold a live credential: every
// `.abandoned-login-*/recovery.json`, every verified credential retained in a `.login-*` staging
// directory, every rotated credential left in a `.refresh-*` staging directory, in the profile's
// directory, and the retired recovery files of the profile. Sorted paths of existing entries.
std::vector<std::string> RetainedRecoveryFiles(std::string_view profile);

// ---- flags --------------------------------------------------------------------------------------

// ---- the credential step of service commands ---------------------------------------------------

// Renews the profile through the refresh journal and saves the rotated credential over it. The
// caller holds the profile's login lock.
Status RefreshLocked(const Context& ctx, const connection& conn);

// Locks and reads the profile, renews it when due (its token expires within 5 minutes, or `force`
// with a rejected token that is empty or still the profile's), and fills url, file and
// accessToken, and backendID and workspace when they are empty.
Status PrepareProfileWithRejectedToken(const Context& ctx, connection& conn, bool force,
                                       std::string_view rejected);

}  // namespace zelnor::capabilitycli
