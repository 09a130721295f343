/*
 * Checks the verdict on a question's continuation by handing hand-built task, asking run,
 * continuation run and command rows to checkAgentPlatformQuestionContinuation, with no database
 * involved. A builder returns one set of rows that agree with one another; a test takes a copy,
 * edits it and compares the returned status. The continuation context lives in two places, on the
 * run and inside the command's payload, so context edits go through a helper that changes both.
 * Because one edit can break several rules, the expected refusal also pins the order in which the
 * rules are applied.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/questions/continuations.h"
#include "zelnor/database/timeline/questions/continuations_internal.h"

namespace zelnor::database {
namespace {

// Task task-1 waits on question q-1 of run-1; the answer a-1 brings continuation run-2 with its
// start command cmd-2.
struct OwnershipRows {
  AgentPlatformTaskPO task;
  AgentPlatformRunPO asking;
  AgentPlatformRunPO run;
  AgentPlatformTaskCommandPO command;
  // The question and answer ids are passed to the check on their own. They must agree with the
  // run's SourceQuestionID, the command's idempotency key, and the ids inside the context and
  // payload.
  std::string question = "q-1";
  std::string clientAnswer = "a-1";
};

// The continuation context of run-2 with `extra` members (leading comma) added.
std::string ownershipContext(const std::string& extra = "") {
  // The object is closed after `extra`, so members can be appended without parsing. The edits
  // below search this text literally: adding spaces or moving locale or platform_conversation_id
  // would stop some of their patterns from matching.
  return R"({"project_id":"project-1","thread_id":"thread-1","task_id":"task-1",)"
         R"("question_id":"q-1","asked_run_id":"run-1","continuation_run_id":"run-2",)"
         R"("client_answer_id":"a-1","conversation_id":"conversation-1",)"
         R"("platform_preset_id":"preset-1","skill_id":"skill-1",)"
         R"("platform_conversation_id":"ap-conv-1","locale":"en")" +
         extra + "}";
}
// The asking run's own context: the same execution context without the continuation's keys.
std::string ownershipParentContext(const std::string& extra = "") {
  // The four keys left out are question_id, asked_run_id, continuation_run_id and
  // client_answer_id. What remains must match the continuation's context by value, so a member
  // added to one builder has to be added to the other.
  return R"({"project_id":"project-1","thread_id":"thread-1","task_id":"task-1",)"
         R"("conversation_id":"conversation-1","platform_preset_id":"preset-1",)"
         R"("skill_id":"skill-1","platform_conversation_id":"ap-conv-1","locale":"en")" +
         extra + "}";
}
std::string ownershipPayload(const std::string& context, const std::string& runID = "run-2") {
  // The context is spliced in as raw JSON, not as a quoted string. The payload's own ids come
  // before it, so a search for an id that appears in both places finds the payload's copy first.
  return R"({"task_id":"task-1","question_id":"q-1","asked_run_id":"run-1","run_id":")" + runID +
         R"(","client_answer_id":"a-1","continuation_context":)" + context + "}";
}

// Returns the rows that the check accepts: the task still waits, the asking run has completed, and
// the continuation run and its command have not been picked up ("created" and "pending"). A new
// rule in the check usually needs its field set here, or the tests would be refused for the wrong
// reason.
OwnershipRows ownershipRows() {
  OwnershipRows r;
  r.task.TaskID = "task-1";
  r.task.ProjectID = "project-1";
  r.task.ThreadID = "thread-1";
  r.task.ConversationID = "conversation-1";
  r.task.Status = "waiting_user";
  r.asking.RunID = "run-1";
  r.asking.TaskID = "task-1";
  r.asking.ProjectID = "project-1";
  r.asking.ThreadID = "thread-1";
  r.asking.ConversationID = "conversation-1";
  r.asking.SkillID = "skill-1";
  r.asking.PlatformPresetID = "preset-1";
  r.asking.PlatformConversationID = "ap-conv-1";
  // The continuation run has no cursor in these rows, and that passes. A cursor on it is accepted
  // when it equals this one, while "sse-1" is refused as a state conflict.
  r.asking.LastPlatformSSEID = "sse-9";
  r.asking.Status = "completed";
  r.asking.ContinuationContextJSON = orm::Json(ownershipParentContext());
  r.run.RunID = "run-2";
  r.run.TaskID = "task-1";
  r.run.ParentRunID = "run-1";
  r.run.SourceQuestionID = "q-1";
  r.run.ProjectID = "project-1";
  r.run.ThreadID = "thread-1";
  r.run.ConversationID = "conversation-1";
  r.run.Status = "created";
  r.run.RunReason = "question_answer";
  r.run.InputVisibility = "internal";
  r.run.RunScope = "main";
  r.run.SkillID = "skill-1";
  r.run.PlatformPresetID = "preset-1";
  r.run.ContinuationContextJSON = orm::Json(ownershipContext());
  r.command.CommandID = "cmd-2";
  r.command.TaskID = "task-1";
  r.command.CommandType = "start_continuation";
  // The key is built from the answer id, here a-1. With a-2 in it the command is refused as
  // belonging to another answer.
  r.command.IdempotencyKey = "question_answer:a-1";
  r.command.Status = "pending";
  r.command.PayloadJSON = orm::Json(ownershipPayload(ownershipContext()));
  return r;
}

Status ownershipCheck(const OwnershipRows& r) {
  return checkAgentPlatformQuestionContinuation(r.task, r.question, r.asking, r.run, r.command,
                                                r.clientAnswer);
}

// Gives run-2 a new context and the command a payload carrying it.
void ownershipSetContext(OwnershipRows& r, const std::string& context) {
  // Both copies change together. If only the run's context changed, the payload would disagree
  // with it as well, and a context case could no longer tell which rule refused it.
  r.run.ContinuationContextJSON = orm::Json(context);
  r.command.PayloadJSON = orm::Json(ownershipPayload(context));
}

TEST(ContinuationOwnershipTest, AWellFormedContinuationPasses) {
  OwnershipRows r = ownershipRows();
  Status st = ownershipCheck(r);
  ZELNOR_EXPECT_OK(st);
  // The same cursor as the asking run and another member order.
  r.run.LastPlatformSSEID = "sse-9";
  // The parent context still lists project_id first and locale last, while this one begins with
  // locale. Passing shows that the contexts are compared as JSON values and not as text.
  ownershipSetContext(r,
                      R"({"locale":"en","skill_id":"skill-1","platform_preset_id":"preset-1",)"
                      R"("project_id":"project-1","thread_id":"thread-1","task_id":"task-1",)"
                      R"("question_id":"q-1","asked_run_id":"run-1","continuation_run_id":"run-2",)"
                      R"("client_answer_id":"a-1","conversation_id":"conversation-1",)"
                      R"("platform_conversation_id":"ap-conv-1"})");
  st = ownershipCheck(r);
  ZELNOR_EXPECT_OK(st);
}

TEST(ContinuationOwnershipTest, AManagedAdAgentContinuationPassesAfterItsRebinding) {
  OwnershipRows r = ownershipRows();
  // The text stops inside the managed_tasks object, after runtime_scope. Each use has to supply
  // the closing brace, which lets the parent add members to that object before closing it.
  const std::string managed =
      R"(,"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v1",)"
      R"("scope":"zelnor-ad-agent","runtime_scope":"rs-1")";
  // The parent's managed_tasks holds sessions and waiting_user, and its ads_tools names run-1. The
  // child drops the first two and names run-2, and these differences must not count as a changed
  // execution context.
  r.asking.ContinuationContextJSON = orm::Json(ownershipParentContext(
      managed + R"(,"sessions":{"s":{}},"waiting_user":true},"ads_tools":{"run_id":"run-1"})"));
  ownershipSetContext(r, ownershipContext(managed + R"(},"ads_tools":{"run_id":"run-2"})"));
  // A managed context takes a command type derived from its runtime scope. The argument must
  // therefore be the same "rs-1" that the context carries.
  r.command.CommandType = AgentPlatformAdQuestionCommandType("rs-1");
  Status st = ownershipCheck(r);
  ZELNOR_EXPECT_OK(st);

  // Its rebinding refusals come back as they are.
  ownershipSetContext(r, ownershipContext(managed + R"(},"ads_tools":{"run_id":"run-3"})"));
  // ads_tools now names run-3, though the continuation is run-2. The rest of the managed context
  // is unchanged, so only the rebinding can be refused.
  st = ownershipCheck(r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kAdQuestionContinuationAdsRunInvalid);
  // And the plain type does not fit a managed context.
  ownershipSetContext(r, ownershipContext(managed + R"(},"ads_tools":{"run_id":"run-2"})"));
  // The context is valid again at this point, which leaves the command type as the single
  // mismatch. The refusal is the command's, not the context's.
  r.command.CommandType = "start_continuation";
  st = ownershipCheck(r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kQuestionContinuationCommandOwnershipInvalid);
}

// A case makes its edit on fresh rows and names the exact refusal. Where an edit breaks two rules,
// the expected text says which one must speak first: a context with project-2 also differs from
// the parent context, yet it has to be refused for ownership.
TEST(ContinuationOwnershipTest, EachRuleHasItsRefusal) {
  using Edit = std::function<void(OwnershipRows&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string_view text;  // empty: ErrAgentPlatformQuestionStateConflict
  };
  const std::string_view run = kQuestionContinuationRunOwnershipInvalid;
  const std::string_view command = kQuestionContinuationCommandOwnershipInvalid;
  const std::string_view owner = kQuestionContinuationContextOwnershipInvalid;
  const std::string_view payload = kQuestionContinuationCommandContextInvalid;
  // Replaces the first match only. A pattern that is not found makes std::string::replace throw
  // std::out_of_range, so a case whose pattern has gone stale fails instead of testing unedited
  // rows.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<Case> cases = {
      {"run with another stream cursor",
       [](OwnershipRows& r) { r.run.LastPlatformSSEID = "sse-1"; }, ""},
      // The continuation run.
      {"run of another task", [](OwnershipRows& r) { r.run.TaskID = "task-2"; }, run},
      {"run of another parent", [](OwnershipRows& r) { r.run.ParentRunID = "run-0"; }, run},
      {"run for another question", [](OwnershipRows& r) { r.run.SourceQuestionID = "q-2"; }, run},
      {"run of another project", [](OwnershipRows& r) { r.run.ProjectID = "project-2"; }, run},
      {"run of another thread", [](OwnershipRows& r) { r.run.ThreadID = "thread-2"; }, run},
      {"run of another conversation", [](OwnershipRows& r) { r.run.ConversationID = "c-2"; }, run},
      {"run already running", [](OwnershipRows& r) { r.run.Status = "running"; }, run},
      {"run for another reason", [](OwnershipRows& r) { r.run.RunReason = "initial"; }, run},
      {"run visible", [](OwnershipRows& r) { r.run.InputVisibility = "visible"; }, run},
      {"run of another scope", [](OwnershipRows& r) { r.run.RunScope = "task"; }, run},
      {"run of another skill", [](OwnershipRows& r) { r.run.SkillID = "skill-2"; }, run},
      {"run of another preset", [](OwnershipRows& r) { r.run.PlatformPresetID = "preset-2"; }, run},
      {"run without a context",
       [](OwnershipRows& r) { r.run.ContinuationContextJSON = orm::Json(); }, run},
      {"run context not JSON",
       [](OwnershipRows& r) { r.run.ContinuationContextJSON = orm::Json("{\"a\":"); }, run},
      {"run context with trailing data",
       [](OwnershipRows& r) { r.run.ContinuationContextJSON = orm::Json("{} x"); }, run},
      // The start command.
      {"command of another task", [](OwnershipRows& r) { r.command.TaskID = "task-2"; }, command},
      {"command of another type", [](OwnershipRows& r) { r.command.CommandType = "start_initial"; },
       command},
      {"command of another key",
       [](OwnershipRows& r) { r.command.IdempotencyKey = "question_answer:a-2"; }, command},
      {"command already claimed", [](OwnershipRows& r) { r.command.Status = "processing"; },
       command},
      // The continuation context.
      {"context not an object",
       [](OwnershipRows& r) {
         // An array is valid JSON, so it gets past the run's rule, which refuses text that does
         // not parse, and reaches the rule on the context's shape. The payload still holds the old
         // object, but that mismatch is looked at later.
         r.run.ContinuationContextJSON = orm::Json("[1]");
         r.command.CommandType = "start_continuation";
       },
       owner},
      {"context of another project",
       [&](OwnershipRows& r) {
         // The rows and the parent context keep project-1. The ownership text is expected, so the
         // ids are compared with the rows before the two execution contexts are compared with each
         // other.
         ownershipSetContext(r, replaced(ownershipContext(), "project-1", "project-2"));
       },
       owner},
      {"context of another thread",
       [&](OwnershipRows& r) {
         ownershipSetContext(r, replaced(ownershipContext(), "thread-1", "thread-2"));
       },
       owner},
      {"context of another task",
       [&](OwnershipRows& r) {
         ownershipSetContext(r, replaced(ownershipContext(), "\"task-1\"", "\"task-2\""));
       },
       owner},
      {"context of another question",
       [&](OwnershipRows& r) {
         ownershipSetContext(r, replaced(ownershipContext(), "q-1", "q-2"));
       },
       owner},
      {"context of another asking run",
       [&](OwnershipRows& r) {
         ownershipSetContext(r, replaced(ownershipContext(), "\"run-1\"", "\"run-0\""));
       },
       owner},
      {"context of another continuation run",
       [&](OwnershipRows& r) {
         // The context claims run-3 while the run row and the payload's run_id both say run-2, so
         // agreement between run and payload alone is not enough.
         ownershipSetContext(r, replaced(ownershipContext(), "\"run-2\"", "\"run-3\""));
       },
       owner},
      {"context of another answer",
       [&](OwnershipRows& r) {
         ownershipSetContext(r, replaced(ownershipContext(), "a-1", "a-2"));
       },
       owner},
      {"context of another conversation",
       [&](OwnershipRows& r) {
         ownershipSetContext(
             r, replaced(ownershipContext(), "\"conversation-1\"", "\"conversation-2\""));
       },
       owner},
      {"context of another preset",
       [&](OwnershipRows& r) {
         ownershipSetContext(r, replaced(ownershipContext(), "preset-1", "preset-2"));
       },
       owner},
      {"context of another skill",
       [&](OwnershipRows& r) {
         ownershipSetContext(r, replaced(ownershipContext(), "skill-1", "skill-2"));
       },
       owner},
      {"context of another runtime conversation",
       [&](OwnershipRows& r) {
         // The asking run's PlatformConversationID and its own context both stay at ap-conv-1, so
         // the continuation would move to a different runtime conversation.
         ownershipSetContext(r, replaced(ownershipContext(), "ap-conv-1", "ap-conv-2"));
       },
       owner},
      {"context without a runtime conversation",
       [&](OwnershipRows& r) {
         // The trailing comma is removed with the member so that the text stays valid JSON.
         // Otherwise the case would be refused for not parsing.
         ownershipSetContext(
             r, replaced(ownershipContext(), "\"platform_conversation_id\":\"ap-conv-1\",", ""));
       },
       owner},
      {"context naming the project with a number",
       [&](OwnershipRows& r) {
         // The value becomes the number 1. A member of the wrong type is treated as an ownership
         // mismatch and not as a decoding error.
         ownershipSetContext(r, replaced(ownershipContext(), "\"project-1\"", "1"));
       },
       owner},
      {"asking run without a runtime conversation",
       [&](OwnershipRows& r) {
         // Both sides now hold the same single space, so a bare equality test would let them
         // through. The refusal shows that a blank id does not count as a runtime conversation,
         // even when the two agree.
         r.asking.PlatformConversationID = " ";
         ownershipSetContext(r, replaced(ownershipContext(), "ap-conv-1", " "));
       },
       owner},
      // The execution contexts.
      {"parent context not an object",
       [](OwnershipRows& r) { r.asking.ContinuationContextJSON = orm::Json("[]"); },
       kQuestionContinuationParentContextInvalid},
      {"parent context not JSON",
       [](OwnershipRows& r) { r.asking.ContinuationContextJSON = orm::Json("{"); },
       kQuestionContinuationParentContextInvalid},
      {"child context with another member",
       [&](OwnershipRows& r) { ownershipSetContext(r, ownershipContext(R"(,"extra":1)")); },
       kQuestionContinuationExecutionContextDiffers},
      {"child context with another value",
       [&](OwnershipRows& r) {
         // No row field holds the locale, so the ownership rules cannot see this change. Only the
         // comparison with the parent context catches it.
         ownershipSetContext(r, replaced(ownershipContext(), "\"en\"", "\"fr\""));
       },
       kQuestionContinuationExecutionContextDiffers},
      {"child context padding an id",
       [&](OwnershipRows& r) {
         // The padded id is not refused by the ownership rules, as the expected text shows. The
         // comparison with the parent context is exact and stops "skill-1 " against "skill-1".
         ownershipSetContext(r, replaced(ownershipContext(), "\"skill-1\"", "\"skill-1 \""));
       },
       kQuestionContinuationExecutionContextDiffers},
      // The command's payload.
      {"payload not JSON", [](OwnershipRows& r) { r.command.PayloadJSON = orm::Json("{\"a\""); },
       kQuestionContinuationCommandPayloadInvalid},
      {"payload not an object", [](OwnershipRows& r) { r.command.PayloadJSON = orm::Json("[]"); },
       payload},
      {"payload without the context",
       [&](OwnershipRows& r) {
         // Renaming the key leaves the object valid and the ids right, with nothing under
         // continuation_context.
         r.command.PayloadJSON = orm::Json(
             replaced(ownershipPayload(ownershipContext()), "continuation_context", "context"));
       },
       payload},
      {"payload with another context",
       [&](OwnershipRows& r) {
         // Only the payload gets the extra member. The run's stored context is still the accepted
         // one, so the refusal comes from comparing the two copies.
         r.command.PayloadJSON = orm::Json(ownershipPayload(ownershipContext(R"(,"extra":1)")));
       },
       payload},
      {"payload for another run",
       [&](OwnershipRows& r) {
         // The payload's run_id says run-3 while the context nested in it still names run-2. The
         // outer id is checked in its own right.
         r.command.PayloadJSON = orm::Json(ownershipPayload(ownershipContext(), "run-3"));
       },
       payload},
      {"payload for another task",
       [&](OwnershipRows& r) {
         // The opening brace ties the pattern to the payload's first member; in the nested context
         // task_id follows a comma.
         r.command.PayloadJSON =
             orm::Json(replaced(ownershipPayload(ownershipContext()), "{\"task_id\":\"task-1\"",
                                "{\"task_id\":\"task-2\""));
       },
       payload},
      {"payload for another question",
       [&](OwnershipRows& r) {
         // The nested context contains this same text. The payload's copy comes first, and it is
         // the one that is replaced.
         r.command.PayloadJSON = orm::Json(replaced(ownershipPayload(ownershipContext()),
                                                    "\"question_id\":\"q-1\",\"asked",
                                                    "\"question_id\":\"q-2\",\"asked"));
       },
       payload},
      {"payload for another asking run",
       [&](OwnershipRows& r) {
         // The pattern runs on into run_id because the nested context has continuation_run_id
         // after asked_run_id. Only the payload's own member can match.
         r.command.PayloadJSON = orm::Json(replaced(ownershipPayload(ownershipContext()),
                                                    "\"asked_run_id\":\"run-1\",\"run_id",
                                                    "\"asked_run_id\":\"run-0\",\"run_id"));
       },
       payload},
      {"payload for another answer",
       [&](OwnershipRows& r) {
         r.command.PayloadJSON = orm::Json(replaced(ownershipPayload(ownershipContext()),
                                                    "\"client_answer_id\":\"a-1\",\"continuation",
                                                    "\"client_answer_id\":\"a-2\",\"continuation"));
       },
       payload},
      {"payload naming the task with a number",
       [&](OwnershipRows& r) {
         r.command.PayloadJSON = orm::Json(replaced(ownershipPayload(ownershipContext()),
                                                    "{\"task_id\":\"task-1\"", "{\"task_id\":1"));
       },
       payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are rebuilt for each case, so an edit cannot leak into the next one.
    OwnershipRows r = ownershipRows();
    c.edit(r);
    Status st = ownershipCheck(r);
    // A case that is wrongly accepted ends the whole test here, because there is no error to
    // compare. A wrong text below is only recorded and the remaining cases still run.
    ASSERT_FALSE(st.ok());
    if (c.text.empty()) {
      EXPECT_TRUE(st.error().Is(ErrAgentPlatformQuestionStateConflict)) << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace zelnor::database
