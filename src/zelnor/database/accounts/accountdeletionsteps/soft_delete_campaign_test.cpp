// The whole deletion under faults: every step of it interrupted at every statement, by a failed
// statement and by the end of its backend, then resumed (the family's atomicity sweep); guarded
// writers of the identity around it; the steps of one identity racing on four connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/deletion_faults.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure.h"
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"
#include "zelnor/database/accounts/accountdeletionsteps/local_access.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_steps_testing.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

class DeletionCampaignTest : public testsupport::SoftDeleteStepsTest {
 protected:
  // The deletion resumed from wherever it stands: a stale saved inventory is walked again and
  // fenced (a committed standalone transfer makes it stale by design), then applied and
  // verified.
  void Resume() {
    Status st = Apply(saved_);
    if (!st.ok() && st.error().Is(ErrAccountDeletionScopeChanged)) {
      saved_ = RoundTrip(Inventory(guarded_));
      st = FenceAccountDeletion(guarded_, ctx_, "op-1", saved_);
      ZELNOR_ASSERT_OK(st);
      st = Apply(saved_);
    }
    ZELNOR_ASSERT_OK(st);
    st = Verify(saved_);
    ZELNOR_ASSERT_OK(st);
  }
  // Nothing lost: the applied post state, each hand-over and membership removal with exactly one
  // audit row, no membership of the identity gone without one, one marker with the post state.
  void ExpectNothingLost() {
    EXPECT_EQ(PostState(), AppliedState(kSeedClock));
    EXPECT_EQ(
        Column("SELECT resource_type || ':' || resource_id || '=' || count(*) "
               "FROM account_deletion_handoffs GROUP BY resource_type, resource_id ORDER BY 1"),
        (std::vector<std::string>{"PROJECT:p-member=1", "THREAD:t-foreign=1", "THREAD:t-member=1",
                                  "WORKSPACE_MEMBER:2=1"}));
    EXPECT_EQ(Column("SELECT to_user_id::text FROM account_deletion_handoffs h WHERE "
                     "action = 'TRANSFER_MANAGEMENT' AND to_user_id IS DISTINCT FROM "
                     "(SELECT user_id FROM projects WHERE project_id = h.resource_id UNION ALL "
                     "SELECT user_id FROM threads WHERE thread_id = h.resource_id)"),
              std::vector<std::string>{});
    EXPECT_EQ(Column("SELECT key FROM account_deletion_fences WHERE operation_id = 'op-1' AND "
                     "key = '" +
                     accountDeletionAppliedKey("op-1", saved_).value_or("") + "'")
                  .size(),
              1u);
  }

  struct Step;
  std::vector<Step> Steps();
  Step Named(const std::string& name) {
    for (Step& s : Steps()) {
      if (s.name == name) return s;
    }
    ADD_FAILURE() << name;
    return Step{};
  }
  struct Step {
    std::string name;
    std::function<void()> prepare;  // from the fenced seed to the state before the step
    std::function<Status(const Database&)> call;
    std::function<void()> resume;  // from the state before the step to the applied deletion
  };
  // The step failed at every statement k (until it succeeds), then its backend ended at every k:
  // after each, every table equals the snapshot before the call. The resume then runs from that
  // state; since every interrupted call left the tables byte for byte as they were, it is the
  // resume of each of them. Returns the count of statements the step sends (each faulted once
  // failed and once killed).
  int Campaign(const Step& step) {
    SCOPED_TRACE(step.name);
    int statements = 0;
    CampaignSteps(step, &statements);
    return statements;
  }
  void CampaignSteps(const Step& step, int* faulted) {
    Reseed();
    step.prepare();
    const AccountDeletionInventory start = saved_;
    const testsupport::TableSnapshot before = StableSnapshot();
    const Error injected = Errorf("injected");
    int& statements = *faulted;
    for (int k = 1; k < 2000; ++k) {
      statements_.Clear();
      statements_.FailAt(static_cast<size_t>(k), injected);
      Status st = step.call(guarded_);
      statements_.FailAt(0, Error());
      if (st.ok()) {
        statements = k - 1;
        break;
      }
      // (Some steps report a failed lookup with their own error, without its cause.)
      ASSERT_EQ(StableSnapshot(), before) << "statement " << k << ": " << st.error().Text();
    }
    ASSERT_GT(statements, 0);

    // The seed again (its update times are the server's clock, so the snapshot is taken anew).
    Reseed();
    step.prepare();
    const testsupport::TableSnapshot again = StableSnapshot();
    for (int k = 1; k <= statements; ++k) {
      const std::string app = "z10-" + step.name + "-" + std::to_string(k);
      testsupport::ExpectStepFailsWhenKilledAt(
          ctx_, db_, database_->dsn(), clock_, app, k,
          [&](const Database& victim) -> Status { return step.call(victim); });
      ASSERT_EQ(StableSnapshot(), again) << "backend ended at statement " << k;
    }
    saved_ = start;
    step.resume();
    ExpectNothingLost();
  }
};

