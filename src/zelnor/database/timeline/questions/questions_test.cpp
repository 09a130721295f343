/*
 * Checks the question table one row at a time: the tests insert records straight through the ORM
 * handle, then look at them through the store's read or at the error the database returns. No test
 * here opens or answers a question. The constraint test relies on a few seeded rows and on edits
 * that each collide with one rule. The blank-id test also counts the statements sent, because
 * there the absence of a query is part of the result.
 */
#include "zelnor/database/timeline/questions/questions.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/database/timeline/questions/cancel.h"
#include "zelnor/database/timeline/questions/questions_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

class QuestionRecordTest : public testsupport::QuestionStoreTest {
 protected:
  // Activity and tool call ids are derived from the id, so questions with different ids break no
  // unique index by accident. The status "answered" keeps the row from being the task's one open
  // question, and the unset client answer id may repeat.
  AgentPlatformQuestionPO Question(const std::string& id) {
    AgentPlatformQuestionPO q;
    q.QuestionID = id;
    q.TaskID = "task-1";
    q.ActivityID = "act-" + id;
    q.AskedRunID = "run-1";
    q.ToolCallID = "tool-" + id;
    q.QuestionPayloadJSON = orm::Json(R"({"text":"which one?"})");
    q.QuestionPayloadHash = "h1";
    q.Status = "answered";
    return q;
  }
};

TEST_F(QuestionRecordTest, GetTrimsTheIDAndAnswersNothingForAMiss) {
  AgentPlatformQuestionPO q = Question("q1");
  q.AnsweredBy = 7;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &q));

  Result<std::optional<AgentPlatformQuestionPO>> got =
      GetAgentPlatformQuestionByID(store_, ctx_, "  q1\n");
  // The padded id "  q1\n" must find the row stored as "q1".
  ZELNOR_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ActivityID, "act-q1");
  // Question() leaves Revision unset, so the 1 read here was supplied when the row was created.
  EXPECT_EQ((*got)->Revision, 1);
  EXPECT_EQ((*got)->AnsweredBy, 7);
  EXPECT_TRUE((*got)->AnswerPayloadJSON.empty());

  got = GetAgentPlatformQuestionByID(store_, ctx_, "q2");
  ZELNOR_ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
}

// Blank ids from callers name no question and no thread: a task stored outside a project and a
// thread (empty columns) is not the one a blank thread's cancel request finds, and nothing is sent.
TEST_F(QuestionRecordTest, BlankIdsFindNoQuestionAndNoTask) {
  AgentPlatformQuestionPO q = Question("q1");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &q));
  AgentPlatformTaskPO loose = testsupport::NewRunningTask("task-loose");
  loose.ProjectID = "";
  loose.ThreadID = "";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &loose));
  for (const std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    // Clearing in each round makes the count at the end cover this id alone.
    statements_.Clear();
    Result<std::optional<AgentPlatformQuestionPO>> got =
        GetAgentPlatformQuestionByID(store_, ctx_, id);
    ZELNOR_ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
    // Three pairs: both blank, only the thread blank, only the project blank. One blank name is
    // enough to refuse the request.
    for (auto [project, thread] : {std::pair{id, id}, std::pair{std::string("p1"), id},
                                   std::pair{id, std::string("th-task-loose")}}) {
      Result<RequestAgentPlatformQuestionCancelResult> r = RequestAgentPlatformQuestionCancel(
          store_, ctx_, project, thread, loose.UserID, "", "cancel-1", Time());
      ASSERT_FALSE(r.has_value()) << "[" << project << "] [" << thread << "]";
      // Unlike the read, which answers a blank id with nullopt, the cancel request reports it as
      // not found.
      EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
    }
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // The task is read again from the table, since an unchanged local copy would prove nothing.
  AgentPlatformTaskPO after;
  ZELNOR_ASSERT_OK(
      db_.Model<AgentPlatformTaskPO>().Where("task_id = ?", "task-loose").First(ctx_, &after));
  EXPECT_EQ(after.CancelRequestID, "");
  EXPECT_EQ(after.Revision, loose.Revision);
}

TEST_F(QuestionRecordTest, ChecksAndUniqueIndexesRefuseBadRows) {
  // This row takes the task's open slot, "answer-1", "tool-q-open" and "act-q-open", which are the
  // values the cases below collide with.
  AgentPlatformQuestionPO open = Question("q-open");
  open.Status = "awaiting_user";
  open.ClientAnswerID = "answer-1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &open));
  AgentPlatformQuestionPO blankAnswer = Question("q-blank-1");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &blankAnswer));
  blankAnswer = Question("q-blank-2");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &blankAnswer)) << "empty client answer ids may repeat";

  struct Case {
    const char* name;
    void (*edit)(AgentPlatformQuestionPO*);
    const char* constraint;
  };
  // The revision case uses -1 because an unset revision, which is 0, is stored as 1 (see the first
  // test) and would not reach the check.
  const Case cases[] = {
      {"unknown status", [](AgentPlatformQuestionPO* q) { q->Status = "waiting"; },
       "chk_agent_platform_questions_status"},
      {"revision below one", [](AgentPlatformQuestionPO* q) { q->Revision = -1; },
       "chk_agent_platform_questions_revision"},
      {"second open question of the task",
       [](AgentPlatformQuestionPO* q) { q->Status = "awaiting_user"; },
       "idx_agent_platform_questions_one_active_task"},
      {"same tool call of the run",
       [](AgentPlatformQuestionPO* q) { q->ToolCallID = "tool-q-open"; },
       "idx_agent_platform_questions_asked_tool"},
      {"client answer id reused",
       [](AgentPlatformQuestionPO* q) { q->ClientAnswerID = "answer-1"; },
       "idx_agent_platform_questions_client_answer"},
      {"activity shown twice", [](AgentPlatformQuestionPO* q) { q->ActivityID = "act-q-open"; },
       "activity_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same id "q-new" serves every case, as a refused insert leaves no row behind.
    AgentPlatformQuestionPO q = Question("q-new");
    c.edit(&q);
    Status st = db_.Create(ctx_, &q);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Text().find(c.constraint), std::string::npos) << st.error().Text();
  }
  // The three rows are q-open, q-blank-1 and q-blank-2; none of the refused ones was stored.
  EXPECT_EQ(All<AgentPlatformQuestionPO>("question_id").size(), 3u);
}

// SetUp has already run each statement once on this database, so this is the second run and must
// succeed as well.
TEST_F(QuestionRecordTest, IndexStatementsRunAgain) {
  for (std::string_view statement : kAgentPlatformQuestionIndexStatements) {
    Result<int64_t> n = db_.Exec(ctx_, statement);
    ZELNOR_EXPECT_OK(n);
  }
}

}  // namespace
}  // namespace zelnor::database
