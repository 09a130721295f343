/*
 * Runs the delivery operations of a generation wait against a database session, once per dialect,
 * and judges them by the rows they leave behind. SetUp registers a batch, claims its delivery and
 * marks the batch ready, so a test starts with a running lease under fence 1. From there the flow
 * is freeze, prepare, acceptance, handoff and release, each fenced by the copy in leased_. Prepare
 * and acceptance update that copy through a pointer, while freeze takes it const, so the fixture
 * fills in the frozen request itself. Refusals are mostly proved by the conflict error plus an
 * unchanged Dump() or a count of zero statements.
 */
#include "zelnor/database/native/generationwait/delivery.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationwait/generationwait_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::GenerationWaitTest;

// One registered wait "w1" in delivery del-1 of run-1 (paused on sess-1), claimed at the fake
// clock's time; the batch is ready.
class WaitDeliveryTest : public GenerationWaitTest {
 protected:
  // The order matters: registering creates the delivery row that Claim looks up, and MakeReady
  // needs the lease that Claim returns. The statement log is cleared last, so that it starts empty
  // for the test body.
  void SetUp() override {
    GenerationWaitTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    batch_ = Register("w1");
    leased_ = Claim();
    MakeReady(leased_, batch_);
    statements_.Clear();
  }
  // Freezes the request and brings leased_ into line with the stored row. Prepare compares the
  // caller's body and key with the frozen ones and refuses a difference, so the tests that post
  // call this first.
  void Freeze() {
    Status st = FreezeAgentGenerationWaitDelivery(store_, ctx_, leased_, {"w1"}, payload_);
    ZELNOR_ASSERT_OK(st);
    leased_.RequestBody = payload_.text;
    // Freezing uses the delivery id as the idempotency key, here "del-1".
    leased_.IdempotencyKey = leased_.DeliveryID;
  }
  // The ASSERT comes first because error() is meaningful only on a failed status. It ends this
  // helper alone; the calling test goes on.
  static void ExpectConflict(const Status& st) {
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrGenerationWaitConflict)) << st.error().Text();
  }

  AgentGenerationWaitBatch batch_;
  // The holder's copy of the delivery. Its fence and lease come from the claim in SetUp, and a
  // later claim of the same row makes it stale.
  AgentGenerationWaitDelivery leased_;
  // The keys are not in sorted order, so a store that rewrote the JSON would fail the comparison
  // of RequestBody with this text.
  const orm::Json payload_{R"({"resume": {"b": 1, "a": 2}})"};
};
// The parameter picks the dialect and also serves as the test name's suffix, so it must stay a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(Dialects, WaitDeliveryTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// Claims are judged by the `now` they are given, so the test moves that argument and leaves the
// fake clock where it is.
TEST_P(WaitDeliveryTest, ClaimsOneLeaseAtATime) {
  EXPECT_EQ(leased_.Fence, 1);
  EXPECT_EQ(leased_.LeaseUntil, clock_.StoredNow().Add(kGenerationWaitLease));
  const Time start = clock_.StoredNow();
  struct Case {
    const char* name;
    Duration after;
    std::string id;
    int64_t fence;  // 0: refused
  };
  // The rows build on each other and must keep their order. The first lease ends at start + 60 s,
  // so 59 s is refused and exactly 60 s passes. That claim runs until start + 120 s, which is why
  // 119 s is refused again.
  const std::vector<Case> cases = {
      {"lease running", std::chrono::seconds(59), "del-1", 0},
      {"missing delivery", std::chrono::seconds(60), "del-none", 0},
      {"lease ended", std::chrono::seconds(60), "del-1", 2},
      {"next lease running", std::chrono::seconds(119), "del-1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AgentGenerationWaitDelivery> got =
        ClaimAgentGenerationWaitDelivery(store_, ctx_, c.id, start.Add(c.after));
    if (c.fence == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrGenerationWaitConflict));
    } else {
      ZELNOR_ASSERT_OK(got);
      EXPECT_EQ(got->Fence, c.fence);
      // The new lease counts from the claim's own time: claimed at start + 60 s, it ends at start
      // + 120 s.
      EXPECT_EQ(got->LeaseUntil, start.Add(c.after).Add(kGenerationWaitLease));
    }
  }
  // Final deliveries are never claimed.
  for (const char* status : {"consumed", "canceled", "unknown"}) {
    // The zero lease time removes the other ground for refusal, so the status alone decides. No
    // WHERE is needed, as del-1 is the one delivery here.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "UPDATE agent_generation_wait_deliveries SET status = ?, lease_until = ?",
                 status, Time()));
    Result<AgentGenerationWaitDelivery> got =
        ClaimAgentGenerationWaitDelivery(store_, ctx_, "del-1", start.Add(std::chrono::hours(1)));
    ASSERT_FALSE(got.has_value()) << status;
    EXPECT_TRUE(got.error().Is(ErrGenerationWaitConflict));
  }
}

