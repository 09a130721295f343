/*
 * Exercises execute and approval calls against the revisions that govern their requests. Most
 * tests follow one path: Prepare makes requests, PauseOn parks the session on tool calls, Store
 * writes revisions, and Execute runs the entry point while applied_ records which request reached
 * the host's callback. Refusals are shown by equal DumpAll snapshots, so the first snapshot must
 * come after the seeding and before the call under test. A second fixture, run in both dialects,
 * checks the table probe and the revision list on their own.
 */
#include "zelnor/database/conversations/adagent/generation_revisions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/adagent/generation_revisions_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/session_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrDecisionsIncomplete;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;

// The source stored in the root run, and the same source as the host passes it again.
constexpr const char* kStoredSource = R"({"campaign":"c1","n":1})";
// Differs from kStoredSource only in key order and spacing, so a governed call that succeeds with
// it shows that sources are compared as JSON values and not as text.
constexpr const char* kCallerSource = R"({"n":1, "campaign":"c1"})";

// Seeds the root run with kStoredSource so that the source check passes by default. A test that
// wants a refusal changes one side of the comparison: the root run, the revision or the caller's
// argument.
class AdRevisionTest : public testsupport::SessionOpsTest {
 protected:
  void SetUp() override {
    SessionOpsTest::SetUp();
    // A skip or fatal failure in the base set-up returns here normally, so without this check the
    // next line would use a database that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    SetRootSource(kStoredSource);
    // Drops the set-up's own statements from the log, so that a test sees only what it sends
    // itself.
    statements_.Clear();
  }

  // Sets (or, with nullptr, removes) the root run's ad agent source.
  void SetRootSource(const char* source) {
    // The minus operator removes the key altogether, while passing the text null stores a JSON
    // null under it; these are two different states. jsonb_set adds a missing key by default, so a
    // source can be set again after it was removed.
    const std::string sql =
        source == nullptr
            ? "UPDATE agent_platform_runs SET continuation_context_json = "
              "continuation_context_json - 'ad_agent_source' WHERE run_id = 'run-1'"
            : "UPDATE agent_platform_runs SET continuation_context_json = "
              "jsonb_set(continuation_context_json, '{ad_agent_source}', ?::jsonb) WHERE run_id = "
              "'run-1'";
    // The bound argument goes only with the statement that has a placeholder; the removal takes
    // none.
    Result<int64_t> n =
        source == nullptr ? db_.Exec(ctx_, sql) : db_.Exec(ctx_, sql, std::string(source));
    ZELNOR_ASSERT_OK(n);
  }

  // The ID is pasted into the JSON without escaping, so it must hold no quote or backslash. The
  // type "call" is the kind under which CallOf later looks up the binding.
  static std::string ExecuteCall(const std::string& id) {
    return R"({"tool_call_id":")" + id +
           R"(","tool_name":"workflow_execute_generation_batch","type":"call"})";
  }

  // A revision of request (version) executed as effective; confirmed unless told otherwise.
  AdAgentGenerationRevisionPO Revision(const std::string& request, int64_t version,
                                       const std::string& effective, bool confirmed = true) {
    AdAgentGenerationRevisionPO r;
    // The ID joins the first 12 characters of the request to the version: request "r1" at version
    // 2 gives "proposal-r1-2". Requests that agree in those 12 characters and in the version would
    // get the same ID.
    r.ProposalID = "proposal-" + request.substr(0, 12) + "-" + std::to_string(version);
    r.TaskID = "task-1";
    r.RequestID = request;
    r.Version = version;
    r.RunID = "run-1";
    // Task, run and parent session name the rows of the seeded task, and the source equals the
    // root run's. A test that needs a mismatch overwrites just that field in the returned object.
    r.ParentSessionID = "ap-session-1";
    r.EffectiveRequestID = effective;
    r.SourceJSON = orm::Json(kStoredSource);
    r.PayloadJSON = orm::Json("{}");
    r.CreatedAt = clock_.Now();
    r.ExpiresAt = clock_.Now().Add(std::chrono::hours(1));
    // An unset ConfirmedAt is what marks a revision as unconfirmed; the other fields are the same
    // either way.
    if (confirmed) r.ConfirmedAt = clock_.Now();
    return r;
  }
  // Takes its own copy because Create is given a pointer to a mutable object, which leaves the
  // caller's revision untouched.
  void Store(AdAgentGenerationRevisionPO r) {
    Status st = db_.Create(ctx_, &r);
    ZELNOR_ASSERT_OK(st);
  }

  // The execute call through the entry point; records what apply saw.
  Result<bool> Execute(const std::string& call, const std::string& request,
                       const std::vector<AdAgentGenerationRevisionResolver>& resolvers = {},
                       const char* source = kCallerSource, Error applyError = Error()) {
    // Cleared before the call, so an empty applied_ afterwards means that apply was not reached in
    // this call, whatever an earlier one recorded.
    applied_.clear();
    return WithAdAgentGenerationExecution(
        store_, ctx_, Route(), Invocation(), call, request, source,
        [&, applyError](orm::Session& tx, const nativeprotocol::NativeProtocolBinding&,
                        std::string_view effective, const nativeprotocol::PreparedSnapshot& snap,
                        const std::vector<nativeprotocol::MemberRef>& refs) -> Status {
          // Recorded before the write and before any requested failure, so applied_ is set even
          // when the transaction is later rolled back.
          applied_ = std::string(effective);
          // The prepared snapshot and the member references describe the same request, so their
          // sizes must agree for whichever effective request was chosen.
          EXPECT_EQ(snap.Members.size(), refs.size());
          // The caller's own write, which a failure must take back too.
          Result<int64_t> n = tx.Exec(ctx_,
                                      "UPDATE agent_platform_tasks SET revision = revision + 1 "
                                      "WHERE task_id = 'task-1'");
          if (!n) return Fail(n.error());
          // A default Error means that no failure is wanted. A requested one is returned only
          // after the update above, so there is a write for the rollback to undo.
          if (applyError) return applyError;
          return Ok();
        },
        resolvers);
  }
  // Reads through db_ once the call under test has ended, so it shows what that call left behind.
  // A call without a binding comes back as a not-found error.
  Result<nativeprotocol::CallBinding> CallOf(const std::string& call) {
    return nativeprotocol::NewStore(db_).ReadCallBinding(ctx_, Binding().Scope(), Paused(),
                                                         {call, "call"});
  }

  // The effective request that the last Execute handed to apply; empty if apply did not run.
  std::string applied_;
};

