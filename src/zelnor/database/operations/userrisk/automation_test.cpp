/*
 * Checks the policy and evaluation functions against a real database, by the records they return,
 * the rows they leave and in places the statements they send. Most tests set a policy, open a case
 * on a succeeded scan, build an evaluation and actions that fit it, and then change one thing to
 * provoke a refusal. Refusals are followed by row counts, because a save inserts its evaluation
 * before some of its checks and has to roll it back. The concurrent tests give threads their own
 * database handles, and two of them pause one handle at a chosen statement until the other session
 * is seen waiting for a lock.
 */
#include "zelnor/database/operations/userrisk/automation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/actions_testing.h"
#include "zelnor/database/operations/userrisk/cases.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::NthStatement;
using testsupport::RunAtOnce;
using testsupport::StatementPause;

// The builders agree with each other: an evaluation and actions made from one case and one
// revision are acceptable in enforce mode when the selected members cover the users. Row ids
// derive from the case id, so several cases fit in one test.
class RiskAutomationTest : public testsupport::RiskActionsTest {
 protected:
  // A current pending case with the members on a succeeded scan; as stored.
  UserRiskCasePO OpenCase(const std::string& id, std::vector<int64_t> members,
                          bool current = true) {
    // The scan id follows from the case id, "c1" giving "scan-c1", so each case has its own scan.
    // The scan has to exist and have succeeded for the case to be listed as a candidate.
    SeedScan("scan-" + id);
    return SeedCase(id, "scan-" + id, std::move(members), current);
  }

  static UserRiskAutoEvaluationPO Evaluation(const std::string& id, const UserRiskCasePO& c,
                                             int64_t revision, std::vector<int64_t> selected,
                                             const std::string& mode = "enforce") {
    // Only builds the record. The ids come from the case passed in, so a test that alters its copy
    // of the case gets an evaluation that agrees with the altered copy.
    UserRiskAutoEvaluationPO e;
    e.ID = id;
    e.CaseID = c.CaseID;
    e.ScanID = c.ScanID;
    e.Revision = revision;
    e.Mode = mode;
    e.Reason = "score";
    e.UserIDs = UserRiskIDList(std::move(selected));
    return e;
  }

  std::vector<UserRiskAccountActionPO> Actions(const UserRiskCasePO& c, int64_t revision,
                                               const std::vector<int64_t>& users) {
    // Ids have the form act-case-user, such as act-c1-5, which lets a test read a single action
    // back.
    std::vector<UserRiskAccountActionPO> out;
    for (int64_t u : users) {
      out.push_back(Queued("act-" + c.CaseID + "-" + std::to_string(u), u, c, revision));
    }
    return out;
  }

  // The INSERT statements of account actions since the last Clear, as row counts.
  std::vector<int> ActionInsertRows() {
    std::vector<int> rows;
    for (const std::string& sql : statements_.Sql()) {
      // The same save also inserts its evaluation, so the table name is checked as well as the
      // verb.
      if (!sql.starts_with("INSERT") ||
          sql.find("user_risk_account_actions") == std::string::npos) {
        continue;
      }
      int n = 1;
      // Neighbouring rows of VALUES are separated by "),(", so three rows hold two separators and
      // count as 1 + 2 = 3. This relies on the statement having no space between the groups.
      for (size_t at = sql.find("),("); at != std::string::npos; at = sql.find("),(", at + 1)) ++n;
      rows.push_back(n);
    }
    return rows;
  }
};

// The default numbers lie inside the allowed ranges, so a refusal case needs to spoil one argument
// only. Id, revision and version are left alone because the update sets them itself.
UserRiskAutomationPolicyPO Change(const std::string& mode, int64_t score = 95, int64_t hours = 1,
                                  int64_t by = 7) {
  UserRiskAutomationPolicyPO p;
  p.Mode = mode;
  p.MinimumScore = score;
  p.ScanIntervalHours = hours;
  p.UpdatedBy = by;
  p.Reason = "why";
  return p;
}

// Reading an empty table gives the default without creating the row; the first accepted change is
// what stores one.
TEST_F(RiskAutomationTest, DefaultPolicyIsNotStored) {
  Result<UserRiskAutomationPolicyPO> p = GetRiskAutomationPolicy(risk_, ctx_);
  ZELNOR_ASSERT_OK(p);
  EXPECT_EQ(*p, DefaultRiskAutomationPolicy());
  // The comparison with DefaultRiskAutomationPolicy would still pass if that function changed, so
  // the values are pinned one by one.
  EXPECT_EQ(p->Mode, "off");
  EXPECT_EQ(p->MinimumScore, 100);
  EXPECT_FALSE(p->ScanEnabled);
  EXPECT_EQ(p->ScanIntervalHours, 1);
  EXPECT_EQ(p->Revision, 0);
  EXPECT_EQ(p->PolicyVersion, "farm_auto_zelnor_v2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_automation_policy"), 0);
}

