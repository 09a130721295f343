// Native generation batches: reads, the identity read, the member lock, the time normaliser, the
// task conflict and the table's checks and partial unique indexes, on PostgreSQL.

#include "zelnor/database/native/generation/native_batches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using NativeBatchPO = AgentPlatformNativeGenerationBatchPO;
using NativeMemberPO = AgentPlatformNativeGenerationMemberPO;

// Covers both branches: a given time with an offset, and the zero time replaced by the clock.
TEST(NativeGenerationTimeTest, NormalisesToUTCMicroseconds) {
  // 03:04:05 at five hours behind UTC is 08:04:05 UTC. The 999,999,999 ns become 999,999,000:
  // rounding instead of truncating would carry into the next second.
  EXPECT_EQ(NormalizeNativeGenerationTime(Time::Date(2026, 1, 2, 3, 4, 5, 999'999'999, -5 * 3600)),
            Time::Date(2026, 1, 2, 8, 4, 5, 999'999'000, 0));
  // The one-second margin is needed because truncation can place the result slightly before a
  // clock reading taken just ahead of it.
  const Time before = Time::Now().Add(-std::chrono::seconds(1));
  const Time now = NormalizeNativeGenerationTime(Time());
  EXPECT_TRUE(now.After(before));
  EXPECT_EQ(now.Offset(), 0);
  EXPECT_EQ(now.Nanosecond() % 1000, 0);
}

// Callers may test for the sentinel or ask for the typed state, so both routes are checked, the
// second through an extra layer of wrapping.
TEST(NativeGenerationTaskConflictTest, IsTheConflictSentinel) {
  NativeGenerationTaskConflict conflict;
  conflict.TaskID = "task-1";
  conflict.ActiveNativeHITLBatchID = "batch-0";
  conflict.CancelRequested = true;
  const Error err = conflict.AsError();
  EXPECT_TRUE(err.Is(ErrAgentPlatformNativeGenerationConflict));
  EXPECT_EQ(err.Text(), "native generation batch conflict");
  const Error wrapped = Errorf("prepare: %w", err);
  ASSERT_NE(wrapped.As<NativeGenerationTaskConflict>(), nullptr);
  EXPECT_EQ(wrapped.As<NativeGenerationTaskConflict>()->ActiveNativeHITLBatchID, "batch-0");
  EXPECT_TRUE(wrapped.As<NativeGenerationTaskConflict>()->CancelRequested);
  // The bare sentinel carries no task state, so code that matched it with Is must still check the
  // pointer from As for null.
  EXPECT_EQ(ErrAgentPlatformNativeGenerationConflict.As<NativeGenerationTaskConflict>(), nullptr);
}

// Fixture for the PostgreSQL tests. The session db_ and the statement recorder statements_ come
// from the base class; store_ wraps the same session, so rows created through db_ are visible to
// the functions under test.
class NativeGenerationBatchStoreTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st = testsupport::CreateHostTables(ctx_, db_);
    ZELNOR_ASSERT_OK(st);
  }

  // Builds a row the table accepts, provided status is a known one and the task has no other open
  // batch. The workflow and authorization ids are left for the tests to set. MemberCount is just a
  // stored number here: no test has to insert two members to match it.
  NativeBatchPO batch(std::string id, std::string task, std::string status) {
    NativeBatchPO b;
    b.BatchID = std::move(id);
    b.TaskID = std::move(task);
    b.AgentRunID = "run-1";
    b.ProjectID = "project-1";
    b.ThreadID = "thread-1";
    b.UserID = 5;
    b.PlatformConversationID = "conv-1";
    b.PlatformSessionID = "session-1";
    b.StagedExecutionID = "staged-1";
    b.CanvasID = "canvas-1";
    b.TargetType = "node";
    b.TargetID = "node-1";
    b.Status = std::move(status);
    b.Revision = 1;
    b.MemberCount = 2;
    b.ApprovalMode = "ask";
    b.PayloadHash = std::string(64, 'a');
    b.PreparedPayloadJSON = orm::Json(R"({"members":2})");
    b.CreatedAt = b.UpdatedAt = t0_;
    return b;
  }

  // The node id is derived from the member id, so "m-a" gets "node-m-a" and members of one batch
  // do not share a node.
  NativeMemberPO member(std::string id, std::string batchID, int32_t order) {
    NativeMemberPO m;
    m.MemberID = std::move(id);
    m.BatchID = std::move(batchID);
    m.OrderIndex = order;
    m.NodeID = "node-" + m.MemberID;
    m.NodeInterface = "media.generate.image";
    m.SpecJSON = orm::Json(R"({"prompt":"p"})");
    m.SpecHash = std::string(64, 'b');
    m.Status = "pending";
    m.Revision = 1;
    m.CreatedAt = m.UpdatedAt = t0_;
    return m;
  }

  // Creates one batch with two members, plus a stray member of "batch-2", which has no batch row.
  // The stray one shows up in a result if the batch_id filter is lost.
  void seed() {
    NativeBatchPO b = batch("batch-1", "task-1", "executing");
    b.WorkflowRunID = "wf-1";
    b.WorkflowClientRunID = "client-1";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &b));
    // Position 1 is inserted before position 0, so a read that merely returned rows in insertion
    // order would give m-b first and fail. Elements of an initializer list are const, hence the
    // copy into m.
    for (auto m : {member("m-b", "batch-1", 1), member("m-a", "batch-1", 0)}) {
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &m));
    }
    NativeMemberPO other = member("m-c", "batch-2", 0);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &other));
  }

  static std::vector<std::string> memberIDs(const std::vector<NativeMemberPO>& members) {
    std::vector<std::string> ids;
    for (const auto& m : members) ids.push_back(m.MemberID);
    return ids;
  }

  const Context ctx_ = Context::Background();
  const Time t0_ = Time::Date(2026, 1, 1, 0, 0, 0, 0, 0);
  Database store_;
};

