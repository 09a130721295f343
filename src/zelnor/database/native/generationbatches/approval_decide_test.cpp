// Deciding a generation approval batch: validation, the request hash, guards, selection and
// replays (on PostgreSQL).

#include "zelnor/database/native/generationbatches/approval_decide.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/database/native/generationbatches/approval_decide_internal.h"

namespace zelnor::database {
namespace {

using DInput = DecideAgentPlatformGenerationApprovalBatchInput;
using testsupport::NewDecision;
using testsupport::NewGroupRequest;

// Exercises a decision at two levels. Validation and the request hash are called directly on
// inputs built by hand, while the fixture's tests open batches in PostgreSQL and send decisions
// through Decide. The refusal and replay tests dump the approval tables around each attempt, which
// shows that a refused or repeated decision writes nothing. decideValid is the accepted baseline
// for the validation table, where a case changes only what it is about.
DInput decideValid() {
  DInput in;
  in.TaskID = "t1";
  in.BatchID = "b1";
  in.ClientDecisionID = "d1";
  in.Scope = "all";
  in.ExpectedBatchRevision = 1;
  in.UserID = 7;
  // Two refs are needed: cases below edit Approvals[1], and the member case with a session grant
  // drops one and must still have one left.
  in.Approvals = {{"a1", "h1"}, {"a2", "h2"}};
  return in;
}

TEST(DecisionValidationTest, Table) {
  struct Case {
    const char* name;
    std::function<void(DInput&)> change;
    const char* want;  // after "decide generation approval batch: "; "" passes
  };
  // The checks run in a fixed order and the first failure gives the text, so a case must pass the
  // earlier checks to reach its own. The repeated ref " a1" is trimmed to "a1" and then equals the
  // first ref, although their settings hashes differ.
  const Case cases[] = {
      {"valid", [](DInput&) {}, ""},
      {"blank task", [](DInput& in) { in.TaskID = " "; }, "invalid identity"},
      {"blank batch", [](DInput& in) { in.BatchID = ""; }, "invalid identity"},
      {"blank decision", [](DInput& in) { in.ClientDecisionID = "\t"; }, "invalid identity"},
      {"user 0", [](DInput& in) { in.UserID = 0; }, "invalid identity"},
      {"revision 0", [](DInput& in) { in.ExpectedBatchRevision = 0; }, "invalid identity"},
      {"scope All", [](DInput& in) { in.Scope = "All"; }, "invalid identity"},
      {"allow scope thread", [](DInput& in) { in.AllowScope = "thread"; }, "invalid identity"},
      {"no refs", [](DInput& in) { in.Approvals.clear(); }, "invalid identity"},
      {"33 refs",
       [](DInput& in) {
         // One more than the limit of 32. The ids a0 to a32 are distinct and not blank, so only
         // the count can be refused.
         in.Approvals.clear();
         for (int i = 0; i < 33; ++i) in.Approvals.push_back({"a" + std::to_string(i), "h"});
       },
       "invalid identity"},
      {"member with two refs", [](DInput& in) { in.Scope = "member"; },
       "member scope requires one approval and cannot grant session"},
      {"member with session",
       [](DInput& in) {
         // Dropping the second ref makes the count right for "member", which leaves the session
         // grant as the only reason to refuse.
         in.Scope = "member";
         in.Approvals.pop_back();
         in.AllowScope = "session";
       },
       "member scope requires one approval and cannot grant session"},
      {"blank approval id", [](DInput& in) { in.Approvals[1].ApprovalID = " "; },
       "invalid approval ref"},
      {"blank settings hash", [](DInput& in) { in.Approvals[0].SpecHash = ""; },
       "invalid approval ref"},
      {"repeated ref", [](DInput& in) { in.Approvals[1].ApprovalID = " a1"; },
       "duplicate approval ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh input for each case, because validation trims its argument in place and a change
    // must not leak into the next case.
    DInput in = decideValid();
    c.change(in);
    Result<std::string> hash = validateGenerationApprovalBatchDecisionInput(&in);
    if (std::string(c.want).empty()) {
      ZELNOR_ASSERT_OK(hash);
      // A SHA-256 digest is 32 bytes, written as 64 hex digits.
      EXPECT_EQ(hash->size(), 64u);
    } else {
      ASSERT_FALSE(hash.has_value());
      EXPECT_EQ(hash.error().Text(), std::string("decide generation approval batch: ") + c.want);
    }
  }
  EXPECT_EQ(validateGenerationApprovalBatchDecisionInput(nullptr).error().Text(),
            "decide generation approval batch: input is required");
}

TEST(DecisionHashTest, MatchesHandWrittenBytes) {
  DInput in;
  // Outer spaces are trimmed before hashing and the inner text is kept: this becomes t<1>, with
  // both angle brackets escaped in the JSON.
  in.TaskID = "  t<1> ";
  in.BatchID = "b&1";
  in.ClientDecisionID = "ignored";
  in.Scope = "all";
  in.AllowScope = "session";
  in.ExpectedBatchRevision = 12;
  in.UserID = 99;
  in.Approvals = {{" a<1 ", "h>1"}, {"a\"2", "h&2"}};
  Result<std::string> hash = validateGenerationApprovalBatchDecisionInput(&in);
  ZELNOR_ASSERT_OK(hash);
  // The expected JSON is spelled out rather than built with the serialiser, so a change in key
  // order, spacing, escaping or trimming fails here. Ref order counts too, as the refs are hashed
  // in the order given.
  const std::string bytes =
      R"({"TaskID":"t\u003c1\u003e","BatchID":"b\u00261","Scope":"all","AllowScope":"session",)"
      R"("ExpectedBatchRevision":12,"Approvals":[{"approval_id":"a\u003c1","spec_hash":"h\u003e1"},)"
      R"({"approval_id":"a\"2","spec_hash":"h\u00262"}]})";
  EXPECT_EQ(*hash, Sha256Hex(bytes));
  // Independent of the decision id, the user and the time.
  in.ClientDecisionID = "other";
  in.UserID = 1;
  in.OccurredAt = Time::Now();
  // The hash function expects trimmed input and does not trim for itself; the validation call
  // above has already trimmed this one in place.
  EXPECT_EQ(generationApprovalBatchDecisionHash(in).value(), *hash);
  // The SHA-256 oracle itself, on a known vector.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class ApprovalDecideTest : public testsupport::ApprovalBatchTest {
 protected:
  // Opens a three-member batch on task t1 and returns its result.
  AgentPlatformGenerationApprovalBatchMutationResult OpenThree() {
    AddTask("t1");
    // Members come back in the order of these names, so Members[0] is n0. The settings hash of n1
    // is "hash-n1", which the replay test writes out by hand.
    auto r = Open(NewGroupRequest("t1", {"n0", "n1", "n2"}));
    ZELNOR_EXPECT_OK(r);
    return r.value_or(AgentPlatformGenerationApprovalBatchMutationResult());
  }
};

