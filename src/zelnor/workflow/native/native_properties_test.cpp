// Properties over generated plans (1 to 64 nodes, random key order, white space and number
// spellings), with a fixed seed so that a failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/workflow/native/execution_plan.h"
#include "zelnor/workflow/native/frozen_inputs.h"
#include "zelnor/workflow/native/native_fixture_testing.h"
#include "zelnor/workflow/native/plan_checksum.h"

namespace zelnor::workflow {
namespace {

using namespace nativetesting;

// One JSON value written twice: `a` and `b` differ only in key order, white space and the way
// numbers are written.
struct Spelled {
  // `a` is the compact spelling, with members in the order they were generated; `b` is the one
  // that varies. Code that needs valid JSON of the value can take either.
  std::string a;
  std::string b;
};

// Both spellings come out of one recursive walk, so they hold equal values by construction. Every
// draw uses the single engine `rng_`, so a draw added or removed anywhere shifts all the data
// generated after it.
class SpellingGenerator {
 public:
  explicit SpellingGenerator(uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1. n must be at least 1, since the distribution needs an upper bound
  // that is not below the lower one.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Blank() {
    static const char* kBlanks[] = {"", " ", "\n", "\t ", "  "};
    return kBlanks[Pick(5)];
  }

  // A number k / 10^s in two spellings.
  Spelled Number() {
    // k runs from -1000 to 1000 and s from 0 to 2: k = -250 with s = 2 is -2.50. The range also
    // leaves ample room for the k * 10 in `spelled`.
    const int k = Pick(2001) - 1000;
    const int s = Pick(3);
    return {decimal(k, s, 0), spelled(k, s)};
  }

  Spelled Value(int depth) {
    // From depth 4 on only kinds 0 to 3 can be drawn, none of which nests, and this is what ends
    // the recursion. Numbers hold two of the kinds, so they turn up twice as often as strings.
    const int kind = depth >= 4 ? Pick(4) : Pick(6);
    switch (kind) {
      case 0:
        return Number();
      case 1: {
        // A string has the same text in both spellings, because only key order, blanks and numbers
        // may differ. About one in four carries "<&>", characters that some JSON encoders escape.
        std::string s = "\"s" + std::to_string(Pick(50)) + (Pick(4) == 0 ? "<&>" : "") + "\"";
        return {s, s};
      }
      case 2:
        return Pick(2) == 0 ? Spelled{"true", "true"} : Spelled{"null", "null"};
      case 3:
        return Number();
      case 4: {
        // Blanks go only between tokens and only into `b`. An array of no items still gets them,
        // so "[ ]" can stand against "[]".
        Spelled out{"[", "[" + Blank()};
        const int n = Pick(4);
        for (int i = 0; i < n; ++i) {
          Spelled item = Value(depth + 1);
          if (i > 0) {
            out.a += ",";
            out.b += Blank() + "," + Blank();
          }
          out.a += item.a;
          out.b += item.b;
        }
        out.a += "]";
        out.b += Blank() + "]";
        return out;
      }
      default:
        return Object(depth, Pick(4));
    }
  }

  // The keys k0, k1 and so on are distinct, so shuffling the members cannot change which value a
  // key holds.
  Spelled Object(int depth, int members) {
    std::vector<std::pair<std::string, Spelled>> items;
    for (int i = 0; i < members; ++i) items.emplace_back("k" + std::to_string(i), Value(depth + 1));
    return WriteObject(items);
  }

  // Takes its items by value because it reorders them; the caller's list keeps its order.
  Spelled WriteObject(std::vector<std::pair<std::string, Spelled>> items) {
    Spelled out{"{", "{" + Blank()};
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.a += ",";
      out.a += "\"" + items[i].first + "\":" + items[i].second.a;
    }
    // The shuffle has to come after `a` is written and before `b`, as it is the only thing that
    // makes their key orders differ.
    std::shuffle(items.begin(), items.end(), rng_);
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.b += Blank() + "," + Blank();
      out.b += "\"" + items[i].first + "\"" + Blank() + ":" + Blank() + items[i].second.b;
    }
    out.a += "}";
    out.b += Blank() + "}";
    return out;
  }

  // Lets a test shuffle with the same engine, so that its order too follows from the seed.
  std::mt19937& Rng() { return rng_; }

