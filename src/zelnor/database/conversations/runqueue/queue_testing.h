// Fixture pieces shared by the queue's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/runqueue/queue.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {}

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

// An enqueue input for project p1, user 7, with the given thread, client id and payload.
inline EnqueueAgentPlatformRunInput QueuedRunInput(std::string thread, std::string client,
                                                   std::string payload = R"({"text":"hi"})") {
  EnqueueAgentPlatformRunInput in;
  in.ProjectID = "p1";
  in.ThreadID = std::move(thread);
  in.UserID = 7;
  in.ClientQueueID = std::move(client);
  in.PayloadJSON = std::move(payload);
  return in;
}

// Enqueues and returns the new row (a failed assertion when the enqueue fails).
inline AgentPlatformQueuedRunPO MustEnqueue(const Database& db,
                                            const EnqueueAgentPlatformRunInput& in) {
  Result<EnqueueAgentPlatformRunResult> r = EnqueueAgentPlatformRun(db, Context::Background(), in);
  ZELNOR_EXPECT_OK(r) << (r ? "" : r.error().Text());
  return r ? r->Row : AgentPlatformQueuedRunPO{};
}

// Every row of the table by queue id.
inline std::vector<AgentPlatformQueuedRunPO> AllQueuedRuns(const orm::Session& s) {
  std::vector<AgentPlatformQueuedRunPO> rows;
  Status st =
      s.Model<AgentPlatformQueuedRunPO>().Order("queue_id").Find(Context::Background(), &rows);
  ZELNOR_EXPECT_OK(st);
  return rows;
}

// A row by id (a failed assertion when it is missing).
inline AgentPlatformQueuedRunPO QueuedRun(const Database& db, const std::string& id) {
  Result<AgentPlatformQueuedRunPO> r = GetAgentPlatformQueuedRunByID(db, Context::Background(), id);
  ZELNOR_EXPECT_OK(r) << id;
  return r ? *r : AgentPlatformQueuedRunPO{};
}

}  // namespace zelnor::database::testsupport
