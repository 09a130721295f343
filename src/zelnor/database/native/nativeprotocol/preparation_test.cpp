/*
 * Checks how a generation request is prepared, replayed and refused: pure tests pin the explicit
 * operation id and the JSON form, and the fixture tests drive the real prepares against a
 * database. Most of these go through the fixture's Prepare helper, then compare the returned
 * request and decisions with row counts or a DumpAll taken beforehand, so an unwanted write shows
 * up as a difference. Expected member ids are recomputed from the operation id instead of being
 * read back from the answer. A call id is spent once its prepare commits, so a step that needs a
 * fresh registration has to use a new one or none.
 */
#include "zelnor/database/native/nativeprotocol/preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/nativedelivery/prepare_host_doubles.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/native/nativeprotocol/approval_view.h"
#include "zelnor/database/native/nativeprotocol/approval_view_internal.h"
#include "zelnor/database/native/nativeprotocol/preparation_internal.h"
#include "zelnor/database/native/nativeprotocol/preparation_testing.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::CountingPrepareGuard;
using testsupport::ErrorOf;
using testsupport::FixedChatRetryPolicy;
using testsupport::PrepareTest;

// ---- the explicit operation id, pure

TEST(ExplicitPrepareOperationTest, IsTheDigestOfTheSessionAndCallID) {
  // The literal digests below pin the stored id format. Changing the prefix, the array layout or
  // the JSON escaping would orphan every request registered under the old ids, since a replay
  // finds them by this id.
  NativeProtocolInvocation inv = PrepareTest::Call("call-1");
  Result<std::string> id = nativeExplicitPrepareOperation(inv);
  ZELNOR_ASSERT_OK(id);
  EXPECT_EQ(*id, "prepare_b939770409f77050ab70b2b78fdb23da726355bf9f7cb26d00792e1ed50cf0c9");
  // 8 characters of "prepare_" and 64 hex digits of SHA-256 make 72.
  EXPECT_EQ(id->size(), 72u);
  // HTML characters and the line separator are escaped as the standard encoder does.
  inv.PrepareCallID = "c<&>\u2028x";
  // The digest is taken over the escaped JSON text, so an encoder that wrote <, & or U+2028 raw
  // would give another id for the same call.
  EXPECT_EQ(nativeExplicitPrepareOperation(inv).value_or(""),
            "prepare_f18a9f5a0589a43dea2f2694e3fbb64f7c5349733f1aa8c9d095e1a58b794832");
  // Another runtime session gives another id.
  EXPECT_NE(
      nativeExplicitPrepareOperation(PrepareTest::Call("call-1", "ap-session-2")).value_or(""),
      *id);
  // No call id: no explicit operation.
  EXPECT_EQ(nativeExplicitPrepareOperation(PrepareTest::Call("")).value_or("x"), "");
}

// The limit is counted in bytes and is inclusive: 512 passes and 513 fails. Padding is refused,
// not trimmed, so "call-1" and " call-1" can't silently become one operation. A call id without a
// session is refused because the digest needs both.
TEST(ExplicitPrepareOperationTest, RefusesMalformedCallIDs) {
  struct Case {
    const char* name;
    std::string call;
    std::string session;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"512 bytes", std::string(512, 'c'), "ap-session-1", true},
      {"513 bytes", std::string(513, 'c'), "ap-session-1", false},
      {"leading blank", " call-1", "ap-session-1", false},
      {"trailing blank", "call-1 ", "ap-session-1", false},
      {"blank", "  ", "ap-session-1", false},
      {"no session", "call-1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> id = nativeExplicitPrepareOperation(PrepareTest::Call(c.call, c.session));
    EXPECT_EQ(id.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(ErrorOf(id).Is(ErrInvalid));
    }
  }
}

// The decision is filled in on purpose: if the record ever started to write decisions, the exact
// string compared below would no longer match.
TEST(PreparedRequestRecordTest, WritesTheRequestAlone) {
  NativeProtocolPreparedRequest p;
  p.Request.ID = "r1";
  p.Request.Members = {{"m", "a", "c"}};
  p.Request.Options.bytes = "{}";
  p.Decisions = {{{"m", "a", "c"}, true}};
  EXPECT_EQ(
      json::Marshal(p).value_or(""),
      R"({"id":"r1","members":[{"member_id":"m","attempt_id":"a","config_hash":"c"}],"options":{}})");
}

// ---- against the database