 private:
  // k / 10^s as a decimal with `zeros` trailing zeros after the point.
  static std::string decimal(int k, int s, int zeros) {
    // The digits are padded to at least s + 1, so that one is always left before the point: k = -5
    // with s = 2 becomes "005" and then "-0.05". The sign is kept out of the padding.
    std::string digits = std::to_string(std::abs(k));
    while (static_cast<int>(digits.size()) <= s) digits.insert(0, "0");
    std::string out = k < 0 ? "-" : "";
    out += digits.substr(0, digits.size() - s);
    // With s = 0 the fraction consists of the extra zeros alone: k = 5 with zeros = 1 gives "5.0".
    if (s > 0 || zeros > 0) out += "." + digits.substr(digits.size() - s) + std::string(zeros, '0');
    return out;
  }

  // Each choice keeps the value k / 10^s. For k = 25 and s = 1 the results are "2.50" or "2.500",
  // "25e-1" or "25E-1", "250e-2", and "2.5", the last being the same text as in `a`.
  std::string spelled(int k, int s) {
    switch (Pick(4)) {
      case 0:
        return decimal(k, s, 1 + Pick(2));
      case 1:  // digits with a negative exponent
        return std::to_string(k) + (Pick(2) == 0 ? "e-" : "E-") + std::to_string(s);
      case 2:  // ten times the digits, one more place
        return std::to_string(k * 10) + "e-" + std::to_string(s + 1);
      default:
        return decimal(k, s, 0);
    }
  }

  std::mt19937 rng_;
};

// The outer fields come from a one-node plan whose own node is dropped. Each node is then built
// from its refs and renamed n0, n1 and so on, so plans made from lists of equal length differ only
// in their input refs.
CompiledPlan planWithNodes(const std::vector<std::string>& refs) {
  CompiledPlan plan = OneNodePlan("", "media.generate.text");
  plan.Nodes.clear();
  for (size_t i = 0; i < refs.size(); ++i) {
    CompiledPlanNode node = OneNodePlan(refs[i], "media.generate.text").Nodes[0];
    node.NodeID = "n" + std::to_string(i);
    plan.Nodes.push_back(std::move(node));
  }
  return plan;
}

// The compile test divides this by three and so runs 20 rounds.
int iterations() { return 60; }

// Each round builds three plans of the same size: `a` and `b` must agree in their checksum, and
// `changed`, which is `a` with one more member in one node, must not.
TEST(NativePlanPropertiesTest, ChecksumIgnoresSpellingAndSeesEveryValue) {
  SpellingGenerator gen(20251217);
  for (int round = 0; round < iterations(); ++round) {
    const int nodes = 1 + gen.Pick(64);
    std::vector<std::string> a, b, changed;
    for (int i = 0; i < nodes; ++i) {
      Spelled refs = gen.Object(0, 1 + gen.Pick(4));
      a.push_back(refs.a);
      b.push_back(refs.b);
      changed.push_back(refs.a);
    }
    // One value changed: a member added to one node's object.
    const int victim = gen.Pick(nodes);
    // Position 1 is just after the opening brace, so {"k0":1} becomes {"zz":4,"k0":1}. The
    // generator names its keys k0, k1 and so on, so "zz" never repeats an existing key.
    changed[victim].insert(
        1, "\"zz\":" + std::to_string(gen.Pick(9)) + (changed[victim].size() > 2 ? "," : ""));
    CompiledPlan pa = planWithNodes(a), pb = planWithNodes(b), pc = planWithNodes(changed);
    Result<std::string> ca = NativeMemberPlanChecksum(&pa);
    Result<std::string> cb = NativeMemberPlanChecksum(&pb);
    Result<std::string> cc = NativeMemberPlanChecksum(&pc);
    // The results are dereferenced below, so the round has to stop here if one of them failed.
    ASSERT_TRUE(ca && cb && cc) << round;
    EXPECT_EQ(*ca, *cb) << "round " << round << "\n" << a[0] << "\n" << b[0];
    EXPECT_NE(*ca, *cc) << "round " << round;
  }
}

