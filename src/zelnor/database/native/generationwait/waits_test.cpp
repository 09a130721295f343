/*
 * Exercises registration, observation and the reads of generation waits against PostgreSQL and
 * SQLite, with the fixture supplying the store, the context, a clock the tests can advance and a
 * log of sent statements. The cases follow a wait's path: a batch registers into a delivery, a
 * claim takes the lease, observations write members and the result, and a freeze closes the
 * delivery to further waits. Refusals are checked by comparing a Dump() taken just before the call
 * with one taken after it, so a leftover partial write fails the test. State carries over between
 * the steps and table cases of one test, so their order matters.
 */
#include "zelnor/database/native/generationwait/waits.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationwait/generationwait_testing.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::GenerationWaitTest;

class WaitRegistrationTest : public GenerationWaitTest {};
INSTANTIATE_TEST_SUITE_P(Dialects, WaitRegistrationTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// The expected run context is a member callers fill in for the fence, but neither table has a
// column for it, so a record read back from the database does not bring it along.
TEST(GenerationWaitRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<AgentGenerationWaitBatch, AgentGenerationWaitMember,
                                     AgentGenerationWaitDelivery>();
  EXPECT_EQ(AgentGenerationWaitBatch::OrmSchema().FindColumn("expected_run_context"), nullptr);
  EXPECT_EQ(AgentGenerationWaitDelivery::OrmSchema().FindColumn("expected_run_context"), nullptr);
}

TEST_P(WaitRegistrationTest, Probes) {
  EXPECT_FALSE(HasAgentGenerationWaitSchema(Database(), ctx_));
  EXPECT_FALSE(HasAgentGenerationWaitOwnershipSchema(Database(), ctx_));
  EXPECT_TRUE(HasAgentGenerationWaitSchema(store_, ctx_));
  EXPECT_TRUE(HasAgentGenerationWaitOwnershipSchema(store_, ctx_));
  if (postgres()) {
    // The CHECK decides on PostgreSQL: without 'handoff_ready', or missing, the answer is false.
    ZELNOR_ASSERT_OK(testsupport::SetGenerationWaitDeliveryStatusCheck(ctx_, db_, false));
    // The plain schema probe asks only for the tables, so a narrower CHECK leaves it true while
    // the ownership probe turns false.
    EXPECT_TRUE(HasAgentGenerationWaitSchema(store_, ctx_));
    EXPECT_FALSE(HasAgentGenerationWaitOwnershipSchema(store_, ctx_));
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "ALTER TABLE agent_generation_wait_deliveries DROP CONSTRAINT "
                              "agent_generation_wait_deliveries_status_check"));
    EXPECT_FALSE(HasAgentGenerationWaitOwnershipSchema(store_, ctx_));
    // Clearing first limits the log to what follows. The constraint change may be logged too,
    // which is why the loop looks for one exact text instead of counting statements.
    statements_.Clear();
    ZELNOR_ASSERT_OK(testsupport::SetGenerationWaitDeliveryStatusCheck(ctx_, db_, true));
    EXPECT_TRUE(HasAgentGenerationWaitOwnershipSchema(store_, ctx_));
    bool sawProbe = false;
    for (const std::string& sql : statements_.Sql()) {
      sawProbe |= sql ==
                  "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = "
                  "'agent_generation_wait_deliveries'::regclass AND contype = 'c' AND conname = "
                  "'agent_generation_wait_deliveries_status_check'";
    }
    EXPECT_TRUE(sawProbe);
  }
  // SQLite has no CHECK to ask: the column is enough. Each missing table ends the probe.
  for (const char* table : {"agent_generation_wait_members", "agent_generation_wait_batches"}) {
    // The drops add up. With only members gone, the batch probe passes and the second probe fails;
    // in the next round batches are gone as well and the first probe fails.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, std::string("DROP TABLE ") + table));
    EXPECT_FALSE(HasAgentGenerationWaitSchema(store_, ctx_)) << table;
    EXPECT_FALSE(HasAgentGenerationWaitOwnershipSchema(store_, ctx_)) << table;
  }
}