// The cases share one database and run in order. The first accepted change moves revision 0 to 1,
// so offering 0 again conflicts; the next one moves 1 to 2, after which 1 is stale. Reordering
// them changes the expected results.
TEST_F(RiskAutomationTest, PolicyChangesAndRefusals) {
  struct Case {
    const char* name;
    UserRiskAutomationPolicyPO next;
    int64_t expected;
    std::string wantText;  // empty: accepted
  };
  // These three fields must be ignored: the row stays "internal" and gets revision 2, not 42.
  UserRiskAutomationPolicyPO otherVersion = Change("observe");
  otherVersion.PolicyVersion = "mine";
  otherVersion.Revision = 42;
  otherVersion.ID = "other";
  const std::vector<Case> cases = {
      {"minimum score 89", Change("enforce", 89), 0, "invalid automation policy"},
      {"minimum score 101", Change("enforce", 101), 0, "invalid automation policy"},
      {"interval 0", Change("enforce", 95, 0), 0, "invalid automation policy"},
      {"interval 25", Change("enforce", 95, 25), 0, "invalid automation policy"},
      {"no operator", Change("enforce", 95, 1, 0), 0, "invalid automation policy"},
      {"mode in another case", Change("Enforce"), 0, "invalid automation policy"},
      {"negative expected", Change("enforce"), -1, "invalid automation policy"},
      {"first change", Change("enforce", 90, 24), 0, ""},
      {"same revision again", Change("observe"), 0, ErrRiskPolicyConflict.Text()},
      {"another version and revision offered", otherVersion, 1, ""},
      {"stale revision", Change("off", 100), 1, ErrRiskPolicyConflict.Text()},
  };
  // Counts the accepted changes, so that a refusal can be shown to add no audit row.
  int64_t audits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    // Each case has its own time with a fraction of a second, so a stored time can only match the
    // change that wrote it.
    clock_.Advance(std::chrono::microseconds(1500));
    Result<UserRiskAutomationPolicyPO> got =
        UpdateRiskAutomationPolicy(risk_, ctx_, c.next, c.expected);
    if (!c.wantText.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantText);
      // Bad input is refused before any statement is sent. A conflict only shows in the database,
      // so no statement count is expected for it.
      if (c.wantText == "invalid automation policy") {
        EXPECT_EQ(statements_.Sent(), 0u);
      } else {
        EXPECT_TRUE(got.error().Is(ErrRiskPolicyConflict));
      }
      EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_automation_policy_audits"), audits);
      continue;
    }
    ZELNOR_ASSERT_OK(got);
    ++audits;
    EXPECT_EQ(got->Revision, c.expected + 1);
    EXPECT_EQ(got->ID, "internal");
    EXPECT_EQ(got->PolicyVersion, "farm_auto_zelnor_v2");
    Result<UserRiskAutomationPolicyPO> stored = GetRiskAutomationPolicy(risk_, ctx_);
    ZELNOR_ASSERT_OK(stored);
    EXPECT_EQ(stored->Revision, c.expected + 1);
    EXPECT_EQ(stored->Mode, c.next.Mode);
    EXPECT_EQ(stored->MinimumScore, c.next.MinimumScore);
    EXPECT_EQ(stored->PolicyVersion, "farm_auto_zelnor_v2");
    EXPECT_TRUE(stored->UpdatedAt.Equal(clock_.StoredNow()));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_automation_policy_audits"), audits);
  }
  // The audit's document: the nine keys, the time with its fraction.
  std::vector<std::string> docs;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &docs,
                            "SELECT policy::text FROM user_risk_automation_policy_audits ORDER BY "
                            "policy->>'revision'"));
  // One document for each accepted change, revision 1 and then revision 2.
  ASSERT_EQ(docs.size(), 2u);
  Result<json::Value> doc = json::Parse(docs[1]);
  ZELNOR_ASSERT_OK(doc);
  std::vector<std::string> keys;
  for (const json::Member& m : doc->Members()) keys.push_back(m.key);
  // Sorted because the order of the keys in the stored document is not part of the check; the
  // policy's id must not be among them.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"minimum_score", "mode", "policy_version", "reason",
                                            "revision", "scan_enabled", "scan_interval_hours",
                                            "updated_at", "updated_by"}));
  EXPECT_NE(docs[1].find("\"policy_version\": \"farm_auto_zelnor_v2\""), std::string::npos)
      << docs[1];
  // This audit belongs to the tenth case, ten steps of 1500 microseconds after the start, 15000 in
  // all. Adding or removing a case ahead of it moves the expected fraction by 1500.
  EXPECT_NE(docs[1].find(".138456Z\""), std::string::npos) << docs[1];
}

