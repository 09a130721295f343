// The management store's sweeps over its multi-statement writes: the three schema set-ups, the
// audit deletion and URL merge, the job claims (each runs its scope's recovery first) and the
// media-handle issue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/operations/management/audit_log_internal.h"
#include "zelnor/database/operations/management/leases.h"
#include "zelnor/database/operations/management/management_testing.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;
using ::zelnor::testsupport::SweepRow;
using ::zelnor::testsupport::SweepStatus;

// The list is a function-local static, built on the first call, so the returned reference stays
// valid for rows that keep using it. It serves both as the tables a set-up row drops and as part
// of the list the data rows name.
const std::vector<std::string>& AuditTables() {
  static const std::vector<std::string> tables = {"management_audit_logs"};
  return tables;
}
const std::vector<std::string>& ParseTables() {
  static const std::vector<std::string> tables = {"management_parse_batches",
                                                  "management_parse_items"};
  return tables;
}
// The three tables that one set-up, EnsureManagementTrendSearchTable, creates together; its row
// drops all of them first.
const std::vector<std::string>& TrendTables() {
  static const std::vector<std::string> tables = {"management_trend_search_jobs",
                                                  "management_trend_search_artifacts",
                                                  "management_trend_search_media_handles"};
  return tables;
}

// The fixture of all the sweeps below. It adds a job writer whose rows get distinct creation
// times, the counter behind those times, and a stored job that one text row's setup leaves for its
// call.
class ManagementSweepsTest : public testsupport::ManagementTest {
 protected:
  // A job of the scope "s" created now (each next one a second later).
  Status StoreJob(const Context& ctx, const std::string& id, std::string_view type,
                  std::string_view status, std::string_view stage,
                  std::optional<Time> lease_expires_at = std::nullopt) {
    // Fields not set here keep the record's defaults, empty texts and zeros, and the insert writes
    // them as such. The result is a job that differs from its neighbours only in id, type, status,
    // stage, lease and creation time.
    ManagementTrendSearchJobPO job;
    job.JobID = id;
    job.JobType = std::string(type);
    job.Status = std::string(status);
    job.Stage = std::string(stage);
    job.WorkerScope = "s";
    // A job has an owner exactly when it has a lease end. The owner "gone" differs from the worker
    // "w" that the claims use, so a job taken over is told apart from one still held by its first
    // owner.
    job.LeaseOwner = lease_expires_at ? "gone" : "";
    job.LeaseExpiresAt = lease_expires_at;
    // The counter is raised before use: the first job is created one second after the clock, the
    // second two seconds after, and so on. Distinct times leave no tie on created_at among these
    // jobs.
    job.CreatedAt = clock_.Now().Add(std::chrono::seconds(++jobs_));
    return CreateManagementTrendSearchJob(ops_, ctx, &job);
  }
  // Counts the jobs stored so far and gives the offset of the next one in seconds. The atomicity
  // setup sets it back to 0 before it stores its four jobs.
  int jobs_ = 0;
  // Filled by the research setup of the text sweep and copied by the row that saves a whole job.
  ManagementTrendSearchJobPO stored_;
};

