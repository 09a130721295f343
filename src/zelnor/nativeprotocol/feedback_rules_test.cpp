/*
 * Tests the feedback rules that need no store: the fixed answers, normalizeFeedback and the checks
 * against a binding. CallFeedback and ApprovalFeedback build well-formed values, and the tests
 * alter one aspect at a time so that a refusal can be traced to one rule. Shape errors are
 * expected as ErrInvalid, disagreement with a binding as ErrConflict.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// Pins the byte lengths so that an accidental edit of a fixed text shows up; validators compare
// these texts with stored feedback exactly.
TEST(FixedAnswersTest, AreCanonicalAndHaveTheirLengths) {
  struct Case {
    std::string_view text;
    size_t length;
    bool json;
  };
  const Case cases[] = {
      {executionRejectedResult(), 404, true},    {executionRejectedBeforeResult(), 237, true},
      {executionUnavailableResult(), 339, true}, {invalidApprovalReason(), 245, false},
      {invalidApprovalShortReason(), 83, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.size(), c.length) << c.text;
    // The two approval reasons are plain text, so only the execution results can be tested as
    // JSON. They must come out of CanonicalJSON unchanged, or normalised feedback would never
    // equal them.
    if (c.json) {
      EXPECT_EQ(*CanonicalJSON(c.text), c.text);
    }
  }
}

Feedback CallFeedback(std::string content) {
  Feedback f;
  f.Call = {"call-1", "call"};
  f.RequestID = "req-1";
  f.Content.bytes = std::move(content);
  return f;
}

// An empty args string means no override arguments, which is valid.
Feedback ApprovalFeedback(std::string args) {
  Feedback f;
  f.Call = {"call-1", "approval"};
  f.RequestID = "req-1";
  f.Approval = Approval{true, "ok", json::RawJSON{std::move(args)}};
  return f;
}

TEST(NormalizeFeedbackTest, RefusesMalformedFeedback) {
  Feedback approvalOnCall = CallFeedback("1");
  approvalOnCall.Approval = Approval{true, "", {}};
  Feedback contentOnApproval = ApprovalFeedback("");
  contentOnApproval.Content.bytes = "1";
  Feedback noApproval = ApprovalFeedback("");
  noApproval.Approval.reset();
  // Keeps the "req-1" set by the helper, so the question id and the request id collide.
  Feedback questionWithRequest = ApprovalFeedback("");
  questionWithRequest.QuestionID = "question_x";
  Feedback questionOnCall = CallFeedback("1");
  // Cleared so that the kind of the call is the only thing wrong with a question id here.
  questionOnCall.RequestID = "";
  questionOnCall.QuestionID = "question_x";
  Feedback kindCase = CallFeedback("1");
  kindCase.Call.Kind = "Call";
  Feedback nulReason = ApprovalFeedback("");
  // The explicit length 3 is needed: built from the literal alone, the string would end at the NUL
  // and hold just "a".
  nulReason.Approval->Reason = std::string("a\0b", 3);
  Feedback padded = CallFeedback("1");
  padded.Call.ToolCallID = "call-1\t";
  struct Case {
    const char* name;
    Feedback feedback;
    const char* text;  // the whole error text, or "" to test only the sentinel
  };
  const Case cases[] = {
      {"empty content", CallFeedback(""), "invalid native protocol fact: JSON: EOF"},
      {"trailing content", CallFeedback("1 2"), "invalid native protocol fact: trailing JSON"},
      {"duplicate escaped key", CallFeedback(R"({"a":1,"\u0061":2})"),
       "invalid native protocol fact: JSON: duplicate key \"a\""},
      {"NUL in content", CallFeedback(R"({"text":"a\u0000b"})"),
       "invalid native protocol fact: feedback content holds U+0000, which the resume cannot "
       "store"},
      {"NUL in a key", CallFeedback(R"({"a\u0000":1})"), ""},
      {"NUL in override args", ApprovalFeedback(R"({"prompt":"\u0000"})"),
       "invalid native protocol fact: feedback override arguments hold U+0000, which the resume "
       "cannot store"},
      {"NUL in the reason", nulReason, ""},
      {"override args array", ApprovalFeedback("[1]"), ""},
      {"override args not JSON", ApprovalFeedback("{"), ""},
      {"approval on a call", approvalOnCall, ""},
      {"content on an approval", contentOnApproval, ""},
      {"no approval", noApproval, ""},
      {"question with request", questionWithRequest, ""},
      {"question on a call", questionOnCall, ""},
      {"kind letter case", kindCase, ""},
      {"padded tool call id", padded, ""},
  };
  for (const Case& c : cases) {
    Result<Feedback> got = normalizeFeedback(c.feedback);
    // Stops the test before error() is read from a result that holds a value.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(ErrInvalid)) << c.name << ": " << got.error().Text();
    if (*c.text != '\0') {
      EXPECT_EQ(got.error().Text(), c.text) << c.name;
    }
  }
}

TEST(NormalizeFeedbackTest, CanonicalisesContentAndArguments) {
  EXPECT_EQ(normalizeFeedback(CallFeedback("null"))->Content.bytes, "null");
  EXPECT_EQ(normalizeFeedback(CallFeedback(R"( {"b":"<", "a":1e2} )"))->Content.bytes,
            R"({"a":1e2,"b":"\u003c"})");
  // An escaped backslash before "u0000" is text, not U+0000.
  EXPECT_EQ(normalizeFeedback(CallFeedback(R"("\\u0000")"))->Content.bytes, R"("\\u0000")");
  Result<Feedback> approval = normalizeFeedback(ApprovalFeedback(R"({ "z":1, "a":[] })"));
  ZELNOR_ASSERT_OK(approval);
  EXPECT_EQ(approval->Approval->OverrideArgs.bytes, R"({"a":[],"z":1})");
  EXPECT_EQ(approval->Approval->Reason, "ok");
}

TEST(FeedbackRulesTest, FixedResultsAreRecognisedAfterCanonicalisation) {
  // RequestID is left empty, as the validator requires of a rejected execution.
  CallBinding rejected;
  rejected.Call = {"exec-1", "call"};
  rejected.ExecutionRejected = true;
  // The same members in another order and with blanks canonicalise to the fixed bytes.
  std::string reordered =
      R"({ "retryable" : true, "outcome":"execution_unavailable", "message":)" +
      std::string(json::Quote(
          std::string(json::Parse(executionUnavailableResult())->Find("message")->AsString()))) +
      "}";
  Result<Feedback> fb = normalizeFeedback(CallFeedback(reordered));
  ZELNOR_ASSERT_OK(fb);
  // CallFeedback filled in "req-1" and "call-1"; both must be replaced to agree with the binding
  // before the content can decide the outcome.
  fb->RequestID = "";
  fb->Call = rejected.Call;
  ZELNOR_EXPECT_OK(validateExecutionRejectionFeedback(rejected, *fb));
  Feedback other = *fb;
  // Flips only retryable to false. The text is still canonical JSON with a known outcome, yet
  // equals none of the three fixed results.
  other.Content.bytes = *CanonicalJSON(
      std::string(executionUnavailableResult())
          .replace(std::string(executionUnavailableResult()).find("true"), 4, "false"));
  EXPECT_TRUE(validateExecutionRejectionFeedback(rejected, other).error().Is(ErrConflict));
  // A denial that would suit an invalid approval must not pass for a rejected execution.
  Feedback asApproval = *fb;
  asApproval.Content.bytes = "";
  asApproval.Approval = Approval{false, std::string(invalidApprovalReason()), {}};
  EXPECT_TRUE(validateExecutionRejectionFeedback(rejected, asApproval).error().Is(ErrConflict));

  CallBinding invalid;
  invalid.Call = {"appr-1", "approval"};
  invalid.RequestID = "req-old";
  invalid.InvalidRequest = true;
  ZELNOR_EXPECT_OK(
      validateInvalidApprovalFeedback(invalid, invalidApprovalFeedback(invalid.Call, "req-old")));
  Feedback shortReason = invalidApprovalFeedback(invalid.Call, "req-old");
  shortReason.Approval->Reason = invalidApprovalShortReason();
  ZELNOR_EXPECT_OK(validateInvalidApprovalFeedback(invalid, shortReason));
  // Same denial with a reason of its own, which neither fixed text matches.
  Feedback freeReason = shortReason;
  freeReason.Approval->Reason = "no";
  EXPECT_TRUE(validateInvalidApprovalFeedback(invalid, freeReason).error().Is(ErrConflict));
  // Keeps the accepted short reason, so Approved alone causes the conflict.
  Feedback approved = shortReason;
  approved.Approval->Approved = true;
  EXPECT_TRUE(validateInvalidApprovalFeedback(invalid, approved).error().Is(ErrConflict));
}

TEST(FeedbackRulesTest, QuestionAnswersMustBeApproved) {
  CallBinding question;
  question.Call = {"ask-1", "approval"};
  // The binding has no request id, and neither does the answer below; a question is matched by its
  // id "question_1".
  question.Question = QuestionCall{"question_1", json::RawJSON{"{}"}, false};
  Feedback answer;
  answer.Call = question.Call;
  answer.QuestionID = "question_1";
  answer.Approval = Approval{true, "", json::RawJSON{R"({"answers":["a"]})"}};
  ZELNOR_EXPECT_OK(checkFeedbackAgainstBinding(question, answer));
  answer.Approval->Approved = false;
  EXPECT_TRUE(checkFeedbackAgainstBinding(question, answer).error().Is(ErrConflict));
  // Restored so that the next check fails for the question id and not for the denial.
  answer.Approval->Approved = true;
  answer.QuestionID = "question_2";
  EXPECT_TRUE(checkFeedbackAgainstBinding(question, answer).error().Is(ErrConflict));
}

}  // namespace
}  // namespace zelnor::nativeprotocol
