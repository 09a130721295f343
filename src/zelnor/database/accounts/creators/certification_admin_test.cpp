/*
 * Checks the back office of creator certifications, first the pure helpers and JSON forms, then
 * the store functions against a real database. The store tests share a fixture whose helpers add
 * users, grant certifications and read rows back, and whose clock is moved by hand, so the
 * expected times are exact. A recorder of the SQL sent shows when a call must not write, or must
 * not reach the database at all. Statuses are tested by passing a chosen instant to the list and
 * not by waiting.
 */
#include "zelnor/database/accounts/creators/certification_admin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/creators/creators_testing.h"
#include "zelnor/database/accounts/creators/internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using testsupport::CreatorStoreTest;

// Wildcards and the backslash get a backslash in front, while quotes pass unchanged because the
// pattern is bound as a parameter. The C++ literals double each backslash: "%50\\%%" is the text
// %50\%%.
TEST(CreatorAdminSearchPattern, EscapesLikeCharacters) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"", "%%"},
                                         {"ann", "%ann%"},
                                         {"50%", "%50\\%%"},
                                         {"a_b", "%a\\_b%"},
                                         {"a\\b", "%a\\\\b%"},
                                         {"\\%_", "%\\\\\\%\\_%"},
                                         {"o'brien \"x\"", "%o'brien \"x\"%"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(creatorAdminSearchPattern(c.in), c.want);
  }
}

// The texts are spelled out again here, so a change of wording in the store has to be made
// knowingly in both places.
TEST(CreatorCertificationDefaults, TextsByLevel) {
  EXPECT_EQ(CreatorCertificationDefaultTitle("super"), "You are now a Zelnor Super Creator!");
  EXPECT_EQ(CreatorCertificationDefaultContent("super"),
            "Creation gives the world its next form. Beyond the boundaries of the known, unseen "
            "visions begin to take shape.");
  // "Super" with a capital is not the super level, and an empty level falls back to the featured
  // texts as well.
  for (const char* level : {"featured", "Super", ""}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(CreatorCertificationDefaultTitle(level), "You are now a Zelnor Featured Creator!");
    EXPECT_EQ(CreatorCertificationDefaultContent(level),
              "Creation is a way of knowing the world in all its forms. As inspiration takes "
              "shape on the canvas, new ways of seeing begin to emerge.");
  }
}

// Compares whole strings, so the order of keys, the flat identity fields and the form of absent
// values are all fixed. An end or revocation that is not set is written as null and not left out.
TEST(CreatorCertificationRecords, JsonForms) {
  CreatorCertificationAuthor author;
  author.Identity = {42, "Ann", "ann@example.com", "p-1"};
  author.Certification.ID = "c-1";
  author.Certification.UserID = 42;
  author.Certification.Level = "super";
  author.Certification.StartsAt = Time::ParseRFC3339Strict("2024-05-01T00:00:00Z").value();
  author.Certification.CreatedAt = author.Certification.StartsAt;
  author.Certification.UpdatedAt = author.Certification.StartsAt;
  author.Status = "active";
  author.CertificationCount = 2;
  Result<std::string> text = json::Marshal(author);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(*text,
            R"({"user_id":42,"user_name":"Ann","email":"ann@example.com","creator_id":"p-1",)"
            R"("certification":{"id":"c-1","user_id":42,"level":"super",)"
            R"("starts_at":"2024-05-01T00:00:00Z","ends_at":null,"revoked_at":null,)"
            R"("revoked_by":null,"created_by":0,"notification_title":"","notification_content":"",)"
            R"("displayed_at":null,"created_at":"2024-05-01T00:00:00Z",)"
            R"("updated_at":"2024-05-01T00:00:00Z"},"status":"active","certification_count":2})");
  // The values 3, 2 and 1 differ, so a swap of two fields in the record or its JSON would show.
  Result<std::string> summary = json::Marshal(CreatorCertificationSummary{3, 2, 1});
  ZELNOR_ASSERT_OK(summary);
  EXPECT_EQ(*summary, R"({"active_total":3,"featured":2,"super":1})");
  // Terms without an end keep the key with null, so a reader can tell "no end" from a missing
  // field.
  Result<std::string> terms = json::Marshal(
      CreatorCertificationTerms{"featured", author.Certification.StartsAt, std::nullopt});
  ZELNOR_ASSERT_OK(terms);
  EXPECT_EQ(*terms, R"({"level":"featured","starts_at":"2024-05-01T00:00:00Z","ends_at":null})");
}

