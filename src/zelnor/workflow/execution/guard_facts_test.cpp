/*
 * Checks the freezing of guard facts, the billing update and the output checkpoint by calling them
 * on a store and reading the node run's row back. The fixture seeds a running node run, nr-1 of
 * run-1, before each test, then clears the statement recorder that the tests use to count
 * statements and to make one fail. The tests cover who wins a freeze, the bounds on ids, values
 * and state, concurrent writers, and what stays unchanged after a refusal or an error.
 */
#include "zelnor/workflow/execution/guard_facts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/execution/execution_testing.h"

namespace zelnor::workflow {
namespace {

class GuardFactTest : public testsupport::ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that call, so this one has to
    // stop by itself before it seeds.
    if (IsSkipped() || HasFatalFailure()) return;
    SeedNodeRun("nr-1", "running");
    statements_.Clear();
  }
  std::string GuardState() { return ReadNodeRun("nr-1").GuardState.text; }
};

TEST_F(GuardFactTest, FirstWriterWins) {
  Result<FrozenGuardFact> first =
      FreezeVideoEditorInputOperation(*store_, ctx_, "run-1", "nr-1", "op-1", R"({"v":1})");
  ZELNOR_ASSERT_OK(first);
  EXPECT_TRUE(first->inserted);
  EXPECT_FALSE(first->value.has_value());
  Result<FrozenGuardFact> second =
      FreezeVideoEditorInputOperation(*store_, ctx_, "run-1", "nr-1", "op-1", R"({"v":2})");
  ZELNOR_ASSERT_OK(second);
  EXPECT_FALSE(second->inserted);
  EXPECT_EQ(second->value, R"({"v":1})");
  // The column's text has a space after the colon, while a freeze answers compact JSON, so the
  // same value is spelled in two ways in this test.
  EXPECT_NE(GuardState().find("\"v\": 1"), std::string::npos) << GuardState();
}

TEST_F(GuardFactTest, OperationLimitAndBounds) {
  // op-0 to op-63 fill the node run up to kVideoEditorInputOperationLimit, which makes op-64 the
  // first id refused.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(FreezeVideoEditorInputOperation(*store_, ctx_, "run-1", "nr-1",
                                                "op-" + std::to_string(i), "1")
                    ->inserted);
  }
  EXPECT_EQ(
      FreezeVideoEditorInputOperation(*store_, ctx_, "run-1", "nr-1", "op-64", "1").error().Text(),
      "video editor input operation guard limit exceeded");
  // A node run at its limit still answers for a key it already holds: op-3 is reported as not
  // inserted instead of failing.
  EXPECT_FALSE(
      FreezeVideoEditorInputOperation(*store_, ctx_, "run-1", "nr-1", "op-3", "2")->inserted);
  // The limit counts only input operation keys, so a receipt with the refused id op-64 and a
  // source producer fact still go in.
  EXPECT_TRUE(
      FreezeVideoEditorInputReceipt(*store_, ctx_, "run-1", "nr-1", "op-64", "1")->inserted);
  EXPECT_TRUE(
      FreezeSourceProducerNodeFact(*store_, ctx_, "run-1", "nr-1", "binding", "{}")->inserted);

  struct Case {
    const char* name;
    Result<FrozenGuardFact> got;
    const char* error;
  };
  // Two quotes and 1048574 letters make exactly 1048576 bytes, the largest value allowed. The "too
  // big" case adds one space to reach 1048577.
  const std::string exact = "\"" + std::string(kGuardFactMaxBytes - 2, 'a') + "\"";
  const Case cases[] = {
      {"op id 201",
       FreezeVideoEditorInputOperation(*store_, ctx_, "run-1", "nr-1", std::string(201, 'x'), "1"),
       "invalid video editor input operation identity"},
      {"op id line feed",
       FreezeVideoEditorInputOperation(*store_, ctx_, "run-1", "nr-1", "a\nb", "1"),
       "invalid video editor input operation identity"},
      {"receipt id empty", FreezeVideoEditorInputReceipt(*store_, ctx_, "run-1", "nr-1", "", "1"),
       "invalid video editor input receipt identity"},
      {"capital kind", FreezeSourceProducerNodeFact(*store_, ctx_, "run-1", "nr-1", "Binding", "1"),
       "invalid Source producer node fact"},
      {"too big", FreezeVideoEditorInputReceipt(*store_, ctx_, "run-1", "nr-1", "r", exact + " "),
       "invalid workflow node guard fact"},
      {"not JSON", FreezeVideoEditorInputReceipt(*store_, ctx_, "run-1", "nr-1", "r", "{"),
       "invalid workflow node guard fact"},
      {"blank node run", FreezeVideoEditorInputReceipt(*store_, ctx_, "run-1", "  ", "r", "1"),
       "invalid workflow node guard fact"},
  };
  statements_.Clear();
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.error) << c.name;
  }
  EXPECT_EQ(statements_.Sent(), 0u);
  // The bound is inclusive: the value of exactly kGuardFactMaxBytes is frozen.
  EXPECT_TRUE(
      FreezeVideoEditorInputReceipt(*store_, ctx_, "run-1", "nr-1", "big", exact)->inserted);
  // nr-1 exists but belongs to run-1. Both ids must name the same row, so this pair counts as not
  // found.
  EXPECT_TRUE(FreezeVideoEditorInputReceipt(*store_, ctx_, "run-2", "nr-1", "x", "1")
                  .error()
                  .Is(orm::ErrRecordNotFound));
}

