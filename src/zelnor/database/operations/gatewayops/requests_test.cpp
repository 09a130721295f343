/*
 * Checks the request operations against a database, watching both the stored rows and the SQL
 * sent. The merge test replays one request through successive stages and compares the row after
 * each with an expectation carried forward. The insert tests count statements to pin batch sizes
 * and transaction bounds, and inject a fault to prove the rollback. The sample tests seed failures
 * through the bulk insert, then check filtering, grouping, order and limits. A controllable clock
 * supplies the times, so updated_at can be compared exactly.
 */
#include "zelnor/database/operations/gatewayops/requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/operations/gatewayops/candidates.h"
#include "zelnor/database/operations/gatewayops/gatewayops_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class GatewayRequestsTest : public testsupport::GatewayOpsTest {
 protected:
  // Reads through the operation under test; on failure it records the error and hands back a
  // default record, so the caller's comparisons still run.
  GatewayRequestRecordPO Read(const std::string& request_id) {
    Result<GatewayRequestRecordPO> r = GatewayRequestRecordByRequestID(ops_, ctx_, request_id);
    ZELNOR_EXPECT_OK(r) << request_id << ": " << r.error().Text();
    return r.value_or(GatewayRequestRecordPO{});
  }
};

// The columns the merge decides, as JSON (id and the automatic times left out).
std::string Merged(GatewayRequestRecordPO r) {
  // These fields differ from the hand-built expectation by design, and the merge test checks the
  // id and both times separately. Comparing the rest as JSON covers every marshalled column at
  // once and prints a readable difference.
  r.ID = 0;
  r.CreatedAt = Time();
  r.UpdatedAt = Time();
  r.RequestID.clear();
  return json::Marshal(r).value_or("?");
}