Status StatusOf(const Result<AccountDeletionInventory>& r) {
  return r.has_value() ? Ok() : Status(Fail(r.error()));
}

// The steps of the campaign, each from the fenced seed.
std::vector<DeletionCampaignTest::Step> DeletionCampaignTest::Steps() {
  auto unfenced = [=, this] {
    Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-1'");
  };
  auto resumeFromFence = [=, this] {
    ZELNOR_ASSERT_OK(FenceAccountDeletion(guarded_, ctx_, "op-1", saved_));
    Resume();
  };
  auto applied = [=, this] { ZELNOR_ASSERT_OK(Apply(saved_)); };
  auto drifted = [=, this] {
    applied();
    Exec("UPDATE shares SET is_deleted = false WHERE share_id = 's-own'");
    Exec("UPDATE personal_api_keys SET revoked_at = NULL WHERE key_id = 'key-1'");
    Exec("UPDATE workflow_apps SET deleted_at = NULL WHERE id = 21");
    Exec("UPDATE projects SET is_deleted = false WHERE project_id = 'p-own'");
    Exec("UPDATE users SET delete_at = NULL WHERE id = 2");
  };
  // Another person (user 5, owner of the closed workspace) closes their account meanwhile.
  const AccountDeletionInventory closure =
      InventoryAccountClosure(guarded_, ctx_, AccountDeletionIdentity{.GlobalUID = "g5"})
          .value_or(AccountDeletionInventory());
  return {
      {"inventory", unfenced,
       [=, this](const Database& d) {
         return StatusOf(InventoryAccountDeletion(d, ctx_, Identity()));
       },
       resumeFromFence},
      {"fence", unfenced,
       [=, this](const Database& d) { return FenceAccountDeletion(d, ctx_, "op-1", saved_); },
       resumeFromFence},
      {"transfer", [] {},
       [=, this](const Database& d) {
         return TransferAccountDeletionMemberAssets(d, ctx_, "op-1", "cmd-0", saved_);
       },
       [=, this] {
         ZELNOR_ASSERT_OK(
             TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-0", saved_));
         Resume();
       }},
      {"revocation", [] {},
       [=, this](const Database& d) { return RevokeAccountDeletionLocalAccess(d, ctx_, saved_); },
       [=, this] {
         ZELNOR_ASSERT_OK(RevokeAccountDeletionLocalAccess(guarded_, ctx_, saved_));
         Resume();
       }},
      {"apply", [] {},
       [=, this](const Database& d) {
         return ApplyAccountDeletionSoftDelete(d, ctx_, "op-1", "cmd-1", saved_);
       },
       [=, this] { Resume(); }},
      {"repair", drifted,
       [=, this](const Database& d) {
         return RepairAccountDeletionSoftDeleted(d, ctx_, "op-1", saved_);
       },
       [=, this] {
         ZELNOR_ASSERT_OK(Repair(saved_));
         Resume();
       }},
      {"closure", [] {},
       [=, this](const Database& d) { return ApplyAccountClosure(d, ctx_, "op-5", closure); },
       [=, this] {
         ZELNOR_ASSERT_OK(ApplyAccountClosure(guarded_, ctx_, "op-5", closure));
         Resume();
       }},
      {"backfill",
       [=, this] {
         applied();
         Exec("UPDATE users SET delete_at = NULL");
       },
       [=, this](const Database& d) {
         Result<int64_t> n = BackfillAccountDeletionUserDeleteAt(d, ctx_, "op-1", saved_, false);
         return n.has_value() ? Ok() : Status(Fail(n.error()));
       },
       [=, this] {
         Result<int64_t> n =
             BackfillAccountDeletionUserDeleteAt(guarded_, ctx_, "op-1", saved_, false);
         ZELNOR_ASSERT_OK(n);
         EXPECT_EQ(*n, 2);
         Resume();
       }},
  };
}

// The eight steps of the deletion, each interrupted at every statement (the walk, the fence, the
// standalone transfer, the revocation, the apply, the repair, an account closure and the
// backfill), reported as the family's atomicity sweep: one line with the steps, the statements
// faulted (both variants) and the failures (each failed check of a step counts once).
TEST_F(DeletionCampaignTest, AtomicitySweep) {
  // The campaign's step and the operation it calls.
  constexpr std::pair<const char*, const char*> kSteps[] = {
      {"inventory", "InventoryAccountDeletion"},
      {"fence", "FenceAccountDeletion"},
      {"transfer", "TransferAccountDeletionMemberAssets"},
      {"revocation", "RevokeAccountDeletionLocalAccess"},
      {"apply", "ApplyAccountDeletionSoftDelete"},
      {"repair", "RepairAccountDeletionSoftDeleted"},
      {"closure", "ApplyAccountClosure"},
      {"backfill", "BackfillAccountDeletionUserDeleteAt"}};
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  testsupport::SweepReport report;
  for (const auto& [step, operation] : kSteps) {
    const int before = result->total_part_count();
    const int statements = Campaign(Named(step));
    report.operations.push_back(operation);
    report.statements += 2 * static_cast<size_t>(statements);
    for (int i = before; i < result->total_part_count(); ++i) {
      if (result->GetTestPartResult(i).failed()) report.failures.push_back(operation);
    }
  }
  std::string names;
  for (const std::string& op : report.operations) names += (names.empty() ? "" : ", ") + op;
  std::printf(
      "atomicity sweep accounts/accountdeletionsteps: %zu operations (%s), %zu statements "
      "faulted, %zu failures\n",
      report.operations.size(), names.c_str(), report.statements, report.failures.size());
  std::fflush(stdout);
}

// The host stops between steps and starts again: after the fence before the cache learned the
// keys, and after a committed standalone transfer before the apply. Both resume the same way.
TEST_F(DeletionCampaignTest, AHostStopBetweenSteps) {
  // Fenced (SetUp), nothing published: a new process with a new handle resumes.
  Database restarted(db_, false);
  ZELNOR_ASSERT_OK(restarted.EnableAccountDeletionGuards(ctx_));
  ZELNOR_ASSERT_OK(ApplyAccountDeletionSoftDelete(restarted, ctx_, "op-1", "cmd-1", saved_));
  ExpectNothingLost();

  Reseed();
  ZELNOR_ASSERT_OK(TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-0", saved_));
  Database again(db_, false);
  ZELNOR_ASSERT_OK(again.EnableAccountDeletionGuards(ctx_));
  Resume();
  ExpectNothingLost();
}

// Guarded writers of the identity run throughout the deletion. Read right after the fence
// commits, no writer's row has a later commit time than the fence rows; every attempt after it is
// refused with ErrAccountDeleting, and no refused marker is anywhere at the end.
TEST_F(DeletionCampaignTest, GuardedWritersThroughoutTheDeletion) {
  Reseed();
  Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-1'");
  Result<orm::Session> writers = OpenSession();
  ZELNOR_ASSERT_OK(writers);
  Database writerDB(*writers, false);
  ZELNOR_ASSERT_OK(writerDB.EnableAccountDeletionGuards(ctx_));
  testsupport::GuardedWriterLoop loop(
      4, [&](const Context& c, int w, const std::string& marker) -> Status {
        UserPO u;
        u.ID = 1 + w % 2;
        u.Name = marker;
        return UpdateUser(writerDB, c, &u);
      });
  loop.Start();
  ASSERT_TRUE(loop.WaitForAttempts(2));
  Status st;
  for (int i = 0; i < 20; ++i) {
    saved_ = RoundTrip(Inventory(guarded_));
    st = FenceAccountDeletion(guarded_, ctx_, "op-1", saved_);
    if (st.ok() || !st.error().Is(ErrAccountDeletionScopeChanged)) break;
  }
  const auto fencedAt = std::chrono::system_clock::now();
  ZELNOR_ASSERT_OK(st);
  // Commit times, read right after the fence's commit (the apply rewrites the users rows later).
  std::vector<int64_t> later;
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &later,
               "SELECT count(*) FROM users WHERE name LIKE 'w%' AND "
               "pg_xact_commit_timestamp(xmin) > (SELECT min(pg_xact_commit_timestamp(xmin)) "
               "FROM account_deletion_fences WHERE operation_id = 'op-1')"));
  EXPECT_EQ(later, std::vector<int64_t>{0});
  st = Apply(saved_);
  ZELNOR_ASSERT_OK(st);
  const size_t before = loop.Attempts().size();
  ASSERT_TRUE(loop.WaitForAttempts(static_cast<int>(before / 4) + 3));
  loop.Stop();
  ZELNOR_ASSERT_OK(Verify(saved_));

  const std::vector<std::string> names = Column("SELECT coalesce(name, '') FROM users");
  int refusedAfter = 0;
  for (const testsupport::GuardedWriterLoop::Attempt& a : loop.Attempts()) {
    if (!a.err.IsNil()) {
      EXPECT_TRUE(a.err.Is(ErrAccountDeleting)) << a.marker << ": " << a.err.Text();
      EXPECT_EQ(std::find(names.begin(), names.end(), a.marker), names.end()) << a.marker;
    }
    if (a.started > fencedAt) {
      EXPECT_FALSE(a.err.IsNil()) << a.marker;
      ++refusedAfter;
    }
  }
  EXPECT_GT(refusedAfter, 0);
}