TEST_F(GuardFactTest, StateBoundAndFailedWriteLeaveTheStateAlone) {
  // Each value is 700002 bytes, within the bound for one fact. Two take 1400004 bytes plus their
  // keys and fit in the 2097152 of the whole state; a third would bring the values alone to
  // 2100006.
  const std::string big = "\"" + std::string(700000, 'a') + "\"";
  for (const char* id : {"a", "b"}) {
    Result<FrozenGuardFact> r =
        FreezeVideoEditorInputReceipt(*store_, ctx_, "run-1", "nr-1", id, big);
    ZELNOR_ASSERT_OK(r);
    EXPECT_TRUE(r->inserted);
  }
  const std::string before = GuardState();
  Result<FrozenGuardFact> over =
      FreezeVideoEditorInputReceipt(*store_, ctx_, "run-1", "nr-1", "c", big);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "workflow node guard state exceeds bound");
  EXPECT_EQ(GuardState(), before);

  SeedNodeRun("nr-2", "running", "run-2");
  // The third statement is the write itself, so the failure comes after the row was locked and
  // read. The state must still be empty afterwards.
  statements_.FailAt(3, Error::New("injected"));  // BEGIN, the locked read, the update
  Result<FrozenGuardFact> failed =
      FreezeVideoEditorInputReceipt(*store_, ctx_, "run-2", "nr-2", "a", "1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "injected");
  EXPECT_TRUE(ReadNodeRun("nr-2").GuardState.empty());
}