// The only stored revision is unconfirmed, so it does not count: the call reports false, apply is
// not run and no row changes. Once the revisions have been looked up, an ungoverned call must also
// leave the two tables named below alone.
TEST_F(AdRevisionTest, NoConfirmedRevisionIsUngovernedAndSendsNoRetryCheck) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  PauseOn({ExecuteCall("e1")});
  Store(Revision(p.Request.ID, 1, p.Request.ID, /*confirmed=*/false));
  const std::string before = DumpAll();
  statements_.Clear();
  Result<bool> governed = Execute("e1", p.Request.ID);
  const std::vector<std::string> sent = statements_.Sql();
  ZELNOR_ASSERT_OK(governed);
  EXPECT_FALSE(*governed);
  EXPECT_EQ(applied_, "");
  EXPECT_EQ(DumpAll(), before);
  // Statements sent before the first mention of the revisions table are not restricted. The flag
  // is set before the checks, so that first statement is itself checked too.
  bool afterRevisions = false;
  for (const std::string& sql : sent) {
    if (sql.find("ad_agent_generation_revisions") != std::string::npos) afterRevisions = true;
    if (afterRevisions) {
      EXPECT_EQ(sql.find("agent_native_core"), std::string::npos) << sql;
      EXPECT_EQ(sql.find("agent_platform_task_commands"), std::string::npos) << sql;
    }
  }
  // Without this, the loop would pass with nothing checked if the revisions table were never read.
  EXPECT_TRUE(afterRevisions);
}

