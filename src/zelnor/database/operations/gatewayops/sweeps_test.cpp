// The gateway operations store's sweeps over its multi-statement writes: the schema set-up, the
// two rule-set publications, the historical insert in batches and the backfill claim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/operations/gatewayops/candidates.h"
#include "zelnor/database/operations/gatewayops/gatewayops_testing.h"
#include "zelnor/database/operations/gatewayops/requests.h"
#include "zelnor/database/operations/gatewayops/rule_sets.h"

namespace zelnor::database {
namespace {

using ::zelnor::testsupport::SweepRow;
using ::zelnor::testsupport::SweepStatus;

// The list is built on the first call and then shared by reference. The rows below use it both as
// the tables a sweep looks at and as the tables to drop, so a table added to the store has to be
// added here to be covered by either.
const std::vector<std::string>& GatewayTables() {
  static const std::vector<std::string> tables = {"gateway_request_records", "gateway_rule_sets",
                                                  "gateway_backfill_runs",
                                                  "gateway_rule_candidates"};
  return tables;
}

// The checksum follows from the rules: "[1]" gives "sum-[1]" and "[2]" gives "sum-[2]", so two
// publications with different rules differ in both columns while the operator stays the same.
GatewayRuleSetPO SweepRules(const std::string& rules) {
  GatewayRuleSetPO r;
  r.RulesJSON = rules;
  r.Checksum = "sum-" + rules;
  r.OperatorID = 7;
  r.OperatorName = "ops";
  return r;
}

// The range is half open: (0, 9) gives hist-0 to hist-8, and from >= to gives no records. The id
// depends on the index alone, so overlapping ranges produce the same request ids, which the insert
// row below relies on.
std::vector<GatewayRequestRecordPO> SweepHistorical(int from, int to) {
  std::vector<GatewayRequestRecordPO> records;
  for (int i = from; i < to; ++i) {
    GatewayRequestRecordPO r;
    r.RequestID = "hist-" + std::to_string(i);
    r.Phase = std::string(kGatewayPhaseHistoricalBackfill);
    r.Environment = "prod";
    r.Status = "succeeded";
    records.push_back(r);
  }
  return records;
}

// Adds nothing to the shared fixture, which supplies the handles, context, clock and statement
// record used below; it gives these sweeps a suite name of their own.
class GatewayOpsSweepsTest : public testsupport::GatewayOpsTest {};

TEST_F(GatewayOpsSweepsTest, AtomicitySweep) {
  // The schema set-up changes tables rather than rows, so its entry below watches this view
  // instead of the tables, which its own setup drops. The view therefore has to exist before the
  // sweep starts.
  ZELNOR_ASSERT_OK(testsupport::CreateSchemaView(db_, ctx_, "gateway_ops_schema", GatewayTables()));
  // A published rule set, as the two publications find it.
  auto published = [&](const Context& ctx) -> Status {
    // A named local is needed because the publication takes a pointer to the record. This first
    // set must receive revision 1, the number that the conditional publication below expects to
    // find active.
    GatewayRuleSetPO first = SweepRules("[1]");
    return PublishGatewayRuleSet(ops_, ctx, &first);
  };
  // These columns hold times of writing, which can differ between two runs of one operation, so
  // they are named as volatile. The backfill claim lists its own pair instead, because its table
  // also has completed_at.
  const std::vector<std::string> times = {"created_at", "updated_at", "started_at"};
  const std::vector<SweepRow> rows = {
      {
          .operation = "EnsureGatewayOperationsTables",
          .tables = {"gateway_ops_schema"},
          .setup =
              [&](const Context& ctx) {
                // With the tables gone, the run has to create them from nothing; left in place, a
                // set-up that only adds would have little to write.
                return testsupport::DropTables(db_, ctx, GatewayTables());
              },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            // The handle is built on s, here and in the other runs, so that the statements go
            // through the session the sweep hands over; a run on ops_ would bypass it. The context
            // is left unnamed because the set-up call takes only the handle.
            return EnsureGatewayOperationsTables(OperationsDatabase(s, false));
          },
      },
      {
          .operation = "PublishGatewayRuleSet",
          .tables = GatewayTables(),
          .setup = published,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The rules differ from the "[1]" of the setup, so the run publishes over an active
            // set and is not the first publication.
            GatewayRuleSetPO next = SweepRules("[2]");
            return PublishGatewayRuleSet(OperationsDatabase(s, false), ctx, &next);
          },
          .volatile_columns = times,
      },
      {
          .operation = "PublishGatewayRuleSetIfActiveRevision",
          .tables = GatewayTables(),
          .setup = published,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            GatewayRuleSetPO next = SweepRules("[2]");
            // The last argument, 1, is the revision the setup's publication received. With another
            // number the condition would not hold, and the run would not go through the
            // replacement of the active set.
            return PublishGatewayRuleSetIfActiveRevision(OperationsDatabase(s, false), ctx, &next,
                                                         1);
          },
          .volatile_columns = times,
      },
      {
          .operation = "InsertGatewayRequestRecordsIfMissing",
          .tables = GatewayTables(),
          .setup = [&](const Context& ctx) -> Status {
            // Nine of the ids that the run inserts are stored beforehand, so the run meets records
            // to skip as well as records to add.
            return SweepStatus(
                InsertGatewayRequestRecordsIfMissing(ops_, ctx, SweepHistorical(0, 9)));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Of hist-0 to hist-449, the first nine are already there, which leaves 441 to add.
            return SweepStatus(InsertGatewayRequestRecordsIfMissing(OperationsDatabase(s, false),
                                                                    ctx, SweepHistorical(0, 450)));
          },
          .volatile_columns = times,
      },
      {
          .operation = "ClaimGatewayBackfillRun",
          .tables = GatewayTables(),
          .setup = [&](const Context& ctx) -> Status {
            // Claiming job-1 and then finishing it as failed leaves a run that can be taken over.
            // Without the second step the run's claim would meet a run still in progress, and
            // without the first there would be no run to finish.
            Result<bool> claimed = ClaimGatewayBackfillRun(ops_, ctx, "job-1", clock_.Now());
            if (!claimed) return Fail(claimed.error());
            return FinishGatewayBackfillRun(ops_, ctx, "job-1", kGatewayBackfillFailed, 3, 2, 1,
                                            "lost");
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<bool> taken =
                ClaimGatewayBackfillRun(OperationsDatabase(s, false), ctx, "job-1", clock_.Now());
            if (!taken) return Fail(taken.error());
            // A refused claim is a successful result holding false. It is turned into an error
            // here, as otherwise a run that took nothing over would pass for a completed write.
            return *taken ? Ok() : Status(Errorf("the failed run was not taken over"));
          },
          .volatile_columns = {"started_at", "completed_at"},
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("operations/gatewayops", rows);
}

// The candidate list over 1,000 candidates last seen at one time, in pages of 20, 1 and 200 (the
// largest page it gives).
TEST_F(GatewayOpsSweepsTest, PagingSweep) {
  namespace zts = ::zelnor::testsupport;
  const std::vector<zts::PageRow> rows = {{
      .operation = "ListGatewayRuleCandidates",
      .tables = {"gateway_rule_candidates"},
      .seed = [&](const Context& ctx, int n) -> Status {
        // The times are parameters of one statement, so the n rows f1 to fn share one
        // last_seen_at. Sorting by that time alone leaves them all tied, and pages can only be
        // stable if the list breaks ties by another column. The count is widened from int to
        // int64_t before it is bound.
        return SweepStatus(db_.Exec(
            ctx,
            "INSERT INTO gateway_rule_candidates (fingerprint, status, last_seen_at, created_at, "
            "updated_at) SELECT 'f' || g, 'pending', ?, ?, ? FROM generate_series(1, ?) g",
            clock_.Now(), clock_.Now(), clock_.Now(), int64_t{n}));
      },
      .page = zts::PageByOffset(
          [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
            // The pager passes offset before limit, while the list takes limit before offset. Both
            // are int, so the compiler would not notice if they were swapped.
            ZELNOR_ASSIGN_OR_RETURN(auto page,
                                    ListGatewayRuleCandidates(ops_, ctx, "pending", limit, offset));
            std::vector<std::string> out;
            // Ids stand for the rows because they differ where last_seen_at does not, so a
            // repeated or skipped candidate shows up in the pages.
            for (const auto& c : page.Candidates) out.push_back(std::to_string(c.ID));
            return out;
          }),
      .page_sizes = {20, 1, 200},
  }};
  zts::PagingSweep(db_).Expect("operations/gatewayops", rows);
}

// The claims and lists at 10^5 rows: candidates all but ten covered, ten pending; 10^5 rule sets
// (one active); 10^5 backfill runs.
TEST_F(GatewayOpsSweepsTest, PlanSweep) {
  namespace zts = ::zelnor::testsupport;
  // One instant serves the seeds and the runs, so the age of a seeded row is the same for every
  // operation, however long the seeding takes.
  const Time now = clock_.Now();
  auto candidates = [&](const Context& ctx) -> Status {
    // Rows 99991 to 100000 are pending and each row is one second older than the one before, so
    // the ten pending rows are also the oldest, nearly 28 hours back. A newest-first walk over the
    // times alone would pass 99,990 covered rows before it met one. The cast is needed because
    // PostgreSQL would take an untyped parameter beside an interval for an interval too.
    return SweepStatus(db_.Exec(
        ctx,
        "INSERT INTO gateway_rule_candidates (fingerprint, status, last_seen_at, created_at, "
        "updated_at) SELECT 'f' || g, CASE WHEN g > 99990 THEN 'pending' ELSE 'covered' END, "
        "?::timestamptz - g * interval '1 second', ?, ? FROM generate_series(1, 100000) g",
        now, now, now));
  };
  // Each .limit repeats the bound of its own call: 20 and 50 are the limits passed in the run, and
  // 1 belongs to a claim of one key. The two have to be changed together.
  const std::vector<zts::PlanRow> rows = {
      {
          .operation = "ListGatewayRuleCandidatesForAnalysis",
          .tables = {"gateway_rule_candidates"},
          .seed = candidates,
          .seed_name = "candidates",
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(
                ListGatewayRuleCandidatesForAnalysis(OperationsDatabase(s, false), ctx, now, 20));
          },
          .limit = 20,
      },
      {
          .operation = "ListGatewayRuleCandidates",
          .tables = {"gateway_rule_candidates"},
          .seed = candidates,
          .seed_name = "candidates",
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The limit of 50 is above the ten pending rows, so the page never fills and the query
            // cannot stop early; a plan that filtered covered rows one by one would read the whole
            // table.
            return SweepStatus(
                ListGatewayRuleCandidates(OperationsDatabase(s, false), ctx, "pending", 50, 0));
          },
          .limit = 50,
      },
      {
          .operation = "ClaimGatewayRuleCandidate",
          .tables = {"gateway_rule_candidates"},
          .seed = candidates,
          .seed_name = "candidates",
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The fingerprint f99999 lies above the 99990 boundary of the seed, so the claim finds
            // a pending candidate; one such as f5 would be covered.
            return SweepStatus(
                ClaimGatewayRuleCandidate(OperationsDatabase(s, false), ctx, "f99999", now, now));
          },
          .limit = 1,
      },
      {
          .operation = "ListGatewayRuleSets",
          .tables = {"gateway_rule_sets"},
          .seed = [&](const Context& ctx) -> Status {
            // Only the highest revision, 100000, is active; the other 99,999 are archived. All of
            // them share one created_at, so that column cannot tell them apart.
            return SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO gateway_rule_sets (revision, status, rules_json, checksum, "
                "operator_id, operator_name, created_at) SELECT g, CASE WHEN g = 100000 THEN "
                "'active' ELSE 'archived' END, '[]', 'c', 7, 'ops', ? FROM "
                "generate_series(1, 100000) g",
                now));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(ListGatewayRuleSets(OperationsDatabase(s, false), ctx, 20));
          },
          .limit = 20,
      },
      {
          .operation = "ClaimGatewayBackfillRun",
          .tables = {"gateway_backfill_runs"},
          .seed = [&](const Context& ctx) -> Status {
            // Row 7 is the only failed run, and it is the job the claim below names, so the
            // statement works on a run that can be taken over and not on a succeeded one.
            return SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO gateway_backfill_runs (job_key, status, started_at) SELECT 'job-' || "
                "g, CASE WHEN g = 7 THEN 'failed' ELSE 'succeeded' END, ? FROM "
                "generate_series(1, 100000) g",
                now));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(
                ClaimGatewayBackfillRun(OperationsDatabase(s, false), ctx, "job-7", now));
          },
          .limit = 1,
      },
  };
  zts::PlanSweep(db_, database_->dsn(), clock_.AsClock()).Expect("operations/gatewayops", rows);
}