TEST_F(NativeGenerationBatchStoreTest, ReadsBatchesWithMembersInOrder) {
  seed();
  // The padding around the id checks that the lookup trims it before comparing.
  auto got = GetAgentPlatformNativeGenerationBatch(store_, ctx_, " batch-1 ");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->Batch.Status, "executing");
  // Written as {"members":2}; the space after the colon is how PostgreSQL prints jsonb, so this
  // compares the stored form and not the input text.
  EXPECT_EQ(got->Batch.PreparedPayloadJSON.text, R"({"members": 2})");
  EXPECT_EQ(memberIDs(got->Members), (std::vector<std::string>{"m-a", "m-b"}));

  auto byRun = GetAgentPlatformNativeGenerationBatchByWorkflowRun(store_, ctx_, "wf-1 ");
  // Two layers are checked before the double dereference: the outer one says the query worked, the
  // inner one that a batch was found.
  ASSERT_TRUE(byRun.has_value() && byRun->has_value());
  EXPECT_EQ((*byRun)->Batch.BatchID, "batch-1");
  EXPECT_EQ(memberIDs((*byRun)->Members), (std::vector<std::string>{"m-a", "m-b"}));
  auto byClient =
      GetAgentPlatformNativeGenerationBatchByWorkflowClientRun(store_, ctx_, "client-1");
  ASSERT_TRUE(byClient.has_value() && byClient->has_value());
  EXPECT_EQ((*byClient)->Batch.BatchID, "batch-1");

  auto missing = GetAgentPlatformNativeGenerationBatch(store_, ctx_, "batch-9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrAgentPlatformNativeGenerationNotFound));
  EXPECT_EQ(missing.error().Text(), "native generation batch not found");
  // Unlike the lookup by batch id above, an unknown workflow run is a success holding nothing, so
  // callers must test the inner optional.
  auto noRun = GetAgentPlatformNativeGenerationBatchByWorkflowRun(store_, ctx_, "wf-9");
  ZELNOR_ASSERT_OK(noRun);
  EXPECT_FALSE(noRun->has_value());
  auto noClient = GetAgentPlatformNativeGenerationBatchByWorkflowClientRun(store_, ctx_, "");
  ZELNOR_ASSERT_OK(noClient);
  EXPECT_FALSE(noClient->has_value());
}