// The stored revision links p2 to p3, so p1 is neither its request nor its effective request and
// the stored rows give no answer. Only then does a resolver count, and only if exactly one was
// passed.
TEST_F(AdRevisionTest, OtherRequestsOnlyAskTheOneResolver) {
  nativeprotocol::PreparedRequest p1 = Prepare("op-1", 1);
  nativeprotocol::PreparedRequest p2 = Prepare("op-2", 1);
  nativeprotocol::PreparedRequest p3 = Prepare("op-3", 1);
  PauseOn({ExecuteCall("e1")});
  Store(Revision(p2.Request.ID, 1, p3.Request.ID));
  int calls = 0;
  AdAgentGenerationRevisionResolver notGoverned =
      [&](orm::Session&, const nativeprotocol::NativeProtocolBinding&, std::string_view,
          const nativeprotocol::PreparedSnapshot&, const std::vector<nativeprotocol::MemberRef>&)
      -> Result<std::optional<AdAgentGenerationRevisionPO>> {
    ++calls;
    // This error is an answer, not a failure: the call still succeeds and reports false, the same
    // outcome as the empty optional of the next resolver.
    return Fail(ErrAdAgentGenerationNotGoverned);
  };
  AdAgentGenerationRevisionResolver none =
      [&](orm::Session&, const nativeprotocol::NativeProtocolBinding&, std::string_view,
          const nativeprotocol::PreparedSnapshot&, const std::vector<nativeprotocol::MemberRef>&)
      -> Result<std::optional<AdAgentGenerationRevisionPO>> {
    ++calls;
    return std::optional<AdAgentGenerationRevisionPO>();
  };
  AdAgentGenerationRevisionResolver governs =
      [&](orm::Session&, const nativeprotocol::NativeProtocolBinding&, std::string_view request,
          const nativeprotocol::PreparedSnapshot&, const std::vector<nativeprotocol::MemberRef>&)
      -> Result<std::optional<AdAgentGenerationRevisionPO>> {
    ++calls;
    // This revision is never stored. It is accepted because the helper confirms it and gives it
    // the root run's ID and source.
    return std::optional<AdAgentGenerationRevisionPO>(
        Revision(std::string(request), 1, p3.Request.ID));
  };
  struct Case {
    const char* name;
    std::vector<AdAgentGenerationRevisionResolver> resolvers;
    int calls;
    bool governed;
  };
  // With two resolvers neither is asked, hence 0 calls although both would govern. The governing
  // case must stay last: it binds e1 to p3, and the checks after the loop read that binding and
  // the applied_ it leaves.
  const std::vector<Case> cases = {
      {"no resolver", {}, 0, false},
      {"not governed", {notGoverned}, 1, false},
      {"none", {none}, 1, false},
      {"two resolvers", {governs, governs}, 0, false},
      {"one resolver that governs", {governs}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The resolvers count through a reference to this variable, so it has to be reset before each
    // case.
    calls = 0;
    Result<bool> governed = Execute("e1", p1.Request.ID, c.resolvers);
    ZELNOR_ASSERT_OK(governed);
    EXPECT_EQ(*governed, c.governed);
    EXPECT_EQ(calls, c.calls);
  }
  EXPECT_EQ(applied_, p3.Request.ID);
  ZELNOR_ASSERT_OK(CallOf("e1"));
  EXPECT_EQ(CallOf("e1")->RequestID, p3.Request.ID);
}

// p1 has version 1 leading to pA, version 2 leading to pB, and an unconfirmed version 3 leading to
// pA. Version 2 is the highest confirmed one, so pB must be applied and bound.
TEST_F(AdRevisionTest, HighestConfirmedVersionGovernsAndEffectiveRequestsMatch) {
  nativeprotocol::PreparedRequest p1 = Prepare("op-1", 1);
  nativeprotocol::PreparedRequest pA = Prepare("op-a", 2);
  nativeprotocol::PreparedRequest pB = Prepare("op-b", 1);
  nativeprotocol::PreparedRequest pC = Prepare("op-c", 1);
  nativeprotocol::PreparedRequest p0 = Prepare("op-0", 1);
  PauseOn({ExecuteCall("e1"), ExecuteCall("e2")});
  Store(Revision(p1.Request.ID, 1, pA.Request.ID));
  Store(Revision(p1.Request.ID, 2, pB.Request.ID));
  Store(Revision(p1.Request.ID, 3, pA.Request.ID, /*confirmed=*/false));
  Store(Revision(p0.Request.ID, 1, pC.Request.ID));

  Result<bool> governed = Execute("e1", p1.Request.ID);
  ZELNOR_ASSERT_OK(governed);
  EXPECT_TRUE(*governed);
  EXPECT_EQ(applied_, pB.Request.ID);
  ZELNOR_ASSERT_OK(CallOf("e1"));
  EXPECT_EQ(CallOf("e1")->RequestID, pB.Request.ID);
  // Apply has run once so far, and its single increment brings the task's revision to 2.
  EXPECT_EQ(ReadTask("task-1").Revision, 2);

  // A request that is only an effective request is governed by its revision.
  Result<bool> effective = Execute("e2", pC.Request.ID);
  // pC has no revision of its own; it matches through p0's revision, whose effective request it
  // is. The call is e2 because e1 is already bound to pB.
  ZELNOR_ASSERT_OK(effective);
  EXPECT_TRUE(*effective);
  EXPECT_EQ(applied_, pC.Request.ID);

  // The selection rule on its own.
  std::vector<AdAgentGenerationRevisionPO> confirmed = {
      Revision("r1", 2, "x"), Revision("r1", 1, "y"), Revision("r2", 1, "r1"),
      Revision("r3", 1, "z"), Revision("r4", 1, "z")};
  // The order of the list decides. "r1" matches the first entry by request and yields "x",
  // although the third entry also has it as effective request. "z" is nobody's request, so the
  // last entry with that effective request wins, r4 over r3.
  EXPECT_EQ(selectAdGenerationRevision(confirmed, "r1")->EffectiveRequestID, "x");
  EXPECT_EQ(selectAdGenerationRevision(confirmed, "z")->RequestID, "r4");
  EXPECT_FALSE(selectAdGenerationRevision(confirmed, "none").has_value());
}

// A binding is fixed by the effective request at its first execution. Repeating e1 while p1 still
// leads to pA is a replay; once version 2 leads p1 to pB, the same call would need another binding
// and is refused as a conflict.
TEST_F(AdRevisionTest, RepeatedExecuteCallHoldsItsBinding) {
  nativeprotocol::PreparedRequest p1 = Prepare("op-1", 1);
  nativeprotocol::PreparedRequest pA = Prepare("op-a", 1);
  nativeprotocol::PreparedRequest pB = Prepare("op-b", 1);
  PauseOn({ExecuteCall("e1")});
  Store(Revision(p1.Request.ID, 1, pA.Request.ID));
  EXPECT_EQ(Execute("e1", p1.Request.ID), true);
  EXPECT_EQ(Execute("e1", p1.Request.ID), true);  // the same effective request: a replay
  Store(Revision(p1.Request.ID, 2, pB.Request.ID));
  // Taken after the second revision is stored, so the later comparison covers the refused call
  // alone.
  const std::string before = DumpAll();
  Result<bool> changed = Execute("e1", p1.Request.ID);
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().Is(ErrConflict));
  EXPECT_EQ(DumpAll(), before);
}