// The texts of requests, candidates, rule sets and backfill runs (a provider's error message, a
// sample, a rationale, an operator's name): refused unsent, or stored whole.
TEST_F(GatewayOpsSweepsTest, TextSweep) {
  // Only the store's own invalid-text error counts as a refusal; an error from the database for
  // the same text would mean that it had been sent.
  auto invalid = [](const Error& e) { return e.Is(ErrGatewayOpsInvalidText()); };
  using Text = Result<std::optional<std::string>>;
  auto request = [](const std::string& id, const std::string& message) {
    GatewayRequestRecordPO r;
    r.RequestID = id;
    r.Status = "failed";
    r.ErrorMessage = message;
    return r;
  };
  // The message is read back from the table and not taken from the record that was sent, so a text
  // that was cut or altered on the way would show.
  auto storedMessage = [&](const Context& ctx, const std::string& id) -> Text {
    ZELNOR_ASSIGN_OR_RETURN(GatewayRequestRecordPO got,
                            GatewayRequestRecordByRequestID(ops_, ctx, id));
    return std::optional<std::string>(got.ErrorMessage);
  };
  // The fixed fingerprint fp-1 lets the read-back find the candidate whatever the sample text is.
  auto candidate = [](const std::string& sample) {
    GatewayRuleCandidatePO c;
    c.Fingerprint = "fp-1";
    c.Status = "pending";
    c.SampleMessage = sample;
    return c;
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "UpsertGatewayRequestRecord",
          .tables = GatewayTables(),
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            GatewayRequestRecordPO r = request("req-1", text);
            ZELNOR_RETURN_IF_ERROR(UpsertGatewayRequestRecord(ops_, ctx, &r));
            return storedMessage(ctx, "req-1");
          },
          .invalid = invalid,
      },
      {
          .operation = "InsertGatewayRequestRecordsIfMissing",
          .tables = GatewayTables(),
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // An insert of missing records leaves an existing hist-1 as it was, and the read-back
            // would then show the earlier text, so each text has to start without that row.
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
                InsertGatewayRequestRecordsIfMissing(ops_, ctx, {request("hist-1", text)})));
            return storedMessage(ctx, "hist-1");
          },
          .invalid = invalid,
      },
      {
          .operation = "UpsertGatewayRuleCandidate",
          .tables = GatewayTables(),
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            GatewayRuleCandidatePO c = candidate(text);
            ZELNOR_RETURN_IF_ERROR(UpsertGatewayRuleCandidate(ops_, ctx, &c));
            ZELNOR_ASSIGN_OR_RETURN(GatewayRuleCandidatePO got,
                                    GatewayRuleCandidateByFingerprint(ops_, ctx, "fp-1"));
            return std::optional<std::string>(got.SampleMessage);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateGatewayRuleCandidate",
          .tables = GatewayTables(),
          .setup = [&](const Context& ctx) -> Status {
            // The update needs a stored candidate to change; its sample is plain text, so that
            // only the rationale under test can be refused.
            GatewayRuleCandidatePO c = candidate("sample");
            return UpsertGatewayRuleCandidate(ops_, ctx, &c);
          },
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            orm::ColumnMap set{{"rationale", text}};
            // The id 1 is that of the candidate from the setup, which holds as long as it is the
            // first row of a freshly numbered table. Reading back by fingerprint confirms that the
            // update reached that same candidate.
            ZELNOR_RETURN_IF_ERROR(UpdateGatewayRuleCandidate(ops_, ctx, 1, &set));
            ZELNOR_ASSIGN_OR_RETURN(GatewayRuleCandidatePO got,
                                    GatewayRuleCandidateByFingerprint(ops_, ctx, "fp-1"));
            return std::optional<std::string>(got.Rationale);
          },
          .invalid = invalid,
      },
      {
          .operation = "PublishGatewayRuleSet",
          .tables = GatewayTables(),
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // Only the operator's name carries the text under test. The read-back asks for the
            // active set, so it also depends on the publication having made this set the active
            // one.
            GatewayRuleSetPO rules;
            rules.RulesJSON = "[]";
            rules.Checksum = "c1";
            rules.OperatorName = text;
            ZELNOR_RETURN_IF_ERROR(PublishGatewayRuleSet(ops_, ctx, &rules));
            ZELNOR_ASSIGN_OR_RETURN(GatewayRuleSetPO got, ActiveGatewayRuleSet(ops_, ctx));
            return std::optional<std::string>(got.OperatorName);
          },
          .invalid = invalid,
      },
      {
          .operation = "FinishGatewayBackfillRun",
          .tables = GatewayTables(),
          .setup = [&](const Context& ctx) -> Status {
            // The claim creates the run that the call then finishes; only its success or error
            // matters here, so the bool is dropped.
            return testsupport::SweepStatus(
                ClaimGatewayBackfillRun(ops_, ctx, "job-1", clock_.Now()));
          },
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            ZELNOR_RETURN_IF_ERROR(FinishGatewayBackfillRun(ops_, ctx, "job-1",
                                                            kGatewayBackfillFailed, 3, 2, 1, text));
            std::string got;
            // The stored message is read with a plain SELECT on the job key, where the rows above
            // use the store's own lookups.
            ZELNOR_RETURN_IF_ERROR(db_.ScanRow(
                ctx, &got,
                "SELECT error_message FROM gateway_backfill_runs WHERE job_key = 'job-1'"));
            return std::optional<std::string>(got);
          },
          .invalid = invalid,
      },
  };
  // The statement record goes along so that a refusal can be checked as unsent and not just as an
  // error.
  testsupport::TextSweep(db_, statements_).Expect("operations/gatewayops", texts);
}

}  // namespace
}  // namespace zelnor::database