class PreparationTest : public PrepareTest {
 protected:
  // The defaults describe the plain case of a video and a text member on the default canvas with
  // no guard, so a test spells out just what it varies. Options that need a guard must be passed
  // together with one.
  Result<NativeProtocolPreparedRequest> Prepare(
      const NativeProtocolInvocation& inv,
      const std::vector<nativeprotocol::PreparedMember>& members = VideoAndText(),
      const std::string& options = kCanvasOptions,
      const std::vector<NativeProtocolPrepareGuard>& guards = {}) {
    return PrepareNativeProtocolInvocation(store_, ctx_, Route(), inv, members, options, guards);
  }
  // The approved member ids of the decisions.
  static std::vector<std::string> Approved(const NativeProtocolPreparedRequest& p) {
    // Keeps the order in which the store returned the decisions, so a caller that expects more
    // than one member has to sort before comparing.
    std::vector<std::string> out;
    for (const nativeprotocol::Decision& d : p.Decisions) {
      if (d.Approved) out.push_back(d.Member.MemberID);
    }
    return out;
  }
  // The member id of the node's member in a request of the operation.
  static std::string MemberIDOf(const std::string& operation,
                                const nativeprotocol::PreparedMember& m) {
    Result<nativeprotocol::PreparedMemberResult> r =
        nativeprotocol::PrepareMember(Binding().Scope(), operation, m);
    ZELNOR_EXPECT_OK(r);
    return r ? r->Ref.MemberID : "";
  }
  // Chat-retry options over one source of the request.
  static std::string ChatRetryOptions(const nativeprotocol::PreparedRequest& source) {
    // Takes the first ref alone, so the source must have at least one member, and that member must
    // be the one on node n-video because the node id below is fixed.
    const nativeprotocol::MemberRef& ref = source.Refs.front();
    return R"({"canvas_id":"canvas-1","chat_retry":{"source_revision":"rev-1","sources":[{"member_id":")" +
           ref.MemberID + R"(","attempt_id":")" + ref.AttemptID + R"(","config_hash":")" +
           ref.ConfigHash + R"(","request_id":")" + source.Request.ID +
           R"(","node_id":"n-video"}]}})";
  }
};