// The stored revision names p1 and pA, while the cases call with p2, so the resolver, where one is
// given, decides. The last two cases pass no resolver and fail on the source alone: a wrong source
// is a conflict even for a request that would otherwise be ungoverned.
TEST_F(AdRevisionTest, ExecuteRefusals) {
  nativeprotocol::PreparedRequest p1 = Prepare("op-1", 1);
  nativeprotocol::PreparedRequest pA = Prepare("op-a", 1);
  PauseOn({ExecuteCall("e1")});
  Store(Revision(p1.Request.ID, 1, pA.Request.ID));
  // An unconfirmed revision from a resolver is an error, whereas an unconfirmed stored one merely
  // leaves the call ungoverned.
  auto unconfirmed = [&](orm::Session&, const nativeprotocol::NativeProtocolBinding&,
                         std::string_view request, const nativeprotocol::PreparedSnapshot&,
                         const std::vector<nativeprotocol::MemberRef>&)
      -> Result<std::optional<AdAgentGenerationRevisionPO>> {
    return std::optional<AdAgentGenerationRevisionPO>(
        Revision(std::string(request), 1, pA.Request.ID, /*confirmed=*/false));
  };
  auto otherRun = [&](orm::Session&, const nativeprotocol::NativeProtocolBinding&,
                      std::string_view request, const nativeprotocol::PreparedSnapshot&,
                      const std::vector<nativeprotocol::MemberRef>&)
      -> Result<std::optional<AdAgentGenerationRevisionPO>> {
    AdAgentGenerationRevisionPO r = Revision(std::string(request), 1, pA.Request.ID);
    // Only the run differs, so the conflict can come from nothing else.
    r.RunID = "run-2";
    return std::optional<AdAgentGenerationRevisionPO>(r);
  };
  auto otherSource = [&](orm::Session&, const nativeprotocol::NativeProtocolBinding&,
                         std::string_view request, const nativeprotocol::PreparedSnapshot&,
                         const std::vector<nativeprotocol::MemberRef>&)
      -> Result<std::optional<AdAgentGenerationRevisionPO>> {
    AdAgentGenerationRevisionPO r = Revision(std::string(request), 1, pA.Request.ID);
    // The caller's source and the root run's still agree on campaign c1; only the revision says
    // c2, so it has to be compared as well.
    r.SourceJSON = orm::Json(R"({"campaign":"c2","n":1})");
    return std::optional<AdAgentGenerationRevisionPO>(r);
  };
  nativeprotocol::PreparedRequest p2 = Prepare("op-2", 1);
  struct Case {
    const char* name;
    std::vector<AdAgentGenerationRevisionResolver> resolvers;
    const char* source;
    // A reference to the expected error, so a case may only name an error object that outlives the
    // list.
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"unconfirmed from a resolver", {unconfirmed}, kCallerSource, ErrDecisionsIncomplete},
      {"revision of another run", {otherRun}, kCallerSource, ErrConflict},
      {"revision of another source", {otherSource}, kCallerSource, ErrConflict},
      {"caller's source differs", {}, R"({"campaign":"c9"})", ErrConflict},
      {"empty source", {}, "", ErrConflict},
  };
  const std::string before = DumpAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> governed = Execute("e1", p2.Request.ID, c.resolvers, c.source);
    ASSERT_FALSE(governed.has_value());
    EXPECT_TRUE(governed.error().Is(c.want)) << governed.error().Text();
    // A refusal must leave no trace, which also lets the cases share one seed and run in any
    // order.
    EXPECT_EQ(DumpAll(), before);
  }
}