// No row exists yet, so the sixteen callers race to seed it as well as to change it. One update
// can match revision 0; the other fifteen must conflict, and the final revision 1 shows that no
// second change got through.
TEST_F(RiskAutomationTest, SixteenConnectionsChangeFromOneRevision) {
  std::vector<Database> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(OtherHandle());
  std::vector<Error> errs(16);
  // Each thread uses its own handle and writes only its own element of errs, so the vector needs
  // no lock.
  RunAtOnce(16, [&](int i) {
    errs[i] = ErrorOf(UpdateRiskAutomationPolicy(handles[i], ctx_, Change("enforce"), 0));
  });
  EXPECT_EQ(testsupport::Winners(errs, ErrRiskPolicyConflict), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_automation_policy_audits"), 1);
  EXPECT_EQ(Count("SELECT revision FROM user_risk_automation_policy"), 1);
}

// Four refusals in the order of the checks: no policy row, mode off, an older revision, another
// version. The case stays valid throughout, so the policy alone is the cause.
TEST_F(RiskAutomationTest, EvaluationRefusedWithoutAnActivePolicy) {
  UserRiskCasePO c = OpenCase("c1", {5});
  Status st = SaveRiskAutoEvaluation(risk_, ctx_, c, Evaluation("e1", c, 0, {}), {});
  EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
  UserRiskAutomationPolicyPO off = SetPolicy("off");
  // The revision offered is the current one, so only the mode can cause this conflict.
  st = SaveRiskAutoEvaluation(risk_, ctx_, c, Evaluation("e1", c, off.Revision, {}), {});
  EXPECT_TRUE(st.error().Is(ErrRiskPolicyConflict)) << st.error().Text();
  UserRiskAutomationPolicyPO observe = SetPolicy("observe");
  st = SaveRiskAutoEvaluation(risk_, ctx_, c, Evaluation("e1", c, observe.Revision - 1, {}), {});
  EXPECT_TRUE(st.error().Is(ErrRiskPolicyConflict)) << st.error().Text();
  // Changed by a direct statement because UpdateRiskAutomationPolicy writes the current version
  // each time. The revision stays right, which leaves the version as the only mismatch.
  Result<int64_t> n =
      db_.Exec(ctx_, "UPDATE user_risk_automation_policy SET policy_version = 'older'");
  ZELNOR_ASSERT_OK(n);
  st = SaveRiskAutoEvaluation(risk_, ctx_, c, Evaluation("e1", c, observe.Revision, {}), {});
  EXPECT_TRUE(st.error().Is(ErrRiskPolicyConflict)) << st.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_auto_evaluations"), 0);
}

// Observe mode records what was evaluated but must not touch the case or queue anything.
TEST_F(RiskAutomationTest, ObserveModeStoresEvaluationsWithoutActions) {
  UserRiskAutomationPolicyPO p = SetPolicy("observe");
  UserRiskCasePO c = OpenCase("c1", {5, 6});
  ZELNOR_ASSERT_OK(
      SaveRiskAutoEvaluation(risk_, ctx_, c, Evaluation("e1", c, p.Revision, {}, "observe"), {}));
  // A repeat with the same case record succeeds and writes nothing.
  statements_.Clear();
  // The new id e2 makes no difference: the stored evaluation of the same case, scan and revision
  // blocks the insert. The record c still matches, since a save without actions leaves updated_at
  // as it was.
  ZELNOR_ASSERT_OK(
      SaveRiskAutoEvaluation(risk_, ctx_, c, Evaluation("e2", c, p.Revision, {}, "observe"), {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_auto_evaluations"), 1);
  EXPECT_TRUE(ReadCase("c1").UpdatedAt.Equal(c.UpdatedAt));
  // With an action, nothing at all is stored.
  UserRiskCasePO d = OpenCase("c2", {7});
  Status st = SaveRiskAutoEvaluation(
      risk_, ctx_, d, Evaluation("e3", d, p.Revision, {7}, "observe"), Actions(d, p.Revision, {7}));
  EXPECT_TRUE(st.error().Is(ErrRiskActionStopped)) << st.error().Text();
  // e3 is inserted before the refusal, so a count that stays at 1 shows that the transaction took
  // it back.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_auto_evaluations"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions"), 0);
}

TEST_F(RiskAutomationTest, EnforceModeQueuesActionsAndMarksTheCase) {
  UserRiskAutomationPolicyPO p = SetPolicy("enforce");
  struct Case {
    const char* name;
    std::vector<int64_t> members;
    std::vector<int64_t> selected;
    std::string wantStatus;
  };
  // The users differ from case to case because the active key is per user: someone with an active
  // action from an earlier case would get no second one. In the first case member 6 is not
  // selected, so the case stays "pending" although an action for 5 is queued.
  const std::vector<Case> cases = {
      {"one of two members", {5, 6}, {5}, "pending"},
      {"both members", {15, 16}, {15, 16}, "confirmed"},
      {"members 0 and below ignored", {0, -3, 25}, {25}, "confirmed"},
  };
  int i = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "c" + std::to_string(++i);
    UserRiskCasePO c = OpenCase(id, tc.members);
    // Moves the clock past the time the case was seeded, so the review time cannot be mistaken for
    // it.
    clock_.Advance(std::chrono::seconds(1));
    ZELNOR_ASSERT_OK(SaveRiskAutoEvaluation(risk_, ctx_, c,
                                            Evaluation("e" + id, c, p.Revision, tc.selected),
                                            Actions(c, p.Revision, tc.selected)));
    UserRiskCasePO after = ReadCase(id);
    EXPECT_EQ(after.Status, tc.wantStatus);
    EXPECT_EQ(after.ReviewSource, "automatic");
    // No person reviewed the case, so the reviewer must be null rather than 0.
    EXPECT_FALSE(after.ReviewerUserID.has_value());
    EXPECT_EQ(after.ReviewNote,
              "自动策略 farm_auto_zelnor_v2；仅逐人处置达标成员，封禁结果以处置记录为准");
    ASSERT_TRUE(after.ReviewedAt.has_value());
    EXPECT_TRUE(after.ReviewedAt->Equal(clock_.StoredNow()));
    for (int64_t u : tc.selected) {
      // The key joins scope and user and leaves out the case, which is what limits a user to one
      // active action across cases.
      UserRiskAccountActionPO a = ReadAction("act-" + id + "-" + std::to_string(u));
      EXPECT_EQ(a.Scope, "zelnor");
      EXPECT_EQ(a.ActiveKey, "zelnor:user:" + std::to_string(u));
      EXPECT_EQ(a.Status, "queued");
      EXPECT_EQ(a.Source, "automatic");
    }
  }
  // One action from the first case, two from the second and one from the third make 4.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions"), 3 + 0 + 1);
}

// Only what the evaluation asks for is queued: an action on someone the case does not hold or the
// evaluation did not select, or naming another case, scan or revision, or not an automatic queued
// one, stops the whole evaluation and writes nothing.
TEST_F(RiskAutomationTest, ActionsAreTiedToTheEvaluation) {
  UserRiskAutomationPolicyPO p = SetPolicy("enforce");
  // Each entry spoils one field of an action that would otherwise be accepted. User 99 fails as no
  // member of the case, while user 6 is a member and fails only because the evaluation selected 5
  // alone.
  const struct {
    const char* name;
    std::function<void(UserRiskAccountActionPO&)> change;
  } cases[] = {
      {"a user outside the case", [](UserRiskAccountActionPO& a) { a.UserID = 99; }},
      {"a member the evaluation did not select", [](UserRiskAccountActionPO& a) { a.UserID = 6; }},
      {"another case", [](UserRiskAccountActionPO& a) { a.CaseID = "other"; }},
      {"another scan", [](UserRiskAccountActionPO& a) { a.ScanID = "scan-other"; }},
      {"another revision", [](UserRiskAccountActionPO& a) { a.Revision += 1; }},
      {"a manual action", [](UserRiskAccountActionPO& a) { a.Source = "manual"; }},
      {"an action past its queue", [](UserRiskAccountActionPO& a) { a.Status = "succeeded"; }},
  };
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "tied" + std::to_string(++i);
    // Users 5 and 6 can serve in every round because no round may leave an action that would hold
    // their active keys.
    UserRiskCasePO c = OpenCase(id, {5, 6});
    std::vector<UserRiskAccountActionPO> actions = Actions(c, p.Revision, {5});
    tc.change(actions.front());
    Status st = SaveRiskAutoEvaluation(risk_, ctx_, c, Evaluation("e-" + id, c, p.Revision, {5}),
                                       std::move(actions));
    EXPECT_TRUE(st.error().Is(ErrRiskActionStopped)) << st.error().Text();
    // The stored case must not have been marked either, although its evaluation had been inserted
    // by the time of the refusal.
    EXPECT_EQ(ReadCase(id).Status, "pending");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_auto_evaluations"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions"), 0);
}

TEST_F(RiskAutomationTest, TwoHundredFiftyActionsInThreeStatements) {
  UserRiskAutomationPolicyPO p = SetPolicy("enforce");
  // Members 1000 to 1249, which is 250 users and so two full statements and a half one.
  std::vector<int64_t> members;
  for (int64_t u = 1000; u < 1250; ++u) members.push_back(u);
  UserRiskCasePO c = OpenCase("farm", members);
  // A member that already has an active product-scope action gets no second one.
  UserRiskAccountActionPO earlier = Queued("earlier", 1100, c, p.Revision);
  earlier.Source = "manual";
  earlier.Status = "succeeded";
  InsertAction(earlier);
  statements_.Clear();
  ZELNOR_ASSERT_OK(SaveRiskAutoEvaluation(risk_, ctx_, c, Evaluation("e", c, p.Revision, members),
                                          Actions(c, p.Revision, members)));
  // All 250 rows are sent, the one for user 1100 included, and the database drops that one. The
  // sizes are therefore 100, 100 and 50 although only 249 rows are new.
  EXPECT_EQ(ActionInsertRows(), (std::vector<int>{100, 100, 50}));
  // 249 new actions and the earlier one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions"), 250);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions WHERE user_id = 1100"), 1);
  EXPECT_EQ(ReadAction("earlier").Status, "succeeded");
  // The status follows from who was selected, not from how many actions were inserted, so the
  // skipped user does not keep the case pending.
  EXPECT_EQ(ReadCase("farm").Status, "confirmed");
}

// Each record is one that no longer matches the stored case. The case is checked before the
// evaluation is inserted and before the actions are looked at, so the error is the case conflict
// each time.
TEST_F(RiskAutomationTest, ChangedOrReviewedCasesConflict) {
  UserRiskAutomationPolicyPO p = SetPolicy("enforce");
  UserRiskCasePO moved = OpenCase("moved", {5});
  // The clock has to move first, or the direct update could write the time the case already has
  // and the record in moved would still match.
  clock_.Advance(std::chrono::seconds(1));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE user_risk_cases SET updated_at = ? WHERE case_id = 'moved'",
                            clock_.StoredNow()));
  // The record kept here is from before the review. A confirmation by a person closes the case,
  // while one by the automation would leave it open to another evaluation.
  UserRiskCasePO confirmed = OpenCase("confirmed", {6});
  ZELNOR_ASSERT_OK(ReviewUserRiskCase(risk_, ctx_, "confirmed", "confirmed", 9, ""));
  UserRiskCasePO dismissed = OpenCase("dismissed", {7});
  ZELNOR_ASSERT_OK(ReviewUserRiskCase(risk_, ctx_, "dismissed", "dismissed", 9, ""));
  UserRiskCasePO rescanned = OpenCase("rescanned", {8});
  // Only the local copy changes. The stored case keeps scan-rescanned, so to the save the two
  // records name different scans.
  rescanned.ScanID = "scan-moved";
  for (const UserRiskCasePO& c : {moved, confirmed, dismissed, rescanned}) {
    SCOPED_TRACE(c.CaseID);
    Status st = SaveRiskAutoEvaluation(risk_, ctx_, c,
                                       Evaluation("e-" + c.CaseID, c, p.Revision, {c.UserID}),
                                       Actions(c, p.Revision, {c.UserID}));
    EXPECT_TRUE(st.error().Is(ErrUserRiskCaseConflict)) << st.error().Text();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_auto_evaluations"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions"), 0);
}

