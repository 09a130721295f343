// The family's store sweeps: caller text and ids, and the claim's plan at 10^5 tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/workspace/watermarks/tasks.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;

// The table every row below works on; the raw SQL in this file spells out the same name.
const std::vector<std::string> kTasks = {"watermark_results"};

// Gives each sweep a migrated task table, a way to seed one task and a way to read one column
// back.
class WatermarkSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the migration would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
    ZELNOR_ASSERT_OK(AutoMigrateWatermarkResult(db));
  }

  // Task /out/1, pending under token t1.
  Status SeedTask(const Context& ctx) const {
    // Inserted directly rather than claimed, because a claim makes a random token. Status
    // 'pending' and token 't1' are what MarkWatermarkTaskFailed matches on, so a call with
    // '/out/1' and 't1' finds this row.
    Result<int64_t> n = db_.Exec(ctx,
                                 "INSERT INTO watermark_results (output_path, watermark_url, "
                                 "status, error_message, attempt_count, max_attempts, "
                                 "claim_token, created_at, updated_at) VALUES ('/out/1', "
                                 "'https://wm/1.png', 'pending', '', 1, 5, 't1', now(), now())");
    if (!n) return Fail(n.error());
    return Ok();
  }

  // The column of the one task, read back.
  Result<std::optional<std::string>> Column(const Context& ctx, const std::string& column) const {
    // The column name is spliced into the SQL as it is, so callers pass fixed names only.
    std::vector<std::string> out;
    if (Status st = db_.Scan(ctx, &out, "SELECT " + column + " FROM watermark_results"); !st) {
      return Fail(st.error());
    }
    // Anything but exactly one row is an error, so a value can't come from some other task. It
    // also means the table must hold no other task when this is called.
    if (out.size() != 1) return Fail(Errorf("%d rows read back", out.size()));
    return std::optional<std::string>(out.front());
  }

  const Context ctx_ = Context::Background();
  Database db;
};

// Matches the message built by checkWatermarkText, whatever field it names; rewording it there
// breaks the sweep here.
bool invalidWatermarkText(const Error& err) {
  return err.Text().find("holds a NUL byte or is not valid UTF-8") != std::string::npos;
}

TEST_F(WatermarkSweepsTest, TextSweep) {
  // 10^15 microseconds is 10^9 seconds, an instant in September 2001. As both retry cut-offs, it
  // keeps a pending or failed task updated since then from being claimed again.
  const Time old = Time::FromUnixMicro(1'000'000'000'000'000);
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "ClaimWatermarkTask",
          .tables = kTasks,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The text serves as both path suffix and URL. The "/out/" prefix keeps the path from
            // being blank when the text is empty, so an empty URL can still be tried.
            Result<WatermarkClaim> c =
                ClaimWatermarkTask(db, ctx, "/out/" + text, text, old, old, 5);
            if (!c) return Fail(c.error());
            return Column(ctx, "watermark_url");
          },
          .invalid = invalidWatermarkText,
      },
      {
          .operation = "MarkWatermarkTaskFailed",
          .tables = kTasks,
          .setup = [&](const Context& ctx) -> Status { return SeedTask(ctx); },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // Path and token are those of SeedTask, so the text varies only the stored message.
            Result<bool> done = MarkWatermarkTaskFailed(db, ctx, "/out/1", "t1", text);
            if (!done) return Fail(done.error());
            // False means no row matched. A second call on the same seeded task would end here,
            // since the first one moved it from 'pending' to 'failed'.
            if (!*done) return Fail(Errorf("not marked"));
            return Column(ctx, "error_message");
          },
          .invalid = invalidWatermarkText,
      },
  };
  auto seeded = [&](const Context& ctx) -> Result<std::string> {
    if (Status st = SeedTask(ctx); !st) return Fail(st.error());
    return std::string("/out/1");
  };
  // Once the seeded task is deleted, Column finds 0 rows and fails, which is read here as not
  // stored.
  auto stored = [&](const Context& ctx) -> Result<bool> {
    Result<std::optional<std::string>> path = Column(ctx, "output_path");
    if (!path) return false;  // gone
    return true;
  };
  // Each call answers whether the id reached the seeded task: it was found, marked or deleted. For
  // a blank id the store functions return early, without a statement.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetWatermarkResultByPath",
          .tables = kTasks,
          .seed = seeded,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<WatermarkResultPO> got = GetWatermarkResultByPath(db, ctx, id);
            // Not found is an answer, not a failure; the store gives this same error for a blank
            // path. Other errors fail the call.
            if (!got && got.error().Is(orm::ErrRecordNotFound)) return false;
            if (!got) return Fail(got.error());
            return true;
          },
      },
      {
          .operation = "MarkWatermarkTaskFailed",
          .tables = kTasks,
          .seed = seeded,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // The token is the seeded one, so a false result is down to the path.
            return MarkWatermarkTaskFailed(db, ctx, id, "t1", "boom");
          },
      },
      {
          .operation = "DeleteWatermarkResult",
          .tables = kTasks,
          .seed = seeded,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // The delete returns Ok both when it removes a task and when the id is blank, so only
            // reading the table back tells the two apart.
            if (Status st = DeleteWatermarkResult(db, ctx, id); !st) return Fail(st.error());
            Result<bool> still = stored(ctx);
            if (!still) return Fail(still.error());
            return !*still;
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/watermarks", texts, blanks);
}

