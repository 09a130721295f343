// The native generation store's text sweep: the caller text of the thread's approval mode (the
// mode command and the mode row's writes) holding a NUL byte or invalid UTF-8 is refused before
// any statement, valid text is stored whole, and a blank or padded id finds no mode.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::database {
namespace {

using SessionModePO = AgentPlatformGenerationApprovalSessionModePO;
using SessionModeCommandPO = AgentPlatformGenerationApprovalSessionModeCommandPO;

// Gives the sweep a migrated database and a valid mode command to vary. The test describes each
// operation as a row of lambdas: a text row puts the sweep's text into one argument and returns
// the value that was stored, while a blank-id row seeds a mode and then reports whether a given id
// finds it. The rows only run once both lists reach the sweep at the end.
class NativeGenerationSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the migration would run on a session that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st =
        db_.AutoMigrate<ProjectPO, AgentPlatformTaskPO, SessionModePO, SessionModeCommandPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }

  // A baseline with owner and actor both 5. Each case overwrites a single field, so a refusal can
  // be traced to that field.
  SetAgentPlatformGenerationApprovalSessionModeInput Command() const {
    SetAgentPlatformGenerationApprovalSessionModeInput in;
    in.ProjectID = "project-1";
    in.ThreadID = "thread-1";
    in.ClientModeID = "cmd-1";
    in.Mode = "auto";
    in.OwnerUserID = 5;
    in.ActorUserID = 5;
    return in;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(NativeGenerationSweepsTest, TextSweep) {
  const std::vector<std::string> tables = {
      "agent_platform_generation_approval_session_modes",
      "agent_platform_generation_approval_session_mode_commands"};
  // Only an error matching ErrInvalid counts as the refusal; an encoding error raised by
  // PostgreSQL itself would not match, as the text must be stopped earlier.
  auto invalid = [](const Error& e) { return e.Is(nativeprotocol::ErrInvalid); };
  using Got = Result<std::optional<std::string>>;
  // The lambdas capture by reference, so the rows must not outlive this test body.
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "SetAgentPlatformGenerationApprovalSessionMode",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            SetAgentPlatformGenerationApprovalSessionModeInput in = Command();
            in.ClientModeID = text;
            // A refused text leaves here with its error, so the read below runs only after a
            // successful set.
            ZELNOR_ASSIGN_OR_RETURN(AgentPlatformGenerationApprovalSessionModeResult set,
                                    SetAgentPlatformGenerationApprovalSessionMode(store_, ctx, in));
            // Project, thread and user must equal those in Command(), or the row just written
            // would not be found.
            ZELNOR_ASSIGN_OR_RETURN(std::optional<SessionModePO> mode,
                                    GetAgentPlatformGenerationApprovalSessionMode(
                                        store_, ctx, "project-1", "thread-1", 5));
            // A missing row becomes an error rather than an empty optional, which also guards the
            // dereference below.
            if (!mode) return Fail(Errorf("no mode row"));
            return std::optional<std::string>(mode->ClientModeID);
          },
          .invalid = invalid,
      },
      {
          .operation = "SetAgentPlatformGenerationApprovalSessionMode",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            SetAgentPlatformGenerationApprovalSessionModeInput in = Command();
            in.ThreadID = text;
            ZELNOR_ASSIGN_OR_RETURN(AgentPlatformGenerationApprovalSessionModeResult set,
                                    SetAgentPlatformGenerationApprovalSessionMode(store_, ctx, in));
            // Here the text is itself part of the mode's key, so the stored value is taken from
            // the returned mode instead of a second lookup.
            return std::optional<std::string>(set.CurrentMode.ThreadID);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpsertGenerationApprovalSessionMode",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            // The arguments are positional: the text goes in as the client mode id, between the
            // mode "ask" and "batch-1".
            ZELNOR_ASSIGN_OR_RETURN(SessionModePO row, UpsertGenerationApprovalSessionMode(
                                                           store_, ctx, "project-1", "thread-1", 5,
                                                           5, "ask", text, "batch-1", Time()));
            return std::optional<std::string>(row.ClientModeID);
          },
          .invalid = invalid,
      },
      {
          .operation = "EnsureGenerationApprovalSessionModeDefault",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            // The text takes the thread id's place, and the returned row shows what was stored.
            ZELNOR_ASSIGN_OR_RETURN(SessionModePO row,
                                    EnsureGenerationApprovalSessionModeDefault(
                                        store_, ctx, "project-1", text, 5, "ask", "run-1", Time()));
            return std::optional<std::string>(row.ThreadID);
          },
          .invalid = invalid,
      },
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          // The mode row's lock takes its ids as given (the public read trims them by contract).
          .operation = "LockGenerationApprovalSessionMode",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // Seeds through the public command, so the row sits under project-1, thread-1 and user
            // 5, the same key the lock below uses.
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
                SetAgentPlatformGenerationApprovalSessionMode(store_, ctx, Command())));
            return std::string("thread-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(
                std::optional<SessionModePO> mode,
                LockGenerationApprovalSessionMode(store_, ctx, "project-1", id, 5));
            // Not found is a plain false, distinct from a failed call: "thread-1" gives true,
            // while a padded " thread-1" matches no row and gives false.
            return mode.has_value();
          },
      },
  };
  // The statement recorder goes in with the session, since the refusal must come before any
  // statement is sent.
  testsupport::TextSweep(db_, statements_).Expect("native/generation", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
