#include "zelnor/database/conversations/adagent/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/database/conversations/adagent/adagent_testing.h"
#include "zelnor/database/conversations/adagent/runner_internal.h"

namespace zelnor::database {
namespace {

using adagenttesting::kProject;
using adagenttesting::kScope;
using adagenttesting::kThread;
using adagenttesting::kUser;
using adagenttesting::Proposal;
using testsupport::ErrorOf;

class AdAgentRunnerTest : public adagenttesting::AdAgentScheduleTest {
 protected:
  // A created schedule due at At(due).
  AdAgentSchedulePO Due(const std::string& request, int due) {
    return MustCreate(Proposal(request, At(due)));
  }
  // Claims id at At(now) for ttl; the claim must succeed.
  AdAgentSchedulePO MustClaim(const std::string& id, int now,
                              Duration ttl = std::chrono::minutes(10)) {
    Result<ClaimAdAgentScheduleResult> claim =
        ClaimAdAgentSchedule(db_handle_, ctx_, id, kScope, At(now), ttl);
    ZELNOR_EXPECT_OK(claim) << (claim ? "" : claim.error().Text());
    if (!claim || !claim->Claimed || !claim->Schedule) {
      ADD_FAILURE() << "not claimed";
      return {};
    }
    return *claim->Schedule;
  }
  // Mark, release and finish under the token at At(now) all fail: the lease is lost.
  void ExpectLeaseLost(const std::string& id, const std::string& token, int now) {
    EXPECT_TRUE(MarkAdAgentScheduleDispatched(db_handle_, ctx_, id, kScope, token, "run-1",
                                              "task-1", At(now))
                    .error()
                    .Is(ErrAdAgentScheduleConflict));
    EXPECT_TRUE(ReleaseAdAgentSchedule(db_handle_, ctx_, id, kScope, token, At(now))
                    .error()
                    .Is(ErrAdAgentScheduleConflict));
    EXPECT_TRUE(FinishAdAgentSchedule(db_handle_, ctx_, id, kScope, token, At(now + 60),
                                      "succeeded", "", At(now))
                    .error()
                    .Is(ErrAdAgentScheduleConflict));
  }
  std::vector<std::string> DueIDs(int now, int limit = 0) {
    Result<std::vector<std::string>> ids =
        ListDueAdAgentScheduleIDs(db_handle_, ctx_, kScope, At(now), limit);
    ZELNOR_EXPECT_OK(ids) << (ids ? "" : ids.error().Text());
    return ids ? *ids : std::vector<std::string>{};
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, AdAgentRunnerTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(AdAgentRunnerTest, OneFiringFromClaimToFinish) {
  AdAgentSchedulePO s = Due("req-1", 60);
  EXPECT_TRUE(DueIDs(59).empty());
  EXPECT_EQ(DueIDs(60), std::vector<std::string>{s.ID});

  AdAgentSchedulePO claimed = MustClaim(s.ID, 60);
  EXPECT_EQ(claimed.LeaseToken.size(), 36u);
  ASSERT_TRUE(claimed.PendingAt.has_value());
  EXPECT_EQ(*claimed.PendingAt, At(60));
  ASSERT_TRUE(claimed.LeaseUntil.has_value());
  EXPECT_EQ(*claimed.LeaseUntil, At(70));
  EXPECT_EQ(claimed.Revision, 1);
  EXPECT_TRUE(DueIDs(61).empty());

  // A second claim while the lease holds finds nothing.
  Result<ClaimAdAgentScheduleResult> second =
      ClaimAdAgentSchedule(db_handle_, ctx_, s.ID, kScope, At(61), std::chrono::minutes(10));
  ZELNOR_ASSERT_OK(second);
  EXPECT_FALSE(second->Claimed);
  EXPECT_FALSE(second->Schedule.has_value());

  ZELNOR_ASSERT_OK(MarkAdAgentScheduleDispatched(db_handle_, ctx_, s.ID, kScope, claimed.LeaseToken,
                                                 "run-1", "task-1", At(61)));
  AdAgentSchedulePO row = Stored(s.ID);
  EXPECT_EQ(row.PendingRunID, "run-1");
  EXPECT_EQ(row.LastRunID, "run-1");
  EXPECT_EQ(row.LastTaskID, "task-1");
  EXPECT_EQ(row.LastStatus, "running");

  // The next due time must follow the firing's.
  EXPECT_TRUE(FinishAdAgentSchedule(db_handle_, ctx_, s.ID, kScope, claimed.LeaseToken, At(60),
                                    "succeeded", "", At(62))
                  .error()
                  .Is(ErrAdAgentScheduleConflict));
  ZELNOR_ASSERT_OK(FinishAdAgentSchedule(db_handle_, ctx_, s.ID, kScope, claimed.LeaseToken,
                                         At(120), "succeeded", "E_NONE", At(62)));
  row = Stored(s.ID);
  EXPECT_FALSE(row.PendingAt.has_value());
  EXPECT_FALSE(row.LeaseUntil.has_value());
  EXPECT_EQ(row.LeaseToken, "");
  EXPECT_EQ(row.PendingRunID, "");
  ASSERT_TRUE(row.LastFireAt.has_value());
  EXPECT_EQ(*row.LastFireAt, At(60));
  ASSERT_TRUE(row.NextRunAt.has_value());
  EXPECT_EQ(*row.NextRunAt, At(120));
  EXPECT_EQ(row.LastStatus, "succeeded");
  EXPECT_EQ(row.LastErrorCode, "E_NONE");
  EXPECT_TRUE(row.Enabled);
  EXPECT_EQ(row.Revision, 1);
  EXPECT_EQ(row.UpdatedAt, At(62));
}

TEST_P(AdAgentRunnerTest, LeaseEndingAtNowIsFreeForOthersAndLostForItsHolder) {
  AdAgentSchedulePO s = Due("req-1", 60);
  AdAgentSchedulePO first = MustClaim(s.ID, 60);
  ZELNOR_ASSERT_OK(MarkAdAgentScheduleDispatched(db_handle_, ctx_, s.ID, kScope, first.LeaseToken,
                                                 "run-1", "task-1", At(61)));
  // At lease_until itself: due again, and the holder's own steps fail.
  EXPECT_EQ(DueIDs(70), std::vector<std::string>{s.ID});
  ExpectLeaseLost(s.ID, first.LeaseToken, 70);

  // A takeover keeps the firing's due time and its recorded run.
  AdAgentSchedulePO second = MustClaim(s.ID, 70);
  EXPECT_NE(second.LeaseToken, first.LeaseToken);
  ASSERT_TRUE(second.PendingAt.has_value());
  EXPECT_EQ(*second.PendingAt, At(60));
  EXPECT_EQ(second.PendingRunID, "run-1");
  // The old holder's token is refused from then on, whatever its clock says.
  ExpectLeaseLost(s.ID, first.LeaseToken, 65);
  // The new holder may record only the run already recorded (and its task).
  EXPECT_TRUE(MarkAdAgentScheduleDispatched(db_handle_, ctx_, s.ID, kScope, second.LeaseToken,
                                            "run-2", "", At(71))
                  .error()
                  .Is(ErrAdAgentScheduleConflict));
  EXPECT_TRUE(MarkAdAgentScheduleDispatched(db_handle_, ctx_, s.ID, kScope, second.LeaseToken,
                                            "run-1", "task-2", At(71))
                  .error()
                  .Is(ErrAdAgentScheduleConflict));
  ZELNOR_ASSERT_OK(MarkAdAgentScheduleDispatched(db_handle_, ctx_, s.ID, kScope, second.LeaseToken,
                                                 "run-1", "", At(71)));
  // Without a task id a repeated dispatch keeps the stored one.
  EXPECT_EQ(Stored(s.ID).LastTaskID, "task-1");
}

TEST_P(AdAgentRunnerTest, FirstDispatchWithoutTaskClearsTheOldTask) {
  AdAgentSchedulePO s = Due("req-1", 60);
  AdAgentSchedulePO claimed = MustClaim(s.ID, 60);
  ZELNOR_ASSERT_OK(MarkAdAgentScheduleDispatched(db_handle_, ctx_, s.ID, kScope, claimed.LeaseToken,
                                                 "run-1", "task-1", At(61)));
  ZELNOR_ASSERT_OK(FinishAdAgentSchedule(db_handle_, ctx_, s.ID, kScope, claimed.LeaseToken,
                                         At(120), "succeeded", "", At(62)));
  AdAgentSchedulePO next = MustClaim(s.ID, 120);
  EXPECT_EQ(next.PendingRunID, "");
  ZELNOR_ASSERT_OK(MarkAdAgentScheduleDispatched(db_handle_, ctx_, s.ID, kScope, next.LeaseToken,
                                                 "run-2", "", At(121)));
  AdAgentSchedulePO row = Stored(s.ID);
  EXPECT_EQ(row.LastTaskID, "");
  EXPECT_EQ(row.LastRunID, "run-2");
}

TEST_P(AdAgentRunnerTest, ReleaseKeepsTheFiringPending) {
  AdAgentSchedulePO s = Due("req-1", 60);
  AdAgentSchedulePO claimed = MustClaim(s.ID, 60);
  ZELNOR_ASSERT_OK(MarkAdAgentScheduleDispatched(db_handle_, ctx_, s.ID, kScope, claimed.LeaseToken,
                                                 "run-1", "", At(61)));
  ZELNOR_ASSERT_OK(
      ReleaseAdAgentSchedule(db_handle_, ctx_, s.ID, kScope, claimed.LeaseToken, At(61)));
  AdAgentSchedulePO row = Stored(s.ID);
  EXPECT_EQ(row.LeaseToken, "");
  EXPECT_FALSE(row.LeaseUntil.has_value());
  EXPECT_EQ(row.PendingRunID, "run-1");
  EXPECT_EQ(*row.PendingAt, At(60));
  EXPECT_EQ(DueIDs(61), std::vector<std::string>{s.ID});
  EXPECT_TRUE(ReleaseAdAgentSchedule(db_handle_, ctx_, s.ID, kScope, claimed.LeaseToken, At(61))
                  .error()
                  .Is(ErrAdAgentScheduleConflict));
}

// A firing that was pending when the owner disabled the schedule is still due; without a run it
// cannot be dispatched, only finished.
TEST_P(AdAgentRunnerTest, DisabledPendingFiringIsFinishedNotDispatched) {
  AdAgentSchedulePO s = Due("req-1", 60);
  AdAgentSchedulePO claimed = MustClaim(s.ID, 60);
  ZELNOR_ASSERT_OK(SetAdAgentScheduleEnabled(db_handle_, ctx_, s.ID, kScope, kUser, kProject,
                                             kThread, false, std::nullopt, At(61)));
  EXPECT_EQ(DueIDs(61), std::vector<std::string>{s.ID});
  AdAgentSchedulePO again = MustClaim(s.ID, 61);
  EXPECT_TRUE(MarkAdAgentScheduleDispatched(db_handle_, ctx_, s.ID, kScope, again.LeaseToken,
                                            "run-1", "", At(62))
                  .error()
                  .Is(ErrAdAgentScheduleConflict));
  ZELNOR_ASSERT_OK(FinishAdAgentSchedule(db_handle_, ctx_, s.ID, kScope, again.LeaseToken,
                                         std::nullopt, "skipped", "", At(62)));
  AdAgentSchedulePO row = Stored(s.ID);
  EXPECT_FALSE(row.Enabled);
  EXPECT_FALSE(row.NextRunAt.has_value());
  EXPECT_FALSE(row.PendingAt.has_value());
  EXPECT_TRUE(DueIDs(500).empty());
  (void)claimed;
}

TEST_P(AdAgentRunnerTest, DeletedScheduleIsNeverDueAndItsLeaseIsLost) {
  AdAgentSchedulePO s = Due("req-1", 60);
  AdAgentSchedulePO claimed = MustClaim(s.ID, 60);
  ZELNOR_ASSERT_OK(
      DeleteAdAgentSchedule(db_handle_, ctx_, s.ID, kScope, kUser, kProject, kThread, At(61)));
  EXPECT_TRUE(DueIDs(500).empty());
  ExpectLeaseLost(s.ID, claimed.LeaseToken, 62);
}

TEST_P(AdAgentRunnerTest, TTLBounds) {
  AdAgentSchedulePO s = Due("req-1", 60);
  struct Case {
    std::string name;
    Duration ttl;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"zero", Duration::zero(), false},
      {"negative", -std::chrono::minutes(1), false},
      {"24 h + 1 us", std::chrono::hours(24) + std::chrono::microseconds(1), false},
      {"24 h", std::chrono::hours(24), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Result<ClaimAdAgentScheduleResult> claim =
        ClaimAdAgentSchedule(db_handle_, ctx_, s.ID, kScope, At(60), c.ttl);
    if (c.accepted) {
      ZELNOR_ASSERT_OK(claim);
      EXPECT_TRUE(claim->Claimed);
      EXPECT_EQ(*claim->Schedule->LeaseUntil, At(60 + 24 * 60));
    } else {
      EXPECT_TRUE(ErrorOf(claim).Is(ErrAdAgentScheduleConflict));
      EXPECT_FALSE(adagenttesting::TouchedScheduleTable(statements_));
    }
  }
}

TEST_P(AdAgentRunnerTest, DueListingLimitsAndOrder) {
  // 210 due schedules seeded directly (the quota guards creation only), due times in reverse id
  // order, and one with a pending firing older than all.
  std::vector<AdAgentSchedulePO> rows;
  for (int i = 0; i < 210; ++i) {
    AdAgentSchedulePO r = Proposal("req-" + std::to_string(i), At(-i));
    char id[8];
    std::snprintf(id, sizeof id, "s%03d", i);
    r.ID = id;
    r.Revision = 1;
    r.CreatedAt = At(0);
    r.UpdatedAt = At(0);
    rows.push_back(r);
  }
  rows[5].PendingAt = At(-1000);
  rows[5].Enabled = false;
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &rows));
  std::vector<std::string> all = DueIDs(0, 0);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0], "s005");
  EXPECT_EQ(all[1], "s209");
  EXPECT_EQ(DueIDs(0, -3).size(), 50u);
  EXPECT_EQ(DueIDs(0, 7).size(), 7u);
  EXPECT_EQ(DueIDs(0, 500).size(), 200u);
  statements_.Clear();
  for (const std::string& scope :
       {std::string(""), std::string("  "), std::string(256, 's'), std::string("a\0b", 3)}) {
    EXPECT_TRUE(ErrorOf(ListDueAdAgentScheduleIDs(db_handle_, ctx_, scope, At(0), 0))
                    .Is(ErrAdAgentScheduleConflict));
  }
  EXPECT_FALSE(adagenttesting::TouchedScheduleTable(statements_));
}

