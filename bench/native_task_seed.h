// The rows of a native task that waits for its user, as the native protocol benchmarks seed them:
// the task, its running run on runtime session ap-session-1 of ap-conversation-1, its conversation
// and its binding.
#pragma once

#include <string>

#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {

struct WaitingNativeTaskRows {
  database::AgentPlatformTaskPO task;
  database::AgentPlatformRunPO run;
  database::AgentPlatformConversationPO conversation;
  database::AgentPlatformNativeProtocolBindingPO binding;
};

// The rows of binding b's task, started and bound at now; suffix names the task's root message
// ("m-" + suffix) and the run's client id ("client-" + suffix).
inline WaitingNativeTaskRows WaitingNativeTask(const nativeprotocol::NativeProtocolBinding& b,
                                               const std::string& suffix, const Time& now) {
  WaitingNativeTaskRows rows;
  database::AgentPlatformTaskPO& t = rows.task;
  t.TaskID = b.TaskID;
  t.ProjectID = b.ProjectID;
  t.ThreadID = b.ThreadID;
  t.ConversationID = b.ConversationID;
  t.UserID = 42;
  t.ExperienceVersion = 2;
  t.ActivitySchemaVersion = 1;
  t.Status = "waiting_user";
  t.Revision = 1;
  t.RootRunID = b.RunID;
  t.CurrentRunID = b.RunID;
  t.RootMessageID = "m-" + suffix;
  t.GenerationApprovalPolicy = "inherit";
  t.StartedAt = now;
  database::AgentPlatformRunPO& r = rows.run;
  r.RunID = b.RunID;
  r.TaskID = b.TaskID;
  r.ConversationID = b.ConversationID;
  r.ProjectID = b.ProjectID;
  r.ThreadID = b.ThreadID;
  r.RunReason = "initial";
  r.RunScope = "task";
  r.ClientRunID = "client-" + suffix;
  r.PlatformPresetID = "preset-1";
  r.PlatformConversationID = "ap-conversation-1";
  r.PlatformSessionID = "ap-session-1";
  r.Status = "running";
  database::AgentPlatformConversationPO& c = rows.conversation;
  c.ID = b.ConversationID;
  c.ProjectID = b.ProjectID;
  c.ThreadID = b.ThreadID;
  c.UserID = 42;
  c.PlatformConversationID = "ap-conversation-1";
  c.MetadataJSON = orm::Json("{}");
  rows.binding = {b.TaskID, orm::Json(*json::Marshal(b)), now};
  return rows;
}

// A run's continuation context (canonical JSON) that carries b's start contract as its member
// "native_protocol_start", after the members in `before` (raw, each followed by a comma).
inline Result<std::string> NativeStartContext(const nativeprotocol::NativeProtocolBinding& b,
                                              const std::string& before = "") {
  nativeprotocol::NativeProtocolStartContract c{b.Protocol,   b.BackendLane, b.APBaseURL,
                                                b.APTenantID, b.APPresetID,  b.AllowedTools};
  Result<std::string> contract = json::Marshal(c);
  if (!contract) return Fail(contract.error());
  return nativeprotocol::CanonicalJSON("{" + before + R"("native_protocol_start":)" + *contract +
                                       "}");
}

// Inserts the rows: task, run, conversation, then the binding.
inline Status CreateNativeTaskRows(const Context& ctx, const orm::Session& s,
                                   WaitingNativeTaskRows& rows) {
  if (Status st = s.Create(ctx, &rows.task); !st) return st;
  if (Status st = s.Create(ctx, &rows.run); !st) return st;
  if (Status st = s.Create(ctx, &rows.conversation); !st) return st;
  return s.Create(ctx, &rows.binding);
}

// The tables of a paused native task (task, run, conversation, commands, activities, events,
// messages, queued runs, and those of Extra), then the host's tables.
template <class... Extra>
Status MigrateNativeTaskTables(const Context& ctx, const orm::Session& s) {
  if (Status st =
          s.AutoMigrate<database::AgentPlatformTaskPO, database::AgentPlatformRunPO,
                        database::AgentPlatformConversationPO, database::AgentPlatformTaskCommandPO,
                        database::AgentPlatformActivityPO, database::AgentPlatformActivityEventPO,
                        database::AgentPlatformMessagePO, database::AgentPlatformQueuedRunPO,
                        Extra...>(ctx);
      !st) {
    return Fail(st.error());
  }
  return testsupport::CreateHostTables(ctx, s);
}

}  // namespace zelnor::bench