TEST_P(WaitRegistrationTest, RegistersIntoOneDeliveryAndReplays) {
  // Four ids with g1 given twice make three rows. Ordinals are positions in the given list,
  // counted from 0, so g1, g2 and g3 get 0, 1 and 3, and the gap at 2 stays.
  AgentGenerationWaitBatch first = Register("w1", {"g1", "g2", "g1", "g3"});
  EXPECT_EQ(first.Status, "registered");
  EXPECT_FALSE(first.RegisteredAt.IsZero());
  EXPECT_EQ(first.Deadline.Sub(first.RegisteredAt), kGenerationWaitDeadline);
  Result<std::vector<AgentGenerationWaitMember>> members =
      GetAgentGenerationWaitMembers(store_, ctx_, "w1");
  ZELNOR_ASSERT_OK(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].GenerationID, "g1");
  EXPECT_EQ((*members)[1].GenerationID, "g2");
  EXPECT_EQ((*members)[2].GenerationID, "g3");
  EXPECT_EQ((*members)[2].Ordinal, 3);  // the repeated g1 kept its first ordinal
  // Registration creates the delivery without an owner: fence 0 and zero lease times, until a
  // claim takes it.
  AgentGenerationWaitDelivery d = Stored();
  EXPECT_EQ(d.Status, "observing");
  EXPECT_EQ(d.Fence, 0);
  EXPECT_TRUE(d.LeaseUntil.IsZero());
  EXPECT_TRUE(d.NextAttemptAt.IsZero());
  EXPECT_FALSE(d.FirstPostAt.has_value());

  // The replay returns the stored batch at once: one read, nothing else.
  const std::string before = Dump();
  statements_.Clear();
  // The replay names g9 on purpose. Generation ids are not part of a batch's identity, so the
  // stored batch is returned and no g9 member is added.
  Result<AgentGenerationWaitBatch> again =
      RegisterAgentGenerationWait(store_, ctx_, Batch("w1"), {"g9"});
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(again->RegisteredAt, first.RegisteredAt);
  EXPECT_EQ(statements_.Sent(), 3u);  // BEGIN, the read, COMMIT
  EXPECT_EQ(Dump(), before);

  AgentGenerationWaitBatch changed = Batch("w1");
  // The same wait id with a different request hash is a different request, so it is refused
  // instead of being answered with the stored batch.
  changed.RequestHash = "other";
  Result<AgentGenerationWaitBatch> conflict =
      RegisterAgentGenerationWait(store_, ctx_, changed, {"g9"});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().Is(ErrGenerationWaitConflict));

  // A second wait of the same session joins the delivery while it observes.
  Register("w2", {"g4"});
  Result<std::vector<AgentGenerationWaitBatch>> batches =
      GetAgentGenerationWaitBatches(store_, ctx_, "del-1");
  ZELNOR_ASSERT_OK(batches);
  ASSERT_EQ(batches->size(), 2u);

  // Frozen, it takes no third.
  AgentGenerationWaitDelivery leased = Claim();
  MakeReady(leased, (*batches)[0]);
  MakeReady(leased, (*batches)[1]);
  ZELNOR_ASSERT_OK(FreezeAgentGenerationWaitDelivery(store_, ctx_, leased, {"w1", "w2"},
                                                     orm::Json(R"({"resume":1})")));
  // Taken after the freeze, so the later comparison covers only the refused w3 and shows that
  // neither its batch nor its member g5 remained.
  const std::string frozen = Dump();
  Result<AgentGenerationWaitBatch> third =
      RegisterAgentGenerationWait(store_, ctx_, Batch("w3"), {"g5"});
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().Is(ErrGenerationWaitConflict));
  EXPECT_EQ(Dump(), frozen);
}

