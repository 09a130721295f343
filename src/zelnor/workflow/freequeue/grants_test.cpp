/*
 * Tests the grant store and the evidence leases against a live PostgreSQL database, through the
 * store, statement counter and hand-moved clock of the shared fixture. Grants are saved,
 * refreshed, read and listed; evidence checks are claimed, advanced page by page and finished,
 * each step using the row answered by an earlier claim. Results are judged by the answered values
 * and, where the stored form matters, by direct SQL. Racing tests give each worker its own
 * session, and leases lapse by moving the clock, not by waiting. The last tests cover an ended
 * context and faults between statements.
 */
#include "zelnor/workflow/freequeue/grants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/freequeue_testing.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using std::chrono::seconds;
using testsupport::FreeQueueTest;
using ::zelnor::testsupport::RunAtOnce;

class GrantTest : public FreeQueueTest {
 protected:
  // Only the id varies, so two grants from here compete for the same campaign "spring" and
  // workspace "ws-1". A test that wants separate rows must change the campaign or the workspace as
  // well as the id.
  fg::Grant NewGrant(const std::string& id = "g-1") {
    fg::Grant g;
    g.EntitlementSnapshot.bytes = R"({"rule":"r1"})";
    g.ID = id;
    g.CampaignID = "spring";
    g.WorkspaceID = "ws-1";
    g.SourceType = "invoice";
    g.SourceID = "in_1";
    g.PaidAt = *Time::ParseRFC3339("2026-03-01T10:00:00Z");
    g.StartsAt = *Time::ParseRFC3339("2026-03-01T10:00:00Z");
    g.ExpiresAt = *Time::ParseRFC3339("2026-04-01T10:00:00Z");
    g.ConfigRevision = 3;
    g.RuleHash = "rh-1";
    return g;
  }

  int64_t GrantRows() { return CountRows("canvas_free_generation_grants"); }
};

TEST_F(GrantTest, SaveOnceKeepsTheFirstGrant) {
  Result<std::optional<fg::Grant>> first = SaveCanvasFreeGrantOnce(*store_, ctx_, NewGrant("g-1"));
  ZELNOR_ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  // jsonb keeps the snapshot as a value, not as bytes; times come back in UTC.
  fg::Grant want = NewGrant("g-1");
  // The snapshot is compared by JSON meaning and then replaced by the expected one, so the
  // whole-grant comparison below covers the other fields and cannot fail on JSON spacing alone.
  EXPECT_TRUE(
      json::SemanticEqual((*first)->EntitlementSnapshot.bytes, want.EntitlementSnapshot.bytes));
  (*first)->EntitlementSnapshot = want.EntitlementSnapshot;
  EXPECT_EQ(**first, want);
  // Differs in id and source but has the campaign and workspace of g-1. The save succeeds and
  // answers g-1, so a caller must go on with the answered grant, not with the one it passed in.
  fg::Grant other = NewGrant("g-2");
  other.SourceID = "in_2";
  Result<std::optional<fg::Grant>> second = SaveCanvasFreeGrantOnce(*store_, ctx_, other);
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ((*second)->ID, "g-1");
  EXPECT_EQ((*second)->SourceID, "in_1");
  EXPECT_EQ(GrantRows(), 1);

  // A service period paid at no known time keeps the zero instant.
  fg::Grant period = NewGrant("g-3");
  period.CampaignID = "autumn";
  period.SourceType = "subscription_service_period";
  // A zero paid time is accepted with this source type; the same zero time on an "invoice" grant
  // is refused in the next test.
  period.PaidAt = Time();
  period.EntitlementSnapshot = {};
  Result<std::optional<fg::Grant>> stored = SaveCanvasFreeGrantOnce(*store_, ctx_, period);
  ZELNOR_ASSERT_OK(stored);
  EXPECT_TRUE((*stored)->PaidAt.IsZero());
  EXPECT_TRUE((*stored)->EntitlementSnapshot.empty());
  // Reads the raw columns because the store's answer cannot show how absence is kept: the zero
  // time is stored as the first instant of year 1, not as NULL, while an empty snapshot is stored
  // as NULL.
  Result<orm::ResultSet> raw =
      db_.Query(ctx_,
                "SELECT paid_at = '0001-01-01T00:00:00Z'::timestamptz, rule_snapshot IS NULL FROM "
                "canvas_free_generation_grants WHERE grant_id = 'g-3'");
  ZELNOR_ASSERT_OK(raw);
  EXPECT_TRUE(raw->At(0, 0).bool_value());
  EXPECT_TRUE(raw->At(0, 1).bool_value());
}