// Each case grants a new certification to the same user, changes its terms and looks at three
// things: the texts, whether an UPDATE was sent, and updated_at.
TEST_F(CreatorStoreTest, ChangeOfTerms) {
  const int64_t user = AddUser("Ann");
  const std::string superTitle(CreatorCertificationDefaultTitle("super"));
  const std::string superContent(CreatorCertificationDefaultContent("super"));
  const std::string featuredTitle(CreatorCertificationDefaultTitle("featured"));
  const std::string featuredContent(CreatorCertificationDefaultContent("featured"));
  struct Case {
    std::string name;
    std::string level, title, content;  // as granted
    std::function<void(CreatorCertificationTerms&)> change;
    std::string wantTitle, wantContent;
    bool writes;
  };
  // The cases pair the level change with default and custom texts. In "same start at another
  // offset" the instant is the same and only its offset moves by 3600 seconds, which has to count
  // as no change.
  const std::vector<Case> cases = {
      {"only the end of a super", "super", superTitle, superContent,
       [](auto& t) { t.EndsAt = t.StartsAt.Add(hours(10)); }, superTitle, superContent, true},
      {"identical terms", "super", superTitle, superContent, [](auto&) {}, superTitle, superContent,
       false},
      {"same start at another offset", "super", superTitle, superContent,
       [](auto& t) { t.StartsAt = t.StartsAt.In(3600); }, superTitle, superContent, false},
      {"featured to super, custom content", "featured", featuredTitle, "mine",
       [](auto& t) { t.Level = "super"; }, superTitle, "mine", true},
      {"super to featured, both default", "super", superTitle, superContent,
       [](auto& t) { t.Level = "featured"; }, featuredTitle, featuredContent, true},
      {"custom title stays", "featured", "Hello", featuredContent,
       [](auto& t) { t.Level = "super"; }, "Hello", superContent, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreatorCertificationPO granted = Grant(user, [&](auto& r) {
      r.Level = c.level;
      r.NotificationTitle = c.title;
      r.NotificationContent = c.content;
    });
    // Starting from the granted terms means that a case changes only what its callback touches.
    CreatorCertificationTerms terms = TermsOf(granted);
    c.change(terms);
    // Without this step a new updated_at could equal the granted one, and the checks at the end
    // could not tell a write from no write.
    clock_.Advance(std::chrono::minutes(1));
    // Cleared after the grant, so the list holds only the statements of the update call.
    statements_.Clear();
    Result<CreatorCertificationPO> updated =
        UpdateCreatorCertification(main_, ctx_, granted.ID, terms);
    ASSERT_TRUE(updated.has_value()) << updated.error().Text();
    bool wrote = false;
    // The reads and the row lock are sent as SELECT, so only a real change of the row starts with
    // UPDATE.
    for (const std::string& sql : statements_.Sql()) wrote = wrote || sql.starts_with("UPDATE");
    EXPECT_EQ(wrote, c.writes);
    // Read back from the database, because the returned row is built in memory and would not prove
    // what was stored.
    CreatorCertificationPO stored = Stored(granted.ID);
    EXPECT_EQ(stored.NotificationTitle, c.wantTitle);
    EXPECT_EQ(stored.NotificationContent, c.wantContent);
    EXPECT_EQ(updated->NotificationTitle, c.wantTitle);
    EXPECT_EQ(stored.Level, terms.Level);
    EXPECT_TRUE(TermsOf(stored) == terms);
    // A write has to take the moved clock, cut to the stored precision; without a write the time
    // of the grant has to remain.
    if (c.writes) {
      EXPECT_TRUE(stored.UpdatedAt.Equal(clock_.StoredNow()));
    } else {
      EXPECT_TRUE(stored.UpdatedAt.Equal(granted.UpdatedAt));
    }
  }
}

// New terms with digits below the microsecond are stored and returned cut to the microsecond, and
// repeating them is a change of nothing.
TEST_F(CreatorStoreTest, ChangeOfTermsAtTheStoredPrecision) {
  const int64_t user = AddUser("Ann");
  CreatorCertificationPO granted = Grant(user);
  CreatorCertificationTerms terms = TermsOf(granted);
  // The extra digits are cut and not rounded: 123456789 nanoseconds become 123456 microseconds,
  // where rounding would give 123457.
  terms.StartsAt = granted.StartsAt.Add(std::chrono::nanoseconds(123456789));
  terms.EndsAt = granted.StartsAt.Add(hours(10)).Add(std::chrono::nanoseconds(987654321));
  clock_.Advance(std::chrono::minutes(1));
  Result<CreatorCertificationPO> updated =
      UpdateCreatorCertification(main_, ctx_, granted.ID, terms);
  ZELNOR_ASSERT_OK(updated);
  EXPECT_TRUE(updated->StartsAt.Equal(granted.StartsAt.Add(std::chrono::microseconds(123456))));
  ASSERT_TRUE(updated->EndsAt.has_value());
  // In the same way 987654321 nanoseconds past the tenth hour become 987654 microseconds.
  EXPECT_TRUE(updated->EndsAt->Equal(
      granted.StartsAt.Add(hours(10)).Add(std::chrono::microseconds(987654))));
  EXPECT_TRUE(TermsOf(Stored(granted.ID)) == TermsOf(*updated));

  clock_.Advance(std::chrono::minutes(1));
  statements_.Clear();
  // Sends the original uncut terms a second time. They equal the stored row only if the store cuts
  // them before it compares.
  Result<CreatorCertificationPO> again = UpdateCreatorCertification(main_, ctx_, granted.ID, terms);
  ZELNOR_ASSERT_OK(again);
  for (const std::string& sql : statements_.Sql()) EXPECT_FALSE(sql.starts_with("UPDATE")) << sql;
  // The clock has moved on by another minute, so an unwanted write would show in updated_at.
  EXPECT_TRUE(Stored(granted.ID).UpdatedAt.Equal(updated->UpdatedAt));
  EXPECT_TRUE(TermsOf(*again) == TermsOf(*updated));
}

TEST_F(CreatorStoreTest, ChangeOfTermsRefusals) {
  const int64_t user = AddUser("Ann");
  CreatorCertificationPO c = Grant(user);
  // An end in the past is allowed here; an end not after the start violates the check.
  CreatorCertificationTerms past = TermsOf(c);
  // The whole period, from ten to five hours before the granted start, is over but in the right
  // order, so it is accepted.
  past.StartsAt = c.StartsAt.Add(-hours(10));
  past.EndsAt = c.StartsAt.Add(-hours(5));
  ZELNOR_EXPECT_OK(UpdateCreatorCertification(main_, ctx_, c.ID, past));
  CreatorCertificationTerms bad = TermsOf(c);
  // Start and end are the same instant, which makes an empty period.
  bad.EndsAt = c.StartsAt;
  Result<CreatorCertificationPO> r = UpdateCreatorCertification(main_, ctx_, c.ID, bad);
  ASSERT_FALSE(r.has_value());
  // The refusal comes from the table's check constraint, whose name has to reach the caller in the
  // error text.
  EXPECT_NE(r.error().Text().find("creator_certifications_validity"), std::string::npos)
      << r.error().Text();

  // From here on the certification is revoked, and a change of terms gets the error made for that
  // case and not a general one.
  ZELNOR_ASSERT_OK(RevokeCreatorCertification(main_, ctx_, c.ID, 1, clock_.StoredNow()));
  r = UpdateCreatorCertification(main_, ctx_, c.ID, TermsOf(c));
  EXPECT_TRUE(!r && r.error().Is(ErrCreatorCertificationRevoked));
  // An unknown id is well formed but finds no row, so the first read of the update fails.
  r = UpdateCreatorCertification(main_, ctx_, "nope", TermsOf(c));
  EXPECT_TRUE(!r && r.error().Is(orm::ErrRecordNotFound));
}

TEST_F(CreatorStoreTest, RevokeEverythingOfAUser) {
  const int64_t user = AddUser("Ann");
  // Starts three hours ahead, so at the revocation one hour ahead it has not begun. It has to be
  // revoked all the same.
  CreatorCertificationPO scheduled =
      Grant(user, [&](auto& r) { r.StartsAt = clock_.StoredNow().Add(hours(3)); });
  CreatorCertificationPO active = Grant(user);
  CreatorCertificationPO earlier = Grant(user);
  // Revoked beforehand by actor 7, to show below that the later sweep by actor 9 leaves it alone.
  ZELNOR_ASSERT_OK(RevokeCreatorCertification(main_, ctx_, earlier.ID, 7, clock_.StoredNow()));
  // One hour after the clock, so the checks prove that the passed time is stored and not the
  // session's own.
  const Time now = clock_.StoredNow().Add(hours(1));
  ZELNOR_ASSERT_OK(RevokeUserCreatorCertifications(main_, ctx_, user, 9, now));
  for (const auto& id : {scheduled.ID, active.ID}) {
    CreatorCertificationPO s = Stored(id);
    EXPECT_TRUE(s.RevokedAt.has_value() && s.RevokedAt->Equal(now));
    EXPECT_EQ(s.RevokedBy, 9);
  }
  // Still 7: a revocation that has already happened keeps its actor.
  EXPECT_EQ(Stored(earlier.ID).RevokedBy, 7);
  // Nothing is left to revoke the second time, and that is a success. The unknown user 999 below
  // is an error.
  ZELNOR_EXPECT_OK(RevokeUserCreatorCertifications(main_, ctx_, user, 9, now));
  Status missing = RevokeUserCreatorCertifications(main_, ctx_, 999, 9, now);
  EXPECT_TRUE(!missing.ok() && missing.error().Is(orm::ErrRecordNotFound));
}

TEST_F(CreatorStoreTest, AuthorListStatusesAndSearch) {
  // Ids are made to matter: users 1..; user 42 exists for the id search.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "SELECT setval(pg_get_serial_sequence('users', 'id'), 41)"));
  const int64_t u42 = AddUser("Forty Two", "ft@example.com");
  ASSERT_EQ(u42, 42);
  const int64_t mixed = AddUser("Mixed", "mixed@example.com");
  const int64_t sched = AddUser("Sched", "sched@example.com");
  // This name and the next are a pair: an unescaped "100%" would also find "1000 real". The names
  // a_b and axb do the same for the underscore.
  const int64_t pct = AddUser("100% real", "pct@example.com");
  const int64_t plain = AddUser("1000 real", "plain@example.com");
  const int64_t under = AddUser("a_b", "ab@example.com");
  const int64_t axb = AddUser("axb", "axb@example.com");
  AddUser("No certification", "none@example.com");

  Grant(u42);
  // Ends one hour ahead, while the list is read at two hours, so the active featured certification
  // has to win over this super one.
  CreatorCertificationPO expiredSuper = Grant(mixed, [&](auto& r) {
    r.Level = "super";
    r.EndsAt = clock_.StoredNow().Add(hours(1));
  });
  CreatorCertificationPO activeFeatured = Grant(mixed);
  // Two scheduled certifications, 48 and 24 hours ahead. The earlier start has to be chosen as the
  // user's best.
  CreatorCertificationPO later =
      Grant(sched, [&](auto& r) { r.StartsAt = clock_.StoredNow().Add(hours(48)); });
  CreatorCertificationPO sooner =
      Grant(sched, [&](auto& r) { r.StartsAt = clock_.StoredNow().Add(hours(24)); });
  Grant(pct);
  Grant(plain);
  CreatorCertificationPO revoked = Grant(under);
  ZELNOR_ASSERT_OK(RevokeCreatorCertification(main_, ctx_, revoked.ID, 1, clock_.StoredNow()));
  Grant(axb);
  const Time now = clock_.StoredNow().Add(hours(2));  // the super of `mixed` has expired

  struct Case {
    std::string name;
    std::vector<std::string> terms;
    std::string level, status;
    std::vector<int64_t> users;
  };
  // The expected users are in descending id order. "042" and "+42" find nobody because they are no
  // canonical ids and no name or e-mail contains them. Status "expired" is empty although one user
  // holds an expired certification, since that user's best one is active.
  const std::vector<Case> cases = {
      {"all, by descending id", {}, "", "", {axb, under, plain, pct, sched, mixed, u42}},
      {"percent matches literally", {"100%"}, "", "", {pct}},
      {"underscore matches literally", {"a_b"}, "", "", {under}},
      {"42 is also an id", {"42"}, "", "", {u42}},
      {"042 is not", {"042"}, "", "", {}},
      {"+42 is not", {"+42"}, "", "", {}},
      {"terms are ORed", {"sched", "mixed"}, "", "", {sched, mixed}},
      {"quotes and backslash", {"o'b\\"}, "", "", {}},
      {"status expired lists nobody", {}, "", "expired", {}},
      {"status active with level", {}, "featured", "active", {axb, plain, pct, mixed, u42}},
      {"status scheduled", {}, "", "scheduled", {sched}},
      {"status revoked", {}, "", "revoked", {under}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CreatorCertificationAuthorPage> page = ListCreatorCertificationAuthors(
        main_, ctx_, CreatorCertificationAuthorsQuery{c.terms, c.level, c.status, 50, 0, now});
    ZELNOR_ASSERT_OK(page);
    std::vector<int64_t> users;
    for (const auto& a : page->Authors) users.push_back(a.Identity.UserID);
    EXPECT_EQ(users, c.users);
    // The limit of 50 exceeds the number of users, so total and page size have to agree.
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.users.size()));
  }

  // The terms name mixed first, but the order follows the ids, so the later user sched comes first
  // on the page.
  Result<CreatorCertificationAuthorPage> page = ListCreatorCertificationAuthors(
      main_, ctx_, CreatorCertificationAuthorsQuery{{"mixed", "sched"}, "", "", 50, 0, now});
  ZELNOR_ASSERT_OK(page);
  ASSERT_EQ(page->Authors.size(), 2u);
  const CreatorCertificationAuthor& s = page->Authors[0];
  EXPECT_EQ(s.Status, "scheduled");
  EXPECT_EQ(s.Certification.ID, sooner.ID);
  // Counts all certifications of the user, not only the one shown.
  EXPECT_EQ(s.CertificationCount, 2);
  const CreatorCertificationAuthor& m = page->Authors[1];
  EXPECT_EQ(m.Status, "active");
  EXPECT_EQ(m.Certification.ID, activeFeatured.ID);
  EXPECT_EQ(m.CertificationCount, 2);
  EXPECT_EQ(m.Identity.UserName, "Mixed");
  EXPECT_EQ(m.Identity.Email, "mixed@example.com");
  // The test creates no profile itself; it comes with the grant. The list has to show that
  // profile's id as the creator id.
  Result<std::optional<CreatorProfilePO>> profile = GetCreatorProfileByUserID(main_, ctx_, mixed);
  ASSERT_TRUE(profile.has_value() && profile->has_value());
  EXPECT_EQ(m.Identity.CreatorID, (*profile)->ID);
  (void)expiredSuper;
  (void)later;

  // Limit and offset pass unchanged; a NUL byte is a clean error without a statement.
  page = ListCreatorCertificationAuthors(main_, ctx_,
                                         CreatorCertificationAuthorsQuery{{}, "", "", 2, 1, now});
  ZELNOR_ASSERT_OK(page);
  ASSERT_EQ(page->Authors.size(), 2u);
  // Offset 1 skips axb, the highest id, so the page begins with the user before it. The total of 7
  // still counts everyone.
  EXPECT_EQ(page->Authors[0].Identity.UserID, under);
  EXPECT_EQ(page->Total, 7);
  statements_.Clear();
  // The explicit length of 2 keeps the NUL byte, which a plain literal would end at.
  page = ListCreatorCertificationAuthors(
      main_, ctx_, CreatorCertificationAuthorsQuery{{std::string("a\0", 2)}, "", "", 2, 0, now});
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().Is(orm::ErrNulInText)) << page.error().Text();
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Moves the instant of the read across one fixed period of ten hours and leaves the row unchanged,
// so the status can follow only from the time passed in.
TEST_F(CreatorStoreTest, StatusAtChosenInstants) {
  const int64_t user = AddUser("Ann");
  const Time start = clock_.StoredNow().Add(hours(10));
  const Time end = start.Add(hours(10));
  CreatorCertificationPO c = Grant(user, [&](auto& r) {
    r.Level = "gold";  // never in force, but its status follows the times alone
    r.StartsAt = start;
    r.EndsAt = end;
  });
  struct Case {
    std::string name;
    Time now;
    std::string status;
  };
  // The start belongs to the period and the end does not. One microsecond is the finest step the
  // row can hold, so these cases sit directly on both sides of each edge. The last one gives the
  // end at another offset, which has to change nothing.
  for (const Case& k : std::vector<Case>{
           {"before the start", start.Add(-std::chrono::microseconds(1)), "scheduled"},
           {"at the start", start, "active"},
           {"just before the end", end.Add(-std::chrono::microseconds(1)), "active"},
           {"at the end", end, "expired"},
           {"at the end, other offset", end.In(-5 * 3600), "expired"},
       }) {
    SCOPED_TRACE(k.name);
    Result<CreatorCertificationAuthorPage> page = ListCreatorCertificationAuthors(
        main_, ctx_, CreatorCertificationAuthorsQuery{{}, "", "", 10, 0, k.now});
    ZELNOR_ASSERT_OK(page);
    ASSERT_EQ(page->Authors.size(), 1u);
    EXPECT_EQ(page->Authors[0].Status, k.status);
  }
  ZELNOR_ASSERT_OK(RevokeCreatorCertification(main_, ctx_, c.ID, 1, clock_.StoredNow()));
  // At this same instant the certification was active before; the revocation has to take
  // precedence over its times.
  Result<CreatorCertificationAuthorPage> page = ListCreatorCertificationAuthors(
      main_, ctx_, CreatorCertificationAuthorsQuery{{}, "", "", 10, 0, start});
  ZELNOR_ASSERT_OK(page);
  ASSERT_EQ(page->Authors.size(), 1u);
  EXPECT_EQ(page->Authors[0].Status, "revoked");
}

