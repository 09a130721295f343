// A fixture for the question stores: a fresh PostgreSQL database with the task timeline tables,
// runs, messages, questions (with their unique indexes) and the host's tables, and a handle on it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/database/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/tasks/records.h"

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

class QuestionStoreTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<AgentPlatformTaskPO, AgentPlatformActivityPO, AgentPlatformActivityEventPO,
                        AgentPlatformTaskCommandPO, AgentPlatformRunPO, AgentPlatformMessagePO,
                        AgentPlatformQuestionPO>(ctx_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    st = CreateHostTables(ctx_, db_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    for (std::string_view statement : kAgentPlatformQuestionIndexStatements) {
      Result<int64_t> n = db_.Exec(ctx_, statement);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
    }
    store_ = Database(db_, false);
    statements_.Clear();
  }

  template <class R>
  std::vector<R> All(std::string_view order) {
    std::vector<R> rows;
    Status st = db_.Model<R>().Order(std::string(order)).Find(ctx_, &rows);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return rows;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

}  // namespace zelnor::database::testsupport
