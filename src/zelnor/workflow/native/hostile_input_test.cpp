// Hostile input reaches every reader of native plans without crashing (also under the sanitizers):
// deep nesting, long numbers, large exponents, repeated keys, invalid UTF-8, malformed "$ref"
// lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/native/execution_plan.h"
#include "zelnor/workflow/native/frozen_inputs.h"
#include "zelnor/workflow/native/member_execution.h"
#include "zelnor/workflow/native/native_fixture_testing.h"
#include "zelnor/workflow/native/plan_checksum.h"

namespace zelnor::workflow {
namespace {

using namespace nativetesting;

// Puts depth opening brackets, the inner text and depth closing brackets together, so
// nestedList(2) gives [[1]]. The brackets always balance, so a refusal can come from the depth and
// not from broken syntax.
std::string nestedList(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// One hostile piece of JSON text. The tests paste it unescaped into larger records, so json has to
// be a complete value in itself.
struct HostileValue {
  const char* name;
  std::string json;
  bool parses;  // whether the base reader takes it at all
};

std::vector<HostileValue> hostileValues() {
  // Only the list of depth 10,001 is expected to be refused by the base reader; depth 5,000 has to
  // pass it. 1e1025 is valid JSON syntax although a double ends near 1.8e308. In the UTF-8 case
  // 0xff and 0xfe can never occur in UTF-8, and 0xc3 needs a continuation byte but is followed by
  // 0x28, an opening parenthesis.
  return {
      {"nesting 65", nestedList(65), true},
      {"nesting 5,000", nestedList(5000), true},
      {"nesting past the reader's cap", nestedList(10001), false},
      {"number of 1,025 characters", std::string(1025, '9'), true},
      {"exponent 1,025", "1e1025", true},
      {"exponent past every range", "1e99999999999", true},
      {"repeated keys", R"({"a":1,"a":2})", true},
      {"invalid UTF-8", "\"\xff\xfe<\xc3\x28\"", true},
      {"one-element ref", R"({"$ref":["run"]})", true},
      {"ref with a number", R"({"$ref":["run","input",7]})", true},
      {"ref to nothing", R"({"$ref":["run","input","zz","0","1"]})", true},
      {"ref of a ref", R"({"$ref":["run","input",{"$ref":["run","input"]}]})", true},
  };
}

// For values that parse, the results of freezing and of the static outputs are not checked: the
// calls only have to return. For the one that doesn't parse, both must report failure.
TEST(NativeHostileInputTest, FreezingAndStaticOutputs) {
  Context ctx;
  for (const HostileValue& v : hostileValues()) {
    // The object around the value adds one level, so the list of depth 65 arrives here as depth
    // 66.
    const std::string refs = "{\"v\":" + v.json + "}";
    CompiledPlan plan = OneNodePlan(refs, "workflow.resource.attach");
    Result<FrozenNativeGraph> frozen = FreezeNativeGraphInputs(plan, refs);
    if (!v.parses) {
      EXPECT_FALSE(frozen) << v.name;
    }
    Result<NativeStaticOutputs> statics = NativeStaticResourceOutputs(ctx, plan, refs);
    if (!v.parses) {
      EXPECT_FALSE(statics) << v.name;
    }
    // Success and failure are both acceptable here, so the result is dropped on purpose; only
    // reaching the next line counts.
    Result<std::string> checksum = NativeMemberPlanChecksum(&plan);
    (void)checksum;
    // The left side has the member v, or can't be read at all, so it must never match an empty
    // object.
    EXPECT_FALSE(NativeExecutionInputsMatch(refs, "{}")) << v.name;
  }
}

TEST(NativeHostileInputTest, MemberRecords) {
  Context ctx;
  for (const HostileValue& v : hostileValues()) {
    // Each record contains the value verbatim, so one unparseable value makes all four
    // unparseable, and the check below can expect failure wherever the value sits.
    const std::vector<std::string> records = {
        // In the node's input refs, in the run input, as a record member and as the record.
        R"({"execution":{"graph_draft":{"nodes":[{"id":"n","node_type":"task","node_interface":"media.generate.text","input_refs":{"prompt":)" +
            v.json + R"(}}],"edges":[]},"input_refs":{}},"resources":null})",
        R"({"execution":{"graph_draft":{"nodes":[{"id":"n","node_type":"task","node_interface":"media.generate.text","input_refs":{"prompt":"x"}}],"edges":[]},"input_refs":{"k":)" +
            v.json + R"(}},"resources":null})",
        R"({"execution":{"graph_draft":{"nodes":[],"edges":[]}},"resources":)" + v.json + "}",
        v.json,
    };
    for (const std::string& record : records) {
      nativeprotocol::PreparedMember member;
      // Both names equal the id of the node in the first two drafts, and the interface and slot
      // below are a pair from the member table, so the member itself gives no cause for refusal
      // there.
      member.LogicalHandle = member.NodeID = "n";
      member.NodeInterface = "media.generate.text";
      member.OutputSlot = "text";
      member.Execution = json::RawJSON{record};
      Result<NativeCompiledExecution> got = CompileNativeMediaSnapshot(ctx, member, "exec");
      if (!v.parses) {
        EXPECT_FALSE(got) << v.name;
      }
    }
  }
}

TEST(NativeHostileInputTest, PlansAndRequests) {
  Context ctx;
  const std::vector<std::string> selected = {"gar", "pre", "img1", "img2", "ved1"};
  for (const HostileValue& v : hostileValues()) {
    // Built anew for each value, so nothing done to one fixture carries over to the next value.
    GraphFixture f = BuildGraphFixture();
    const std::string plan = *json::Marshal(f.Plan);
    // The value stands in turn as the plan itself, as a sibling of a good plan, as the input refs
    // of a sparse plan and as an extra member of a good plan. For the last, substr drops the
    // plan's closing brace, a comma and entity_pins follow, and the three final braces close
    // entity_pins, the plan and the options. This needs the encoded plan to be an object with at
    // least one member.
    const std::vector<std::string> options = {
        "{\"execution_plan\":" + v.json + "}",
        "{\"other\":" + v.json + ",\"execution_plan\":" + plan + "}",
        "{\"execution_plan\":{\"mode\":\"full_dag\",\"input_refs\":" + v.json + "}}",
        "{\"execution_plan\":" + plan.substr(0, plan.size() - 1) +
            ",\"entity_pins\":{\"x\":" + v.json + "}}}",
    };
    for (const std::string& text : options) {
      Result<std::optional<NativeExecutionPlan>> read = ReadNativeExecutionPlan(text);
      if (!v.parses) {
        EXPECT_FALSE(read) << v.name;
      }
      // The compiler gets a pointer to a mutable snapshot, so each text starts from a new one and
      // replaces only its options.
      nativeprotocol::PreparedSnapshot snapshot = f.Snapshot();
      snapshot.Options = json::RawJSON{text};
      Result<NativeCompiledExecution> got =
          CompileNativeExecutionPlan(ctx, &snapshot, "sub", selected);
      // Stricter than the checks above: the failure must also be of the ErrInvalid kind. Testing
      // !got first means the error is read only when there is one.
      if (!v.parses) {
        EXPECT_TRUE(!got && got.error().Is(nativeprotocol::ErrInvalid)) << v.name;
      }
    }
    // The hostile value as one member's execution.
    nativeprotocol::PreparedSnapshot snapshot = f.Snapshot();
    // The options stay those of the fixture here. Refusal is expected for every value, also for
    // those that parse, since none of them is a usable execution record.
    snapshot.Members[2].Execution = json::RawJSON{v.json};
    EXPECT_FALSE(CompileNativeExecutionPlan(ctx, &snapshot, "sub", selected)) << v.name;
  }
}

}  // namespace
}  // namespace zelnor::workflow
