/*
 * Drives the watermark queue against a PostgreSQL session and checks the stored rows, the returned
 * values and the SQL that was sent. The fixture migrates the table, and its helpers plant rows in
 * states that claims alone would reach slowly or not at all, then read them back. Time comes from
 * the fixture's clock, so a test makes a claim stale by moving that clock or by choosing the retry
 * times, without sleeping. One list of operations serves both the done-context test and the fault
 * test. The last tests cover atomicity, calendar-day clean-up and parallel workers on connections
 * of their own.
 */
#include "zelnor/database/workspace/watermarks/tasks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/ids.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class WatermarkTasksTest : public testsupport::PostgresSessionTest {
 protected:
  // The base set-up has to come first, since the store is built on its db_. After a skip or a
  // fatal failure there, nothing more is attempted.
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The false turns the handle's autoMigrate flag off, which the first test relies on to show
    // that the migration runs regardless.
    store_ = Database(db_, false);
    Status st = AutoMigrateWatermarkResult(store_);
    ZELNOR_ASSERT_OK(st);
  }

  // A stored task as a test sets it up.
  struct Seed {
    std::string status;
    int64_t attempt_count;
    int64_t max_attempts;
    Duration age;                                           // updated_at = now - age
    std::optional<std::string> url = "https://wm/old.png";  // nullopt: NULL
  };

  // Writes the row directly through db_, past the claim's rules, so any status and attempt count
  // can be set. The error message and the token get fixed values: the first lets a test see that a
  // take-over cleared it, the second is the "old-token" that later tests present as the current
  // token.
  void Store(const std::string& path, const Seed& seed) {
    WatermarkResultPO row;
    row.OutputPath = path;
    row.WatermarkURL = seed.url.value_or("");
    row.Status = seed.status;
    row.ErrorMessage = "earlier failure";
    row.AttemptCount = seed.attempt_count;
    row.MaxAttempts = seed.max_attempts;
    row.ClaimToken = "old-token";
    // A day in the past, so a take-over that keeps created_at can be told from one that resets it
    // to the current time.
    row.CreatedAt = clock_.Now().Add(-hours(24));
    row.UpdatedAt = clock_.Now().Add(-seed.age);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &row));
    // The row was created with an empty string when the seed has no URL, so a second statement
    // turns it into NULL. The claim's condition has a separate branch for each of the two.
    if (!seed.url) {
      ZELNOR_ASSERT_OK(db_.Exec(
          ctx_, "UPDATE watermark_results SET watermark_url = NULL WHERE output_path = ?", path));
    }
  }

  // A failed read is recorded as a test failure and yields a default row, so the caller's
  // comparisons still run instead of dereferencing a missing value.
  WatermarkResultPO Read(const std::string& path) {
    Result<WatermarkResultPO> row = GetWatermarkResultByPath(store_, ctx_, path);
    ZELNOR_EXPECT_OK(row) << path << ": " << row.error().Text();
    return row.value_or(WatermarkResultPO{});
  }

  // Falls back to -1 on an error because no real count can equal it; 0 would let a check for an
  // empty table pass.
  int64_t Rows() {
    Result<int64_t> n = db_.Model<WatermarkResultPO>().Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(-1);
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(WatermarkTasksTest, MigrationRunsWhateverTheHandlesFlagSays) {
  // SetUp migrated through a handle whose autoMigrate flag is off; again is harmless.
  ASSERT_FALSE(store_.AutoMigrateEnabled());
  // SetUp has already migrated, so this second run meets an existing table and must still succeed.
  Status again = AutoMigrateWatermarkResult(store_);
  ZELNOR_ASSERT_OK(again);
  // The claim's insert names output_path in ON CONFLICT, which PostgreSQL accepts only with a
  // matching unique index on that column.
  Result<bool> unique =
      db_.HasIndex(ctx_, "watermark_results", "idx_watermark_results_output_path");
  ZELNOR_ASSERT_OK(unique);
  EXPECT_TRUE(*unique);
}

// Runs each case on an output of its own and compares the whole effect: a won claim must rewrite
// the row, a refused one must leave it as it was.
TEST_F(WatermarkTasksTest, ClaimRules) {
  struct Case {
    const char* name;
    std::optional<Seed> seed;  // nullopt: no row yet
    // A negative value puts the retry time in the future: -1h gives now + 1h, which every stored
    // updated_at precedes. Age can then not be the reason for a refusal, so "unknown status" and
    // "completed with its URL" are refused for their status alone. The two failed cases give the
    // two times opposite answers, which shows that a failed row is judged by failed_retry only.
    Duration pending_retry;    // the retry times are now - these
    Duration failed_retry;
    int64_t initial_max;
    bool claimed;
    int64_t want_attempts, want_max;  // of the row afterwards
  };
  const Duration m5 = minutes(5);
  // The limit is the larger of the stored and the initial one, and attempts must be below it.
  // Stored 5, initial 3, attempts 4: 4 < 5, claimed, now 5 attempts. Stored 2, initial 3, attempts
  // 2: 2 < 3, claimed, and the stored limit rises to 3. With 3 attempts instead, 3 < 3 fails and
  // the stored limit stays 2. Ages are compared strictly too: a pending row exactly 5 minutes old
  // is not before now - 5min and stays held.
  const Case cases[] = {
      {"first claim inserts", std::nullopt, m5, m5, 3, true, 1, 3},
      {"fresh pending claim", Seed{"pending", 1, 3, minutes(1)}, m5, m5, 3, false, 1, 3},
      {"pending at the retry time", Seed{"pending", 1, 3, m5}, m5, m5, 3, false, 1, 3},
      {"stale pending claim", Seed{"pending", 1, 3, minutes(10)}, m5, m5, 3, true, 2, 3},
      {"stored limit above the initial", Seed{"pending", 4, 5, minutes(10)}, m5, m5, 3, true, 5, 5},
      {"stored limit reached", Seed{"pending", 5, 5, minutes(10)}, m5, m5, 3, false, 5, 5},
      {"initial limit above the stored", Seed{"failed", 2, 2, minutes(10)}, m5, m5, 3, true, 3, 3},
      {"initial limit reached", Seed{"failed", 3, 2, minutes(10)}, m5, m5, 3, false, 3, 2},
      {"failed before the failed retry time", Seed{"failed", 1, 5, minutes(10)}, hours(1), m5, 5,
       true, 2, 5},
      {"failed too recently", Seed{"failed", 1, 5, minutes(1)}, -hours(1), m5, 5, false, 1, 5},
      {"completed with its URL", Seed{"completed", 1, 5, hours(48)}, -hours(1), -hours(1), 5, false,
       1, 5},
      {"completed with an empty URL", Seed{"completed", 1, 5, seconds(0), ""}, m5, m5, 5, true, 2,
       5},
      {"completed with a NULL URL", Seed{"completed", 1, 5, seconds(0), std::nullopt}, m5, m5, 5,
       true, 2, 5},
      {"completed without URL and out of attempts",
       Seed{"completed", 5, 5, seconds(0), std::nullopt}, m5, m5, 5, false, 5, 5},
      {"unknown status", Seed{"processing", 1, 5, hours(48)}, -hours(1), -hours(1), 5, false, 1, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new path per case keeps the rows apart, as output_path is unique in the table.
    const std::string path = "/out/" + std::to_string(++n) + ".mp4";
    if (c.seed) Store(path, *c.seed);
    // Read back from the table rather than rebuilt from the seed, so the later comparison is
    // between two stored values and rounding by the database cannot disturb it.
    const std::optional<WatermarkResultPO> before =
        c.seed ? std::optional(Read(path)) : std::nullopt;
    // This is compared for equality with updated_at as read back, so it has to be a time the
    // column can hold exactly; PostgreSQL timestamps stop at microseconds.
    const Time now = clock_.StoredNow();

    Result<WatermarkClaim> claim =
        ClaimWatermarkTask(store_, ctx_, path, "https://wm/new.png", now.Add(-c.pending_retry),
                           now.Add(-c.failed_retry), c.initial_max);
    ZELNOR_ASSERT_OK(claim);
    EXPECT_EQ(claim->Claimed, c.claimed);
    const WatermarkResultPO after = Read(path);
    EXPECT_EQ(after.AttemptCount, c.want_attempts);
    EXPECT_EQ(after.MaxAttempts, c.want_max);
    if (c.claimed) {
      EXPECT_TRUE(IsCanonicalUUID(claim->ClaimToken)) << claim->ClaimToken;
      // In the 8-4-4-4-12 form the version digit opens the third group: 8 digits, a dash, 4 digits
      // and a dash put it at index 14.
      EXPECT_EQ(claim->ClaimToken[14], '4');  // version 4
      EXPECT_EQ(after.ClaimToken, claim->ClaimToken);
      EXPECT_EQ(after.Status, "pending");
      EXPECT_EQ(after.WatermarkURL, "https://wm/new.png");
      // Store had left "earlier failure" here, so an empty message after a take-over shows that it
      // was cleared.
      EXPECT_EQ(after.ErrorMessage, "");
      EXPECT_TRUE(after.UpdatedAt.Equal(now));
      // A take-over keeps the row's creation time; only an inserted row gets the current one.
      EXPECT_TRUE(after.CreatedAt.Equal(before ? before->CreatedAt : now));
    } else {
      EXPECT_EQ(claim->ClaimToken, "");
      // A refusal needs a row that caused it. Stopping here also protects the dereferences of
      // before that follow.
      ASSERT_TRUE(before.has_value());
      // The old token must survive a refused claim, otherwise the present holder could no longer
      // mark its own task failed.
      EXPECT_EQ(after.ClaimToken, before->ClaimToken);
      EXPECT_EQ(after.Status, before->Status);
      EXPECT_EQ(after.WatermarkURL, before->WatermarkURL);
      EXPECT_EQ(after.ErrorMessage, before->ErrorMessage);
      EXPECT_TRUE(after.UpdatedAt.Equal(before->UpdatedAt));
    }
  }
}

TEST_F(WatermarkTasksTest, RefusedArgumentsWriteNothing) {
  const Time now = clock_.StoredNow();
  Result<WatermarkClaim> claim;
  // 0 is the largest value that must be refused, -3 stands for the negative ones.
  for (int64_t max : {0, -3}) {
    claim = ClaimWatermarkTask(store_, ctx_, "/out/a", "u", now, now, max);
    ASSERT_FALSE(claim.has_value());
    EXPECT_EQ(claim.error().Text(),
              "watermark max attempts must be positive: " + std::to_string(max));
  }
  // The token is checked before the row is looked for: /out/a has no row, yet the answer is an
  // error and not false.
  Result<bool> marked = MarkWatermarkTaskFailed(store_, ctx_, "/out/a", "", "boom");
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error().Text(), "watermark claim token is required");
  EXPECT_EQ(Rows(), 0);

  // A blank or padded output path would become a task of its own: nothing is sent for it.
  for (const std::string path : {"", "  ", " /out/a"}) {
    SCOPED_TRACE("[" + path + "]");
    // Cleared for each path, so the count at the end of the loop covers this path's calls alone.
    statements_.Clear();
    claim = ClaimWatermarkTask(store_, ctx_, path, "u", now, now, 3);
    ASSERT_FALSE(claim.has_value());
    EXPECT_TRUE(claim.error().Is(orm::ErrRecordNotFound)) << claim.error().Text();
    // The padded path is not blank, so only the claim is tried with it. For blank paths the other
    // calls answer as they do for an output without a row: false, not found, and success for the
    // delete.
    if (BlankID(path)) {
      EXPECT_EQ(MarkWatermarkTaskFailed(store_, ctx_, path, "token", "boom"), Result<bool>(false));
      EXPECT_TRUE(GetWatermarkResultByPath(store_, ctx_, path).error().Is(orm::ErrRecordNotFound));
      ZELNOR_EXPECT_OK(DeleteWatermarkResult(store_, ctx_, path));
    }
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(Rows(), 0);

  const Database unconfigured;
  // The limit of 0 is wrong as well, and so is the empty token below. Getting the configuration
  // error in both calls shows that the missing session is reported first.
  claim = ClaimWatermarkTask(unconfigured, ctx_, "/out/a", "u", now, now, 0);
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error().Text(), "watermark database is not configured");
  marked = MarkWatermarkTaskFailed(unconfigured, ctx_, "/out/a", "", "boom");
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error().Text(), "watermark database is not configured");
}