// The text member is approved in all four cases. The mode affects just the video, so the video's
// decision is what tells the cases apart.
TEST_F(PreparationTest, TheApprovalModeDecidesWhatIsApprovedWithoutTheUser) {
  struct Case {
    const char* name;
    std::optional<std::string> row;  // the thread's mode row, none: no row
    std::string taskPolicy;
    bool videoApproved;
  };
  const std::vector<Case> cases = {
      {"no mode row prepares in ask", std::nullopt, "inherit", false},
      {"ask", "ask", "inherit", false},
      {"auto", "auto", "inherit", true},
      {"the task's own auto outweighs the thread's ask", "ask", "auto", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty store, as the row counts below expect exactly one request and two
    // member configs. The framework has already run SetUp once before the body and runs TearDown
    // once after it, so this pair keeps the calls balanced.
    TearDown();
    SetUp();
    // Without a value no row is written at all, which is a different path from a stored "ask" even
    // though both leave the video waiting.
    if (c.row) SetMode(*c.row);
    SetTask({{"generation_approval_policy", c.taskPolicy}});
    Result<NativeProtocolPreparedRequest> p = Prepare(Call("call-1"));
    ZELNOR_ASSERT_OK(p);
    // The same call id as the prepare above gives the operation id under which its member ids were
    // derived.
    Result<std::string> op = nativeExplicitPrepareOperation(Call("call-1"));
    ZELNOR_ASSERT_OK(op);
    const std::string video = MemberIDOf(*op, VideoAndText()[0]);
    const std::string text = MemberIDOf(*op, VideoAndText()[1]);
    std::vector<std::string> want = {text};
    if (c.videoApproved) want.push_back(video);
    std::vector<std::string> got = Approved(*p);
    // Both lists are sorted because the decisions come in the store's read order, while want is
    // built text first.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(p->Request.Members.size(), 2u);
    EXPECT_EQ(Rows("agent_native_core_requests"), 1);
    EXPECT_EQ(Rows("agent_native_core_member_configs"), 2);
    // The approval view shows the same decisions, with the host's settings of each member.
    Result<std::vector<NativeProtocolApprovalMemberView>> views =
        nativeProtocolApprovalMembers(ctx_, nativeprotocol::NewStore(db_), Binding().Scope(),
                                      p->Request.ID, {testsupport::FixedSettingsProjector()});
    ZELNOR_ASSERT_OK(views);
    ASSERT_EQ(views->size(), 2u);
    for (const NativeProtocolApprovalMemberView& v : *views) {
      SCOPED_TRACE(v.NodeID);
      const bool approved = v.Member.MemberID == text || c.videoApproved;
      if (approved) {
        EXPECT_EQ(v.Approved, std::optional<bool>(true));
      } else {
        // A member that waits for the user has no decision at all. An empty optional means
        // undecided, which must not be confused with a stored false.
        EXPECT_FALSE(v.Approved.has_value());
      }
      ASSERT_TRUE(v.Spec.has_value());
      // The settings shown to the user must be the ones the member was registered with, which the
      // config hash ties together.
      EXPECT_EQ(v.Spec->SpecHash, v.Member.ConfigHash);
    }
  }
}

// The mode row is keyed by the project's owner: after a change of owner the thread has no row for
// the new one, and a missing row never lets a media member through without the user.
TEST_F(PreparationTest, AChangeOfOwnerKeepsTheThreadAsking) {
  SetMode("ask");
  SetTask({{"generation_approval_policy", "inherit"}});
  Result<NativeProtocolPreparedRequest> before = Prepare(Call("call-1"));
  ZELNOR_ASSERT_OK(before);
  // One approval is the text member; the video waits under "ask".
  EXPECT_EQ(Approved(*before).size(), 1u);

  // The mode row still exists after this, but it belongs to the former owner. The lookup goes by
  // the current owner and so finds nothing.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE projects SET user_id = 99 WHERE project_id = 'p1'"));
  // A new call id is needed here: "call-1" would be replayed with its stored decisions, and the
  // mode would not be worked out again.
  Result<NativeProtocolPreparedRequest> after = Prepare(Call("call-2"));
  ZELNOR_ASSERT_OK(after);
  Result<std::string> op = nativeExplicitPrepareOperation(Call("call-2"));
  ZELNOR_ASSERT_OK(op);
  EXPECT_EQ(Approved(*after), std::vector<std::string>{MemberIDOf(*op, VideoAndText()[1])});
  // Retries read the mode by the same rule as prepares, so the two must agree after the change of
  // owner.
  Result<std::string> retryMode = NativeProtocolRetryMode(store_, ctx_, Binding());
  ZELNOR_ASSERT_OK(retryMode);
  EXPECT_EQ(*retryMode, "ask");

  // The task's own "auto" still decides without a row.
  SetTask({{"generation_approval_policy", "auto"}});
  Result<NativeProtocolPreparedRequest> own = Prepare(Call("call-3"));
  ZELNOR_ASSERT_OK(own);
  // Two approvals mean that the video got through as well, although the new owner still has no
  // mode row.
  EXPECT_EQ(Approved(*own).size(), 2u);
  EXPECT_EQ(NativeProtocolRetryMode(store_, ctx_, Binding()).value_or(""), "auto");
}

TEST_F(PreparationTest, APreparedCallIsReplayedByItsCallID) {
  SetMode("ask");
  CountingPrepareGuard guard;
  // The guard counter is the witness for the replay: it must stay at 1 through the later calls,
  // since the stored request is looked up before the guards run.
  Result<NativeProtocolPreparedRequest> first =
      Prepare(Call("call-1"), VideoAndText(), kCanvasOptions, {guard.Guard()});
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(guard.Calls(), 1);
  ASSERT_EQ(first->Decisions.size(), 1u);  // the text member only
  // Taken after the first prepare has committed, so equality later means that a replay added or
  // changed no row.
  const std::string before = DumpAll();

  // The same call again, even with other members: the first request, no guard, nothing written.
  Result<NativeProtocolPreparedRequest> again = Prepare(
      Call("call-1"), {Member("n-other", "text.generate")}, kCanvasOptions, {guard.Guard()});
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(again->Request, first->Request);
  EXPECT_EQ(again->Decisions, first->Decisions);
  EXPECT_EQ(guard.Calls(), 1);
  EXPECT_EQ(DumpAll(), before);
  // Other options too: the call id is the runtime's tool call, whose first answer stands.
  Result<NativeProtocolPreparedRequest> otherOptions =
      Prepare(Call("call-1"), VideoAndText(), R"({"canvas_id":"canvas-2"})", {guard.Guard()});
  ZELNOR_ASSERT_OK(otherOptions);
  EXPECT_EQ(otherOptions->Request, first->Request);
  EXPECT_EQ(guard.Calls(), 1);
  EXPECT_EQ(DumpAll(), before);

  // Reading goes by the same operation id as the replay but has no members or options to offer, so
  // it can report a request but not register one.
  Result<std::optional<NativeProtocolPreparedRequest>> read =
      ReadNativeProtocolPreparation(store_, ctx_, Route(), Call("call-1"));
  ZELNOR_ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->Request, first->Request);

  // The same call id from another runtime session is another operation (here: refused, the
  // session does not run the task).
  EXPECT_TRUE(ErrorOf(Prepare(Call("call-1", "ap-session-2"))).Is(ErrConflict));
  // A prepare without a call id registers anew.
  Result<NativeProtocolPreparedRequest> plain = Prepare(Call(""));
  // With an empty call id there is no explicit operation to look up, so the same members end up in
  // a request of their own.
  ZELNOR_ASSERT_OK(plain);
  EXPECT_NE(plain->Request.ID, first->Request.ID);
}