// Covers both paths of ensure: creating an absent delivery, and meeting an existing one whose
// status, session or run context may rule it out.
TEST_P(WaitDeliveryTest, Ensure) {
  // A delivery without batches; the run goes to awaiting_tool_results.
  SeedRun("run-2", "running", "sess-2");
  ZELNOR_ASSERT_OK(EnsureAgentGenerationWaitDelivery(store_, ctx_, "run-2", "sess-2", "del-2"));
  AgentGenerationWaitDelivery d = Stored("del-2");
  EXPECT_EQ(d.Status, "observing");
  EXPECT_EQ(d.CreatedAt, clock_.StoredNow());
  EXPECT_EQ(RunRow("run-2").Status, "awaiting_tool_results");
  EXPECT_EQ(RunRow("run-2").PlatformStatus, "awaiting_tool_results");

  struct Case {
    const char* name;
    std::string status;  // stored delivery status first
    std::string session;
    std::vector<orm::Json> contexts;
    bool ok;
  };
  // In "first context used" the second entry, {}, does not match the run's context, yet the call
  // passes. The last row gives {} as the first entry and is refused.
  const std::vector<Case> cases = {
      {"sending", "sending", "sess-1", {}, true},
      {"consumed", "consumed", "sess-1", {}, false},
      {"canceled", "canceled", "sess-1", {}, false},
      {"another session", "observing", "sess-x", {}, false},
      {"first context used",
       "observing",
       "sess-1",
       {orm::Json(testsupport::kWaitRunContext), orm::Json("{}")},
       true},
      {"changed context", "observing", "sess-1", {orm::Json("{}")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run is set back to "running" for each case, because a passing case leaves it at
    // "awaiting_tool_results" and the next check would then hold without any write.
    SetRun("run-1", {{"status", "running"}});
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE agent_generation_wait_deliveries SET status = ? WHERE "
                              "delivery_id = 'del-1'",
                              c.status));
    // Taken after the case's own setup writes, so a difference can come only from the call under
    // test.
    const std::string before = Dump();
    Status st =
        EnsureAgentGenerationWaitDelivery(store_, ctx_, "run-1", c.session, "del-1", c.contexts);
    if (c.ok) {
      ZELNOR_EXPECT_OK(st);
      EXPECT_EQ(RunRow().Status, "awaiting_tool_results");
    } else {
      ExpectConflict(st);
      EXPECT_EQ(Dump(), before);
    }
  }
  // Without the tables: refused before any transaction.
  for (const char* table : {"agent_generation_wait_members", "agent_generation_wait_batches",
                            "agent_generation_wait_deliveries"}) {
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, std::string("DROP TABLE ") + table));
  }
  // From here on Dump() cannot be used, since it reads the tables just dropped.
  statements_.Clear();
  Status st = EnsureAgentGenerationWaitDelivery(store_, ctx_, "run-1", "sess-1", "del-1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "generation wait schema missing");
  // Looking for the tables may itself send statements, so the check is that no transaction was
  // opened, not that nothing was sent.
  for (const std::string& sql : statements_.Sql()) EXPECT_NE(sql, "BEGIN");
}