// One request written at its stages: each row is the record written and the stored row after.
TEST_F(GatewayRequestsTest, MergeOverTheStagesOfARequest) {
  // A fixed completion time, so that the stored value can be compared exactly once a stage sets
  // it.
  const Time done = Time::Date(2024, 5, 1, 12, 0, 0, 0, 0);
  GatewayRequestRecordPO submit;
  submit.ProjectID = "proj-1";
  submit.ThreadID = "thread-1";
  submit.UserID = "42";
  submit.Environment = "prod";
  submit.Surface = "workflow_canvas";
  submit.Mode = "async";
  submit.Phase = "submit";
  submit.Capability = "image";
  submit.Model = "m-1";
  submit.AbilityKey = "image.m-1";
  submit.Provider = "prov";
  submit.Status = "submitted";
  submit.OptionsJSON = "{\"size\":\"1k\"}";
  // Non-zero on purpose, as are the duration below and the options above: the next stage sends 0
  // or null for them and must not erase them.
  submit.RetryCount = 2;
  submit.SubmitDurationMS = 120;
  submit.TotalDurationMS = 120;

  // Both functions apply on top of the previous stage, so a field that a stage does not mention
  // carries over. Where write changes a field and after does not, the merge is expected to keep
  // the stored value.
  struct Stage {
    const char* name;
    std::function<void(GatewayRequestRecordPO&)> write;  // changes to the previous record written
    std::function<void(GatewayRequestRecordPO&)> after;  // changes to the previous stored row
  };
  const Stage stages[] = {
      {"submit", [](GatewayRequestRecordPO&) {}, [](GatewayRequestRecordPO&) {}},
      {"poll: empty environment, options null, retry 0, submit 0",
       [](GatewayRequestRecordPO& r) {
         // This and the next three fields have no counterpart in the expectation below: prod, the
         // size options, 2 retries and 120 ms must all survive.
         r.Environment = "";
         r.OptionsJSON = "null";
         r.RetryCount = 0;
         r.SubmitDurationMS = 0;
         r.ProjectID = "";
         r.Phase = "poll";
         r.Status = "running";
         r.ProviderTaskID = "task-9";
         r.PollCount = 3;
         r.TotalDurationMS = 900;
       },
       [](GatewayRequestRecordPO& s) {
         s.ProjectID = "";  // always the new value, empty too
         s.Phase = "poll";
         s.Status = "running";
         s.ProviderTaskID = "task-9";
         s.PollCount = 3;
         s.TotalDurationMS = 900;
       }},
      {"failure: every error column, poll count 0",
       [&](GatewayRequestRecordPO& r) {
         r.Status = "failed";
         // Poll count has no guard in the merge, so 0 replaces the stored 3, unlike the retry
         // count in the stage before.
         r.PollCount = 0;
         r.ErrorCode = 500;
         r.ErrorClass = "provider_error";
         r.ErrorMessage = "upstream exploded";
         r.ErrorFingerprint = "fp-1";
         r.MatchedRuleID = "rule-7";
         r.MatchedRuleRevision = 3;
         r.MessageSource = "rule";
         r.MessageRuleID = "rule-7";
         r.MessageRuleRevision = 3;
         r.CompletedAt = done;
       },
       [&](GatewayRequestRecordPO& s) {
         s.Status = "failed";
         s.PollCount = 0;  // written as 0
         s.ErrorCode = 500;
         s.ErrorClass = "provider_error";
         s.ErrorMessage = "upstream exploded";
         s.ErrorFingerprint = "fp-1";
         s.MatchedRuleID = "rule-7";
         s.MatchedRuleRevision = 3;
         s.MessageSource = "rule";
         s.MessageRuleID = "rule-7";
         s.MessageRuleRevision = 3;
         s.CompletedAt = done;
       }},
      {"success after the failure keeps the error and the rules",
       [](GatewayRequestRecordPO& r) {
         // With a status other than failed, the blank error and rule fields that follow must leave
         // the stored 500, fp-1 and rule-7 alone. The completion time is not reset, so it is
         // written again unchanged.
         r.Status = "succeeded";
         r.ErrorCode = 0;
         r.ErrorClass = "";
         r.ErrorMessage = "";
         r.ErrorFingerprint = "";
         r.MatchedRuleID = "";
         r.MatchedRuleRevision = 0;
         r.MessageSource = "";
         r.MessageRuleID = "";
         r.MessageRuleRevision = 0;
       },
       [](GatewayRequestRecordPO& s) { s.Status = "succeeded"; }},
      {"a second failure with an empty class clears the class",
       [](GatewayRequestRecordPO& r) {
         // The class is still empty in the written record from the stage before. Now that the
         // status is failed, that emptiness overwrites the stored provider_error, while the
         // equally empty rule fields go on keeping rule-7.
         r.Status = "failed";
         r.ErrorCode = 502;
         r.ErrorMessage = "again";
         r.ErrorFingerprint = "fp-2";
       },
       [](GatewayRequestRecordPO& s) {
         s.Status = "failed";
         s.ErrorCode = 502;
         s.ErrorClass = "";
         s.ErrorMessage = "again";
         s.ErrorFingerprint = "fp-2";
       }},
      {"a failure with code 0 writes 0", [](GatewayRequestRecordPO& r) { r.ErrorCode = 0; },
       [](GatewayRequestRecordPO& s) { s.ErrorCode = 0; }},
      {"a null completion time clears it, new options and retries win",
       [](GatewayRequestRecordPO& r) {
         r.Status = "running";
         // Completion time always takes the new value, so a null clears the stored one; the
         // environment, in contrast, changes here only because staging is not empty.
         r.CompletedAt.reset();
         r.OptionsJSON = "{\"size\":\"2k\"}";
         r.RetryCount = 5;
         r.Environment = "staging";
       },
       [](GatewayRequestRecordPO& s) {
         s.Status = "running";
         s.CompletedAt.reset();
         s.OptionsJSON = "{\"size\":\"2k\"}";
         s.RetryCount = 5;
         s.Environment = "staging";
       }},
  };
  // Two running copies from the same start: what is sent at each stage, and what the row should
  // then hold.
  GatewayRequestRecordPO written = submit;
  GatewayRequestRecordPO want = submit;
  int64_t id = 0;
  Time created;
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    stage.write(written);
    stage.after(want);
    // The upsert writes the id and times back into its argument, so it gets a copy and the running
    // record stays clean for the next stage.
    GatewayRequestRecordPO record = written;
    record.RequestID = "req-1";
    // Zeroed so that the id check below can pass only if the upsert writes the stored id back.
    record.ID = 0;
    record.CreatedAt = Time();
    record.UpdatedAt = Time();
    // A step of one second per stage makes each updated_at distinct, so a row that failed to
    // update would show the older time.
    clock_.Advance(seconds(1));
    // Cleared in every round, since the read at the end of the previous round also sent a
    // statement.
    statements_.Clear();
    Status st = UpsertGatewayRequestRecord(ops_, ctx_, &record);
    ZELNOR_ASSERT_OK(st);
    ASSERT_EQ(statements_.Sent(), 1u);  // one statement
    const std::string sql = statements_.Sql()[0];
    EXPECT_TRUE(sql.starts_with("INSERT INTO \"gateway_request_records\"")) << sql;
    EXPECT_NE(sql.find("ON CONFLICT (\"request_id\") DO UPDATE SET"), std::string::npos) << sql;

    const GatewayRequestRecordPO stored = Read("req-1");
    // Only the first stage inserts; its id and creation time become the reference that all later
    // merges must preserve.
    if (id == 0) {
      id = stored.ID;
      created = stored.CreatedAt;
    }
    EXPECT_EQ(record.ID, id);  // the stored id comes back
    EXPECT_EQ(stored.ID, id);
    EXPECT_TRUE(stored.CreatedAt.Equal(created));
    EXPECT_TRUE(stored.UpdatedAt.Equal(clock_.StoredNow()));
    EXPECT_EQ(Merged(stored), Merged(want));
  }
  // Every stage must have landed in the same row, not in a new one.
  EXPECT_EQ(Count("gateway_request_records"), 1);
}