TEST_P(WaitRegistrationTest, RefusesRunsAndContexts) {
  // run-2 shares sess-1 with the default run, so the "running" case differs from it in run id and
  // status but still passes the session check.
  SeedRun("run-2", "running", "sess-1");
  // The same values as the run's context with the keys in another order. PostgreSQL compares them
  // as JSON and accepts; SQLite compares the bytes and refuses, hence ok is postgres() for this
  // case.
  const std::string reordered = R"({"generation_wait":{"b":[1,2]},"a":1})";
  // prepare changes the stored run, edit changes the batch about to be registered, and a null edit
  // leaves the batch as built. ok is the outcome expected on the dialect under test.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void(AgentGenerationWaitBatch*)> edit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"running", [] {}, [](AgentGenerationWaitBatch* b) { b->RunID = "run-2"; }, true},
      {"created",
       [&] {
         SetRun("run-1", {{"status", "created"}});
       },
       nullptr, false},
      {"canceling",
       [&] {
         SetRun("run-1", {{"status", "canceling"}});
       },
       nullptr, false},
      {"another session", [] {}, [](AgentGenerationWaitBatch* b) { b->APSessionID = "sess-x"; },
       false},
      {"another conversation", [] {},
       [](AgentGenerationWaitBatch* b) { b->APConversationID = "ap-other"; }, false},
      {"same context", [] {},
       [](AgentGenerationWaitBatch* b) {
         b->ExpectedRunContext = orm::Json(testsupport::kWaitRunContext);
       },
       true},
      {"reordered context", [] {},
       [&](AgentGenerationWaitBatch* b) { b->ExpectedRunContext = orm::Json(reordered); },
       postgres()},
      {"changed context", [] {},
       [](AgentGenerationWaitBatch* b) { b->ExpectedRunContext = orm::Json(R"({"a":2})"); }, false},
      {"empty context", [] {},
       [](AgentGenerationWaitBatch* b) { b->ExpectedRunContext = orm::Json(""); }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the status left by an earlier case; without it, "canceling" would make all later
    // cases on run-1 fail.
    SetRun("run-1", {{"status", "awaiting_tool_results"}});
    c.prepare();
    ++n;
    // Each case gets its own wait and delivery, such as w1 in del-1 and then w2 in del-2, so none
    // is taken for a replay or joins a delivery another case created.
    AgentGenerationWaitBatch b = Batch("w" + std::to_string(n), "del-" + std::to_string(n));
    if (c.edit) c.edit(&b);
    const std::string before = Dump();
    Result<AgentGenerationWaitBatch> got = RegisterAgentGenerationWait(store_, ctx_, b, {"g"});
    if (c.ok) {
      ZELNOR_EXPECT_OK(got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrGenerationWaitConflict)) << got.error().Text();
      EXPECT_EQ(Dump(), before);
    }
  }
  // A missing run is the database's not-found.
  Result<AgentGenerationWaitBatch> missing =
      RegisterAgentGenerationWait(store_, ctx_, Batch("wx", "del-x", "run-none"), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));
}