// Builds one row per multi-statement operation: a setup that makes the starting state, a run that
// performs the operation on the session handed to it, the tables to look at, and the columns whose
// values differ between runs. The claims also give a permitted halfway state. The rows go to the
// shared sweep in one call at the end.
TEST_F(ManagementSweepsTest, AtomicitySweep) {
  // The set-up rows name these views where the other rows name tables, because their own setup
  // drops the tables and there would be nothing to read. They must exist before the sweep starts.
  ZELNOR_ASSERT_OK(
      testsupport::CreateSchemaView(db_, ctx_, "management_audit_schema", AuditTables()));
  ZELNOR_ASSERT_OK(
      testsupport::CreateSchemaView(db_, ctx_, "management_parse_schema", ParseTables()));
  ZELNOR_ASSERT_OK(
      testsupport::CreateSchemaView(db_, ctx_, "management_trend_schema", TrendTables()));
  // All six tables of the family, one audit, two parse and three trend-search. The data rows name
  // the whole list rather than only the table they write.
  std::vector<std::string> tables = AuditTables();
  for (const auto* more : {&ParseTables(), &TrendTables()}) {
    tables.insert(tables.end(), more->begin(), more->end());
  }
  // Ten minutes past the fixture's clock. A lease that the jobs setup ends at clock_.Now() has run
  // out by this time, so the claims that pass it find submissions to recover.
  const Time now = clock_.Now().Add(minutes(10));
  // Writes an audit row that already holds one artefact URL, so the merge row starts from a list
  // with something to keep. Operator, thread and action are parameters because the merge looks its
  // row up by operator and thread among the imports.
  auto audit = [&](const Context& ctx, int64_t operator_id, const std::string& thread,
                   const std::string& action) -> Status {
    ManagementAuditLogPO log;
    log.OperatorID = operator_id;
    log.ThreadID = thread;
    log.Action = action;
    log.ArtifactURLs = R"(["https://a.example/1"])";
    return CreateManagementAuditLog(ops_, ctx, &log);
  };
  // Research: one metrics submission whose lease ran out (the recovery fails it) and one queued
  // metrics stage; marketing: the same with a ranking submission and a queued top-videos job.
  auto jobs = [&](const Context& ctx) -> Status {
    // The setup can run more than once; starting the counter again gives the four jobs the same
    // offsets, 1 to 4 seconds, on each run. Without it later runs would store later creation
    // times.
    jobs_ = 0;
    // A braced list is evaluated from left to right, so r-lost is the oldest job and v-next the
    // newest. All four inserts are attempted before the loop looks at the first status, and the
    // loop then returns the earliest failure.
    for (Status st : {
             StoreJob(ctx, "r-lost", kManagementJobResearch, kManagementJobRunning,
                      kManagementStageMetricsSubmitting, clock_.Now()),
             StoreJob(ctx, "r-next", kManagementJobResearch, kManagementJobRunning,
                      kManagementStageMetricsQueued),
             StoreJob(ctx, "v-lost", kManagementJobTopVideos, kManagementJobRunning,
                      kManagementStageRankingSubmitting, clock_.Now()),
             StoreJob(ctx, "v-next", kManagementJobTopVideos, kManagementJobQueued, "ranking"),
         }) {
      if (!st) return Fail(st.error());
    }
    return Ok();
  };
  // Reduces a claim's answer to a status. An error passes through unchanged, while an empty answer
  // and a claim of the wrong job both become errors; a claim that took the lost submission instead
  // of the next job would therefore fail the row.
  auto claimed = [](const Result<std::optional<ManagementTrendSearchJobPO>>& r,
                    const std::string& want) -> Status {
    if (!r) return Fail(r.error());
    if (!r->has_value() || (**r).JobID != want) return Errorf("%s was not claimed", want);
    return Ok();
  };
  // Makes the row of a set-up: drop its tables, then create them again. The operation's name is
  // not a parameter, so the caller fills it in through rows.back() straight after each push_back.
  // The table list and the set-up function are captured by value, since the row outlives this call
  // and its parameters.
  auto schema = [&](const std::string& view, const std::vector<std::string>& dropped,
                    std::function<Status(const OperationsDatabase&)> ensure) {
    return SweepRow{
        .tables = {view},
        .setup =
            [&, dropped](const Context& ctx) { return testsupport::DropTables(db_, ctx, dropped); },
        .run = [ensure](const Context&, const orm::Session& s) -> Status {
          // The set-up is given a database built on the sweep's session, not the fixture's ops_,
          // so its statements run where the sweep can interfere with them. The set-up takes no
          // context, hence the unnamed parameter.
          return ensure(OperationsDatabase(s, false));
        },
    };
  };
  // The order matters while the first three rows are added: rows.back() names the row just pushed,
  // so nothing may come between a push and the line that sets its operation.
  std::vector<SweepRow> rows;
  rows.push_back(schema("management_audit_schema", AuditTables(), EnsureManagementAuditLogTable));
  rows.back().operation = "EnsureManagementAuditLogTable";
  rows.push_back(
      schema("management_parse_schema", ParseTables(), EnsureManagementParseAsyncTables));
  rows.back().operation = "EnsureManagementParseAsyncTables";
  rows.push_back(
      schema("management_trend_schema", TrendTables(), EnsureManagementTrendSearchTable));
  rows.back().operation = "EnsureManagementTrendSearchTable";
  rows.push_back({
      .operation = "DeleteManagementAuditLogsForOperator",
      .tables = tables,
      .setup = [&](const Context& ctx) -> Status {
        // Two rows of operator 7 and one of operator 8. The run below asks for ids 1, 2 and 3 on
        // behalf of operator 7, so the list includes a row of another operator. Those literal ids
        // presume that numbering starts at 1 for each setup.
        for (Status st : {audit(ctx, 7, "t-1", "parse"), audit(ctx, 7, "t-2", "parse"),
                          audit(ctx, 8, "t-3", "parse")}) {
          if (!st) return Fail(st.error());
        }
        return Ok();
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // The deletion answers a result rather than a status; only whether it succeeded matters
        // here, since the sweep reads the rows from the tables.
        return SweepStatus(
            DeleteManagementAuditLogsForOperator(OperationsDatabase(s, false), ctx, 7, {1, 2, 3}));
      },
      .volatile_columns = {"created_at"},
  });
  // The setup row matches the call in operator 7, thread "t-1" and action "import", and already
  // lists the URL ending in /1. Merging the one ending in /2 therefore has to change the list,
  // which also stamps artifact_updated_at; that column and created_at are set from the time and so
  // are volatile.
  rows.push_back({
      .operation = "MergeManagementImportArtifactURLs",
      .tables = tables,
      .setup = [&](const Context& ctx) { return audit(ctx, 7, "t-1", "import"); },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        return MergeManagementImportArtifactURLs(OperationsDatabase(s, false), ctx, 7, "t-1",
                                                 {"https://a.example/2"});
      },
      .volatile_columns = {"created_at", "artifact_updated_at"},
  });
  // A claim's recovery is a step of its own: a fault after it leaves the recovered state.
  auto claimRow = [&](const std::string& operation, const std::string& want,
                      std::function<Result<std::optional<ManagementTrendSearchJobPO>>(
                          const OperationsDatabase*, const Context&)>
                          claim,
                      std::function<Status(const OperationsDatabase*, const Context&)> recover) {
    // Both functions take a pointer to the database, so the run keeps a local one alive for the
    // length of the claim. The intermediate state is made by calling the recovery alone, on the
    // fixture's ops_, over the same four jobs: a run cut short between the two steps must match
    // the tables as that leaves them.
    return SweepRow{
        .operation = operation,
        .tables = tables,
        .setup = jobs,
        .run = [claim, claimed, want](const Context& ctx, const orm::Session& s) -> Status {
          const OperationsDatabase db(s, false);
          return claimed(claim(&db, ctx), want);
        },
        .intermediates = {[&, recover](const Context& ctx) { return recover(&ops_, ctx); }},
        .volatile_columns = {"created_at", "updated_at"},
    };
  };
  // The recovery fails r-lost, whose submitting stage has outlived its lease, and the claim then
  // takes r-next, which is in metrics_queued and has no lease. Claim and recovery get the same
  // scope and the same now; a different time could recover other jobs and make the halfway state
  // wrong.
  rows.push_back(claimRow(
      "ClaimManagementResearchMetricsJob", "r-next",
      [now](const OperationsDatabase* db, const Context& ctx) {
        return ClaimManagementResearchMetricsJob(db, ctx, "s", "w", now, now.Add(minutes(2)));
      },
      [now](const OperationsDatabase* db, const Context& ctx) {
        return RecoverExpiredManagementResearchMetricsSubmissions(db, ctx, "s", now);
      }));
  // The general marketing claim takes the job type as an argument. For top_videos the matching
  // halfway state comes from the top-videos recovery, which fails v-lost and leaves the two
  // research jobs as they were.
  rows.push_back(claimRow(
      "ClaimManagementMarketingJob", "v-next",
      [now](const OperationsDatabase* db, const Context& ctx) {
        return ClaimManagementMarketingJob(db, ctx, "top_videos", "s", "w", now,
                                           now.Add(minutes(2)));
      },
      [now](const OperationsDatabase* db, const Context& ctx) {
        return RecoverExpiredManagementTopVideosSubmissions(db, ctx, "s", now);
      }));
  // The claim made for top videos alone starts from the same four jobs and must end with the same
  // one, v-next, after the same recovery as the general claim above.
  rows.push_back(claimRow(
      "ClaimManagementTopVideosJob", "v-next",
      [now](const OperationsDatabase* db, const Context& ctx) {
        return ClaimManagementTopVideosJob(db, ctx, "s", "w", now, now.Add(minutes(2)));
      },
      [now](const OperationsDatabase* db, const Context& ctx) {
        return RecoverExpiredManagementTopVideosSubmissions(db, ctx, "s", now);
      }));
  rows.push_back({
      .operation = "IssueManagementTrendSearchMediaHandle",
      .tables = tables,
      .setup = [&](const Context& ctx) -> Status {
        // The handle's job is stored first. Its stage "x" is none of the stages the store knows,
        // so no recovery or claim has a reason to touch it.
        if (Status st = StoreJob(ctx, "j-1", kManagementJobTopVideos, kManagementJobRunning, "x");
            !st) {
          return Fail(st.error());
        }
        // A first issue for the pair (j-1, c-1), stored as failed with an error text. The run then
        // issues h-2 for the same pair, which takes the path that finds a row and saves it; with
        // no earlier handle it would insert instead. Two inserts could not both stand, as the pair
        // is unique.
        ManagementTrendSearchMediaHandlePO h;
        h.HandleID = "h-1";
        h.JobID = "j-1";
        h.SourceContentID = "c-1";
        h.Status = "failed";
        h.LastError = "gone";
        return SweepStatus(IssueManagementTrendSearchMediaHandle(ops_, ctx, &h));
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // Another handle id but the same job and content as the setup's handle, now with a source
        // URL. The record is built inside the run because the call takes it by pointer and may
        // write to it, and each run needs a fresh one.
        ManagementTrendSearchMediaHandlePO h;
        h.HandleID = "h-2";
        h.JobID = "j-1";
        h.SourceContentID = "c-1";
        h.SourceURL = "https://v.example/1";
        return SweepStatus(
            IssueManagementTrendSearchMediaHandle(OperationsDatabase(s, false), ctx, &h));
      },
      .volatile_columns = {"created_at", "updated_at"},
  });
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("operations/management", rows);
}

