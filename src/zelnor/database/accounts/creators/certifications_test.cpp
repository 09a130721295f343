/*
 * Runs creator certifications through their life against the fixture's two databases, after
 * checking the pure rules for being in force and for equal grants. A grant stores the
 * certification, a profile if none exists and an outbox row in the main database. Delivery reads
 * the pending outbox, writes a notification to the operations database and then marks the outbox
 * row, and only a marked certification can be acknowledged. Time comes from the fixture's clock,
 * cut to what a row can hold. The statement recorders of both databases prove what was sent and
 * inject failures, so a test clears them before the calls it measures.
 */
#include "zelnor/database/accounts/creators/certifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/creators/certification_admin.h"
#include "zelnor/database/accounts/creators/creators_testing.h"
#include "zelnor/database/accounts/creators/internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testsupport::CreatorStoreTest;
using testsupport::ErrorOf;

// Parses an instant with its offset, so 10:00 at +02:00 and 08:00Z compare as the same moment.
Time At(const char* text) { return Time::ParseRFC3339Strict(text).value(); }

// The validity span includes its start and excludes its end. The cases sit one microsecond, the
// precision of a stored time, to either side of the borders.
TEST(CreatorCertificationRule, EffectiveAtAnInstant) {
  const Time start = At("2024-05-01T00:00:00Z");
  const Time end = At("2024-06-01T00:00:00Z");
  struct Case {
    std::string name;
    // Compared exactly: "Super" and "gold" are never in force, even within the span and unrevoked.
    std::string level;
    std::optional<Time> ends;
    bool revoked;
    Time now;
    bool want;
  };
  const std::vector<Case> cases = {
      {"at the start", "featured", end, false, start, true},
      {"just before the start", "featured", end, false, start.Add(-microseconds(1)), false},
      {"just before the end", "super", end, false, end.Add(-microseconds(1)), true},
      {"at the end", "super", end, false, end, false},
      {"open-ended", "super", std::nullopt, false, At("2090-01-01T00:00:00Z"), true},
      {"revoked", "featured", std::nullopt, true, start, false},
      {"other case", "Super", std::nullopt, false, start, false},
      {"other word", "gold", std::nullopt, false, start, false},
      {"other offset, same instant", "featured", end, false, start.In(3600), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreatorCertificationPO cert;
    cert.Level = c.level;
    cert.StartsAt = start;
    cert.EndsAt = c.ends;
    // Revoked at the very instant that is asked about, so a revocation counts from its own moment
    // on.
    if (c.revoked) cert.RevokedAt = start;
    EXPECT_EQ(cert.Effective(c.now), c.want);
    // The free function must agree with the method in each case. It takes a pointer, so a caller
    // without a certification can ask too.
    EXPECT_EQ(Effective(&cert, c.now), c.want);
  }
  // No certification means not in force, not a crash.
  EXPECT_FALSE(Effective(nullptr, start));
}

// Defines when a repeated request id is a replay. User, level, span, operator and notification
// texts must match, while the id, the row times and a revocation play no part.
TEST(CreatorCertificationRule, SameGrant) {
  CreatorCertificationPO a;
  a.UserID = 1;
  a.Level = "super";
  a.StartsAt = At("2024-05-01T00:00:00Z");
  a.CreatedBy = 2;
  a.NotificationTitle = "t";
  a.NotificationContent = "c";
  struct Case {
    std::string name;
    // Changes a copy of the base grant, mostly in a single field, so a wrong answer points at that
    // field. Times are compared as instants, which is why the same start shown at an offset of
    // 7200 seconds stays equal. Texts are compared exactly, so a trailing space makes a different
    // grant.
    std::function<void(CreatorCertificationPO&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"ids and row times differ",
       [](auto& b) {
         b.ID = "x";
         b.CreatedAt = At("2030-01-01T00:00:00Z");
         b.RevokedAt = b.StartsAt;
       },
       true},
      {"start at another offset", [](auto& b) { b.StartsAt = b.StartsAt.In(7200); }, true},
      {"user", [](auto& b) { b.UserID = 3; }, false},
      {"operator", [](auto& b) { b.CreatedBy = 3; }, false},
      {"level", [](auto& b) { b.Level = "featured"; }, false},
      {"end present", [](auto& b) { b.EndsAt = b.StartsAt.Add(hours(1)); }, false},
      {"title", [](auto& b) { b.NotificationTitle = "T"; }, false},
      {"content", [](auto& b) { b.NotificationContent = "c "; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one change from leaking into the next.
    CreatorCertificationPO b = a;
    c.change(b);
    EXPECT_EQ(sameCreatorCertificationGrant(a, b), c.same);
  }
}

TEST_F(CreatorStoreTest, EnsureCreatesTheNamedIndexAndCheck) {
  // The fallback is the failing answer, here false and for the dropped index below true, so a
  // lookup that errors cannot pass as success.
  EXPECT_TRUE(db_.HasIndex(ctx_, "creator_certifications", "idx_creator_certification_user_history")
                  .value_or(false));
  EXPECT_TRUE(db_.HasConstraint(ctx_, "creator_certifications", "creator_certifications_validity")
                  .value_or(false));
  // Plants an index under a name that the ensure step removes, then runs that step on tables that
  // already exist. It has to drop this index and otherwise succeed on a second run.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE INDEX idx_creator_certification_current ON "
                            "creator_certifications(user_id)"));
  ZELNOR_ASSERT_OK(EnsureCreatorCertificationTables(&main_, ctx_));
  EXPECT_FALSE(db_.HasIndex(ctx_, "creator_certifications", "idx_creator_certification_current")
                   .value_or(true));
  // Without the automatic-migration flag, or without a handle, nothing is sent.
  statements_.Clear();
  // The same database with the flag off. The call must still report success, since having nothing
  // to do is not an error.
  Database off(db_, false);
  ZELNOR_EXPECT_OK(EnsureCreatorCertificationTables(&off, ctx_));
  ZELNOR_EXPECT_OK(EnsureCreatorCertificationTables(nullptr, ctx_));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(CreatorStoreTest, GrantStoresRowProfileAndOutbox) {
  const int64_t user = AddUser("Ann", "ann@example.com");
  // Carries an offset and nanosecond digits on purpose. The row should hold 08:00:00.123456Z:
  // shifted to UTC, with the last three digits cut.
  clock_.Set(At("2024-05-01T10:00:00.123456789+02:00"));
  CreatorCertificationPO c =
      Request(user, [&](auto& r) { r.EndsAt = clock_.StoredNow().Add(hours(24)); });
  ZELNOR_ASSERT_OK(CreateCreatorCertification(main_, ctx_, &c, clock_.StoredNow()));
  // The grant writes its result back through the pointer, so the caller has the id and the row
  // times without another read.
  EXPECT_EQ(c.ID.size(), 36u);
  EXPECT_EQ(c.CreatedAt, At("2024-05-01T08:00:00.123456Z"));
  EXPECT_EQ(c.UpdatedAt, c.CreatedAt);
  CreatorCertificationPO stored = Stored(c.ID);
  // Compared as an instant, because the value read back may be expressed at another offset.
  EXPECT_TRUE(stored.CreatedAt.Equal(At("2024-05-01T08:00:00.123456Z")));
  // Rebuilds the request with the stored span, so that only user, level, operator and texts are
  // really compared here. The times are checked separately.
  EXPECT_TRUE(sameCreatorCertificationGrant(stored, Request(user, [&](auto& r) {
                                              r.StartsAt = stored.StartsAt;
                                              r.EndsAt = stored.EndsAt;
                                            })));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_profiles WHERE user_id = " + std::to_string(user)),
            1);
  // The outbox row starts undelivered and without a notification id, which is what makes the
  // certification pending.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certification_outbox WHERE delivered_at IS NULL "
                  "AND notification_id IS NULL"),
            1);
  // An error falls back to true and fails the check, so only a real "not delivered" passes.
  EXPECT_FALSE(CreatorCertificationNotificationDelivered(main_, ctx_, c.ID).value_or(true));

  // A user with a profile keeps it untouched.
  CreatorProfilePO p;
  p.UserID = AddUser("Bob");
  p.BioTitle = "Bob's";
  ZELNOR_ASSERT_OK(CreateCreatorProfile(main_, ctx_, &p));
  Grant(p.UserID);
  Result<std::optional<CreatorProfilePO>> after = GetCreatorProfileByUserID(main_, ctx_, p.UserID);
  ASSERT_TRUE(after.has_value() && after->has_value());
  // The whole record is compared, row times included, so even a harmless-looking update of the
  // existing profile would show.
  EXPECT_EQ(**after, p);
}