TEST_F(GatewayRequestsTest, ReadByRequestID) {
  Result<GatewayRequestRecordPO> none = GatewayRequestRecordByRequestID(ops_, ctx_, "nope");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(orm::ErrRecordNotFound));
  EXPECT_EQ(none.error().Text(), "record not found");
}

// Builds ids for a half-open range: Historical(0, 450) gives hist-0 to hist-449, and calling it
// again yields the same ids, which is how the tests provoke conflicts.
std::vector<GatewayRequestRecordPO> Historical(int from, int to) {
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

TEST_F(GatewayRequestsTest, HistoricalInsertInBatchesOf200) {
  // 50 of the 450 are stored already (every ninth).
  std::vector<GatewayRequestRecordPO> stored;
  // Indexes 0, 9, 18 up to 441 make 50 rows spread over all three later batches, so each of those
  // has some rows to skip.
  for (int i = 0; i < 450; i += 9) stored.push_back(Historical(i, i + 1)[0]);
  ASSERT_EQ(stored.size(), 50u);
  Result<int64_t> first = InsertGatewayRequestRecordsIfMissing(ops_, ctx_, stored);
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(*first, 50);

  statements_.Clear();
  Result<int64_t> n = InsertGatewayRequestRecordsIfMissing(ops_, ctx_, Historical(0, 450));
  ZELNOR_ASSERT_OK(n);
  // Skipped rows do not count: 450 sent less 50 stored already gives 400, summed over the batches.
  EXPECT_EQ(*n, 400);
  std::vector<std::string> sql = statements_.Sql();
  // BEGIN, inserts of 200, 200 and 50 rows, then COMMIT.
  ASSERT_EQ(sql.size(), 5u);
  EXPECT_EQ(sql.front(), "BEGIN");
  EXPECT_EQ(sql.back(), "COMMIT");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(sql[i].starts_with("INSERT INTO \"gateway_request_records\"")) << sql[i];
    EXPECT_NE(sql[i].find("ON CONFLICT (\"request_id\") DO NOTHING"), std::string::npos);
  }
  EXPECT_EQ(Count("gateway_request_records"), 450);

  // 200 records are one statement without a transaction; none is no statement.
  struct Case {
    int records;
    std::vector<std::string> sql;
  };
  // The cases sit on both sides of the batch size: 200 still fits one bare statement, and one
  // record more brings a second insert and the transaction around both.
  for (const Case& c :
       {Case{0, {}}, Case{200, {"INSERT"}}, Case{201, {"BEGIN", "INSERT", "INSERT", "COMMIT"}}}) {
    statements_.Clear();
    // Ids from 1000 up cannot collide with hist-0 to hist-449 stored above, so every record should
    // be inserted.
    Result<int64_t> more =
        InsertGatewayRequestRecordsIfMissing(ops_, ctx_, Historical(1000, 1000 + c.records));
    ZELNOR_ASSERT_OK(more);
    EXPECT_EQ(*more, c.records);
    std::vector<std::string> got;
    // Keeps just the first word of each statement, enough to compare the shape of the traffic.
    for (const std::string& s : statements_.Sql()) got.push_back(s.substr(0, s.find(' ')));
    EXPECT_EQ(got, c.sql) << c.records;
    // Removes this case's rows so that the next one starts free of conflicts; otherwise the 201
    // case would insert only 1. The length test matters: hist-1000 has 9 characters, while
    // hist-100 from the first part has 8 and stays.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "DELETE FROM gateway_request_records WHERE request_id LIKE 'hist-1%' "
                              "AND length(request_id) = 9"));
  }
}