// The job claims and their recoveries at 10^5 jobs: all but a few of each type finished, ten of
// each type claimable and ten research and ten ranking submissions whose lease ran out.
TEST_F(ManagementSweepsTest, PlanSweep) {
  // The time given to the claims and recoveries. The seed ends its lost leases one minute before
  // it, so they have run out, and creates all its jobs within 100 seconds of the fixture's clock,
  // well before it.
  const Time now = clock_.Now().Add(minutes(10));
  // SQL arrays count from 1, so g % 3 of 0, 1 and 2 gives research, top_videos and top_ads. Jobs
  // up to 99,940 are finished. The 30 from 99,941 to 99,970 are submissions with a lost lease and
  // the last 30 are claimable, ten of each type in both groups. For example g = 100,000 leaves 1:
  // a queued top_videos job in the ranking stage.
  auto seed = [&](const Context& ctx) -> Status {
    // The CASE for lease_expires_at has no ELSE, so every job outside the lost group gets NULL,
    // which means no lease. Padding the number to six digits makes the ids sort as text in the
    // order of g. The three bound times are the lease base, the creation base, to which g
    // milliseconds are added, and the update time.
    return SweepStatus(db_.Exec(
        ctx,
        "INSERT INTO management_trend_search_jobs (job_id, job_type, worker_scope, status, stage, "
        "lease_owner, lease_expires_at, submission_fingerprint, created_at, updated_at) SELECT "
        "'j' || lpad(g::text, 6, '0'), (ARRAY['research','top_videos','top_ads'])[g % 3 + 1], 's', "
        "CASE WHEN g > 99940 THEN (CASE WHEN g % 3 = 0 THEN 'running' ELSE 'queued' END) ELSE "
        "'success' END, CASE WHEN g > 99970 THEN (CASE WHEN g % 3 = 0 THEN 'metrics_queued' ELSE "
        "'ranking' END) WHEN g > 99940 THEN (CASE WHEN g % 3 = 0 THEN 'metrics_submitting' ELSE "
        "'ranking_submitting' END) ELSE 'done' END, CASE WHEN g > 99940 AND g <= 99970 THEN 'gone' "
        "ELSE '' END, CASE WHEN g > 99940 AND g <= 99970 THEN ?::timestamptz - interval '1 "
        "minute' END, '', ?::timestamptz + g * interval '1 millisecond', ? FROM "
        "generate_series(1, 100000) g",
        now, clock_.Now(), clock_.Now()));
  };
  const std::vector<std::string> tables = {"management_trend_search_jobs"};
  const std::vector<std::string> audit = {"management_audit_logs"};
  // 10^5 audit rows of a thousand batches and operators.
  auto audits = [&](const Context& ctx) -> Status {
    return SweepStatus(db_.Exec(
        ctx,
        "INSERT INTO management_audit_logs (batch_id, operator_id, action, created_at) SELECT "
        "'b-' || g % 1000, g % 1000, 'parse', ?::timestamptz + g * interval '1 second' FROM "
        "generate_series(1, 100000) g",
        clock_.Now()));
  };
  // An empty claim is an error here. Otherwise a seed that offered no candidate would let the row
  // pass on the plan of a search that found nothing.
  auto claim = [](const Result<std::optional<ManagementTrendSearchJobPO>>& r) -> Status {
    if (!r) return Fail(r.error());
    return r->has_value() ? Ok() : Status(Errorf("nothing claimed"));
  };
  // Each row pairs a seed with one call and a limit. The rows that read the jobs table share one
  // seed and the two audit listings share another, which they also name; the last two bring their
  // own, for tables that no other row fills.
  const std::vector<::zelnor::testsupport::PlanRow> rows = {
      {
          .operation = "ClaimManagementResearchMetricsJob",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const OperationsDatabase db(s, false);
            // The candidates are the ten running research jobs in metrics_queued. Before choosing
            // one, the claim's recovery deals with the ten research submissions whose lease ran
            // out. A single job is taken, hence the limit of 1.
            return claim(
                ClaimManagementResearchMetricsJob(&db, ctx, "s", "w", now, now.Add(minutes(2))));
          },
          .limit = 1,
      },
      {
          .operation = "ClaimManagementMarketingJob",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const OperationsDatabase db(s, false);
            // Uses top_ads, where the atomicity sweep used top_videos, so both marketing types
            // pass through the general claim. Its candidates are the ten queued jobs above 99,970
            // for which g % 3 is 2.
            return claim(ClaimManagementMarketingJob(&db, ctx, "top_ads", "s", "w", now,
                                                     now.Add(minutes(2))));
          },
          .limit = 1,
      },
      {
          .operation = "ClaimManagementTopVideosJob",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const OperationsDatabase db(s, false);
            // The candidates are the ten queued top_videos jobs in the ranking stage, those above
            // 99,970 for which g % 3 is 1.
            return claim(ClaimManagementTopVideosJob(&db, ctx, "s", "w", now, now.Add(minutes(2))));
          },
          .limit = 1,
      },
      {
          .operation = "RecoverExpiredManagementResearchMetricsSubmissions",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const OperationsDatabase db(s, false);
            // The limit of 10 is the number of research submissions that the seed leaves with a
            // lost lease, from g = 99,942 to g = 99,969 in steps of three.
            return RecoverExpiredManagementResearchMetricsSubmissions(&db, ctx, "s", now);
          },
          .limit = 10,
      },
      {
          .operation = "RecoverExpiredManagementTopVideosSubmissions",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const OperationsDatabase db(s, false);
            // The seed puts twenty marketing jobs in ranking_submitting with a lost lease, ten for
            // each marketing type; the limit of 10 covers the top_videos half, which is what this
            // recovery is for.
            return RecoverExpiredManagementTopVideosSubmissions(&db, ctx, "s", now);
          },
          .limit = 10,
      },
      {
          .operation = "ListManagementAuditLogsByBatchID",
          .tables = audit,
          .seed = audits,
          .seed_name = "audits",
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The first page of a batch that holds 100 rows, so the limit of 20 really cuts the
            // result.
            return SweepStatus(
                ListManagementAuditLogsByBatchID(OperationsDatabase(s, false), ctx, "b-7", 20, 0));
          },
          .limit = 20,
      },
      {
          .operation = "ListManagementAuditLogsForOperator",
          .tables = audit,
          .seed = audits,
          .seed_name = "audits",
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Operator 7 owns the same 100 rows as batch b-7, because the seed derives both from g
            // % 1000. The page is again 20 of 100.
            return SweepStatus(ListManagementAuditLogsForOperator(OperationsDatabase(s, false), ctx,
                                                                  7, "", "", 20, 0));
          },
          .limit = 20,
      },
      {
          // The history before the window is the bulk; the count and the page read the window.
          .operation = "ListManagementTrendSearchJobs",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Jobs are one millisecond apart, so a window that starts at 99,950 ms keeps g from
            // 99,950 to 100,000. Of those 51 jobs, 17 are top_videos (99,952, 99,955 and so on to
            // 100,000), fewer than the page of 20, so the page can hold them all.
            const Time window = clock_.Now().Add(std::chrono::milliseconds(99950));
            return SweepStatus(ListManagementTrendSearchJobs(OperationsDatabase(s, false), ctx,
                                                             window, "top_videos", 20, 0));
          },
          .limit = 20,
      },
      {
          .operation = "ListStaleManagementParseBatches",
          .tables = {"management_parse_batches"},
          .seed = [&](const Context& ctx) -> Status {
            // Only the ten batches above 99,990 are queued; the others have succeeded. All share
            // one creation time, so age alone cannot tell the stale ones from the finished and the
            // status has to.
            return SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO management_parse_batches (batch_id, operator_id, status, created_at) "
                "SELECT 'b' || g, 7, CASE WHEN g > 99990 THEN 'queued' ELSE 'succeeded' END, ? "
                "FROM generate_series(1, 100000) g",
                clock_.Now()));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The cut-off is ten minutes after every batch was created, so all ten queued ones
            // count as old. The limit of 20 is above that number and does not cut the result.
            return SweepStatus(
                ListStaleManagementParseBatches(OperationsDatabase(s, false), ctx, now, 20));
          },
          .limit = 20,
      },
      {
          .operation = "ClaimManagementTrendSearchMediaHandle",
          .tables = {"management_trend_search_media_handles"},
          .seed = [&](const Context& ctx) -> Status {
            // Every handle belongs to job 'j', so the content id must vary with g: the pair of job
            // and content is unique, and a repeated one would make the whole insert fail. The
            // expiry is written because each handle carries one.
            return SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO management_trend_search_media_handles (handle_id, job_id, "
                "source_content_id, status, expires_at, created_at, updated_at) SELECT 'h' || g, "
                "'j', 'c' || g, 'ready', ?, ?, ? FROM generate_series(1, 100000) g",
                clock_.Now(), clock_.Now(), clock_.Now()));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The claim addresses a single handle by its id, h7. The other 99,999 rows are there
            // to make a search that is not by key stand out.
            return SweepStatus(ClaimManagementTrendSearchMediaHandle(OperationsDatabase(s, false),
                                                                     ctx, "h7", now));
          },
          .limit = 1,
      },
  };
  ::zelnor::testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("operations/management", rows);
}