// Apply, repair, standalone transfer and backfill of one identity on four connections serialise
// on the frozen scope's locks without a deadlock; whichever order they take, the deletion then
// resumes to the applied state.
TEST_F(DeletionCampaignTest, FourStepsOfOneIdentityAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Reseed();
    std::vector<Database> handles;
    for (int i = 0; i < 4; ++i) {
      Result<orm::Session> s = OpenSession();
      ZELNOR_ASSERT_OK(s);
      handles.emplace_back(*s, false);
      ZELNOR_ASSERT_OK(handles.back().EnableAccountDeletionGuards(ctx_));
    }
    Status results[4];
    testsupport::RunAtOnce(4, [&](int i) {
      switch (i) {
        case 0:
          results[i] = ApplyAccountDeletionSoftDelete(handles[i], ctx_, "op-1", "cmd-1", saved_);
          break;
        case 1:
          results[i] = RepairAccountDeletionSoftDeleted(handles[i], ctx_, "op-1", saved_);
          break;
        case 2:
          results[i] =
              TransferAccountDeletionMemberAssets(handles[i], ctx_, "op-1", "cmd-0", saved_);
          break;
        default: {
          Result<int64_t> n =
              BackfillAccountDeletionUserDeleteAt(handles[i], ctx_, "op-1", saved_, false);
          results[i] = n.has_value() ? Ok() : Status(Fail(n.error()));
        }
      }
    });
    for (const Status& r : results) {
      if (r.ok()) continue;
      EXPECT_TRUE(r.error().Is(ErrAccountDeletionNotApplied) ||
                  r.error().Is(ErrAccountDeletionScopeChanged))
          << r.error().Text();
    }
    // The apply and the transfer cannot both commit their changes: one makes the other's scope
    // stale.
    EXPECT_FALSE(results[0].ok() && results[2].ok());
    Resume();
    ExpectNothingLost();
  }
}