TEST(NativePlanPropertiesTest, ChangingOneNumberChangesTheChecksum) {
  SpellingGenerator gen(7);
  for (int round = 0; round < iterations(); ++round) {
    Spelled base = gen.Object(0, 3);
    // k has no sign, point or exponent, so a suffix can be put straight after it: 42 becomes
    // "42.0", the same value, or "42.001", another one.
    const int k = gen.Pick(1000);
    CompiledPlan one = planWithNodes({"{\"v\":" + base.a + ",\"n\":" + std::to_string(k) + "}"});
    CompiledPlan same = planWithNodes({"{\"n\":" + std::to_string(k) + ".0,\"v\":" + base.b + "}"});
    CompiledPlan other =
        planWithNodes({"{\"v\":" + base.a + ",\"n\":" + std::to_string(k) + ".001}"});
    EXPECT_EQ(*NativeMemberPlanChecksum(&one), *NativeMemberPlanChecksum(&same)) << round;
    EXPECT_NE(*NativeMemberPlanChecksum(&one), *NativeMemberPlanChecksum(&other)) << round;
  }
}

// Freezes a plan, builds a new plan out of the frozen draft, and freezes that against the values
// the first pass produced. A second pass that still found something to rewrite would show up as a
// difference in bytes.
TEST(NativePlanPropertiesTest, FreezingAFrozenPlanGivesTheSameBytes) {
  SpellingGenerator gen(99);
  for (int round = 0; round < iterations(); ++round) {
    // A run input of spelled values under r0..r7, one of them an object to walk into.
    std::vector<std::pair<std::string, Spelled>> members;
    for (int i = 0; i < 8; ++i) members.emplace_back("r" + std::to_string(i), gen.Value(1));
    // Exactly three members, so that k0 is always there for the references below that walk to
    // "obj", "k0".
    members.emplace_back("obj", gen.Object(1, 3));
    const std::string runInput = gen.WriteObject(members).b;

    const int nodes = 1 + gen.Pick(64);
    std::vector<CompiledPlanNode> planNodes;
    for (int i = 0; i < nodes; ++i) {
      // Member "c" is a plain value without a reference, so each node also has content of its own
      // beside whatever it refers to.
      std::string refs = "{\"c\":" + gen.Value(1).b;
      const int refCount = gen.Pick(3);
      for (int r = 0; r < refCount; ++r) {
        const std::string path =
            gen.Pick(3) == 0 ? "\"obj\",\"k0\"" : "\"r" + std::to_string(gen.Pick(8)) + "\"";
        // The "drop" member puts something beside "$ref", so the object holds more than the
        // reference alone.
        refs += ",\"x" + std::to_string(r) + "\":{\"drop\":1,\"$ref\":[\"run\",\"input\"," + path +
                "]}";
      }
      refs += "}";
      // The helper calls its only node n0, so the node is renamed to keep the IDs in the plan
      // distinct.
      CompiledPlanNode node = planWithNodes({refs}).Nodes[0];
      node.NodeID = "n" + std::to_string(i);
      // About half the nodes also take a run input value through Reads, next to the references
      // inside their input refs.
      if (gen.Pick(2) == 0) {
        WorkflowStateRead read;
        read.Source = "run_input";
        read.Key = "r" + std::to_string(gen.Pick(8));
        node.Reads["prompt"] = read;
      }
      planNodes.push_back(std::move(node));
    }
    CompiledPlan plan;
    plan.Nodes = planNodes;
    Result<FrozenNativeGraph> first = FreezeNativeGraphInputs(plan, runInput);
    ASSERT_TRUE(first) << round << ": " << first.error().Text();

    CompiledPlan frozenPlan;
    // Draft nodes and plan nodes are different types, so the fields are carried over by hand. The
    // values go in separately, as the run input of the second freeze.
    for (const GraphDraftNode& node : first->Draft.Nodes) {
      CompiledPlanNode frozenNode;
      frozenNode.NodeID = node.ID;
      frozenNode.NodeType = node.NodeType;
      frozenNode.NodeInterface = node.NodeInterface;
      frozenNode.InputRefs = node.InputRefs;
      frozenNode.Reads = node.Reads;
      frozenPlan.Nodes.push_back(std::move(frozenNode));
    }
    Result<FrozenNativeGraph> second = FreezeNativeGraphInputs(frozenPlan, first->Values);
    ASSERT_TRUE(second) << round << ": " << second.error().Text();
    EXPECT_EQ(second->Values, first->Values) << round;
    EXPECT_EQ(second->NodeInputs, first->NodeInputs) << round;
    EXPECT_EQ(*json::Marshal(second->Draft), *json::Marshal(first->Draft)) << round;
  }
}

