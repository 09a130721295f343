// Test helpers of the management store (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/management/audit_log.h"
#include "zelnor/database/operations/management/parse_batches.h"
#include "zelnor/database/operations/management/records.h"
#include "zelnor/database/operations/management/trend_search.h"

namespace zelnor::testsupport {}  // namespace zelnor::testsupport

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// A fresh PostgreSQL database with the six management tables, and the operations handle on it.
class ManagementTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ops_ = OperationsDatabase(db_, false);
    for (Status st : {EnsureManagementAuditLogTable(ops_), EnsureManagementParseAsyncTables(ops_),
                      EnsureManagementTrendSearchTable(ops_)}) {
      ZELNOR_ASSERT_OK(st);
    }
    statements_.Clear();
  }

  // The operations handle on another pool of the same database (one connection), whose statements
  // pass the observer when one is given.
  OperationsDatabase OtherHandle(orm::StatementObserver observer = {}) {
    orm::Options options;
    options.max_open = 1;
    if (observer.before || observer.after) options.observer = std::move(observer);
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s);
    return OperationsDatabase(s.value_or(orm::Session()), false);
  }

  int64_t Count(const std::string& table) {
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx_, &n, "SELECT COUNT(*) FROM " + table);
    ZELNOR_EXPECT_OK(st);
    return n.empty() ? -1 : n[0];
  }

  // Every row of the table as text, in key order: equal dumps mean nothing was written.
  std::vector<std::string> Dump(const std::string& table, const std::string& key) {
    std::vector<std::string> rows;
    Status st =
        db_.Scan(ctx_, &rows, "SELECT row_to_json(t)::text FROM " + table + " t ORDER BY " + key);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }

  // Waits until n other backends of this database wait for a lock.
  bool WaitForLockWaiters(int64_t n) { return testsupport::WaitForLockWaiters(db_, ctx_, n); }

  const Context ctx_ = Context::Background();
  OperationsDatabase ops_;
};

}  // namespace zelnor::database::testsupport