// Covers each way of being counted or left out: a user with both levels, one with a single level,
// one revoked, one without certification and one with a level that is never in force.
TEST_F(CreatorStoreTest, SummaryAndAuthorDetail) {
  const int64_t both = AddUser("Both");
  const int64_t feat = AddUser("Feat");
  const int64_t gone = AddUser("Gone");
  const int64_t none = AddUser("None", "none@example.com");
  Grant(both);
  Grant(both, [](auto& r) { r.Level = "super"; });
  Grant(feat);
  CreatorCertificationPO g = Grant(gone, [](auto& r) { r.Level = "super"; });
  ZELNOR_ASSERT_OK(RevokeCreatorCertification(main_, ctx_, g.ID, 1, clock_.StoredNow()));
  Grant(AddUser("Odd"), [](auto& r) { r.Level = "gold"; });

  Result<CreatorCertificationSummary> summary =
      GetCreatorCertificationSummary(main_, ctx_, clock_.StoredNow());
  ZELNOR_ASSERT_OK(summary);
  // In the order total, featured, super. The user with both levels counts as super only, the
  // second user as featured, and the revoked and "gold" ones not at all, which gives 2, 1 and 1.
  EXPECT_EQ(*summary, (CreatorCertificationSummary{2, 1, 1}));

  Result<CreatorCertificationAuthorDetail> detail =
      GetCreatorCertificationAuthor(main_, ctx_, both);
  ZELNOR_ASSERT_OK(detail);
  EXPECT_EQ(detail->Identity.UserName, "Both");
  EXPECT_EQ(detail->Identity.CreatorID.size(), 36u);
  ASSERT_EQ(detail->Certifications.size(), 2u);
  // The super certification was granted second, so with the newest first it leads the list.
  EXPECT_EQ(detail->Certifications[0].Level, "super");

  detail = GetCreatorCertificationAuthor(main_, ctx_, none);
  ZELNOR_ASSERT_OK(detail);
  // Without a grant there is no profile, so the creator id is empty text. The user is still found,
  // unlike the unknown id 999 below.
  EXPECT_EQ(detail->Identity,
            (CreatorCertificationAuthorIdentity{none, "None", "none@example.com", ""}));
  EXPECT_TRUE(detail->Certifications.empty());
  detail = GetCreatorCertificationAuthor(main_, ctx_, 999);
  EXPECT_TRUE(!detail && detail.error().Is(orm::ErrRecordNotFound));
  (void)feat;
}

}  // namespace
}  // namespace zelnor::database