TEST_F(PreparationTest, ReadingAPreparationNeedsACallID) {
  // The log is emptied first so that the check below sees the statements of this one call. An
  // empty call id returns before any lookup, whereas "call-9" is looked up and simply not found;
  // both answer with an empty optional, not an error.
  statements_.Clear();
  Result<std::optional<NativeProtocolPreparedRequest>> none =
      ReadNativeProtocolPreparation(store_, ctx_, Route(), Call(""));
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(statements_.Sql().empty());
  Result<std::optional<NativeProtocolPreparedRequest>> notYet =
      ReadNativeProtocolPreparation(store_, ctx_, Route(), Call("call-9"));
  ZELNOR_ASSERT_OK(notYet);
  EXPECT_FALSE(notYet->has_value());
}

TEST_F(PreparationTest, RefusalsBeforeAnyStatement) {
  const std::string chatRetry =
      R"({"canvas_id":"canvas-1","chat_retry":{"source_revision":"rev-1","sources":[{"member_id":"m","attempt_id":"a","config_hash":"c","request_id":"r","node_id":"n"}]}})";
  const std::string scopeRetry = R"({"canvas_id":"canvas-1","scope_retry_request_id":"r1"})";
  // One counting guard is shared by the cases, and its total is checked at the end: no refusal
  // here may come after a guard has run.
  CountingPrepareGuard guard;
  struct Case {
    const char* name;
    NativeProtocolInvocation inv;
    std::string options;
    std::vector<NativeProtocolPrepareGuard> guards;
    Error want;
  };
  NativeProtocolInvocation blankRun = Call("call-1");
  blankRun.RunID = "  ";
  NativeProtocolInvocation noUser = Call("call-1");
  noUser.UserID = 0;
  // What counts is the number of present guards, which must be one for a chat or scope retry. A
  // list holding a null guard has zero and a list of two has two, so both end in ErrConflict,
  // while malformed invocations end in ErrInvalid.
  const std::vector<Case> cases = {
      {"513-byte call id", Call(std::string(513, 'c')), kCanvasOptions, {}, ErrInvalid},
      {"padded call id", Call(" call-1"), kCanvasOptions, {}, ErrInvalid},
      {"blank call id", Call("  "), kCanvasOptions, {}, ErrInvalid},
      {"call id without a session", Call("call-1", ""), kCanvasOptions, {}, ErrInvalid},
      {"blank run id", blankRun, kCanvasOptions, {}, ErrInvalid},
      {"no user", noUser, kCanvasOptions, {}, ErrInvalid},
      {"chat retry without a guard", Call("call-1"), chatRetry, {}, ErrConflict},
      {"chat retry with an absent guard", Call("call-1"), chatRetry, {nullptr}, ErrConflict},
      {"scope retry with two guards",
       Call("call-1"),
       scopeRetry,
       {guard.Guard(), guard.Guard()},
       ErrConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the emptiness check speaks for this case and not for the seeding
    // or the case before.
    statements_.Clear();
    Result<NativeProtocolPreparedRequest> p = Prepare(c.inv, VideoAndText(), c.options, c.guards);
    EXPECT_TRUE(ErrorOf(p).Is(c.want)) << ErrorOf(p).Text();
    EXPECT_TRUE(statements_.Sql().empty());
  }
  // The chat-retry prepare needs its options, a guard and a policy.
  FixedChatRetryPolicy policy;
  struct ChatCase {
    const char* name;
    std::string options;
    NativeProtocolPrepareGuard guard;
    NativeChatRetryApprovalPolicy policy;
  };
  // A missing guard is ErrInvalid here, although the plain prepare answers ErrConflict for the
  // same options: the chat-retry entry point checks its own arguments first.
  const std::vector<ChatCase> chat = {
      {"no chat retry", kCanvasOptions, guard.Guard(), policy.Policy()},
      {"no guard", chatRetry, nullptr, policy.Policy()},
      {"no policy", chatRetry, guard.Guard(), nullptr},
  };
  for (const ChatCase& c : chat) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Result<NativeProtocolPreparedRequest> p = PrepareNativeProtocolChatRetry(
        store_, ctx_, Route(), Call("call-1"), VideoAndText(), c.options, c.guard, c.policy);
    EXPECT_TRUE(ErrorOf(p).Is(ErrInvalid)) << ErrorOf(p).Text();
    EXPECT_TRUE(statements_.Sql().empty());
  }
  EXPECT_EQ(guard.Calls(), 0);
  EXPECT_EQ(policy.Calls(), 0);
}

