/*
 * Exercises the stored case list, case review and the entity allowlist against a database. The
 * list tests write scans and cases directly, then read them back through ListUserRiskCases, so the
 * expected ids check both visibility and ranking. The review and allowlist tests go through the
 * public operations and clear statements_ before bad input, to show that it is refused before any
 * SQL is sent. Time comes from clock_, which the tests move by hand.
 */
#include "zelnor/database/operations/userrisk/cases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/allowlist.h"
#include "zelnor/database/operations/userrisk/userrisk_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using testsupport::ErrorOf;
using testsupport::RunAtOnce;
using testsupport::UserRiskFinding;
using testsupport::UserRiskScanProposal;

// The case list on both dialects, over scans and cases written as they are stored.
class UserRiskCaseListTest : public testsupport::UserRiskDialectTest {
 protected:
  // Stores a finished scan without claiming or completing it, so a test can choose any mix of
  // publication, task id and rule version. An empty taskID makes it a direct scan.
  void AddScan(const std::string& id, int hour, const std::string& publication,
               const std::string& taskID = "", const std::string& rule = "user_risk_mvp_v11") {
    UserRiskScanPO s = UserRiskScanProposal(id, hour, rule);
    s.TaskID = taskID;
    s.Status = "succeeded";
    s.Publication = publication;
    s.StartedAt = clock_.Now();
    Status st = db_.Create(ctx_, &s);
    ZELNOR_ASSERT_OK(st);
  }

  // Takes the case by value, so the caller's copy keeps its own scan id and flags.
  void AddCase(UserRiskCasePO c, const std::string& scanID, bool current = false) {
    c.ScanID = scanID;
    c.IsCurrent = current;
    // Stored blank although Listed expects "user" back, so the listing has to work for rows that
    // were written without a subject type.
    c.SubjectType = "";
    clock_.Advance(std::chrono::seconds(1));
    Status st = db_.Create(ctx_, &c);
    ZELNOR_ASSERT_OK(st);
  }

  // Returns the ids in page order, so comparing them with a vector checks the ranking too. A
  // failed listing is recorded as a test failure and gives an empty vector, with total left
  // untouched.
  std::vector<std::string> Listed(const ListUserRiskCasesOption& opt, int64_t* total = nullptr) {
    Result<UserRiskPage<UserRiskCasePO>> page = ListUserRiskCases(risk_, ctx_, opt);
    ZELNOR_EXPECT_OK(page);
    std::vector<std::string> ids;
    if (!page) return ids;
    for (const UserRiskCasePO& c : page->Items) {
      ids.push_back(c.CaseID);
      // Ranked stores one account of evidence in each case, so an empty value here shows that the
      // list leaves evidence out.
      EXPECT_TRUE(c.Evidence.empty());
      EXPECT_EQ(c.SubjectType, "user");
      EXPECT_EQ(c.SubjectID, "USER-" + std::to_string(c.UserID));
      EXPECT_FALSE(c.UserIDs.IsEmpty());
    }
    if (total != nullptr) *total = page->Total;
    return ids;
  }
};

// Builds a case with a rule key of its own. The action score, when given, outranks the plain
// score: k1 with score 10 and action score 90 is listed before k2 with score 50.
UserRiskCasePO Ranked(const std::string& id, int64_t user, double score,
                      std::optional<double> actionScore = std::nullopt) {
  UserRiskCasePO c = UserRiskFinding(id, user, "rule_" + id, score);
  if (actionScore)
    c.Metrics.fields["action_score"] = json::Value::Double(*actionScore).value_or(json::Value());
  c.Evidence.Accounts.push_back(UserRiskAccountEvidence{.UserID = user});
  return c;
}