TEST_F(GatewayRequestsTest, AFailureInTheThirdStatementStoresNone) {
  const Error injected = Error::New("injected fault");
  statements_.FailAt(4, injected);  // BEGIN, two inserts, the third insert
  Result<int64_t> n = InsertGatewayRequestRecordsIfMissing(ops_, ctx_, Historical(0, 450));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(injected)) << n.error().Text();
  // The last statement must be the rollback, and the count below shows that the 400 rows of the
  // two successful inserts went with it.
  EXPECT_EQ(statements_.Sql().back(), "ROLLBACK");
  EXPECT_EQ(Count("gateway_request_records"), 0);
}

TEST_F(GatewayRequestsTest, EnvironmentRepairTouchesOnlyHistoricalRecords) {
  struct Seed {
    const char* request_id;
    const char* phase;
    const char* environment;
    const char* want;
  };
  // Two rows need repair, one is right already, and one has a wrong environment but a live phase,
  // so it must be left as it is.
  const Seed seeds[] = {
      {"h-dev", "historical_backfill", "dev", "prod"},
      {"h-empty", "historical_backfill", "", "prod"},
      {"h-prod", "historical_backfill", "prod", "prod"},
      {"live-dev", "submit", "dev", "dev"},
  };
  std::vector<GatewayRequestRecordPO> records;
  for (const Seed& s : seeds) {
    GatewayRequestRecordPO r;
    r.RequestID = s.request_id;
    r.Phase = s.phase;
    r.Environment = s.environment;
    records.push_back(r);
  }
  ZELNOR_ASSERT_OK(InsertGatewayRequestRecordsIfMissing(ops_, ctx_, records));
  // The time the inserted rows carry. Moving the clock afterwards separates rows the repair
  // touched from those it did not.
  const Time before = clock_.StoredNow();
  clock_.Advance(minutes(1));
  Result<int64_t> changed = NormalizeHistoricalGatewayRecordEnvironment(ops_, ctx_);
  ZELNOR_ASSERT_OK(changed);
  // Only h-dev and h-empty change.
  EXPECT_EQ(*changed, 2);
  for (const Seed& s : seeds) {
    const GatewayRequestRecordPO r = Read(s.request_id);
    EXPECT_EQ(r.Environment, s.want) << s.request_id;
    // A seed whose environment already equals the wanted one must keep its insert time; the
    // repaired ones carry the moved clock's time.
    EXPECT_TRUE(
        r.UpdatedAt.Equal(std::string(s.environment) == s.want ? before : clock_.StoredNow()))
        << s.request_id;
  }
}