TEST_F(PreparationTest, ACancelledContextSendsNoStatement) {
  // Each entry must pass on the context it is handed. Using ctx_ instead would run the call with a
  // live context and test nothing.
  ExpectUnsentWhenCancelled({
      {"prepare",
       [&](const Context& done) {
         return ErrorOf(PrepareNativeProtocolInvocation(store_, done, Route(), Call("call-1"),
                                                        VideoAndText(), kCanvasOptions));
       }},
      {"read preparation",
       [&](const Context& done) {
         return ErrorOf(ReadNativeProtocolPreparation(store_, done, Route(), Call("call-1")));
       }},
  });
}

TEST_F(PreparationTest, AFailingGuardOrStatementLeavesNothingWritten) {
  SetMode("ask");
  const std::string before = DumpAll();
  // The refusing guard stands last, behind a passing and an absent one. That shows the null entry
  // is skipped, the order is kept (the passing guard has run once), and the guard's own error text
  // reaches the caller unwrapped.
  CountingPrepareGuard passing, refusing;
  refusing.Refuse(Errorf("guard says no"));
  Result<NativeProtocolPreparedRequest> p = Prepare(Call("call-1"), VideoAndText(), kCanvasOptions,
                                                    {passing.Guard(), nullptr, refusing.Guard()});
  EXPECT_EQ(ErrorOf(p).Text(), "guard says no");
  EXPECT_EQ(passing.Calls(), 1);
  EXPECT_EQ(DumpAll(), before);

  // Each statement of a prepare in turn fails: the prepare fails and nothing remains, until the
  // failure falls past its last statement.
  size_t n = 1;
  // The bound keeps a prepare that fails for another reason from looping forever. If a prepare
  // sent 30 statements, n = 30 would fail the last one and n = 31 would hit none, so the attempt
  // succeeds and the loop stops with n at 31.
  for (; n < 400; ++n) {
    SCOPED_TRACE(n);
    statements_.Clear();
    statements_.FailAt(n, Errorf("injected"));
    Result<NativeProtocolPreparedRequest> attempt = Prepare(Call("call-1"));
    if (attempt.has_value()) break;
    EXPECT_EQ(DumpAll(), before);
  }
  // The last failure was set beyond the end of the successful prepare and never fired. It is
  // withdrawn so that the row count below can't run into it.
  statements_.FailAt(0, Error());
  // Guards against a sweep that ends at once because the injection does not work; the first
  // attempt would then succeed with n at 1.
  EXPECT_GT(n, 10u);
  // The single row comes from the attempt that ended the loop. The failed attempts used the same
  // call id, and none of them left a request for it to replay.
  EXPECT_EQ(Rows("agent_native_core_requests"), 1);
}