// First a case that is no longer current, then the same evaluation offered twice with an old and
// with a fresh case record.
TEST_F(RiskAutomationTest, RetiredCaseTakesNoActionsAndRepeatsWriteNothing) {
  UserRiskAutomationPolicyPO p = SetPolicy("enforce");
  UserRiskCasePO retired = OpenCase("retired", {5}, false);
  Status st =
      SaveRiskAutoEvaluation(risk_, ctx_, retired, Evaluation("e0", retired, p.Revision, {5}),
                             Actions(retired, p.Revision, {5}));
  EXPECT_TRUE(st.error().Is(ErrRiskActionStopped)) << st.error().Text();

  UserRiskCasePO c = OpenCase("c", {6});
  // Without this step the save could stamp the time the case was seeded with, and the old record
  // would not conflict below.
  clock_.Advance(std::chrono::seconds(1));
  ZELNOR_ASSERT_OK(SaveRiskAutoEvaluation(risk_, ctx_, c, Evaluation("e1", c, p.Revision, {6}),
                                          Actions(c, p.Revision, {6})));
  // The old case record conflicts; the re-read one writes nothing, even with actions.
  st = SaveRiskAutoEvaluation(risk_, ctx_, c, Evaluation("e2", c, p.Revision, {6}),
                              Actions(c, p.Revision, {6}));
  EXPECT_TRUE(st.error().Is(ErrUserRiskCaseConflict)) << st.error().Text();
  UserRiskCasePO reread = ReadCase("c");
  std::vector<UserRiskAccountActionPO> again = Actions(c, p.Revision, {6});
  // A new action id avoids a clash on the id itself. The save has to stop at the evaluation
  // already recorded, before it reaches the actions.
  again[0].ActionID = "another";
  ZELNOR_ASSERT_OK(SaveRiskAutoEvaluation(risk_, ctx_, reread,
                                          Evaluation("e3", reread, p.Revision, {6}), again));
  // Only e1 is left: e0 was rolled back with its refusal, e2 never reached the insert and e3 met
  // the existing row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_auto_evaluations"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions"), 1);
  EXPECT_TRUE(ReadCase("c").UpdatedAt.Equal(reread.UpdatedAt));
}