// Grants at the borders of what is accepted. A refused grant must add no row and leave the
// caller's request as it was.
TEST_F(CreatorStoreTest, GrantEdgeCases) {
  const int64_t user = AddUser("Ann");
  const Time now = clock_.StoredNow();
  struct Case {
    std::string name;
    std::function<void(CreatorCertificationPO&)> adjust;
    // The error text "check" is only a marker in this table. It stands for a refusal without a
    // named error, where the loop merely requires that the call fails.
    Error want;  // nil: granted
  };
  // An end equal to now is expired, one microsecond later is accepted. In the last case the end at
  // +2 hours is still ahead of now but before the start at +3 hours, so it passes the expiry rule
  // and fails on the order of the two times alone.
  const std::vector<Case> cases = {
      {"end at now", [&](auto& r) { r.EndsAt = now; }, ErrCreatorCertificationExpiredGrant},
      {"end before now",
       [&](auto& r) {
         r.StartsAt = now.Add(-hours(2));
         r.EndsAt = now.Add(-hours(1));
       },
       ErrCreatorCertificationExpiredGrant},
      {"end just after now", [&](auto& r) { r.EndsAt = now.Add(microseconds(1)); }, Error()},
      {"scheduled, open-ended", [&](auto& r) { r.StartsAt = now.Add(hours(5)); }, Error()},
      {"past start", [&](auto& r) { r.StartsAt = now.Add(-hours(500)); }, Error()},
      {"missing user", [&](auto& r) { r.UserID = 999; }, orm::ErrRecordNotFound},
      {"padded request id", [&](auto& r) { r.ID = " x"; }, orm::ErrRecordNotFound},
      {"end not after start",
       [&](auto& r) {
         r.StartsAt = now.Add(hours(3));
         r.EndsAt = now.Add(hours(2));
       },
       Error::New("check")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, because the accepted grants stay in the table.
    const int64_t before = Count("SELECT COUNT(*) FROM creator_certifications");
    CreatorCertificationPO r = Request(user, c.adjust);
    // Kept to prove that a failed call does not fill in an id, times or shortened terms.
    const CreatorCertificationPO request = r;
    Status st = CreateCreatorCertification(main_, ctx_, &r, now);
    if (c.want.IsNil()) {
      ZELNOR_EXPECT_OK(st);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certifications"), before + 1);
      continue;
    }
    ASSERT_FALSE(st.ok());
    if (c.want.Text() != "check") {
      EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
    }
    EXPECT_EQ(r, request);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certifications"), before);
  }
  // A scheduled grant is not in force before its start.
  Result<std::map<int64_t, CreatorCertificationPO>> inForce =
      EffectiveCreatorCertifications(main_, ctx_, std::vector<int64_t>{user}, now);
  ZELNOR_ASSERT_OK(inForce);
  EXPECT_TRUE(inForce->contains(user));
  // Three grants were accepted for this user. The one starting in five hours must not be chosen,
  // although the other two leave something in force.
  EXPECT_NE(inForce->at(user).StartsAt, now.Add(hours(5)));
}

TEST_F(CreatorStoreTest, GrantReplayAndConflict) {
  const int64_t user = AddUser("Ann");
  const Time now = clock_.StoredNow();
  CreatorCertificationPO first = Request(user, [&](auto& r) {
    r.ID = "req-1";
    r.EndsAt = now.Add(hours(1));
  });
  ZELNOR_ASSERT_OK(CreateCreatorCertification(main_, ctx_, &first, now));

  // A replay after the end has passed still succeeds and writes nothing.
  const Time later = now.Add(hours(2));
  CreatorCertificationPO replay = Request(user, [&](auto& r) {
    r.ID = "req-1";
    r.EndsAt = now.Add(hours(1));
  });
  statements_.Clear();
  ZELNOR_ASSERT_OK(CreateCreatorCertification(main_, ctx_, &replay, later));
  // The caller gets the stored row back, so a retry cannot be told from the first answer.
  EXPECT_EQ(replay, first);
  // Transaction and lock statements are allowed in a replay. Only writes are ruled out.
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_FALSE(sql.starts_with("INSERT") || sql.starts_with("UPDATE")) << sql;
  }
  // The same id with another title and no end. The stored grant wins and the new terms are
  // refused, not merged.
  CreatorCertificationPO other = Request(user, [&](auto& r) {
    r.ID = "req-1";
    r.NotificationTitle = "other";
  });
  Status st = CreateCreatorCertification(main_, ctx_, &other, now);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrCreatorCertificationConflict));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certifications"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certification_outbox"), 1);
}