TEST_P(WaitRegistrationTest, ObservationUnderTheLease) {
  AgentGenerationWaitBatch b = Register("w1");
  // The second wait has its own run and delivery but shares the generation id g1, so only the
  // scoping by delivery keeps its member apart from that of w1.
  SeedRun("run-2", "awaiting_tool_results", "sess-1");
  AgentGenerationWaitBatch other = Batch("w2", "del-2", "run-2");
  ZELNOR_ASSERT_OK(RegisterAgentGenerationWait(store_, ctx_, other, {"g1"}));
  AgentGenerationWaitDelivery leased = Claim();

  AgentGenerationWaitMember g1{"w1", "g1", 0, "succeeded", orm::Json(R"({"url":"a"})"), true};
  AgentGenerationWaitMember g2{"w1", "g2", 1, "running", orm::Json(""), false};
  ZELNOR_ASSERT_OK(ObserveAgentGenerationWait(store_, ctx_, leased, b, {g1, g2}, std::nullopt));
  Result<std::optional<AgentGenerationWaitBatch>> read =
      GetAgentGenerationWaitBatch(store_, ctx_, "w1");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->Status, "registered");  // no result: the batch stays

  // A frozen member no longer changes; the batch takes its first result only.
  g1.LastKnownStatus = "failed";
  g2.LastKnownStatus = "succeeded";
  ZELNOR_ASSERT_OK(
      ObserveAgentGenerationWait(store_, ctx_, leased, b, {g1, g2}, orm::Json(R"({"n":1})")));
  // The batch is "ready" after the previous call, so this result finds no "registered" batch to
  // move. The call still succeeds and the first result stays.
  ZELNOR_ASSERT_OK(
      ObserveAgentGenerationWait(store_, ctx_, leased, b, {}, orm::Json(R"({"n":2})")));
  Result<std::vector<AgentGenerationWaitMember>> members =
      GetAgentGenerationWaitMembers(store_, ctx_, "w1");
  ZELNOR_ASSERT_OK(members);
  EXPECT_EQ((*members)[0].LastKnownStatus, "succeeded");
  EXPECT_EQ((*members)[1].LastKnownStatus, "succeeded");
  read = GetAgentGenerationWaitBatch(store_, ctx_, "w1");
  EXPECT_EQ((*read)->Status, "ready");
  std::string result = (*read)->ResultJSON.text;
  // PostgreSQL may return JSON with a space after the colon, so spaces are dropped to compare one
  // text on both dialects.
  std::erase(result, ' ');
  EXPECT_EQ(result, R"({"n":1})");

  // The lease on del-1 writes nothing of del-2's wait.
  AgentGenerationWaitMember foreign{"w2", "g1", 0, "succeeded", orm::Json(""), true};
  const std::string before = Dump();
  // The lease itself is valid, so the call passes its fence and returns OK; its writes simply
  // match no row of the leased delivery.
  ZELNOR_ASSERT_OK(
      ObserveAgentGenerationWait(store_, ctx_, leased, other, {foreign}, orm::Json(R"({"n":3})")));
  EXPECT_EQ(Dump(), before);

  // An expired lease, a closed delivery, another fence: refused, nothing written.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int64_t fence;
  };
  const std::vector<Case> cases = {
      {"old fence", [] {}, leased.Fence - 1},
      {"expired", [&] { clock_.Advance(kGenerationWaitLease); }, leased.Fence},
      {"consumed",
       [&] {
         // The previous case left the clock past the lease's end. Moving lease_until an hour ahead
         // makes the status the only reason for this refusal.
         ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                                   "UPDATE agent_generation_wait_deliveries SET status = "
                                   "'consumed', lease_until = ?",
                                   clock_.Now().Add(std::chrono::hours(1))));
       },
       leased.Fence},
  };
  // The stored g2 is still unfrozen, so "x" would reach its row if the fence let the call through,
  // and the dump would show it.
  g2.LastKnownStatus = "x";
  g2.Frozen = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    AgentGenerationWaitDelivery copy = leased;
    copy.Fence = c.fence;
    const std::string snapshot = Dump();
    Status st = ObserveAgentGenerationWait(store_, ctx_, copy, b, {g2}, orm::Json("{}"));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrGenerationWaitConflict));
    EXPECT_EQ(Dump(), snapshot);
  }
}

TEST_P(WaitRegistrationTest, ReadsOrderAndAnswerNone) {
  // Registered in reverse name order. SQLite's CURRENT_TIMESTAMP counts whole seconds, so both
  // times can be equal, and the check below therefore accepts a tie.
  Register("w-b");
  Register("w-a");
  Result<std::vector<AgentGenerationWaitBatch>> batches =
      GetAgentGenerationWaitBatches(store_, ctx_, "del-1");
  ZELNOR_ASSERT_OK(batches);
  ASSERT_EQ(batches->size(), 2u);
  // Registered by one database clock reading each: by time, then wait id.
  EXPECT_LE((*batches)[0].RegisteredAt.Compare((*batches)[1].RegisteredAt), 0);
  // An unknown wait id is no error for the reads: the single read answers with an empty optional,
  // the member list with an empty vector.
  Result<std::optional<AgentGenerationWaitBatch>> none =
      GetAgentGenerationWaitBatch(store_, ctx_, "nope");
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  Result<std::vector<AgentGenerationWaitMember>> empty =
      GetAgentGenerationWaitMembers(store_, ctx_, "nope");
  ZELNOR_ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zelnor::database