TEST_F(PreparationTest, ChatRetryOptionsGoThroughOneGuardAndThePolicy) {
  SetMode("ask");
  const std::vector<nativeprotocol::PreparedMember> sourceMembers = {
      Member("n-video", "media.generate.video")};
  // A chat retry names the member, attempt, config hash and request it retries, so a real source
  // request has to be stored first.
  const nativeprotocol::PreparedRequest source = Register("op-source", sourceMembers);
  const std::string options = ChatRetryOptions(source);
  nativeprotocol::PreparedMember retried = Member("n-video", "media.generate.video", 2);

  // The plain prepare with one guard registers them, and no policy runs (the video waits).
  CountingPrepareGuard guard;
  Result<NativeProtocolPreparedRequest> plain =
      Prepare(Call("call-plain"), {retried}, options, {guard.Guard()});
  ZELNOR_ASSERT_OK(plain);
  EXPECT_EQ(guard.Calls(), 1);
  // Passing the guard permits the registration but approves nothing; under "ask" the video still
  // needs the user or a policy.
  EXPECT_TRUE(Approved(*plain).empty());

  // The chat-retry prepare: the policy approves the video whatever the mode says.
  Result<std::string> op = nativeExplicitPrepareOperation(Call("call-chat"));
  ZELNOR_ASSERT_OK(op);
  Result<nativeprotocol::PreparedMemberResult> ref =
      nativeprotocol::PrepareMember(Binding().Scope(), *op, retried);
  ZELNOR_ASSERT_OK(ref);
  FixedChatRetryPolicy policy({ref->Ref});
  Result<NativeProtocolPreparedRequest> chat = PrepareNativeProtocolChatRetry(
      store_, ctx_, Route(), Call("call-chat"), {retried}, options, guard.Guard(), policy.Policy());
  ZELNOR_ASSERT_OK(chat);
  EXPECT_EQ(policy.Calls(), 1);
  // One call from the plain prepare and one from this one: having a policy does not replace the
  // guard.
  EXPECT_EQ(guard.Calls(), 2);
  EXPECT_EQ(Approved(*chat), std::vector<std::string>{ref->Ref.MemberID});

  // A policy that names a member of another request, or fails, fails the prepare unwritten.
  const std::string before = DumpAll();
  // The source's ref is a real member, but of another request. The two refusals also need call ids
  // of their own, as "call-chat" would be replayed without asking the policy.
  FixedChatRetryPolicy foreign({source.Refs.front()});
  EXPECT_TRUE(
      ErrorOf(PrepareNativeProtocolChatRetry(store_, ctx_, Route(), Call("call-foreign"), {retried},
                                             options, guard.Guard(), foreign.Policy()))
          .Is(ErrConflict));
  FixedChatRetryPolicy failing;
  failing.Refuse(Errorf("policy says no"));
  EXPECT_EQ(
      ErrorOf(PrepareNativeProtocolChatRetry(store_, ctx_, Route(), Call("call-failing"), {retried},
                                             options, guard.Guard(), failing.Policy()))
          .Text(),
      "policy says no");
  EXPECT_EQ(DumpAll(), before);
}

TEST_F(PreparationTest, TwoPreparesOfOneCallRegisterOneRequest) {
  // Both slots start as errors, so a worker that never ran can't be mistaken for one that
  // succeeded.
  SetMode("ask");
  // At once, from two connections.
  std::vector<Result<NativeProtocolPreparedRequest>> results(2, Fail(Errorf("not run")));
  // Each worker opens its own session, as the row lock that orders the two prepares works between
  // transactions of different connections.
  testsupport::RunAtOnce(2, [&](int i) {
    Result<orm::Session> session = OpenSession();
    if (!session) {
      results[i] = Fail(session.error());
      return;
    }
    results[i] = PrepareNativeProtocolInvocation(Database(*session, false), ctx_, Route(),
                                                 Call("call-1"), VideoAndText(), kCanvasOptions);
  });
  ZELNOR_ASSERT_OK(results[0]);
  ZELNOR_ASSERT_OK(results[1]);
  // Whichever worker takes the task lock first registers the request. The other finds it by the
  // call id once the lock is free, so the order doesn't matter to these checks.
  EXPECT_EQ(results[0]->Request, results[1]->Request);
  EXPECT_EQ(Rows("agent_native_core_requests"), 1);

  // Forced: the first holds the task while it registers; the second waits, then replays.
  Result<std::optional<NativeProtocolPreparedRequest>> none =
      ReadNativeProtocolPreparation(store_, ctx_, Route(), Call("call-2"));
  ASSERT_TRUE(none.has_value() && !none->has_value());
  // Stops the writer at its first INSERT, when it already holds the task lock but has committed
  // nothing: the moment at which a second prepare without that lock would also find no request.
  testsupport::StatementPause atInsert(testsupport::NthStatement("INSERT", 1));
  orm::Options paused;
  // The observer goes on the first session alone; on both, the racer could stop at the pause as
  // well instead of waiting on the lock.
  paused.observer = atInsert.Observer();
  Result<orm::Session> first = OpenSession(paused);
  Result<orm::Session> second = OpenSession();
  ASSERT_TRUE(first.has_value() && second.has_value());
  Result<NativeProtocolPreparedRequest> a = Fail(Errorf("not run"));
  Result<NativeProtocolPreparedRequest> b = Fail(Errorf("not run"));
  std::thread writer([&] {
    a = PrepareNativeProtocolInvocation(Database(*first, false), ctx_, Route(), Call("call-2"),
                                        VideoAndText(), kCanvasOptions);
  });
  // The racer may start once the writer is known to stand at the INSERT. Started earlier, it might
  // take the task lock itself and reverse the roles.
  ASSERT_TRUE(atInsert.WaitReached());
  std::thread racer([&] {
    b = PrepareNativeProtocolInvocation(Database(*second, false), ctx_, Route(), Call("call-2"),
                                        VideoAndText(), kCanvasOptions);
  });
  // The racer waits on the task lock the writer holds.
  EXPECT_TRUE(testsupport::WaitForLockWaiters(db_, ctx_));
  // Released after a lock waiter has been seen, so the racer was truly blocked while the writer's
  // request was still uncommitted.
  atInsert.Release();
  writer.join();
  racer.join();
  ZELNOR_ASSERT_OK(a);
  ZELNOR_ASSERT_OK(b);
  EXPECT_EQ(a->Request, b->Request);
  // One request for "call-1" from the first half and one for "call-2".
  EXPECT_EQ(Rows("agent_native_core_requests"), 2);
}