// Terms from a real clock carry digits below the microsecond that the row cannot hold: the grant
// stores them cut to the microsecond, and an identical retry is a replay.
TEST_F(CreatorStoreTest, AReplayIsJudgedAtTheStoredPrecision) {
  const int64_t user = AddUser("Ann");
  const Time now = clock_.StoredNow();
  // Builds the request anew for the retry, because the first call overwrites its struct with the
  // shortened times and reusing that would hide the problem.
  auto request = [&] {
    return Request(user, [&](auto& r) {
      r.ID = "req-ns";
      // 123456789 ns is stored as 123456 µs and 987654321 ns as 987654 µs. Both are cut: rounding
      // would give 123457 for the first.
      r.StartsAt = now.Add(nanoseconds(123456789));
      r.EndsAt = now.Add(hours(24 * 30)).Add(nanoseconds(987654321));
    });
  };
  CreatorCertificationPO first = request();
  ZELNOR_ASSERT_OK(CreateCreatorCertification(main_, ctx_, &first, now));
  EXPECT_TRUE(first.StartsAt.Equal(now.Add(microseconds(123456))));
  ASSERT_TRUE(first.EndsAt.has_value());
  EXPECT_TRUE(first.EndsAt->Equal(now.Add(hours(24 * 30)).Add(microseconds(987654))));
  // The struct handed back and the row agree, so a caller never holds terms finer than those
  // stored.
  EXPECT_TRUE(TermsOf(Stored("req-ns")) == TermsOf(first));

  CreatorCertificationPO again = request();
  statements_.Clear();
  ZELNOR_ASSERT_OK(CreateCreatorCertification(main_, ctx_, &again, now));
  // The retry arrives with its nanoseconds intact. Compared uncut with the row, it would look like
  // a different grant and end as a conflict.
  EXPECT_EQ(again, first);
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_FALSE(sql.starts_with("INSERT") || sql.starts_with("UPDATE")) << sql;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certifications"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certification_outbox"), 1);
}