TEST_F(WatermarkSweepsTest, PlanSweep) {
  const std::vector<testsupport::PlanRow> rows = {
      {
          // 10^5 tasks, all completed: a claim of a new output reads its own path only.
          .operation = "ClaimWatermarkTask",
          .tables = kTasks,
          .seed = [&](const Context& ctx) -> Status {
            // Paths run from '/out/1' to '/out/100000', so '/out/new' is not among them: the
            // claim's update matches no row and its insert stores the task.
            Result<int64_t> n = db_.Exec(
                ctx,
                "INSERT INTO watermark_results (output_path, watermark_url, status, error_message, "
                "attempt_count, max_attempts, claim_token, created_at, updated_at) SELECT "
                "'/out/' || g, 'https://wm/' || g, 'completed', '', 1, 5, 't' || g, now(), now() "
                "FROM generate_series(1, 100000) g");
            if (!n) return Fail(n.error());
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const Time before = Time::FromUnixMicro(1'000'000'000'000'000);
            // Built over the session passed in, not the fixture's db, so that the claim's
            // statements go through s.
            Result<WatermarkClaim> c = ClaimWatermarkTask(Database(s, false), ctx, "/out/new",
                                                          "https://wm/new", before, before, 5);
            if (!c) return Fail(c.error());
            // An unclaimed result would mean the insert met an existing path, which is not the
            // case this row sets up.
            if (!c->Claimed) return Fail(Errorf("not claimed"));
            return Ok();
          },
          .limit = 1,
      },
      {
          // 10^5 tasks of which the 99,000 oldest are completed: the poll reads the pending ones.
          .operation = "GetPendingWatermarkResults",
          .tables = kTasks,
          .seed = [&](const Context& ctx) -> Status {
            // Task g is created g seconds into 2024, so tasks 99001 to 100000 are both the pending
            // ones and the newest. Walking all tasks by age would pass 99,000 completed ones
            // first; the partial index holds just the 1,000 pending.
            Result<int64_t> n = db_.Exec(
                ctx,
                "INSERT INTO watermark_results (output_path, watermark_url, status, error_message, "
                "attempt_count, max_attempts, claim_token, created_at, updated_at) SELECT "
                "'/out/' || g, 'https://wm/' || g, CASE WHEN g <= 99000 THEN 'completed' ELSE "
                "'pending' END, '', 1, 5, 't' || g, timestamptz '2024-01-01' + g * interval '1 s', "
                "now() FROM generate_series(1, 100000) g");
            if (!n) return Fail(n.error());
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // With a limit of 100, the poll returns a tenth of the 1,000 pending tasks, oldest
            // first.
            Result<std::vector<WatermarkResultPO>> got =
                GetPendingWatermarkResults(Database(s, false), ctx, 100);
            if (!got) return Fail(got.error());
            return Ok();
          },
      }};
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/watermarks", rows);
}

}  // namespace
}  // namespace zelnor::database