// The revision maps p1 to itself and both calls are pending, so apart from the root run's missing
// source both entry points would have what they need.
TEST_F(AdRevisionTest, RootRunWithoutSourceRefusesBothEntryPoints) {
  nativeprotocol::PreparedRequest p1 = Prepare("op-1", 1);
  PauseOn({ApprovalCall("a1", p1.Request.ID), ExecuteCall("e1")});
  Store(Revision(p1.Request.ID, 1, p1.Request.ID));
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would leave the loop's list type undeducible. The first round removes the key, the second
  // stores a JSON null, and both count as no source.
  for (const char* stored : {static_cast<const char*>(nullptr), "null"}) {
    SCOPED_TRACE(stored == nullptr ? "absent" : stored);
    SetRootSource(stored);
    EXPECT_TRUE(ErrorOf(Execute("e1", p1.Request.ID)).Is(ErrConflict));
    // The callback would return Ok, so the conflict has to come from the entry point itself.
    Status approval = WithAdAgentGenerationApproval(
        store_, ctx_, Route(), Invocation(), p1.Request.ID, kCallerSource,
        [](orm::Session&, const nativeprotocol::NativeProtocolBinding&,
           const nativeprotocol::PendingCall&, const nativeprotocol::PreparedSnapshot&,
           const std::vector<nativeprotocol::MemberRef>&) -> Status { return Ok(); });
    EXPECT_TRUE(ErrorOf(approval).Is(ErrConflict));
  }
}

// The approval entry point finds the pending approval call of the given request by itself; the
// caller passes no call ID. The callback writes down what it was given, so the test can tell which
// call was picked and whether the callback ran.
TEST_F(AdRevisionTest, ApprovalCallOfThePausedSession) {
  nativeprotocol::PreparedRequest p1 = Prepare("op-1", 2);
  nativeprotocol::PreparedRequest p2 = Prepare("op-2", 1);
  auto approve = [&](const std::string& request, std::string* seen) {
    return WithAdAgentGenerationApproval(
        store_, ctx_, Route(), Invocation(), request, kCallerSource,
        [seen](orm::Session&, const nativeprotocol::NativeProtocolBinding&,
               const nativeprotocol::PendingCall& call,
               const nativeprotocol::PreparedSnapshot& snap,
               const std::vector<nativeprotocol::MemberRef>& refs) -> Status {
          *seen = call.ToolCallID + "/" + call.Kind + "/" + std::to_string(refs.size()) + "/" +
                  std::to_string(snap.Members.size());
          return Ok();
        });
  };
  std::string seen;
  // Nothing is pending yet, which is an error of its own and distinct from the conflict for a
  // request without an approval call.
  EXPECT_TRUE(ErrorOf(approve(p1.Request.ID, &seen)).Is(ErrNativeProtocolSessionNotPaused));
  // The plain call stands first on purpose: the approval call must be chosen by what it is and not
  // by its position.
  PauseOn({PlainCall("c1"), ApprovalCall("a1", p1.Request.ID)});
  Status ok = approve(p1.Request.ID, &seen);
  ZELNOR_ASSERT_OK(ok);
  // Call ID, kind, number of references and number of snapshot members; p1 was prepared with 2
  // members, hence 2/2.
  EXPECT_EQ(seen, "a1/approval/2/2");
  seen.clear();
  // p2 is prepared but no pending call asks for its approval, so the result is a conflict and the
  // callback stays unrun, leaving seen empty.
  EXPECT_TRUE(ErrorOf(approve(p2.Request.ID, &seen)).Is(ErrConflict));
  EXPECT_EQ(seen, "");
  // A failing apply rolls back its writes.
  const std::string before = DumpAll();
  Status failed = WithAdAgentGenerationApproval(
      store_, ctx_, Route(), Invocation(), p1.Request.ID, kCallerSource,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding&,
          const nativeprotocol::PendingCall&, const nativeprotocol::PreparedSnapshot&,
          const std::vector<nativeprotocol::MemberRef>&) -> Status {
        Result<int64_t> n = tx.Exec(ctx_, "UPDATE agent_platform_tasks SET revision = 99");
        if (!n) return Fail(n.error());
        return Errorf("apply failed");
      });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(DumpAll(), before);
}

