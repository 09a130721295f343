// Generation approvals: spec comparison, the display payload, the member lock and the look-up by
// node and spec, on PostgreSQL.

#include "zelnor/database/native/generation/approvals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

// Covers both routes to equality, identical bytes and equal JSON values, along with numbers too
// long for a double and repeated keys, where {"a":1,"a":2} equals {"a":2} because the last value
// wins.
TEST(GenerationApprovalSpecTest, ComparesJSONValues) {
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[2]})", R"({"b":[2.0],"a":1})", true},
      {R"({"a": 1})", R"({"a":1e0})", true},
      {"not json", "not json", true},
      {"not json", "not json!", false},
      {R"({"a":1})", "not json", false},
      {R"({"a":null})", R"({})", false},
      {R"({"a":null})", R"({"a":null})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"([1,2])", R"([2,1])", false},
      {R"("1")", R"(1)", false},
      // Integers beyond double precision stay apart (a seed, an id).
      {R"({"seed":9007199254740993})", R"({"seed":9007199254740992})", false},
      {"9007199254740993", "9007199254740993.0", true},
      {"12345678901234567890123", "12345678901234567890124", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualAgentPlatformGenerationApprovalSpecJSON(c.left, c.right), c.equal)
        << c.left << " vs " << c.right;
    // The swapped call checks that the answer does not depend on the side, for instance when only
    // one of the two texts decodes.
    EXPECT_EQ(EqualAgentPlatformGenerationApprovalSpecJSON(c.right, c.left), c.equal)
        << c.right << " vs " << c.left;
  }
}

TEST(GenerationApprovalTimeTest, NormalisesToUTCMicroseconds) {
  // The last argument is an offset of two hours east, so 05:06:07 becomes 03:06:07 in UTC, and
  // truncation turns 123456789 nanoseconds into 123456000.
  const Time given = Time::Date(2026, 3, 4, 5, 6, 7, 123'456'789, 2 * 3600);
  const Time got = NormalizeAgentPlatformGenerationApprovalTime(given);
  EXPECT_EQ(got, Time::Date(2026, 3, 4, 3, 6, 7, 123'456'000, 0));
  // Truncation can move the result slightly before a clock reading taken just ahead of the call; a
  // second of slack keeps the strict comparison below true.
  const Time before = Time::Now().Add(-std::chrono::seconds(1));
  const Time now = NormalizeAgentPlatformGenerationApprovalTime(Time());
  EXPECT_TRUE(now.After(before));
  EXPECT_EQ(now.Offset(), 0);
  // A remainder of zero means whole microseconds, so the current time was truncated like a given
  // one.
  EXPECT_EQ(now.Nanosecond() % 1000, 0);
}

// A pending batch that the display builder accepts when given as many matching members as the
// argument says. The argument sets only the stored count, so a test can make it disagree with the
// list. Group and decision fields stay unset.
AgentPlatformGenerationApprovalBatchPO displayBatch(int32_t members) {
  AgentPlatformGenerationApprovalBatchPO b;
  b.BatchID = "approval_batch_1";
  b.TaskID = "task-1";
  b.ActivityID = "act-1";
  b.AgentRunID = "run-1";
  b.WorkflowRunID = "wf-1";
  b.Kind = "run_group";
  b.CanvasID = "canvas-1";
  b.Status = "pending";
  b.Revision = 3;
  b.MemberCount = members;
  b.CreatedAt = Time::Date(2026, 1, 2, 3, 4, 5, 123'456'000, 0);
  return b;
}

// One position drives the order index and the ids, so members 0 to n-1 form a valid batch with
// displayBatch(n). ActivityID stays empty because the builder refuses a member that has its own
// activity.
AgentPlatformGenerationApprovalPO displayMember(int32_t position) {
  AgentPlatformGenerationApprovalPO m;
  m.ApprovalID = "approval_" + std::to_string(position);
  m.BatchID = "approval_batch_1";
  m.BatchOrderIndex = position;
  m.WorkflowRunID = "wf-1";
  m.NodeRunID = "nr-" + std::to_string(position);
  m.NodeID = "node-" + std::to_string(position);
  m.NodeInterface = "media.generate.image";
  m.Status = "pending";
  m.Revision = 1;
  m.SpecJSON = orm::Json("{}");
  return m;
}

