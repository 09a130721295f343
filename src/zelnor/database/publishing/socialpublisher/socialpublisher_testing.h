// Test helpers of the social publishing store (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/socialposting/social_posting_host.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/socialpublisher/schema.h"

namespace zelnor::testsupport {}  // namespace zelnor::testsupport

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// A fresh PostgreSQL database with the social publishing schema, and a handle on it.
class SocialPublisherStoreTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_handle_ = Database(db_, false);
    if (ensure_in_set_up_) {
      Status st = EnsureSocialPublisherTables(&db_handle_, ctx_);
      ZELNOR_ASSERT_OK(st);
    }
    statements_.Clear();
  }

  int64_t Count(const std::string& sql) {
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx_, &n, sql);
    ZELNOR_EXPECT_OK(st);
    return n.empty() ? -1 : n[0];
  }

  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // A handle on another pool of the same database, statements observed by options.
  Database OtherHandle(orm::Options options = {}) {
    options.max_open = 2;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s);
    return Database(s.value_or(orm::Session()), false);
  }

  void Tick() { clock_.Advance(std::chrono::seconds(1)); }

  const Context ctx_ = Context::Background();
  Database db_handle_;
  bool ensure_in_set_up_ = true;
};

}  // namespace zelnor::database::testsupport
