// Test helpers of the gateway operations store (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/support/database.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/gatewayops/records.h"
#include "zelnor/database/operations/gatewayops/requests.h"

namespace zelnor::testsupport {}  // the shared helpers, whose names this namespace takes in

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// The error of a Status or Result (nil on success).
template <class R>
Error ErrorOf(const R& r) {
  if constexpr (std::is_same_v<R, Status>) {
    return r.ok() ? Error() : r.error();
  } else {
    return r.has_value() ? Error() : r.error();
  }
}

// A fresh PostgreSQL database with the four gateway tables, and the operations handle on it.
class GatewayOpsTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ops_ = OperationsDatabase(db_, false);
    Status st = EnsureGatewayOperationsTables(ops_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    statements_.Clear();
  }

  // The operations handle on another pool of the same database (one connection).
  OperationsDatabase OtherHandle() {
    orm::Options options;
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return OperationsDatabase(s.value_or(orm::Session()), false);
  }

  int64_t Count(const std::string& table) {
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx_, &n, "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return n.empty() ? -1 : n[0];
  }

  const Context ctx_ = Context::Background();
  OperationsDatabase ops_;
};

// Runs fn(i) for i in 0..n-1 on n threads released together; joins them.
inline void RunAtOnce(int n, const std::function<void(int)>& fn) {
  std::latch start(n);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace zelnor::database::testsupport