// The paged listings over 1,000 rows of equal sort keys, in pages of 20, 1 and 999.
TEST_F(ManagementSweepsTest, PagingSweep) {
  namespace zts = ::zelnor::testsupport;
  // One time shared by all seeded rows, so created_at does not order them at all. Pages are stable
  // only if the listing adds a unique column to its order; without it a row could appear on two
  // pages or on none.
  const Time at = clock_.Now();
  auto audits = [&](const Context& ctx, int n) -> Status {
    return SweepStatus(db_.Exec(
        ctx,
        "INSERT INTO management_audit_logs (batch_id, operator_id, action, thread_id, created_at) "
        "SELECT 'b-1', 7, 'parse', 't-' || g, ? FROM generate_series(1, ?) g",
        at, int64_t{n}));
  };
  // Reduces audit rows to their ids as text, the common form in which the sweep compares the pages
  // of every listing, whether its keys are numbers or strings.
  auto ids = [](const std::vector<ManagementAuditLogPO>& logs) {
    std::vector<std::string> out;
    for (const ManagementAuditLogPO& l : logs) out.push_back(std::to_string(l.ID));
    return out;
  };
  // Each row gives a seed for n rows and a function that returns the ids of one page. The same
  // page function serves all the page sizes, so it must pass on the limit and offset it is given
  // and apply none of its own.
  const std::vector<zts::PageRow> rows = {
      {
          .operation = "ListManagementAuditLogsByBatchID",
          .tables = {"management_audit_logs"},
          .seed = audits,
          .page = zts::PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                // The sweep passes the offset first, while the listing takes the limit first. Both
                // are integers, so a swap would compile and read the wrong page.
                ZELNOR_ASSIGN_OR_RETURN(
                    auto logs, ListManagementAuditLogsByBatchID(ops_, ctx, "b-1", limit, offset));
                return ids(logs);
              }),
      },
      {
          .operation = "ListManagementAuditLogsForOperator",
          .tables = {"management_audit_logs"},
          .seed = audits,
          .page = zts::PageByOffset([&](const Context& ctx, int offset,
                                        int limit) -> Result<std::vector<std::string>> {
            // The operator is the 7 that the seed writes in every row, so the listing covers all n
            // rows. Limit and offset change places here as well.
            ZELNOR_ASSIGN_OR_RETURN(
                auto logs, ListManagementAuditLogsForOperator(ops_, ctx, 7, "", "", limit, offset));
            return ids(logs);
          }),
      },
      {
          .operation = "ListManagementTrendSearchJobs",
          .tables = {"management_trend_search_jobs"},
          .seed = [&](const Context& ctx, int n) -> Status {
            // The ids are padded to six digits, so their text order equals the order of g, and
            // job_id is what separates jobs created at the same time.
            return SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO management_trend_search_jobs (job_id, job_type, status, "
                "submission_fingerprint, created_at, updated_at) SELECT 'j' || lpad(g::text, 6, "
                "'0'), 'research', 'queued', '', ?, ? FROM generate_series(1, ?) g",
                at, at, int64_t{n}));
          },
          .page = zts::PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                // The window opens one minute before the shared creation time, so every seeded job
                // lies inside it, and the type matches the one seeded. The listing returns a page
                // with its jobs in a member, and only their ids are kept.
                ZELNOR_ASSIGN_OR_RETURN(
                    auto page, ListManagementTrendSearchJobs(ops_, ctx, at.Add(-minutes(1)),
                                                             "research", limit, offset));
                std::vector<std::string> out;
                for (const ManagementTrendSearchJobPO& j : page.Jobs) out.push_back(j.JobID);
                return out;
              }),
      },
  };
  zts::PagingSweep(db_).Expect("operations/management", rows);
}