// Compares the entire payload, which pins key order, number text, time format and the absence of
// unset keys in one go. The first member has a label and no decision, the second a decision and no
// label, so each optional member key is seen both present and absent.
TEST(GenerationApprovalDisplayTest, WritesSortedKeysAndKeepsNumberLiterals) {
  AgentPlatformGenerationApprovalPO first = displayMember(0);
  first.NodeLabel = "Hero";
  first.SpecJSON = orm::Json(R"({"seed": 9007199254740993, "b": [1.50, 2e3, -0.0], "a": "<x>"})");
  AgentPlatformGenerationApprovalPO second = displayMember(1);
  second.NodeInterface = "media.generate.video";
  second.Status = "approved";
  second.Revision = 2;
  // A time with no fraction is written as 03:05:00Z, without a decimal point.
  second.DecidedAt = Time::Date(2026, 1, 2, 3, 5, 0, 0, 0);
  // Given out of order: the payload lists members by position.
  Result<std::string> got =
      BuildGenerationApprovalBatchDisplayJSON(displayBatch(2), {second, first});
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(
      *got,
      R"({"approval":{"activity_id":"act-1","agent_run_id":"run-1",)"
      R"("asked_at":"2026-01-02T03:04:05.123456Z","batch_id":"approval_batch_1",)"
      R"("batch_kind":"run_group","canvas_id":"canvas-1","members":[)"
      R"({"approval_id":"approval_0","node_id":"node-0","node_interface":"media.generate.image",)"
      R"("node_label":"Hero","node_run_id":"nr-0","position":0,"revision":1,)"
      R"("spec":{"a":"\u003cx\u003e","b":[1.50,2e3,-0.0],"seed":9007199254740993},)"
      R"("status":"pending","workflow_run_id":"wf-1"},)"
      R"({"approval_id":"approval_1","decided_at":"2026-01-02T03:05:00Z","node_id":"node-1",)"
      R"("node_interface":"media.generate.video","node_run_id":"nr-1","position":1,)"
      R"("revision":2,"spec":{},"status":"approved","workflow_run_id":"wf-1"}],)"
      R"("revision":3,"schema_version":2,"status":"pending","task_id":"task-1",)"
      R"("workflow_run_id":"wf-1"}})");
}

TEST(GenerationApprovalDisplayTest, BatchDecidedAndGroupKeysOnlyWhenSet) {
  AgentPlatformGenerationApprovalBatchPO batch = displayBatch(1);
  batch.CanvasID.clear();
  batch.GroupID = "group-1";
  batch.GroupLabel = "Shots";
  // Half a second appears as .5 in the payload, since trailing zeros of the fraction are dropped.
  batch.DecidedAt = Time::Date(2026, 1, 2, 3, 4, 6, 500'000'000, 0);
  Result<std::string> got = BuildGenerationApprovalBatchDisplayJSON(batch, {displayMember(0)});
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->find("canvas_id"), std::string::npos);
  EXPECT_NE(got->find(R"("decided_at":"2026-01-02T03:04:06.5Z")"), std::string::npos) << *got;
  // The two group keys are neighbours in sorted order, so one search checks both of them and their
  // order.
  EXPECT_NE(got->find(R"("group_id":"group-1","group_label":"Shots")"), std::string::npos) << *got;
  EXPECT_EQ(got->find("node_label"), std::string::npos);
}

