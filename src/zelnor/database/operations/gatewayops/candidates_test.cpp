/*
 * Runs the candidate operations against the fixture's database and checks the stored rows as well
 * as the returned values. Rows are made through the upsert itself, then pushed into an analysis
 * state with raw SQL, because a refresh leaves those columns alone. Times come from the fixture's
 * clock, so lease edges and stamps can be compared exactly. The statement recorder is cleared just
 * before the call under test, so its count leaves out the setup; it can also make a chosen
 * statement fail.
 */
#include "zelnor/database/operations/gatewayops/candidates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/operations/gatewayops/gatewayops_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Helpers for the tests below, mostly used in this order: Candidate fills a record in memory,
// Store upserts it, Analyse overwrites its analysis state, and Read fetches the row as stored.
class GatewayCandidatesTest : public testsupport::GatewayOpsTest {
 protected:
  // Both sightings lie in the past, first two hours ago and last one hour ago, so a later refresh
  // with the current time is visible. AnalysisListAndLimits also depends on the one hour for its
  // order.
  GatewayRuleCandidatePO Candidate(const std::string& fingerprint, const std::string& status) {
    GatewayRuleCandidatePO c;
    c.Fingerprint = fingerprint;
    c.AbilityKey = "image.m-1";
    c.Model = "m-1";
    c.Provider = "prov";
    c.Phase = "poll";
    c.ErrorCode = 500;
    c.ErrorClass = "provider_error";
    c.SampleMessage = "boom";
    c.OptionsJSON = "{}";
    c.OccurrenceCount = 4;
    c.Status = status;
    c.FirstSeenAt = clock_.StoredNow().Add(-hours(2));
    c.LastSeenAt = clock_.StoredNow().Add(-hours(1));
    return c;
  }

  // Takes a copy and returns it, so the caller gets the id the upsert wrote back while its own
  // record stays as it was.
  GatewayRuleCandidatePO Store(GatewayRuleCandidatePO c) {
    Status st = UpsertGatewayRuleCandidate(ops_, ctx_, &c);
    ZELNOR_EXPECT_OK(st);
    return c;
  }

  // A failed read is reported as a test failure and yields an empty record, so the value of a
  // failed result is never read.
  GatewayRuleCandidatePO Read(const std::string& fingerprint) {
    Result<GatewayRuleCandidatePO> c = GatewayRuleCandidateByFingerprint(ops_, ctx_, fingerprint);
    ZELNOR_EXPECT_OK(c) << fingerprint << ": " << c.error().Text();
    return c.value_or(GatewayRuleCandidatePO{});
  }

  // Sets the analysis and review record of a stored candidate.
  void Analyse(const std::string& fingerprint, const std::string& status, Time started) {
    // Raw SQL goes around the upsert and the update, so updated_at is not stamped and any status
    // can be set. The fixed values, such as 'timeout' and 0.75, are the marks the tests look for
    // afterwards.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "UPDATE gateway_rule_candidates SET status = ?, analysis_started_at = ?, "
                 "analysis_error = 'timeout', proposed_rule_json = '{\"rule\":1}', "
                 "confidence = 0.75, reviewed_by = 9, reviewer_name = 'ops', "
                 "published_revision = 3 WHERE fingerprint = ?",
                 status, started, fingerprint));
  }
};

