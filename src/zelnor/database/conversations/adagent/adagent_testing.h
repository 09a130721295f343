// Test helpers of the ad agent schedule store: a database with the host's tables (the schedule
// table among them), the workspaces table and a valid proposal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/adagent/records.h"
#include "zelnor/database/conversations/adagent/schedules.h"
#include "zelnor/database/database.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database::adagenttesting {

inline constexpr std::string_view kScope = "runtime-a";
inline constexpr int64_t kUser = 7;
inline constexpr std::string_view kProject = "project-1";
inline constexpr std::string_view kThread = "thread-1";
inline constexpr std::string_view kWorkspace = "ws-public-1";

// A valid enabled proposal of the default owner, due one hour after the fake clock's start.
inline AdAgentSchedulePO Proposal(std::string requestID, Time due) {
  AdAgentSchedulePO s;
  s.UserID = kUser;
  s.OstrandeWorkspaceID = std::string(kWorkspace);
  s.ProjectID = std::string(kProject);
  s.ThreadID = std::string(kThread);
  s.RuntimeScope = std::string(kScope);
  s.Name = "weekly recap";
  s.Prompt = "summarise the week";
  s.TargetConfigJSON = orm::Json(R"({"target":"feed"})");
  s.ScheduleConfigJSON = orm::Json(R"({"every":"week"})");
  s.RoutingJSON = orm::Json(R"({"lane":"a"})");
  s.TextModel = "model-x";
  s.RequestID = std::move(requestID);
  s.RequestHash = "hash-" + s.RequestID;
  s.Enabled = true;
  s.NextRunAt = due;
  return s;
}

// Whether any statement recorded names the schedule table in its text (the probe binds the name
// as a parameter, so it does not).
inline bool TouchedScheduleTable(const testsupport::StatementRecorder& statements) {
  for (const std::string& sql : statements.Sql()) {
    if (sql.find("ad_agent_schedules") != std::string::npos) return true;
  }
  return false;
}

class AdAgentScheduleTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(testsupport::CreateHostTables(ctx_, db_));
    ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkspacePO>(ctx_));
    db_handle_ = Database(db_, false);
    start_ = clock_.StoredNow();
  }

  // Creates the proposal, which must be created.
  AdAgentSchedulePO MustCreate(const AdAgentSchedulePO& proposal) {
    Result<CreateAdAgentScheduleResult> created =
        CreateAdAgentSchedule(db_handle_, ctx_, &proposal);
    ZELNOR_EXPECT_OK(created) << (created ? "" : created.error().Text());
    if (!created) return {};
    EXPECT_TRUE(created->Created);
    return created->Schedule;
  }

  // The stored row, deleted or not.
  AdAgentSchedulePO Stored(std::string_view id) {
    AdAgentSchedulePO row;
    Status st = db_.Model<AdAgentSchedulePO>().Where("id = ?", id).Take(ctx_, &row);
    ZELNOR_EXPECT_OK(st) << (st ? "" : st.error().Text());
    return row;
  }

  Time At(int minutes) const { return start_.Add(std::chrono::minutes(minutes)); }

  const Context ctx_ = Context::Background();
  Database db_handle_;
  Time start_;
};

}  // namespace zelnor::database::adagenttesting
