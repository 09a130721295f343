// Test helpers of the notification store (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/engagement/notifications/notifications.h"

namespace zelnor::testsupport {}  // namespace zelnor::testsupport

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// A fresh PostgreSQL database with both notification tables, and both handles on it.
class NotificationStoreTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ops_ = OperationsDatabase(db_, false);
    main_ = Database(db_, false);
    Status st = EnsureNotificationTables(&ops_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  // A published global notification in the category "news", created through the operations
  // handle one second after the previous one; adjust drafts with the callback.
  NotificationPO Add(const std::function<void(NotificationPO&)>& adjust = {}) {
    clock_.Advance(std::chrono::seconds(1));
    NotificationPO n;
    n.Title = "title " + std::to_string(++made_);
    n.Content = "content";
    n.Category = "news";
    n.IsPublished = true;
    if (adjust) adjust(n);
    Status st = CreateNotification(ops_, ctx_, &n);
    ZELNOR_EXPECT_OK(st);
    return n;
  }

  static NotificationTargetUIDs Targets(std::vector<int64_t> ids) {
    return NotificationTargetUIDs(std::move(ids));
  }

  int64_t Count(const std::string& sql) {
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx_, &n, sql);
    ZELNOR_EXPECT_OK(st);
    return n.empty() ? -1 : n[0];
  }

  // The operations handle on another pool of the same database (one connection).
  OperationsDatabase OtherHandle() {
    orm::Options options;
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s);
    return OperationsDatabase(s.value_or(orm::Session()), false);
  }

  const Context ctx_ = Context::Background();
  OperationsDatabase ops_;
  Database main_;
  int made_ = 0;
};

}  // namespace zelnor::database::testsupport
