// A fixture for the native generation batch operations: the timeline's tables with runs and the
// host's tables (where the batches live), and the rows of one prepared batch.
#pragma once

#include <string>

#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"

namespace zelnor::database::testsupport {

// Batch "batch-1" of run run-1 on task task-1 (project p, thread t, user 5): two members for
// group group-1, prepared at revision 1, approval "auto".
inline AgentPlatformNativeGenerationBatchPO NewPreparedBatch() {
  AgentPlatformNativeGenerationBatchPO b;
  b.BatchID = "batch-1";
  b.TaskID = "task-1";
  b.AgentRunID = "run-1";
  b.ProjectID = "p";
  b.ThreadID = "t";
  b.UserID = 5;
  b.TargetType = "group";
  b.TargetID = "group-1";
  b.Status = "prepared";
  b.Revision = 1;
  b.MemberCount = 2;
  b.ApprovalMode = "auto";
  b.PayloadHash = std::string(64, 'a');
  b.PreparedPayloadJSON = orm::Json("{}");
  return b;
}

// Member id of batch-1 at place order (node "node-<id>", a video generation), revision 1.
inline AgentPlatformNativeGenerationMemberPO NewBatchMember(const std::string& id, int order,
                                                            const std::string& status) {
  AgentPlatformNativeGenerationMemberPO m;
  m.MemberID = id;
  m.BatchID = "batch-1";
  m.OrderIndex = order;
  m.NodeID = "node-" + id;
  m.NodeInterface = "media.generate.video";
  m.SpecJSON = orm::Json("{}");
  m.SpecHash = std::string(64, 'b');
  m.Status = status;
  m.Revision = 1;
  return m;
}

class NativeGenerationBatchTest : public TimelineTablesTest<AgentPlatformRunPO> {};

}  // namespace zelnor::database::testsupport