// Shows that a grant is one transaction: whichever of its statements fails, nothing of it stays
// behind.
TEST_F(CreatorStoreTest, AFailedStatementOfAGrantWritesNothing) {
  const int64_t user = AddUser("Ann");
  // A successful grant run first, to learn how many statements there are to fail. The loop follows
  // that number, so a statement added later is covered too.
  CreatorCertificationPO probe = Request(user, [](auto& r) { r.ID = "probe"; });
  statements_.Clear();
  ZELNOR_ASSERT_OK(CreateCreatorCertification(main_, ctx_, &probe, clock_.StoredNow()));
  const size_t sent = statements_.Sent();
  ASSERT_GE(sent, 7u);  // BEGIN, lock, replay read, profile, certification, outbox, COMMIT
  // Returns the tables to empty, since the loop expects zero rows after each failure. The profile
  // has to go as well, or the failing grants would not have to create one.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM creator_certification_outbox"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM creator_certifications"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM creator_profiles"));
  // Counts from 1 and includes the last statement, so a failing BEGIN and a failing COMMIT are
  // covered like the writes between them.
  for (size_t k = 1; k <= sent; ++k) {
    SCOPED_TRACE("statement " + std::to_string(k));
    // The id is the same in each round. Had an earlier failure left its row, the next grant would
    // find it as a replay.
    CreatorCertificationPO c = Request(user, [](auto& r) { r.ID = "req-k"; });
    statements_.Clear();
    statements_.FailAt(k, Errorf("injected"));
    Status st = CreateCreatorCertification(main_, ctx_, &c, clock_.StoredNow());
    ASSERT_FALSE(st.ok());
    // The cause has to survive any wrapping. This also proves that the planned failure was hit and
    // not some other one.
    EXPECT_NE(st.error().Text().find("injected"), std::string::npos) << st.error().Text();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certifications"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_profiles"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certification_outbox"), 0);
  }
}

// Revoking twice succeeds both times, but operator 42 and the first instant stay. An operator's
// retry is therefore harmless and the record still names who revoked first.
TEST_F(CreatorStoreTest, RevokeKeepsTheFirstRevocation) {
  const int64_t user = AddUser("Ann");
  CreatorCertificationPO c = Grant(user);
  const Time first = clock_.StoredNow().Add(hours(1));
  ZELNOR_ASSERT_OK(RevokeCreatorCertification(main_, ctx_, c.ID, 42, first));
  ZELNOR_ASSERT_OK(RevokeCreatorCertification(main_, ctx_, c.ID, 43, first.Add(hours(1))));
  CreatorCertificationPO stored = Stored(c.ID);
  ASSERT_TRUE(stored.RevokedAt.has_value());
  EXPECT_TRUE(stored.RevokedAt->Equal(first));
  EXPECT_EQ(stored.RevokedBy, 42);
  // The second revocation must not even touch the update time.
  EXPECT_TRUE(stored.UpdatedAt.Equal(first));
  // An unknown id is an error, unlike an id that is already revoked.
  Status missing = RevokeCreatorCertification(main_, ctx_, "nope", 1, first);
  EXPECT_TRUE(!missing.ok() && missing.error().Is(orm::ErrRecordNotFound));
}

// Picks one certification per user. The level ranks first, so A's super beats the later featured
// one; within a level the later grant wins, as for B. C's is revoked and D's has not started, so
// neither user appears in the result.
TEST_F(CreatorStoreTest, CertificationInForcePerUser) {
  const int64_t a = AddUser("A"), b = AddUser("B"), c = AddUser("C"), d = AddUser("D");
  CreatorCertificationPO aSuper = Grant(a, [](auto& r) { r.Level = "super"; });
  Grant(a);  // a later featured one
  Grant(b, [](auto& r) { r.Level = "super"; });
  CreatorCertificationPO bNewer = Grant(b, [](auto& r) { r.Level = "super"; });
  CreatorCertificationPO cRevoked = Grant(c, [](auto& r) { r.Level = "super"; });
  ZELNOR_ASSERT_OK(RevokeCreatorCertification(main_, ctx_, cRevoked.ID, 1, clock_.StoredNow()));
  Grant(d, [&](auto& r) { r.StartsAt = clock_.StoredNow().Add(hours(1)); });

  statements_.Clear();
  Result<std::map<int64_t, CreatorCertificationPO>> none =
      EffectiveCreatorCertifications(main_, ctx_, std::vector<int64_t>{}, clock_.StoredNow());
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // An empty list of users is answered without a query.
  EXPECT_EQ(statements_.Sent(), 0u);

  // User a is passed twice and must still give one entry: four different users, two of them with a
  // certification in force.
  Result<std::map<int64_t, CreatorCertificationPO>> got = EffectiveCreatorCertifications(
      main_, ctx_, std::vector<int64_t>{a, b, c, d, a}, clock_.StoredNow());
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(a).ID, aSuper.ID);
  EXPECT_EQ(got->at(b).ID, bNewer.ID);
  // One statement for the whole list. The count also covers the empty call above, since the
  // recorder was not cleared in between.
  EXPECT_EQ(statements_.Sent(), 1u);
}

