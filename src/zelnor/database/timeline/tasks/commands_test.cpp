/*
 * Exercises the lock and settle pair against a real table, the way a worker's operation would use
 * it. A helper runs both steps in one transaction and reports whether the claim held, and the
 * tests then read the row back to see what changed. The statement log shows that refusals happen
 * before the database is asked.
 */
#include "zelnor/database/timeline/tasks/commands.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

class CommandClaimTest : public testsupport::TimelineStoreTest {
 protected:
  void AddCommand(const std::string& id, const std::string& status, int64_t attempts) {
    AgentPlatformTaskCommandPO cmd = testsupport::NewTaskCommand(id, "t1", status, attempts);
    // Gives the row a next attempt time, so that the settlement's clearing of it can be observed.
    cmd.NextAttemptAt = clock_.Now();
    Status st = db_.Create(ctx_, &cmd);
    ZELNOR_ASSERT_OK(st);
  }
  AgentPlatformTaskCommandPO Read(const std::string& id) {
    AgentPlatformTaskCommandPO cmd;
    Status st =
        db_.Model<AgentPlatformTaskCommandPO>().Where("command_id = ?", id).First(ctx_, &cmd);
    ZELNOR_EXPECT_OK(st);
    return cmd;
  }
  // Runs the lock and, when the claim holds, the settlement in one transaction.
  Result<bool> Settle(const std::string& taskID, const AgentPlatformTaskCommandClaim& claim) {
    // Lives outside the callback because the transaction returns only a Status, and a claim that
    // does not hold must be told apart from an error.
    bool held = false;
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      // The lock refuses a handle that is not bound to a transaction, so both steps go through
      // this one.
      Database in_tx = store_.WithTx(tx);
      Result<bool> holds = LockAgentPlatformTaskCommandClaim(in_tx, ctx_, taskID, claim);
      if (!holds) return Fail(holds.error());
      held = *holds;
      // A lost claim is an ordinary answer here: the transaction ends normally and nothing has
      // been written.
      if (!held) return Ok();
      return SettleAgentPlatformTaskCommandClaim(in_tx, ctx_, taskID, claim);
    });
    if (!st) return Fail(st.error());
    return held;
  }
};

TEST_F(CommandClaimTest, ClaimHoldsOnlyForTheProcessingAttempt) {
  AddCommand("c-processing", "processing", 2);
  AddCommand("c-pending", "pending", 2);
  AddCommand("c-failed", "failed", 2);
  struct Case {
    const char* name;
    std::string task;
    AgentPlatformTaskCommandClaim claim;
    bool holds;
  };
  // The order matters. The first five claims must leave c-processing untouched for the sixth to
  // hold, and the seventh repeats the sixth to show that a settled command, now "failed", can't be
  // settled twice.
  const Case cases[] = {
      {"stale attempt", "t1", {"c-processing", 1, "succeeded", ""}, false},
      {"other task", "t2", {"c-processing", 2, "succeeded", ""}, false},
      {"pending", "t1", {"c-pending", 2, "succeeded", ""}, false},
      {"ended", "t1", {"c-failed", 2, "succeeded", ""}, false},
      {"missing", "t1", {"c-none", 2, "succeeded", ""}, false},
      {"held", "t1", {"c-processing", 2, "failed", "runtime_lost"}, true},
      {"held no longer", "t1", {"c-processing", 2, "failed", "runtime_lost"}, false},
  };
  for (const Case& c : cases) {
    Result<bool> held = Settle(c.task, c.claim);
    ZELNOR_ASSERT_OK(held) << c.name << ": " << held.error().Text();
    EXPECT_EQ(*held, c.holds) << c.name;
  }
  AgentPlatformTaskCommandPO settled = Read("c-processing");
  EXPECT_EQ(settled.Status, "failed");
  EXPECT_EQ(settled.LastErrorCode, "runtime_lost");
  // Settling ends the command without counting another attempt.
  EXPECT_EQ(settled.Attempts, 2);
  EXPECT_FALSE(settled.NextAttemptAt.has_value());
  EXPECT_EQ(Read("c-pending").Status, "pending");
}

TEST_F(CommandClaimTest, RefusedBeforeAnyStatement) {
  AddCommand("c1", "processing", 1);
  statements_.Clear();
  // The final status is valid here, so the call gets past that check and fails for lack of a
  // transaction.
  Result<bool> outside =
      LockAgentPlatformTaskCommandClaim(store_, ctx_, "t1", {"c1", 1, "succeeded", ""});
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().Is(orm::ErrInvalidTransaction)) << outside.error().Text();
  // The handle is still outside a transaction, so getting the status message shows that the status
  // is checked first. "SUCCEEDED" shows that case matters.
  for (const char* status : {"", "processing", "pending", "SUCCEEDED"}) {
    AgentPlatformTaskCommandClaim claim{"c1", 1, status, ""};
    Result<bool> lock = LockAgentPlatformTaskCommandClaim(store_, ctx_, "t1", claim);
    ASSERT_FALSE(lock.has_value()) << status;
    EXPECT_EQ(lock.error().Text(), "agent platform task command claim: invalid final status \"" +
                                       std::string(status) + "\"");
    EXPECT_FALSE(SettleAgentPlatformTaskCommandClaim(store_, ctx_, "t1", claim).ok()) << status;
  }
  // Checked before the Read below, which sends a statement of its own.
  EXPECT_TRUE(statements_.Sql().empty());
  EXPECT_EQ(Read("c1").Status, "processing");
}

}  // namespace
}  // namespace zelnor::database