TEST_F(DeletionCampaignTest, TwoAppliesOfOneOperation) {
  Result<orm::Session> a = OpenSession();
  Result<orm::Session> b = OpenSession();
  ASSERT_TRUE(a.has_value() && b.has_value());
  Database handles[] = {Database(*a, false), Database(*b, false)};
  for (Database& h : handles) ZELNOR_ASSERT_OK(h.EnableAccountDeletionGuards(ctx_));
  Status results[2];
  testsupport::RunAtOnce(2, [&](int i) {
    results[i] = ApplyAccountDeletionSoftDelete(handles[i], ctx_, "op-1", "cmd-1", saved_);
  });
  ZELNOR_EXPECT_OK(results[0]);
  ZELNOR_EXPECT_OK(results[1]);
  ExpectNothingLost();
}

// The apply's locks against a guarded writer of a subject in its scope (the owner of the open
// workspace, not fenced), both orders forced: the second waits for the first's fence key and goes
// on once it commits; neither deadlocks.
TEST_F(DeletionCampaignTest, LockOrderAgainstAGuardedWriter) {
  for (const bool applyFirst : {true, false}) {
    SCOPED_TRACE(applyFirst ? "apply first" : "writer first");
    Reseed();
    const std::string name = applyFirst ? "after" : "before";
    testsupport::StatementPause pause(
        applyFirst ? std::function<bool(std::string_view)>([](std::string_view sql) {
          return sql.find("owner_id = ") != std::string_view::npos &&
                 sql.find("FOR UPDATE") != std::string_view::npos;
        })
                   : std::function<bool(std::string_view)>(testsupport::NthStatement("UPDATE", 1)));
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    Result<orm::Session> free = OpenSession();
    ASSERT_TRUE(paused.has_value() && free.has_value());
    Database pausedDB(*paused, false), freeDB(*free, false);
    ZELNOR_ASSERT_OK(pausedDB.EnableAccountDeletionGuards(ctx_));
    ZELNOR_ASSERT_OK(freeDB.EnableAccountDeletionGuards(ctx_));
    auto writer = [&](const Database& d) {
      UserPO u;
      u.ID = 3;
      u.Name = name;
      return UpdateUser(d, ctx_, &u);
    };
    auto apply = [&](const Database& d) {
      return ApplyAccountDeletionSoftDelete(d, ctx_, "op-1", "cmd-1", saved_);
    };
    Status writerResult, applyResult;
    std::thread first([&] {
      if (applyFirst) {
        applyResult = apply(pausedDB);
      } else {
        writerResult = writer(pausedDB);
      }
    });
    ASSERT_TRUE(pause.WaitReached());
    std::thread second([&] {
      if (applyFirst) {
        writerResult = writer(freeDB);
      } else {
        applyResult = apply(freeDB);
      }
    });
    EXPECT_TRUE(WaitForLockWaiters(1));
    pause.Release();
    first.join();
    second.join();
    ZELNOR_EXPECT_OK(applyResult);
    ZELNOR_EXPECT_OK(writerResult);
    EXPECT_EQ(Column("SELECT name FROM users WHERE id = 3"), std::vector<std::string>{name});
    ExpectNothingLost();
  }
}

}  // namespace
}  // namespace zelnor::database
