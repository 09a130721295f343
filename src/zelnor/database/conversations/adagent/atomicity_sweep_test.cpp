// The ad agent schedules' multi-statement writes (the owner's and the runner's), each faulted at
// every statement (tests/support's sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/database/conversations/adagent/adagent_testing.h"
#include "zelnor/database/conversations/adagent/runner.h"
#include "zelnor/database/conversations/adagent/schedules.h"

namespace zelnor::database {
namespace {

using adagenttesting::kProject;
using adagenttesting::kScope;
using adagenttesting::kThread;
using adagenttesting::kUser;
using adagenttesting::Proposal;

// The fixture carries one row from a step's setup to its run. Each run callback reads schedule_
// when it is called, not when the table of rows is built, since at that point no schedule has been
// seeded and the field is still empty.
class AdAgentAtomicitySweepTest : public adagenttesting::AdAgentScheduleTest {
 protected:
  // The schedule of req-1 due at At(60) (schedule_); claimed at At(60) when asked, and then
  // dispatched to run-1 when asked.
  Status SeedSchedule(bool claimed, bool dispatched) {
    schedule_ = MustCreate(Proposal("req-1", At(60)));
    // MustCreate reports a failed create through gtest and hands back an empty row, so the test's
    // failure state has to be consulted here. HasFailure covers the whole test, so an earlier
    // failure also stops later seeds.
    if (HasFailure()) return Errorf("the schedule's seed failed");
    if (!claimed) return Ok();
    Result<ClaimAdAgentScheduleResult> claim = ClaimAdAgentSchedule(
        db_handle_, ctx_, schedule_.ID, kScope, At(60), std::chrono::minutes(10));
    if (!claim) return Fail(claim.error());
    if (!claim->Claimed || !claim->Schedule) return Errorf("not claimed");
    // The claimed row replaces the created one because dispatch, release and finish all pass the
    // LeaseToken held in schedule_.
    schedule_ = *claim->Schedule;
    if (!dispatched) return Ok();
    return MarkAdAgentScheduleDispatched(db_handle_, ctx_, schedule_.ID, kScope,
                                         schedule_.LeaseToken, "run-1", "task-1", At(61));
  }

  // Holds the row as creation or the claim returned it. Dispatching does not refresh it, so after
  // a full seed it still shows the state before run-1 was recorded.
  AdAgentSchedulePO schedule_;
};

// The parameter doubles as the test name's suffix, so it must stay within the letters, digits and
// underscores that gtest accepts.
INSTANTIATE_TEST_SUITE_P(Dialects, AdAgentAtomicitySweepTest, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(AdAgentAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = {std::string(AdAgentSchedulePO::TableName())};
  // Schedule ids and lease tokens are random.
  const std::vector<std::string> random = {"id", "lease_token"};
  auto seeded = [&](bool claimed, bool dispatched) {
    // The two flags are captured by value because they are parameters of seeded and are gone once
    // it returns, while the setup runs later.
    return [&, claimed, dispatched](const Context&) { return SeedSchedule(claimed, dispatched); };
  };
  // Setups write through the fixture's own db_handle_, whereas every run wraps the session the
  // sweep passes in. A run that used db_handle_ instead would bypass that session.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateAdAgentSchedule",
          .tables = tables,
          .setup = seeded(false, false),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The new proposal uses req-2 and At(90) beside the seeded req-1 at At(60), so it does
            // not repeat a request id that is already stored.
            const AdAgentSchedulePO proposal = Proposal("req-2", At(90));
            return testsupport::SweepStatus(
                CreateAdAgentSchedule(Database(s, false), ctx, &proposal));
          },
          .volatile_columns = random,
      },
      {
          .operation = "UpdateAdAgentSchedule",
          .tables = tables,
          .setup = seeded(false, false),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Editing a copy leaves schedule_ as seeded, and its Revision is passed separately as
            // the one the edit was based on.
            AdAgentSchedulePO edit = schedule_;
            edit.Name = "renamed";
            edit.NextRunAt = At(120);
            return UpdateAdAgentSchedule(Database(s, false), ctx, &edit, schedule_.Revision);
          },
          .volatile_columns = random,
      },
      {
          .operation = "SetAdAgentScheduleEnabled",
          .tables = tables,
          .setup = seeded(true, false),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The schedule is claimed beforehand, so disabling it is swept on a row that is under
            // a claim rather than on an idle one.
            return SetAdAgentScheduleEnabled(Database(s, false), ctx, schedule_.ID, kScope, kUser,
                                             kProject, kThread, false, std::nullopt, At(62));
          },
          .volatile_columns = random,
      },
      {
          .operation = "DeleteAdAgentSchedule",
          .tables = tables,
          .setup = seeded(false, false),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return DeleteAdAgentSchedule(Database(s, false), ctx, schedule_.ID, kScope, kUser,
                                         kProject, kThread, At(62));
          },
          .volatile_columns = random,
      },
      {
          .operation = "ClaimAdAgentSchedule",
          .tables = tables,
          .setup = seeded(false, false),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<ClaimAdAgentScheduleResult> claim = ClaimAdAgentSchedule(
                Database(s, false), ctx, schedule_.ID, kScope, At(60), std::chrono::minutes(10));
            if (!claim) return Fail(claim.error());
            // Losing the claim is a successful result with Claimed false. It is turned into an
            // error here, as otherwise a run that claimed nothing would pass for a completed
            // write.
            return claim->Claimed ? Ok() : Status(Errorf("not claimed"));
          },
          .volatile_columns = random,
      },
      {
          .operation = "MarkAdAgentScheduleDispatched",
          .tables = tables,
          .setup = seeded(true, false),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return MarkAdAgentScheduleDispatched(Database(s, false), ctx, schedule_.ID, kScope,
                                                 schedule_.LeaseToken, "run-1", "task-1", At(61));
          },
          .volatile_columns = random,
      },
      {
          .operation = "ReleaseAdAgentSchedule",
          .tables = tables,
          .setup = seeded(true, false),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return ReleaseAdAgentSchedule(Database(s, false), ctx, schedule_.ID, kScope,
                                          schedule_.LeaseToken, At(61));
          },
          .volatile_columns = random,
      },
      {
          .operation = "FinishAdAgentSchedule",
          .tables = tables,
          .setup = seeded(true, true),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The seed has already claimed at At(60) and dispatched at At(61), so At(65) follows
            // both. The other time is 60 * 24 * 7 = 10080 minutes, seven days after start_.
            return FinishAdAgentSchedule(Database(s, false), ctx, schedule_.ID, kScope,
                                         schedule_.LeaseToken, At(60 * 24 * 7), "succeeded", "",
                                         At(65));
          },
          .volatile_columns = random,
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("adagent", rows);
}

}  // namespace
}  // namespace zelnor::database