// Cases a and b should be listed; one confirmed by a person and one whose scan is still running
// should not.
TEST_F(RiskAutomationTest, CandidatesByRevision) {
  UserRiskAutomationPolicyPO p = SetPolicy("observe");
  UserRiskCasePO a = OpenCase("a", {5});
  // Creates b one second after a, so b comes first in the newest-first order.
  clock_.Advance(std::chrono::seconds(1));
  UserRiskCasePO b = OpenCase("b", {6});
  OpenCase("confirmed-by-hand", {7});
  ZELNOR_ASSERT_OK(ReviewUserRiskCase(risk_, ctx_, "confirmed-by-hand", "confirmed", 9, ""));
  // A case of a scan that did not succeed is no candidate.
  UserRiskScanPO running = testsupport::UserRiskScanProposal("scan-running", 50);
  running.Status = "running";
  running.StartedAt = clock_.StoredNow();
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &running));
  SeedCase("of-running-scan", "scan-running", {8});

  auto ids = [&](int64_t revision, int limit) {
    Result<std::vector<UserRiskCasePO>> got =
        ListRiskAutomationCandidates(risk_, ctx_, revision, limit);
    // A fatal assertion cannot be used in a lambda that returns a value, so a failure is recorded
    // here and the empty fallback keeps the loop valid.
    ZELNOR_EXPECT_OK(got);
    std::vector<std::string> out;
    for (const UserRiskCasePO& c : got.value_or(std::vector<UserRiskCasePO>{}))
      out.push_back(c.CaseID);
    return out;
  };
  EXPECT_EQ(ids(p.Revision, 10), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(p.Revision, 1), (std::vector<std::string>{"b"}));
  // 0 is a real limit and gives no case, while -1 lifts the limit. Neither is clamped as the limit
  // of an evaluation page is.
  EXPECT_EQ(ids(p.Revision, 0), (std::vector<std::string>{}));
  EXPECT_EQ(ids(p.Revision, -1), (std::vector<std::string>{"b", "a"}));
  // Takes b off the list for this revision only. Its status is still "pending", so under the next
  // revision both cases are due again.
  ZELNOR_ASSERT_OK(
      SaveRiskAutoEvaluation(risk_, ctx_, b, Evaluation("e", b, p.Revision, {}, "observe"), {}));
  EXPECT_EQ(ids(p.Revision, 10), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(p.Revision + 1, 10), (std::vector<std::string>{"b", "a"}));
}