// A failure that makes a sample, named by its fingerprint.
GatewayRequestRecordPO Failure(const std::string& request_id, const std::string& fingerprint,
                               const Time& at) {
  // Fills every field the sample query filters on, so a test can change one field and know that
  // this change alone decides the outcome.
  GatewayRequestRecordPO r;
  r.RequestID = request_id;
  r.Surface = "workflow_canvas";
  r.Status = "failed";
  r.Phase = "poll";
  r.MatchedRuleID = "";
  r.ErrorFingerprint = fingerprint;
  r.AbilityKey = "image.m-1";
  r.Model = "m-1";
  r.Provider = "prov";
  r.ErrorCode = 500;
  r.ErrorClass = "provider_error";
  r.ErrorMessage = "boom " + fingerprint;
  r.OptionsJSON = "{}";
  // Both times are set explicitly, since zero ones would be filled with the session's time and the
  // window and order checks would lose their meaning.
  r.CreatedAt = at;
  r.UpdatedAt = at;
  return r;
}

std::vector<std::string> Fingerprints(const std::vector<UnmatchedGatewayErrorSample>& samples) {
  std::vector<std::string> out;
  for (const UnmatchedGatewayErrorSample& s : samples) out.push_back(s.Fingerprint);
  return out;
}

TEST_F(GatewayRequestsTest, UnmatchedSamplesExcludeEveryOtherKindOfRow) {
  const Time since = clock_.StoredNow().Add(-hours(24));
  const Time t = clock_.StoredNow().Add(-hours(1));
  struct Excluded {
    const char* kind;
    std::function<void(GatewayRequestRecordPO&)> change;
  };
  // Each entry breaks a single condition of an otherwise valid failure, so dropping one condition
  // from the query lets exactly that row through.
  const Excluded excluded[] = {
      {"matched", [](GatewayRequestRecordPO& r) { r.MatchedRuleID = "rule-1"; }},
      {"surface", [](GatewayRequestRecordPO& r) { r.Surface = "chat"; }},
      {"status", [](GatewayRequestRecordPO& r) { r.Status = "succeeded"; }},
      {"phase", [](GatewayRequestRecordPO& r) { r.Phase = "billing"; }},
      {"code", [](GatewayRequestRecordPO& r) { r.ErrorCode = 0; }},
      {"ability", [](GatewayRequestRecordPO& r) { r.AbilityKey = ""; }},
      {"message", [](GatewayRequestRecordPO& r) { r.ErrorMessage = ""; }},
      {"before since", [&](GatewayRequestRecordPO& r) { r.CreatedAt = since.Add(-seconds(1)); }},
  };
  std::vector<GatewayRequestRecordPO> records;
  for (const Excluded& e : excluded) {
    // The kind serves as id and fingerprint, so a row that slips through names the condition that
    // let it in.
    GatewayRequestRecordPO r = Failure(std::string("ex-") + e.kind, std::string("ex-") + e.kind, t);
    e.change(r);
    records.push_back(r);
  }
  // Kept apart from the table because its fingerprint is empty: the ex- prefix check could not
  // spot it, but an additional group would break the size of 10.
  GatewayRequestRecordPO no_fingerprint = Failure("ex-fingerprint", "", t);
  records.push_back(no_fingerprint);
  // Every sampled phase counts; at since itself too.
  int n = 0;
  for (const char* phase : {"submit", "async_submit", "submission", "poll", "async_poll",
                            "model_execution", "delivery", "download", "historical_backfill"}) {
    // Creation times fall 1 to 9 seconds after since, and each phase has its own fingerprint, so a
    // missing phase shows up as a missing group.
    GatewayRequestRecordPO r =
        Failure("in-" + std::to_string(++n), "phase-" + std::string(phase), since.Add(seconds(n)));
    r.Phase = phase;
    records.push_back(r);
  }
  // Created exactly at since, which the query includes.
  records.push_back(Failure("at-since", "at-since", since));
  ZELNOR_ASSERT_OK(InsertGatewayRequestRecordsIfMissing(ops_, ctx_, records));

  // A limit of 50 is far above the groups expected, so nothing is cut off and mistaken for being
  // filtered out.
  Result<std::vector<UnmatchedGatewayErrorSample>> samples =
      ListUnmatchedGatewayErrorSamples(ops_, ctx_, since, 50);
  ZELNOR_ASSERT_OK(samples);
  std::set<std::string> got;
  for (const std::string& f : Fingerprints(*samples)) got.insert(f);
  // Nine phases plus the row created at since.
  EXPECT_EQ(got.size(), 10u);
  for (const std::string& f : got) EXPECT_FALSE(f.starts_with("ex-")) << f;
  EXPECT_TRUE(got.contains("at-since"));
}

