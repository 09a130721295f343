// Sealing a task's running narration before an approval pause (on PostgreSQL).

#include "zelnor/database/native/generationbatches/narration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Whole microseconds, so the value would survive a PostgreSQL timestamp unchanged.
const Time kSealAt = Time::Date(2026, 5, 6, 7, 8, 9, 123'456'000, 0);
// Months before the sealing time, so a kept value is easy to tell from an overwritten one.
const Time kSealEarlier = Time::Date(2026, 1, 2, 3, 4, 5, 0, 0);

class NarrationSealTest : public testsupport::ApprovalBatchTest {
 protected:
  // Each activity starts at revision 3, so a sealed one must show 4. The text contains <, & and >
  // to make the JSON escaping visible.
  void AddActivity(const std::string& id, const std::string& kind, const std::string& status,
                   int64_t seq, const std::string& messageID = "",
                   std::optional<Time> sealed = std::nullopt) {
    AgentPlatformActivityPO a;
    a.ActivityID = id;
    a.TaskID = "t1";
    a.RunID = "run-t1";
    a.Kind = kind;
    a.Status = status;
    a.ActivitySeq = seq;
    a.Revision = 3;
    a.SourceType = "stream";
    a.SourceID = id;
    a.MessageID = messageID;
    a.PlatformMessageID = "pm-" + id;
    a.ContentText = "text of " + id + " <&>";
    a.ContentSealedAt = sealed;
    a.DisplayPayloadJSON = orm::Json("{}");
    a.StartedAt = kSealEarlier;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
  }
  // The message starts as "streaming" with an empty JSON object, so completing it changes both.
  // The run is a parameter because the sealing looks for a message of the activity's own run.
  void AddMessage(const std::string& id, const std::string& runID) {
    AgentPlatformMessagePO m;
    m.MessageID = id;
    m.RunID = runID;
    m.ProjectID = "p1";
    m.ThreadID = "th-t1";
    m.Role = "assistant";
    m.Status = "streaming";
    m.AGUIMessageJSON = orm::Json("{}");
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &m));
  }

  // Seals inside a transaction that is rolled back, so that only the returned rows tell.
  Result<AgentPlatformNarrationSeal> Seal() {
    // Starts as a failure, so if the transaction ends before the callback runs, the test sees an
    // error and not an empty seal.
    Result<AgentPlatformNarrationSeal> out = Fail(Errorf("not run"));
    AgentPlatformTaskPO task = ReadTask("t1");
    (void)db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      out =
          CloseAgentPlatformNarrationForGenerationApproval(store_.WithTx(tx), ctx_, task, kSealAt);
      // Returning an error is what makes the transaction roll back. The seal has been copied out
      // by then, and the transaction's own status is ignored on purpose.
      return Errorf("roll back");
    });
    return out;
  }
};

// The text is inserted first but has sequence 4, and the reasoning has 2, so the expected order
// can only come from sorting. The other two rows test the filters: one has already succeeded, the
// other is a question.
TEST_F(NarrationSealTest, SealsRunningNarrationInOrderAndSavesNothing) {
  AddTask("t1");
  AddActivity("a-text", "assistant_text", "running", 4, "m1");
  AddActivity("a-reason", "reasoning", "running", 2, "", kSealEarlier);
  AddActivity("a-done", "reasoning", "succeeded", 1);
  AddActivity("a-question", "question", "running", 3);
  AddMessage("m1", "run-t1");
  const std::string before = DumpTables(testsupport::kApprovalTables);

  Result<AgentPlatformNarrationSeal> seal = Seal();
  ZELNOR_ASSERT_OK(seal);
  ASSERT_EQ(seal->Activities.size(), 2u);
  EXPECT_EQ(seal->Activities[0].ActivityID, "a-reason");
  EXPECT_EQ(seal->Activities[1].ActivityID, "a-text");
  for (const AgentPlatformActivityPO& a : seal->Activities) {
    EXPECT_EQ(a.Status, "succeeded");
    EXPECT_EQ(a.Revision, 4);
    EXPECT_EQ(a.EndedAt, kSealAt);
    EXPECT_EQ(a.UpdatedAt, kSealAt);
  }
  EXPECT_EQ(seal->Activities[0].ContentSealedAt, kSealEarlier);  // kept when already set
  EXPECT_EQ(seal->Activities[1].ContentSealedAt, kSealAt);
  ASSERT_EQ(seal->Messages.size(), 1u);
  EXPECT_EQ(seal->Messages[0].MessageID, "m1");
  EXPECT_EQ(seal->Messages[0].ContentText, "text of a-text <&>");
  EXPECT_EQ(seal->Messages[0].Status, "completed");
  EXPECT_EQ(seal->Messages[0].UpdatedAt, kSealAt);
  EXPECT_EQ(seal->Messages[0].AGUIMessageJSON.text,
            R"({"content":"text of a-text \u003c\u0026\u003e","id":"m1",)"
            R"("platformMessageId":"pm-a-text","role":"assistant"})");
  EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
}

TEST_F(NarrationSealTest, NoNarrationSealsNothing) {
  AddTask("t1");
  // A failed text has already ended, so it is passed over. No message m1 is stored, and that
  // causes no error because the activity is never selected.
  AddActivity("a-done", "assistant_text", "failed", 1, "m1");
  Result<AgentPlatformNarrationSeal> seal = Seal();
  ZELNOR_ASSERT_OK(seal);
  EXPECT_TRUE(seal->Activities.empty());
  EXPECT_TRUE(seal->Messages.empty());
}

// In each case a valid reasoning activity comes before the faulty text, so the sealing has already
// handled one row when it fails and must still return only the error.
TEST_F(NarrationSealTest, AssistantTextFaults) {
  struct Case {
    const char* name;
    const char* messageID;
    const char* messageRun;  // the run of the stored message; nullptr: no message
    const char* want;
    // Whether the error still answers to the not-found error after wrapping. It does when the
    // message read failed, but not for a blank id, where no read takes place.
    bool notFound;
  };
  const Case cases[] = {
      {"blank message id", "  ", nullptr,
       "open generation approval batch: running assistant text has no canonical message", false},
      {"message missing", "m1", nullptr,
       "open generation approval batch: canonical assistant message missing: record not found",
       true},
      {"message of another run", "m1", "run-other",
       "open generation approval batch: canonical assistant message missing: record not found",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTables();
    AddTask("t1");
    AddActivity("a-reason", "reasoning", "running", 1);
    AddActivity("a-text", "assistant_text", "running", 2, c.messageID);
    // The message id matches and only the run can differ, which shows that the run is part of the
    // lookup.
    if (c.messageRun != nullptr) AddMessage("m1", c.messageRun);
    Result<AgentPlatformNarrationSeal> seal = Seal();
    ASSERT_FALSE(seal.has_value());
    EXPECT_EQ(seal.error().Text(), c.want);
    EXPECT_EQ(seal.error().Is(orm::ErrRecordNotFound), c.notFound);
  }
}

TEST_F(NarrationSealTest, BlankTaskSendsNothing) {
  AgentPlatformTaskPO task;
  task.TaskID = " ";
  statements_.Clear();
  // Called directly and not through Seal, which reads the task and opens a transaction and so
  // would send statements of its own.
  Result<AgentPlatformNarrationSeal> seal =
      CloseAgentPlatformNarrationForGenerationApproval(store_, ctx_, task, kSealAt);
  ZELNOR_ASSERT_OK(seal);
  EXPECT_TRUE(seal->Activities.empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::database