// The audit deletion and the artefact read by a list of ids, each given 70,000 ids.
TEST_F(ManagementSweepsTest, IdListSweep) {
  namespace zts = ::zelnor::testsupport;
  // Each row seeds a few rows, returns the ids that the call is expected to act on, and reports
  // from the call the ids it did act on. Almost all of the long list matches nothing.
  const std::vector<zts::IdListRow> rows = {
      {
          .operation = "DeleteManagementAuditLogsForOperator",
          .numeric = true,
          .tables = {"management_audit_logs"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            // The ids are written by hand instead of being assigned, so the expected list is known
            // in advance. Ids 1 to 5 belong to operator 7 and 6 to 8 to operator 8; only the first
            // five are returned as expected, because the deletion acts for operator 7.
            ZELNOR_RETURN_IF_ERROR(db_.Exec(
                ctx,
                "INSERT INTO management_audit_logs (id, operator_id, action, created_at) SELECT g, "
                "CASE WHEN g <= 5 THEN 7 ELSE 8 END, 'parse', now() FROM generate_series(1, 8) g"));
            return std::vector<std::string>{"1", "2", "3", "4", "5"};
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // The sweep hands over ids as text and the deletion takes integers. std::stoll throws
            // on text that does not begin with a number, which is why this row is marked numeric.
            std::vector<int64_t> list;
            for (const std::string& id : ids) list.push_back(std::stoll(id));
            // The ids changed: the operator's rows present before and gone after.
            std::vector<int64_t> before;
            // Read before the deletion, because afterwards the table can no longer say which rows
            // were there.
            ZELNOR_RETURN_IF_ERROR(db_.Scan(
                ctx, &before, "SELECT id FROM management_audit_logs WHERE operator_id = 7"));
            ZELNOR_ASSIGN_OR_RETURN(auto result,
                                    DeleteManagementAuditLogsForOperator(ops_, ctx, 7, list));
            std::vector<int64_t> after;
            ZELNOR_RETURN_IF_ERROR(db_.Scan(
                ctx, &after, "SELECT id FROM management_audit_logs WHERE operator_id = 7"));
            // Only operator 7's rows are counted on both sides, so the reported number must equal
            // that operator's loss. If rows 6 to 8 were deleted and reported too, the report would
            // be 8 against a difference of 5 and the row would fail.
            if (result.Deleted != static_cast<int64_t>(before.size() - after.size())) {
              return Fail(
                  Errorf("%d deleted, %d reported", before.size() - after.size(), result.Deleted));
            }
            std::vector<std::string> out;
            // Neither select orders its rows, so the two lists cannot be walked side by side; each
            // earlier id is looked up in the later list instead, and those not found were deleted.
            for (int64_t id : before) {
              if (std::find(after.begin(), after.end(), id) == after.end()) {
                out.push_back(std::to_string(id));
              }
            }
            return out;
          },
      },
      {
          .operation = "ListManagementTrendSearchArtifactsByJobAndIDs",
          .tables = {"management_trend_search_artifacts"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            // Upload ids are unique and so vary with g. The storage key is unique too but is left
            // out: the column has no default and becomes NULL, and PostgreSQL lets a unique index
            // hold several NULLs.
            ZELNOR_RETURN_IF_ERROR(db_.Exec(
                ctx,
                "INSERT INTO management_trend_search_artifacts (artifact_id, job_id, upload_id) "
                "SELECT 'art-' || g, 'j-1', 'up-' || g FROM generate_series(1, 5) g"));
            return std::vector<std::string>{"art-1", "art-2", "art-3", "art-4", "art-5"};
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // All five artefacts belong to job j-1, the one asked for, so the id list alone
            // decides what comes back. The span is copied into a vector to match the parameter.
            ZELNOR_ASSIGN_OR_RETURN(
                auto artifacts,
                ListManagementTrendSearchArtifactsByJobAndIDs(
                    ops_, ctx, "j-1", std::vector<std::string>(ids.begin(), ids.end())));
            std::vector<std::string> out;
            for (const auto& a : artifacts) out.push_back(a.ArtifactID);
            return out;
          },
      },
  };
  zts::IdListSweep(db_).Expect("operations/management", rows);
}

}  // namespace
}  // namespace zelnor::database