TEST_F(PreparationTest, AContinuedScopeIsConfirmedByItsPolicyApproval) {
  // Mode "auto": the policy approves the members, which confirms the continued scope.
  SetMode("auto");
  ScopeContinuation continuation{"scope-old", "rev-1", {{"n-text", "A calmer sea"}}};
  const std::vector<std::string> targets = {"n-text", "n-video"};
  // The id is derived from the canvas, the revision, the targets and the continuation, so the
  // options below must repeat the same values: canvas-1, rev-2, and n-text before n-video.
  Result<std::string> scopeID =
      ScopeContinuationID(Binding().Scope(), "canvas-1", "rev-2", targets, continuation);
  ZELNOR_ASSERT_OK(scopeID);
  const std::string options =
      R"({"canvas_id":"canvas-1","target_scope_id":")" + *scopeID +
      R"(","graph_revision":"rev-2","target_node_ids":["n-text","n-video"],"scope_continuation":)" +
      *json::Marshal(continuation) + "}";
  // A continuation needs exactly one present guard, even when the thread's mode is "auto".
  CountingPrepareGuard guard;
  // There is no call id here, so the operation id comes from the continuation and the task's root
  // message.
  Result<NativeProtocolPreparedRequest> p =
      Prepare(Call(""), VideoAndText(), options, {guard.Guard()});
  ZELNOR_ASSERT_OK(p);
  EXPECT_EQ(guard.Calls(), 1);
  EXPECT_EQ(p->Decisions.size(), 2u);
  // The confirmation is stored as a task command whose id follows from the scope id, which lets it
  // be looked up later without knowing the request.
  std::vector<AgentPlatformTaskCommandPO> confirmations =
      Commands(std::string(kScopeConfirmationCommandType));
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_EQ(confirmations[0].CommandID, nativeScopeConfirmationCommandID(*scopeID));
  // The operation runs under the continued scope, which is now confirmed.
  ZELNOR_EXPECT_OK(
      RequireNativeProtocolScopeConfirmation(store_, ctx_, Binding(), *scopeID, options));

  // The same scope id over other targets of the operation clashes with the stored one.
  const std::string clash =
      R"({"canvas_id":"canvas-1","target_scope_id":"scope-a","graph_revision":"rev-1","target_node_ids":["n-text"]})";
  // Stores scope-a with n-text as its target. The second prepare repeats canvas, scope id and
  // revision and changes the target alone, so the conflict can have no other cause. Neither needs
  // a guard, as a target scope by itself is not a continuation.
  ZELNOR_ASSERT_OK(Prepare(Call(""), VideoAndText(), clash));
  const std::string before = DumpAll();
  const std::string other =
      R"({"canvas_id":"canvas-1","target_scope_id":"scope-a","graph_revision":"rev-1","target_node_ids":["n-video"]})";
  EXPECT_TRUE(ErrorOf(Prepare(Call(""), VideoAndText(), other)).Is(ErrConflict));
  EXPECT_EQ(DumpAll(), before);
}

// ---- a prepare in a run that carries a user retry