// Checks which scans count before and after a current set is published. At first the direct scan
// d1 and the current case k0 are listed, while the snapshot case k4 and the task case k5 appear
// only with IncludeHistorical.
TEST_P(UserRiskCaseListTest, VisibilityFiltersAndRanking) {
  AddScan("d1", 0, "");
  AddScan("snap", 1, "snapshot");
  AddScan("task", 2, "", "t1");
  // A current publication under another rule version does not hide direct scans: k0 is listed
  // beside k1, k2 and k3 until "pub" is added.
  AddScan("old", 3, "current", "", "user_risk_mvp_v10");
  UserRiskCasePO shared = Ranked("k2", 3, 50);
  // User 7 is only a member here, the principal being 3, so the user filter finds k2 through the
  // member list alone.
  shared.UserIDs = UserRiskIDList{3, 7};
  AddCase(Ranked("k1", 7, 10, 90), "d1");
  AddCase(shared, "d1");
  UserRiskCasePO medium = Ranked("k3", 8, 30);
  medium.Severity = "medium";
  AddCase(medium, "d1");
  AddCase(Ranked("k4", 9, 20), "snap");
  AddCase(Ranked("k5", 10, 15), "task");
  AddCase(Ranked("k0", 11, 1), "old", true);

  struct Case {
    const char* name;
    ListUserRiskCasesOption opt;
    std::vector<std::string> before, after;  // before and after the first counted publication
  };
  // The offset entry skips one id and takes one: k1, k2, k3, k0 gives k2 before the publication,
  // and k6, k0 gives k0 after it.
  const Case cases[] = {
      {"default", {}, {"k1", "k2", "k3", "k0"}, {"k6", "k0"}},
      {"historical",
       {.IncludeHistorical = true},
       {"k1", "k2", "k3", "k4", "k5", "k0"},
       {"k1", "k2", "k3", "k4", "k5", "k6", "k0"}},
      {"user 7 as principal or member", {.UserID = 7}, {"k1", "k2"}, {"k6"}},
      {"user 7, historical",
       {.UserID = 7, .IncludeHistorical = true},
       {"k1", "k2"},
       {"k1", "k2", "k6"}},
      {"severity", {.Severity = "medium"}, {"k3"}, {}},
      {"scan and status",
       {.ScanID = "d1", .Status = "pending", .IncludeHistorical = true},
       {"k1", "k2", "k3"},
       {"k1", "k2", "k3"}},
      {"offset", {.Offset = 1, .Limit = 1}, {"k2"}, {"k0"}},
  };
  for (const Case& c : cases) {
    int64_t total = 0;
    EXPECT_EQ(Listed(c.opt, &total), c.before) << c.name;
    // The total counts all matches and not the page, so the offset entry has one id but a total of
    // 4. The std::string makes this a comparison of text instead of pointers.
    EXPECT_EQ(total, c.name == std::string("offset") ? 4 : static_cast<int64_t>(c.before.size()))
        << c.name;
  }
  // The default rule version makes this the publication that counts: k1, k2 and k3 now need
  // IncludeHistorical, and the severity filter finds nothing.
  AddScan("pub", 4, "current");
  AddCase(Ranked("k6", 7, 5), "pub", true);
  for (const Case& c : cases) EXPECT_EQ(Listed(c.opt), c.after) << c.name;
}

TEST_P(UserRiskCaseListTest, DirectScanPublishedByItsCasesAndPageLimits) {
  AddScan("d1", 0, "");
  for (int i = 0; i < 25; ++i) {
    AddCase(Ranked("c" + std::to_string(100 + i), 100 + i, i), "d1");
  }
  // Zero, negative and too large limits all give a page of 20 out of 25; 500 is not cut to some
  // higher maximum.
  for (int limit : {0, 500, -1}) {
    int64_t total = 0;
    EXPECT_EQ(Listed({.Limit = limit}, &total).size(), 20u) << limit;
    EXPECT_EQ(total, 25);
  }
  // Scores run from 0 for c100 to 24 for c124, so the last case written ranks first.
  EXPECT_EQ(Listed({.Limit = 5}).front(), "c124");
  // A direct scan without publication counts once one of its cases carries a ticket key: then
  // only the current set (empty here) is listed.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE user_risk_cases SET ticket_key = 'T' WHERE case_id = 'c100'"));
  EXPECT_TRUE(Listed({}).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, UserRiskCaseListTest, ::testing::Values("postgres", "sqlite"));

class UserRiskReviewTest : public testsupport::UserRiskTest {};

// Sixteen reviewers race for one pending case, and exactly one may win. The others must see a
// conflict, not overwrite the decision.
TEST_F(UserRiskReviewTest, SixteenReviewersOnePendingCase) {
  const Time at = Claimed(UserRiskScanProposal("s1"));
  ZELNOR_ASSERT_OK(CompleteUserRiskScan(
      risk_, ctx_, "s1", at, testsupport::InScan("s1", {UserRiskFinding("c1", 7)}), 1, 1));
  std::vector<Database> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(OtherHandle());
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<Error> errors(16);
  RunAtOnce(16, [&](int i) {
    errors[i] = ErrorOf(ReviewUserRiskCase(handles[i], ctx_, "c1",
                                           i % 2 ? "confirmed" : "dismissed", 100 + i, "note"));
  });
  int won = 0;
  for (const Error& e : errors) {
    if (e.IsNil()) {
      ++won;
    } else {
      EXPECT_TRUE(e.Is(ErrUserRiskCaseConflict)) << e.Text();
    }
  }
  EXPECT_EQ(won, 1);
  Result<std::optional<UserRiskCasePO>> c = GetUserRiskCase(risk_, ctx_, "c1");
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->ReviewSource, "manual");
  ASSERT_TRUE((*c)->ReviewerUserID.has_value() && (*c)->ReviewedAt.has_value());

  EXPECT_TRUE(ErrorOf(ReviewUserRiskCase(risk_, ctx_, "nope", "confirmed", 1, ""))
                  .Is(orm::ErrRecordNotFound));
  statements_.Clear();
  // "pending" is a status a case can have, but not one a review may set.
  for (const char* status : {"pending", "", "approved"}) {
    EXPECT_EQ(ErrorOf(ReviewUserRiskCase(risk_, ctx_, "c1", status, 1, "")).Text(),
              "invalid user risk review status");
  }
  EXPECT_TRUE(statements_.Statements().empty());
}