namespace zelnor::database {
namespace {

// The operators' texts (inputs, prompts, names, topics, failure messages): refused unsent, or
// stored whole. A job or a batch looked up by a blank or padded id is none.
TEST_F(ManagementSweepsTest, TextSweep) {
  // All six tables of the family, given to every row, so a refused text can be checked against
  // more than the table its writer uses.
  const std::vector<std::string> tables = {"management_audit_logs",
                                           "management_parse_batches",
                                           "management_parse_items",
                                           "management_trend_search_jobs",
                                           "management_trend_search_artifacts",
                                           "management_trend_search_media_handles"};
  // Compares by error identity rather than by message, so a refusal for another reason does not
  // count as the text refusal.
  auto invalid = [](const Error& e) { return e.Is(ErrManagementInvalidText()); };
  using Text = Result<std::optional<std::string>>;
  // Every item built here has batch "b1" and index 0, the address that the update, the bulk
  // failure and the read-back use. It is queued, a status that is not final, so the bulk failure
  // applies to it.
  auto item = [](const std::string& input) {
    ManagementParseItemPO i;
    i.BatchID = "b1";
    i.ItemIndex = 0;
    i.Input = input;
    i.Status = std::string(kManagementParseQueued);
    return i;
  };
  // The setup of the rows that change an item that already exists. Its prompt and error message
  // start empty, so a text read back from either was put there by the call.
  auto oneItem = [&](const Context& ctx) -> Status {
    std::vector<ManagementParseItemPO> items = {item("in")};
    return CreateManagementParseItems(ops_, ctx, &items);
  };
  // The member pointer selects which text column to read back, so one reader serves the input, the
  // prompt and the error message. Anything but exactly one item is an error, since with two the
  // value might come from the wrong row.
  auto itemText = [&](const Context& ctx, std::string ManagementParseItemPO::*field) -> Text {
    ZELNOR_ASSIGN_OR_RETURN(std::vector<ManagementParseItemPO> got,
                            ListManagementParseItemsByBatch(ops_, ctx, "b1"));
    if (got.size() != 1) return Fail(Errorf("%d items", got.size()));
    return std::optional<std::string>(got[0].*field);
  };
  // The same for a job, always "j1". A missing job arrives as an error from the lookup and is
  // passed on.
  auto jobText = [&](const Context& ctx, std::string ManagementTrendSearchJobPO::*field) -> Text {
    ZELNOR_ASSIGN_OR_RETURN(ManagementTrendSearchJobPO job,
                            GetManagementTrendSearchJob(ops_, ctx, "j1"));
    return std::optional<std::string>(job.*field);
  };
  // Stores a queued research job with a known topic. It serves as the setup of two job writers and
  // as the seed of the blank-id lookup.
  auto research = [&](const Context& ctx) -> Status {
    ManagementTrendSearchJobPO job;
    job.JobID = "j1";
    job.JobType = std::string(kManagementJobResearch);
    job.Status = std::string(kManagementJobQueued);
    job.Topic = "topic";
    ZELNOR_RETURN_IF_ERROR(CreateManagementTrendSearchJob(ops_, ctx, &job));
    // The job is read back rather than kept from the insert, so that stored_ equals the row in the
    // database, times included. The save writes the whole record, and one built from scratch would
    // overwrite the topic and the times with empty values.
    ZELNOR_ASSIGN_OR_RETURN(stored_, GetManagementTrendSearchJob(ops_, ctx, "j1"));
    return Ok();
  };
  // Each row writes the given text through one operation and returns what the database then holds,
  // so text that was cut or altered shows as a difference. A refusal must come back as the
  // operation's own error, which is why each call returns the writer's failure unchanged before it
  // reads.
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateManagementAuditLog",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            ManagementAuditLogPO log;
            log.BatchID = "b1";
            log.Action = "parse";
            log.Input = text;
            log.OperatorID = 7;
            ZELNOR_RETURN_IF_ERROR(CreateManagementAuditLog(ops_, ctx, &log));
            // Limit and offset are both 0, and one row is still expected: a limit of 0 must not
            // ask the listing for zero rows.
            ZELNOR_ASSIGN_OR_RETURN(std::vector<ManagementAuditLogPO> got,
                                    ListManagementAuditLogsByBatchID(ops_, ctx, "b1", 0, 0));
            if (got.size() != 1) return Fail(Errorf("%d audit rows", got.size()));
            return std::optional<std::string>(got[0].Input);
          },
          .invalid = invalid,
      },
      {
          .operation = "MergeManagementImportArtifactURLs",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // The merge looks for an import row by operator and thread, so these three fields must
            // agree with the call. The URL list starts empty, and the batch id is set only so that
            // the row can be listed afterwards.
            ManagementAuditLogPO log;
            log.Action = std::string(kManagementAuditActionImport);
            log.OperatorID = 7;
            log.ThreadID = "th1";
            log.BatchID = "b1";
            return CreateManagementAuditLog(ops_, ctx, &log);
          },
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The text under test is itself the URL that is merged.
            ZELNOR_RETURN_IF_ERROR(MergeManagementImportArtifactURLs(ops_, ctx, 7, "th1", {text}));
            ZELNOR_ASSIGN_OR_RETURN(std::vector<ManagementAuditLogPO> got,
                                    ListManagementAuditLogsByBatchID(ops_, ctx, "b1", 0, 0));
            if (got.size() != 1) return Fail(Errorf("%d audit rows", got.size()));
            // The column holds a JSON array, so the text is compared after decoding; quotes and
            // backslashes in it are escaped in the stored form and would not match directly. One
            // URL is expected because the list started empty.
            const std::vector<std::string> urls = parseArtifactURLsJSON(got[0].ArtifactURLs);
            if (urls.size() != 1) return Fail(Errorf("%d urls", urls.size()));
            return std::optional<std::string>(urls[0]);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateManagementParseBatch",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            ManagementParseBatchPO batch;
            batch.BatchID = "b1";
            batch.OperatorID = 7;
            batch.OperatorName = text;
            batch.Status = std::string(kManagementParseQueued);
            ZELNOR_RETURN_IF_ERROR(CreateManagementParseBatch(ops_, ctx, &batch));
            // The lookup needs the owner as well as the batch id, so operator 7 here must match
            // the operator stored above.
            ZELNOR_ASSIGN_OR_RETURN(ManagementParseBatchPO got,
                                    GetManagementParseBatchForOperator(ops_, ctx, 7, "b1"));
            return std::optional<std::string>(got.OperatorName);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateManagementParseItems",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The creation takes a list and can write to its records, such as the assigned ids, so
            // a new one-item list is built for each text.
            std::vector<ManagementParseItemPO> items = {item(text)};
            ZELNOR_RETURN_IF_ERROR(CreateManagementParseItems(ops_, ctx, &items));
            return itemText(ctx, &ManagementParseItemPO::Input);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateManagementParseItem",
          .tables = tables,
          .setup = oneItem,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // Batch "b1" and index 0 address the item that the setup stored. The text travels as
            // the value of a column map, the other way in which an operator's text reaches the
            // store, so this row covers the check over maps.
            orm::ColumnMap set{{"prompt", text}};
            ZELNOR_RETURN_IF_ERROR(UpdateManagementParseItem(ops_, ctx, "b1", 0, &set));
            return itemText(ctx, &ManagementParseItemPO::Prompt);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateManagementParseBatch",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // The operator name is left empty, so a name read back later can only come from the
            // update.
            ManagementParseBatchPO batch;
            batch.BatchID = "b1";
            batch.OperatorID = 7;
            return CreateManagementParseBatch(ops_, ctx, &batch);
          },
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The operator's name may be changed through the map, while the batch's key, its owner
            // and created_at may not be named in it.
            const orm::ColumnMap set{{"operator_name", text}};
            ZELNOR_RETURN_IF_ERROR(UpdateManagementParseBatch(ops_, ctx, "b1", &set));
            ZELNOR_ASSIGN_OR_RETURN(ManagementParseBatchPO got,
                                    GetManagementParseBatchForOperator(ops_, ctx, 7, "b1"));
            return std::optional<std::string>(got.OperatorName);
          },
          .invalid = invalid,
      },
      {
          .operation = "FailNonTerminalManagementParseItems",
          .tables = tables,
          .setup = oneItem,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The text is the reason given to every unfinished item of the batch. The setup's item
            // is queued, so it is failed and the reason lands in its error message; a finished
            // item would keep its own.
            ZELNOR_RETURN_IF_ERROR(
                FailNonTerminalManagementParseItems(ops_, ctx, "b1", clock_.Now(), text));
            return itemText(ctx, &ManagementParseItemPO::ErrorMessage);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateManagementTrendSearchJob",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The type is left empty, which counts as research. Id and topic are enough, since the
            // insert writes the remaining fields as empty texts and zeros.
            ManagementTrendSearchJobPO job;
            job.JobID = "j1";
            job.Topic = text;
            ZELNOR_RETURN_IF_ERROR(CreateManagementTrendSearchJob(ops_, ctx, &job));
            return jobText(ctx, &ManagementTrendSearchJobPO::Topic);
          },
          .invalid = invalid,
      },
      {
          .operation = "SaveManagementTrendSearchJob",
          .tables = tables,
          .setup = research,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The whole record as stored, built here: the call sends only the save.
            ManagementTrendSearchJobPO job = stored_;
            // Only the error message differs from the stored row, so the save leaves the other
            // columns with the values they had.
            job.ErrorMessage = text;
            ZELNOR_RETURN_IF_ERROR(SaveManagementTrendSearchJob(ops_, ctx, &job));
            return jobText(ctx, &ManagementTrendSearchJobPO::ErrorMessage);
          },
          .invalid = invalid,
      },
      {
          .operation = "FailUnsubmittedManagementTrendSearchJob",
          .tables = tables,
          .setup = research,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The answer says whether a job was changed. False is not an error of the store, but
            // here it would mean that the text was not written, so it is turned into one before
            // the read-back. The setup's job is queued and not submitted, so it qualifies.
            ZELNOR_ASSIGN_OR_RETURN(bool failed, FailUnsubmittedManagementTrendSearchJob(
                                                     ops_, ctx, "j1", text, clock_.Now()));
            if (!failed) return Fail(Errorf("the job was not failed"));
            return jobText(ctx, &ManagementTrendSearchJobPO::ErrorMessage);
          },
          .invalid = invalid,
      },
      {
          .operation = "SaveManagementResearchMetricsJobOwned",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // The lease still has a minute to run, so the job counts as held. StoreJob gives it
            // the scope "s" and the owner "gone", the two values that the save must present.
            return StoreJob(ctx, "j1", kManagementJobResearch, kManagementJobRunning,
                            kManagementStageMetricsPolling,
                            clock_.Now().Add(std::chrono::minutes(1)));
          },
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The record carries the id and what the save is to write; scope and owner are passed
            // separately as the proof of the lease. Status and stage repeat the stored ones, so
            // the job stays in polling.
            ManagementTrendSearchJobPO job;
            job.JobID = "j1";
            job.Status = std::string(kManagementJobRunning);
            job.Stage = std::string(kManagementStageMetricsPolling);
            job.ErrorMessage = text;
            // The save applies only while owner, scope and type still match. With the name of
            // another worker it would answer that the lease is lost, and the row would fail
            // without having tried the text.
            ZELNOR_RETURN_IF_ERROR(
                SaveManagementResearchMetricsJobOwned(ops_, ctx, &job, "s", "gone"));
            return jobText(ctx, &ManagementTrendSearchJobPO::ErrorMessage);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateManagementTrendSearchArtifact",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The ids and the storage key are fixed values and the last two are unique columns, so
            // one such artefact can exist at a time. The upload id is also what the read-back
            // searches by.
            ManagementTrendSearchArtifactPO a;
            a.ArtifactID = "a1";
            a.UploadID = "u1";
            a.JobID = "j1";
            a.OSSKey = "k1";
            a.Name = text;
            ZELNOR_RETURN_IF_ERROR(CreateManagementTrendSearchArtifact(ops_, ctx, &a));
            ZELNOR_ASSIGN_OR_RETURN(ManagementTrendSearchArtifactPO got,
                                    GetManagementTrendSearchArtifactByUploadID(ops_, ctx, "u1"));
            return std::optional<std::string>(got.Name);
          },
          .invalid = invalid,
      },
  };
  // Separates the three outcomes of a lookup: a record found, no record, and a failure. Only the
  // not-found error counts as false; a database error stays an error and cannot pass for a blank
  // id that matched nothing.
  auto found = [](const Status& st) -> Result<bool> {
    if (st) return true;
    if (st.error().Is(orm::ErrRecordNotFound)) return false;
    return Fail(st.error());
  };
  // Each seed stores one record and returns its exact id, and each call says whether a given id
  // finds it. The exact id must find the record, while a blank or padded form of it must not.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetManagementTrendSearchJob",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // The research setup above is used again, so the job is stored in the same form as for
            // the text rows and its id is the same "j1".
            ZELNOR_RETURN_IF_ERROR(research(ctx));
            return std::string("j1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            return found(testsupport::SweepStatus(GetManagementTrendSearchJob(ops_, ctx, id)));
          },
      },
      {
          .operation = "GetManagementParseBatchForOperator",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            ManagementParseBatchPO batch;
            batch.BatchID = "b1";
            batch.OperatorID = 7;
            ZELNOR_RETURN_IF_ERROR(CreateManagementParseBatch(ops_, ctx, &batch));
            return std::string("b1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // The operator stays at the owner's 7, so a lookup that finds nothing does so because
            // of the batch id and not because of the owner.
            return found(
                testsupport::SweepStatus(GetManagementParseBatchForOperator(ops_, ctx, 7, id)));
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("operations/management", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