TEST_F(PreparationTest, ARetryRunPreparesItsRegisteredRequest) {
  const std::vector<nativeprotocol::PreparedMember> members = VideoAndText();
  const nativeprotocol::PreparedRequest source = Register("op-source", members);
  // The seeded retry is not yet linked to the run; the test first shows that its presence alone
  // changes nothing.
  const PrepareTest::SeededRetry retry =
      SeedRetry(source, members, "op-source", 0, std::string(kNativeRetryRouteTerminal));

  // An ordinary run: the resolution answers none.
  Result<std::optional<NativeProtocolPreparedRequest>> ordinary = Fail(Errorf("not run"));
  // The resolver reads on the handle it is given, so it is bound to the transaction here. Its
  // answer is kept apart from the transaction's status, which lets the check below report the
  // resolver's own error.
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    ordinary = ResolveNativeProtocolRetryPrepare(store_.WithTx(tx), ctx_, Binding(), {retry.Member},
                                                 kCanvasOptions);
    return Ok();
  }));
  ZELNOR_ASSERT_OK(ordinary);
  EXPECT_FALSE(ordinary->has_value());

  // This link is what turns the run into a retry run: from here on, prepares resolve to the
  // retry's registered request.
  SetRun({{"client_run_id", retry.Credential}});
  const std::string before = DumpAll();
  nativeprotocol::PreparedMember relabelled = retry.Member;
  // The label is just display text and is left out of the comparison, so renaming a node must not
  // block its retry.
  relabelled.NodeLabel = "Renamed";
  Result<NativeProtocolPreparedRequest> p = Prepare(Call("call-1"), {relabelled}, kCanvasOptions);
  ZELNOR_ASSERT_OK(p);
  // The stored request comes back although "call-1" has registered nothing, and the unchanged dump
  // shows that the call id was not recorded either.
  EXPECT_EQ(p->Request, retry.Request.Request);
  EXPECT_EQ(DumpAll(), before);

  struct Case {
    const char* name;
    std::vector<nativeprotocol::PreparedMember> members;
    std::string options;
  };
  nativeprotocol::PreparedMember otherSettings = retry.Member;
  // Execution settings do count, unlike the label: the user retried the stored settings, so other
  // ones must not run under that retry.
  otherSettings.Execution.bytes = R"({"seed":9})";
  // Each case departs from the stored request in one respect: the canvas, a missing canvas, the
  // number of members, or the settings.
  const std::vector<Case> cases = {
      {"another canvas", {retry.Member}, R"({"canvas_id":"canvas-2"})"},
      {"no canvas", {retry.Member}, R"({"purpose":"x"})"},
      {"two members", {retry.Member, members[1]}, kCanvasOptions},
      {"other settings", {otherSettings}, kCanvasOptions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ErrorOf(Prepare(Call(""), c.members, c.options)).Is(ErrConflict));
    EXPECT_EQ(DumpAll(), before);
  }
}

// A prepare call registers its request, member configs, decisions and admissions in one routed
// transaction (a chat retry's also asks the guard and the approval policy there): a fault at any
// statement, or a backend ended before it, keeps none of them.
TEST_F(PreparationTest, AtomicitySweep) {
  const nativeprotocol::PreparedMember retried = Member("n-video", "media.generate.video", 2);
  // The source, guard and policy outlive the rows because the lambdas hold them by reference:
  // setup fills them and run uses them afterwards.
  nativeprotocol::PreparedRequest source;
  CountingPrepareGuard guard;
  // Optional because the approved ref is known once setup has computed it; emplace replaces the
  // policy of the setup before.
  std::optional<FixedChatRetryPolicy> policy;
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "PrepareNativeProtocolInvocation",
          .tables = SweptTables(),
          .setup = [&](const Context&) { return ReseedTask(true); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Runs on the session the sweep passes in, not on store_, since the faults have to hit
            // the statements of this very prepare.
            return testsupport::SweepStatus(
                PrepareNativeProtocolInvocation(Database(s, false), ctx, Route(), Call("call-1"),
                                                VideoAndText(), kCanvasOptions, {}));
          },
          .volatile_columns = {"event_id"},  // random
      },
      {
          .operation = "PrepareNativeProtocolChatRetry",
          .tables = SweptTables(),
          .setup = [&](const Context&) -> Status {
            if (Status st = ReseedTask(true); !st) return Fail(st.error());
            SetMode("ask");
            // Registered anew after each reseed, so run builds its options from the current source
            // and not from values fixed when the rows were made.
            source = Register("op-source", {Member("n-video", "media.generate.video")});
            Result<std::string> op = nativeExplicitPrepareOperation(Call("call-chat"));
            if (!op) return Fail(op.error());
            Result<nativeprotocol::PreparedMemberResult> ref =
                nativeprotocol::PrepareMember(Binding().Scope(), *op, retried);
            if (!ref) return Fail(ref.error());
            policy.emplace(std::vector<nativeprotocol::MemberRef>{ref->Ref});
            // The seeding helpers report trouble as test failures, not as return values. Turning
            // that into an error keeps the sweep from running on a half-seeded store.
            return HasFailure() ? Errorf("the seed failed") : Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(PrepareNativeProtocolChatRetry(
                Database(s, false), ctx, Route(), Call("call-chat"), {retried},
                ChatRetryOptions(source), guard.Guard(), policy->Policy()));
          },
          .volatile_columns = {"event_id"},  // random
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("nativeprotocol preparation", rows);
}

}  // namespace
}  // namespace zelnor::database