TEST_F(GrantTest, InvalidGrantsAreRefusedUnsent) {
  struct Case {
    std::string name;
    std::function<void(fg::Grant&)> change;
  };
  // Each case spoils one field of a valid grant, so a refusal can be traced to that field. The
  // period may not be empty: "starts at expiry" sets both ends to 2026-04-01T10:00:00Z and is
  // refused.
  const std::vector<Case> cases = {
      {"blank id", [](fg::Grant& g) { g.ID = " "; }},
      {"empty campaign", [](fg::Grant& g) { g.CampaignID = ""; }},
      {"blank workspace", [](fg::Grant& g) { g.WorkspaceID = "  "; }},
      {"empty source", [](fg::Grant& g) { g.SourceID = ""; }},
      {"zero paid time", [](fg::Grant& g) { g.PaidAt = Time(); }},
      {"starts at expiry", [](fg::Grant& g) { g.StartsAt = g.ExpiresAt; }},
      {"revision 0", [](fg::Grant& g) { g.ConfigRevision = 0; }},
      {"empty rule hash", [](fg::Grant& g) { g.RuleHash = ""; }},
  };
  for (const Case& tc : cases) {
    fg::Grant g = NewGrant();
    tc.change(g);
    // Resets the counter for each case, so a count of 0 afterwards shows that the refusal came
    // from the argument check and not from the database.
    statements_.Clear();
    Result<std::optional<fg::Grant>> r = SaveCanvasFreeGrantOnce(*store_, ctx_, g);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().Text(), "invalid free generation grant") << tc.name;
    EXPECT_EQ(statements_.Sent(), 0u) << tc.name;
  }
}

TEST_F(GrantTest, RefreshIsACompareAndSetOnTheRuleHash) {
  ZELNOR_ASSERT_OK(SaveCanvasFreeGrantOnce(*store_, ctx_, NewGrant()));
  fg::Grant next = NewGrant();
  next.RuleHash = "rh-2";
  next.ConfigRevision = 4;
  next.ExpiresAt = *Time::ParseRFC3339("2026-05-01T10:00:00Z");
  next.EntitlementSnapshot.bytes = R"({"rule":"r2"})";

  // The rest of this grant equals next, which the following refresh accepts, so the missing
  // snapshot alone causes the refusal. Saving is looser here: the service period grant above was
  // stored without one.
  fg::Grant empty_snapshot = next;
  empty_snapshot.EntitlementSnapshot = {};
  Result<std::optional<fg::Grant>> refused =
      RefreshCanvasFreeGrant(*store_, ctx_, NewGrant(), empty_snapshot);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "invalid free generation grant refresh");

  // The refused call left rh-1 stored, so NewGrant() still names the current hash and this refresh
  // applies, moving the row to rh-2 and revision 4.
  Result<std::optional<fg::Grant>> done = RefreshCanvasFreeGrant(*store_, ctx_, NewGrant(), next);
  ZELNOR_ASSERT_OK(done);
  Result<std::optional<fg::Grant>> read = GetCanvasFreeGrant(*store_, ctx_, "spring", "ws-1");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->RuleHash, "rh-2");
  EXPECT_EQ((*read)->ExpiresAt, next.ExpiresAt);

  // The old rule hash is no longer stored.
  Result<std::optional<fg::Grant>> stale = RefreshCanvasFreeGrant(*store_, ctx_, NewGrant(), next);
  // The arguments are those of the refresh that just succeeded, but the row now holds rh-2 while
  // previous names rh-1. Repeating a refresh that already applied therefore gives this error, not
  // the stored grant.
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(fg::ErrEvidenceUnavailable));
  EXPECT_EQ((*GetCanvasFreeGrant(*store_, ctx_, "spring", "ws-1"))->ConfigRevision, 4);
}

