// Test helpers of the creator stores (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/accounts/creators/certifications.h"
#include "zelnor/database/accounts/creators/profiles.h"
#include "zelnor/database/database.h"
#include "zelnor/database/engagement/notifications/notifications.h"

namespace zelnor::testsupport {}  // namespace zelnor::testsupport

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// A fresh main database with users and the creator tables, and a second fresh database on the same
// server as the operations database with the notification tables (its statements recorded in
// opsStatements_).
class CreatorStoreTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    main_ = Database(db_, true);
    Status st = db_.AutoMigrate<UserPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    st = EnsureCreatorCertificationTables(&main_, ctx_);
    ZELNOR_ASSERT_OK(st);

    Result<std::unique_ptr<TestDatabase>> created =
        TestDatabase::Create(std::getenv("ZELNOR_TEST_POSTGRES_DSN"));
    ZELNOR_ASSERT_OK(created);
    opsDatabase_ = std::move(*created);
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = opsStatements_.Observer();
    Result<orm::Session> ops =
        orm::Open(Context::Background(), orm::kPostgres, opsDatabase_->dsn(), options);
    ZELNOR_ASSERT_OK(ops);
    ops_ = OperationsDatabase(*ops, true);
    st = EnsureNotificationTables(&ops_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
    opsStatements_.Clear();
  }

  void TearDown() override {
    ops_ = OperationsDatabase();
    opsDatabase_.reset();
    PostgresSessionTest::TearDown();
  }

  // A user with that name and e-mail; returns its id.
  int64_t AddUser(const std::string& name, const std::string& email = "") {
    UserPO u;
    u.ExternalID = "ext-" + std::to_string(++users_);
    u.Name = name;
    u.Email = email;
    Status st = db_.Create(ctx_, &u);
    ZELNOR_EXPECT_OK(st);
    return u.ID;
  }

  // A grant request: level featured from now, open-ended, by operator 1, with texts.
  CreatorCertificationPO Request(int64_t userID,
                                 const std::function<void(CreatorCertificationPO&)>& adjust = {}) {
    CreatorCertificationPO c;
    c.UserID = userID;
    c.Level = "featured";
    c.StartsAt = clock_.Now();
    c.CreatedBy = 1;
    c.NotificationTitle = "title";
    c.NotificationContent = "content";
    if (adjust) adjust(c);
    return c;
  }

  // Grants the request at the clock's now (advanced by a second first, so grants are ordered).
  CreatorCertificationPO Grant(int64_t userID,
                               const std::function<void(CreatorCertificationPO&)>& adjust = {}) {
    clock_.Advance(std::chrono::seconds(1));
    CreatorCertificationPO c = Request(userID, adjust);
    Status st = CreateCreatorCertification(main_, ctx_, &c, clock_.Now());
    ZELNOR_EXPECT_OK(st);
    return c;
  }

  // The single integer a query returns (-1 when none).
  int64_t Count(const std::string& sql) {
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx_, &n, sql);
    ZELNOR_EXPECT_OK(st);
    return n.empty() ? -1 : n[0];
  }
  int64_t OpsCount(const std::string& sql) {
    std::vector<int64_t> n;
    Status st = ops_.DB.Scan(ctx_, &n, sql);
    ZELNOR_EXPECT_OK(st);
    return n.empty() ? -1 : n[0];
  }

  // A main handle on a pool of its own (one connection), for writers that must not share one.
  Database OwnHandle(orm::StatementObserver observer = {}) {
    orm::Options options;
    options.max_open = 1;
    options.observer = std::move(observer);
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s);
    return Database(s.value_or(orm::Session()), false);
  }

  CreatorCertificationPO Stored(const std::string& id) {
    CreatorCertificationPO c;
    Status st = db_.Model<CreatorCertificationPO>().Where("id = ?", id).Take(ctx_, &c);
    ZELNOR_EXPECT_OK(st);
    return c;
  }

  const Context ctx_ = Context::Background();
  Database main_;
  OperationsDatabase ops_;
  StatementRecorder opsStatements_;
  std::unique_ptr<TestDatabase> opsDatabase_;
  int users_ = 0;
};

// Calls each operation with a cancelled and with an expired context: each fails with the
// context's error and sends no statement on either database.
inline void ExpectNoStatementWhenContextEnded(
    const std::vector<std::pair<std::string, std::function<Error(const Context&)>>>& ops,
    StatementRecorder& main, StatementRecorder& ops_recorder) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto [expired, unused] = WithDeadline(
      Context::Background(), std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const auto& [name, call] : ops) {
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(name + ": " + want.Text());
      main.Clear();
      ops_recorder.Clear();
      Error err = call(ctx);
      EXPECT_TRUE(err.Is(want)) << (err.IsNil() ? "no error" : err.Text());
      EXPECT_TRUE(main.Statements().empty());
      EXPECT_TRUE(ops_recorder.Statements().empty());
    }
  }
}

}  // namespace zelnor::database::testsupport