// Everything done inside the call shares one transaction: the call binding, apply's update and a
// resolver's own writes. An error from either callback must come out unchanged and take all of
// them back.
TEST_F(AdRevisionTest, FailingApplyOrResolverKeepsNoCallBinding) {
  nativeprotocol::PreparedRequest p1 = Prepare("op-1", 1);
  nativeprotocol::PreparedRequest pA = Prepare("op-a", 1);
  nativeprotocol::PreparedRequest p2 = Prepare("op-2", 1);
  PauseOn({ExecuteCall("e1")});
  Store(Revision(p1.Request.ID, 1, pA.Request.ID));
  const std::string before = DumpAll();
  const Error boom = Errorf("apply failed");
  Result<bool> failed = Execute("e1", p1.Request.ID, {}, kCallerSource, boom);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(boom));
  // Not found, rather than a binding to pA, so a later attempt at e1 is free to bind afresh.
  EXPECT_TRUE(CallOf("e1").error().Is(orm::ErrRecordNotFound));
  EXPECT_EQ(DumpAll(), before);

  const Error resolverBoom = Errorf("resolver failed");
  // Writes a real row through the transaction before failing. It is reached because the stored
  // revision does not mention p2.
  AdAgentGenerationRevisionResolver writesThenFails =
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding&, std::string_view,
          const nativeprotocol::PreparedSnapshot&, const std::vector<nativeprotocol::MemberRef>&)
      -> Result<std::optional<AdAgentGenerationRevisionPO>> {
    AdAgentGenerationRevisionPO r = Revision(p2.Request.ID, 1, pA.Request.ID);
    if (Status st = tx.Create(ctx_, &r); !st) return Fail(st.error());
    return Fail(resolverBoom);
  };
  Result<bool> resolverFailed = Execute("e1", p2.Request.ID, {writesThenFails});
  ASSERT_FALSE(resolverFailed.has_value());
  EXPECT_TRUE(resolverFailed.error().Is(resolverBoom));
  // Only the revision seeded for p1 remains; the resolver's row would have made it 2.
  EXPECT_EQ(Rows("ad_agent_generation_revisions"), 1);
  EXPECT_EQ(DumpAll(), before);
}

// A missing table is a normal state and not an error: the probe says false, the list is empty, and
// the execute call reports ungoverned.
TEST_F(AdRevisionTest, MissingTableMakesEveryTaskUngoverned) {
  nativeprotocol::PreparedRequest p1 = Prepare("op-1", 1);
  PauseOn({ExecuteCall("e1")});
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE ad_agent_generation_revisions"));
  EXPECT_EQ(AdAgentGenerationRevisionsEnabled(ctx_, db_), Result<bool>(false));
  Result<std::vector<AdAgentGenerationRevisionPO>> none =
      ConfirmedAdAgentGenerationRevisions(ctx_, db_, "task-1");
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Execute("e1", p1.Request.ID), false);
}

// A probe of the revision table that fails is the call's error, not a missing table: a governed
// call must not run ungoverned because the store could not tell whether revisions exist.
TEST_F(AdRevisionTest, FailedTableProbeFailsTheCall) {
  nativeprotocol::PreparedRequest p1 = Prepare("op-1", 1);
  nativeprotocol::PreparedRequest pA = Prepare("op-a", 1);
  PauseOn({ExecuteCall("e1")});
  // Where the probe comes in the call: an ungoverned call sends the same statements up to it.
  statements_.Clear();
  // This dry run has to come before Store: with no revision it binds nothing, so e1 is still free
  // for the real attempts below.
  ASSERT_EQ(Execute("e1", p1.Request.ID), false);
  // Holds a position counted from 1, with 0 for not found, as FailAt counts: a match at index 4
  // gives 5. The loop stops at the first match.
  size_t probe = 0;
  const std::vector<std::string> sent = statements_.Sql();
  for (size_t i = 0; i < sent.size() && probe == 0; ++i) {
    if (sent[i].find("pg_catalog.pg_class") != std::string::npos) probe = i + 1;
  }
  ASSERT_NE(probe, 0u);
  Store(Revision(p1.Request.ID, 1, pA.Request.ID));
  const std::string before = DumpAll();
  const Error injected = Errorf("injected probe failure");
  statements_.Clear();
  // Hits the probe only if the second call sends the same statements up to it, which is why call,
  // request and source are those of the dry run.
  statements_.FailAt(probe, injected);
  Result<bool> governed = Execute("e1", p1.Request.ID);
  // The streamed value is read only if the assertion fails, that is, when governed does hold a
  // value.
  ASSERT_FALSE(governed.has_value()) << "governed: " << *governed;
  EXPECT_TRUE(governed.error().Is(injected)) << governed.error().Text();
  EXPECT_EQ(applied_, "");
  EXPECT_EQ(DumpAll(), before);
  // Without the fault the same call is governed.
  EXPECT_EQ(Execute("e1", p1.Request.ID), true);
}

