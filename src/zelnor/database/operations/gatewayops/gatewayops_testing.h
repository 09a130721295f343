// Test helpers of the gateway operations store (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/gatewayops/records.h"
#include "zelnor/database/operations/gatewayops/requests.h"

namespace zelnor::testsupport {}  // namespace zelnor::testsupport

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// A fresh PostgreSQL database with the four gateway tables, and the operations handle on it.
class GatewayOpsTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ops_ = OperationsDatabase(db_, false);
    Status st = EnsureGatewayOperationsTables(ops_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  // The operations handle on another pool of the same database (one connection).
  OperationsDatabase OtherHandle() {
    orm::Options options;
    options.max_open = 1;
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

  const Context ctx_ = Context::Background();
  OperationsDatabase ops_;
};

}  // namespace zelnor::database::testsupport