TEST_F(UserRiskReviewTest, AllowlistEntries) {
  UserRiskEntityAllowlistPO e;
  e.AllowlistID = "a1";
  e.EntityType = "ip";
  e.EntityValue = "  10.0.0.1 ";
  e.Reason = " office ";
  e.CreatedByUserID = 5;
  Result<UserRiskEntityAllowlistPO> saved = UpsertUserRiskAllowlist(risk_, ctx_, &e);
  ZELNOR_ASSERT_OK(saved);
  EXPECT_EQ(saved->EntityValue, "10.0.0.1");
  EXPECT_EQ(saved->Reason, "office");

  // The same entity under a new id keeps the old id and creation time, and takes the rest.
  clock_.Advance(hours(1));
  // Same entity type and value as the first entry, so this must update that row although the id
  // differs.
  UserRiskEntityAllowlistPO again = e;
  again.AllowlistID = "a2";
  again.Reason = "vpn";
  again.CreatedByUserID = 6;
  again.ExpiresAt = clock_.Now().Add(hours(1));
  Result<UserRiskEntityAllowlistPO> replaced = UpsertUserRiskAllowlist(risk_, ctx_, &again);
  ZELNOR_ASSERT_OK(replaced);
  EXPECT_EQ(replaced->AllowlistID, "a1");
  EXPECT_EQ(replaced->Reason, "vpn");
  EXPECT_EQ(replaced->CreatedByUserID, 6);
  EXPECT_TRUE(replaced->CreatedAt.Equal(saved->CreatedAt));

  UserRiskEntityAllowlistPO device = e;
  device.AllowlistID = "a3";
  device.EntityType = "device";
  device.EntityValue = "dev-1";
  ZELNOR_ASSERT_OK(UpsertUserRiskAllowlist(risk_, ctx_, &device));
  // Two hours ahead is past the one-hour expiry of a1; the device entry was given no expiry.
  Result<std::vector<UserRiskEntityAllowlistPO>> active =
      ListActiveUserRiskAllowlist(risk_, ctx_, clock_.Now().Add(hours(2)));
  ZELNOR_ASSERT_OK(active);
  ASSERT_EQ(active->size(), 1u);  // the ip entry has expired by then
  EXPECT_EQ((*active)[0].AllowlistID, "a3");
  // Unusual paging arguments are accepted, and the expired entry is still part of this list.
  Result<UserRiskPage<UserRiskEntityAllowlistPO>> page = ListUserRiskAllowlist(risk_, ctx_, -3, 0);
  ZELNOR_ASSERT_OK(page);
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Items.size(), 2u);

  statements_.Clear();
  // The unary plus turns each lambda into a plain function pointer, giving the braced list the
  // single element type it needs.
  for (auto edit : {+[](UserRiskEntityAllowlistPO& x) { x.AllowlistID = ""; },
                    +[](UserRiskEntityAllowlistPO& x) { x.EntityType = ""; },
                    +[](UserRiskEntityAllowlistPO& x) { x.EntityValue = "   "; }}) {
    UserRiskEntityAllowlistPO x = e;
    edit(x);
    EXPECT_EQ(ErrorOf(UpsertUserRiskAllowlist(risk_, ctx_, &x)).Text(),
              "valid user risk allowlist entry is required");
  }
  EXPECT_EQ(ErrorOf(UpsertUserRiskAllowlist(risk_, ctx_, nullptr)).Text(),
            "valid user risk allowlist entry is required");
  EXPECT_TRUE(statements_.Statements().empty());

  // The id is trimmed before the delete, so the second call finds no row left.
  ZELNOR_ASSERT_OK(DeleteUserRiskAllowlist(risk_, ctx_, " a1 "));
  EXPECT_TRUE(ErrorOf(DeleteUserRiskAllowlist(risk_, ctx_, "a1")).Is(orm::ErrRecordNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_entity_allowlist"), 1);
}

}  // namespace
}  // namespace zelnor::database