// Blank covers the empty string and one of spaces only. Each call blanks a single argument and
// keeps the others usable, so the refusal belongs to that argument. "req" need not exist, because
// the refusal comes before anything is looked up.
TEST_F(AdRevisionTest, BlankIDsSendNothing) {
  auto apply = [](orm::Session&, const nativeprotocol::NativeProtocolBinding&, std::string_view,
                  const nativeprotocol::PreparedSnapshot&,
                  const std::vector<nativeprotocol::MemberRef>&) -> Status { return Ok(); };
  auto approval = [](orm::Session&, const nativeprotocol::NativeProtocolBinding&,
                     const nativeprotocol::PendingCall&, const nativeprotocol::PreparedSnapshot&,
                     const std::vector<nativeprotocol::MemberRef>&) -> Status { return Ok(); };
  for (const std::string blank : {"", "  "}) {
    SCOPED_TRACE("'" + blank + "'");
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(WithAdAgentGenerationExecution(store_, ctx_, Route(), Invocation(), blank,
                                                       "req", kCallerSource, apply))
                    .Is(ErrInvalid));
    EXPECT_TRUE(ErrorOf(WithAdAgentGenerationExecution(store_, ctx_, Route(), Invocation(), "e1",
                                                       blank, kCallerSource, apply))
                    .Is(ErrInvalid));
    EXPECT_TRUE(ErrorOf(WithAdAgentGenerationApproval(store_, ctx_, Route(), Invocation(), blank,
                                                      kCallerSource, approval))
                    .Is(ErrInvalid));
    // Unlike the entry points, the list treats a blank task ID as a task without revisions and
    // returns an empty list, also without a statement.
    Result<std::vector<AdAgentGenerationRevisionPO>> none =
        ConfirmedAdAgentGenerationRevisions(ctx_, db_, blank);
    EXPECT_TRUE(none.has_value() && none->empty());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // An empty callback is refused up front as invalid, like a blank ID.
  EXPECT_TRUE(ErrorOf(WithAdAgentGenerationExecution(store_, ctx_, Route(), Invocation(), "e1",
                                                     "req", kCallerSource, nullptr))
                  .Is(ErrInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(AdRevisionTest, DoneContextsSendNothing) {
  auto apply = [](orm::Session&, const nativeprotocol::NativeProtocolBinding&, std::string_view,
                  const nativeprotocol::PreparedSnapshot&,
                  const std::vector<nativeprotocol::MemberRef>&) -> Status { return Ok(); };
  auto approval = [](orm::Session&, const nativeprotocol::NativeProtocolBinding&,
                     const nativeprotocol::PendingCall&, const nativeprotocol::PreparedSnapshot&,
                     const std::vector<nativeprotocol::MemberRef>&) -> Status { return Ok(); };
  // Each lambda must pass on the context c that it receives; with ctx_ it would run on a live
  // context. The IDs are not blank, so the argument checks cannot be what stops the call.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"WithAdAgentGenerationExecution",
           [&](const Context& c) {
             return ErrorOf(WithAdAgentGenerationExecution(store_, c, Route(), Invocation(), "e1",
                                                           "req", kCallerSource, apply));
           }},
          {"WithAdAgentGenerationApproval",
           [&](const Context& c) {
             return ErrorOf(WithAdAgentGenerationApproval(store_, c, Route(), Invocation(), "req",
                                                          kCallerSource, approval));
           }},
          {"ConfirmedAdAgentGenerationRevisions",
           [&](const Context& c) {
             return ErrorOf(ConfirmedAdAgentGenerationRevisions(c, db_, "task-1"));
           }},
      });
}

