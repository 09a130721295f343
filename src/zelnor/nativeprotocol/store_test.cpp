/*
 * Pins down, one operation at a time, what the store accepts, what it takes as a replay and which
 * error a refusal carries. A registered request, a confirmed pause that lists calls, a binding for
 * each call and its feedback together make a session complete, and TryResume then hands it to a
 * callback. Three errors recur: ErrInvalid for input that is refused as such, ErrConflict for a
 * fact that disagrees with stored ones, and orm::ErrRecordNotFound for a missing one. Row counts
 * after refusals show that nothing was left behind, and some tests write straight into the tables
 * to try the reading side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::nativeprotocol {
namespace {

using testsupport::FactStoreTest;

// A fact is written with an insert that skips taken keys, then read back and compared. The same
// payload again counts as a replay and returns false; another payload under the key is a conflict
// and leaves the stored one as it was.
TEST_F(FactStoreTest, WriteOnceRule) {
  const std::string key(64, 'a');
  statements_.Clear();
  Result<bool> first = putPayloadInserted<NativeCoreCallPO>(ctx_, db_, scopeKey_, key, "{\"a\":1}");
  ZELNOR_ASSERT_OK(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(
      statements_.Sql(),
      (std::vector<std::string>{
          R"(INSERT INTO "agent_native_core_calls" ("key","scope_key","payload") VALUES ($1,$2,$3) ON CONFLICT DO NOTHING)",
          R"(SELECT payload FROM "agent_native_core_calls" WHERE key = $1 AND scope_key = $2 LIMIT 1)"}));
  Result<bool> replay =
      putPayloadInserted<NativeCoreCallPO>(ctx_, db_, scopeKey_, key, "{\"a\":1}");
  ZELNOR_ASSERT_OK(replay);
  EXPECT_FALSE(*replay);
  Result<bool> other = putPayloadInserted<NativeCoreCallPO>(ctx_, db_, scopeKey_, key, "{\"a\":2}");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(ErrConflict));
  // The key is taken, so the insert under the other scope does nothing, and the read that follows
  // asks for the key together with that scope and finds no row. A key reused across scopes thus
  // ends in not found and not in a conflict.
  Result<bool> elsewhere =
      putPayloadInserted<NativeCoreCallPO>(ctx_, db_, std::string(64, 'b'), key, "{\"a\":1}");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere.error().Is(orm::ErrRecordNotFound));
  EXPECT_EQ(Rows<NativeCoreCallPO>(), 1);
}

TEST_F(FactStoreTest, AnEndedContextSendsNothing) {
  Request r = Prepared({"h1"});
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  const Store store = store_;
  const Session& s = session_;
  const PendingCall call{"c", "call"};
  TaskGuard guard = [](orm::Session&) -> Status { return Ok(); };
  Enqueued enqueued;
  // Brings Status and the various Result types to one Error. A success becomes an empty Error,
  // which then fails the check for Canceled instead of slipping through.
  auto errOf = [](const auto& r) { return r ? Error() : r.error(); };
  statements_.Clear();
  const std::pair<const char*, Error> cases[] = {
      {"RegisterRequest", errOf(store.RegisterRequest(ctx, scope_, r))},
      {"RegisterPolicyApprovedRequest",
       errOf(store.RegisterPolicyApprovedRequest(ctx, scope_, r, {}, guard))},
      {"ConfirmPause", errOf(store.ConfirmPause(ctx, scope_, s, {call}))},
      {"RegisterCall", errOf(store.RegisterCall(ctx, scope_, s, Bound("c", "call", r.ID)))},
      {"ReadPause", errOf(store.ReadPause(ctx, scope_, s))},
      {"SaveFeedback", errOf(store.SaveFeedback(ctx, scope_, s, ToolAnswer("c", "1")))},
      {"RecordFeedback", errOf(store.RecordFeedback(ctx, scope_, s, ToolAnswer("c", "1", r.ID)))},
      {"TryResume", errOf(store.TryResume(ctx, scope_, s, Recorder(&enqueued)))},
      {"SaveDecisions",
       errOf(store.SaveDecisions(ctx, scope_, r.ID, {Decision{r.Members[0], true}}, guard))},
      {"ReadAdmission", errOf(store.ReadAdmission(ctx, scope_, r.Members[0]))},
      {"ReadBoundRequest", errOf(store.ReadBoundRequest(ctx, scope_, s, call))},
      {"ReadRequestDecisions", errOf(store.ReadRequestDecisions(ctx, scope_, r.ID))},
      {"ReadBoundFeedback", errOf(store.ReadBoundFeedback(ctx, scope_, s, call))},
      {"RegisterObservedApprovalCall",
       errOf(store.RegisterObservedApprovalCall(ctx, scope_, s, Bound("a", "approval", r.ID)))},
      {"RegisterExecutionRejection", errOf(store.RegisterExecutionRejection(ctx, scope_, s, call))},
      {"RegisterExecutionUnavailable",
       errOf(store.RegisterExecutionUnavailable(ctx, scope_, s, call))},
      {"ReadCallBinding", errOf(store.ReadCallBinding(ctx, scope_, s, call))},
  };
  for (const auto& [name, err] : cases) {
    EXPECT_TRUE(err.Is(context::Canceled)) << name << ": " << err.Text();
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

// ---- requests

TEST_F(FactStoreTest, RegisteringARequestTwiceWritesOnce) {
  Request r = Prepared({"h1", "h2"});
  EXPECT_EQ(Rows<NativeCoreRequestPO>(), 1);
  EXPECT_EQ(Rows<NativeCoreMemberConfigPO>(), 2);
  ZELNOR_ASSERT_OK(store_.RegisterRequest(ctx_, scope_, r));
  // Three rows are one request and two member configs. Registering r again finds them stored with
  // equal content and adds none.
  EXPECT_EQ(AllRows(), 3);
  EXPECT_EQ(Rows<NativeCoreDecisionPO>(), 0);
}

TEST_F(FactStoreTest, RequestsThatDoNotFitTheirIdOrMembersAreRefused) {
  Request r = NewReq({Member("h1"), Member("h2")});
  Request otherOptions = r;
  otherOptions.Options.bytes = R"({"x":1})";
  Request blank = r;
  blank.Members[0].AttemptID = "";
  Request twice = r;
  twice.Members[1].MemberID = twice.Members[0].MemberID;
  // The same member attempt with another config hash.
  MemberRef rehashed = Member("h1", R"({"other":true})");
  // h1 may stand at either place in r.Members, so the order given to NewReq cannot be relied on.
  // The check confirms that the member id does not depend on the config, which is what lets the
  // rehashed attempt collide with the stored one.
  ASSERT_EQ(rehashed.MemberID, r.Members[0].MemberID == Member("h1").MemberID
                                   ? r.Members[0].MemberID
                                   : r.Members[1].MemberID);
  ZELNOR_ASSERT_OK(store_.RegisterRequest(ctx_, scope_, r));
  // This request gets an ID of its own and is consistent in itself; it is refused because the
  // attempt is already stored with another config hash.
  Request second = NewReq({rehashed});
  struct Case {
    const char* name;
    Request request;
    const Error& want;
  };
  const Case cases[] = {
      {"options changed", otherOptions, ErrConflict},
      {"blank attempt", blank, ErrInvalid},
      {"member id twice", twice, ErrInvalid},
      {"attempt with another config hash", second, ErrConflict},
  };
  for (const Case& c : cases) {
    Status st = store_.RegisterRequest(ctx_, scope_, c.request);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
  }
  // Still one request and two member configs: no refused request left a row, not even the last
  // one, which came with an ID of its own.
  EXPECT_EQ(AllRows(), 3);
}

TEST_F(FactStoreTest, PolicyApprovalDecidesOnlyNewAttempts) {
  const MemberRef m1 = Member("h1"), m2 = Member("h2"), m3 = Member("h3");
  Request r = NewReq({m1, m2, m3});
  int guards = 0;
  TaskGuard guard = [&](orm::Session&) -> Status {
    ++guards;
    return Ok();
  };
  // An approval has to match a member of the request in full; the right member with another config
  // hash does not count.
  MemberRef rehashed = m1;
  rehashed.ConfigHash = std::string(64, 'f');
  EXPECT_TRUE(store_.RegisterPolicyApprovedRequest(ctx_, scope_, r, {rehashed}, guard)
                  .error()
                  .Is(ErrInvalid));
  EXPECT_TRUE(store_.RegisterPolicyApprovedRequest(ctx_, scope_, r, {m1, m1}, guard)
                  .error()
                  .Is(ErrInvalid));
  EXPECT_TRUE(
      store_.RegisterPolicyApprovedRequest(ctx_, scope_, r, {m1}, nullptr).error().Is(ErrInvalid));
  // All three refusals concern the arguments and come before the guard is run.
  EXPECT_EQ(guards, 0);
  // A guard's error stops the registration and reaches the caller with its text unchanged. The
  // empty tables show that the request was not stored either.
  EXPECT_TRUE(
      store_
          .RegisterPolicyApprovedRequest(
              ctx_, scope_, r, {m1}, [](orm::Session&) -> Status { return Errorf("task ended"); })
          .error()
          .Text() == "task ended");
  EXPECT_EQ(AllRows(), 0);

  // Registered first without approvals; the user then denies m1.
  ZELNOR_ASSERT_OK(store_.RegisterPolicyApprovedRequest(ctx_, scope_, r, {}, guard));
  // The guard runs although there is nothing to approve, so it covers the registration as well.
  EXPECT_EQ(guards, 1);
  EXPECT_EQ(Rows<NativeCoreDecisionPO>(), 0);
  ZELNOR_ASSERT_OK(store_.SaveDecisions(ctx_, scope_, r.ID, {Decision{m1, false}}, guard));
  // Replaying the policy approval leaves the denial and decides nothing new.
  ZELNOR_ASSERT_OK(store_.RegisterPolicyApprovedRequest(ctx_, scope_, r, {m1, m2}, guard));
  // m2 was approved in the replay and still has no decision: its attempt was registered by the
  // earlier call, and a policy approval takes effect only in the call that first registers the
  // attempt. So the list is m1 denied and nothing else.
  Result<std::vector<Decision>> decisions = store_.ReadRequestDecisions(ctx_, scope_, r.ID);
  ZELNOR_ASSERT_OK(decisions);
  EXPECT_EQ(*decisions, (std::vector<Decision>{Decision{m1, false}}));

  // A new request with a new member attempt: the approved one is decided.
  const MemberRef m4 = Member("h4");
  // Mixes a new attempt, m4, with m3, which is known from r. Both are approved by policy, but just
  // m4 gets a decision, so a second request cannot decide by policy what the first one left open.
  Request r2 = NewReq({m4, m3});
  ZELNOR_ASSERT_OK(store_.RegisterPolicyApprovedRequest(ctx_, scope_, r2, {m4, m3}, guard));
  decisions = store_.ReadRequestDecisions(ctx_, scope_, r2.ID);
  ZELNOR_ASSERT_OK(decisions);
  EXPECT_EQ(*decisions, (std::vector<Decision>{Decision{m4, true}}));  // m3 was registered before
}

// ---- pauses and bindings

TEST_F(FactStoreTest, ConfirmPauseSortsAndIsWrittenOnce) {
  const std::vector<PendingCall> calls = {{"c", "call"}, {"a", "approval"}, {"b", "call"}};
  ZELNOR_ASSERT_OK(store_.ConfirmPause(ctx_, scope_, session_, calls));
  Result<std::optional<APPause>> pause = store_.ReadPause(ctx_, scope_, session_);
  ASSERT_TRUE(pause.has_value() && pause->has_value());
  EXPECT_EQ((*pause)->Session, session_);
  // Given as c, a, b and read back as a, b, c: the calls are sorted by id. The order b, a, c that
  // follows therefore counts as the same pause and is a replay.
  EXPECT_EQ((*pause)->Calls,
            (std::vector<PendingCall>{{"a", "approval"}, {"b", "call"}, {"c", "call"}}));
  EXPECT_TRUE((*pause)->ApprovalBindings.empty());
  ZELNOR_ASSERT_OK(store_.ConfirmPause(ctx_, scope_, session_,
                                       {{"b", "call"}, {"a", "approval"}, {"c", "call"}}));
  struct Case {
    const char* name;
    std::vector<PendingCall> calls;
    const Error& want;
  };
  // The first two lists are well formed but differ from the stored pause, so they conflict. The
  // others are refused as input: no calls, one id twice even with different kinds, a kind in the
  // wrong letter case, an id with a trailing space.
  const Case cases[] = {
      {"one more call",
       {{"a", "approval"}, {"b", "call"}, {"c", "call"}, {"d", "call"}},
       ErrConflict},
      {"another kind", {{"a", "call"}, {"b", "call"}, {"c", "call"}}, ErrConflict},
      {"empty", {}, ErrInvalid},
      {"id twice", {{"a", "call"}, {"a", "approval"}}, ErrInvalid},
      {"kind letter case", {{"a", "Approval"}}, ErrInvalid},
      {"padded id", {{"a ", "call"}}, ErrInvalid},
  };
  for (const Case& c : cases) {
    Status st = store_.ConfirmPause(ctx_, scope_, session_, c.calls);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
  }
  EXPECT_EQ(AllRows(), 2);  // the session and its pause
  // A session without a pause is no error here: the read succeeds with an empty optional, unlike
  // reads of bindings or feedback, which report not found.
  Result<std::optional<APPause>> none = store_.ReadPause(ctx_, scope_, Session{"conv-1", "sess-2"});
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(FactStoreTest, RegisterCallChecksRequestPauseAndEarlyFeedback) {
  Request r = Prepared({"h1"});
  Request other = Prepared({"h2"});
  // Before any pause a binding is fine.
  ZELNOR_ASSERT_OK(store_.RegisterCall(ctx_, scope_, session_, Bound("x", "approval", r.ID)));
  Status unregistered =
      store_.RegisterCall(ctx_, scope_, session_, Bound("y", "approval", std::string(64, '0')));
  EXPECT_TRUE(unregistered.error().Is(orm::ErrRecordNotFound));
  // Early feedback with request A refuses a binding to request B.
  ZELNOR_ASSERT_OK(store_.RecordFeedback(ctx_, scope_, session_, ToolAnswer("z", "1", r.ID)));
  // z has no binding yet, only feedback that names r. That is enough to fix both request and kind:
  // other.ID conflicts, and so does r.ID with kind approval.
  EXPECT_TRUE(store_.RegisterCall(ctx_, scope_, session_, Bound("z", "call", other.ID))
                  .error()
                  .Is(ErrConflict));
  EXPECT_TRUE(store_.RegisterCall(ctx_, scope_, session_, Bound("z", "approval", r.ID))
                  .error()
                  .Is(ErrConflict));
  // The pause may arrive after a binding and after early feedback. From here on a new binding must
  // be for a call that the pause lists, which w is not.
  ZELNOR_ASSERT_OK(store_.ConfirmPause(ctx_, scope_, session_, {{"x", "approval"}, {"z", "call"}}));
  EXPECT_TRUE(store_.RegisterCall(ctx_, scope_, session_, Bound("w", "call", r.ID))
                  .error()
                  .Is(ErrConflict));  // not in the pause
  EXPECT_TRUE(store_.RegisterCall(ctx_, scope_, session_, Bound("x", "approval", other.ID))
                  .error()
                  .Is(ErrConflict));  // bound before to r
  ZELNOR_ASSERT_OK(store_.RegisterCall(ctx_, scope_, session_, Bound("z", "call", r.ID)));
  // x is already bound to r with just these values, so the mark alone causes the refusal: callers
  // of RegisterCall may not set InvalidRequest themselves.
  CallBinding marked = Bound("x", "approval", r.ID);
  marked.InvalidRequest = true;
  EXPECT_TRUE(store_.RegisterCall(ctx_, scope_, session_, marked).error().Is(ErrInvalid));
  EXPECT_TRUE(store_.RegisterCall(ctx_, scope_, Session{"conv-1", ""}, Bound("x", "approval", r.ID))
                  .error()
                  .Is(ErrInvalid));
}

TEST_F(FactStoreTest, FeedbackIsSavedAgainstItsBinding) {
  Request r = Prepared({"h1"});
  // SaveFeedback requires the binding even when the answer names its request. Before the binding
  // exists RecordFeedback is the way, and it in turn insists on the request id.
  EXPECT_TRUE(store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c1", "1", r.ID))
                  .error()
                  .Is(orm::ErrRecordNotFound));
  // Early feedback needs a request id and no question id.
  EXPECT_TRUE(
      store_.RecordFeedback(ctx_, scope_, session_, ToolAnswer("c1", "1")).error().Is(ErrInvalid));
  ZELNOR_ASSERT_OK(store_.RegisterCall(ctx_, scope_, session_, Bound("c1", "call", r.ID)));
  // Without a request id the feedback takes the binding's.
  ZELNOR_ASSERT_OK(store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c1", " null ")));
  Result<Feedback> read = store_.ReadBoundFeedback(ctx_, scope_, session_, {"c1", "call"});
  ZELNOR_ASSERT_OK(read);
  EXPECT_EQ(read->RequestID, r.ID);
  // The content " null " is stored without its outer spaces, so the later save of "null" with an
  // explicit request id says the same and is a replay.
  EXPECT_EQ(read->Content.bytes, "null");
  ZELNOR_ASSERT_OK(store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c1", "null", r.ID)));
  // Another content or another kind conflicts with what is stored, while empty content and a
  // string with an escaped NUL character are refused as input.
  EXPECT_TRUE(
      store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c1", "2")).error().Is(ErrConflict));
  EXPECT_TRUE(
      store_.SaveFeedback(ctx_, scope_, session_, Answer("c1", true)).error().Is(ErrConflict));
  EXPECT_TRUE(
      store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c1", "")).error().Is(ErrInvalid));
  EXPECT_TRUE(store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c1", R"("\u0000")"))
                  .error()
                  .Is(ErrInvalid));
  EXPECT_EQ(Rows<NativeCoreFeedbackPO>(), 1);
  EXPECT_TRUE(store_.ReadBoundFeedback(ctx_, scope_, session_, {"c2", "call"})
                  .error()
                  .Is(orm::ErrRecordNotFound));
}

// ---- the paused session in several orders

enum class Step { kEarly, kBindCall, kBindApproval, kPause, kAnswer };

class PausedSessionStoryTest : public FactStoreTest,
                               public ::testing::WithParamInterface<std::vector<Step>> {};

TEST_P(PausedSessionStoryTest, ReadyExactlyOnceAndReplaysAddNothing) {
  Request r = Prepared({"h1", "h2"});
  // Carries out one step with fixed input. The same lambda drives the first pass and the replay,
  // so a replayed step sends exactly what it sent before.
  auto run = [&](Step step) -> Status {
    switch (step) {
      case Step::kEarly:
        return store_.RecordFeedback(ctx_, scope_, session_,
                                     ToolAnswer("c-1", R"({"ok":"<yes>"})", r.ID));
      case Step::kBindCall:
        return store_.RegisterCall(ctx_, scope_, session_, Bound("c-1", "call", r.ID));
      case Step::kBindApproval:
        return store_.RegisterCall(ctx_, scope_, session_, Bound("a-1", "approval", r.ID));
      case Step::kPause:
        return store_.ConfirmPause(ctx_, scope_, session_, {{"c-1", "call"}, {"a-1", "approval"}});
      case Step::kAnswer: {
        Feedback f = Answer("a-1", true);
        f.Approval->OverrideArgs.bytes = R"({"n":2})";
        return store_.SaveFeedback(ctx_, scope_, session_, f);
      }
    }
    return Ok();
  };
  Enqueued enqueued;
  int ready = 0;
  for (Step step : GetParam()) {
    Status st = run(step);
    ZELNOR_ASSERT_OK(st) << static_cast<int>(step) << ": " << st.error().Text();
    // Asked after each of the five steps. TryResume goes on returning true once a session is
    // complete, as the call after the replay shows, so a sum of one means that it was ready after
    // the last step and not earlier: ready after the fourth would already give two.
    Result<bool> resumed = store_.TryResume(ctx_, scope_, session_, Recorder(&enqueued));
    ZELNOR_ASSERT_OK(resumed);
    ready += *resumed;
  }
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(enqueued.calls, 1);
  EXPECT_EQ(enqueued.key, ResumeFactKey(scopeKey_, session_));
  Resume want;
  want.ConversationID = "conv-1";
  want.ResumeFrom = "sess-1";
  want.ToolResults = {ToolResult{"c-1", json::RawJSON{R"({"ok":"\u003cyes\u003e"})"}}};
  want.UserInteractions = {UserInteraction{"a-1", Approval{true, "", json::RawJSON{R"({"n":2})"}}}};
  EXPECT_EQ(enqueued.resume, want);
  // Fixes the wire form byte for byte. The empty approval reason is left out of it, while approved
  // and override_args appear.
  EXPECT_EQ(
      *json::Marshal(enqueued.resume),
      R"({"conversation_id":"conv-1","resume_from":"sess-1","tool_results":[{"tool_call_id":"c-1","content":{"ok":"\u003cyes\u003e"}}],"user_interactions":[{"tool_call_id":"a-1","approved":true,"override_args":{"n":2}}]})");

  const int64_t rows = AllRows();
  for (Step step : GetParam()) {
    Status st = run(step);
    ZELNOR_ASSERT_OK(st) << "replay " << static_cast<int>(step) << ": " << st.error().Text();
  }
  EXPECT_EQ(AllRows(), rows);
  Enqueued again;
  // A further TryResume runs the callback again with equal key and content. The receiver may
  // therefore see one resume more than once and can recognise it by the key.
  ASSERT_TRUE(*store_.TryResume(ctx_, scope_, session_, Recorder(&again)));
  EXPECT_EQ(again.key, enqueued.key);
  EXPECT_EQ(again.resume, enqueued.resume);

  // Another fact under a taken key.
  EXPECT_TRUE(
      store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c-1", "{}")).error().Is(ErrConflict));
  EXPECT_TRUE(
      store_.SaveFeedback(ctx_, scope_, session_, Answer("a-1", false)).error().Is(ErrConflict));
  EXPECT_TRUE(
      store_.ConfirmPause(ctx_, scope_, session_, {{"c-1", "call"}}).error().Is(ErrConflict));
  EXPECT_EQ(AllRows(), rows);
}

// Each order holds all five steps once. kBindApproval has to precede kAnswer, because SaveFeedback
// needs the binding, while kEarly may stand before or after kBindCall. The third order ends with
// kBindCall: pause and both answers are stored by then, and still the session is not ready until
// that binding comes.
INSTANTIATE_TEST_SUITE_P(
    Orders, PausedSessionStoryTest,
    ::testing::Values(std::vector<Step>{Step::kPause, Step::kBindCall, Step::kBindApproval,
                                        Step::kEarly, Step::kAnswer},
                      std::vector<Step>{Step::kEarly, Step::kBindCall, Step::kBindApproval,
                                        Step::kAnswer, Step::kPause},
                      std::vector<Step>{Step::kBindApproval, Step::kAnswer, Step::kEarly,
                                        Step::kPause, Step::kBindCall},
                      std::vector<Step>{Step::kEarly, Step::kPause, Step::kBindApproval,
                                        Step::kBindCall, Step::kAnswer}));

TEST_F(FactStoreTest, TryResumeWaitsForEveryCall) {
  Request r = Prepared({"h1"});
  Enqueued enqueued;
  Result<bool> nothing = store_.TryResume(ctx_, scope_, session_, Recorder(&enqueued));
  ZELNOR_ASSERT_OK(nothing);
  EXPECT_FALSE(*nothing);
  ZELNOR_ASSERT_OK(store_.ConfirmPause(ctx_, scope_, session_,
                                       {{"c3", "call"}, {"c1", "call"}, {"c2", "call"}}));
  for (const char* id : {"c1", "c2", "c3"}) {
    ZELNOR_ASSERT_OK(store_.RegisterCall(ctx_, scope_, session_, Bound(id, "call", r.ID)));
  }
  ZELNOR_ASSERT_OK(store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c3", "3")));
  ZELNOR_ASSERT_OK(store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c1", "1")));
  // Two of three calls are answered; the callback must not see a partial result.
  EXPECT_FALSE(*store_.TryResume(ctx_, scope_, session_, Recorder(&enqueued)));
  EXPECT_EQ(enqueued.calls, 0);
  ZELNOR_ASSERT_OK(store_.SaveFeedback(ctx_, scope_, session_, ToolAnswer("c2", "2")));
  EXPECT_TRUE(*store_.TryResume(ctx_, scope_, session_, Recorder(&enqueued)));
  ASSERT_EQ(enqueued.resume.ToolResults.size(), 3u);
  // The pause named c3, c1, c2 and the answers came in that order too, but the results follow the
  // sorted ids: c1 first, and c3 with its content 3 last.
  EXPECT_EQ(enqueued.resume.ToolResults[0].ToolCallID, "c1");
  EXPECT_EQ(enqueued.resume.ToolResults[2].Content.bytes, "3");
  EXPECT_TRUE(store_.TryResume(ctx_, scope_, session_, nullptr).error().Is(ErrInvalid));
}

// ---- decisions, admissions and verified reads

TEST_F(FactStoreTest, DecisionsAreFinal) {
  const MemberRef m1 = Member("h1"), m2 = Member("h2"), m3 = Member("h3");
  TaskGuard guard = [](orm::Session&) -> Status { return Ok(); };
  Request r = NewReq({m1, m2, m3});
  ZELNOR_ASSERT_OK(store_.RegisterPolicyApprovedRequest(ctx_, scope_, r, {m1}, guard));
  MemberRef rehashed = m2;
  rehashed.ConfigHash = m1.ConfigHash == "x" ? "y" : "x";
  struct Case {
    const char* name;
    std::vector<Decision> decisions;
    const Error& want;
  };
  // Repeating a member is refused even with the same answer both times. A refusal covers the whole
  // list: in the first case m2 and m3 are proper members, yet neither gets a decision.
  const Case cases[] = {
      {"one member twice",
       {Decision{m2, true}, Decision{m3, true}, Decision{m2, true}},
       ErrInvalid},
      {"another config hash", {Decision{rehashed, true}}, ErrInvalid},
      {"not in the request", {Decision{Member("h9"), true}}, ErrInvalid},
      {"denying a policy approval", {Decision{m1, false}}, ErrConflict},
      {"empty", {}, ErrInvalid},
  };
  for (const Case& c : cases) {
    Status st = store_.SaveDecisions(ctx_, scope_, r.ID, c.decisions, guard);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
  }
  EXPECT_EQ(Rows<NativeCoreDecisionPO>(), 1);
  EXPECT_TRUE(store_.SaveDecisions(ctx_, scope_, r.ID, {Decision{m2, true}}, nullptr)
                  .error()
                  .Is(ErrInvalid));
  EXPECT_TRUE(store_.SaveDecisions(ctx_, scope_, std::string(64, '0'), {Decision{m2, true}}, guard)
                  .error()
                  .Is(orm::ErrRecordNotFound));
  // Any order, replays and the policy's own approval again.
  ZELNOR_ASSERT_OK(
      store_.SaveDecisions(ctx_, scope_, r.ID, {Decision{m3, false}, Decision{m1, true}}, guard));
  ZELNOR_ASSERT_OK(
      store_.SaveDecisions(ctx_, scope_, r.ID, {Decision{m1, true}, Decision{m3, false}}, guard));
  Result<std::vector<Decision>> decisions = store_.ReadRequestDecisions(ctx_, scope_, r.ID);
  ZELNOR_ASSERT_OK(decisions);
  std::vector<Decision> want = {Decision{m1, true}, Decision{m3, false}};
  // Decisions are read in the order of r.Members, which need not be the order given to NewReq, so
  // the expected list is sorted by position there. If r.Members were m3, m1, m2, it would become
  // m3 denied, m1 approved. m2 has no decision and is simply absent.
  std::sort(want.begin(), want.end(), [&](const Decision& a, const Decision& b) {
    auto pos = [&](const MemberRef& m) { return std::find(r.Members.begin(), r.Members.end(), m); };
    return pos(a.Member) < pos(b.Member);
  });
  EXPECT_EQ(*decisions, want);
}

TEST_F(FactStoreTest, AdmissionsAreCheckedAgainstTheirProofs) {
  const MemberRef m1 = Member("h1"), m2 = Member("h2");
  TaskGuard guard = [](orm::Session&) -> Status { return Ok(); };
  Request r = NewReq({m1, m2});
  ZELNOR_ASSERT_OK(store_.RegisterPolicyApprovedRequest(ctx_, scope_, r, {m1}, guard));
  // Writes an admission straight into the table. The member that forms the key is passed apart
  // from the one inside the fact, so that a case can make the two disagree.
  auto admit = [&](const MemberRef& keyMember, const Admission& a) {
    Status st = putFact<NativeCoreAdmissionPO>(ctx_, db_, scopeKey_,
                                               AdmissionFactKey(scopeKey_, keyMember), a);
    ZELNOR_ASSERT_OK(st);
  };
  EXPECT_TRUE(store_.ReadAdmission(ctx_, scope_, m1).error().Is(orm::ErrRecordNotFound));
  // An admitted outcome needs two proofs: the execution id derived from scope and member, and a
  // stored decision, which the policy approval of m1 has provided.
  admit(m1, Admission{m1, "admitted", MemberExecutionID(scopeKey_, m1)});
  Result<Admission> ok = store_.ReadAdmission(ctx_, scope_, m1);
  ZELNOR_ASSERT_OK(ok);
  EXPECT_EQ(ok->Outcome, "admitted");
  // Admitted with another member attempt's execution id.
  admit(m2, Admission{m2, "admitted", MemberExecutionID(scopeKey_, m1)});
  // m2 has no decision either, yet the answer is a conflict and not the not found that m4 gets
  // further down, so the execution id is tested before the decision.
  EXPECT_TRUE(store_.ReadAdmission(ctx_, scope_, m2).error().Is(ErrConflict));
  // Another outcome is returned without looking at decisions.
  const MemberRef m3 = Member("h3");
  admit(m3, Admission{m3, "refused_busy", ""});
  EXPECT_EQ(store_.ReadAdmission(ctx_, scope_, m3)->Outcome, "refused_busy");
  // Admitted rightly but without a decision.
  const MemberRef m4 = Member("h4");
  admit(m4, Admission{m4, "admitted", MemberExecutionID(scopeKey_, m4)});
  EXPECT_TRUE(store_.ReadAdmission(ctx_, scope_, m4).error().Is(orm::ErrRecordNotFound));
  // Stored under one member's key, naming another.
  const MemberRef m5 = Member("h5");
  // Other outcomes need no decision, so the conflict comes from the key alone, which was built
  // from m5 while the fact names m4.
  admit(m5, Admission{m4, "refused", ""});
  EXPECT_TRUE(store_.ReadAdmission(ctx_, scope_, m5).error().Is(ErrConflict));
  EXPECT_TRUE(store_.ReadAdmission(ctx_, scope_, MemberRef{"a", "", "c"}).error().Is(ErrInvalid));
}

// ---- calls the service answers itself

TEST_F(FactStoreTest, UnregisteredApprovalIsBoundInvalidAndDenied) {
  Request r = Prepared({"h1"});
  const std::string stale(64, '7');
  ZELNOR_ASSERT_OK(
      store_.ConfirmPause(ctx_, scope_, session_, {{"a-old", "approval"}, {"a-new", "approval"}}));
  EXPECT_TRUE(
      store_.RegisterObservedApprovalCall(ctx_, scope_, session_, Bound("a-else", "approval", r.ID))
          .error()
          .Is(ErrConflict));
  ZELNOR_ASSERT_OK(store_.RegisterObservedApprovalCall(ctx_, scope_, session_,
                                                       Bound("a-old", "approval", stale)));
  ZELNOR_ASSERT_OK(store_.RegisterObservedApprovalCall(ctx_, scope_, session_,
                                                       Bound("a-new", "approval", r.ID)));
  // a-new names a registered request and is just bound, so it still waits for an answer; a-old
  // names an unknown one and is bound as invalid and denied at once.
  EXPECT_EQ(Rows<NativeCoreFeedbackPO>(), 1);  // only the denial
  const int64_t rows = AllRows();
  ZELNOR_ASSERT_OK(store_.RegisterObservedApprovalCall(ctx_, scope_, session_,
                                                       Bound("a-old", "approval", stale)));
  EXPECT_EQ(AllRows(), rows);

  // The error matches both the special and the general one, so a caller that tests only for
  // ErrConflict still recognises it.
  Result<Request> bound = store_.ReadBoundRequest(ctx_, scope_, session_, {"a-old", "approval"});
  ASSERT_FALSE(bound.has_value());
  EXPECT_TRUE(bound.error().Is(ErrInvalidApprovalRequest));
  EXPECT_TRUE(bound.error().Is(ErrConflict));
  Result<Request> good = store_.ReadBoundRequest(ctx_, scope_, session_, {"a-new", "approval"});
  ZELNOR_ASSERT_OK(good);
  EXPECT_EQ(*good, r);
  Result<Feedback> denial = store_.ReadBoundFeedback(ctx_, scope_, session_, {"a-old", "approval"});
  ZELNOR_ASSERT_OK(denial);
  // The comparison with invalidApprovalReason() below would follow any change of the wording; the
  // fixed length in bytes catches one that makes the text longer or shorter.
  EXPECT_EQ(denial->Approval->Reason.size(), 245u);

  ZELNOR_ASSERT_OK(store_.SaveFeedback(ctx_, scope_, session_, Answer("a-new", true)));
  Enqueued enqueued;
  ASSERT_TRUE(*store_.TryResume(ctx_, scope_, session_, Recorder(&enqueued)));
  ASSERT_EQ(enqueued.resume.UserInteractions.size(), 2u);
  // a-new sorts before a-old, so index 1 is the denied call.
  EXPECT_EQ(enqueued.resume.UserInteractions[1].ToolCallID, "a-old");
  EXPECT_FALSE(enqueued.resume.UserInteractions[1].Approval.Approved);
  EXPECT_EQ(enqueued.resume.UserInteractions[1].Approval.Reason, invalidApprovalReason());
}

TEST_F(FactStoreTest, FailedExecutionsAreAnsweredOnce) {
  Request r = Prepared({"h1"});
  ZELNOR_ASSERT_OK(store_.ConfirmPause(ctx_, scope_, session_,
                                       {{"x-1", "call"}, {"x-2", "call"}, {"x-3", "call"}}));
  ZELNOR_ASSERT_OK(store_.RegisterExecutionRejection(ctx_, scope_, session_, {"x-1", "call"}));
  ZELNOR_ASSERT_OK(store_.RegisterExecutionRejection(ctx_, scope_, session_, {"x-1", "call"}));
  // Rejecting x-1 twice was a replay. Reporting it as unavailable afterwards is another answer for
  // the same call and conflicts.
  EXPECT_TRUE(store_.RegisterExecutionUnavailable(ctx_, scope_, session_, {"x-1", "call"})
                  .error()
                  .Is(ErrConflict));
  ZELNOR_ASSERT_OK(store_.RegisterExecutionUnavailable(ctx_, scope_, session_, {"x-2", "call"}));
  // Once bound to a request, a call can no longer be rejected. Asking for the same id with kind
  // approval is refused as invalid input instead.
  ZELNOR_ASSERT_OK(store_.RegisterCall(ctx_, scope_, session_, Bound("x-3", "call", r.ID)));
  EXPECT_TRUE(store_.RegisterExecutionRejection(ctx_, scope_, session_, {"x-3", "call"})
                  .error()
                  .Is(ErrConflict));
  EXPECT_TRUE(store_.RegisterExecutionRejection(ctx_, scope_, session_, {"x-3", "approval"})
                  .error()
                  .Is(ErrInvalid));
  EXPECT_TRUE(store_.ReadBoundRequest(ctx_, scope_, session_, {"x-1", "call"})
                  .error()
                  .Is(ErrExecutionRejected));
  Result<Feedback> fb = store_.ReadBoundFeedback(ctx_, scope_, session_, {"x-2", "call"});
  ZELNOR_ASSERT_OK(fb);
  EXPECT_EQ(fb->Content.bytes, executionUnavailableResult());
  EXPECT_EQ(Rows<NativeCoreFeedbackPO>(), 2);
}

// ---- question calls

TEST_F(FactStoreTest, QuestionCallsAreStoredOnceThePauseIsConfirmed) {
  const PendingCall ask{"ask-1", "approval"};
  const std::string metadata =
      R"({"type":"question","questions":[{"question":"Which <one>?","options":[{"label":"a"},{"label":"b"}]}]})";
  CallBinding binding;
  binding.Call = ask;
  binding.Question = *newQuestionCall(session_, ask, metadata);
  // Unlike RegisterCall, which accepts a binding before any pause, this refuses a question call
  // until a pause is confirmed.
  EXPECT_TRUE(store_.RegisterQuestionCall(ctx_, scope_, session_, binding).error().Is(ErrConflict));
  ZELNOR_ASSERT_OK(store_.ConfirmPause(ctx_, scope_, session_, {ask}));
  ZELNOR_ASSERT_OK(store_.RegisterQuestionCall(ctx_, scope_, session_, binding));
  ZELNOR_ASSERT_OK(store_.RegisterQuestionCall(ctx_, scope_, session_, binding));
  // Only the id is changed, so the store does not take the caller's word for it: an id that does
  // not belong to the question is invalid input.
  CallBinding forged = binding;
  forged.Question->ID = "question_" + std::string(64, '0');
  EXPECT_TRUE(store_.RegisterQuestionCall(ctx_, scope_, session_, forged).error().Is(ErrInvalid));
  CallBinding withRequest = binding;
  withRequest.RequestID = "r";
  EXPECT_TRUE(
      store_.RegisterQuestionCall(ctx_, scope_, session_, withRequest).error().Is(ErrInvalid));

  Result<CallBinding> read = store_.ReadCallBinding(ctx_, scope_, session_, ask);
  ZELNOR_ASSERT_OK(read);
  EXPECT_EQ(*read, binding);
  EXPECT_TRUE(store_.ReadBoundRequest(ctx_, scope_, session_, ask).error().Is(ErrQuestionCall));
  // Three different misses: the id exists with another valid kind, the kind itself is not valid
  // because of its letter case, and the id is unknown.
  EXPECT_TRUE(
      store_.ReadCallBinding(ctx_, scope_, session_, {"ask-1", "call"}).error().Is(ErrConflict));
  EXPECT_TRUE(
      store_.ReadCallBinding(ctx_, scope_, session_, {"ask-1", "APPROVAL"}).error().Is(ErrInvalid));
  EXPECT_TRUE(store_.ReadCallBinding(ctx_, scope_, session_, {"ask-2", "approval"})
                  .error()
                  .Is(orm::ErrRecordNotFound));

  Feedback answer;
  answer.Call = ask;
  answer.QuestionID = binding.Question->ID;
  // An unapproved answer without arguments is refused for a question. It must not be stored
  // either, or the proper answer after it would meet a taken key.
  answer.Approval = Approval{false, "", {}};
  EXPECT_TRUE(store_.SaveFeedback(ctx_, scope_, session_, answer).error().Is(ErrConflict));
  answer.Approval = Approval{true, "", json::RawJSON{R"({"answers":{"Which <one>?":"a"}})"}};
  ZELNOR_ASSERT_OK(store_.SaveFeedback(ctx_, scope_, session_, answer));
  Enqueued enqueued;
  ASSERT_TRUE(*store_.TryResume(ctx_, scope_, session_, Recorder(&enqueued)));
  EXPECT_EQ(enqueued.resume.UserInteractions[0].Approval.OverrideArgs.bytes,
            R"({"answers":{"Which \u003cone\u003e?":"a"}})");
  Result<Feedback> fb = store_.ReadBoundFeedback(ctx_, scope_, session_, ask);
  ZELNOR_ASSERT_OK(fb);
  EXPECT_EQ(fb->QuestionID, binding.Question->ID);
}

TEST_F(FactStoreTest, StoredBindingsOfAWrongShapeAreConflicts) {
  const std::string q = *json::Marshal(*newQuestionCall(
      session_, {"k", "approval"}, R"({"type":"question","questions":[{"question":"q"}]})"));
  struct Case {
    const char* name;
    PendingCall call;
    std::string payload;  // stored as it is, bypassing the store's checks
  };
  // Reading checks a stored binding again: JSON without trailing data, the id and kind that were
  // asked for, a proper request id, and marks that fit kind and request. Each breach is reported
  // as a conflict and not as ErrInvalid, since the arguments of the read are in order and the
  // stored fact is not.
  const Case cases[] = {
      {"not JSON", {"k", "call"}, "{"},
      {"trailing data", {"k", "call"}, R"({"tool_call_id":"k","kind":"call","request_id":"r"} 1)"},
      {"another call", {"k", "call"}, R"({"tool_call_id":"j","kind":"call","request_id":"r"})"},
      {"another kind", {"k", "call"}, R"({"tool_call_id":"k","kind":"approval","request_id":"r"})"},
      {"padded request id",
       {"k", "call"},
       R"({"tool_call_id":"k","kind":"call","request_id":"r "})"},
      {"no request id", {"k", "call"}, R"({"tool_call_id":"k","kind":"call","request_id":""})"},
      {"invalid approval on a call",
       {"k", "call"},
       R"({"tool_call_id":"k","kind":"call","request_id":"r","invalid_request":true})"},
      {"rejected approval",
       {"k", "approval"},
       R"({"tool_call_id":"k","kind":"approval","request_id":"","execution_rejected":true})"},
      {"rejected with a request",
       {"k", "call"},
       R"({"tool_call_id":"k","kind":"call","request_id":"r","execution_rejected":true})"},
      {"question with a request",
       {"k", "approval"},
       R"({"tool_call_id":"k","kind":"approval","request_id":"r","question":)" + q + "}"},
      {"question of another call",
       {"k", "approval"},
       R"({"tool_call_id":"k","kind":"approval","request_id":"","question":)" +
           *json::Marshal(
               *newQuestionCall(session_, {"other", "approval"},
                                R"({"type":"question","questions":[{"question":"q"}]})")) +
           "}"},
      {"question metadata refused",
       {"k", "approval"},
       R"({"tool_call_id":"k","kind":"approval","request_id":"","question":{"id":"question_x","metadata":{"type":"poll"}}})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // All cases use call id k. A session of its own for each case, sess-1, sess-2 and so on, keeps
    // the keys apart; a second payload under one key would be refused at the insert.
    const Session s{"conv-x", "sess-" + std::to_string(++n)};
    Result<bool> put = putPayloadInserted<NativeCoreCallPO>(
        ctx_, db_, scopeKey_, callKey(scopeKey_, s, c.call.ToolCallID), c.payload);
    ZELNOR_ASSERT_OK(put) << c.name;
    Result<CallBinding> got = store_.ReadCallBinding(ctx_, scope_, s, c.call);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(ErrConflict)) << c.name << ": " << got.error().Text();
  }
}

TEST_F(FactStoreTest, IdentifiersAreTestedByTheRuleAlone) {
  Request r = Prepared({"h1"});
  // 513 characters are accepted: such a length alone is no reason to refuse a call id.
  const std::string longID(513, 'x');
  ZELNOR_EXPECT_OK(store_.RegisterCall(ctx_, scope_, session_, Bound(longID, "call", r.ID)));
  Scope padded = scope_;
  // Starts with U+3000, the ideographic space, and the conversation id below ends in U+00A0, the
  // no-break space, so padding means more than ASCII blanks.
  padded.TenantID = "\xe3\x80\x80tenant";
  // Each input has one flaw. Identifiers are refused and not trimmed: a blank before r.ID is an
  // error, although the outer spaces of feedback content are dropped.
  for (const Status& st :
       {store_.RegisterCall(ctx_, padded, session_, Bound("c", "call", r.ID)),
        store_.RegisterCall(ctx_, scope_, Session{"conv\xc2\xa0", "s"}, Bound("c", "call", r.ID)),
        store_.RegisterCall(ctx_, scope_, session_, Bound("c", "Call", r.ID)),
        store_.RegisterCall(ctx_, scope_, session_, Bound("c", "call", " " + r.ID))}) {
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrInvalid)) << st.error().Text();
  }
}

}  // namespace
}  // namespace zelnor::nativeprotocol