// Each round stores a row, gives it an analysis record, then upserts the same fingerprint with
// every sample field changed. Sample fields must follow the new record, analysis and review fields
// must stay, and the status must follow the table.
TEST_F(GatewayCandidatesTest, UpsertRefreshesTheSampleAndKeepsTheAnalysis) {
  struct Case {
    const char* stored;
    const char* want;
  };
  // The second upsert sends "pending" in every round, so "analyzing" and "rejected" surviving
  // shows that the stored status decides, not the incoming one.
  const Case cases[] = {
      {"pending", "pending"},
      {"analyzing", "analyzing"},
      {"covered", "pending"},
      {"rejected", "rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string fp = std::string("fp-") + c.stored;
    const GatewayRuleCandidatePO first = Store(Candidate(fp, "pending"));
    EXPECT_GT(first.ID, 0);
    Analyse(fp, c.stored, clock_.StoredNow().Add(-minutes(3)));
    const GatewayRuleCandidatePO before = Read(fp);

    // Five seconds separate the two writes, so the new last_seen_at and updated_at cannot be
    // mistaken for the old ones.
    clock_.Advance(seconds(5));
    GatewayRuleCandidatePO next = Candidate(fp, "pending");
    next.AbilityKey = "image.m-2";
    next.Model = "m-2";
    next.Provider = "prov-2";
    next.Phase = "submit";
    next.ErrorCode = 502;
    // An empty value must replace "provider_error" as well; a refresh that skipped empty fields
    // would fail here.
    next.ErrorClass = "";
    next.SampleMessage = "boom again";
    next.OptionsJSON = "{\"a\":1}";
    // Smaller than the stored 4 on purpose: adding would give 6 and keeping the larger would give
    // 4, so a result of 2 can come from replacement alone.
    next.OccurrenceCount = 2;
    // Offered but not to be taken: the stored first sighting is two hours older, so an overwrite
    // would show.
    next.FirstSeenAt = clock_.StoredNow();
    next.LastSeenAt = clock_.StoredNow();
    next.ReviewerName = "intruder";  // not taken: the review record stays
    statements_.Clear();
    ZELNOR_ASSERT_OK(UpsertGatewayRuleCandidate(ops_, ctx_, &next));
    // A single statement rules out a read before the write, which would let two samples of one
    // fingerprint race.
    EXPECT_EQ(statements_.Sent(), 1u);
    // The id is written back on the conflict path too, and it is the existing row's id.
    EXPECT_EQ(next.ID, first.ID);

    const GatewayRuleCandidatePO after = Read(fp);
    EXPECT_EQ(after.Status, c.want);
    EXPECT_EQ(after.AbilityKey, "image.m-2");
    EXPECT_EQ(after.Model, "m-2");
    EXPECT_EQ(after.Provider, "prov-2");
    EXPECT_EQ(after.Phase, "submit");
    EXPECT_EQ(after.ErrorCode, 502);
    EXPECT_EQ(after.ErrorClass, "");
    EXPECT_EQ(after.SampleMessage, "boom again");
    EXPECT_EQ(after.OptionsJSON, "{\"a\":1}");
    EXPECT_EQ(after.OccurrenceCount, 2);  // replaced, not added to
    EXPECT_TRUE(after.LastSeenAt.Equal(clock_.StoredNow()));
    EXPECT_TRUE(after.UpdatedAt.Equal(clock_.StoredNow()));
    EXPECT_TRUE(after.FirstSeenAt.Equal(before.FirstSeenAt));
    EXPECT_TRUE(after.CreatedAt.Equal(before.CreatedAt));
    EXPECT_EQ(after.ProposedRuleJSON, "{\"rule\":1}");
    EXPECT_EQ(after.Confidence, 0.75);
    EXPECT_EQ(after.AnalysisError, "timeout");
    EXPECT_EQ(after.ReviewedBy, 9);
    EXPECT_EQ(after.ReviewerName, "ops");
    EXPECT_EQ(after.PublishedRevision, 3);
    // Must stop the test when the value is absent, because the next line dereferences it.
    ASSERT_TRUE(after.AnalysisStartedAt.has_value());
    EXPECT_TRUE(after.AnalysisStartedAt->Equal(*before.AnalysisStartedAt));
  }
  // A new candidate takes the caller's status.
  Store(Candidate("fp-new", "analyzing"));
  EXPECT_EQ(Read("fp-new").Status, "analyzing");
}

// Walks both branches of the claim's condition, and for each stored candidate checks the whole
// effect: a won claim rewrites the lease fields, a lost one leaves them as they were.
TEST_F(GatewayCandidatesTest, ClaimComparesStatusAndClaimStart) {
  const Time started = clock_.StoredNow().Add(-minutes(10));
  struct Case {
    const char* name;
    const char* status;  // nullptr: no candidate
    Time stale_before;
    bool claimed;
  };
  // In the first case the stale time equals the start, so only the "pending" branch can grant the
  // claim. The next two sit on either side of the strict comparison: equal is refused, one
  // microsecond more is granted. "covered" and "rejected" get a stale time ten minutes after the
  // start, so their status alone refuses them.
  const Case cases[] = {
      {"pending", "pending", started, true},
      {"stale time equal to the claim's start", "analyzing", started, false},
      {"one microsecond later", "analyzing", started.Add(microseconds(1)), true},
      {"covered", "covered", clock_.StoredNow(), false},
      {"rejected", "rejected", clock_.StoredNow(), false},
      {"no candidate", nullptr, clock_.StoredNow(), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fingerprint per case keeps one claim from changing the row of the next.
    const std::string fp = "claim-" + std::to_string(++n);
    if (c.status != nullptr) {
      Store(Candidate(fp, "pending"));
      Analyse(fp, c.status, started);
    }
    const Time now = clock_.StoredNow();
    Result<bool> claimed = ClaimGatewayRuleCandidate(ops_, ctx_, fp, now, c.stale_before);
    ZELNOR_ASSERT_OK(claimed);
    EXPECT_EQ(*claimed, c.claimed);
    // With no row stored there is nothing to read back; the false answer above is the whole check.
    if (c.status == nullptr) continue;
    const GatewayRuleCandidatePO after = Read(fp);
    if (c.claimed) {
      EXPECT_EQ(after.Status, "analyzing");
      // Analyse left 'timeout' here, so an empty text shows that a new claim clears the previous
      // attempt's error.
      EXPECT_EQ(after.AnalysisError, "");
      EXPECT_TRUE(after.AnalysisStartedAt->Equal(now));
      EXPECT_TRUE(after.UpdatedAt.Equal(now));
    } else {
      EXPECT_EQ(after.Status, c.status);
      EXPECT_EQ(after.AnalysisError, "timeout");
      EXPECT_TRUE(after.AnalysisStartedAt->Equal(started));
    }
  }
}

// Sixteen workers, each on its own connection, claim one fingerprint at once: one wins.
TEST_F(GatewayCandidatesTest, SixteenWorkersClaimOneCandidate) {
  Store(Candidate("contested", "pending"));
  constexpr int kWorkers = 16;
  // The handles are all made before the race starts, so the concurrent part holds just the claims.
  std::vector<OperationsDatabase> handles;
  for (int i = 0; i < kWorkers; ++i) handles.push_back(OtherHandle());
  std::atomic<int> won{0}, failed{0};
  // All workers share one time. Once the winner has set the start to now, the others compare it
  // with now minus ten minutes and find the lease held.
  const Time now = clock_.StoredNow();
  testsupport::RunAtOnce(kWorkers, [&](int i) {
    Result<bool> claimed =
        ClaimGatewayRuleCandidate(handles[i], ctx_, "contested", now, now.Add(-minutes(10)));
    if (!claimed) {
      // The callbacks run concurrently, hence the atomic counters. A failure is counted apart from
      // a lost claim, since losing must come back as false and not as an error.
      ++failed;
    } else if (*claimed) {
      ++won;
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(Read("contested").Status, "analyzing");
}

// Makes 26 due rows, 25 pending and one with a stale claim, beside two that must stay out: a claim
// started exactly at the stale time, and a covered candidate.
TEST_F(GatewayCandidatesTest, AnalysisListAndLimits) {
  const Time stale = clock_.StoredNow().Add(-minutes(30));
  for (int i = 0; i < 25; ++i) {
    GatewayRuleCandidatePO c = Candidate("due-" + std::to_string(i), "pending");
    // Last seen from 100 minutes ago (i = 0) to 76 (i = 24), all earlier than the 60 minutes of
    // the rows stored after the loop.
    c.LastSeenAt = clock_.StoredNow().Add(-minutes(100 - i));
    Store(c);
  }
  Store(Candidate("stale", "pending"));
  // One second before the limit makes this claim stale; the "fresh" one below starts exactly on it
  // and is still held.
  Analyse("stale", "analyzing", stale.Add(-seconds(1)));
  Store(Candidate("fresh", "pending"));
  Analyse("fresh", "analyzing", stale);
  Store(Candidate("covered", "covered"));
  struct Case {
    int limit;
    size_t want;
  };
  // 0, 101 and -5 are out of range and fall back to 20. 3 is used as given, and 100, the largest
  // accepted, returns all 26.
  for (const Case& c : {Case{0, 20}, Case{101, 20}, Case{-5, 20}, Case{3, 3}, Case{100, 26}}) {
    Result<std::vector<GatewayRuleCandidatePO>> due =
        ListGatewayRuleCandidatesForAnalysis(ops_, ctx_, stale, c.limit);
    ZELNOR_ASSERT_OK(due);
    ASSERT_EQ(due->size(), c.want) << c.limit;
    // "stale" was seen an hour ago, later than every "due-" candidate.
    EXPECT_EQ((*due)[0].Fingerprint, "stale");
    for (const GatewayRuleCandidatePO& d : *due) {
      EXPECT_NE(d.Fingerprint, "fresh");
      EXPECT_NE(d.Fingerprint, "covered");
    }
  }
}

TEST_F(GatewayCandidatesTest, PagesCountFirst) {
  // Multiples of three are covered, which gives 20 covered and 40 pending rows. Row i was last
  // seen i minutes ago, so the newest-first order is p-0, p-1, p-2 and so on.
  for (int i = 0; i < 60; ++i) {
    GatewayRuleCandidatePO c =
        Candidate("p-" + std::to_string(i), i % 3 == 0 ? "covered" : "pending");
    c.LastSeenAt = clock_.StoredNow().Add(-minutes(i));
    Store(c);
  }
  struct Case {
    const char* status;
    int limit, offset;
    size_t want_rows;
    int64_t want_total;
    const char* want_first;
  };
  // Limit 500 falls back to 50, as does 0, and offset -3 counts as 0. Offset 55 leaves 5 of 60
  // rows. Limit 200 is still accepted and returns the 20 covered rows. Pending rows begin p-1,
  // p-2, so offset 1 starts at p-2.
  const Case cases[] = {
      {"", 500, 0, 50, 60, "p-0"},     {"", 0, -3, 50, 60, "p-0"},
      {"", 10, 55, 5, 60, "p-55"},     {"covered", 200, 0, 20, 20, "p-0"},
      {"pending", 5, 1, 5, 40, "p-2"}, {"analyzing", 5, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.limit) + " " +
                 std::to_string(c.offset));
    statements_.Clear();
    Result<ListGatewayRuleCandidatesResult> page =
        ListGatewayRuleCandidates(ops_, ctx_, c.status, c.limit, c.offset);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(page->Candidates.size(), c.want_rows);
    EXPECT_EQ(page->Total, c.want_total);
    if (c.want_first != nullptr && !page->Candidates.empty()) {
      EXPECT_EQ(page->Candidates[0].Fingerprint, c.want_first);
    }
    const std::vector<std::string> sql = statements_.Sql();
    // Two statements even when nothing matches: a count of 0 does not skip the page query.
    ASSERT_EQ(sql.size(), 2u);
    EXPECT_TRUE(sql[0].starts_with("SELECT count(*)")) << sql[0];
  }
  // A failure returns no rows and a total of 0.
  const Error injected = Error::New("injected fault");
  // The second statement is the page query, so the count has already succeeded when the fault
  // comes; the call must still return the error and not a partial page.
  statements_.FailAt(2, injected);
  Result<ListGatewayRuleCandidatesResult> failed = ListGatewayRuleCandidates(ops_, ctx_, "", 5, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(injected));
}

TEST_F(GatewayCandidatesTest, ReadsByIDAndFingerprint) {
  const GatewayRuleCandidatePO stored = Store(Candidate("fp-read", "pending"));
  Result<GatewayRuleCandidatePO> by_id = GatewayRuleCandidateByID(ops_, ctx_, stored.ID);
  ZELNOR_ASSERT_OK(by_id);
  EXPECT_EQ(by_id->Fingerprint, "fp-read");
  // One row is stored, so an id 100 higher matches nothing, and both lookups must report that with
  // the same error.
  for (Error err : {GatewayRuleCandidateByID(ops_, ctx_, stored.ID + 100).error(),
                    GatewayRuleCandidateByFingerprint(ops_, ctx_, "fp-none").error()}) {
    EXPECT_TRUE(err.Is(orm::ErrRecordNotFound)) << err.Text();
  }
}

TEST_F(GatewayCandidatesTest, UpdateWritesTheMapAndStampsIt) {
  const GatewayRuleCandidatePO stored = Store(Candidate("fp-upd", "analyzing"));
  // Moves past the insert's time, so the updated_at checked below can only come from the update.
  clock_.Advance(minutes(1));
  orm::ColumnMap found{{"status", "proposed"},
                       {"proposed_rule_json", "{\"match\":\"boom\"}"},
                       {"confidence", 0.5},
                       {"analyzed_at", clock_.StoredNow()}};
  statements_.Clear();
  Status st = UpdateGatewayRuleCandidate(ops_, ctx_, stored.ID, &found);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(statements_.Sent(), 1u);
  EXPECT_TRUE(found.Has("updated_at"));  // the caller sees the stamp
  const GatewayRuleCandidatePO after = Read("fp-upd");
  EXPECT_EQ(after.Status, "proposed");
  EXPECT_EQ(after.ProposedRuleJSON, "{\"match\":\"boom\"}");
  // 0.5 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(after.Confidence, 0.5);
  EXPECT_TRUE(after.UpdatedAt.Equal(clock_.StoredNow()));

  // Nothing to write: no statement.
  orm::ColumnMap empty;
  statements_.Clear();
  ZELNOR_EXPECT_OK(UpdateGatewayRuleCandidate(ops_, ctx_, stored.ID, &empty));
  ZELNOR_EXPECT_OK(UpdateGatewayRuleCandidate(ops_, ctx_, stored.ID, nullptr));
  // The early return comes before the stamp, so the caller's empty map stays empty.
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(statements_.Sent(), 0u);

  // The column is valid, so the map passes the checks and the statement runs; the error comes from
  // its zero changed rows.
  orm::ColumnMap unknown{{"status", "x"}};
  Status none = UpdateGatewayRuleCandidate(ops_, ctx_, stored.ID + 100, &unknown);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(orm::ErrRecordNotFound)) << none.error().Text();
}

// Keys that are not updatable columns are refused before any statement, and nothing is written.
TEST_F(GatewayCandidatesTest, UpdateRefusesCraftedAndKeyColumns) {
  const GatewayRuleCandidatePO stored = Store(Candidate("fp-safe", "pending"));
  const std::string before = Read("fp-safe").Status;
  struct Case {
    const char* name;
    orm::ColumnMap map;
  };
  // The id, fingerprint and created_at cases match the function's own loop; the other names do
  // not, and depend on the check of keys against the record's columns. Three maps pair the bad key
  // with a valid status, so a partial write would show in the row's status.
  const Case cases[] = {
      {"crafted name",
       orm::ColumnMap{{"status", "covered"}, {"status\" = 'covered', \"fingerprint", "x"}}},
      {"SQL in the name", orm::ColumnMap{{"reviewed_by = 1; DROP TABLE gateway_rule_sets; --", 1}}},
      {"primary key", orm::ColumnMap{{"status", "covered"}, {"id", int64_t{999}}}},
      {"undeclared column", orm::ColumnMap{{"owner", "me"}}},
      {"identity", orm::ColumnMap{{"status", "covered"}, {"fingerprint", "fp-forged"}}},
      {"creation time", orm::ColumnMap{{"created_at", clock_.StoredNow().Add(-minutes(90))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, while the operation takes a mutable map and may stamp it before
    // refusing.
    orm::ColumnMap map = c.map;
    statements_.Clear();
    Status st = UpdateGatewayRuleCandidate(ops_, ctx_, stored.ID, &map);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(orm::ErrInvalidColumn)) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  const GatewayRuleCandidatePO after = Read("fp-safe");
  EXPECT_EQ(after.ID, stored.ID);
  EXPECT_EQ(after.Status, before);
  EXPECT_TRUE(after.CreatedAt.Equal(stored.CreatedAt));
  // Counting needs the table to exist, so this also shows that the DROP TABLE in the key was not
  // executed.
  EXPECT_EQ(Count("gateway_rule_sets"), 0);
}

}  // namespace
}  // namespace zelnor::database