// A batch outside a workflow stores empty workflow ids: blank ids must not hand it to another
// caller, and send nothing.
TEST_F(NativeGenerationBatchStoreTest, BlankIdsReadNoBatch) {
  NativeBatchPO loose = batch("batch-loose", "task-other", "executing");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &loose));
  // The second id is blank only after trimming, so a plain check for an empty string would not
  // pass.
  for (const std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    // Cleared on each pass, so the final count covers just the three lookups below and not the
    // insert above.
    statements_.Clear();
    auto byRun = GetAgentPlatformNativeGenerationBatchByWorkflowRun(store_, ctx_, id);
    ZELNOR_ASSERT_OK(byRun);
    EXPECT_FALSE(byRun->has_value());
    auto byClient = GetAgentPlatformNativeGenerationBatchByWorkflowClientRun(store_, ctx_, id);
    ZELNOR_ASSERT_OK(byClient);
    EXPECT_FALSE(byClient->has_value());
    auto byID = GetAgentPlatformNativeGenerationBatch(store_, ctx_, id);
    ASSERT_FALSE(byID.has_value());
    EXPECT_TRUE(byID.error().Is(ErrAgentPlatformNativeGenerationNotFound));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(NativeGenerationBatchStoreTest, ReadsTheIdentityBeforeATransaction) {
  seed();
  auto identity = GetAgentPlatformNativeGenerationIdentity(store_, ctx_, "\tbatch-1 ");
  ZELNOR_ASSERT_OK(identity);
  EXPECT_EQ(identity->BatchID, "batch-1");
  EXPECT_EQ(identity->TaskID, "task-1");
  EXPECT_EQ(identity->AgentRunID, "run-1");
  // Seeding leaves a member that points to "batch-2" but no such batch, so this also shows that
  // the identity comes from the batch table alone.
  auto missing = GetAgentPlatformNativeGenerationIdentity(store_, ctx_, "batch-2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrAgentPlatformNativeGenerationNotFound));
}

TEST_F(NativeGenerationBatchStoreTest, DoneContextSendsNothing) {
  // Seeded with the live context first: the rows exist, so a cancelled read cannot be mistaken for
  // one that found nothing.
  seed();
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  statements_.Clear();
  // The reads return different result types; wrapping each in a lambda that yields its Error lets
  // one loop check them all.
  const std::vector<std::pair<const char*, std::function<Error()>>> reads = {
      {"batch",
       [&] { return GetAgentPlatformNativeGenerationBatch(store_, ctx, "batch-1").error(); }},
      {"by workflow run",
       [&] {
         return GetAgentPlatformNativeGenerationBatchByWorkflowRun(store_, ctx, "wf-1").error();
       }},
      {"by client run",
       [&] {
         return GetAgentPlatformNativeGenerationBatchByWorkflowClientRun(store_, ctx, "client-1")
             .error();
       }},
      {"identity",
       [&] { return GetAgentPlatformNativeGenerationIdentity(store_, ctx, "batch-1").error(); }},
      {"members", [&] { return LockNativeGenerationMembers(store_, ctx, "batch-1").error(); }},
  };
  for (const auto& [name, read] : reads) {
    EXPECT_TRUE(read().Is(context::Canceled)) << name;
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Checks the order of the returned rows as well as the SQL, because the rows alone would not
// reveal a lost FOR UPDATE.
TEST_F(NativeGenerationBatchStoreTest, LocksMembersInMemberOrder) {
  seed();
  // The lambda returns a Status, so gtest's fatal assertions, which return void, cannot be used
  // inside it; a failed read is passed out and asserted after the transaction.
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    statements_.Clear();
    auto members = LockNativeGenerationMembers(store_.WithTx(tx), ctx_, "batch-1");
    if (!members) return Fail(members.error());
    EXPECT_EQ(memberIDs(*members), (std::vector<std::string>{"m-a", "m-b"}));
    EXPECT_EQ(statements_.Sql().size(), 1u);
    // The full ordering must stand directly before the locking clause, as this is the sequence in
    // which the member rows are locked.
    EXPECT_NE(statements_.Sql().front().find("ORDER BY order_index ASC, member_id ASC FOR UPDATE"),
              std::string::npos)
        << statements_.Sql().front();
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
}

// Each case changes a valid row and states whether the table takes it. The cases share one table,
// so rows accepted earlier stay and count against later ones.
TEST_F(NativeGenerationBatchStoreTest, TableKeepsOneOpenBatchPerTaskAndItsChecks) {
  // This row stays in place throughout: it holds the open slot of task-1 and the authorization
  // "auth-1" that the cases collide with.
  NativeBatchPO open = batch("batch-1", "task-1", "pending");
  open.AuthorizationID = "auth-1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &open));
  struct Case {
    const char* name;
    std::function<void(NativeBatchPO&)> change;
    bool accepted;
  };
  // Cases that test something other than the open slot move to a task of their own, so that only
  // the intended rule can refuse them. "task-2" is taken by an accepted open batch, so the later
  // ones start at "task-3".
  const std::vector<Case> cases = {
      {"second open batch", [](NativeBatchPO&) {}, false},
      {"closed batch of the task", [](NativeBatchPO& b) { b.Status = "completed"; }, true},
      {"open batch of another task", [](NativeBatchPO& b) { b.TaskID = "task-2"; }, true},
      {"same authorization",
       [](NativeBatchPO& b) {
         b.TaskID = "task-3";
         b.AuthorizationID = "auth-1";
       },
       false},
      {"unknown status",
       [](NativeBatchPO& b) {
         b.TaskID = "task-4";
         b.Status = "paused";
       },
       false},
      {"33 members",
       [](NativeBatchPO& b) {
         b.TaskID = "task-5";
         b.MemberCount = 33;
       },
       false},
      {"bad target",
       [](NativeBatchPO& b) {
         b.TaskID = "task-6";
         b.TargetType = "canvas";
       },
       false},
      {"bad mode",
       [](NativeBatchPO& b) {
         b.TaskID = "task-7";
         b.ApprovalMode = "manual";
       },
       false},
  };
  // Starts at 2 because "batch-1" exists; a fresh id for each case keeps a key collision from
  // causing the refusal.
  int n = 2;
  for (const Case& c : cases) {
    NativeBatchPO b = batch("batch-" + std::to_string(n++), "task-1", "prepared");
    c.change(b);
    EXPECT_EQ(db_.Create(ctx_, &b).ok(), c.accepted) << c.name;
  }
  NativeMemberPO first = member("m-1", "batch-1", 0);
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &first));
  // A different member id at the same position 0, so the refusal comes from the position within
  // the batch.
  NativeMemberPO samePosition = member("m-2", "batch-1", 0);
  EXPECT_FALSE(db_.Create(ctx_, &samePosition).ok());
  // "executing" is valid for a batch but not for a member. Position 1 is free, so the status alone
  // is at fault.
  NativeMemberPO badStatus = member("m-3", "batch-1", 1);
  badStatus.Status = "executing";
  EXPECT_FALSE(db_.Create(ctx_, &badStatus).ok());
}

}  // namespace
}  // namespace zelnor::database