// Every case starts from a valid batch of two and breaks one rule. The expected text tells a
// refusal of the batch as a whole from a refusal of a single member.
TEST(GenerationApprovalDisplayTest, RefusesBatchesAndMembersThatDoNotFit) {
  constexpr std::string_view kBatch = "build generation approval batch display: invalid batch";
  constexpr std::string_view kMember = "build generation approval batch display: invalid member";
  struct Case {
    const char* name;
    std::function<void(AgentPlatformGenerationApprovalBatchPO&,
                       std::vector<AgentPlatformGenerationApprovalPO>&)>
        change;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"no batch id", [](auto& b, auto&) { b.BatchID.clear(); }, kBatch},
      {"no activity id", [](auto& b, auto&) { b.ActivityID.clear(); }, kBatch},
      {"count differs", [](auto& b, auto&) { b.MemberCount = 3; }, kBatch},
      {"no members",
       [](auto& b, auto& m) {
         // The stored count drops to zero along with the list, so the two agree and only the rule
         // against empty batches can refuse.
         b.MemberCount = 0;
         m.clear();
       },
       kBatch},
      {"33 members",
       [](auto& b, auto& m) {
         // Count and list agree at 33 and the positions run without a gap, which leaves the upper
         // limit as the sole reason for refusal.
         m.clear();
         for (int i = 0; i < 33; ++i) m.push_back(displayMember(i));
         b.MemberCount = 33;
       },
       kBatch},
      {"position skipped", [](auto&, auto& m) { m[1].BatchOrderIndex = 2; }, kMember},
      {"position repeated", [](auto&, auto& m) { m[1].BatchOrderIndex = 0; }, kMember},
      {"other batch", [](auto&, auto& m) { m[0].BatchID = "approval_batch_2"; }, kMember},
      {"own activity", [](auto&, auto& m) { m[1].ActivityID = "act-9"; }, kMember},
      {"spec not JSON", [](auto&, auto& m) { m[0].SpecJSON = orm::Json("{"); }, kMember},
      {"spec empty", [](auto&, auto& m) { m[0].SpecJSON = orm::Json(); }, kMember},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's change cannot reach the next.
    AgentPlatformGenerationApprovalBatchPO batch = displayBatch(2);
    std::vector<AgentPlatformGenerationApprovalPO> members = {displayMember(0), displayMember(1)};
    c.change(batch, members);
    Result<std::string> got = BuildGenerationApprovalBatchDisplayJSON(batch, members);
    // This has to stop the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  std::vector<AgentPlatformGenerationApprovalPO> full;
  // The limit is inclusive: 32 members are still accepted.
  for (int i = 0; i < 32; ++i) full.push_back(displayMember(i));
  ZELNOR_EXPECT_OK(BuildGenerationApprovalBatchDisplayJSON(displayBatch(32), full));
}