// Addresses match without regard to case. Two users whose addresses differ only in case are
// therefore both hits, and the lookup refuses to choose.
TEST_F(CreatorStoreTest, UserByEmail) {
  const int64_t ann = AddUser("Ann", "Ann@Example.com");
  AddUser("Bob", "bob@example.com");
  AddUser("Bob2", "BOB@example.com");
  Result<UserPO> one = CreatorCertificationUserByEmail(main_, ctx_, "ann@EXAMPLE.com");
  ZELNOR_ASSERT_OK(one);
  EXPECT_EQ(one->ID, ann);
  Result<UserPO> two = CreatorCertificationUserByEmail(main_, ctx_, "bob@example.com");
  EXPECT_TRUE(!two && two.error().Is(ErrCreatorEmailAmbiguous));
  Result<UserPO> none = CreatorCertificationUserByEmail(main_, ctx_, "zed@example.com");
  EXPECT_TRUE(!none && none.error().Is(orm::ErrRecordNotFound));
  // Blank input is answered as not found before any query is sent.
  for (const char* blank : {"", "  "}) {
    statements_.Clear();
    Result<UserPO> r = CreatorCertificationUserByEmail(main_, ctx_, blank);
    EXPECT_TRUE(!r && r.error().Is(orm::ErrRecordNotFound));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// The search covers names without regard to case and also the user's id, newest certification
// first. Its text goes into the pattern unescaped, so wildcards keep their meaning.
TEST_F(CreatorStoreTest, OperatorListSearchesUnescaped) {
  const int64_t ann = AddUser("Ann", "ann@example.com");
  const int64_t under = AddUser("x_y", "xy@example.com");
  AddUser("Nobody", "n@example.com");
  CreatorCertificationPO a1 = Grant(ann);
  // A revoked certification stays in the list, which shows the history and not just what is in
  // force.
  ZELNOR_ASSERT_OK(RevokeCreatorCertification(main_, ctx_, a1.ID, 1, clock_.StoredNow()));
  CreatorCertificationPO a2 = Grant(ann);
  Grant(under);
  struct Case {
    std::string search;
    int limit, offset;
    // A star accepts any id at that position, for the cases where only the number of hits matters.
    std::vector<std::string> ids;
    int64_t total;
  };
  // The total ignores paging: limit 1 with offset 1 returns only Ann's older certification but
  // still reports 2. The user named Nobody has no certification, so the widest search finds 3. The
  // quote and the lone backslash must give an empty page and not an error.
  const std::vector<Case> cases = {
      {"", 10, 0, {"*", "*", "*"}, 3},
      {"ANN", 10, 0, {a2.ID, a1.ID}, 2},
      {"ann", 1, 1, {a1.ID}, 2},
      {std::to_string(ann), 10, 0, {a2.ID, a1.ID}, 2},
      {"_", 10, 0, {"*", "*", "*"}, 3},  // a wildcard here: the operator's search
      {"%", 10, 0, {"*", "*", "*"}, 3},
      {"o'brien", 10, 0, {}, 0},
      {"\\", 10, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    Result<CreatorCertificationPage> page =
        ListCreatorCertifications(main_, ctx_, c.search, c.limit, c.offset);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(page->Total, c.total);
    // Stops the case on a wrong size, because the loop below indexes the page by the expected ids.
    ASSERT_EQ(page->Certifications.size(), c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) {
      if (c.ids[i] != "*") {
        EXPECT_EQ(page->Certifications[i].ID, c.ids[i]);
      }
    }
  }
  statements_.Clear();
  // The explicit length of 3 keeps the NUL inside the string, which would otherwise end at "a".
  // Such text is refused before anything is sent.
  Result<CreatorCertificationPage> nul =
      ListCreatorCertifications(main_, ctx_, std::string("a\0b", 3), 10, 0);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().Is(orm::ErrNulInText)) << nul.error().Text();
  EXPECT_EQ(statements_.Sent(), 0u);
}

// The notification and the outbox live in different databases, so no single transaction covers
// both. Delivery must therefore be repeatable: a second attempt for the same certification returns
// the id of the existing notification.
TEST_F(CreatorStoreTest, NotificationDeliveryAcrossBothDatabases) {
  const int64_t user = AddUser("Ann");
  CreatorCertificationPO c = Grant(user, [&](auto& r) {
    r.Level = "super";
    r.EndsAt = clock_.StoredNow().Add(hours(48));
  });
  // Another user's pending certification, which must not show up in this user's list.
  Grant(AddUser("Other"));
  Result<std::vector<CreatorCertificationPO>> pending =
      PendingCreatorCertificationNotifications(main_, ctx_, user, clock_.StoredNow());
  ZELNOR_ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().ID, c.ID);

  Result<int64_t> id = DeliverCreatorCertificationNotification(ops_, ctx_, pending->front());
  ZELNOR_ASSERT_OK(id);
  // Nothing has been marked between the two calls, so only the operations database can tell that
  // the notification already exists.
  Result<int64_t> again = DeliverCreatorCertificationNotification(ops_, ctx_, pending->front());
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(OpsCount("SELECT COUNT(*) FROM zelnor_notifications"), 1);
  Result<std::optional<NotificationPO>> n = GetNotificationByID(ops_, ctx_, *id);
  ASSERT_TRUE(n.has_value() && n->has_value());
  // The key is derived from the certification id alone, which is what lets a repeated delivery
  // find the first one.
  EXPECT_EQ((*n)->DeliveryKey, "creator-certification:" + c.ID);
  EXPECT_EQ((*n)->Title, "title");
  EXPECT_EQ((*n)->Category, "notifications");
  EXPECT_EQ((*n)->Origin, "creator_certification");
  EXPECT_EQ((*n)->TargetType, "targeted");
  EXPECT_EQ((*n)->TargetUIDs, NotificationTargetUIDs({user}));
  EXPECT_TRUE((*n)->IsPublished);
  // Compared as text, so the order of the keys matters: certification_id, creator_level, ends_at,
  // starts_at, type. The times are those the grant wrote back, already cut to the stored
  // precision.
  EXPECT_EQ((*n)->ExtraInfo.Encode(),
            R"({"certification_id":")" + c.ID + R"(","creator_level":"super","ends_at":")" +
                c.EndsAt->FormatRFC3339Nano() + R"(","starts_at":")" +
                c.StartsAt.FormatRFC3339Nano() + R"(","type":"creator_certification"})");

  // The mark is lost: the next pass delivers again, gets the same id and marks.
  statements_.FailAt(1, Errorf("lost"));
  EXPECT_FALSE(MarkCreatorCertificationDelivered(main_, ctx_, c.ID, *id, clock_.StoredNow()).ok());
  pending = PendingCreatorCertificationNotifications(main_, ctx_, user, clock_.StoredNow());
  ZELNOR_ASSERT_OK(pending);
  // Still pending after the lost mark, so the next pass picks it up by itself.
  ASSERT_EQ(pending->size(), 1u);
  Result<int64_t> third = DeliverCreatorCertificationNotification(ops_, ctx_, pending->front());
  ZELNOR_ASSERT_OK(third);
  EXPECT_EQ(*third, *id);
  ZELNOR_ASSERT_OK(
      MarkCreatorCertificationDelivered(main_, ctx_, c.ID, *third, clock_.StoredNow()));
  EXPECT_TRUE(CreatorCertificationNotificationDelivered(main_, ctx_, c.ID).value_or(false));
  pending = PendingCreatorCertificationNotifications(main_, ctx_, user, clock_.StoredNow());
  ZELNOR_ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
  // Three deliveries and one lost mark later, the user still has a single notification.
  EXPECT_EQ(OpsCount("SELECT COUNT(*) FROM zelnor_notifications"), 1);

  Status unknown = MarkCreatorCertificationDelivered(main_, ctx_, "nope", 1, clock_.StoredNow());
  EXPECT_TRUE(!unknown.ok() && unknown.error().Is(orm::ErrRecordNotFound));
  Result<bool> unknownDelivered = CreatorCertificationNotificationDelivered(main_, ctx_, "nope");
  EXPECT_TRUE(!unknownDelivered && unknownDelivered.error().Is(orm::ErrRecordNotFound));
}