// Graphs of text members (and attachment nodes that are no members) whose prompts come from the
// run input: compiled twice they give the same bytes, and the options' key order and blanks do
// not matter.
TEST(NativePlanPropertiesTest, CompilingTwiceGivesIdenticalOutput) {
  SpellingGenerator gen(4242);
  for (int round = 0; round < iterations() / 3; ++round) {
    GraphFixture f;
    f.Plan.Mode = "full_dag";
    const int nodes = 1 + gen.Pick(64);
    std::map<std::string, std::string> values;
    std::vector<std::string> textNodes;
    for (int i = 0; i < nodes; ++i) {
      const std::string id = "t" + std::to_string(i);
      // Nodes t4, t9, t14 and so on are attachments. They stay out of `textNodes` and are
      // therefore neither added as members nor selected.
      if (i % 5 == 4) {
        f.Plan.Draft.Nodes.push_back(DraftNode(
            id, "workflow.resource.attach", R"({"resource_id":"res-)" + std::to_string(i) + "\"}"));
        continue;
      }
      Spelled value = gen.Number();
      const std::string key = ContentKeyOf(value.a);
      // The value is decoded and encoded again before it is stored under the key derived from its
      // spelling. The map holds one entry per key, so nodes with the same key share it.
      values[key] = *EncodeGenericJSON(*DecodeGenericJSON(value.a));
      f.Plan.Draft.Nodes.push_back(
          DraftNode(id, "media.generate.text",
                    R"({"model":"gemini","prompt":"p","options":{"n":{"$ref":["run","input",")" +
                        key + R"("]}}})"));
      textNodes.push_back(id);
    }
    if (textNodes.empty()) continue;
    std::string inputRefs = "{";
    for (const auto& [key, value] : values) {
      // The text starts as "{", so a size above 1 means that a member has already been written and
      // a comma is due.
      if (inputRefs.size() > 1) inputRefs += ",";
      inputRefs += "\"" + key + "\":" + value;
    }
    f.Plan.InputRefs = RawMessage(inputRefs + "}");
    for (const std::string& id : textNodes) f.AddMember(id);
    // Taken only now that the nodes, the input refs and the members are all in place.
    nativeprotocol::PreparedSnapshot snapshot = f.Snapshot();
    Context ctx;
    std::vector<std::string> selected = textNodes;
    // `a` is compiled from the shuffled selection and `b` from the selection in node order, so
    // equal bytes also show that the order of selection has no effect.
    std::shuffle(selected.begin(), selected.end(), gen.Rng());
    Result<NativeCompiledExecution> a = CompileNativeExecutionPlan(ctx, &snapshot, "sub", selected);
    Result<NativeCompiledExecution> b =
        CompileNativeExecutionPlan(ctx, &snapshot, "sub", textNodes);
    ASSERT_TRUE(a) << round << ": " << a.error().Text();
    ASSERT_TRUE(b) << round << ": " << b.error().Text();
    EXPECT_EQ(*json::Marshal(a->Plan), *json::Marshal(b->Plan)) << round;
    EXPECT_EQ(*json::Marshal(a->Snapshot), *json::Marshal(b->Snapshot)) << round;
    // The same options written in another key order with blanks.
    snapshot.Options = json::RawJSON{" {\"z\": 1,\n \"execution_plan\": " + *json::Marshal(f.Plan) +
                                     " , \"a\" : [1.0] } "};
    Result<NativeCompiledExecution> c = CompileNativeExecutionPlan(ctx, &snapshot, "sub", selected);
    ASSERT_TRUE(c) << round << ": " << c.error().Text();
    // This last comparison goes through the checksum, not through the bytes as above, and covers
    // the plan only.
    EXPECT_EQ(*NativeMemberPlanChecksum(&a->Plan), *NativeMemberPlanChecksum(&c->Plan)) << round;
  }
}

}  // namespace
}  // namespace zelnor::workflow