TEST_P(WaitDeliveryTest, GenericUpdate) {
  // Moves now away from the times stored in SetUp, so the updated_at check can tell a fresh value
  // from an old one. The lease still has 57 s to run.
  clock_.Advance(std::chrono::seconds(3));
  // The caller's own updated_at, in the year 2000, must lose against the time the operation adds.
  Status st =
      UpdateAgentGenerationWaitDelivery(store_, ctx_, leased_,
                                        {{"diagnostic", "blender_pause_owner"},
                                         {"updated_at", Time::Date(2000, 1, 1, 0, 0, 0, 0, 0)}});
  ZELNOR_ASSERT_OK(st);
  AgentGenerationWaitDelivery d = Stored();
  EXPECT_EQ(d.Diagnostic, "blender_pause_owner");
  EXPECT_EQ(d.UpdatedAt, clock_.StoredNow());  // updated_at is always now

  // Refusals: an unknown column before any statement; another fence, another context, a final
  // delivery, an ended lease after it.
  statements_.Clear();
  // Column names become part of the SQL text, so an undeclared one has to be stopped before a
  // statement is built. The error is not the conflict, which stands for a lost lease or changed
  // state.
  st = UpdateAgentGenerationWaitDelivery(store_, ctx_, leased_, {{"status; DROP", "x"}});
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Is(ErrGenerationWaitConflict));
  EXPECT_EQ(statements_.Sent(), 0u);

  // A copy carrying the run's actual context passes, which shows that the "changed context"
  // refusal below comes from the content and not from the field being set.
  AgentGenerationWaitDelivery withContext = leased_;
  withContext.ExpectedRunContext = orm::Json(testsupport::kWaitRunContext);
  ZELNOR_ASSERT_OK(UpdateAgentGenerationWaitDelivery(store_, ctx_, withContext,
                                                     {{"next_attempt_at", clock_.StoredNow()}}));
  struct Case {
    const char* name;
    std::function<AgentGenerationWaitDelivery()> copy;
  };
  // Each case starts from a fresh copy of leased_ and spoils one thing: fence 0 against the stored
  // 1, or a context that differs from the run's.
  const std::vector<Case> cases = {
      {"old fence",
       [&] {
         AgentGenerationWaitDelivery c = leased_;
         c.Fence = 0;
         return c;
       }},
      {"changed context",
       [&] {
         AgentGenerationWaitDelivery c = leased_;
         c.ExpectedRunContext = orm::Json(R"({"a":3})");
         return c;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Dump();
    ExpectConflict(
        UpdateAgentGenerationWaitDelivery(store_, ctx_, c.copy(), {{"diagnostic", "x"}}));
    EXPECT_EQ(Dump(), before);
  }
  // The status is judged as stored before the write, so the holder may write a final status once.
  // After that even the right fence and a running lease no longer help.
  ZELNOR_ASSERT_OK(UpdateAgentGenerationWaitDelivery(
      store_, ctx_, leased_, {{"status", std::string(kGenerationWaitUnknown)}}));
  ExpectConflict(UpdateAgentGenerationWaitDelivery(store_, ctx_, leased_, {{"diagnostic", "x"}}));
}

// The generic update writes what the host writes through it (statuses, diagnostics, the next
// attempt, the lease's end), never the delivery's identity or its lease counter.
TEST_P(WaitDeliveryTest, GenericUpdateKeepsIdentityAndFence) {
  for (const char* column : {"delivery_id", "run_id", "ap_session_id", "fence"}) {
    SCOPED_TRACE(column);
    // The forbidden column travels with the permitted "diagnostic", so the test also shows that
    // the update is refused whole and not applied in part.
    orm::ColumnMap set{{"diagnostic", "x"}};
    if (std::string_view(column) == "fence") {
      // The fence is numeric, so it gets an integer and the refusal cannot be put down to a wrong
      // value type.
      set.Set(column, int64_t{7});
    } else {
      set.Set(column, "other");
    }
    const std::string before = Dump();
    statements_.Clear();
    Status st = UpdateAgentGenerationWaitDelivery(store_, ctx_, leased_, set);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(orm::ErrInvalidColumn)) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
    EXPECT_EQ(Dump(), before);
  }
  // All four go through the same copy. Shortening the lease to now + 30 s does not disturb the
  // write after it, because the clock stands still.
  const std::vector<orm::ColumnMap> writes = {
      {{"diagnostic", "blender_pause_owner"}},
      {{"next_attempt_at", clock_.StoredNow().Add(std::chrono::seconds(5))}},
      {{"lease_until", clock_.StoredNow().Add(std::chrono::seconds(30))}},
      {{"status", std::string(kGenerationWaitHandoffReady)}},
  };
  for (const orm::ColumnMap& set : writes) {
    Status st = UpdateAgentGenerationWaitDelivery(store_, ctx_, leased_, set);
    ZELNOR_EXPECT_OK(st);
  }
  for (std::string_view status :
       {kGenerationWaitConsumed, kGenerationWaitCanceled, kGenerationWaitUnknown}) {
    SCOPED_TRACE(status);
    // Raw SQL brings the delivery back from the final status of the previous round, which the
    // fenced update would refuse to leave.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "UPDATE agent_generation_wait_deliveries SET status = 'sending'"));
    Status st =
        UpdateAgentGenerationWaitDelivery(store_, ctx_, leased_, {{"status", std::string(status)}});
    ZELNOR_EXPECT_OK(st);
    EXPECT_EQ(Stored().Status, status);
  }
  AgentGenerationWaitDelivery d = Stored();
  // None of the writes above advanced the fence; only a claim does, so the holder's copy stays
  // usable across its own updates.
  EXPECT_EQ(d.Fence, leased_.Fence);
  EXPECT_EQ(d.RunID, "run-1");
  EXPECT_EQ(d.APSessionID, "sess-1");
}