// The reverse failure: the notification cannot be written, so the certification must stay pending
// and undelivered for a later attempt.
TEST_F(CreatorStoreTest, AFailingOperationsDatabaseLeavesTheOutboxPending) {
  const int64_t user = AddUser("Ann");
  CreatorCertificationPO c = Grant(user);
  opsStatements_.FailAt(1, Errorf("operations database down"));
  Result<int64_t> id = DeliverCreatorCertificationNotification(ops_, ctx_, c);
  ASSERT_FALSE(id.has_value());
  // The prefix names the step that failed, which tells this error apart from one of the main
  // database.
  EXPECT_TRUE(id.error().Text().starts_with("deliver certification notification: "))
      << id.error().Text();
  EXPECT_EQ(OpsCount("SELECT COUNT(*) FROM zelnor_notifications"), 0);
  Result<std::vector<CreatorCertificationPO>> pending =
      PendingCreatorCertificationNotifications(main_, ctx_, user, clock_.StoredNow());
  ZELNOR_ASSERT_OK(pending);
  EXPECT_EQ(pending->size(), 1u);
  // As with the pending list, an error would count as a failure here, since the fallback is true.
  EXPECT_FALSE(CreatorCertificationNotificationDelivered(main_, ctx_, c.ID).value_or(true));
}

