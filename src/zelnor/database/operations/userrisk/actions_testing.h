// Test helpers of the automation, the action leases and the sanctions: a users table, a policy in
// a chosen mode, succeeded scans with current cases, queued automatic actions and row reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/operations/userrisk/actions.h"
#include "zelnor/database/operations/userrisk/actions_internal.h"
#include "zelnor/database/operations/userrisk/automation.h"
#include "zelnor/database/operations/userrisk/userrisk_testing.h"

namespace zelnor::database::testsupport {

class RiskActionsTest : public UserRiskTest {
 protected:
  void SetUp() override {
    UserRiskTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<UserPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  // A live user; its id.
  int64_t SeedUser() {
    UserPO u;
    u.ExternalID = "ext-" + std::to_string(++seq_);
    u.Email = "u" + std::to_string(seq_) + "@x.io";
    u.GlobalUID = "gid-" + std::to_string(seq_);
    Status st = db_.Create(ctx_, &u);
    ZELNOR_EXPECT_OK(st);
    return u.ID;
  }

  // Moves the policy to mode (scores 95, scans off, interval 1); the accepted policy.
  UserRiskAutomationPolicyPO SetPolicy(const std::string& mode) {
    Result<UserRiskAutomationPolicyPO> now = GetRiskAutomationPolicy(risk_, ctx_);
    ZELNOR_EXPECT_OK(now);
    UserRiskAutomationPolicyPO next;
    next.Mode = mode;
    next.MinimumScore = 95;
    next.ScanIntervalHours = 1;
    next.UpdatedBy = 7;
    next.Reason = "test";
    Result<UserRiskAutomationPolicyPO> p = UpdateRiskAutomationPolicy(
        risk_, ctx_, next, now.value_or(UserRiskAutomationPolicyPO{}).Revision);
    ZELNOR_EXPECT_OK(p);
    return p.value_or(UserRiskAutomationPolicyPO{});
  }

  // A succeeded scan (window ending at windowEnd, default an hour before the clock).
  void SeedScan(const std::string& scanID, std::optional<Time> windowEnd = std::nullopt) {
    UserRiskScanPO s;
    s.ScanID = scanID;
    s.WindowEnd = windowEnd.value_or(clock_.Now().Add(-std::chrono::hours(1)));
    s.WindowStart = s.WindowEnd.Add(-std::chrono::hours(1) - std::chrono::seconds(++seq_));
    s.RuleVersion = "user_risk_mvp_v11";
    s.Status = "succeeded";
    s.Publication = "current";
    s.StartedAt = clock_.Now();
    Status st = db_.Create(ctx_, &s);
    ZELNOR_ASSERT_OK(st);
  }

  // A pending case of the scan over the members (the first is the principal); as stored.
  UserRiskCasePO SeedCase(const std::string& caseID, const std::string& scanID,
                          std::vector<int64_t> members, bool current = true,
                          const std::string& status = "pending") {
    UserRiskCasePO c = UserRiskFinding(caseID, members.empty() ? 0 : members.front());
    c.ScanID = scanID;
    c.SubjectType = members.size() > 1 ? "farm" : "user";
    c.SubjectID = caseID;
    c.UserIDs = UserRiskIDList(std::move(members));
    c.IsCurrent = current;
    c.Status = status;
    Status st = db_.Create(ctx_, &c);
    ZELNOR_EXPECT_OK(st);
    return ReadCase(caseID);
  }

  UserRiskCasePO ReadCase(const std::string& caseID) {
    UserRiskCasePO c;
    Status st = db_.Model<UserRiskCasePO>().Where("case_id = ?", caseID).First(ctx_, &c);
    ZELNOR_EXPECT_OK(st);
    return c;
  }

  // A new automatic action as the automation's caller fills it.
  static UserRiskAccountActionPO Queued(const std::string& id, int64_t user,
                                        const UserRiskCasePO& c, int64_t revision) {
    UserRiskAccountActionPO a;
    a.ActionID = id;
    a.UserID = user;
    a.CaseID = c.CaseID;
    a.ScanID = c.ScanID;
    a.Revision = revision;
    a.Source = "automatic";
    a.Status = "queued";
    a.Reason = "farm";
    return a;
  }

  // Stores the action as given (scope and active key of the product scope unless set).
  void InsertAction(UserRiskAccountActionPO a) {
    if (a.Scope.empty()) a.Scope = "zelnor";
    if (!a.ActiveKey) a.ActiveKey = riskActiveKey(a.Scope, a.UserID);
    Status st = db_.Create(ctx_, &a);
    ZELNOR_ASSERT_OK(st);
  }

  UserRiskAccountActionPO ReadAction(const std::string& id) {
    UserRiskAccountActionPO a;
    Status st = db_.Model<UserRiskAccountActionPO>().Where("action_id = ?", id).First(ctx_, &a);
    ZELNOR_EXPECT_OK(st) << id << ": " << st.error().Text();
    return a;
  }

  UserPO ReadUser(int64_t id) {
    UserPO u;
    Status st = db_.Model<UserPO>().Where("id = ?", id).First(ctx_, &u);
    ZELNOR_EXPECT_OK(st);
    return u;
  }

  // An enforce policy, a current case of one user and its queued action, claimed and authorised
  // by a worker: the running action as the worker holds it.
  UserRiskAccountActionPO RunningAction(const std::string& id, int64_t user) {
    UserRiskAutomationPolicyPO p =
        GetRiskAutomationPolicy(risk_, ctx_).value_or(UserRiskAutomationPolicyPO{});
    if (p.Mode != "enforce") p = SetPolicy("enforce");
    SeedScan("scan-" + id);
    UserRiskCasePO c = SeedCase("case-" + id, "scan-" + id, {user});
    c.ReviewSource = "automatic";
    Result<int64_t> n = db_.Exec(
        ctx_, "UPDATE user_risk_cases SET review_source = 'automatic' WHERE case_id = ?", c.CaseID);
    ZELNOR_EXPECT_OK(n);
    InsertAction(Queued(id, user, c, p.Revision));
    Result<std::optional<UserRiskAccountActionPO>> claimed =
        ClaimRiskAccountAction(risk_, ctx_, clock_.Now());
    EXPECT_TRUE(claimed.has_value() && claimed->has_value());
    if (!claimed || !claimed->has_value()) return {};
    UserRiskAccountActionPO held = **claimed;
    EXPECT_EQ(held.ActionID, id);
    Status st = AuthorizeRiskAccountAction(risk_, ctx_, &held, "");
    ZELNOR_EXPECT_OK(st);
    held.Status = "running";
    return held;
  }

  // Waits until n sessions of the server wait for a lock (false after a minute).
  bool WaitForLockWaiters(int64_t n) { return testsupport::WaitForLockWaiters(db_, ctx_, n); }

  int seq_ = 0;
};

// The count of nil errors; every other one must be the losing racer's `loser`.
inline int Winners(const std::vector<Error>& errs, const Error& loser) {
  int ok = 0;
  for (const Error& e : errs) {
    if (e.IsNil()) {
      ++ok;
    } else {
      EXPECT_TRUE(e.Is(loser)) << e.Text();
    }
  }
  return ok;
}

}  // namespace zelnor::database::testsupport