// Blank or over-long ids, scopes, tokens and values are refused before any statement on the table;
// hostile ones that pass reach only parameters.
TEST_P(AdAgentRunnerTest, InvalidArgumentsSendNothing) {
  AdAgentSchedulePO s = Due("req-1", 60);
  AdAgentSchedulePO claimed = MustClaim(s.ID, 60);
  const std::string id = s.ID, scope(kScope), token = claimed.LeaseToken;
  // What is wrong: "claim" (id or scope: every step), "lease" (the token: every step but the
  // claim), "mark" (run or task) or "finish" (status or code).
  struct Case {
    std::string name;
    std::string bad;
    std::string id, scope, token, run, task, status, code;
  };
  const std::vector<Case> cases = {
      {"blank id", "claim", " ", scope, token, "run", "", "done", ""},
      {"id of 10 KB", "claim", std::string(10240, 'i'), scope, token, "run", "", "done", ""},
      {"blank scope", "claim", id, "", token, "run", "", "done", ""},
      {"blank token", "lease", id, scope, "  ", "run", "", "done", ""},
      {"token with NUL", "lease", id, scope, std::string("t\0", 2), "run", "", "done", ""},
      {"blank run", "mark", id, scope, token, " ", "", "done", ""},
      {"run of 129 bytes", "mark", id, scope, token, std::string(129, 'r'), "", "done", ""},
      {"task of 129 bytes", "mark", id, scope, token, "run", std::string(129, 't'), "done", ""},
      {"blank status", "finish", id, scope, token, "run", "", "", ""},
      {"status of 65 bytes", "finish", id, scope, token, "run", "", std::string(65, 's'), ""},
      {"code of 129 bytes", "finish", id, scope, token, "run", "", "done", std::string(129, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    const bool all = c.bad == "claim" || c.bad == "lease";
    if (all || c.bad == "mark") {
      EXPECT_TRUE(MarkAdAgentScheduleDispatched(db_handle_, ctx_, c.id, c.scope, c.token, c.run,
                                                c.task, At(61))
                      .error()
                      .Is(ErrAdAgentScheduleConflict));
    }
    if (all || c.bad == "finish") {
      EXPECT_TRUE(FinishAdAgentSchedule(db_handle_, ctx_, c.id, c.scope, c.token, At(120), c.status,
                                        c.code, At(61))
                      .error()
                      .Is(ErrAdAgentScheduleConflict));
    }
    if (all) {
      EXPECT_TRUE(ReleaseAdAgentSchedule(db_handle_, ctx_, c.id, c.scope, c.token, At(61))
                      .error()
                      .Is(ErrAdAgentScheduleConflict));
    }
    if (c.bad == "claim") {
      EXPECT_TRUE(ErrorOf(ClaimAdAgentSchedule(db_handle_, ctx_, c.id, c.scope, At(61),
                                               std::chrono::minutes(1)))
                      .Is(ErrAdAgentScheduleConflict));
    }
    EXPECT_FALSE(adagenttesting::TouchedScheduleTable(statements_));
  }
  // Hostile values that pass validation are parameters: they match nothing.
  EXPECT_TRUE(MarkAdAgentScheduleDispatched(db_handle_, ctx_, "x' OR '1'='1", scope, token, "run",
                                            "", At(61))
                  .error()
                  .Is(ErrAdAgentScheduleConflict));
  EXPECT_TRUE(ReleaseAdAgentSchedule(db_handle_, ctx_, id, "s'; DELETE FROM ad_agent_schedules; --",
                                     token, At(61))
                  .error()
                  .Is(ErrAdAgentScheduleConflict));
  EXPECT_EQ(Stored(id).LeaseToken, token);
}

// Runners on their own connections claim one due schedule at one fake now: one holder.
TEST_P(AdAgentRunnerTest, ExactlyOneRunnerHoldsTheLease) {
  AdAgentSchedulePO s = Due("req-1", 60);
  constexpr int kRunners = 8;
  std::vector<orm::Session> sessions;
  for (int i = 0; i < kRunners; ++i) {
    if (postgres()) {
      Result<orm::Session> session = OpenSession();
      ZELNOR_ASSERT_OK(session);
      sessions.push_back(*session);
    } else {
      sessions.push_back(db_);
    }
  }
  std::atomic<int> claimed{0};
  std::atomic<int> failed{0};
  testsupport::RunAtOnce(kRunners, [&](int i) {
    Database db(sessions[i], false);
    Result<ClaimAdAgentScheduleResult> claim =
        ClaimAdAgentSchedule(db, ctx_, s.ID, kScope, At(60), std::chrono::minutes(10));
    if (!claim) {
      ++failed;
    } else if (claim->Claimed) {
      ++claimed;
    }
  });
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(failed.load(), 0);
}

// The rows the scan nodes of an EXPLAIN (ANALYZE, FORMAT JSON) plan read: what each returned and
// what its filters and rechecks removed, over all its loops.
int64_t ScanRowsRead(const json::Value& node) {
  int64_t read = 0;
  const json::Value* type = node.Find("Node Type");
  if (type != nullptr && type->IsString() && type->AsString().find("Scan") != std::string::npos) {
    int64_t rows = 0;
    for (const char* key :
         {"Actual Rows", "Rows Removed by Filter", "Rows Removed by Index Recheck"}) {
      if (const json::Value* v = node.Find(key); v != nullptr && v->IsNumber()) {
        rows += v->ToInt64().value_or(0);
      }
    }
    int64_t loops = 1;
    if (const json::Value* v = node.Find("Actual Loops"); v != nullptr && v->IsNumber()) {
      loops = v->ToInt64().value_or(1);
    }
    read += rows * loops;
  }
  if (const json::Value* plans = node.Find("Plans"); plans != nullptr && plans->IsArray()) {
    for (const json::Value& child : plans->Items()) read += ScanRowsRead(child);
  }
  return read;
}

// The due listing reads through the due index and the pending index, not the scope's rows: at
// 22,000 schedules of the scope (1% due, a few pending firings, leased, deleted and disabled ones
// among them, and due schedules of another scope) its scan nodes read at most a tenth of them, and
// it answers what the due condition answers, in the same order.
TEST_P(AdAgentRunnerTest, DueListingReadsThroughItsIndexes) {
  constexpr int kRows = 22000;
  std::vector<AdAgentSchedulePO> rows;
  rows.reserve(kRows + 2000);
  for (int i = 0; i < kRows + 2000; ++i) {
    AdAgentSchedulePO r = Proposal("req-" + std::to_string(i), At(60 * 24));
    char id[16];
    std::snprintf(id, sizeof id, "s%06d", i);
    r.ID = id;
    r.Revision = 1;
    r.CreatedAt = At(0);
    r.UpdatedAt = At(0);
    // Due times fall on three instants among the due rows, so ties are ordered by id.
    const Time due = At(0).Add(-std::chrono::seconds((i * 37) % 300));
    if (i >= kRows) {
      r.RuntimeScope = "runtime-b";  // due, in another scope
      r.NextRunAt = due;
    } else if (i % 100 == 0) {
      r.NextRunAt = due;
    } else if (i % 1000 == 1) {  // a pending firing, lease free
      r.PendingAt = due;
      r.NextRunAt = due;
    } else if (i % 1000 == 3) {  // a pending firing of a disabled schedule, lease expired
      r.Enabled = false;
      r.PendingAt = due;
      r.LeaseToken = "token-" + std::to_string(i);
      r.LeaseUntil = At(0);
    } else if (i % 1000 == 5) {  // a pending firing under a held lease
      r.PendingAt = due;
      r.NextRunAt = due;
      r.LeaseToken = "token-" + std::to_string(i);
      r.LeaseUntil = At(10);
    } else if (i % 500 == 7) {  // due, but deleted
      r.NextRunAt = due;
      r.DeletedAt = At(-1);
    } else if (i % 500 == 9) {  // due, but disabled
      r.Enabled = false;
      r.NextRunAt = due;
    }
    rows.push_back(std::move(r));
  }
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &rows));
  if (postgres()) ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ANALYZE ad_agent_schedules"));

  for (int limit : {100, 200}) {
    SCOPED_TRACE(limit);
    Result<std::vector<std::string>> want =
        adAgentScheduleDue(db_.Model<AdAgentSchedulePO>(), kScope, At(0))
            .Order("COALESCE(pending_at, next_run_at) ASC, id ASC")
            .Limit(limit)
            .Pluck<std::string>(ctx_, "id");
    ZELNOR_ASSERT_OK(want);
    ASSERT_EQ(want->size(), static_cast<size_t>(limit));
    statements_.Clear();
    EXPECT_EQ(DueIDs(0, limit), *want);
    if (!postgres()) continue;

    // The listing as sent, explained: its placeholders back to the session's and its values bound.
    const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
    ASSERT_FALSE(sent.empty());
    const testsupport::StatementRecorder::Statement& listing = sent.back();
    std::string sql;
    for (size_t i = 0; i < listing.sql.size(); ++i) {
      if (listing.sql[i] == '$' && i + 1 < listing.sql.size() && std::isdigit(listing.sql[i + 1])) {
        while (i + 1 < listing.sql.size() && std::isdigit(listing.sql[i + 1])) ++i;
        sql += '?';
      } else {
        sql += listing.sql[i];
      }
    }
    std::vector<orm::Arg> args(listing.args.begin(), listing.args.end());
    Result<orm::ResultSet> plan =
        db_.QueryArgs(ctx_, "EXPLAIN (ANALYZE, FORMAT JSON) " + sql, std::move(args));
    ZELNOR_ASSERT_OK(plan);
    ASSERT_EQ(plan->size(), 1u);
    const std::string text = plan->At(0, 0).text();
    Result<json::Value> parsed = json::Parse(text);
    ASSERT_TRUE(parsed.has_value() && parsed->IsArray() && parsed->Items().size() == 1u);
    const json::Value* root = parsed->Items()[0].Find("Plan");
    ASSERT_NE(root, nullptr);
    EXPECT_LE(ScanRowsRead(*root), kRows / 10) << sql << "\n" << text;
  }
}

}  // namespace
}  // namespace zelnor::database