// Two claims of one output follow each other, and then each token is tried for marking the
// failure.
TEST_F(WatermarkTasksTest, OnlyTheCurrentHolderMarksFailure) {
  const Time t0 = clock_.Now();
  Result<WatermarkClaim> first =
      ClaimWatermarkTask(store_, ctx_, "/out/a", "u1", t0.Add(-minutes(5)), t0, 3);
  ASSERT_TRUE(first.has_value() && first->Claimed);

  clock_.Advance(minutes(10));
  const Time t1 = clock_.Now();
  // The first claim set updated_at to t0. The clock is now at t0 + 10min and the pending retry
  // time at t0 + 5min, so the claim counts as stale and is taken over.
  Result<WatermarkClaim> second =
      ClaimWatermarkTask(store_, ctx_, "/out/a", "u2", t1.Add(-minutes(5)), t1, 3);
  ASSERT_TRUE(second.has_value() && second->Claimed);
  EXPECT_NE(second->ClaimToken, first->ClaimToken);

  struct Case {
    std::string token;
    bool changed;
  };
  // Quotes, a line break, more than 10000 characters and a multi-byte letter: the message must
  // come back byte for byte, neither cut nor escaped.
  const std::string message = "encoder crashed: \"exit 1\"\n" + std::string(10000, 'x') + " é";
  // Moves the clock off the time of the second claim, so the check on updated_at further down can
  // only pass if the mark itself wrote it.
  clock_.Advance(seconds(3));
  // The order matters. The two wrong tokens come while the task is still pending, so only the
  // token can explain their false. The current token then succeeds once, and its repetition gets
  // false because the task is now failed.
  for (const Case& c : {Case{first->ClaimToken, false}, Case{"not-a-token", false},
                        Case{second->ClaimToken, true}, Case{second->ClaimToken, false}}) {
    Result<bool> changed = MarkWatermarkTaskFailed(store_, ctx_, "/out/a", c.token, message);
    ZELNOR_ASSERT_OK(changed);
    EXPECT_EQ(*changed, c.changed) << c.token;
  }
  const WatermarkResultPO row = Read("/out/a");
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, message);
  EXPECT_TRUE(row.UpdatedAt.Equal(clock_.StoredNow()));
  // Marking leaves the token in place, so the refused repetition above was due to the status and
  // not to a changed token.
  EXPECT_EQ(row.ClaimToken, second->ClaimToken);

  // An output without a row gives false, not an error.
  Result<bool> other = MarkWatermarkTaskFailed(store_, ctx_, "/out/none", "t", "m");
  ZELNOR_ASSERT_OK(other);
  EXPECT_FALSE(*other);
}