TEST_F(GatewayRequestsTest, UnmatchedSamplesGroupAndPutCandidatesLast) {
  const Time t0 = clock_.StoredNow().Add(-hours(5));
  std::vector<GatewayRequestRecordPO> records;
  // fp-group: three rows whose attributes differ; each is the greatest separately.
  GatewayRequestRecordPO a = Failure("g-a", "fp-group", t0);
  a.AbilityKey = "z.ability";
  a.Model = "a-model";
  a.ErrorCode = 404;
  a.OptionsJSON = "[1]";
  GatewayRequestRecordPO b = Failure("g-b", "fp-group", t0.Add(hours(1)));
  b.AbilityKey = "a.ability";
  b.Model = "z-model";
  b.ErrorCode = 503;
  b.OptionsJSON = "[2]";
  b.ErrorMessage = "zzz last message";
  // Later than the update time of g-c, so the latest sighting comes from a row that is not the
  // last created.
  b.UpdatedAt = t0.Add(hours(3));
  GatewayRequestRecordPO c = Failure("g-c", "fp-group", t0.Add(hours(2)));
  c.Phase = "submit";
  // As text, an opening brace sorts above an opening bracket by byte value, which makes this the
  // greatest of the three options.
  c.OptionsJSON = "{\"z\":1}";
  records = {a, b, c};
  // fp-covered: the newest, but it has a candidate; fp-old: the oldest without one.
  records.push_back(Failure("cov", "fp-covered", t0.Add(hours(4))));
  records.push_back(Failure("old", "fp-old", t0.Add(-hours(1))));
  ZELNOR_ASSERT_OK(InsertGatewayRequestRecordsIfMissing(ops_, ctx_, records));
  // The status plays no part in the ordering; a candidate row with this fingerprint is enough to
  // move the sample behind the others.
  GatewayRuleCandidatePO candidate;
  candidate.Fingerprint = "fp-covered";
  candidate.Status = "covered";
  ZELNOR_ASSERT_OK(UpsertGatewayRuleCandidate(ops_, ctx_, &candidate));

  Result<std::vector<UnmatchedGatewayErrorSample>> samples =
      ListUnmatchedGatewayErrorSamples(ops_, ctx_, t0.Add(-hours(10)), 10);
  ZELNOR_ASSERT_OK(samples);
  // By last sighting alone fp-covered would lead, at t0 plus 4 hours against plus 3 for fp-group.
  // Its candidate puts it last, even after fp-old, which was seen 1 hour before t0.
  EXPECT_EQ(Fingerprints(*samples), (std::vector<std::string>{"fp-group", "fp-old", "fp-covered"}));
  ASSERT_FALSE(samples->empty());
  const UnmatchedGatewayErrorSample& g = (*samples)[0];
  EXPECT_EQ(g.AbilityKey, "z.ability");
  EXPECT_EQ(g.Model, "z-model");
  // The rows hold poll, poll and submit, and submit is the greatest as text.
  EXPECT_EQ(g.Phase, "submit");
  EXPECT_EQ(g.ErrorCode, 503);
  EXPECT_EQ(g.SampleMessage, "zzz last message");
  EXPECT_EQ(g.OptionsJSON, "{\"z\":1}");
  EXPECT_EQ(g.OccurrenceCount, 3);
  // First seen comes from creation times and last seen from update times, here from two different
  // rows: g-a and g-b.
  EXPECT_TRUE(g.FirstSeenAt.Equal(t0)) << g.FirstSeenAt.FormatRFC3339Nano();
  EXPECT_TRUE(g.LastSeenAt.Equal(t0.Add(hours(3)))) << g.LastSeenAt.FormatRFC3339Nano();
}

