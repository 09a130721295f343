/*
 * Ends a task's running narration in two steps: the first locks the rows and changes them in
 * memory, the second writes them. The seal carries whole rows from one to the other. Both steps
 * belong in one transaction, because the row locks end with it and a later save could overwrite
 * newer data.
 */
#include "zelnor/database/native/generationbatches/narration.h"

#include <string>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/native/generationbatches/narration_internal.h"
#include "zelnor/database/timeline/taskstream/assistant_text.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

Result<AgentPlatformNarrationSeal> CloseAgentPlatformNarrationForGenerationApproval(
    const Database& db, const Context& ctx, AgentPlatformTaskPO task, Time now) {
  AgentPlatformNarrationSeal seal;
  if (BlankID(task.TaskID)) return seal;
  ZELNOR_ASSIGN_OR_RETURN(
      seal.Activities,
      db.DB.Model<AgentPlatformActivityPO>()
          .Where("task_id = ? AND status = ? AND kind IN (?, ?)", task.TaskID,
                 std::string("running"), std::string("reasoning"), std::string("assistant_text"))
          .Order("activity_seq ASC")
          .ForUpdate()
          .All(ctx));
  for (AgentPlatformActivityPO& activity : seal.Activities) {
    activity.Status = "succeeded";
    activity.Revision += 1;
    activity.EndedAt = now;
    if (!activity.ContentSealedAt.has_value()) activity.ContentSealedAt = now;
    activity.UpdatedAt = now;
    // Reasoning has no message to complete, so only assistant text goes on from here.
    if (activity.Kind != "assistant_text") continue;
    // Failing here discards the whole seal, including activities already changed in memory, so a
    // caller never gets a partial one.
    if (BlankID(activity.MessageID)) {
      return Fail(
          Error::New("open generation approval batch: running assistant text has no canonical "
                     "message"));
    }
    AgentPlatformMessagePO message;
    Status read = db.DB.Model<AgentPlatformMessagePO>()
                      .Where("thread_id = ? AND message_id = ? AND run_id = ?", task.ThreadID,
                             activity.MessageID, activity.RunID)
                      .ForUpdate()
                      .First(ctx, &message);
    if (!read) {
      return Fail(Errorf("open generation approval batch: canonical assistant message missing: %w",
                         read.error()));
    }
    // The message is rebuilt from the activity's text, which replaces whatever content the message
    // held before.
    Result<std::string> agui = MarshalCanonicalAssistantMessage(
        activity.MessageID, activity.PlatformMessageID, activity.ContentText);
    if (!agui) return Fail(agui.error());
    message.ContentText = activity.ContentText;
    message.AGUIMessageJSON = orm::Json(std::move(*agui));
    message.Status = "completed";
    message.UpdatedAt = now;
    seal.Messages.push_back(std::move(message));
  }
  return seal;
}

Status saveAgentPlatformNarrationSeal(const Database& db, const Context& ctx,
                                      AgentPlatformNarrationSeal& seal) {
  // Stops at the first failed save. Rows saved before it are undone only by rolling back the
  // caller's transaction.
  for (AgentPlatformActivityPO& sealed : seal.Activities) {
    if (Status st = db.DB.Save(ctx, &sealed); !st) return Fail(st.error());
  }
  for (AgentPlatformMessagePO& message : seal.Messages) {
    if (Status st = db.DB.Save(ctx, &message); !st) return Fail(st.error());
  }
  return Ok();
}

}  // namespace zelnor::database