// Sets up one certification for each reason to be offered or left out: not started, revoked,
// ending soon, and without an outbox row.
TEST_F(CreatorStoreTest, PendingOffersOnlyCertificationsInForceWithAnOutboxRow) {
  const int64_t user = AddUser("Ann");
  CreatorCertificationPO scheduled =
      Grant(user, [&](auto& r) { r.StartsAt = clock_.StoredNow().Add(hours(1)); });
  CreatorCertificationPO revoked = Grant(user);
  ZELNOR_ASSERT_OK(RevokeCreatorCertification(main_, ctx_, revoked.ID, 1, clock_.StoredNow()));
  CreatorCertificationPO expiring =
      Grant(user, [&](auto& r) { r.EndsAt = clock_.StoredNow().Add(hours(2)); });
  CreatorCertificationPO noOutbox = Grant(user);
  // Without its outbox row a certification in force is not offered, so the list is driven by the
  // outbox and not by the certifications alone.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "DELETE FROM creator_certification_outbox WHERE certification_id = ?", noOutbox.ID));
  struct Case {
    std::string name;
    Time now;
    std::vector<std::string> ids;
  };
  // Now, only the expiring one is in force. At +1 hour the scheduled one starts, and its start
  // counts. At +2 hours the expiring one ends, and its end does not count, which leaves the
  // scheduled one.
  for (const Case& c : std::vector<Case>{
           {"now", clock_.StoredNow(), {expiring.ID}},
           {"after the start", clock_.StoredNow().Add(hours(1)), {scheduled.ID, expiring.ID}},
           {"at the end", clock_.StoredNow().Add(hours(2)), {scheduled.ID}}}) {
    SCOPED_TRACE(c.name);
    Result<std::vector<CreatorCertificationPO>> pending =
        PendingCreatorCertificationNotifications(main_, ctx_, user, c.now);
    ZELNOR_ASSERT_OK(pending);
    std::vector<std::string> ids;
    for (const auto& p : *pending) ids.push_back(p.ID);
    // Both sides are sorted, so the test makes no claim about the order in which pending
    // certifications come.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
  }
}

// A certification can be acknowledged only by its own user, once delivered, and while it is the
// one in force for that user. Any other attempt is answered as not found.
TEST_F(CreatorStoreTest, Acknowledge) {
  const int64_t user = AddUser("Ann");
  CreatorCertificationPO featured = Grant(user);
  CreatorCertificationPO super = Grant(user, [](auto& r) { r.Level = "super"; });
  const Time now = clock_.StoredNow();
  // Not delivered yet.
  Status st = AcknowledgeCreatorCertification(main_, ctx_, super.ID, user, now);
  EXPECT_TRUE(!st.ok() && st.error().Is(orm::ErrRecordNotFound));
  ZELNOR_ASSERT_OK(MarkCreatorCertificationDelivered(main_, ctx_, super.ID, 1, now));
  // The featured one is marked as well, so its refusal below can only come from its lower rank.
  ZELNOR_ASSERT_OK(MarkCreatorCertificationDelivered(main_, ctx_, featured.ID, 2, now));
  // The lower-ranked one cannot be acknowledged; nor by another user.
  st = AcknowledgeCreatorCertification(main_, ctx_, featured.ID, user, now);
  EXPECT_TRUE(!st.ok() && st.error().Is(orm::ErrRecordNotFound));
  const int64_t other = AddUser("Bob");
  st = AcknowledgeCreatorCertification(main_, ctx_, super.ID, other, now);
  EXPECT_TRUE(!st.ok() && st.error().Is(orm::ErrRecordNotFound));
  // No user with this id was added, and the answer is the same as for a wrong user.
  st = AcknowledgeCreatorCertification(main_, ctx_, super.ID, 999, now);
  EXPECT_TRUE(!st.ok() && st.error().Is(orm::ErrRecordNotFound));

  ZELNOR_ASSERT_OK(AcknowledgeCreatorCertification(main_, ctx_, super.ID, user, now));
  // The second acknowledgement comes an hour later and succeeds, but the first display time is
  // kept.
  ZELNOR_ASSERT_OK(AcknowledgeCreatorCertification(main_, ctx_, super.ID, user, now.Add(hours(1))));
  CreatorCertificationPO stored = Stored(super.ID);
  ASSERT_TRUE(stored.DisplayedAt.has_value());
  EXPECT_TRUE(stored.DisplayedAt->Equal(now));
}