TEST_F(GatewayRequestsTest, UnmatchedSampleLimits) {
  std::vector<GatewayRequestRecordPO> records;
  const Time t0 = clock_.StoredNow().Add(-hours(1));
  // 150 groups lie between the default of 100 and the maximum of 500, so a fallback to 100 can be
  // told from a limit of 500 that returns everything.
  for (int i = 0; i < 150; ++i) {
    records.push_back(
        Failure("r-" + std::to_string(i), "fp-" + std::to_string(i), t0.Add(seconds(i))));
  }
  ZELNOR_ASSERT_OK(InsertGatewayRequestRecordsIfMissing(ops_, ctx_, records));
  struct Case {
    int limit;
    size_t want;
  };
  // 501 and 1000 both give 100, which shows that too large a limit is replaced by the default and
  // not cut to 500.
  for (const Case& c :
       {Case{0, 100}, Case{-1, 100}, Case{1000, 100}, Case{501, 100}, Case{1, 1}, Case{500, 150}}) {
    Result<std::vector<UnmatchedGatewayErrorSample>> samples =
        ListUnmatchedGatewayErrorSamples(ops_, ctx_, t0, c.limit);
    ZELNOR_ASSERT_OK(samples);
    EXPECT_EQ(samples->size(), c.want) << c.limit;
    if (!samples->empty()) {
      // Row i is seen i seconds after t0, so fp-149 is the newest and must lead however small the
      // limit is.
      EXPECT_EQ((*samples)[0].Fingerprint, "fp-149");  // latest first
    }
  }
}

// SQLite returns MIN and MAX as the stored text; the samples read the same times.
class GatewaySamplesOnSqliteTest : public testsupport::SqliteSessionTest {};

TEST_F(GatewaySamplesOnSqliteTest, TimesReadFromText) {
  const Context ctx = Context::Background();
  const OperationsDatabase ops(db_, false);
  // The tables have to exist before the insert below can run on this session.
  ZELNOR_ASSERT_OK(EnsureGatewayOperationsTables(ops));
  // The fraction of 123456 microseconds would reveal any precision lost when the time is read back
  // from text.
  const Time t0 = Time::Date(2024, 6, 1, 8, 0, 0, 123456000, 0);
  GatewayRequestRecordPO a = Failure("a", "fp", t0);
  GatewayRequestRecordPO b = Failure("b", "fp", t0.Add(hours(2)));
  ZELNOR_ASSERT_OK(InsertGatewayRequestRecordsIfMissing(ops, ctx, {a, b}));
  Result<std::vector<UnmatchedGatewayErrorSample>> samples =
      ListUnmatchedGatewayErrorSamples(ops, ctx, t0.Add(-hours(1)), 0);
  ZELNOR_ASSERT_OK(samples);
  ASSERT_EQ(samples->size(), 1u);
  EXPECT_EQ((*samples)[0].OccurrenceCount, 2);
  // The least and the greatest time come from different rows two hours apart, so mixing up the two
  // aggregates would show.
  EXPECT_TRUE((*samples)[0].FirstSeenAt.Equal(t0));
  EXPECT_TRUE((*samples)[0].LastSeenAt.Equal(t0.Add(hours(2))));
}

}  // namespace
}  // namespace zelnor::database
