// Test helpers of the user risk store (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/database/operations/userrisk/schema.h"

namespace zelnor::testsupport {}  // namespace zelnor::testsupport

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// A direct scan proposal of the window starting `hours` hours after 2024-01-01 and lasting one.
inline UserRiskScanPO UserRiskScanProposal(const std::string& scanID, int hours = 0,
                                           const std::string& ruleVersion = "user_risk_mvp_v11") {
  UserRiskScanPO s;
  s.ScanID = scanID;
  s.WindowStart = Time::FromUnix(1704067200 + int64_t{hours} * 3600, 0);
  s.WindowEnd = s.WindowStart.Add(std::chrono::hours(1));
  s.RuleVersion = ruleVersion;
  return s;
}

// A finding about one user, as a scanner reports it.
inline UserRiskCasePO UserRiskFinding(const std::string& caseID, int64_t userID,
                                      const std::string& ruleID = "farm_rule", double score = 50) {
  UserRiskCasePO c;
  c.CaseID = caseID;
  c.UserID = userID;
  c.SubjectType = "user";
  c.RuleID = ruleID;
  c.RuleVersion = "user_risk_mvp_v11";
  c.Severity = "high";
  c.Score = score;
  c.ReasonCodes = UserRiskCodeList{"shared_device"};
  return c;
}

// The cases as found by the scan scanID.
inline std::vector<UserRiskCasePO> InScan(const std::string& scanID,
                                          std::vector<UserRiskCasePO> cases) {
  for (UserRiskCasePO& c : cases) c.ScanID = scanID;
  return cases;
}

// A fresh PostgreSQL database with the ten risk tables and the main handle on it.
class UserRiskTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    risk_ = Database(db_, true);
    Status st = EnsureUserRiskTables(&risk_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  // The handle on another pool of the same database (one connection), with an observer of its own
  // when given.
  Database OtherHandle(orm::StatementObserver observer = {}) {
    orm::Options options;
    options.max_open = 1;
    options.observer = std::move(observer);
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s);
    return Database(s.value_or(orm::Session()), false);
  }

  int64_t Count(const std::string& sql) {
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx_, &n, sql);
    ZELNOR_EXPECT_OK(st);
    return n.empty() ? -1 : n[0];
  }

  // Claims the scan and expects to own it; its claim time.
  Time Claimed(const UserRiskScanPO& proposal) {
    ClaimUserRiskScanResult claim;
    Status st = ClaimUserRiskScan(risk_, ctx_, &proposal, &claim);
    ZELNOR_EXPECT_OK(st);
    EXPECT_TRUE(claim.Claimed);
    return claim.Scan ? claim.Scan->StartedAt : Time();
  }

  // The ids of the current cases, sorted.
  std::vector<std::string> CurrentCaseIDs() {
    std::vector<std::string> ids;
    Status st = db_.Scan(ctx_, &ids,
                         "SELECT case_id FROM user_risk_cases WHERE is_current ORDER BY case_id");
    ZELNOR_EXPECT_OK(st);
    return ids;
  }

  const Context ctx_ = Context::Background();
  Database risk_;
};

// The same on both dialects (the fixture's parameter): the ten risk tables and the main handle.
class UserRiskDialectTest : public DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    risk_ = Database(db_, true);
    Status st = EnsureUserRiskTables(&risk_);
    ZELNOR_ASSERT_OK(st);
  }

  const Context ctx_ = Context::Background();
  Database risk_;
};

}  // namespace zelnor::database::testsupport