TEST_F(RiskAutomationTest, EvaluationPageClamps) {
  UserRiskAutomationPolicyPO p = SetPolicy("observe");
  // The rows are inserted directly, without cases or scans, since the page reads the evaluations
  // alone. The ids run from e1000 to e1101 with equal length, so their text order is also their
  // number order.
  for (int i = 0; i < 102; ++i) {
    UserRiskAutoEvaluationPO e;
    e.ID = "e" + std::to_string(1000 + i);
    e.CaseID = "c" + std::to_string(i);
    e.ScanID = "s";
    e.Revision = p.Revision;
    e.Mode = "observe";
    e.Reason = "r";
    e.UserIDs = UserRiskIDList{};
    // Stores a list that is present but empty, rather than an unset one.
    e.UserIDs.items.emplace();
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &e));
  }
  struct Case {
    int offset, limit;
    size_t want;
    std::string first;
  };
  // Offset -1 counts as 0, limit 0 as 1 and limit 101 as 100. Offset 101 of 102 rows leaves one
  // row, the oldest id e1000, whatever the limit.
  for (const Case& c : std::vector<Case>{{-1, 2, 2, "e1101"},
                                         {0, 0, 1, "e1101"},
                                         {0, 101, 100, "e1101"},
                                         {101, 10, 1, "e1000"}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    Result<UserRiskPage<UserRiskAutoEvaluationPO>> page =
        ListRiskAutoEvaluations(risk_, ctx_, c.offset, c.limit);
    ZELNOR_ASSERT_OK(page);
    // The total covers the whole table, so it is the same for each page.
    EXPECT_EQ(page->Total, 102);
    ASSERT_EQ(page->Items.size(), c.want);
    EXPECT_EQ(page->Items[0].ID, c.first);
  }
}