TEST_F(GuardFactTest, ConcurrentFreezes) {
  std::vector<Store> stores;
  // Each thread gets a store on its own session, so the freezes meet at the node run's row lock
  // and not inside a shared session.
  for (int i = 0; i < 16; ++i) stores.emplace_back(*OpenSession());
  std::atomic<int> inserted{0}, failed{0};
  testsupport::RunAtOnce(16, [&](int i) {
    // All 16 threads offer a different value for one key. Losing is a normal answer and not an
    // error, so only real errors add to failed, and exactly one call may report an insert.
    Result<FrozenGuardFact> same = FreezeVideoEditorInputOperation(stores[i], ctx_, "run-1", "nr-1",
                                                                   "same", std::to_string(i));
    if (!same) ++failed;
    if (same && same->inserted) ++inserted;
    // Each thread also adds a key of its own to the same state. If two writers worked from the
    // same old state, one key would vanish, which the search below would show.
    Result<FrozenGuardFact> own = FreezeVideoEditorInputReceipt(stores[i], ctx_, "run-1", "nr-1",
                                                                "r" + std::to_string(i), "1");
    if (!own || !own->inserted) ++failed;
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(inserted.load(), 1);
  const std::string state = GuardState();
  for (int i = 0; i < 16; ++i) {
    // The closing quote ends the key, so the search for r1 cannot be satisfied by r10 to r15.
    EXPECT_NE(state.find("video_editor_input_receipt:r" + std::to_string(i) + "\""),
              std::string::npos)
        << i;
  }
}

TEST_F(GuardFactTest, BillingAndCheckpoint) {
  // This receipt shares guard_state with the credit member and must survive the billing updates
  // that follow.
  ASSERT_TRUE(FreezeVideoEditorInputReceipt(*store_, ctx_, "run-1", "nr-1", "a", "1")->inserted);
  ZELNOR_ASSERT_OK(
      UpdateWorkflowNodeRunBilling(*store_, ctx_, "nr-1", R"({"cost":3})", R"({"s":1})"));
  // An empty usage means "not given": the credit state moves from 1 to 2 while the stored cost of
  // 3 stays.
  ZELNOR_ASSERT_OK(UpdateWorkflowNodeRunBilling(*store_, ctx_, "nr-1", "", R"({"s":2})"));
  WorkflowNodeRunPO n = ReadNodeRun("nr-1");
  EXPECT_NE(n.GuardState.text.find(R"("credit": {"s": 2})"), std::string::npos)
      << n.GuardState.text;
  EXPECT_NE(n.GuardState.text.find("video_editor_input_receipt:a"), std::string::npos);
  EXPECT_EQ(n.Usage.text, R"({"cost": 3})");
  // The text null is a JSON value and is stored as such, unlike an empty credit state, which
  // leaves the member alone.
  ZELNOR_ASSERT_OK(UpdateWorkflowNodeRunBilling(*store_, ctx_, "nr-1", "", "null"));
  EXPECT_NE(ReadNodeRun("nr-1").GuardState.text.find(R"("credit": null)"), std::string::npos);
  // Only the start of the message is compared, because the decoder's own detail follows it.
  EXPECT_EQ(UpdateWorkflowNodeRunBilling(*store_, ctx_, "nr-1", "", "{")
                .error()
                .Text()
                .rfind("update workflow node run billing: decode credit state: ", 0),
            0u);
  EXPECT_TRUE(UpdateWorkflowNodeRunBilling(*store_, ctx_, "missing", "", "1")
                  .error()
                  .Is(orm::ErrRecordNotFound));

  ZELNOR_EXPECT_OK(SaveNodeRunOutputCheckpoint(*store_, ctx_, "nr-1", R"({"k":1})"));
  EXPECT_EQ(ReadNodeRun("nr-1").OutputSummary.text, R"({"k": 1})");
  EXPECT_EQ(SaveNodeRunOutputCheckpoint(*store_, ctx_, "missing", "{}").error().Text(),
            "保存节点输出检查点时未找到运行记录");
  statements_.Clear();
  EXPECT_EQ(SaveNodeRunOutputCheckpoint(*store_, ctx_, "nr-1", "").error().Text(),
            "节点输出检查点缺少运行标识或内容");
  EXPECT_EQ(SaveNodeRunOutputCheckpoint(*store_, ctx_, " ", "{}").error().Text(),
            "节点输出检查点缺少运行标识或内容");
  EXPECT_EQ(UpdateWorkflowNodeRunBilling(*store_, ctx_, "  ", "", "1").error().Text(),
            "update workflow node run billing: node run id is required");
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(GuardFactTest, CancelledContextSendsNothing) {
  // The context is cancelled before the first call, so the three operations must give up before
  // sending even a BEGIN.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  statements_.Clear();
  EXPECT_TRUE(FreezeVideoEditorInputReceipt(*store_, cancelled, "run-1", "nr-1", "a", "1")
                  .error()
                  .Is(context::Canceled));
  EXPECT_TRUE(UpdateWorkflowNodeRunBilling(*store_, cancelled, "nr-1", "", "1")
                  .error()
                  .Is(context::Canceled));
  EXPECT_TRUE(
      SaveNodeRunOutputCheckpoint(*store_, cancelled, "nr-1", "{}").error().Is(context::Canceled));
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::workflow