// A governed execute call (the revision read, the call bound to its effective request, the host's
// apply and the resume attempt) is one routed transaction: a fault at any statement, or a backend
// ended before it, binds nothing and keeps none of the host's writes.
TEST_F(AdRevisionTest, AtomicitySweep) {
  // Declared outside the row because setup assigns them and run reads them. Each setup prepares
  // them anew after reseeding.
  nativeprotocol::PreparedRequest p1, pA;
  std::vector<std::string> tables = SweptTables();
  // The revisions table is added to the swept list so that its rows are compared as well.
  tables.emplace_back(AdAgentGenerationRevisionPO::TableName());
  const std::vector<testsupport::SweepRow> rows = {{
      .operation = "WithAdAgentGenerationExecution",
      .tables = tables,
      .setup = [&](const Context&) -> Status {
        // The order matters: the root run must exist before its source is set, and the requests
        // must be prepared before a revision can name them.
        if (Status st = ReseedTask(true); !st) return Fail(st.error());
        SetRootSource(kStoredSource);
        p1 = Prepare("op-1", 1);
        pA = Prepare("op-a", 1);
        PauseOn({ExecuteCall("e1")});
        Store(Revision(p1.Request.ID, 1, pA.Request.ID));
        // The helpers report through test assertions and return nothing, so their failures are
        // turned into a status here for the sweep to see.
        return HasFailure() ? Errorf("the seed failed") : Ok();
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // Uses the session and context handed in by the sweep rather than store_ and ctx_, since
        // the faults are aimed at those.
        Result<bool> governed = WithAdAgentGenerationExecution(
            Database(s, false), ctx, Route(), Invocation(), "e1", p1.Request.ID, kCallerSource,
            [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding&, std::string_view,
                const nativeprotocol::PreparedSnapshot&,
                const std::vector<nativeprotocol::MemberRef>&) -> Status {
              Result<int64_t> n = tx.Exec(ctx,
                                          "UPDATE agent_platform_tasks SET revision = revision + 1 "
                                          "WHERE task_id = 'task-1'");
              if (!n) return Fail(n.error());
              return Ok();
            },
            {});
        if (!governed) return Fail(governed.error());
        // An ungoverned result counts as an error, so a run that skipped the binding and the apply
        // cannot pass for a success.
        return *governed ? Ok() : Status(Errorf("not governed"));
      },
      .volatile_columns = {"event_id"},  // random
  }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("adagent revisions", rows);
}

// The probe and the list in both dialects: a probe statement that fails passes its error on.
class AdRevisionProbeTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Creates only the revisions table, which is all that the probe and the list need.
    ZELNOR_ASSERT_OK(db_.AutoMigrate<AdAgentGenerationRevisionPO>(ctx_));
    AdAgentGenerationRevisionPO r;
    r.ProposalID = "proposal-1";
    r.TaskID = "task-1";
    r.RequestID = "req-1";
    r.Version = 1;
    r.RunID = "run-1";
    r.ParentSessionID = "ap-session-1";
    r.EffectiveRequestID = "req-2";
    r.SourceJSON = orm::Json(kStoredSource);
    r.PayloadJSON = orm::Json("{}");
    r.CreatedAt = clock_.Now();
    r.ExpiresAt = clock_.Now().Add(std::chrono::hours(1));
    // Confirmed, because the list returns confirmed revisions only and the test expects to read
    // this row back.
    r.ConfirmedAt = clock_.Now();
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &r));
  }
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, AdRevisionProbeTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(AdRevisionProbeTest, FailedProbeIsAnErrorNotAMissingTable) {
  const Error injected = Errorf("injected probe failure");
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // Fails the very next statement, which is the probe. The call after it, in the same
    // transaction, must answer true, so a failed probe is not remembered as a missing table.
    statements_.FailAt(1, injected);
    EXPECT_TRUE(ErrorOf(AdAgentGenerationRevisionsEnabled(ctx_, tx)).Is(injected));
    EXPECT_EQ(AdAgentGenerationRevisionsEnabled(ctx_, tx), Result<bool>(true));
    // The list meets the fault on its first statement and must pass the error on; an empty list
    // here would look like a task without revisions.
    statements_.FailAt(1, injected);
    Result<std::vector<AdAgentGenerationRevisionPO>> failed =
        ConfirmedAdAgentGenerationRevisions(ctx_, tx, "task-1");
    EXPECT_TRUE(ErrorOf(failed).Is(injected));
    Result<std::vector<AdAgentGenerationRevisionPO>> read =
        ConfirmedAdAgentGenerationRevisions(ctx_, tx, "task-1");
    EXPECT_TRUE(read.has_value() && read->size() == 1u);
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  // No session: no revisions; an ended context: its error, unsent.
  EXPECT_EQ(AdAgentGenerationRevisionsEnabled(ctx_, orm::Session()), Result<bool>(false));
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  statements_.Clear();
  EXPECT_FALSE(AdAgentGenerationRevisionsEnabled(ended, db_).has_value());
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::database