// Both workers start from the same case record with their own evaluation id. Whichever takes the
// policy lock second must add nothing.
TEST_F(RiskAutomationTest, TwoWorkersEvaluateOneCaseOnce) {
  UserRiskAutomationPolicyPO p = SetPolicy("enforce");
  UserRiskCasePO c = OpenCase("c", {5, 6});
  Database one = OtherHandle();
  Database two = OtherHandle();
  std::vector<Error> errs(2);
  RunAtOnce(2, [&](int i) {
    std::vector<UserRiskAccountActionPO> actions = Actions(c, p.Revision, {5, 6});
    // The suffix -w0 or -w1 marks which worker queued an action and keeps the ids of the two
    // apart.
    for (UserRiskAccountActionPO& a : actions) a.ActionID += "-w" + std::to_string(i);
    errs[i] = ErrorOf(SaveRiskAutoEvaluation(
        i == 0 ? one : two, ctx_, c, Evaluation("e" + std::to_string(i), c, p.Revision, {5, 6}),
        actions));
  });
  // Not exactly 1, because the clock is not moved. If the first save leaves updated_at equal to
  // the seeded time, the second passes the case check and succeeds as a repeat that writes
  // nothing.
  EXPECT_GE(testsupport::Winners(errs, ErrUserRiskCaseConflict), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_auto_evaluations"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions"), 2);
  // The last three characters are the worker's suffix; a single distinct value shows that both
  // actions come from one worker and were not mixed.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT substr(action_id, length(action_id) - 2)) FROM "
                  "user_risk_account_actions"),
            1);
}

// An evaluation and a manual review of one case, in both orders: the second finds the case
// changed.
TEST_F(RiskAutomationTest, EvaluationAndManualReviewSerialise) {
  UserRiskAutomationPolicyPO p = SetPolicy("enforce");
  for (bool evaluationFirst : {true, false}) {
    SCOPED_TRACE(evaluationFirst ? "evaluation holds the case" : "review first");
    const std::string id = evaluationFirst ? "c1" : "c2";
    UserRiskCasePO c = OpenCase(id, {5});
    // The first INSERT of a save is its evaluation row, so the pause falls after both locks are
    // taken and before anything is written.
    StatementPause pause(NthStatement("INSERT", 1));
    Database paused = OtherHandle(pause.Observer());
    Error evaluation, review;
    auto evaluate = [&](const Database& h) {
      evaluation = ErrorOf(SaveRiskAutoEvaluation(
          h, ctx_, c, Evaluation("e-" + id, c, p.Revision, {5}), Actions(c, p.Revision, {5})));
    };
    if (evaluationFirst) {
      std::thread worker([&] { evaluate(paused); });
      ASSERT_TRUE(pause.WaitReached());  // the evaluation holds the policy and the case
      std::thread reviewer(
          [&] { review = ErrorOf(ReviewUserRiskCase(risk_, ctx_, id, "dismissed", 9, "")); });
      // Only a session seen waiting for a lock shows that the review ran into the evaluation's
      // lock. Releasing earlier could let the two run one after the other and prove nothing.
      EXPECT_TRUE(WaitForLockWaiters(1));
      pause.Release();
      worker.join();
      reviewer.join();
      EXPECT_TRUE(evaluation.IsNil()) << evaluation.Text();
      // Once the lock is free the review finds the case changed by the evaluation and must refuse,
      // not overwrite it.
      EXPECT_TRUE(review.Is(ErrUserRiskCaseConflict)) << review.Text();
      EXPECT_EQ(ReadCase(id).Status, "confirmed");
    } else {
      // This order needs no second thread, since the review has finished before the evaluation
      // starts. The pause is lifted first so that the handle cannot stop with nobody left to
      // release it.
      pause.Release();
      review = ErrorOf(ReviewUserRiskCase(risk_, ctx_, id, "dismissed", 9, ""));
      evaluate(paused);
      EXPECT_TRUE(review.IsNil()) << review.Text();
      EXPECT_TRUE(evaluation.Is(ErrUserRiskCaseConflict)) << evaluation.Text();
      EXPECT_EQ(ReadCase(id).Status, "dismissed");
    }
  }
  // The action of the first round. In the second the review came first, so the evaluation queued
  // nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions"), 1);
}