// Operations taking a certification id reject an empty or blank one before they reach a database.
// The other arguments are plausible, so the id is what causes the refusal.
TEST_F(CreatorStoreTest, BlankCertificationIDsSendNothing) {
  // Delivery takes a whole record instead of an id, so the blank id is handed to it in this one.
  CreatorCertificationPO blank;
  for (const char* id : {"", "  "}) {
    blank.ID = id;
    // clang-format off
    const std::vector<std::pair<std::string, std::function<Error()>>> ops = {
        {"revoke", [&] { return ErrorOf(RevokeCreatorCertification(main_, ctx_, id, 1, clock_.StoredNow())); }},
        {"deliver", [&] { return ErrorOf(DeliverCreatorCertificationNotification(ops_, ctx_, blank)); }},
        {"mark", [&] { return ErrorOf(MarkCreatorCertificationDelivered(main_, ctx_, id, 1, clock_.StoredNow())); }},
        {"delivered", [&] { return ErrorOf(CreatorCertificationNotificationDelivered(main_, ctx_, id)); }},
        {"acknowledge", [&] { return ErrorOf(AcknowledgeCreatorCertification(main_, ctx_, id, 1, clock_.StoredNow())); }},
        {"update terms", [&] { return ErrorOf(UpdateCreatorCertification(main_, ctx_, id, CreatorCertificationTerms{"super", clock_.StoredNow(), std::nullopt})); }},
    };
    // clang-format on
    for (const auto& [name, call] : ops) {
      SCOPED_TRACE(name + " \"" + id + "\"");
      // Both recorders are cleared before each call and their counts added after it, so a
      // statement sent to either database is noticed.
      statements_.Clear();
      opsStatements_.Clear();
      Error err = call();
      EXPECT_TRUE(err.Is(orm::ErrRecordNotFound)) << (err.IsNil() ? "no error" : err.Text());
      EXPECT_EQ(statements_.Sent() + opsStatements_.Sent(), 0u);
    }
  }
}

TEST_F(CreatorStoreTest, CertificationOperationsSendNothingOnceTheContextEnded) {
  // Never stored: with an ended context no operation gets as far as a row. The grant case works on
  // a copy, because the call may write to the struct it is given while later cases still read this
  // one.
  CreatorCertificationPO c = Request(1, [](auto& r) { r.ID = "x"; });
  // Read once up front, so all the operations below that take a time get the same one.
  const Time now = clock_.StoredNow();
  // clang-format off
  testsupport::ExpectNoStatementWhenContextEnded({
      {"ensure", [&](const Context& x) { return ErrorOf(EnsureCreatorCertificationTables(&main_, x)); }},
      {"grant", [&](const Context& x) { CreatorCertificationPO g = c; return ErrorOf(CreateCreatorCertification(main_, x, &g, now)); }},
      {"revoke", [&](const Context& x) { return ErrorOf(RevokeCreatorCertification(main_, x, "x", 1, now)); }},
      {"in force", [&](const Context& x) { return ErrorOf(EffectiveCreatorCertifications(main_, x, std::vector<int64_t>{1}, now)); }},
      {"list", [&](const Context& x) { return ErrorOf(ListCreatorCertifications(main_, x, "a", 10, 0)); }},
      {"by email", [&](const Context& x) { return ErrorOf(CreatorCertificationUserByEmail(main_, x, "a@b")); }},
      {"pending", [&](const Context& x) { return ErrorOf(PendingCreatorCertificationNotifications(main_, x, 1, now)); }},
      {"deliver", [&](const Context& x) { return ErrorOf(DeliverCreatorCertificationNotification(ops_, x, c)); }},
      {"mark", [&](const Context& x) { return ErrorOf(MarkCreatorCertificationDelivered(main_, x, "x", 1, now)); }},
      {"delivered", [&](const Context& x) { return ErrorOf(CreatorCertificationNotificationDelivered(main_, x, "x")); }},
      {"acknowledge", [&](const Context& x) { return ErrorOf(AcknowledgeCreatorCertification(main_, x, "x", 1, now)); }},
      {"update terms", [&](const Context& x) { return ErrorOf(UpdateCreatorCertification(main_, x, "x", TermsOf(c))); }},
      {"revoke all", [&](const Context& x) { return ErrorOf(RevokeUserCreatorCertifications(main_, x, 1, 1, now)); }},
      {"authors", [&](const Context& x) { return ErrorOf(ListCreatorCertificationAuthors(main_, x, CreatorCertificationAuthorsQuery{{"a"}, "", "", 10, 0, now})); }},
      {"summary", [&](const Context& x) { return ErrorOf(GetCreatorCertificationSummary(main_, x, now)); }},
      {"author", [&](const Context& x) { return ErrorOf(GetCreatorCertificationAuthor(main_, x, 1)); }},
  }, statements_, opsStatements_);
  // clang-format on
}

}  // namespace
}  // namespace zelnor::database