// Once frozen, the request is fixed: a retry with the same payload is harmless, while another
// payload is a conflict and leaves the stored one in place.
TEST_P(WaitDeliveryTest, Freeze) {
  Freeze();
  AgentGenerationWaitDelivery d = Stored();
  EXPECT_EQ(d.Status, "ready");
  EXPECT_EQ(d.RequestBody, payload_.text);
  EXPECT_EQ(d.IdempotencyKey, "del-1");
  // The same payload again: success, no write.
  const std::string frozen = Dump();
  ZELNOR_ASSERT_OK(FreezeAgentGenerationWaitDelivery(store_, ctx_, leased_, {"w1"}, payload_));
  EXPECT_EQ(Dump(), frozen);
  ExpectConflict(FreezeAgentGenerationWaitDelivery(store_, ctx_, leased_, {"w1"},
                                                   orm::Json(R"({"other":1})")));
  EXPECT_EQ(Dump(), frozen);
}

// A delivery may hold several batches, and its request may be frozen only when the list names them
// all and all are ready.
TEST_P(WaitDeliveryTest, FreezeRefusesIncompleteBatches) {
  // Joins del-1 after the claim. The holder's fence stays valid, but the delivery now has two
  // batches.
  Register("w2");  // still "registered"
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{{"a registered batch", {"w1", "w2"}},
                                         {"a batch missing from the list", {"w1"}},
                                         {"an id of no batch", {"w1", "w9"}}}) {
    SCOPED_TRACE(c.name);
    const std::string before = Dump();
    ExpectConflict(FreezeAgentGenerationWaitDelivery(store_, ctx_, leased_, c.ids, payload_));
    EXPECT_EQ(Dump(), before);
  }
  // The run must be paused on the delivery's session.
  SetRun("run-1", {{"status", "running"}});
  ExpectConflict(FreezeAgentGenerationWaitDelivery(store_, ctx_, leased_, {"w1", "w2"}, payload_));
}