// Runs against PostgreSQL with the approval tables migrated and their indexes in place; the store
// shares the session that the tests use to insert rows.
class GenerationApprovalStoreTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure in the base set-up returns only from that function, so it must be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    for (int round = 0; round < 2; ++round) {  // the set-up may run again
      Status st =
          db_.AutoMigrate<AgentPlatformGenerationApprovalPO, AgentPlatformGenerationApprovalBatchPO,
                          AgentPlatformGenerationApprovalBatchDecisionPO>(ctx_);
      ZELNOR_ASSERT_OK(st);
      // The second round runs these statements against tables that already have the indexes, so
      // each must succeed when there is nothing left to create.
      for (std::string_view statement : GenerationApprovalIndexStatements()) {
        Result<int64_t> n = db_.Exec(ctx_, statement);
        ZELNOR_ASSERT_OK(n) << statement << ": " << n.error().Text();
      }
    }
  }

  // Builds a row whose task, node and spec hash are the ones the lookup tests ask for, so rows
  // differ only by id, status and time. Batch fields stay unset until a test fills them.
  AgentPlatformGenerationApprovalPO approval(std::string id, std::string status, Time created) {
    AgentPlatformGenerationApprovalPO a;
    a.ApprovalID = std::move(id);
    a.TaskID = "task-1";
    a.AgentRunID = "run-1";
    a.WorkflowRunID = "wf-1";
    // Reads the stored id, because the parameter was moved from above.
    a.NodeRunID = "nr-" + a.ApprovalID;
    a.NodeID = "node-1";
    a.NodeInterface = "media.generate.image";
    a.AuthorizationSource = "session";
    a.SpecSchemaVersion = 2;
    a.SpecJSON = orm::Json(R"({"prompt":"x"})");
    a.SpecHash = "hash-1";
    a.Status = std::move(status);
    a.Revision = 1;
    a.CreatedAt = created;
    a.UpdatedAt = created;
    return a;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Checks which row wins when several share task, node and spec hash, then the cases that find
// none.
TEST_F(GenerationApprovalStoreTest, FindsTheFirstApprovedRowOfNodeAndSpec) {
  const Time t0 = Time::Date(2026, 1, 1, 0, 0, 0, 0, 0);
  // The earliest row, approval_a, is pending and must be passed over. Rows c and b tie on time and
  // c is inserted first, so only the order by approval_id makes b the answer; d is later than
  // both.
  std::vector<AgentPlatformGenerationApprovalPO> rows = {
      approval("approval_c", "approved", t0.Add(std::chrono::seconds(1))),
      approval("approval_b", "approved", t0.Add(std::chrono::seconds(1))),
      approval("approval_a", "pending", t0),
      approval("approval_d", "approved", t0.Add(std::chrono::seconds(2))),
  };
  for (auto& row : rows) {
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &row));
  }

  // The spaces around the task and the hash must be trimmed, or no row would match.
  auto found =
      GetAgentPlatformGenerationApprovalByNodeSpec(store_, ctx_, " task-1 ", "node-1", "hash-1 ");
  ZELNOR_ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ApprovalID, "approval_b");
  // The text read back has a space after the colon that the inserted text lacks, as PostgreSQL's
  // jsonb prints its own form. A stored spec therefore cannot be compared with its source byte by
  // byte.
  EXPECT_EQ((*found)->SpecJSON.text, R"({"prompt": "x"})");

  struct Case {
    const char* task;
    const char* node;
    const char* hash;
  };
  // The first three cases have a blank argument and the last two name a task or hash that no row
  // has; both kinds give an empty optional and not an error.
  for (const Case& c :
       {Case{"", "node-1", "hash-1"}, Case{"task-1", " ", "hash-1"}, Case{"task-1", "node-1", ""},
        Case{"task-2", "node-1", "hash-1"}, Case{"task-1", "node-1", "hash-2"}}) {
    statements_.Clear();
    auto none = GetAgentPlatformGenerationApprovalByNodeSpec(store_, ctx_, c.task, c.node, c.hash);
    ZELNOR_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value()) << c.task << "/" << c.node << "/" << c.hash;
  }
}

// A context cancelled before the call must surface as a cancellation error from both reading
// functions, with no statement reaching the server.
TEST_F(GenerationApprovalStoreTest, DoneContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  // Set-up has already sent statements, so the record is emptied for the zero count at the end.
  statements_.Clear();
  auto found = GetAgentPlatformGenerationApprovalByNodeSpec(store_, ctx, "task-1", "node-1", "h");
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().Is(context::Canceled));
  auto members = LockGenerationApprovalBatchMembers(store_, ctx, "batch-1");
  ASSERT_FALSE(members.has_value());
  EXPECT_TRUE(members.error().Is(context::Canceled));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(GenerationApprovalStoreTest, LocksBatchMembersInBatchOrder) {
  const Time t0 = Time::Date(2026, 1, 1, 0, 0, 0, 0, 0);
  std::vector<AgentPlatformGenerationApprovalPO> rows;
  // Rows y and x share position 1 and are inserted with y first, so the expected order z, x, y, w
  // shows approval_id breaking the tie. The lock accepts a repeated position, although the display
  // builder would refuse it.
  for (auto [id, order] : {std::pair{"approval_z", 0}, std::pair{"approval_y", 1},
                           std::pair{"approval_x", 1}, std::pair{"approval_w", 2}}) {
    AgentPlatformGenerationApprovalPO a = approval(id, "pending", t0);
    a.BatchID = "batch-1";
    a.BatchOrderIndex = order;
    a.NodeID = std::string("node-") + id;
    rows.push_back(a);
  }
  AgentPlatformGenerationApprovalPO other = approval("approval_v", "pending", t0);
  // A row of another batch must stay out of the result.
  other.BatchID = "batch-2";
  rows.push_back(other);
  for (auto& row : rows) {
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &row));
  }

  statements_.Clear();
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // Binding the store to the transaction makes the row locks last until it ends.
    auto members = LockGenerationApprovalBatchMembers(store_.WithTx(tx), ctx_, "batch-1");
    // Fatal GoogleTest assertions return void and do not fit a lambda returning Status, so
    // failures are passed out and checked after the transaction.
    if (!members) return Fail(members.error());
    std::vector<std::string> ids;
    for (const auto& m : *members) ids.push_back(m.ApprovalID);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"approval_z", "approval_x", "approval_y", "approval_w"}));
    // An unknown batch yields an empty list, so a caller that needs members has to test for that
    // itself.
    auto none = LockGenerationApprovalBatchMembers(store_.WithTx(tx), ctx_, "batch-9");
    if (!none) return Fail(none.error());
    EXPECT_TRUE(none->empty());
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  ASSERT_GE(statements_.Sql().size(), 2u);
  // The locking select is expected second, after the statement that opens the transaction.
  EXPECT_NE(statements_.Sql()[1].find("FOR UPDATE"), std::string::npos) << statements_.Sql()[1];
}

