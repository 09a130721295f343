/*
 * Holds the command line's whole help text as one compile-time constant and hands it out through a
 * single accessor. Nothing is computed or filled in at run time, so the text is the same for every
 * environment, profile and build. Its defaults, limits and exit codes are therefore plain words
 * that no compiler check ties to the code they describe, and a change of behaviour elsewhere has
 * to be carried into the text by hand.
 */
#include "zelnor/capabilitycli/core/usage.h"

#include <string_view>

namespace zelnor::capabilitycli {

namespace {

// A raw string literal: line breaks, column spacing and backslashes reach the user exactly as
// typed, and a closing parenthesis directly followed by a double quote would end the text early.
// The first line starts right after the opening parenthesis so that the output has no blank line
// on top, and the last line keeps its newline. Figures are repeated by hand: the renewal "within 5
// minutes of expiry" is kRenewalWindow in managed_profile.h, so changing that constant to 10
// minutes would leave this sentence at 5. The exit code list gives no meaning to 1.
constexpr std::string_view kUsage =
    R"(zelnor: Zelnor MCP adapter (no direct provider or database access)

Usage: zelnor [--url URL --token-file FILE] [--workspace-id ID] [--backend-id LANE] [--timeout 30s] COMMAND [flags]

Connection flags may also follow the command words; a value given after the command wins.
Environment: --environment dev, pre or prod (or ZELNOR_ENVIRONMENT); default dev. Release builds pin
  their compiled environment tuple (see zelnor version).
Public client configuration: --client-config FILE or ZELNOR_CLIENT_CONFIG; there is no fallback
  between environments.
Profile: --profile FILE, else the private zelnor/<environment>/credential.json in the user
  configuration directory.
Host-managed mode: ZELNOR_API_KEY takes precedence over every credential file, never reads or renews
  a profile; an explicit --url must match the selected HTTPS environment; login, refresh and logout
  need the host to remove the key.
Direct mode: --url with --token-file, or ZELNOR_MCP_URL with ZELNOR_MCP_TOKEN_FILE; it never borrows
  a managed profile.

Commands:
  skill show [--variant standard|plom-sandbox]       print the offline guidance skill
  skill install --dir DIR [--variant standard|plom-sandbox]
                                                     install the offline guidance skill
  mcp tools                                          list the tools of the MCP endpoint
  mcp serve                                          serve the local MCP bridge on stdin/stdout

  project get [--project-id ID]
  project list [--page 1] [--page-size 20] [--category C] [--keyword K]
  project create --title TITLE                       creates a workflow_canvas project
  project update --project-id ID --title TITLE
  project delete --project-id ID --allow-delete      soft delete; media are not deleted

  resource list --project-id ID [--limit 20] [--cursor C] [--type T]
  resource get --project-id ID --resource-id R --version-id V
  resource download --project-id ID --resource-id R --version-id V [--out FILE]
  resource upload --project-id ID --file FILE --request-id RID [--content-type TYPE]
  resource upload-complete --project-id ID --upload-id U

  task start --request-id RID --query TEXT [--project-id ID] [--conversation-mode main|new|existing]
             [--conversation-id C] [--require-approval] [--thinking-level low|medium|high|xhigh]
      The default approval preference is Auto; --require-approval=true requests Ask. Tasks may
      consume credits. An existing canvas mode and its approvals prevail. Preserve every input,
      the request ID included, on retry.
  task progress --task-id T
  task result --task-id T
  task respond --task-id T --input-file FILE         FILE holds action_id and answer or decisions

  smoke [--suite catalog]                            read-only connection check

  auth login [--reauthorize] [--no-browser] [--restart]
                                                     sign in with the browser; --restart archives
                                                     retired recovery files first
  auth login --print-auth-url                        sign in without a browser: print the
                                                     authorization URL and keep the sign-in pending
  auth login --callback-url URL                      finish it with the URL the browser was sent to
  auth plugin-login | auth plugin-status | auth plugin-logout
                                                     the plugin-only profile
  plugin retire-legacy [--dry-run] [--codex-home DIR] [--codex-bin PATH]
                                                     retire legacy assistant plugin installs
  plugin update-check [--force] [--upgrade] [--snooze [--target-version VER]]
                      [--never|--disable] [--enable] [--auto-upgrade=true|false]
                                                     snoozes escalate: 24 h, 48 h, then 7 days
  auth login-diagnostic --issuer URL --resource URL --client-id ID --out FILE
             [--scopes SCOPES] [--port PORT] [--reauthorize]
                                                     sign in to an explicit credential file
  auth status
  auth refresh                                       renew the managed profile
  auth refresh --refresh-from FILE --out FILE --issuer URL --resource URL --client-id ID
                                                     explicit-file refresh
  auth logout [--local-only]                         --local-only keeps the session unrevoked
  auth authorize | auth authorization-status         retired; use auth login
  doctor [--offline] [--codex-home DIR] [--codex-bin PATH]
                                                     read-only diagnosis of this installation
  version                                            version and environment of this build

Without ZELNOR_API_KEY, managed profiles renew when expired or within 5 minutes of expiry.
Business writes are never replayed after a 401; a lost refresh outcome needs safe recovery or a new
login.
Success is product JSON on standard output; errors are sanitised JSON on standard error.
Exit codes: 0 success, 2 usage, 3 credential or login, 4 connection, 5 tool or authorisation
failure, 6 output failure.
A download without --out returns a temporary URL; with --out it saves a new private file.
Uploads accept media up to 32 MiB and move the bytes outside the MCP model context.
project delete is a soft delete, not a physical deletion of media.
Generation may charge: preserve the request file and request ID for every retry.
A successful submission is not media delivery; read delivery from the task result or the exact
resource version.
)";

}  // namespace

// Returns a view of the literal itself, with no copy or allocation. The literal has static
// storage, so the view stays valid for the whole run and callers have nothing to free. Because the
// constant is initialised at compile time, the call also works while other static objects are
// still being constructed. The view's length leaves out the terminating null but includes the
// final newline, so a caller that writes the view as it is ends on a complete line, and adding
// another newline would print an empty one.
std::string_view UsageText() { return kUsage; }

}  // namespace zelnor::capabilitycli