TEST_F(ApprovalDecideTest, RefusedSelections) {
  struct Case {
    const char* name;
    std::function<void(ApprovalDecideTest&)> arrange;
    std::function<DInput(const AgentPlatformGenerationApprovalBatchMutationResult&)> decision;
  };
  const Case cases[] = {
      {"all in another order", nullptr,
       [](const auto& o) {
         // All three pending members are named, but the first two are swapped. "all" must list
         // them in batch order.
         return NewDecision("t1", o.Batch->BatchID, "d", "all", 1,
                            {o.Members[1], o.Members[0], o.Members[2]});
       }},
      {"all omitting one", nullptr,
       [](const auto& o) {
         // The third member is still pending. An "all" that leaves it out is refused, not applied
         // as a partial approval.
         return NewDecision("t1", o.Batch->BatchID, "d", "all", 1, {o.Members[0], o.Members[1]});
       }},
      {"member with another settings hash", nullptr,
       [](const auto& o) {
         DInput in = NewDecision("t1", o.Batch->BatchID, "d", "member", 1, {o.Members[0]});
         in.Approvals[0].SpecHash = "hash-other";
         return in;
       }},
      {"member of no batch member", nullptr,
       [](const auto& o) {
         DInput in = NewDecision("t1", o.Batch->BatchID, "d", "member", 1, {o.Members[0]});
         in.Approvals[0].ApprovalID = "approval_none";
         return in;
       }},
      {"already approved member",
       [](ApprovalDecideTest& t) {
         // Changed directly in the table, so the batch stays at revision 1 and the decision's
         // expected revision still matches. The refusal has to come from the stored member state.
         t.Exec(
             "UPDATE agent_platform_generation_approvals SET status = 'approved' WHERE "
             "batch_order_index = 0");
       },
       [](const auto& o) {
         return NewDecision("t1", o.Batch->BatchID, "d", "member", 1, {o.Members[0]});
       }},
      {"cancel requested",
       [](ApprovalDecideTest& t) {
         t.Exec("UPDATE agent_platform_tasks SET cancel_requested_at = now()");
       },
       [](const auto& o) {
         return NewDecision("t1", o.Batch->BatchID, "d", "member", 1, {o.Members[0]});
       }},
      {"activity out of step",
       [](ApprovalDecideTest& t) { t.Exec("UPDATE agent_platform_activities SET revision = 2"); },
       [](const auto& o) {
         return NewDecision("t1", o.Batch->BatchID, "d", "member", 1, {o.Members[0]});
       }},
      {"member count off",
       [](ApprovalDecideTest& t) {
         // Three member rows exist, so a stored count of 4 means the batch and its members
         // disagree.
         t.Exec("UPDATE agent_platform_generation_approval_batches SET member_count = 4");
       },
       [](const auto& o) {
         return NewDecision("t1", o.Batch->BatchID, "d", "member", 1, {o.Members[0]});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the tables lets every case reuse task t1 and decision id "d" without meeting rows
    // of the case before.
    ResetTables();
    auto opened = OpenThree();
    if (c.arrange) c.arrange(*this);
    // Taken after the case's own SQL, so the comparison sees only what the decision itself wrote.
    const std::string before = DumpTables(testsupport::kApprovalTables);
    auto r = Decide(c.decision(opened));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrAgentPlatformGenerationApprovalConflict)) << r.error().Text();
    EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
  }
}