// A post is counted before it is sent, so a retry shows as a second attempt while the time of the
// first post stays.
TEST_P(WaitDeliveryTest, PreparePosts) {
  Freeze();
  ZELNOR_ASSERT_OK(PrepareAgentGenerationWaitPost(store_, ctx_, &leased_));
  const Time first = clock_.StoredNow();
  EXPECT_EQ(leased_.FirstPostAt, first);
  // Ten seconds on, a second prepare raises Attempts to 2. Had it overwritten the first post time,
  // both FirstPostAt checks below would be off by 10 s.
  clock_.Advance(std::chrono::seconds(10));
  ZELNOR_ASSERT_OK(PrepareAgentGenerationWaitPost(store_, ctx_, &leased_));
  AgentGenerationWaitDelivery d = Stored();
  EXPECT_EQ(d.Status, "sending");
  EXPECT_EQ(d.Attempts, 2);
  EXPECT_EQ(d.FirstPostAt, first);
  EXPECT_EQ(leased_.FirstPostAt, first);

  struct Case {
    const char* name;
    std::function<void(AgentGenerationWaitDelivery*)> edit;
    orm::ColumnMap run;
  };
  // A case spoils either the run row, through `run`, or the caller's copy, through `edit`; the
  // unused one stays empty.
  const std::vector<Case> cases = {
      {"pause conflict", nullptr, {{"error_code", "deferred_pause_conflict"}}},
      {"run running", nullptr, {{"status", "running"}}},
      {"other body", [](AgentGenerationWaitDelivery* c) { c->RequestBody = "{}"; }, {}},
      {"other key", [](AgentGenerationWaitDelivery* c) { c->IdempotencyKey = "k"; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's run columns, so each refusal has a single cause.
    SetRun("run-1", {{"status", "awaiting_tool_results"}, {"error_code", ""}});
    if (!c.run.empty()) SetRun("run-1", c.run);
    // Edits go to a copy, otherwise a changed body or key would carry over into the next case.
    AgentGenerationWaitDelivery copy = leased_;
    if (c.edit) c.edit(&copy);
    const std::string before = Dump();
    ExpectConflict(PrepareAgentGenerationWaitPost(store_, ctx_, &copy));
    EXPECT_EQ(Dump(), before);
  }
}

// Follows one delivery from the recorded acceptance through the handoff to its release, so each
// block relies on the rows left by the one before.
TEST_P(WaitDeliveryTest, AcceptanceAndHandoff) {
  Freeze();
  ZELNOR_ASSERT_OK(PrepareAgentGenerationWaitPost(store_, ctx_, &leased_));
  // Refused before any statement: the parent session, an empty child or stream key.
  statements_.Clear();
  for (auto [child, stream] : {std::pair{"sess-1", "s"}, std::pair{"", "s"}, std::pair{"c", ""}}) {
    ExpectConflict(RecordAgentGenerationWaitAcceptance(store_, ctx_, &leased_, child, stream));
  }
  EXPECT_EQ(statements_.Sent(), 0u);

  ZELNOR_ASSERT_OK(RecordAgentGenerationWaitAcceptance(store_, ctx_, &leased_, "child-1", "sk-1"));
  EXPECT_EQ(leased_.Status, "accepted");
  const std::string accepted = Dump();
  // Acceptance writes into the delivery it is given, so the replays use a copy and leased_ keeps
  // the state of the first acceptance.
  AgentGenerationWaitDelivery replay = leased_;
  ZELNOR_ASSERT_OK(RecordAgentGenerationWaitAcceptance(store_, ctx_, &replay, "child-1", "sk-1"));
  EXPECT_EQ(Dump(), accepted);
  ExpectConflict(RecordAgentGenerationWaitAcceptance(store_, ctx_, &replay, "child-2", "sk-1"));
  // Two separate mismatches: "child-2" is not the recorded child, and "ap-x" is not the run's
  // conversation.
  ExpectConflict(
      AcceptAgentGenerationWaitChild(store_, ctx_, leased_, "ap-conv", "child-2", "sk-1"));
  ExpectConflict(AcceptAgentGenerationWaitChild(store_, ctx_, leased_, "ap-x", "child-1", "sk-1"));
  EXPECT_EQ(Dump(), accepted);

  // Twice: the second finds the run running on the child and passes again.
  for (int i = 0; i < 2; ++i) {
    Status st = AcceptAgentGenerationWaitChild(store_, ctx_, leased_, "ap-conv", "child-1", "sk-1");
    ZELNOR_ASSERT_OK(st);
  }
  AgentPlatformRunPO run = RunRow();
  EXPECT_EQ(run.Status, "running");
  EXPECT_EQ(run.PlatformSessionID, "child-1");
  EXPECT_EQ(run.PlatformStreamKey, "sk-1");
  // The seed stored "awaiting_tool_results" and "sse-9" in these two columns, so the empty values
  // show that the handoff cleared them.
  EXPECT_EQ(run.PlatformStatus, "");
  EXPECT_EQ(run.LastPlatformSSEID, "");
  AgentPlatformConversationPO conv;
  ZELNOR_ASSERT_OK(
      db_.Model<AgentPlatformConversationPO>().Where("id = ?", "conv-run-1").Take(ctx_, &conv));
  EXPECT_EQ(conv.LastPlatformSessionID, "child-1");
  EXPECT_EQ(GetAgentGenerationWaitBatch(store_, ctx_, "w1")->value().Status, "consumed");
  AgentGenerationWaitDelivery d = Stored();
  // The handoff moves the status from "accepted" back to "sending"; it is not a final status, so
  // the release below can still pass.
  EXPECT_EQ(d.Status, "sending");
  EXPECT_EQ(d.ChildSessionID, "child-1");

  // Release on another session leaves the run but ends the lease; on the child it pauses the run.
  clock_.Advance(std::chrono::seconds(1));
  // The run is on "child-1", so a release naming "child-x" must not pause it. The delivery's lease
  // is given up all the same.
  ZELNOR_ASSERT_OK(ReleaseAgentGenerationWaitHandoff(store_, ctx_, leased_, "child-x"));
  EXPECT_EQ(RunRow().Status, "running");
  d = Stored();
  EXPECT_TRUE(d.LeaseUntil.IsZero());
  EXPECT_EQ(d.NextAttemptAt, clock_.StoredNow().Add(kGenerationWaitHandoffRetry));
  // The fence still matches, but the zero lease time has ended the lease, so the old holder is
  // refused.
  ExpectConflict(ReleaseAgentGenerationWaitHandoff(store_, ctx_, leased_, "child-1"));
  // A zero lease can be claimed at once. The claim passes although next_attempt_at lies 5 s ahead,
  // so it does not wait for that time.
  AgentGenerationWaitDelivery again = Claim();
  ZELNOR_ASSERT_OK(ReleaseAgentGenerationWaitHandoff(store_, ctx_, again, "child-1"));
  EXPECT_EQ(RunRow().Status, "awaiting_tool_results");
}

// The handoff judges the child against the acceptance recorded on the delivery, not only against
// the caller's copy: a copy taken before the acceptance cannot move the run to another child.
TEST_P(WaitDeliveryTest, HandoffKeepsTheRecordedChild) {
  Freeze();
  ZELNOR_ASSERT_OK(PrepareAgentGenerationWaitPost(store_, ctx_, &leased_));
  // This copy has the current fence and a running lease but no child, so only the stored row can
  // reveal a wrong one.
  const AgentGenerationWaitDelivery beforeAcceptance = leased_;
  ZELNOR_ASSERT_OK(RecordAgentGenerationWaitAcceptance(store_, ctx_, &leased_, "child-1", "sk-1"));
  const std::string accepted = Dump();
  struct Case {
    const char* child;
    const char* streamKey;
  };
  // Both values differ, then only the stream key, then only the child: one mismatch is enough to
  // refuse.
  for (const Case& c :
       std::vector<Case>{{"child-2", "sk-2"}, {"child-1", "sk-2"}, {"child-2", "sk-1"}}) {
    SCOPED_TRACE(std::string(c.child) + "/" + c.streamKey);
    ExpectConflict(AcceptAgentGenerationWaitChild(store_, ctx_, beforeAcceptance, "ap-conv",
                                                  c.child, c.streamKey));
    EXPECT_EQ(Dump(), accepted);
  }
  // The same early copy passes with the recorded pair, so the refusals above were due to the child
  // and stream key, not to the copy's age.
  Status st =
      AcceptAgentGenerationWaitChild(store_, ctx_, beforeAcceptance, "ap-conv", "child-1", "sk-1");
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(RunRow().PlatformSessionID, "child-1");
  EXPECT_EQ(RunRow().PlatformStreamKey, "sk-1");
  AgentGenerationWaitDelivery d = Stored();
  EXPECT_EQ(d.ChildSessionID, "child-1");
  EXPECT_EQ(d.StreamKey, "sk-1");
}

// Without a recorded acceptance the handoff takes the child it is given.
TEST_P(WaitDeliveryTest, HandoffWithoutRecordedChild) {
  Freeze();
  ZELNOR_ASSERT_OK(PrepareAgentGenerationWaitPost(store_, ctx_, &leased_));
  // The acceptance step is left out on purpose of the case: neither the copy nor the row names a
  // child, so there is nothing to compare "child-9" with, and the handoff itself records it.
  Status st = AcceptAgentGenerationWaitChild(store_, ctx_, leased_, "ap-conv", "child-9", "sk-9");
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(RunRow().PlatformSessionID, "child-9");
  EXPECT_EQ(Stored().ChildSessionID, "child-9");
  EXPECT_EQ(GetAgentGenerationWaitBatch(store_, ctx_, "w1")->value().Status, "consumed");
}

TEST_P(WaitDeliveryTest, DoneContextSendsNothing) {
  // Only the derived context is canceled; ctx_ stays usable. The operations below must therefore
  // take ctx, as one given ctx_ would reach the database.
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  AgentGenerationWaitDelivery copy = leased_;
  // Generic because the operations return Status or Result of different types. Success becomes an
  // empty Error, which then fails the check for context::Canceled.
  auto errOf = [](const auto& r) { return r ? Error() : r.error(); };
  const std::vector<std::pair<const char*, std::function<Error()>>> ops = {
      {"register",
       [&] { return errOf(RegisterAgentGenerationWait(store_, ctx, Batch("w9"), {"g"})); }},
      {"observe",
       [&] { return errOf(ObserveAgentGenerationWait(store_, ctx, copy, batch_, {}, {})); }},
      {"read batch", [&] { return errOf(GetAgentGenerationWaitBatch(store_, ctx, "w1")); }},
      {"read batches", [&] { return errOf(GetAgentGenerationWaitBatches(store_, ctx, "del-1")); }},
      {"read members", [&] { return errOf(GetAgentGenerationWaitMembers(store_, ctx, "w1")); }},
      {"ensure",
       [&] {
         return errOf(EnsureAgentGenerationWaitDelivery(store_, ctx, "run-1", "sess-1", "d"));
       }},
      {"claim",
       [&] {
         return errOf(ClaimAgentGenerationWaitDelivery(store_, ctx, "del-1", clock_.StoredNow()));
       }},
      {"update",
       [&] {
         return errOf(UpdateAgentGenerationWaitDelivery(store_, ctx, copy, {{"diagnostic", "x"}}));
       }},
      {"freeze",
       [&] {
         return errOf(FreezeAgentGenerationWaitDelivery(store_, ctx, copy, {"w1"}, payload_));
       }},
      {"prepare", [&] { return errOf(PrepareAgentGenerationWaitPost(store_, ctx, &copy)); }},
      {"acceptance",
       [&] { return errOf(RecordAgentGenerationWaitAcceptance(store_, ctx, &copy, "c", "s")); }},
      {"handoff",
       [&] {
         return errOf(AcceptAgentGenerationWaitChild(store_, ctx, copy, "ap-conv", "c", "s"));
       }},
      {"release", [&] { return errOf(ReleaseAgentGenerationWaitHandoff(store_, ctx, copy, "c")); }},
  };
  // The lambdas run only here, after the cancel, and refer to locals of this test, so they must
  // not outlive it.
  ExpectCanceledUnsent(ops);
}

}  // namespace
}  // namespace zelnor::database
