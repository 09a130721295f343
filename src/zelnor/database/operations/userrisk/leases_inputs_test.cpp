// What the protection, automation, lease and sanction operations send for blank ids and ended
// contexts: nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/actions_testing.h"
#include "zelnor/database/operations/userrisk/protection.h"
#include "zelnor/database/operations/userrisk/sanctions.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

class RiskLeaseInputsTest : public testsupport::RiskActionsTest {};

// Each entry leaves one id or token blank and names the error it must give. Spaces alone count as
// blank. Reading a case version is the exception among them: it answers with an empty optional and
// no error, while the writes fail with not found or with a stopped action.
TEST_F(RiskLeaseInputsTest, BlankIDsSendNothing) {
  UserRiskCasePO blankCase;
  blankCase.CaseID = "  ";
  UserRiskAutoEvaluationPO evaluation;
  // A usable evaluation id, so that in the blank case entry only the case id can be the reason for
  // the refusal.
  evaluation.ID = "e";
  UserRiskCasePO someCase;
  someCase.CaseID = "c";
  UserRiskAutoEvaluationPO blankEvaluation;
  blankEvaluation.ID = " ";
  // Token and scope are filled in, which leaves the id as the only blank field. blankToken below
  // is the reverse, with an id but no token, so the two checks are tested apart.
  UserRiskAccountActionPO blankAction;
  blankAction.ActionID = " ";
  blankAction.ExecutionToken = "t";
  blankAction.Scope = "zelnor";
  UserRiskAccountActionPO blankToken;
  blankToken.ActionID = "a";
  blankToken.ExecutionToken = "";
  blankToken.Scope = "zelnor";
  struct Case {
    const char* name;
    std::function<Error()> call;
    Error want;  // nil: an empty answer
  };
  // The lambdas capture the records above by reference, so those must stay in scope until the loop
  // below has run.
  const std::vector<Case> cases = {
      {"case version",
       [&] {
         // The empty answer is checked inside the call, because ErrorOf hands only the error to
         // the loop and would hide a row returned by mistake.
         Result<std::optional<UserRiskCasePO>> r = GetUserRiskCaseVersion(risk_, ctx_, "  ");
         EXPECT_TRUE(r.has_value() && !r->has_value());
         return ErrorOf(r);
       },
       Error()},
      {"evaluation of a blank case",
       [&] { return ErrorOf(SaveRiskAutoEvaluation(risk_, ctx_, blankCase, evaluation, {})); },
       orm::ErrRecordNotFound},
      {"blank evaluation",
       [&] { return ErrorOf(SaveRiskAutoEvaluation(risk_, ctx_, someCase, blankEvaluation, {})); },
       orm::ErrRecordNotFound},
      {"authorise a blank action",
       [&] { return ErrorOf(AuthorizeRiskAccountAction(risk_, ctx_, &blankAction, "g")); },
       ErrRiskActionStopped},
      {"authorise with a blank token",
       [&] { return ErrorOf(AuthorizeRiskAccountAction(risk_, ctx_, &blankToken, "g")); },
       ErrRiskActionStopped},
      {"finish a blank action",
       [&] { return ErrorOf(FinishRiskAccountAction(risk_, ctx_, blankAction, "failed", "x")); },
       ErrRiskActionStopped},
      {"finish with a blank token",
       [&] { return ErrorOf(FinishRiskAccountAction(risk_, ctx_, blankToken, "succeeded", "x")); },
       ErrRiskActionStopped},
      {"commit a blank action",
       [&] { return ErrorOf(CommitZelnorRiskBlock(risk_, ctx_, &blankAction)); },
       ErrRiskActionStopped},
      {"commit with a blank token",
       [&] { return ErrorOf(CommitZelnorRiskBlock(risk_, ctx_, &blankToken)); },
       ErrRiskActionStopped},
      {"unblock a blank action",
       [&] { return ErrorOf(UnblockZelnorRiskUser(risk_, ctx_, 1, 2, " ", "r")); },
       ErrRiskActionStopped},
      {"appeal a blank action",
       [&] { return ErrorOf(CreateRiskAppeal(risk_, ctx_, 1, "  ", "m")); }, ErrRiskActionStopped},
  };
  for (const Case& c : cases) {
    // Adds the entry's name to any failure, including one raised inside the call itself.
    SCOPED_TRACE(c.name);
    // Cleared for each entry, so that a statement sent by one call is not counted against the
    // next.
    statements_.Clear();
    Error e = c.call();
    if (c.want.IsNil()) {
      EXPECT_TRUE(e.IsNil()) << e.Text();
    } else {
      // A call that wrongly succeeds has a nil error, which is printed as "no error" to keep the
      // failure readable.
      EXPECT_TRUE(e.Is(c.want)) << (e.IsNil() ? "no error" : e.Text());
    }
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// Runs the operations with contexts that have already ended. The rows and arguments are prepared
// first under the live context, so that the ended context is what stops a call and not a missing
// record or an argument check.
TEST_F(RiskLeaseInputsTest, EndedContextsSendNothing) {
  UserRiskAccountActionPO held = RunningAction("held", SeedUser());
  // The intercept state calls below work on this table, so it is created while the context is
  // still live.
  ZELNOR_ASSERT_OK(EnsureSignupRiskInterceptStateTable(&risk_));
  // The evaluation takes its case and scan ids from the case of the held action, so that the two
  // records passed to SaveRiskAutoEvaluation agree.
  UserRiskCasePO c = ReadCase(held.CaseID);
  UserRiskAutoEvaluationPO e;
  e.ID = "e";
  e.CaseID = c.CaseID;
  e.ScanID = c.ScanID;
  e.UserIDs = UserRiskIDList{};
  // Must not be empty: GetRiskProtectionForUsers answers an empty user list at once, without
  // looking at the context, and the entry would prove nothing.
  const std::vector<int64_t> users{1};
  SignupRiskInterceptStatePO state;
  // Must be above zero, since the upsert refuses other ids with an error of its own before it
  // reaches the database.
  state.UserID = 1;
  state.State = "safe";
  UserRiskAutomationPolicyPO next;
  next.Mode = "observe";
  next.MinimumScore = 95;
  next.ScanIntervalHours = 1;
  next.UpdatedBy = 1;
  const Time now = clock_.Now();
  // Each lambda has to pass on the context x it is given. One that used ctx_ by mistake would run
  // under the live context and send its statements.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"GetUserRiskCaseVersion",
           [&](const Context& x) { return ErrorOf(GetUserRiskCaseVersion(risk_, x, "c")); }},
          {"GetRiskProtectionForUsers",
           [&](const Context& x) {
             // With no entities the allowlist reads are skipped, so the transaction and the read
             // of dismissed users are what the ended context has to stop.
             return ErrorOf(GetRiskProtectionForUsers(risk_, x, users, {}, now));
           }},
          {"UpsertSignupRiskInterceptState",
           [&](const Context& x) {
             // The upsert stamps the times of the state before it sends anything, so this record
             // changes even though the call fails.
             return ErrorOf(UpsertSignupRiskInterceptState(risk_, x, &state));
           }},
          {"GetSignupRiskInterceptState",
           [&](const Context& x) { return ErrorOf(GetSignupRiskInterceptState(risk_, x, 1)); }},
          {"GetRiskAutomationPolicy",
           [&](const Context& x) { return ErrorOf(GetRiskAutomationPolicy(risk_, x)); }},
          {"UpdateRiskAutomationPolicy",
           [&](const Context& x) {
             return ErrorOf(UpdateRiskAutomationPolicy(risk_, x, next, 1));
           }},
          {"ListRiskAutomationCandidates",
           [&](const Context& x) {
             return ErrorOf(ListRiskAutomationCandidates(risk_, x, 1, 10));
           }},
          {"SaveRiskAutoEvaluation",
           [&](const Context& x) { return ErrorOf(SaveRiskAutoEvaluation(risk_, x, c, e, {})); }},
          {"ListRiskAutoEvaluations",
           [&](const Context& x) { return ErrorOf(ListRiskAutoEvaluations(risk_, x, 0, 10)); }},
          {"RecoverRiskAccountActions",
           [&](const Context& x) { return ErrorOf(RecoverRiskAccountActions(risk_, x, now)); }},
          {"ClaimRiskAccountAction",
           [&](const Context& x) { return ErrorOf(ClaimRiskAccountAction(risk_, x, now)); }},
          {"AuthorizeRiskAccountAction",
           [&](const Context& x) {
             return ErrorOf(AuthorizeRiskAccountAction(risk_, x, &held, ""));
           }},
          {"AuthorizeRiskAccountActionForCaseVersion",
           [&](const Context& x) {
             return ErrorOf(AuthorizeRiskAccountActionForCaseVersion(risk_, x, &held, "", now));
           }},
          {"FinishRiskAccountAction",
           [&](const Context& x) {
             return ErrorOf(FinishRiskAccountAction(risk_, x, held, "failed", "x"));
           }},
          {"ReserveScopedRiskAccountAction",
           [&](const Context& x) {
             return ErrorOf(ReserveScopedRiskAccountAction(risk_, x, 1, 2, "r", "zelnor"));
           }},
          {"ReserveManualRiskAccountAction",
           [&](const Context& x) {
             return ErrorOf(ReserveManualRiskAccountAction(risk_, x, 1, 2, "r"));
           }},
          {"ListRiskAccountActions",
           [&](const Context& x) { return ErrorOf(ListRiskAccountActions(risk_, x, 0, 10)); }},
          {"ListDismissedRiskCasesPage",
           [&](const Context& x) { return ErrorOf(ListDismissedRiskCasesPage(risk_, x, "", 10)); }},
          {"CommitZelnorRiskBlock",
           [&](const Context& x) { return ErrorOf(CommitZelnorRiskBlock(risk_, x, &held)); }},
          {"UnblockZelnorRiskUser",
           [&](const Context& x) {
             // The user id is taken from the held action, so user and action id belong together
             // here and in the appeal below.
             return ErrorOf(UnblockZelnorRiskUser(risk_, x, held.UserID, 2, "held", "r"));
           }},
          {"CreateRiskAppeal",
           [&](const Context& x) {
             return ErrorOf(CreateRiskAppeal(risk_, x, held.UserID, "held", "m"));
           }},
          {"ListRiskSanctions",
           [&](const Context& x) {
             return ErrorOf(ListRiskSanctions(risk_, x, 0, "", "", 0, 10));
           }},
          {"DeliverRiskBlockNotification",
           [&](const Context& x) {
             // The callback reports success, so an error seen here comes from the operation and
             // not from the delivery.
             return ErrorOf(DeliverRiskBlockNotification(
                 risk_, x, [](const Context&, const UserRiskAccountActionPO&) { return Ok(); }));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