// An evaluation and the authorisation of an automatic action of the same case take the policy row
// first, then the case: whichever holds the policy, the other waits for it, and both complete.
TEST_F(RiskAutomationTest, EvaluationAndAuthorisationLockThePolicyFirst) {
  UserRiskAutomationPolicyPO p = SetPolicy("enforce");
  for (bool evaluationFirst : {true, false}) {
    SCOPED_TRACE(evaluationFirst ? "evaluation holds the policy"
                                 : "authorisation holds the policy");
    const std::string id = evaluationFirst ? "c1" : "c2";
    // Users 5 and 6 in one round, 15 and 16 in the other, so that active keys of the first do not
    // block inserts in the second.
    const int64_t u = evaluationFirst ? 5 : 15;
    UserRiskCasePO c = OpenCase(id, {u, u + 1});
    ZELNOR_ASSERT_OK(db_.Exec(
        ctx_, "UPDATE user_risk_cases SET review_source = 'automatic' WHERE case_id = ?", id));
    c = ReadCase(id);
    // The first round leaves a queued action of its evaluation. Setting it to skipped makes the
    // one inserted next the only queued action the claim can take.
    ZELNOR_ASSERT_OK(db_.Exec(
        ctx_, "UPDATE user_risk_account_actions SET status = 'skipped' WHERE status = 'queued'"));
    // The held action is on user u and the evaluation selects only u + 1, so their active keys do
    // not clash.
    InsertAction(Queued("held-" + id, u, c, p.Revision));
    Result<std::optional<UserRiskAccountActionPO>> claimed =
        ClaimRiskAccountAction(risk_, ctx_, clock_.StoredNow());
    ASSERT_TRUE(claimed.has_value() && claimed->has_value());
    UserRiskAccountActionPO held = **claimed;
    ASSERT_EQ(held.ActionID, "held-" + id);
    // Paused right after the policy row is locked, before the case is read.
    StatementPause pause([seen = 0](std::string_view sql) mutable {
      return sql.find("user_risk_cases") != std::string::npos && ++seen == 1;
    });
    Database paused = OtherHandle(pause.Observer());
    Error evaluation, authorisation;
    auto evaluate = [&](const Database& h) {
      evaluation =
          ErrorOf(SaveRiskAutoEvaluation(h, ctx_, c, Evaluation("e-" + id, c, p.Revision, {u + 1}),
                                         Actions(c, p.Revision, {u + 1})));
    };
    auto authorise = [&](const Database& h) {
      authorisation = ErrorOf(AuthorizeRiskAccountAction(h, ctx_, &held, ""));
    };
    std::thread first([&] { evaluationFirst ? evaluate(paused) : authorise(paused); });
    ASSERT_TRUE(pause.WaitReached());
    std::thread second([&] { evaluationFirst ? authorise(risk_) : evaluate(risk_); });
    // The second session must be waiting for the policy row here. If either side locked the case
    // first, each could hold what the other needs and the two would deadlock.
    EXPECT_TRUE(WaitForLockWaiters(1));
    pause.Release();
    first.join();
    second.join();
    // Neither side may be refused: the wait only puts them in order, unlike the manual review,
    // where the second one conflicts.
    EXPECT_TRUE(evaluation.IsNil()) << evaluation.Text();
    EXPECT_TRUE(authorisation.IsNil()) << authorisation.Text();
    EXPECT_EQ(ReadAction("held-" + id).Status, "running");
    EXPECT_EQ(ReadCase(id).ReviewSource, "automatic");
  }
}

}  // namespace
}  // namespace zelnor::database
