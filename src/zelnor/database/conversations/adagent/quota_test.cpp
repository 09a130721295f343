// The creation quota under contention: creators of one (user, project) queue on the quota lock
// (PostgreSQL's transaction advisory lock, SQLite's in-process slot), so the count and the insert
// of one creation see every other's.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/adagent/adagent_testing.h"
#include "zelnor/database/conversations/adagent/locks_internal.h"
#include "zelnor/database/conversations/adagent/runner.h"
#include "zelnor/database/conversations/adagent/schedules_internal.h"

namespace zelnor::database {
namespace {

using adagenttesting::kProject;
using adagenttesting::kScope;
using adagenttesting::kThread;
using adagenttesting::kUser;
using adagenttesting::Proposal;
using testsupport::ErrorOf;

// More creators than free places: with one place left, one succeeds and the other seven must
// conflict.
constexpr int kCreators = 8;

class AdAgentQuotaTest : public adagenttesting::AdAgentScheduleTest {
 protected:
  // One session per creator: connections of their own on PostgreSQL, the one SQLite connection.
  std::vector<orm::Session> Sessions() {
    std::vector<orm::Session> out;
    for (int i = 0; i < kCreators; ++i) {
      if (!postgres()) {
        out.push_back(db_);
        continue;
      }
      Result<orm::Session> session = OpenSession();
      ZELNOR_EXPECT_OK(session);
      // A session that fails to open is left out, so callers check the size before they index by
      // creator.
      if (session) out.push_back(*session);
    }
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, AdAgentQuotaTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// Forty-nine seeds leave one place under the limit of 50. The racers differ in thread and runtime
// scope but share user and project, so the quota has to count across threads and scopes.
TEST_P(AdAgentQuotaTest, OneOfManyCreatorsTakesTheLastPlace) {
  std::string some_id;
  for (int i = 0; i < 49; ++i)
    some_id = MustCreate(Proposal("seed-" + std::to_string(i), At(60))).ID;
  std::vector<orm::Session> sessions = Sessions();
  ASSERT_EQ(sessions.size(), static_cast<size_t>(kCreators));
  std::atomic<int> created{0};
  std::atomic<int> conflicts{0};
  testsupport::RunAtOnce(kCreators, [&](int i) {
    AdAgentSchedulePO p = Proposal("racer-" + std::to_string(i), At(60));
    p.ThreadID = "thread-" + std::to_string(i);
    p.RuntimeScope = i % 2 == 0 ? "runtime-a" : "runtime-b";
    Result<CreateAdAgentScheduleResult> r =
        CreateAdAgentSchedule(Database(sessions[i], false), ctx_, &p);
    if (r && r->Created) ++created;
    // Losers must fail with exactly this error. Any other failure is counted in neither total, and
    // the check for seven conflicts would then miss it.
    if (ErrorOf(r).Is(ErrAdAgentScheduleConflict)) ++conflicts;
  });
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(conflicts.load(), kCreators - 1);
  Result<int64_t> live = db_.Model<AdAgentSchedulePO>().Where("deleted_at IS NULL").Count(ctx_);
  ZELNOR_ASSERT_OK(live);
  EXPECT_EQ(*live, 50);

  // Deleting one seed frees one place: 50 live rows become 49, the next creation brings them back
  // to 50, and the one after that is refused.
  ZELNOR_ASSERT_OK(
      DeleteAdAgentSchedule(db_handle_, ctx_, some_id, kScope, kUser, kProject, kThread, At(1)));
  MustCreate(Proposal("after-delete", At(60)));
  AdAgentSchedulePO over = Proposal("over", At(60));
  EXPECT_TRUE(
      ErrorOf(CreateAdAgentSchedule(db_handle_, ctx_, &over)).Is(ErrAdAgentScheduleConflict));
}

// All creators send the same proposal. The first to hold the lock inserts it; the others find it
// and get the stored schedule back with Created false, so they all see one ID.
TEST_P(AdAgentQuotaTest, ConcurrentReplaysLeaveOneRow) {
  std::vector<orm::Session> sessions = Sessions();
  ASSERT_EQ(sessions.size(), static_cast<size_t>(kCreators));
  std::atomic<int> created{0};
  std::atomic<int> replays{0};
  // Each thread writes only its own element, so no lock is needed. A failed creation leaves its
  // element empty and is missing from the counts.
  std::vector<std::string> ids(kCreators);
  testsupport::RunAtOnce(kCreators, [&](int i) {
    AdAgentSchedulePO p = Proposal("same-request", At(60));
    Result<CreateAdAgentScheduleResult> r =
        CreateAdAgentSchedule(Database(sessions[i], false), ctx_, &p);
    if (!r) return;
    ids[i] = r->Schedule.ID;
    if (r->Created) {
      ++created;
    } else {
      ++replays;
    }
  });
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(replays.load(), kCreators - 1);
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  Result<int64_t> rows = db_.Model<AdAgentSchedulePO>().Count(ctx_);
  ZELNOR_ASSERT_OK(rows);
  EXPECT_EQ(*rows, 1);
}

// The key is PostgreSQL's own reading of the same digest, and the lock is held while a creation
// runs.
TEST_P(AdAgentQuotaTest, AdvisoryKeyIsTheDigestsFirstEightBytes) {
  if (!postgres()) GTEST_SKIP() << "PostgreSQL's advisory locks";
  struct Case {
    int64_t user;
    std::string project;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the ID must stay an integer
  // throughout. The project containing a quote must enter the digest as plain text.
  const std::vector<Case> cases = {
      {kUser, std::string(kProject)},
      {1, "p"},
      {9007199254740993, "project'; SELECT pg_sleep(1); --"},
      {42, std::string(255, 'x')},
  };
  for (const Case& c : cases) {
    // The separator keeps neighbouring fields apart: without it, user 1 with project "2x" and user
    // 12 with project "x" would give the same text.
    std::string key_text = "ad_agent_schedule_quota";
    key_text += '\x1f';
    key_text += std::to_string(c.user);
    key_text += '\x1f';
    key_text += c.project;
    int64_t theirs = 0;
    // Sixteen hex digits are 8 bytes, read as a signed 64-bit number with the first byte highest.
    // A digest whose top bit is set therefore gives a negative key, and the C++ side must agree.
    Result<bool> found = db_.ScanRow(
        ctx_, &theirs,
        "SELECT ('x' || substr(encode(sha256(convert_to(?, 'UTF8')), 'hex'), 1, 16))::bit(64)::"
        "bigint",
        key_text);
    ASSERT_TRUE(found.has_value() && *found);
    EXPECT_EQ(adAgentScheduleQuotaLockKey(c.user, c.project), theirs) << c.project;
  }

  // Stops the creation at its count, which comes after the lock is taken and before the insert, so
  // the lock must be held at that moment.
  testsupport::StatementPause at_count([](std::string_view sql) {
    return (sql.find("count(") != std::string_view::npos ||
            sql.find("COUNT(") != std::string_view::npos) &&
           sql.find("ad_agent_schedules") != std::string_view::npos;
  });
  orm::Options options;
  options.observer = at_count.Observer(statements_.Observer());
  // The paused creation gets a session of its own, which leaves db_ free to look at the locks
  // meanwhile.
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  Result<CreateAdAgentScheduleResult> result;
  std::thread creator([&] {
    AdAgentSchedulePO p = Proposal("locked", At(60));
    result = CreateAdAgentSchedule(Database(*paused, false), ctx_, &p);
  });
  ASSERT_TRUE(at_count.WaitReached());
  int64_t held = 0;
  // PostgreSQL shows a 64-bit advisory key as two halves, the high 32 bits in classid and the low
  // 32 in objid; the query joins them again to compare with the key.
  Result<bool> read =
      db_.ScanRow(ctx_, &held,
                  "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                  "WHERE l.locktype = 'advisory' AND l.granted AND a.datname = current_database() "
                  "AND ((l.classid::bigint << 32) | l.objid::bigint) = ?",
                  adAgentScheduleQuotaLockKey(kUser, kProject));
  // Released and joined before the assertions, because a failed assertion would otherwise leave
  // the test with the creator still paused. The join also makes result ready to read.
  at_count.Release();
  creator.join();
  ASSERT_TRUE(read.has_value() && *read) << (read ? "" : read.error().Text());
  EXPECT_EQ(held, 1);
  ZELNOR_ASSERT_OK(result);
  EXPECT_TRUE(result->Created);
}

// On SQLite a creation waits for its slot with the context; a context that ends first opens no
// transaction.
TEST_P(AdAgentQuotaTest, SlotWaitEndsWithTheContext) {
  if (postgres()) GTEST_SKIP() << "SQLite's in-process slots";
  // The slot is the low six bits of the digest's first byte: 197 gives 5. It must match the
  // creation's own choice, or the creation would not wait.
  const size_t slot = adAgentScheduleQuotaDigest(kUser, kProject)[0] & 63;
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled while waiting" : "deadline while waiting");
    // The test holds the slot itself, so the creation can only end through its context, after
    // about 50 ms in either round.
    ZELNOR_ASSERT_OK(adAgentScheduleCreateLocks().Take(ctx_, slot));
    auto [ctx, cancel] = cancelled
                             ? WithCancel(Context::Background())
                             : WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    std::thread canceller;
    if (cancelled) {
      canceller = std::thread([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel();
      });
    }
    statements_.Clear();
    AdAgentSchedulePO p = Proposal("waiting", At(60));
    Result<CreateAdAgentScheduleResult> r = CreateAdAgentSchedule(db_handle_, ctx, &p);
    // Joined before cancel goes out of scope, since the thread uses it by reference.
    if (canceller.joinable()) canceller.join();
    // Given back before the checks; the next round takes the same slot, and the last creation
    // needs it too.
    adAgentScheduleCreateLocks().Give(slot);
    EXPECT_TRUE(ErrorOf(r).Is(ErrAdAgentScheduleUnavailable)) << ErrorOf(r).Text();
    for (const std::string& sql : statements_.Sql()) {
      EXPECT_NE(sql, "BEGIN");
      EXPECT_EQ(sql.find("ad_agent_schedules"), std::string::npos) << sql;
    }
  }
  MustCreate(Proposal("waiting", At(60)));
}

// A failed statement inside the creation or the claim is unavailable and leaves no change.
TEST_P(AdAgentQuotaTest, FailedStatementsRollBack) {
  AdAgentSchedulePO created = MustCreate(Proposal("first", At(60)));
  // Creation: the probe, BEGIN, (the advisory lock,) the replay read, the count, the insert.
  statements_.FailAt(postgres() ? 6 : 5, Errorf("injected"));
  // The fault lands on the insert: sixth on PostgreSQL, fifth on SQLite, which sends no lock
  // statement.
  AdAgentSchedulePO p = Proposal("second", At(60));
  EXPECT_TRUE(
      ErrorOf(CreateAdAgentSchedule(db_handle_, ctx_, &p)).Is(ErrAdAgentScheduleUnavailable));
  Result<int64_t> rows = db_.Model<AdAgentSchedulePO>().Count(ctx_);
  ZELNOR_ASSERT_OK(rows);
  EXPECT_EQ(*rows, 1);
  // Claim: the probe, BEGIN, the update, the read back.
  statements_.FailAt(4, Errorf("injected"));
  // The fourth statement is the read back, so the update has already run. The empty lease token
  // and unset PendingAt below show that it was undone.
  EXPECT_TRUE(ErrorOf(ClaimAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, At(60),
                                           std::chrono::minutes(1)))
                  .Is(ErrAdAgentScheduleUnavailable));
  AdAgentSchedulePO row = Stored(created.ID);
  EXPECT_EQ(row.LeaseToken, "");
  EXPECT_FALSE(row.PendingAt.has_value());
}

// A dialect that is neither PostgreSQL nor SQLite has no quota lock, so the creation is refused
// before its callback can run.
TEST(AdAgentQuotaLockTest, OtherDialectsAreUnavailable) {
  Database db(orm::UnconnectedSession("mysql"), false);
  AdAgentSchedulePO s = Proposal("r", Time());
  bool ran = false;
  Status st = adAgentScheduleCreateTx(db, Context::Background(), s, [&](orm::Session&) -> Status {
    ran = true;
    return Ok();
  });
  EXPECT_TRUE(st.error().Is(ErrAdAgentScheduleUnavailable));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zelnor::database