namespace zelnor::database {
namespace {

// The tables as the agent-table set-up makes them on SQLite and the deployment's schema provides
// them on PostgreSQL: one open batch per task, each tool call and authorization in one batch.
class NativeGenerationIndexDialectTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_P(NativeGenerationIndexDialectTest, PartialUniqueIndexes) {
  ZELNOR_ASSERT_OK(
      (db_.AutoMigrate<AgentPlatformNativeGenerationBatchPO, AgentPlatformNativeGenerationMemberPO>(
          ctx_)));
  // The second round runs the statements against indexes that already exist, so they must be
  // repeatable.
  for (int round = 0; round < 2; ++round) {
    for (std::string_view statement : NativeGenerationIndexStatements()) {
      Result<int64_t> n = db_.Exec(ctx_, statement);
      ZELNOR_ASSERT_OK(n) << statement << ": " << n.error().Text();
    }
  }
  // Reports only whether the row was accepted. The parameters are the columns the rules look at;
  // the rest is fixed filler.
  auto insert = [&](const char* id, const char* task, const char* status, const char* authorize,
                    const char* clientRun) {
    AgentPlatformNativeGenerationBatchPO b;
    b.BatchID = id;
    b.TaskID = task;
    b.AgentRunID = "run-1";
    b.ProjectID = "p";
    b.ThreadID = "t";
    b.PlatformConversationID = "conv-1";
    b.PlatformSessionID = "s";
    b.StagedExecutionID = "x";
    b.CanvasID = "c";
    b.TargetType = "node";
    b.TargetID = "n";
    b.Status = status;
    b.Revision = 1;
    b.MemberCount = 1;
    b.ApprovalMode = "ask";
    b.PayloadHash = "h";
    b.PreparedPayloadJSON = orm::Json("{}");
    b.AuthorizeToolCallID = authorize;
    b.WorkflowClientRunID = clientRun;
    return db_.Create(ctx_, &b).ok();
  };
  EXPECT_TRUE(insert("b1", "task-1", "prepared", "call-1", ""));
  EXPECT_FALSE(insert("b2", "task-1", "executing", "", ""));  // a second open batch
  // A rejected batch is closed, so it does not compete with b1 for the open slot of task-1.
  EXPECT_TRUE(insert("b3", "task-1", "rejected", "", ""));
  EXPECT_TRUE(insert("b4", "task-1", "failed", "", ""));         // empty ids are not unique keys
  EXPECT_FALSE(insert("b5", "task-2", "failed", "call-1", ""));  // the same authorize call
  // The task may be reused because b5 was refused and b6 is closed; this row claims "client-1",
  // which makes b7 fail although its task differs.
  EXPECT_TRUE(insert("b6", "task-2", "completed", "", "client-1"));
  EXPECT_FALSE(insert("b7", "task-3", "completed", "", "client-1"));
  EXPECT_FALSE(insert("b8", "task-4", "paused", "", ""));  // the status CHECK
  Result<std::vector<orm::IndexInfo>> indexes =
      db_.Indexes(ctx_, "agent_platform_native_generation_batches");
  ZELNOR_ASSERT_OK(indexes);
  int partial = 0;
  for (const auto& index : *indexes) {
    // The predicate test leaves out the primary key and other indexes that cover the whole table.
    if (index.unique && !index.predicate.empty()) ++partial;
  }
  // The inserts above exercise three of these: open batch, authorize call and client run. Adding
  // or dropping a partial unique index means changing this number.
  EXPECT_EQ(partial, 5);
}

// Runs the same expectations on both databases, so an index statement that only one of them
// honours fails here.
INSTANTIATE_TEST_SUITE_P(Dialects, NativeGenerationIndexDialectTest,
                         ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database