// Checks that the database itself enforces the batch rules: one open batch for a task, and no
// batch of an unaccepted kind.
TEST_F(GenerationApprovalStoreTest, PartialIndexesKeepOneOpenBatchPerTask) {
  AgentPlatformGenerationApprovalBatchPO open = displayBatch(1);
  open.CreatedAt = open.UpdatedAt = Time::Date(2026, 1, 1, 0, 0, 0, 0, 0);
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &open));
  AgentPlatformGenerationApprovalBatchPO second = open;
  // New batch and activity ids rule out a clash on those, leaving the shared task with a pending
  // batch as the intended conflict.
  second.BatchID = "approval_batch_2";
  second.ActivityID = "act-2";
  EXPECT_FALSE(db_.Create(ctx_, &second).ok());
  // The same row is accepted once its status is approved, which ties the refusal above to the
  // status and not to the task alone.
  second.Status = "approved";
  ZELNOR_EXPECT_OK(db_.Create(ctx_, &second));
  AgentPlatformGenerationApprovalBatchPO badKind = open;
  badKind.BatchID = "approval_batch_3";
  badKind.ActivityID = "act-3";
  // A closed status keeps the open batch from being the expected reason, so that the refusal
  // points to the kind.
  badKind.Status = "canceled";
  badKind.Kind = "run_all";
  EXPECT_FALSE(db_.Create(ctx_, &badKind).ok());
  Result<std::vector<orm::IndexInfo>> indexes =
      db_.Indexes(ctx_, "agent_platform_generation_approval_batches");
  ZELNOR_ASSERT_OK(indexes);
  // Without this flag the test would pass with the index missing, because the loop would then
  // check nothing.
  bool found = false;
  for (const auto& index : *indexes) {
    if (index.name != "idx_agent_platform_generation_approval_batches_one_active_task") continue;
    found = true;
    EXPECT_TRUE(index.unique);
    // A partly approved batch must also count as active, so the index condition has to name that
    // status.
    EXPECT_NE(index.predicate.find("partially_approved"), std::string::npos) << index.predicate;
  }
  EXPECT_TRUE(found);
}

// Checks a sample of column names against the schemas alone, without a database; a lookup of an
// undeclared name gives null.
TEST(GenerationRecordsColumnsTest, ColumnNames) {
  const orm::Schema& batch = AgentPlatformNativeGenerationBatchPO::OrmSchema();
  for (const char* column :
       {"batch_id", "platform_conversation_id", "prepared_payload_json", "hitl_requested_at",
        "hitl_resolved_at", "workflow_client_run_id", "authorize_tool_call_id"}) {
    EXPECT_NE(batch.FindColumn(column), nullptr) << column;
  }
  EXPECT_NE(AgentPlatformGenerationApprovalPO::OrmSchema().FindColumn("spec_json"), nullptr);
  EXPECT_NE(AgentPlatformGenerationApprovalSessionModePO::OrmSchema().FindColumn("client_mode_id"),
            nullptr);
}

}  // namespace
}  // namespace zelnor::database