TEST_F(ApprovalDecideTest, ReplayWithOtherContentConflicts) {
  auto opened = OpenThree();
  const std::string batchID = opened.Batch->BatchID;
  DInput first = NewDecision("t1", batchID, "d1", "member", 1, {opened.Members[0]});
  ZELNOR_ASSERT_OK(Decide(first));
  struct Case {
    const char* name;
    std::function<void(DInput&)> change;
  };
  // Each change keeps the id d1, which is already recorded. The request hash leaves out the user,
  // so "another user" can only be caught by a check apart from the hash. Revision 2 is the batch's
  // current revision, yet it conflicts because d1 was sent with 1.
  const Case cases[] = {
      {"another user", [](DInput& in) { in.UserID = 8; }},
      {"another scope",
       [&](DInput& in) {
         in.Scope = "all";
         in.Approvals = {{opened.Members[1].ApprovalID, "hash-n1"},
                         {opened.Members[2].ApprovalID, "hash-n2"}};
       }},
      {"another revision", [](DInput& in) { in.ExpectedBatchRevision = 2; }},
      {"another ref",
       [&](DInput& in) { in.Approvals[0].ApprovalID = opened.Members[1].ApprovalID; }},
      {"another batch", [](DInput& in) { in.BatchID = "approval_batch_other"; }},
  };
  const std::string before = DumpTables(testsupport::kApprovalTables);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DInput in = first;
    c.change(in);
    auto r = Decide(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrAgentPlatformGenerationApprovalConflict)) << r.error().Text();
  }
  EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
  auto replay = Decide(first);
  ZELNOR_ASSERT_OK(replay);
  EXPECT_TRUE(replay->Idempotent);
  // The first decision moved the batch from revision 1 to 2, and the replay reports that stored
  // revision without advancing it.
  EXPECT_EQ(replay->AppliedRevision, 2);
  EXPECT_EQ(replay->SessionMode, "ask");
  EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
}

TEST_F(ApprovalDecideTest, LastMemberResumesTheTask) {
  AddTask("t1");
  auto one = Open(NewGroupRequest("t1", {"x", "y"}));
  ZELNOR_ASSERT_OK(one);
  ZELNOR_ASSERT_OK(
      Decide(NewDecision("t1", one->Batch->BatchID, "e0", "member", 1, {one->Members[0]})));
  // Expects revision 2 because the decision on the first member raised it from 1.
  DInput last = NewDecision("t1", one->Batch->BatchID, "e1", "member", 2, {one->Members[1]});
  // A zero time makes the decision take the current time, which the checks on DecidedAt rely on.
  last.OccurredAt = Time();
  const Time before = Time::Now().UTC();
  auto r = Decide(last);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Batch->Status, "approved");
  EXPECT_EQ(r->Activity->Status, "succeeded");
  ASSERT_EQ(r->Events.size(), 2u);
  // The last decision writes two events because the task resumes. Numbers up to 3 were used by the
  // opening and the first decision, so these continue at 4 and 5 without a gap.
  EXPECT_EQ(r->Events[0].TaskEventSeq, 4);
  EXPECT_EQ(r->Events[1].TaskEventSeq, 5);
  EXPECT_EQ(r->Task.Status, "running");
  ASSERT_TRUE(r->Batch->DecidedAt.has_value());
  // The lower bound is cut to microseconds like the stored time. Otherwise a start at 1.9
  // microseconds and a decision in the same microsecond, kept as 1, would look out of order.
  EXPECT_FALSE(r->Batch->DecidedAt->Before(before.Truncate(std::chrono::microseconds(1))));
  // The returned time must already be in whole microseconds, the precision of a PostgreSQL
  // timestamp, so it equals what a later read gives.
  EXPECT_EQ(*r->Batch->DecidedAt, r->Batch->DecidedAt->Truncate(std::chrono::microseconds(1)));
  EXPECT_EQ(r->SessionMode, "ask");
}

TEST_F(ApprovalDecideTest, MissingRowsAreNotFound) {
  auto opened = OpenThree();
  struct Case {
    const char* name;
    const char* task;
    const char* batch;
    const char* sql;
  };
  // The tables are not reset between these cases, so the one that deletes the activities has to
  // stay last.
  const Case cases[] = {
      {"no task", "t-none", nullptr, nullptr},
      {"no batch", "t1", "approval_batch_none", nullptr},
      {"no activity", "t1", nullptr, "DELETE FROM agent_platform_activities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sql != nullptr) Exec(c.sql);
    // A null batch stands for the opened one, so "no task" names a real batch and fails on the
    // task alone.
    DInput in = NewDecision(c.task, c.batch ? c.batch : opened.Batch->BatchID, "d", "member", 1,
                            {opened.Members[0]});
    auto r = Decide(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrAgentPlatformGenerationApprovalNotFound)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "agent platform generation approval not found");
  }
}

}  // namespace
}  // namespace zelnor::database