TEST_F(GrantTest, ListAndGet) {
  ZELNOR_ASSERT_OK(SaveCanvasFreeGrantOnce(*store_, ctx_, NewGrant("g-1")));
  fg::Grant autumn = NewGrant("g-2");
  autumn.CampaignID = "autumn";
  ZELNOR_ASSERT_OK(SaveCanvasFreeGrantOnce(*store_, ctx_, autumn));

  statements_.Clear();
  // An empty list has a known answer, so it gives an empty map without asking the database.
  Result<std::map<std::string, fg::Grant>> none = ListCanvasFreeGrants(*store_, ctx_, "ws-1", {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);

  // More than 128 campaigns are refused before any statement.
  std::vector<std::string> many(129, "c");
  statements_.Clear();
  // The limit counts the ids as given, not the distinct ones: 129 copies of "c" are refused
  // although they name a single campaign.
  Result<std::map<std::string, fg::Grant>> too_many =
      ListCanvasFreeGrants(*store_, ctx_, "ws-1", many);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_TRUE(too_many.error().Is(fg::ErrIdentityConflict));
  EXPECT_EQ(statements_.Sent(), 0u);
  // 128 are one statement, the list one parameter.
  std::vector<std::string> most(128, "spring");
  statements_.Clear();
  Result<std::map<std::string, fg::Grant>> bounded =
      ListCanvasFreeGrants(*store_, ctx_, "ws-1", most);
  ZELNOR_ASSERT_OK(bounded);
  // The answer is keyed by campaign, so 128 copies of "spring" yield one entry.
  EXPECT_EQ(bounded->size(), 1u);
  EXPECT_EQ(statements_.Sent(), 1u);

  Result<std::map<std::string, fg::Grant>> some =
      ListCanvasFreeGrants(*store_, ctx_, "ws-1", {"spring", "winter", "autumn"});
  ZELNOR_ASSERT_OK(some);
  // "winter" has no grant and is left out of the map, so three ids give two entries. Callers must
  // look an id up before relying on it, since at() throws for a missing key.
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ(some->at("autumn").ID, "g-2");

  // A missing grant is a successful answer holding nullopt, so callers have to check both the
  // result and the optional.
  Result<std::optional<fg::Grant>> missing = GetCanvasFreeGrant(*store_, ctx_, "winter", "ws-1");
  ZELNOR_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  // Blank ids are answered as "no grant" here, whereas the save refuses them with an error.
  for (const auto& [campaign, workspace] :
       std::vector<std::pair<std::string, std::string>>{{"", "ws-1"}, {"spring", " "}}) {
    statements_.Clear();
    Result<std::optional<fg::Grant>> blank = GetCanvasFreeGrant(*store_, ctx_, campaign, workspace);
    ZELNOR_ASSERT_OK(blank);
    EXPECT_FALSE(blank->has_value());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// Sixteen different ids race for one campaign and workspace. Which id wins depends on timing, so
// the answers are compared with one another and not with a fixed id.
TEST_F(GrantTest, SixteenFirstSavesLeaveOneRow) {
  // The failure count is shared between the workers and must be atomic; winners needs no lock
  // because each worker writes only its own element.
  std::atomic<int> failures{0};
  std::vector<std::string> winners(16);
  RunAtOnce(16, [&](int i) {
    Result<orm::Session> s = OpenSession();
    if (!s) {
      ++failures;
      return;
    }
    Store store(*s);
    Result<std::optional<fg::Grant>> r =
        SaveCanvasFreeGrantOnce(store, ctx_, NewGrant("g-" + std::to_string(i)));
    // An empty answer counts as a failure too: a worker that loses the insert must still come back
    // with the winner's grant.
    if (!r || !r->has_value()) {
      ++failures;
      return;
    }
    winners[i] = (*r)->ID;
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(GrantRows(), 1);
  for (const std::string& w : winners) EXPECT_EQ(w, winners[0]);
}

// The same grant saved by many workers at once (a host retrying one save, say): each answers the
// stored grant, and a grant id already held under another workspace still fails on the key.
TEST_F(GrantTest, SameGrantSavedAtOnceAnswersTheStoredGrant) {
  // 16 workers over 25 rounds make 400 saves, which must leave 25 rows, one for each round.
  constexpr int kWorkers = 16;
  constexpr int kRounds = 25;
  std::vector<Store> stores;
  std::vector<orm::Session> sessions;
  for (int i = 0; i < kWorkers; ++i) {
    ZELNOR_ASSERT_OK_AND_ASSIGN(orm::Session s, OpenSession());
    sessions.push_back(std::move(s));
  }
  // Stores are made only after the sessions vector has stopped growing, so none is built over a
  // session that a later push_back would move.
  for (const orm::Session& s : sessions) stores.emplace_back(s);
  for (int round = 0; round < kRounds; ++round) {
    // A fresh id and workspace each round make every round a race for a first save. Within a round
    // all workers send the identical grant, so they collide on the grant id as well as on the
    // campaign and workspace.
    fg::Grant g = NewGrant("g-round-" + std::to_string(round));
    g.WorkspaceID = "ws-round-" + std::to_string(round);
    // Errors and empty answers are recorded as text in the worker's own slot, so a failed
    // comparison below shows what that worker received.
    std::vector<std::string> answers(kWorkers);
    RunAtOnce(kWorkers, [&](int i) {
      Result<std::optional<fg::Grant>> r = SaveCanvasFreeGrantOnce(stores[i], ctx_, g);
      if (!r) {
        answers[i] = "error: " + r.error().Text();
      } else if (!r->has_value()) {
        answers[i] = "none";
      } else {
        answers[i] = (*r)->ID;
      }
    });
    for (int i = 0; i < kWorkers; ++i) {
      EXPECT_EQ(answers[i], g.ID) << "round " << round << " worker " << i;
    }
  }
  EXPECT_EQ(GrantRows(), kRounds);

  // The id belongs to ws-round-0 from the first round, while "spring" with ws-elsewhere is still
  // free. Only the grant id clashes, and the save must report that instead of answering another
  // workspace's grant.
  fg::Grant taken = NewGrant("g-round-0");
  taken.WorkspaceID = "ws-elsewhere";
  Result<std::optional<fg::Grant>> clash = SaveCanvasFreeGrantOnce(*store_, ctx_, taken);
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(orm::IsUniqueViolation(clash.error())) << clash.error().Text();
  EXPECT_EQ(GrantRows(), kRounds);
}

// All sixteen refreshes name rh-1 as the previous hash. The first to apply replaces it, so the
// other fifteen no longer match and get ErrEvidenceUnavailable. Each needs a new hash of its own:
// if next kept rh-1, a later refresh would still match and more than one could win.
TEST_F(GrantTest, RacingRefreshesOneWins) {
  ZELNOR_ASSERT_OK(SaveCanvasFreeGrantOnce(*store_, ctx_, NewGrant()));
  std::atomic<int> won{0}, lost{0}, other{0};
  RunAtOnce(16, [&](int i) {
    Result<orm::Session> s = OpenSession();
    if (!s) {
      ++other;
      return;
    }
    Store store(*s);
    fg::Grant next = NewGrant();
    next.RuleHash = "rh-next-" + std::to_string(i);
    Result<std::optional<fg::Grant>> r = RefreshCanvasFreeGrant(store, ctx_, NewGrant(), next);
    if (r) {
      ++won;
    } else if (r.error().Is(fg::ErrEvidenceUnavailable)) {
      ++lost;
    } else {
      ++other;
    }
  });
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 15);
  EXPECT_EQ(other.load(), 0);
}

// Follows one check through three claims: version 1 is taken over, version 2 ends as unavailable,
// and version 3 ends as complete. The steps depend on their order, since each works on the row and
// the clock as the previous ones left them.
TEST_F(GrantTest, EvidenceLeases) {
  const Time t0 = clock_.Now();
  Result<EvidenceClaim> first =
      ClaimCanvasFreeEvidence(*store_, ctx_, "spring", "ws-1", "rh", t0, seconds(60));
  ZELNOR_ASSERT_OK(first);
  ASSERT_TRUE(first->Claimed);
  EXPECT_EQ(first->Row->Status, "checking");
  EXPECT_EQ(first->Row->LeaseVersion, 1);
  EXPECT_EQ(first->Row->LeaseUntil, t0.Add(seconds(60)));
  // A new check starts at page 1 with total -1, the same values that finishing as "complete"
  // restores at the end of this test.
  EXPECT_EQ(first->Row->NextPage, 1);
  EXPECT_EQ(first->Row->ExpectedTotal, -1);

  // The lease runs until t0 + 60 s and the clock has not moved, so this claim gets nothing. It is
  // no error: the row is still answered, letting the caller see that the check is in progress.
  Result<EvidenceClaim> held =
      ClaimCanvasFreeEvidence(*store_, ctx_, "spring", "ws-1", "rh", t0, seconds(60));
  ZELNOR_ASSERT_OK(held);
  EXPECT_FALSE(held->Claimed);
  EXPECT_EQ(held->Row->Status, "checking");

  ZELNOR_ASSERT_OK(
      SaveCanvasFreeEvidencePage(*store_, ctx_, &*first->Row, 2, 40, R"({"seen":10})"));

  // One second past the 60 s lease, so the next claim takes the check over and raises the version
  // from 1 to 2.
  clock_.Advance(seconds(61));
  Result<EvidenceClaim> second =
      ClaimCanvasFreeEvidence(*store_, ctx_, "spring", "ws-1", "rh", clock_.Now(), seconds(60));
  ZELNOR_ASSERT_OK(second);
  ASSERT_TRUE(second->Claimed);
  EXPECT_EQ(second->Row->LeaseVersion, 2);
  EXPECT_EQ(second->Row->NextPage, 2);  // the scan resumes where the last page left it
  EXPECT_EQ(second->Row->ExpectedTotal, 40);

  // first->Row is the copy from the first claim and still carries version 1, while the stored row
  // is at 2. A worker must therefore write with the row from its own latest claim.
  Status stale_page = SaveCanvasFreeEvidencePage(*store_, ctx_, &*first->Row, 3, 40, "{}");
  ASSERT_FALSE(stale_page.ok());
  EXPECT_TRUE(stale_page.error().Is(fg::ErrStaleAllocation));
  Status stale_finish = FinishCanvasFreeEvidence(*store_, ctx_, &*first->Row, "complete",
                                                 std::nullopt, clock_.Now(), "");
  ASSERT_FALSE(stale_finish.ok());
  EXPECT_TRUE(stale_finish.error().Is(fg::ErrStaleAllocation));

  // "checking" is not a result a check can end with. The call is refused on its arguments and
  // leaves the claim intact: the same row finishes successfully further down.
  Status bad = FinishCanvasFreeEvidence(*store_, ctx_, &*second->Row, "checking", std::nullopt,
                                        clock_.Now(), "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid evidence result");
  // Pages count from 1, so a next page of 0 is refused even though the lease is held.
  Status bad_page = SaveCanvasFreeEvidencePage(*store_, ctx_, &*second->Row, 0, 1, "{}");
  ASSERT_FALSE(bad_page.ok());
  EXPECT_EQ(bad_page.error().Text(), "invalid evidence progress");

  // "unavailable" keeps the progress for the next claim, after its retry time.
  const Time retry = clock_.Now().Add(seconds(300));
  ZELNOR_ASSERT_OK(FinishCanvasFreeEvidence(*store_, ctx_, &*second->Row, "unavailable",
                                            std::nullopt, retry, "billing_timeout"));
  // The retry time is still 300 s away, so the check is not handed out; the answered row tells the
  // caller the status and the reason.
  Result<EvidenceClaim> early =
      ClaimCanvasFreeEvidence(*store_, ctx_, "spring", "ws-1", "rh", clock_.Now(), seconds(60));
  ZELNOR_ASSERT_OK(early);
  EXPECT_FALSE(early->Claimed);
  EXPECT_EQ(early->Row->Status, "unavailable");
  EXPECT_EQ(early->Row->DiagnosticCode, "billing_timeout");
  // The clock is set to exactly the retry time, which is enough: a check may be claimed at that
  // instant, not only after it.
  clock_.Set(retry);
  Result<EvidenceClaim> third =
      ClaimCanvasFreeEvidence(*store_, ctx_, "spring", "ws-1", "rh", clock_.Now(), seconds(60));
  ASSERT_TRUE(third.has_value() && third->Claimed);
  EXPECT_EQ(third->Row->LeaseVersion, 3);
  EXPECT_EQ(third->Row->NextPage, 2);
  // The page was saved as {"seen":10}; jsonb prints a space after the colon. The value has
  // survived a takeover and an "unavailable" finish.
  EXPECT_EQ(third->Row->Candidates.bytes, R"({"seen": 10})");

  // "complete" stores the purchases in the candidates format and resets the paging.
  fg::Purchase p;
  // Has a fraction of a second and an offset, so the encoding below shows that both are kept: the
  // time stays 10:00:00.5+01:00 and is not turned into 09:00:00.5Z.
  p.EffectiveAt = *Time::ParseRFC3339("2026-03-01T10:00:00.5+01:00");
  p.PeriodEnd = *Time::ParseRFC3339("2026-04-01T10:00:00Z");
  p.StripeSubscriptionID = "sub_<1>";
  p.SourceType = "invoice";
  p.SourceID = "in_1";
  p.WorkspaceID = "ws-1";
  p.PaidAt = p.EffectiveAt;
  p.PlanLevel = 2;
  p.Interval = "month";
  p.Paid = true;
  const Time later = clock_.Now().Add(std::chrono::hours(24));
  ZELNOR_ASSERT_OK(FinishCanvasFreeEvidence(*store_, ctx_, &*third->Row, "complete",
                                            std::vector<fg::Purchase>{p}, later, ""));
  Result<EvidenceClaim> done =
      ClaimCanvasFreeEvidence(*store_, ctx_, "spring", "ws-1", "rh", clock_.Now(), seconds(60));
  ZELNOR_ASSERT_OK(done);
  // The retry time given to the finish lies 24 hours ahead, so a finished check is answered as it
  // stands and not scanned again now.
  EXPECT_FALSE(done->Claimed);
  EXPECT_EQ(done->Row->Status, "complete");
  EXPECT_EQ(done->Row->NextPage, 1);
  EXPECT_EQ(done->Row->ExpectedTotal, -1);
  Result<orm::ResultSet> text = db_.Query(
      ctx_,
      "SELECT candidates::text FROM canvas_free_generation_evidence_checks WHERE rule_hash = 'rh'");
  ZELNOR_ASSERT_OK(text);
  Result<std::string> encoded = json::Marshal(std::vector<fg::Purchase>{p});
  ZELNOR_ASSERT_OK(encoded);
  EXPECT_EQ(
      *encoded,
      R"([{"EffectiveAt":"2026-03-01T10:00:00.5+01:00","PeriodEnd":"2026-04-01T10:00:00Z","StripeSubscriptionID":"sub_\u003c1\u003e","BillingReason":"","SourceType":"invoice","SourceID":"in_1","WorkspaceID":"ws-1","PaidAt":"2026-03-01T10:00:00.5+01:00","PlanLevel":2,"Interval":"month","Paid":true,"IsTrial":false}])");
  // Compared by meaning because jsonb does not keep the spacing or key order of the text it was
  // given.
  EXPECT_TRUE(json::SemanticEqual(text->At(0, 0).text(), *encoded));
}

// Page saves and finishes are fenced by the lease version, not by the lease's end: a worker whose
// lease lapsed while nobody took the check over still holds it and completes; once another worker
// claimed it, every write of the first fails.
TEST_F(GrantTest, ALapsedLeaseHoldsUntilAnotherClaim) {
  const Time t0 = clock_.Now();
  Result<EvidenceClaim> first =
      ClaimCanvasFreeEvidence(*store_, ctx_, "spring", "ws-1", "rh", t0, seconds(60));
  ASSERT_TRUE(first.has_value() && first->Claimed);
  // 30 s past the end of the lease, but the stored version is still 1 because nobody else has
  // claimed, so both writes below apply.
  clock_.Advance(seconds(90));
  ZELNOR_ASSERT_OK(SaveCanvasFreeEvidencePage(*store_, ctx_, &*first->Row, 2, 10, R"({"seen":5})"));
  // The retry time is the present moment, so the next claim can succeed without moving the clock.
  ZELNOR_ASSERT_OK(FinishCanvasFreeEvidence(*store_, ctx_, &*first->Row, "unavailable",
                                            std::nullopt, clock_.Now(), "late"));

  Result<EvidenceClaim> second =
      ClaimCanvasFreeEvidence(*store_, ctx_, "spring", "ws-1", "rh", clock_.Now(), seconds(60));
  ASSERT_TRUE(second.has_value() && second->Claimed);
  EXPECT_EQ(second->Row->NextPage, 2);
  clock_.Advance(seconds(90));
  // This second takeover is what shuts the previous worker out. Its lease had already lapsed 30 s
  // earlier, and without this claim its page save and finish would still have applied.
  Result<EvidenceClaim> third =
      ClaimCanvasFreeEvidence(*store_, ctx_, "spring", "ws-1", "rh", clock_.Now(), seconds(60));
  ASSERT_TRUE(third.has_value() && third->Claimed);
  EXPECT_THAT(SaveCanvasFreeEvidencePage(*store_, ctx_, &*second->Row, 3, 10, "{}"),
              testsupport::ErrorIs(fg::ErrStaleAllocation));
  EXPECT_THAT(FinishCanvasFreeEvidence(*store_, ctx_, &*second->Row, "complete", std::nullopt,
                                       clock_.Now(), ""),
              testsupport::ErrorIs(fg::ErrStaleAllocation));
}

// Neither worker finds a check at first, so they race to create the row as well as to claim it.
// The loser gets a normal answer with Claimed false, hence no failures, one claim and one row. The
// clock stands still, so the winner's lease cannot lapse during the race.
TEST_F(GrantTest, TwoEvidenceWorkersOneClaim) {
  std::atomic<int> claimed{0}, failed{0};
  RunAtOnce(2, [&](int) {
    Result<orm::Session> s = OpenSession();
    if (!s) {
      ++failed;
      return;
    }
    Store store(*s);
    Result<EvidenceClaim> c =
        ClaimCanvasFreeEvidence(store, ctx_, "spring", "ws-1", "rh", clock_.Now(), seconds(60));
    if (!c) {
      ++failed;
    } else if (c->Claimed) {
      ++claimed;
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(CountRows("canvas_free_generation_evidence_checks"), 1);
}

TEST_F(GrantTest, InvalidLeasesAreRefusedUnsent) {
  struct Case {
    std::string campaign, workspace, hash;
    Time now;
    Duration lease;
  };
  const Time now = clock_.Now();
  // Each case spoils one argument: the three ids, the current time, then the lease. A lease of 0 s
  // would end the moment it began, so the length must be above zero.
  for (const Case& tc : std::vector<Case>{{"", "ws", "h", now, seconds(1)},
                                          {"c", " ", "h", now, seconds(1)},
                                          {"c", "ws", "", now, seconds(1)},
                                          {"c", "ws", "h", Time(), seconds(1)},
                                          {"c", "ws", "h", now, seconds(0)}}) {
    statements_.Clear();
    Result<EvidenceClaim> c = ClaimCanvasFreeEvidence(*store_, ctx_, tc.campaign, tc.workspace,
                                                      tc.hash, tc.now, tc.lease);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "invalid evidence lease");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(GrantTest, AnEndedContextSendsNoStatement) {
  // Only this local ctx is ended. The inherited ctx_ stays live and saves the grant below, so the
  // refresh and the reads have a stored row they could otherwise reach.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ZELNOR_ASSERT_OK(SaveCanvasFreeGrantOnce(*store_, ctx_, NewGrant()));
  // Built by hand; this test creates no such check. The page save and the finish have to fail
  // before any statement could look for it.
  CanvasFreeEvidencePO row;
  row.ID = 1;
  row.LeaseVersion = 1;
  // The calls return different types, so each is reduced to whether it succeeded.
  const std::vector<NamedCall> ops = {
      {"SaveCanvasFreeGrantOnce",
       [&] { return SaveCanvasFreeGrantOnce(*store_, ctx, NewGrant("g-9")).has_value(); }},
      {"RefreshCanvasFreeGrant",
       [&] { return RefreshCanvasFreeGrant(*store_, ctx, NewGrant(), NewGrant()).has_value(); }},
      {"GetCanvasFreeGrant",
       [&] { return GetCanvasFreeGrant(*store_, ctx, "spring", "ws-1").has_value(); }},
      {"ListCanvasFreeGrants",
       [&] { return ListCanvasFreeGrants(*store_, ctx, "ws-1", {"spring"}).has_value(); }},
      {"ClaimCanvasFreeEvidence",
       [&] {
         return ClaimCanvasFreeEvidence(*store_, ctx, "c", "ws", "h", clock_.Now(), seconds(1))
             .has_value();
       }},
      {"SaveCanvasFreeEvidencePage",
       [&] { return SaveCanvasFreeEvidencePage(*store_, ctx, &row, 1, 1, "{}").ok(); }},
      {"FinishCanvasFreeEvidence",
       [&] {
         return FinishCanvasFreeEvidence(*store_, ctx, &row, "unavailable", std::nullopt,
                                         clock_.Now(), "")
             .ok();
       }},
  };
  ExpectFailedUnsent(ops);
}

// A grant saved once and an evidence check created and claimed run their statements outside any
// transaction, one step at a time: a fault at any statement, or a backend ended before it, leaves
// the tables as they were or at a step, and the call run again converges.
TEST_F(GrantTest, AtomicitySweep) {
  const std::vector<std::string> tables = {CanvasFreeGrantPO::TableName(),
                                           CanvasFreeEvidencePO::TableName()};
  const std::vector<std::string> times = {"created_at", "updated_at"};  // the server's now()
  const std::vector<::zelnor::testsupport::SweepRow> rows = {
      {
          .operation = "SaveCanvasFreeGrantOnce",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Runs on the session handed in by the sweep, not on the fixture's store, so that the
            // faults strike this call's statements.
            return ::zelnor::testsupport::SweepStatus(
                SaveCanvasFreeGrantOnce(Store(s), ctx, NewGrant("g-1")));
          },
          // The insert done, its read-back not.
          .intermediates = {[&](const Context& ctx) -> Status {
            // A complete save stands in for the insert alone, because the read-back changes
            // nothing and both leave the same tables.
            return ::zelnor::testsupport::SweepStatus(
                SaveCanvasFreeGrantOnce(*store_, ctx, NewGrant("g-1")));
          }},
          .volatile_columns = times,
      },
      {
          .operation = "ClaimCanvasFreeEvidence",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<EvidenceClaim> claim = ClaimCanvasFreeEvidence(
                Store(s), ctx, "spring", "ws-1", "rh-1", clock_.Now(), seconds(60));
            if (!claim) return Fail(claim.error());
            // A call that answers without claiming counts as a failed run, so an unclaimed check
            // cannot pass for the finished state.
            return claim->Claimed ? Ok() : Status(Errorf("not claimed"));
          },
          // The check created, not yet claimed.
          .intermediates = {[&](const Context& ctx) -> Status {
            // The row as the claim first creates it: "unavailable" with its retry time already
            // reached, so the claiming step that follows, or a repeated call, can take it at once.
            // If the claim's starting values change, this row must change with them.
            CanvasFreeEvidencePO fresh;
            fresh.CampaignID = "spring";
            fresh.WorkspaceID = "ws-1";
            fresh.RuleHash = "rh-1";
            fresh.Status = std::string(kEvidenceUnavailable);
            fresh.RetryAt = clock_.Now();
            return db_.Create(ctx, &fresh);
          }},
          .volatile_columns = times,
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("freequeue grants", rows);
}

}  // namespace
}  // namespace zelnor::workflow
