/*
 * Checks how a paused native-protocol session is shown to people and how its saved activity is
 * kept in step. The first half calls pure functions with fixed input: scope continuations and
 * their ids, question payloads and answers, activity ids, snapshots and steer feedback. The second
 * half runs against a database through one fixture, where a test usually prepares a request,
 * ingests the facts of a pause and then reads the view, activity, event or command rows that
 * result. Populate and Sync wrap the calls that need a transaction, while SetRun and SetTask move
 * the run or task row into the state a case needs. Several tests compare a dump of the database
 * before and after a call, or count the statements sent, to prove that nothing was written or even
 * asked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/approval_view.h"
#include "zelnor/database/native/nativeprotocol/approval_view_internal.h"
#include "zelnor/database/native/nativeprotocol/pause_activity.h"
#include "zelnor/database/native/nativeprotocol/pause_activity_internal.h"
#include "zelnor/database/native/nativeprotocol/pause_testing.h"
#include "zelnor/database/native/nativeprotocol/question_display.h"
#include "zelnor/database/native/nativeprotocol/question_display_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_attempt.h"
#include "zelnor/database/native/nativeprotocol/resume_attempt_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation_internal.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/nativeprotocol/store_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;

// ---- scope continuation: the pure half

ScopeContinuation PauseContinuation(std::vector<StaticTextReplacement> r) {
  // The source scope and revision are valid constants, so a case built with this helper can be
  // refused for its replacements alone. The revision matters again in the id test, where a target
  // revision of rev-1 is refused because it equals this one.
  return ScopeContinuation{"scope-0", "rev-1", std::move(r)};
}

// Ids must be neither blank nor padded, and a node may be replaced once. Text is treated
// differently: it must hold something besides blanks, but its padding is content and is kept.
TEST(PauseScopeContinuationTest, Normalisation) {
  struct Case {
    const char* name;
    ScopeContinuation in;
    bool ok;
  };
  std::vector<StaticTextReplacement> many;
  // Node names are distinct and each text is one byte, so the count of 33 is the only thing left
  // to refuse.
  for (int i = 0; i < 33; ++i) many.push_back({"n" + std::to_string(i), "t"});
  // The limit is on the sum of the texts, not on each one: 65535 + 1 = 65536 bytes passes, and
  // 65535 + 2 = 65537 in the next vector fails. Node ids are not counted, or the first vector
  // would already be over.
  std::vector<StaticTextReplacement> full = {{"a", std::string(65535, 'x')}, {"b", "y"}};
  std::vector<StaticTextReplacement> over = {{"a", std::string(65535, 'x')}, {"b", "yz"}};
  const std::vector<Case> cases = {
      {"valid", PauseContinuation({{"b", " keep "}, {"a", "x"}}), true},
      {"65536 bytes of text", PauseContinuation(full), true},
      {"65537 bytes of text", PauseContinuation(over), false},
      {"no replacement", PauseContinuation({}), false},
      {"33 replacements", PauseContinuation(many), false},
      {"blank text", PauseContinuation({{"a", "  "}}), false},
      {"padded node", PauseContinuation({{" a", "x"}}), false},
      {"repeated node", PauseContinuation({{"a", "x"}, {"a", "y"}}), false},
      {"padded source", ScopeContinuation{" scope-0", "rev-1", {{"a", "x"}}}, false},
      {"blank revision", ScopeContinuation{"scope-0", "", {{"a", "x"}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<ScopeContinuation>> n = NormalizeScopeContinuation(c.in);
    EXPECT_EQ(n.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(ErrorOf(n).Is(ErrInvalid));
    }
  }
  // Normalising sorts the replacements by node id, so "b" then "a" comes back as "a" then "b". The
  // id test below relies on two orders giving the same result.
  Result<std::optional<ScopeContinuation>> sorted =
      NormalizeScopeContinuation(PauseContinuation({{"b", " keep "}, {"a", "x"}}));
  ASSERT_TRUE(sorted.has_value() && sorted->has_value());
  EXPECT_EQ((*sorted)->Replacements[0].NodeID, "a");
  EXPECT_EQ((*sorted)->Replacements[1].Text, " keep ");
  // Having no continuation is a success that holds an empty optional, not an error. A caller
  // therefore has two things to check: the Result and the optional inside it.
  EXPECT_FALSE(NormalizeScopeContinuation(std::nullopt)->has_value());
}

// Both lists are reversed between the two calls, and the ids must still match. An id that depended
// on order would make the same continuation look like a new one whenever a client listed its nodes
// differently.
TEST(PauseScopeContinuationTest, TheIdIgnoresTheOrderOfReplacementsAndTargets) {
  const nativeprotocol::Scope scope = testsupport::PauseTest::Binding().Scope();
  Result<std::string> a = ScopeContinuationID(scope, "cv", "rev-2", {"n1", "n2"},
                                              PauseContinuation({{"a", "x"}, {"b", "y"}}));
  Result<std::string> b = ScopeContinuationID(scope, "cv", "rev-2", {"n2", "n1"},
                                              PauseContinuation({{"b", "y"}, {"a", "x"}}));
  ZELNOR_ASSERT_OK(a);
  ZELNOR_ASSERT_OK(b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->starts_with("native_scope_"));
  // The part after the prefix has a fixed length of 64 characters, whatever the number of targets
  // or replacements.
  EXPECT_EQ(a->size(), std::string("native_scope_").size() + 64);
  // Each entry breaks one rule and is otherwise valid. The first uses rev-1 as the target
  // revision, which is also the continuation's source revision, so a continuation must lead to a
  // different revision from the one it came from.
  for (const auto& [name, err] : std::vector<std::pair<const char*, Error>>{
           {"source revision", ErrorOf(ScopeContinuationID(scope, "cv", "rev-1", {"n1"},
                                                           PauseContinuation({{"a", "x"}})))},
           {"no continuation",
            ErrorOf(ScopeContinuationID(scope, "cv", "rev-2", {"n1"}, std::nullopt))},
           {"no target", ErrorOf(ScopeContinuationID(scope, "cv", "rev-2", {},
                                                     PauseContinuation({{"a", "x"}})))},
           {"repeated target", ErrorOf(ScopeContinuationID(scope, "cv", "rev-2", {"n1", "n1"},
                                                           PauseContinuation({{"a", "x"}})))},
           {"padded canvas", ErrorOf(ScopeContinuationID(scope, " cv", "rev-2", {"n1"},
                                                         PauseContinuation({{"a", "x"}})))}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(err.Is(ErrInvalid));
  }
}

// ---- question display

nativeprotocol::QuestionCall PauseQuestionCall(const std::string& metadata, bool unrestricted) {
  // The call id is constant because question item ids are derived from it. Two payloads built from
  // the same metadata can then be compared byte for byte.
  nativeprotocol::QuestionCall q;
  q.ID = "question_1";
  q.Metadata.bytes = metadata;
  q.Unrestricted = unrestricted;
  return q;
}

// The first question sets options and multi_select, and the second sets neither, so one payload
// covers both explicit values and the defaults that are filled in.
constexpr const char* kPauseTwoQuestions =
    R"({"type":"question","questions":[{"question":"Style?","options":[{"label":"Ink"},{"label":"Oil","description":"thick"}],"multi_select":true},{"question":"Size?"}]})";

TEST(PauseQuestionDisplayTest, IdsAreStable) {
  // The call id is trimmed before the item id is derived, so the padded and the bare form agree.
  // The question's index is part of the input too, which is why index 1 gives another id.
  const std::string item = stableNativePauseQuestionItemID(" question_1 ", 0);
  EXPECT_EQ(item, stableNativePauseQuestionItemID("question_1", 0));
  EXPECT_NE(item, stableNativePauseQuestionItemID("question_1", 1));
  EXPECT_TRUE(item.starts_with("qitem_"));
  // The prefix qitem_ has 6 characters and the rest has 36. The option id below follows the same
  // pattern with the 8 characters of qoption_.
  EXPECT_EQ(item.size(), 6u + 36u);
  const std::string option = stableNativePauseQuestionOptionID(item, 0);
  EXPECT_TRUE(option.starts_with("qoption_"));
  EXPECT_EQ(option.size(), 8u + 36u);
  Result<nativePauseQuestionPayload> a =
      buildNativePauseQuestionDisplayPayload(PauseQuestionCall(kPauseTwoQuestions, false));
  Result<nativePauseQuestionPayload> b =
      buildNativePauseQuestionDisplayPayload(PauseQuestionCall(kPauseTwoQuestions, false));
  ZELNOR_ASSERT_OK(a);
  // The whole payload is compared as JSON, so a random or time-based value in any serialised field
  // would show up here, not just one in the ids.
  EXPECT_EQ(*json::Marshal(*a), *json::Marshal(*b));
  EXPECT_EQ(a->Questions[0].QuestionItemID, item);
  // An option id is derived from its item's id and the option's index. Changing how item ids are
  // made therefore changes the option ids as well.
  EXPECT_EQ(a->Questions[0].Options[1].OptionID, stableNativePauseQuestionOptionID(item, 1));
  // A question without options is written with an empty list and an explicit false for
  // multi_select, not with the keys left out. allow_other is true although the metadata does not
  // mention it.
  EXPECT_EQ(*json::Marshal(a->Questions[1]),
            R"({"question_item_id":")" + a->Questions[1].QuestionItemID +
                R"(","question":"Size?","options":[],"multi_select":false,"allow_other":true})");
}

TEST(PauseQuestionDisplayTest, Answers) {
  Result<nativePauseQuestionPayload> payload =
      buildNativePauseQuestionDisplayPayload(PauseQuestionCall(kPauseTwoQuestions, false));
  ZELNOR_ASSERT_OK(payload);
  // The arguments name questions and options by their text, while the display answer names them by
  // id. The expected strings are built from the ids in the payload for that reason.
  const std::string style = payload->Questions[0].QuestionItemID;
  const std::string size = payload->Questions[1].QuestionItemID;
  const std::string ink = payload->Questions[0].Options[0].OptionID;
  struct Case {
    const char* name;
    bool approved;
    std::string args;
    // An empty optional means that there is no display answer at all, which differs from an answer
    // whose list is empty.
    std::optional<std::string> want;
  };
  // A value that equals an option's label becomes an option id, and the others are joined with a
  // comma and a space: "Ink", "a", "b" gives the id of Ink and the text "a, b". "Size?" has no
  // options, so "big" is text. An empty answers object counts as skipped, but keys that match no
  // question give an empty list with skipped false. Numbers, an empty list, null, a rejection and
  // arguments over 64 KiB give no answer. The last case passes that limit because its value alone
  // is 65536 bytes.
  const std::vector<Case> cases = {
      {"two questions", true, R"({"answers":{"Style?":"Ink","Size?":["big"]}})",
       R"({"answers":[{"question_item_id":")" + style + R"(","selected_option_ids":[")" + ink +
           R"("],"other_text":""},{"question_item_id":")" + size +
           R"(","selected_option_ids":[],"other_text":"big"}],"skipped":false})"},
      {"one of three matches", true, R"({"answers":{"Style?":["Ink","a","b"]}})",
       R"({"answers":[{"question_item_id":")" + style + R"(","selected_option_ids":[")" + ink +
           R"("],"other_text":"a, b"}],"skipped":false})"},
      {"keys matching nothing", true, R"({"answers":{"Other?":"x"}})",
       R"({"answers":[],"skipped":false})"},
      {"empty answers", true, R"({"answers":{}})", R"({"answers":[],"skipped":true})"},
      {"a number", true, R"({"answers":{"Style?":1}})", std::nullopt},
      {"an empty list", true, R"({"answers":{"Style?":[]}})", std::nullopt},
      {"null answers", true, R"({"answers":null})", std::nullopt},
      {"rejected", false, R"({"answers":{"Style?":"Ink"}})", std::nullopt},
      {"over 64 KiB", true, R"({"answers":{"Style?":")" + std::string(65536, 'x') + R"("}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nativeprotocol::Feedback fb;
    fb.Approval = nativeprotocol::Approval{c.approved, "", json::RawJSON{c.args}};
    // The arguments are malformed in several cases, yet the function reports no error. It returns
    // the empty optional, so the caller has one outcome to handle for unusable feedback.
    EXPECT_EQ(buildNativePauseQuestionDisplayAnswer(*payload, fb), c.want);
  }
}

TEST(PauseQuestionDisplayTest, QuestionsAcceptedUnrestrictedAreShownUnrestricted) {
  // Five questions and bare strings as options are refused for a restricted call and accepted for
  // an unrestricted one. The display must honour the flag stored with the call, or a question
  // accepted earlier could not be shown later.
  const std::string fiveWithStrings =
      R"({"type":"question","questions":[{"question":"1","options":["a","b"]},{"question":"2"},{"question":"3"},{"question":"4"},{"question":"5"}]})";
  EXPECT_TRUE(
      ErrorOf(buildNativePauseQuestionDisplayPayload(PauseQuestionCall(fiveWithStrings, false)))
          .Is(ErrInvalid));
  Result<nativePauseQuestionPayload> p =
      buildNativePauseQuestionDisplayPayload(PauseQuestionCall(fiveWithStrings, true));
  ZELNOR_ASSERT_OK(p);
  ASSERT_EQ(p->Questions.size(), 5u);
  // A bare string option becomes an option whose label is that string, so the shown payload has
  // one shape for both input forms.
  EXPECT_EQ(p->Questions[0].Options[1].Label, "b");

  NativeProtocolApprovalView view;
  NativeProtocolQuestionView q;
  q.ToolCallID = "q1";
  q.Call = PauseQuestionCall(fiveWithStrings, true);
  view.Questions.push_back(q);
  // The copy is taken before anything is formatted, so the current view and its history entry both
  // start with a raw call and no payload. Formatting has to fill the two of them.
  NativeProtocolApprovalView earlier = view;
  view.History.push_back(earlier);
  ZELNOR_ASSERT_OK(FormatNativeProtocolApprovalViewQuestions(&view));
  EXPECT_FALSE(view.Questions[0].Payload.empty());
  // The raw call is dropped once its payload exists. This is what a second pass sees: a payload
  // without a call, which it must leave as it is.
  EXPECT_FALSE(view.Questions[0].Call.has_value());
  EXPECT_EQ(view.History[0].Questions[0].Payload, view.Questions[0].Payload);
  const json::RawJSON formatted = view.Questions[0].Payload;
  ZELNOR_ASSERT_OK(FormatNativeProtocolApprovalViewQuestions(&view));  // formatted once only
  EXPECT_EQ(view.Questions[0].Payload, formatted);
  // A null view is accepted and counts as success.
  ZELNOR_EXPECT_OK(FormatNativeProtocolApprovalViewQuestions(nullptr));
}

// ---- views, activity ids and snapshots

TEST(PauseActivityIDTest, StableAndTrimmed) {
  // The id is derived from the task and session ids alone, so the same pause leads back to the
  // same activity row without a lookup table.
  const std::string id = NativeProtocolPauseActivityID("task-1", "ap-session-1");
  EXPECT_TRUE(id.starts_with("activity_"));
  EXPECT_EQ(id.size(), 9u + 36u);
  // Both ids are trimmed first, and a trailing newline counts as blank space just like the spaces.
  EXPECT_EQ(id, NativeProtocolPauseActivityID(" task-1 ", "ap-session-1\n"));
  EXPECT_NE(id, NativeProtocolPauseActivityID("task-1", "ap-session-2"));
}

TEST(PauseActivitySnapshotTest, SealAndSnapshot) {
  // Sealing overwrites an existing read_only value and writes the keys in sorted order, so "b"
  // before "a" in the input comes out the other way round.
  EXPECT_EQ(SealNativePauseDisplayPayloadReadOnly(R"({"b":1,"a":2,"read_only":false})"),
            R"({"a":2,"b":1,"read_only":true})");
  // Input that is not a JSON object has no place for the flag. Empty text, an array and broken
  // JSON are handed back unchanged, and no error is reported.
  EXPECT_EQ(SealNativePauseDisplayPayloadReadOnly(""), "");
  EXPECT_EQ(SealNativePauseDisplayPayloadReadOnly("[1]"), "[1]");
  EXPECT_EQ(SealNativePauseDisplayPayloadReadOnly("{"), "{");

  AgentPlatformActivityPO a;
  a.ActivityID = "act-1";
  a.TaskID = "task-1";
  a.ActivitySeq = 3;
  a.Kind = "native_pause";
  a.Status = "running";
  a.Revision = 2;
  // The payload is stored with spaces and with "paused" first. The snapshot has it without spaces
  // and with "approvals" first, which shows that the detail is re-rendered canonically and not
  // copied.
  a.DisplayPayloadJSON = orm::Json(R"({"paused": true, "approvals": []})");
  // 1800000000 seconds after the epoch is 2027-01-15 08:00:00 UTC, and 500000000 nanoseconds add
  // the half second seen as ".5Z" below.
  a.StartedAt = Time::FromUnix(1800000000, 500000000);
  Result<std::string> s = marshalCanonicalActivitySnapshot(a);
  ZELNOR_ASSERT_OK(s);
  // The exact text is pinned. Fields that were not set, such as the run id and the end time, are
  // left out of the content and not written as null or an empty string.
  EXPECT_EQ(
      *s,
      R"({"type":"ACTIVITY_SNAPSHOT","messageId":"act-1","activityType":"zelnor.workflow_agent_task_activity.v1","replace":true,"content":{"schema_version":1,"task_id":"task-1","activity_id":"act-1","activity_seq":3,"kind":"native_pause","status":"running","revision":2,"started_at":"2027-01-15T08:00:00.5Z","detail":{"approvals":[],"paused":true}}})");
  // For this kind the detail is built from the presentation and the segment id. The display
  // payload set above is still in the row but must not appear, which the search string proves by
  // closing the detail right after segment_id.
  a.Kind = "reasoning";
  a.Presentation = "status_only";
  a.SegmentID = "segment-1";
  a.RunID = "run-1";
  a.EndedAt = a.StartedAt;
  s = marshalCanonicalActivitySnapshot(a);
  ZELNOR_ASSERT_OK(s);
  EXPECT_NE(s->find(R"("run_id":"run-1")"), std::string::npos);
  EXPECT_NE(
      s->find(
          R"("ended_at":"2027-01-15T08:00:00.5Z","detail":{"presentation":"status_only","segment_id":"segment-1"}})"),
      std::string::npos)
      << *s;
  // The presentation and the segment id are still set from the step before. With a tool they do
  // not enter the detail, and an empty payload becomes an empty object.
  a.Kind = "tool";
  a.DisplayPayloadJSON = orm::Json("");
  s = marshalCanonicalActivitySnapshot(a);
  ZELNOR_ASSERT_OK(s);
  EXPECT_NE(s->find(R"("detail":{}})"), std::string::npos);
}

TEST(PauseSteerFeedbackTest, SteerSupersededQuestions) {
  struct Case {
    const char* name;
    bool approved;
    std::string args;
    bool want;
  };
  // Two conditions must hold together: the feedback is approved and its arguments are the steer
  // answer. The same arguments in a rejection do not count, and missing or broken arguments give
  // false and not an error.
  const std::vector<Case> cases = {
      {"steer answer", true, std::string(kSteerSupersededQuestionAnswer), true},
      {"other answer", true, R"({"answers":{"Style?":"Ink"}})", false},
      {"empty answers", true, R"({"answers":{}})", false},
      {"rejected", false, std::string(kSteerSupersededQuestionAnswer), false},
      {"no arguments", true, "", false},
      {"not JSON", true, "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nativeprotocol::Feedback fb;
    fb.Approval = nativeprotocol::Approval{c.approved, "", json::RawJSON{c.args}};
    EXPECT_EQ(isSteerSupersededQuestionFeedback(&fb), c.want);
  }
  EXPECT_FALSE(isSteerSupersededQuestionFeedback(nullptr));
  // The lengths pin the two texts. An accidental edit that adds or drops a character fails here,
  // even though the cases above use the constant itself and would still pass.
  EXPECT_EQ(kSteerSupersededQuestionAnswer.size(), 245u);
  EXPECT_EQ(kSteerSupersededReason.size(), 229u);
}

// ---- against the database

class PauseViewsTest : public testsupport::PauseTest {
 protected:
  // Reads the view in a transaction of its own. A failure is recorded but does not stop the test,
  // and the caller then gets the view as far as it was filled, so a test that expects a refusal
  // has to call the function directly.
  NativeProtocolApprovalView Populate(const std::string& session = "ap-session-1",
                                      bool allowUnpaused = false) {
    NativeProtocolApprovalView view;
    view.APSessionID = session;
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      return populateNativeProtocolPauseView(ctx_, tx, Binding(), view, allowUnpaused, {});
    });
    ZELNOR_EXPECT_OK(st);
    return view;
  }
  // Runs the sync in its own transaction and carries the view out through a captured variable. An
  // error inside the callback fails the transaction and is handed back, while a session with
  // nothing to show gives a success with an empty optional.
  Result<std::optional<NativeProtocolApprovalView>> Sync(
      const std::string& session = "ap-session-1") {
    std::optional<NativeProtocolApprovalView> out;
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Result<std::optional<NativeProtocolApprovalView>> v =
          syncNativeProtocolPauseActivity(ctx_, tx, Binding(), {"ap-conversation-1", session});
      if (!v) return Fail(v.error());
      out = *v;
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }
  // Writes the columns directly to the row, past the code that normally changes a task, so a test
  // can set up a state such as a failed or canceling task in one step.
  void SetTask(const orm::ColumnMap& set) {
    ZELNOR_ASSERT_OK(
        db_.Model<AgentPlatformTaskPO>().Where("task_id = ?", "task-1").UpdateColumns(ctx_, set));
  }
  void SetRun(const orm::ColumnMap& set) {
    ZELNOR_ASSERT_OK(
        db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").UpdateColumns(ctx_, set));
  }
  void AddSteer() {
    AgentPlatformQueuedRunPO q;
    q.QueueID = "qrun_1";
    q.ProjectID = "p1";
    q.ThreadID = "th-task-1";
    q.StartedTaskID = "task-1";
    q.Status = "steered";
    // The text after the colon names the session that the steer is waiting for, the default
    // session of these tests. An empty error code afterwards means that the steer has been taken
    // up.
    q.ErrorCode = "unconsumed:ap-session-1";
    q.PayloadJSON = orm::Json("{}");
    Status st = db_.Create(ctx_, &q);
    ZELNOR_ASSERT_OK(st);
  }
  // n accepted resumes of earlier sessions ap-old-<i>, each paused on a question, created one
  // second apart.
  void SeedAcceptedResumes(int n) {
    nativeprotocol::Store store = nativeprotocol::NewStore(db_);
    for (int i = 0; i < n; ++i) {
      const nativeprotocol::Session s{"ap-conversation-1", "ap-old-" + std::to_string(i)};
      const nativeprotocol::PendingCall call{"q1", "approval"};
      ZELNOR_ASSERT_OK(store.ConfirmPause(ctx_, Binding().Scope(), s, {call}));
      Result<nativeprotocol::QuestionCall> q =
          nativeprotocol::newQuestionCall(s, call, kStyleQuestion);
      ZELNOR_ASSERT_OK(q);
      nativeprotocol::CallBinding b;
      b.Call = call;
      b.Question = *q;
      ZELNOR_ASSERT_OK(store.RegisterQuestionCall(ctx_, Binding().Scope(), s, b));
      NativeProtocolResumePayload payload;
      payload.Binding = Binding();
      payload.Request.Resume.ConversationID = s.ConversationID;
      payload.Request.Resume.ResumeFrom = s.ParentSessionID;
      // Adding 100 keeps the number at three digits, so the keys sort as text in the same order as
      // the sessions. With plain numbers, "10" would come before "2".
      payload.Request.IdempotencyKey = "native-pause-old-" + std::to_string(100 + i);
      payload.Delivery.PostCount = 1;
      payload.Delivery.FirstPostAt = clock_.Now();
      // The receipt is what makes the resume an accepted one. Its child session id reappears in
      // the history view as the accepted session, for example child-20 for ap-old-20.
      payload.Delivery.Receipt =
          nativeprotocol::APAcceptance{s.ConversationID, "child-" + std::to_string(i), "stream"};
      AgentPlatformTaskCommandPO cmd;
      cmd.CommandID = payload.Request.IdempotencyKey;
      cmd.TaskID = "task-1";
      cmd.CommandType = std::string(nativeprotocol::kResumeCommandType);
      cmd.IdempotencyKey = cmd.CommandID;
      cmd.PayloadJSON = orm::Json(*EncodeNativeProtocolResumePayload(payload));
      cmd.Status = "succeeded";
      // The times rise with i, so ap-old-0 is the oldest command. The tests on history order and
      // on which pauses are cut off depend on this spacing.
      cmd.CreatedAt = clock_.Now().Add(std::chrono::seconds(i));
      cmd.UpdatedAt = cmd.CreatedAt;
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &cmd));
    }
  }
  void UseStartContract() {
    // The contract is copied field by field from the fixture's binding and saved in the run's
    // context. The tests that go through an invocation call this first, so that the stored
    // contract agrees with the route they pass.
    const nativeprotocol::NativeProtocolBinding b = Binding();
    nativeprotocol::NativeProtocolStartContract c{b.Protocol,   b.BackendLane, b.APBaseURL,
                                                  b.APTenantID, b.APPresetID,  b.AllowedTools};
    Result<std::string> context =
        nativeprotocol::CanonicalJSON(R"({"native_protocol_start":)" + *json::Marshal(c) + "}");
    ZELNOR_ASSERT_OK(context);
    SetRun({{"continuation_context_json", orm::Json(*context)}});
  }
  static NativeProtocolInvocation PauseInvocation() { return testsupport::NativeTaskInvocation(); }
  std::string SteerMarker() {
    AgentPlatformQueuedRunPO q;
    ZELNOR_EXPECT_OK(
        db_.Model<AgentPlatformQueuedRunPO>().Where("queue_id = ?", "qrun_1").First(ctx_, &q));
    return q.ErrorCode;
  }
};

// a1 and a2 point to the same request with two members, a3 is an approval with no request, and x1
// is a plain call bound to the request but without a result. This gives 2 decisions, 1 binding and
// 1 result. Counting members per call would give 4 decisions.
TEST_F(PauseViewsTest, CountersCountASharedUndecidedMemberOnce) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 2);
  NativeProtocolFacts f = Facts(Snapshot(
      {ApprovalCall("a1", p.Request.ID), ApprovalCall("a2", p.Request.ID),
       R"({"tool_call_id":"a3","tool_name":"workflow_prepare_generation_batch","type":"approval"})",
       R"({"tool_call_id":"x1","tool_name":"workflow_execute_generation_batch","type":"call"})"}));
  // The snapshot entry for x1 names no request, so the binding is supplied separately. Without it
  // the call would have nothing to tie it to the prepared request.
  nativeprotocol::CallBinding x1;
  x1.Call = {"x1", "call"};
  x1.RequestID = p.Request.ID;
  f.Calls = {x1};
  Result<NativeProtocolAdvance> adv = Ingest(f);
  ZELNOR_ASSERT_OK(adv);
  EXPECT_EQ(adv->PendingDecisions, 2);
  EXPECT_EQ(adv->PendingBindings, 1);
  EXPECT_EQ(adv->PendingResults, 1);
  Decide(p, false, 1);  // one member decided
  NativeProtocolApprovalView view = Populate();
  EXPECT_TRUE(view.Paused);
  EXPECT_EQ(view.Protocol, "native-members-v1");
  // a1 and a2 are listed. The unbound a3 has no request whose members could be shown, so it
  // appears in the pending bindings count alone.
  ASSERT_EQ(view.Approvals.size(), 2u);
  EXPECT_EQ(view.PendingDecisions, 1);
  EXPECT_EQ(view.PendingBindings, 1);
  EXPECT_EQ(view.PendingResults, 1);
  ASSERT_EQ(view.Approvals[0].Members.size(), 2u);
  EXPECT_EQ(view.Approvals[0].Members[0].NodeLabel, "Node 0");
  EXPECT_EQ(view.Approvals[0].Members[0].Approved, std::optional<bool>(false));
  // An undecided member has no value, which is distinct from the false of a rejected one. The JSON
  // below keeps the difference by writing null.
  EXPECT_EQ(view.Approvals[0].Members[1].Approved, std::nullopt);
  Result<std::string> text = json::Marshal(view);
  ZELNOR_ASSERT_OK(text);
  EXPECT_TRUE(text->starts_with(
      R"({"paused":true,"protocol":"native-members-v1","ap_session_id":"ap-session-1","approvals":[{"tool_call_id":"a1","request_id":")"))
      << *text;
  EXPECT_NE(text->find(R"("approved":null})"), std::string::npos);
  // No projector was passed, so the spec key has to be absent altogether and not merely null.
  EXPECT_EQ(text->find("spec"), std::string::npos);

  // Only the first projector counts.
  NativeProtocolApprovalView projected;
  projected.APSessionID = "ap-session-1";
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    return populateNativeProtocolPauseView(
        ctx_, tx, Binding(), projected, false,
        {[](const nativeprotocol::PreparedMember& m, const nativeprotocol::MemberRef&) {
           NativeProtocolApprovalSpecView s;
           s.SchemaVersion = 1;
           s.ModelID = m.NodeID;
           return std::optional<NativeProtocolApprovalSpecView>(s);
         },
         [](const nativeprotocol::PreparedMember&, const nativeprotocol::MemberRef&) {
           ADD_FAILURE() << "second projector called";
           return std::optional<NativeProtocolApprovalSpecView>();
         }});
  }));
  // The model id was filled from the member's node id, so this also shows that the projector was
  // given the right member.
  ASSERT_TRUE(projected.Approvals[0].Members[0].Spec.has_value());
  EXPECT_EQ(projected.Approvals[0].Members[0].Spec->ModelID, "node-0");
}

TEST_F(PauseViewsTest, AnUnpausedSessionIsRefusedOrShownUnpaused) {
  // Populate would record the expected error as a test failure, so the refusal is checked with a
  // direct call.
  NativeProtocolApprovalView view;
  view.APSessionID = "ap-session-1";
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    return populateNativeProtocolPauseView(ctx_, tx, Binding(), view, false, {});
  });
  EXPECT_TRUE(ErrorOf(st).Is(ErrNativeProtocolSessionNotPaused));
  NativeProtocolApprovalView open = Populate("ap-session-1", true);
  EXPECT_FALSE(open.Paused);
  EXPECT_EQ(open.Protocol, "native-members-v1");
  EXPECT_TRUE(open.Approvals.empty());
  // Empty approvals are written as a list and the counters as zero, while questions and history
  // are left out when there are none.
  EXPECT_EQ(
      *json::Marshal(open),
      R"({"paused":false,"protocol":"native-members-v1","ap_session_id":"ap-session-1","approvals":[],"pending_bindings":0,"pending_results":0,"pending_decisions":0,"read_only":false})");
}

TEST_F(PauseViewsTest, ReadAndDiscoverThroughTheInvocation) {
  const nativeprotocol::NativeProtocolBinding b = Binding();
  UseStartContract();
  const NativeProtocolInvocation inv = PauseInvocation();
  // In the same unpaused state, Read refuses and Discover succeeds with a view that is not paused.
  // Callers that cannot know whether there is a pause need the second one.
  EXPECT_TRUE(ErrorOf(ReadNativeProtocolApprovalView(store_, ctx_, b.Route(), inv))
                  .Is(ErrNativeProtocolSessionNotPaused));
  Result<NativeProtocolApprovalView> discovered =
      DiscoverNativeProtocolApprovalView(store_, ctx_, b.Route(), inv);
  ZELNOR_ASSERT_OK(discovered);
  EXPECT_FALSE(discovered->Paused);
  EXPECT_FALSE(discovered->ReadOnly);

  ZELNOR_ASSERT_OK(Ingest(Facts(Snapshot({QuestionCall("q1", kStyleQuestion)}))));
  Result<NativeProtocolApprovalView> read =
      ReadNativeProtocolApprovalView(store_, ctx_, b.Route(), inv);
  ZELNOR_ASSERT_OK(read);
  EXPECT_TRUE(read->Paused);
  ASSERT_EQ(read->Questions.size(), 1u);
  EXPECT_TRUE(read->Questions[0].Payload.empty());  // the host formats it
  ZELNOR_ASSERT_OK(FormatNativeProtocolApprovalViewQuestions(&*read));
  EXPECT_FALSE(read->Questions[0].Payload.empty());
  // Only the task row changes here, and the pause itself is left as it was. The view turns
  // read-only because a task that has finished can no longer be answered.
  SetTask({{"status", std::string("failed")}, {"finished_at", clock_.Now()}});
  discovered = DiscoverNativeProtocolApprovalView(store_, ctx_, b.Route(), inv);
  ZELNOR_ASSERT_OK(discovered);
  EXPECT_TRUE(discovered->ReadOnly);
  EXPECT_FALSE(discovered->HistoryTruncated);
}

TEST_F(PauseViewsTest, DiscoverShowsTheNewestTwentyEarlierPauses) {
  UseStartContract();
  // One more than the twenty that are shown, so exactly the oldest must fall out: ap-old-20 down
  // to ap-old-1 remain and ap-old-0 is cut, which sets HistoryTruncated.
  SeedAcceptedResumes(21);
  Result<NativeProtocolApprovalView> v =
      DiscoverNativeProtocolApprovalView(store_, ctx_, Binding().Route(), PauseInvocation());
  ZELNOR_ASSERT_OK(v);
  EXPECT_TRUE(v->HistoryTruncated);
  ASSERT_EQ(v->History.size(), 20u);
  EXPECT_EQ(v->History[0].APSessionID, "ap-old-20");  // newest first
  EXPECT_EQ(v->History.back().APSessionID, "ap-old-1");
  EXPECT_TRUE(v->History[0].ReadOnly);
  ASSERT_TRUE(v->History[0].ResumeDelivery.has_value());
  EXPECT_EQ(v->History[0].ResumeDelivery->AcceptedAPSessionID, "child-20");
  ASSERT_EQ(v->History[0].Questions.size(), 1u);
  // One call on the outer view also formats the questions in its history.
  ZELNOR_ASSERT_OK(FormatNativeProtocolApprovalViewQuestions(&*v));
  EXPECT_FALSE(v->History[0].Questions[0].Payload.empty());
  // The current session belongs to the view itself and must not be repeated among its earlier
  // pauses.
  for (const NativeProtocolApprovalView& h : v->History) EXPECT_NE(h.APSessionID, "ap-session-1");
}

TEST_F(PauseViewsTest, TheDefaultProjectorFillsThePauseActivitysSpecs) {
  SetDefaultNativeProtocolApprovalSpecProjector(
      [](const nativeprotocol::PreparedMember& m, const nativeprotocol::MemberRef&) {
        NativeProtocolApprovalSpecView spec;
        spec.SchemaVersion = 1;
        spec.MediaType = "image";
        spec.ModelID = "model-" + m.NodeID;
        return std::optional<NativeProtocolApprovalSpecView>(spec);
      });
  EXPECT_TRUE(static_cast<bool>(getDefaultNativeProtocolApprovalSpecProjector()));
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  Result<NativeProtocolAdvance> adv = Ingest(Facts(Snapshot({ApprovalCall("a1", p.Request.ID)})));
  // The default projector is shared by the whole process. It is cleared before the first assertion
  // that can end the test early, because otherwise a failure here would leave it in place for the
  // tests that follow.
  SetDefaultNativeProtocolApprovalSpecProjector({});
  ZELNOR_ASSERT_OK(adv);
  std::vector<AgentPlatformActivityPO> acts = Activities();
  ASSERT_EQ(acts.size(), 1u);
  // The spec reaches the stored activity through Ingest alone, without a projector being passed by
  // the test.
  EXPECT_NE(acts[0].DisplayPayloadJSON.text.find("model-node-0"), std::string::npos)
      << acts[0].DisplayPayloadJSON.text;
  EXPECT_FALSE(static_cast<bool>(getDefaultNativeProtocolApprovalSpecProjector()));
}

TEST_F(PauseViewsTest, SyncTargets) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  // Decided before the pause is seen: no activity is created.
  Decide(p, true);
  ZELNOR_ASSERT_OK(Ingest(Facts(Snapshot({ApprovalCall("a1", p.Request.ID)}))));
  EXPECT_TRUE(Activities().empty());
  // Only a pending result: no activity either.
  SetRun({{"platform_session_id", std::string("ap-session-2")}});
  // The snapshot and the facts name the session separately, so both are set to ap-session-2 here.
  // The run row was moved to the same session just before.
  NativeProtocolFacts plain = Facts(Snapshot({PlainCall("c1")}, "ap-session-2"));
  BindPlain(plain, "c1", p.Request.ID);
  plain.Session.ParentSessionID = "ap-session-2";
  ZELNOR_ASSERT_OK(Ingest(plain));
  EXPECT_TRUE(Activities().empty());

  struct Case {
    const char* name;
    orm::ColumnMap task;
    const char* status;
    bool readOnly;
  };
  // The cases run in order on one activity, and each starts from the task the last one left. The
  // third sets the status back to running, so that the cancel request alone, and not the earlier
  // failure, accounts for the canceled activity.
  const std::vector<Case> cases = {
      {"pending", {}, "running", false},
      {"failed task", {{"status", std::string("failed")}}, "failed", true},
      {"cancel requested",
       {{"status", std::string("running")}, {"cancel_request_id", std::string("c-1")}},
       "canceled",
       true},
  };
  SetRun({{"platform_session_id", std::string("ap-session-3")}});
  nativeprotocol::PreparedRequest q = Prepare("op-3", 1);
  NativeProtocolFacts third = Facts(Snapshot({ApprovalCall("a1", q.Request.ID)}, "ap-session-3"));
  third.Session.ParentSessionID = "ap-session-3";
  ZELNOR_ASSERT_OK(Ingest(third));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.task.empty()) SetTask(c.task);
    Result<std::optional<NativeProtocolApprovalView>> v = Sync("ap-session-3");
    ZELNOR_ASSERT_OK(v);
    ASSERT_TRUE(v->has_value());
    EXPECT_EQ((*v)->ReadOnly, c.readOnly);
    std::vector<AgentPlatformActivityPO> acts = Activities();
    // There is still one activity after each change of the task: the sync updates the row it finds
    // and does not add another.
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].Status, c.status);
    // The end time is set exactly when the activity has left the running state.
    EXPECT_EQ(acts[0].EndedAt.has_value(), std::string(c.status) != "running");
  }
  // Synced again unchanged, nothing is written (jsonb re-renders the payload: compared by value).
  const std::string before = Dump();
  ZELNOR_ASSERT_OK(Sync("ap-session-3"));
  EXPECT_EQ(Dump(), before);
  // Blank ids and a session without a pause: no view, nothing sent for blanks.
  for (const char* blank : {"", "  "}) {
    statements_.Clear();
    Result<std::optional<NativeProtocolApprovalView>> none;
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      // Cleared again inside the transaction, so that the count below covers the sync call and not
      // the statement that opened the transaction.
      statements_.Clear();
      none = syncNativeProtocolPauseActivity(ctx_, tx, Binding(), {"ap-conversation-1", blank});
      EXPECT_EQ(statements_.Sent(), 0u);
      return Ok();
    });
    ZELNOR_ASSERT_OK(st);
    ZELNOR_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
  }
  Result<std::optional<NativeProtocolApprovalView>> unpaused = Sync("ap-session-9");
  ZELNOR_ASSERT_OK(unpaused);
  EXPECT_FALSE(unpaused->has_value());
}

TEST_F(PauseViewsTest, ANewSessionsPauseSupersedesTheOldOne) {
  ZELNOR_ASSERT_OK(Ingest(Facts(Snapshot({QuestionCall("q1", kStyleQuestion)}))));
  SetRun({{"platform_session_id", std::string("ap-session-2")}});
  // The call id q1 is used again on purpose. The two pauses differ in their session, and that must
  // be enough to give them separate activities.
  NativeProtocolFacts next = Facts(Snapshot({QuestionCall("q1", kStyleQuestion)}, "ap-session-2"));
  next.Session.ParentSessionID = "ap-session-2";
  ZELNOR_ASSERT_OK(Ingest(next));
  std::vector<AgentPlatformActivityPO> acts = Activities();
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].Status, "canceled");
  EXPECT_EQ(acts[0].Revision, 2);
  // The space after the colon comes from jsonb, which renders its text that way when the row is
  // read back.
  EXPECT_NE(acts[0].DisplayPayloadJSON.text.find(R"("read_only": true)"), std::string::npos);
  EXPECT_EQ(acts[1].Status, "running");
  std::vector<AgentPlatformActivityEventPO> events = Events("task-1");
  // Two pauses give three events, because closing the first activity is an event too. It carries
  // revision 2 of the old activity and comes before revision 1 of the new one, so a reader of the
  // events sees the old pause end before the next begins.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].SourceEventID,
            "native_protocol_pause_superseded:" + acts[0].ActivityID + ":rev:2");
  EXPECT_EQ(events[2].SourceEventID, "native_protocol_pause:" + acts[1].ActivityID + ":rev:1");
}

// The steer is queued before the pause is ingested, and Ingest itself then settles both open
// calls: the approval is rejected with the steer reason, and the question gets the steer answer.
// Nothing is left to decide, so a resume command follows at once and no activity is created.
TEST_F(PauseViewsTest, SteerSupersedesBoundApprovalsAndOpenQuestions) {
  AddSteer();
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  Result<NativeProtocolAdvance> adv = Ingest(
      Facts(Snapshot({ApprovalCall("a1", p.Request.ID), QuestionCall("q1", kStyleQuestion)})));
  ZELNOR_ASSERT_OK(adv);
  nativeprotocol::Store store = nativeprotocol::NewStore(db_);
  Result<nativeprotocol::Feedback> a1 =
      store.ReadBoundFeedback(ctx_, Binding().Scope(), Paused(), {"a1", "approval"});
  ASSERT_TRUE(a1.has_value()) << a1.error().Text();
  ASSERT_TRUE(a1->Approval.has_value());
  EXPECT_FALSE(a1->Approval->Approved);
  EXPECT_EQ(a1->Approval->Reason, kSteerSupersededReason);
  Result<nativeprotocol::Feedback> q1 =
      store.ReadBoundFeedback(ctx_, Binding().Scope(), Paused(), {"q1", "approval"});
  ZELNOR_ASSERT_OK(q1);
  EXPECT_TRUE(isSteerSupersededQuestionFeedback(&*q1));
  // The marker is cleared once every open call has been settled, so the same steer is not applied
  // to a later pause.
  EXPECT_EQ(SteerMarker(), "");
  EXPECT_TRUE(adv->CommandID.starts_with("native-pause-"));  // nothing left to wait on
  EXPECT_EQ(adv->PendingDecisions, 0);
  EXPECT_TRUE(Activities().empty());
  NativeProtocolApprovalView view = Populate("ap-session-1", true);
  EXPECT_FALSE(view.Paused);  // only superseded calls: Discover shows it unpaused
}

// a2 names no prepared request, so there is nothing on which a decision could be recorded. a1 is
// superseded all the same, but the marker stays because the steer has not been carried through for
// the whole pause.
TEST_F(PauseViewsTest, SteerWithAnUnboundApprovalKeepsTheMarker) {
  AddSteer();
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  ZELNOR_ASSERT_OK(Ingest(Facts(Snapshot(
      {ApprovalCall("a1", p.Request.ID),
       R"({"tool_call_id":"a2","tool_name":"workflow_prepare_generation_batch","type":"approval"})"}))));
  EXPECT_EQ(SteerMarker(), "unconsumed:ap-session-1");
  Result<nativeprotocol::Feedback> a1 = nativeprotocol::NewStore(db_).ReadBoundFeedback(
      ctx_, Binding().Scope(), Paused(), {"a1", "approval"});
  ZELNOR_ASSERT_OK(a1);
  EXPECT_EQ(a1->Approval->Reason, kSteerSupersededReason);
}

TEST_F(PauseViewsTest, SteerStepWithoutTheQueueTableOrWithAFailedCount) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  // A database without the queue table must still be able to record a pause. The ingest below has
  // to succeed, and the pause row has to be there.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE agent_platform_queued_runs"));
  ZELNOR_ASSERT_OK(Ingest(Facts(Snapshot({ApprovalCall("a1", p.Request.ID)}))));
  EXPECT_EQ(Rows("agent_native_core_pauses"), 1);

  const std::vector<nativeprotocol::PendingCall> calls = {{"a1", "approval"}};
  struct Case {
    const char* name;
    Error injected;
    bool returned;
  };
  // The two errors differ only in their text. A message saying that a relation does not exist is
  // taken as having no queue and is swallowed, while another failure is passed on to the caller.
  for (const Case& c : {Case{"missing table", Errorf("relation \"x\" does not exist"), false},
                        Case{"other failure", Errorf("injected"), true}}) {
    SCOPED_TRACE(c.name);
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      statements_.FailAt(2, c.injected);  // the savepoint, then the count
      Status steer = autoSupersedeStaleNativePauseForSteer(ctx_, tx, nativeprotocol::NewStore(tx),
                                                           Binding(), Paused(), calls);
      EXPECT_EQ(!steer.ok(), c.returned);
      // The transaction is still usable.
      Result<int64_t> n = tx.Exec(ctx_, "SELECT 1");
      ZELNOR_EXPECT_OK(n);
      return Ok();
    });
    ZELNOR_EXPECT_OK(st);
  }
}

TEST_F(PauseViewsTest, TheResumePayloadIsComparedByValue) {
  // 1e3 and -0 come back from jsonb as 1000 and 0: the same answer again is a replay.
  nativeprotocol::PreparedRequest p = Prepare("op-0", 1);
  NativeProtocolFacts f = Facts(testsupport::PausedSnapshotFixture());
  BindPlain(f, "c1", p.Request.ID);
  f.Feedback = {PlainResult("c1", p.Request.ID, R"({"big":1e3,"zero":-0})")};
  Result<NativeProtocolAdvance> first = Ingest(f);
  ZELNOR_ASSERT_OK(first);
  const std::string before = Dump();
  // The same facts are sent again. If the payloads were compared as text, "1e3" against the stored
  // "1000" would look like a different answer and turn a harmless repeat into a conflict.
  Result<NativeProtocolAdvance> second = Ingest(f);
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ(second->CommandID, first->CommandID);
  EXPECT_EQ(Dump(), before);
  // A stored command with another answer is a conflict.
  Result<int64_t> n =
      db_.Exec(ctx_,
               "UPDATE agent_platform_task_commands SET payload_json = jsonb_set(payload_json, "
               "'{request,tool_results,0,content,big}', '7') WHERE command_id = ?",
               first->CommandID);
  ZELNOR_ASSERT_OK(n);
  // The stored number is now 7 where the facts say 1e3. The command id is unchanged, so the stored
  // command is found again and the difference in value is what raises the conflict.
  EXPECT_TRUE(ErrorOf(Ingest(f)).Is(ErrConflict));
}

TEST_F(PauseViewsTest, ScopeConfirmation) {
  ScopeContinuation cont = PauseContinuation({{"n1", "static"}});
  Result<std::string> scopeID = ScopeContinuationID(Binding().Scope(), "cv", "rev-2", {"n1"}, cont);
  ZELNOR_ASSERT_OK(scopeID);
  // The options repeat the values from which the scope id was derived. Changing the canvas,
  // revision, targets or continuation in one place and not the other makes the two disagree.
  const std::string options =
      R"({"canvas_id":"cv","graph_revision":"rev-2","target_node_ids":["n1"],"target_scope_id":")" +
      *scopeID + R"(","scope_continuation":)" + *json::Marshal(cont) + "}";
  // The operation id is the scope id itself. That link is checked below: the same options under
  // "op-other" are a conflict.
  nativeprotocol::PreparedRequest p = Prepare(*scopeID, 2, options);
  EXPECT_TRUE(
      ErrorOf(RequireNativeProtocolScopeConfirmation(store_, ctx_, Binding(), *scopeID, options))
          .Is(nativeprotocol::ErrDecisionsIncomplete));
  EXPECT_TRUE(
      ErrorOf(RequireNativeProtocolScopeConfirmation(store_, ctx_, Binding(), "op-other", options))
          .Is(ErrConflict));
  // Options without a scope continuation need no confirmation, so an operation that was never
  // prepared passes.
  ZELNOR_EXPECT_OK(RequireNativeProtocolScopeConfirmation(store_, ctx_, Binding(), "op-plain",
                                                          R"({"purpose":"x"})"));
  const std::string wrongScope =
      R"({"canvas_id":"cv","graph_revision":"rev-2","target_node_ids":["n1"],"target_scope_id":"s-x","scope_continuation":)" +
      *json::Marshal(cont) + "}";
  EXPECT_TRUE(
      ErrorOf(RequireNativeProtocolScopeConfirmation(store_, ctx_, Binding(), *scopeID, wrongScope))
          .Is(ErrConflict));
  // Saves a decision on the first of the two members. One approved member is enough to write the
  // confirmation, and the second is never mentioned.
  auto save = [&](bool approved) {
    return db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      return saveNativeScopeConfirmation(ctx_, tx, Binding(), p.Request.ID, *scopeID,
                                         {{p.Refs[0], approved}});
    });
  };
  // A rejection succeeds but writes no command, so it cannot be taken for a confirmation later.
  ZELNOR_ASSERT_OK(save(false));
  EXPECT_TRUE(Commands(std::string(kScopeConfirmationCommandType)).empty());
  ZELNOR_ASSERT_OK(save(true));
  // Repeating the approval is harmless. The command id is made from the scope id, so the second
  // save meets the row of the first and one row remains.
  ZELNOR_ASSERT_OK(save(true));
  std::vector<AgentPlatformTaskCommandPO> rows =
      Commands(std::string(kScopeConfirmationCommandType));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].CommandID, "scope_confirm:" + *scopeID);
  EXPECT_EQ(rows[0].Status, "succeeded");
  // The same call failed with incomplete decisions before the confirmation row was saved.
  ZELNOR_EXPECT_OK(
      RequireNativeProtocolScopeConfirmation(store_, ctx_, Binding(), *scopeID, options));
  // The view names the continued scope.
  ZELNOR_ASSERT_OK(Ingest(Facts(Snapshot({ApprovalCall("a1", p.Request.ID)}))));
  NativeProtocolApprovalView view = Populate();
  ASSERT_EQ(view.Approvals.size(), 1u);
  EXPECT_EQ(view.Approvals[0].ContinuationScopeID, *scopeID);
  EXPECT_EQ(view.Approvals[0].Continuation, std::optional<ScopeContinuation>(cont));
}

TEST_F(PauseViewsTest, BlankIdsSendNothing) {
  for (const char* id : {"", "  "}) {
    SCOPED_TRACE(id);
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(RequireNativeProtocolScopeConfirmation(store_, ctx_, Binding(), id, "{}")));
    // The database itself is passed in place of a transaction, so no statement for opening one can
    // enter the count. A blank request id has to be refused before the first query.
    Status st = saveNativeScopeConfirmation(ctx_, db_, Binding(), id, "", {});
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// Earlier pauses that have no activity row are rebuilt from their accepted resume commands for
// display. They are returned to the caller and never stored, which the dumps before and after
// confirm.
TEST_F(PauseViewsTest, SynthesisShowsEarlierPausesWithoutSavingThem) {
  SeedAcceptedResumes(21);
  AgentPlatformActivityPO known;
  known.ActivityID = "activity-known";
  known.TaskID = "task-1";
  known.RunID = "run-1";
  known.Kind = "native_pause";
  known.Status = "succeeded";
  // The highest known sequence number is 7, so the rebuilt activities continue at 8 and do not
  // collide with it.
  known.ActivitySeq = 7;
  known.SourceType = "native_protocol_pause";
  known.SourceID = "ap-old-0";
  const AgentPlatformTaskPO task = ReadTask("task-1");
  const std::string before = Dump();
  std::vector<AgentPlatformActivityPO> out;
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    statements_.FailAt(3, Errorf("injected"));  // one failed read leaves the rest
    out = SynthesizeHistoricalNativePauseActivities(ctx_, tx, &task, {}, {known});
    // The failed read must not leave the transaction aborted, since the caller goes on using it.
    // The call returns plain activities and no status, so this statement is how the test notices.
    Result<int64_t> n = tx.Exec(ctx_, "SELECT 1");
    ZELNOR_EXPECT_OK(n);
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(Dump(), before);
  out.clear();
  st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    out = SynthesizeHistoricalNativePauseActivities(ctx_, tx, &task, {}, {known});
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  // 20 commands read; ap-old-0 has its activity already.
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out[1].ActivitySeq, 8);
  EXPECT_EQ(out[1].ActivityID, NativeProtocolPauseActivityID("task-1", "ap-old-1"));
  EXPECT_EQ(out[1].Status, "succeeded");
  EXPECT_EQ(out.back().SourceID, "ap-old-19");
  // The twenty oldest commands are ap-old-0 to ap-old-19. The first is already known, so nineteen
  // are added with the numbers 8 to 26, and with the known activity that makes twenty. ap-old-20
  // is beyond the limit.
  EXPECT_EQ(out.back().ActivitySeq, 26);
  // There is no space after the colon here, unlike in a payload read back from the table, because
  // this text has never passed through jsonb.
  EXPECT_NE(out[1].DisplayPayloadJSON.text.find(R"("read_only":true)"), std::string::npos);
  EXPECT_EQ(Dump(), before);
}

}  // namespace
}  // namespace zelnor::database