TEST_F(WatermarkTasksTest, ReadDeleteAndStartOver) {
  Result<WatermarkResultPO> missing = GetWatermarkResultByPath(store_, ctx_, "/out/a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound)) << missing.error().Text();
  ZELNOR_EXPECT_OK(DeleteWatermarkResult(store_, ctx_, "/out/a"));  // none is no error

  Store("/out/a", Seed{"pending", 5, 5, hours(1)});
  Store("/out/b", Seed{"pending", 1, 5, hours(1)});
  const Time now = clock_.StoredNow();
  // The row is an hour old and the retry time is now, so it is stale; 5 attempts against a limit
  // of 5 are all that blocks it.
  Result<WatermarkClaim> spent = ClaimWatermarkTask(store_, ctx_, "/out/a", "u", now, now, 5);
  ZELNOR_ASSERT_OK(spent);
  EXPECT_FALSE(spent->Claimed);  // out of attempts while the row exists

  ZELNOR_ASSERT_OK(DeleteWatermarkResult(store_, ctx_, "/out/a"));
  EXPECT_FALSE(GetWatermarkResultByPath(store_, ctx_, "/out/a").has_value());
  EXPECT_EQ(Read("/out/b").AttemptCount, 1);  // other outputs stay
  // With the row gone the update finds nothing and the insert creates a new task, which is why the
  // same limit of 5 admits it and the count restarts at 1.
  Result<WatermarkClaim> again = ClaimWatermarkTask(store_, ctx_, "/out/a", "u", now, now, 5);
  ASSERT_TRUE(again.has_value() && again->Claimed);
  EXPECT_EQ(Read("/out/a").AttemptCount, 1);
}

TEST_F(WatermarkTasksTest, PendingListOldestFirst) {
  // created_at in claim order; then /out/3 is taken over (still pending) and /out/2 fails.
  std::map<std::string, std::string> tokens;
  for (const char* path : {"/out/1", "/out/2", "/out/3", "/out/4"}) {
    Result<WatermarkClaim> c =
        ClaimWatermarkTask(store_, ctx_, path, "u", clock_.Now(), clock_.Now(), 5);
    ASSERT_TRUE(c.has_value() && c->Claimed);
    tokens[path] = c->ClaimToken;
    // One second between claims gives each row its own created_at, so the order does not fall to
    // the tie-break by id.
    clock_.Advance(seconds(1));
  }
  // /out/3 was last updated two seconds before the present clock time and so lies before the retry
  // time. The take-over changes its updated_at but not its created_at: sorted by creation the list
  // is 1, 3, 4, while sorting by update would give 1, 4, 3.
  Result<WatermarkClaim> stale =
      ClaimWatermarkTask(store_, ctx_, "/out/3", "u", clock_.Now(), clock_.Now(), 5);
  ASSERT_TRUE(stale.has_value() && stale->Claimed);
  // Uses the token from the first loop, still current because /out/2 was not taken over. The
  // failed row must drop out of the list.
  Result<bool> failed = MarkWatermarkTaskFailed(store_, ctx_, "/out/2", tokens["/out/2"], "x");
  ASSERT_TRUE(failed.has_value() && *failed);

  struct Case {
    int64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {-1, {"/out/1", "/out/3", "/out/4"}},
      {0, {}},
      {2, {"/out/1", "/out/3"}},
      {10, {"/out/1", "/out/3", "/out/4"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<WatermarkResultPO>> rows = GetPendingWatermarkResults(store_, ctx_, c.limit);
    ZELNOR_ASSERT_OK(rows);
    std::vector<std::string> paths;
    for (const WatermarkResultPO& r : *rows) paths.push_back(r.OutputPath);
    EXPECT_EQ(paths, c.want) << "limit " << c.limit;
  }
}

TEST_F(WatermarkTasksTest, CleanupRemovesOnlyOldCompletedTasks) {
  // Eight and six days lie a full day either side of the seven-day cut-off, so an hour's shift
  // from a daylight-saving change on the machine cannot alter the result.
  Store("/done/old", Seed{"completed", 1, 5, hours(24 * 8)});
  Store("/done/recent", Seed{"completed", 1, 5, hours(24 * 6)});
  Store("/done/today", Seed{"completed", 1, 5, minutes(1)});
  // Far older than every cut-off used here, so only their status keeps this row and the failed
  // one.
  Store("/pending/old", Seed{"pending", 1, 5, hours(24 * 30)});
  Store("/failed/old", Seed{"failed", 1, 5, hours(24 * 30)});

  // A negative age is refused before anything is deleted.
  Result<int64_t> refused = CleanupOldWatermarkResults(store_, ctx_, -1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "watermark cleanup age must not be negative: -1");
  EXPECT_EQ(Rows(), 5);

  Result<int64_t> week = CleanupOldWatermarkResults(store_, ctx_, 7);
  ZELNOR_ASSERT_OK(week);
  EXPECT_EQ(*week, 1);
  EXPECT_FALSE(GetWatermarkResultByPath(store_, ctx_, "/done/old").has_value());
  EXPECT_EQ(Rows(), 4);

  Result<int64_t> all = CleanupOldWatermarkResults(store_, ctx_, 0);  // everything before now
  ZELNOR_ASSERT_OK(all);
  // The six-day-old row and the one from a minute ago; with the four rows left after the first
  // clean-up, the pending and the failed one remain.
  EXPECT_EQ(*all, 2);
  for (const char* kept : {"/pending/old", "/failed/old"}) {
    ZELNOR_EXPECT_OK(GetWatermarkResultByPath(store_, ctx_, kept)) << kept;
  }
}

// Every operation of the store, for the tables below; each returns its error (nil on success).
struct Operation {
  const char* name;
  std::function<Error(const Database&, const Context&)> call;
};

// The calls have an effect only if the caller has stored a pending /out/a with Store's "old-token"
// and a completed row; the claim works on /out/new, which must not exist. The lambdas copy now and
// the err helper, so the list may outlive the argument.
std::vector<Operation> Operations(const Time& now) {
  auto err = [](const auto& r) {
    // Status and Result are asked for success in different ways. The branch is chosen at compile
    // time, so each type only has to support its own.
    if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Status>) {
      return r.ok() ? Error() : r.error();
    } else {
      return r.has_value() ? Error() : r.error();
    }
  };
  return {
      {"claim",
       [=](const Database& db, const Context& ctx) {
         return err(ClaimWatermarkTask(db, ctx, "/out/new", "u", now, now, 5));
       }},
      {"mark failed",
       [=](const Database& db, const Context& ctx) {
         return err(MarkWatermarkTaskFailed(db, ctx, "/out/a", "old-token", "boom"));
       }},
      {"read",
       [=](const Database& db, const Context& ctx) {
         return err(GetWatermarkResultByPath(db, ctx, "/out/a"));
       }},
      {"delete", [=](const Database& db,
                     const Context& ctx) { return err(DeleteWatermarkResult(db, ctx, "/out/a")); }},
      {"pending list",
       [=](const Database& db, const Context& ctx) {
         return err(GetPendingWatermarkResults(db, ctx, -1));
       }},
      {"cleanup", [=](const Database& db,
                      const Context& ctx) { return err(CleanupOldWatermarkResults(db, ctx, 0)); }},
  };
}

TEST_F(WatermarkTasksTest, ADoneContextSendsNoStatement) {
  // One row that the mark and the delete would change and one that the clean-up would remove, so
  // the unchanged count at the end means something.
  Store("/out/a", Seed{"pending", 1, 5, hours(1)});
  Store("/out/done", Seed{"completed", 1, 5, hours(48)});
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline has already passed when the context is made, so the test need not wait for it.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const Operation& op : Operations(clock_.Now())) {
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(op.name) + ": " + want.Text());
      statements_.Clear();
      Error err = op.call(store_, ctx);
      EXPECT_TRUE(err.Is(want)) << (err.IsNil() ? "no error" : err.Text());
      // An error alone would not prove that the context was checked first; the empty statement log
      // does.
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(Read("/out/a").ClaimToken, "old-token");
}

// The claim's two statements, as the benchmark's hand-written side sends them.
constexpr char kTakeOver[] =
    "UPDATE \"watermark_results\" SET \"watermark_url\" = $1, \"status\" = $2, "
    "\"error_message\" = $3, \"attempt_count\" = attempt_count + 1, "
    "\"max_attempts\" = CASE WHEN max_attempts < $4 THEN $5 ELSE max_attempts END, "
    "\"claim_token\" = $6, \"updated_at\" = $7 WHERE (output_path = $8) AND "
    "(attempt_count < CASE WHEN max_attempts < $9 THEN $10 ELSE max_attempts END) AND "
    "((status = $11 AND updated_at < $12) OR (status = $13 AND updated_at < $14) OR "
    "(status = $15 AND (watermark_url IS NULL OR watermark_url = '')))";
// When the output already has a row, DO NOTHING makes PostgreSQL return no id, which is how a
// suppressed insert can be told from a successful one without an error.
constexpr char kInsert[] =
    "INSERT INTO \"watermark_results\" (\"output_path\",\"watermark_url\",\"status\","
    "\"error_message\",\"attempt_count\",\"max_attempts\",\"claim_token\",\"created_at\","
    "\"updated_at\") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) ON CONFLICT (\"output_path\") DO NOTHING "
    "RETURNING \"id\"";

TEST_F(WatermarkTasksTest, StatementsOfTheClaim) {
  // Against the retry time of five minutes ago, an hour-old row can be taken over and a
  // one-second-old row is held.
  Store("/out/stale", Seed{"pending", 1, 5, hours(1)});
  Store("/out/fresh", Seed{"pending", 1, 5, seconds(1)});
  struct Case {
    const char* path;
    bool claimed;
    std::vector<std::string> sql;
  };
  const Case cases[] = {
      {"/out/stale", true, {kTakeOver}},            // taken over: the update alone
      {"/out/new", true, {kTakeOver, kInsert}},     // inserted
      {"/out/fresh", false, {kTakeOver, kInsert}},  // held: the insert is suppressed
  };
  const Time retry = clock_.Now().Add(-minutes(5));
  for (const Case& c : cases) {
    statements_.Clear();
    Result<WatermarkClaim> claim = ClaimWatermarkTask(store_, ctx_, c.path, "u", retry, retry, 5);
    ZELNOR_ASSERT_OK(claim);
    EXPECT_EQ(claim->Claimed, c.claimed) << c.path;
    // Compares the exact text and order, so a change to the claim's columns or conditions has to
    // be made in the two constants as well.
    EXPECT_EQ(statements_.Sql(), c.sql) << c.path;
  }
  // Refused arguments send nothing.
  statements_.Clear();
  EXPECT_FALSE(ClaimWatermarkTask(store_, ctx_, "/out/new", "u", retry, retry, 0).has_value());
  EXPECT_FALSE(MarkWatermarkTaskFailed(store_, ctx_, "/out/new", "", "m").has_value());
  EXPECT_FALSE(CleanupOldWatermarkResults(store_, ctx_, -1).has_value());
  EXPECT_TRUE(statements_.Statements().empty());
}

// The operations run no transaction of their own: every statement commits alone, and the claim's
// insert runs only when its update changed nothing. A fault on any statement is returned as it came
// and leaves the table as it was.
TEST_F(WatermarkTasksTest, AFaultOnAnyStatementIsReturnedAndChangesNothing) {
  const Error injected = Error::New("injected fault");
  struct Case {
    const char* name;
    // Number of the statement that fails, counted from 1; the loop below passes 0 with an empty
    // error to disarm the fault.
    size_t at;
    std::function<Error()> call;
  };
  const Time now = clock_.StoredNow();
  const Time retry = now.Add(-minutes(5));
  // The claim is listed twice, once per statement. /out/a is stale, so its update is the statement
  // that would have succeeded; /out/new has no row, so its update changes nothing and the insert
  // is reached as statement 2.
  std::vector<Case> cases = {
      {"claim's take-over", 1,
       [&] {
         Result<WatermarkClaim> r =
             ClaimWatermarkTask(store_, ctx_, "/out/a", "u", retry, retry, 5);
         return r ? Error() : r.error();
       }},
      {"claim's insert", 2,
       [&] {
         Result<WatermarkClaim> r =
             ClaimWatermarkTask(store_, ctx_, "/out/new", "u", retry, retry, 5);
         return r ? Error() : r.error();
       }},
  };
  for (const Operation& op : Operations(now)) {
    // Both statements of the claim are covered by the two cases above; the other operations are
    // given a single entry that fails at statement 1.
    if (std::string_view(op.name) == "claim") continue;
    // op is copied because the list it belongs to is a temporary that ends with this loop, while
    // the cases run later. The store and the context are fixture members and can be held by
    // reference.
    cases.push_back(
        {op.name, 1, [&store = store_, &ctx = ctx_, op] { return op.call(store, ctx); }});
  }
  Store("/out/a", Seed{"pending", 1, 5, hours(1)});
  Store("/out/done", Seed{"completed", 1, 5, hours(48)});
  using Row = std::tuple<std::string, std::string, std::string, int64_t, std::string, Time>;
  // Ordering by the unique path gives two snapshots the same row order, so they can be compared as
  // plain vectors.
  auto table = [&] {
    std::vector<Row> rows;
    ZELNOR_EXPECT_OK(
        db_.Scan(ctx_, &rows,
                 "SELECT output_path, status, error_message, attempt_count, claim_token, "
                 "updated_at FROM watermark_results ORDER BY output_path"));
    return rows;
  };
  const std::vector<Row> before = table();
  ASSERT_EQ(before.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.FailAt(c.at, injected);
    Error err = c.call();
    // Disarmed before the table is read, so a fault that had not been used up could not strike the
    // snapshot query instead.
    statements_.FailAt(0, Error());
    EXPECT_TRUE(err.Is(injected)) << (err.IsNil() ? "no error" : err.Text());
    // The exact text rules out a wrapper that still matches the error but adds words of its own.
    EXPECT_EQ(err.IsNil() ? "" : err.Text(), "injected fault");
    EXPECT_EQ(table(), before);
  }
}

// The claim of a new output sends the take-over and then the insert: a fault at either, or a
// backend ended before either, writes nothing, and the claim tried again inserts the task.
TEST_F(WatermarkTasksTest, AtomicitySweep) {
  const Time retry = clock_.Now().Add(-minutes(5));
  const std::vector<testsupport::SweepRow> rows = {
      {
          // An older table without the attempt limit and the claim token, one task kept: the set-up
          // adds both columns or neither.
          .operation = "AutoMigrateWatermarkResult",
          .tables = {"watermark_results"},
          .setup = [&](const Context& ctx) -> Status {
            Result<int64_t> n = db_.Exec(ctx,
                                         "ALTER TABLE watermark_results "
                                         "DROP COLUMN IF EXISTS max_attempts, "
                                         "DROP COLUMN IF EXISTS claim_token");
            if (!n) return Fail(n.error());
            // Plain SQL, because the record type would also write max_attempts and claim_token,
            // the two columns just dropped.
            n = db_.Exec(ctx,
                         "INSERT INTO watermark_results (output_path, watermark_url, status, "
                         "error_message, attempt_count, created_at, updated_at) VALUES "
                         "('/out/old', 'https://wm/old.png', 'pending', '', 1, "
                         "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
            if (!n) return Fail(n.error());
            return Ok();
          },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            // Works on the session passed in, not on the fixture's db_. The context stays unnamed
            // because the migration takes none.
            return AutoMigrateWatermarkResult(Database(s, false));
          },
      },
      {
          .operation = "ClaimWatermarkTask",
          .tables = {"watermark_results"},
          .setup = [&](const Context&) -> Status {
            // An unrelated task that is already there, so the table is not empty when the claim of
            // /out/new runs.
            Store("/out/held", Seed{"pending", 1, 5, seconds(1)});
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<WatermarkClaim> claim =
                ClaimWatermarkTask(Database(s, false), ctx, "/out/new", "u", retry, retry, 5);
            if (!claim) return Fail(claim.error());
            // A refused claim is not an error in the store's terms, so it is turned into one here;
            // otherwise a run that inserted nothing would count as a success. The token is random
            // for each claim, hence its place among the volatile columns.
            return claim->Claimed ? Ok() : Status(Error::New("not claimed"));
          },
          .volatile_columns = {"claim_token"},
      }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/watermarks", rows);
}

// Sets the process's time zone for the test's duration.
class ScopedTimeZone {
 public:
  // TZ belongs to the whole process, so the object must not live while other threads work with
  // local time or the environment.
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string at once, since the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library may keep using the zone it has already read; tzset makes it take up the new
    // value.
    tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was not set before is removed again rather than left with a value.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(WatermarkTasksTest, CleanupCountsCalendarDaysAcrossDaylightSavingChanges) {
  // US Eastern rules without the time zone database: UTC-5, UTC-4 from the second Sunday of March
  // to the first Sunday of November.
  ScopedTimeZone eastern("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* name;
    Time now;
    Time cutoff;  // noon local seven calendar days earlier
  };
  // Subtracting a fixed 168 hours would miss both cut-offs. In spring it gives 16:00 UTC instead
  // of 17:00, and only the row 90 minutes before the cut-off would go. In autumn it gives 17:00
  // instead of 16:00, and the rows at the cut-off and 30 minutes after it would go too, five in
  // all.
  const Case cases[] = {
      // 2024-03-12 12:00 EDT; 2024-03-05 12:00 EST: 7 days less one hour.
      {"spring forward", Time::Date(2024, 3, 12, 16, 0, 0, 0, 0),
       Time::Date(2024, 3, 5, 17, 0, 0, 0, 0)},
      // 2024-11-05 12:00 EST; 2024-10-29 12:00 EDT: 7 days and one hour.
      {"fall back", Time::Date(2024, 11, 5, 17, 0, 0, 0, 0),
       Time::Date(2024, 10, 29, 16, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case reuses the same paths, which would collide with rows left over from the
    // first.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM watermark_results WHERE true"));
    // The clean-up counts back from the session's clock, so this sets the day it starts from.
    clock_.Set(c.now);
    // Three offsets lie before the cut-off and three at or after it. One microsecond is the
    // smallest step a PostgreSQL timestamp can store, so it tests the boundary as closely as
    // possible.
    const Duration offsets[] = {-minutes(90), -minutes(30), -std::chrono::microseconds(1),
                                Duration(0),  minutes(30),  minutes(90)};
    for (Duration d : offsets) {
      WatermarkResultPO row;
      row.OutputPath = "/out/" + std::to_string(d.count());
      row.Status = "completed";
      row.WatermarkURL = "u";
      row.MaxAttempts = 5;
      row.CreatedAt = c.cutoff.Add(d);
      row.UpdatedAt = c.cutoff.Add(d);
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &row));
    }
    Result<int64_t> removed = CleanupOldWatermarkResults(store_, ctx_, 7);
    ZELNOR_ASSERT_OK(removed);
    EXPECT_EQ(*removed, 3);  // exactly those updated before the cut-off
    Result<std::vector<Time>> left =
        db_.Model<WatermarkResultPO>().Order("updated_at").Pluck<Time>(ctx_, "updated_at");
    ZELNOR_ASSERT_OK(left);
    ASSERT_EQ(left->size(), 3u);
    // The oldest row left is the one exactly at the cut-off: the comparison is strict.
    EXPECT_TRUE(left->front().Equal(c.cutoff));
  }
}

// 16 workers on their own connections claim the same outputs in the same order.
TEST_F(WatermarkTasksTest, ConcurrentWorkersClaimEachOutputOncePerWindow) {
  constexpr int kWorkers = 16;
  constexpr int kOutputs = 10000;
  // The sessions are opened here, before any thread starts, so a failed connection ends the test
  // early.
  std::vector<Database> workers;
  for (int i = 0; i < kWorkers; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    workers.emplace_back(*s, false);
  }
  auto path = [](int i) { return "/out/" + std::to_string(i) + ".mp4"; };

  // Runs one window: every worker tries every output; returns the token each output went to.
  auto window = [&](Time pending_retry) {
    // Each thread writes only to its own row of this table, and the strings exist beforehand, so
    // no lock is needed; the results are read after the join. An empty string means that the
    // worker did not get the output.
    std::vector<std::vector<std::string>> won(kWorkers, std::vector<std::string>(kOutputs));
    std::atomic<int> errors{0};
    std::latch start(kWorkers);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w] {
        // Holds every thread until all have started, so that they really compete from the first
        // output on.
        start.arrive_and_wait();
        for (int i = 0; i < kOutputs; ++i) {
          // The limit of 100 is far above the two attempts an output gets here, so a refusal can
          // only come from a fresh claim.
          Result<WatermarkClaim> c =
              ClaimWatermarkTask(workers[w], ctx_, path(i), "u", pending_retry, pending_retry, 100);
          if (!c) {
            ++errors;
          } else if (c->Claimed) {
            won[w][i] = c->ClaimToken;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    std::vector<std::string> winner(kOutputs);
    std::set<std::string> tokens;
    for (int i = 0; i < kOutputs; ++i) {
      // One worker must win, neither none nor two. In the first window the unique path lets a
      // single insert through. In the second, under PostgreSQL's default isolation, an update that
      // waited for the row lock checks its condition again on the new row, finds a fresh
      // updated_at and changes nothing.
      int claims = 0;
      for (int w = 0; w < kWorkers; ++w) {
        if (won[w][i].empty()) continue;
        ++claims;
        winner[i] = won[w][i];
        EXPECT_TRUE(tokens.insert(won[w][i]).second) << "token handed out twice";
      }
      EXPECT_EQ(claims, 1) << path(i);
    }
    return winner;
  };

  const Time t0 = clock_.Now();
  const std::vector<std::string> first = window(t0.Add(-minutes(1)));
  clock_.Advance(minutes(10));
  // The first claims carry t0, which is before t0 + 5min, so each can be taken over. The new ones
  // carry t0 + 10min, which is not, so they hold for the rest of the window.
  const std::vector<std::string> second = window(t0.Add(minutes(5)));  // first claims are stale

  std::vector<std::tuple<std::string, std::string, int64_t>> rows;
  ZELNOR_ASSERT_OK(db_.Scan(
      ctx_, &rows, "SELECT output_path, claim_token, attempt_count FROM watermark_results"));
  ASSERT_EQ(rows.size(), static_cast<size_t>(kOutputs));
  std::set<std::string> second_tokens(second.begin(), second.end());
  for (const auto& [p, token, attempts] : rows) {
    // One for the insert and one for the take-over; the workers that lost must not have raised the
    // count.
    EXPECT_EQ(attempts, 2) << p;
    EXPECT_TRUE(second_tokens.contains(token)) << p;
  }
  // A displaced holder cannot mark failure; the current one can.
  for (int i = 0; i < kOutputs; i += 97) {
    Result<bool> old = MarkWatermarkTaskFailed(workers[i % kWorkers], ctx_, path(i), first[i], "x");
    ZELNOR_ASSERT_OK(old);
    EXPECT_FALSE(*old) << path(i);
    Result<bool> current =
        MarkWatermarkTaskFailed(workers[i % kWorkers], ctx_, path(i), second[i], "x");
    ZELNOR_ASSERT_OK(current);
    EXPECT_TRUE(*current) << path(i);
  }
}

}  // namespace
}  // namespace zelnor::database
