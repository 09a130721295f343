// A compiled native plan and its run input kept in jsonb columns of PostgreSQL and read back:
// jsonb sorts keys, adds blanks and keeps numbers as written (1, 1.0, 0.10), but writes exponent
// forms out (1e2 reads back as 100, 1e+21 as 1000000000000000000000).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/database.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/native/execution_plan.h"
#include "zelnor/workflow/native/member_execution.h"
#include "zelnor/workflow/native/native_fixture_testing.h"
#include "zelnor/workflow/native/plan_checksum.h"

namespace zelnor::workflow {
namespace {

// Gives each test the plan table and a way to send texts through it. The connection db_ comes from
// the base fixture, whose SetUp must run first. The id is the primary key, so round trips within
// one test need different ids.
class NativeJsonbRoundTripTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the table
    // would still be created.
    if (IsSkipped()) return;
    ASSERT_TRUE(db_.Exec(ctx_,
                         "CREATE TABLE native_plan_rows (id bigint PRIMARY KEY, "
                         "plan jsonb NOT NULL, inputs jsonb NOT NULL)"));
  }

  // Stores the two texts and returns them as jsonb gives them back.
  std::pair<std::string, std::string> RoundTrip(int64_t id, const std::string& plan,
                                                const std::string& inputs) {
    // EXPECT is used because ASSERT can't return from a function with a result. After a failed
    // read the callers get two empty strings and go on to their own checks.
    EXPECT_TRUE(db_.Exec(ctx_,
                         "INSERT INTO native_plan_rows (id, plan, inputs) "
                         "VALUES (?, CAST(? AS jsonb), CAST(? AS jsonb))",
                         id, plan, inputs));
    // Casting to text makes PostgreSQL write the stored value out, so the tests see its spelling
    // of keys, blanks and numbers rather than the text that was sent.
    Result<orm::ResultSet> rows = db_.Query(
        ctx_, "SELECT CAST(plan AS text), CAST(inputs AS text) FROM native_plan_rows WHERE id = ?",
        id);
    EXPECT_TRUE(rows && rows->size() == 1u);
    if (!rows || rows->size() != 1u) return {};
    return {rows->At(0, 0).text(), rows->At(0, 1).text()};
  }

  Context ctx_;
};

// Adds a policy and an edge condition to the one-node plan. Their decimals 1.50 and 0.10 put raw
// JSON outside the input refs through jsonb as well, so the checksum has to survive there too.
CompiledPlan planWithInputs(const std::string& refs) {
  CompiledPlan plan = nativetesting::OneNodePlan(refs, "media.generate.text");
  plan.Nodes[0].Policy = RawMessage(R"({"retry":{"max":2,"backoff":1.50}})");
  CompiledPlanEdge edge;
  edge.FromNodeID = "n0";
  edge.ToNodeID = "n1";
  edge.Condition = RawMessage(R"({"gt":0.10})");
  plan.Edges = std::vector<CompiledPlanEdge>{edge};
  return plan;
}

// Sets two comparisons against each other: the plan checksum must survive jsonb in every case, the
// direct comparison of inputs only where no number was written with an exponent.
TEST_F(NativeJsonbRoundTripTest, ChecksumSurvivesAndInputsMatchWhereNumbersKeepTheirText) {
  struct Case {
    const char* name;
    const char* inputs;
    bool inputsStillMatch;  // whether the canonical comparison survives jsonb
  };
  // In the first case 1.0, 0.10 and -2.50 keep their trailing zeros and only key order and blanks
  // change. In the others the spelling changes: 1e2 returns as 100 and 1e-7 as 0.0000001, so the
  // inputs no longer match although the values are equal.
  const Case cases[] = {
      {"integers, decimals, trailing zeros", R"({"b":[1,1.0,0.10],"a":{"s":"x<y","n":-2.50}})",
       true},
      {"an exponent form", R"({"a":1e2})", false},
      {"the generic encoder's large form", R"({"a":1e+21})", false},
      {"the generic encoder's small form", R"({"a":1e-7})", false},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    CompiledPlan plan = planWithInputs(c.inputs);
    Result<std::string> encoded = json::Marshal(plan);
    ASSERT_TRUE(encoded);
    Result<std::string> before = NativeMemberPlanChecksum(&plan);
    ASSERT_TRUE(before) << before.error().Text();

    // The id is raised before use, so the cases store rows 1 to 4 without a key conflict.
    auto [planText, inputsText] = RoundTrip(++id, *encoded, c.inputs);
    CompiledPlan readBack;
    ASSERT_TRUE(json::Unmarshal(planText, &readBack)) << planText;
    Result<std::string> after = NativeMemberPlanChecksum(&readBack);
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(*after, *before) << c.name << ": " << planText;
    EXPECT_EQ(NativeExecutionInputsMatch(inputsText, c.inputs), c.inputsStillMatch)
        << c.name << ": " << inputsText;
    // Compared on their typed normal form, as the checksum compares, the inputs always agree.
    EXPECT_EQ(*NativeMemberPlanChecksum(&readBack), *NativeMemberPlanChecksum(&plan)) << c.name;
    // Builds the plan afresh from the inputs column instead of the plan column. For 1e2 it
    // therefore holds 100, and must still give the checksum taken before storing.
    CompiledPlan fromInputs = planWithInputs(inputsText);
    EXPECT_EQ(*NativeMemberPlanChecksum(&fromInputs), *before) << c.name;
  }
}

// Does the same with a plan compiled from the graph fixture instead of one built by hand. Here
// both the checksum and the direct comparison of the inputs must hold after the round trip.
TEST_F(NativeJsonbRoundTripTest, CompiledSubmissionKeepsItsChecksum) {
  nativetesting::GraphFixture f = nativetesting::BuildGraphFixture();
  nativeprotocol::PreparedSnapshot snapshot = f.Snapshot();
  const std::vector<std::string> selected = {"gar", "pre", "img1", "img2", "ved1"};
  Result<NativeCompiledExecution> compiled =
      CompileNativeExecutionPlan(ctx_, &snapshot, "sub-1", selected);
  ASSERT_TRUE(compiled) << compiled.error().Text();
  Result<std::string> before = NativeMemberPlanChecksum(&compiled->Plan);
  ASSERT_TRUE(before);
  // Taken from the compiled snapshot, not from the fixture, so what is stored is the input that
  // goes with the compiled plan.
  const std::string inputs = compiled->Snapshot.Execution.InputRefs.bytes;
  auto [planText, inputsText] = RoundTrip(1, *json::Marshal(compiled->Plan), inputs);
  CompiledPlan readBack;
  ASSERT_TRUE(json::Unmarshal(planText, &readBack));
  EXPECT_EQ(*NativeMemberPlanChecksum(&readBack), *before);
  EXPECT_TRUE(NativeExecutionInputsMatch(inputsText, inputs)) << inputsText;
}

}  // namespace
}  // namespace zelnor::workflow
