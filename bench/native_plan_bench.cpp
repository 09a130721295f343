// The compilation of a native graph submission with its plan checksum (every guarded step of a
// native run pays this once), for graphs of 1, 16 and 64 nodes with 500 pinned resources, beside
// the floor: canonicalising and hashing the same prepared-request bytes, in the same run. Prints
// microseconds per call and the ratio to the floor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/workflow/compiler.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/native/execution_plan.h"
#include "zelnor/workflow/native/identifiers.h"
#include "zelnor/workflow/native/native_member_records.h"
#include "zelnor/workflow/native/plan_checksum.h"

namespace {

using namespace zelnor;
using namespace zelnor::workflow;

// Each size is both a key of the input map and a benchmark argument, and main builds and looks up
// results from this same list, so a new size is added here alone.
constexpr int kGraphSizes[] = {1, 16, 64};
constexpr int kPinnedResources = 500;

// One graph's prepared request in the two forms the pair needs: the snapshot and selection go to
// the compiler, while the floor reads only the bytes, which are the same snapshot marshalled.
struct NativeBenchInput {
  nativeprotocol::PreparedSnapshot snapshot;
  std::vector<std::string> selected;
  std::string bytes;  // the prepared request's content, as stored
};

// Main fills the map before any benchmark runs. The benchmarks only read it, and a std::map keeps
// their references valid while other sizes are added.
std::map<int, NativeBenchInput>& nativeBenchInputs() {
  static std::map<int, NativeBenchInput> inputs;
  return inputs;
}

GraphDraftNode benchDraftNode(std::string id, std::string nodeInterface, std::string refs) {
  GraphDraftNode node;
  node.ID = std::move(id);
  node.NodeType = "task";
  node.NodeInterface = std::move(nodeInterface);
  node.InputRefs = RawMessage(std::move(refs));
  return node;
}

// A video editor member pinning the 500 resources, then attachment nodes feeding previews and
// image members whose prompts come from the frozen run input, in that rotation.
Result<NativeBenchInput> buildNativeBenchInput(int nodes) {
  NativeExecutionPlan plan;
  plan.Mode = "full_dag";
  std::map<std::string, std::string> values;
  // The editor counts as the first node, which is why the loop below starts at 1 and a graph of 1
  // has no edges.
  plan.Draft.Nodes.push_back(
      benchDraftNode("ved", "workflow.video_editor", R"({"storyboard_id":"sb-1"})"));
  for (int i = 1; i < nodes; ++i) {
    const std::string id = "n" + std::to_string(i);
    // With 16 nodes, i runs from 1 to 15 and gives 5 attachments, 5 previews and 5 images. The
    // attachment at i % 3 == 1 comes first, so the "n" + (i - 1) that the other two cases use as
    // edge source is a node already added.
    switch (i % 3) {
      case 1:
        // The id has to be among the pins made further down. At 64 nodes the last attachment is
        // n61, well below the 500 pins; a graph of over 500 nodes would name pins that don't
        // exist.
        plan.Draft.Nodes.push_back(benchDraftNode(
            id, "workflow.resource.attach", R"({"resource_id":"pin-)" + std::to_string(i) + "\"}"));
        break;
      case 2: {
        plan.Draft.Nodes.push_back(benchDraftNode(id, "media.resource.preview", "{}"));
        GraphDraftEdge edge;
        edge.Source = "n" + std::to_string(i - 1);
        edge.Target = id;
        edge.TargetHandle = "resources";
        plan.Draft.Edges.push_back(edge);
        break;
      }
      default: {
        // The quotes are part of the text: it is a complete JSON string, decoded here to derive
        // its key and later spliced unchanged into the plan's input.
        const std::string prompt = "\"shot " + std::to_string(i) + " at dusk, 1.5 stops under\"";
        Result<json::Value> value = DecodeGenericJSON(prompt);
        if (!value) return Fail(value.error());
        Result<std::string> key = NativeContentKey(*value);
        if (!key) return Fail(key.error());
        // The key stored here and the last element of the node's $ref path below must stay the
        // same string, as it is what ties the image's prompt to its entry in the run input.
        values[*key] = prompt;
        plan.Draft.Nodes.push_back(benchDraftNode(
            id, "media.generate.image",
            R"({"model":"seedream-4","options":{"seed":)" + std::to_string(i * 7919) +
                R"(,"guidance":7.5},"prompt":{"$ref":["run","input",")" + *key + R"("]}})"));
        GraphDraftEdge edge;
        edge.Source = "n" + std::to_string(i - 1);
        edge.Target = id;
        edge.TargetHandle = "resources";
        plan.Draft.Edges.push_back(edge);
      }
    }
  }
  std::string inputRefs = "{";
  // The map iterates in key order, so the text is the same on each run whatever order the nodes
  // were added in. Without image nodes the result is "{}".
  for (const auto& [key, value] : values) {
    if (inputRefs.size() > 1) inputRefs += ",";
    inputRefs += "\"" + key + "\":" + value;
  }
  plan.InputRefs = RawMessage(inputRefs + "}");
  for (int i = 0; i < kPinnedResources; ++i) {
    const std::string id = "pin-" + std::to_string(i);
    plan.Resources.push_back(FrozenResourceRef{"", id, "v1", "sha-" + id, "objects/" + id});
  }

  // Every node but the attachments is a member whose record repeats the plan; the video editor
  // pins every resource.
  std::vector<std::string> allPins;
  for (const FrozenResourceRef& pin : plan.Resources) allPins.push_back(pin.IdentityKey());
  NativeBenchInput in;
  // Members, execution node ids and the selection are filled in one pass, so the three lists hold
  // the same nodes in the same order. A graph of 16 has 11 of them: the editor, 5 previews and 5
  // images.
  for (const GraphDraftNode& node : plan.Draft.Nodes) {
    if (node.NodeInterface == kNativeResourceAttachInterface) continue;
    Result<NativeMediaSnapshot> record = nativetesting::NativeMemberRecordOf(
        plan, node.ID,
        node.NodeInterface == kNativeVideoEditorInterface ? allPins : std::vector<std::string>{});
    if (!record) return Fail(record.error());
    Result<std::string> execution = json::Marshal(*record);
    if (!execution) return Fail(execution.error());
    nativeprotocol::PreparedMember member;
    member.LogicalHandle = member.NodeID = node.ID;
    member.NodeInterface = node.NodeInterface;
    member.OutputSlot = std::string(FindNativeMemberInterface(node.NodeInterface)->OutputSlot);
    member.Execution = json::RawJSON{std::move(*execution)};
    in.snapshot.Members.push_back(std::move(member));
    plan.ExecutionNodeIDs.push_back(node.ID);
    in.selected.push_back(node.ID);
  }
  // Encoded only after the loop, because the loop fills ExecutionNodeIDs; encoded earlier, the
  // plan in the options would lack them.
  Result<std::string> encodedPlan = json::Marshal(plan);
  if (!encodedPlan) return Fail(encodedPlan.error());
  in.snapshot.OperationID = "op-bench";
  in.snapshot.Options = json::RawJSON{"{\"execution_plan\":" + *encodedPlan + "}"};
  // The snapshot is marshalled last, once members, operation id and options are set, so that the
  // floor works on everything the compiler is given.
  Result<std::string> bytes = json::Marshal(in.snapshot);
  if (!bytes) return Fail(bytes.error());
  in.bytes = std::move(*bytes);
  return in;
}

// Times compilation and checksum together, starting from the same snapshot each iteration. The
// checksum is taken from the plan that this iteration compiled.
void BM_NativePlanCompile(benchmark::State& state) {
  const NativeBenchInput& in = nativeBenchInputs().at(static_cast<int>(state.range(0)));
  Context ctx;
  for (auto _ : state) {
    Result<NativeCompiledExecution> compiled =
        CompileNativeExecutionPlan(ctx, &in.snapshot, "sub-bench", in.selected);
    if (!compiled) {
      // SkipWithError only marks the run as failed; the return is what leaves the loop.
      state.SkipWithError(compiled.error().Text().c_str());
      return;
    }
    Result<std::string> checksum = NativeMemberPlanChecksum(&compiled->Plan);
    if (!checksum) {
      state.SkipWithError(checksum.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(*checksum);
  }
}

// The lower bound for the pair: it starts from the stored bytes, so marshalling the snapshot is
// not part of its time.
void BM_NativePlanFloor(benchmark::State& state) {
  const NativeBenchInput& in = nativeBenchInputs().at(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Result<std::string> canonical = nativeprotocol::CanonicalJSON(in.bytes);
    if (!canonical) {
      state.SkipWithError(canonical.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(Sha256Hex(*canonical));
  }
}

// Applied to both benchmarks so that they share arguments and unit. The names main looks up
// ("/16") and the "us" it prints depend on this.
void nativeBenchSizes(benchmark::internal::Benchmark* b) {
  for (int nodes : kGraphSizes) b->Arg(nodes);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_NativePlanCompile)->Apply(nativeBenchSizes);
BENCHMARK(BM_NativePlanFloor)->Apply(nativeBenchSizes);

}  // namespace

int main(int argc, char** argv) {
  for (int nodes : kGraphSizes) {
    Result<NativeBenchInput> in = buildNativeBenchInput(nodes);
    // A graph that can't be built or compiled ends the program before anything is timed.
    if (!in) {
      std::fprintf(stderr, "graph of %d nodes: %s\n", nodes, in.error().Text().c_str());
      return 1;
    }
    // Checked once before the interleaved repetitions.
    Context ctx;
    Result<NativeCompiledExecution> compiled =
        CompileNativeExecutionPlan(ctx, &in->snapshot, "sub-bench", in->selected);
    if (!compiled) {
      std::fprintf(stderr, "graph of %d nodes does not compile: %s\n", nodes,
                   compiled.error().Text().c_str());
      return 1;
    }
    nativeBenchInputs().emplace(nodes, std::move(*in));
  }
  zelnor::bench::InitializePaired(argc, argv, zelnor::bench::SmokeRun() ? 1 : 5);
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int nodes : kGraphSizes) {
    const std::string arg = "/" + std::to_string(nodes);
    const auto* compile = reporter.Find("BM_NativePlanCompile" + arg);
    const auto* floor = reporter.Find("BM_NativePlanFloor" + arg);
    // A benchmark that did not run, for example because a filter left it out, has no result, and
    // its size is passed over.
    if (compile == nullptr || floor == nullptr) continue;
    std::printf(
        "graph of %d nodes, %d pinned resources, %zu request bytes: compile + checksum "
        "%.1f us, canonicalise + hash %.1f us",
        nodes, kPinnedResources, nativeBenchInputs().at(nodes).bytes.size(), compile->real,
        floor->real);
    // Compile time over floor time: 90 us against 30 us prints 3.00. Exceeding 4 only adds the
    // note; the exit code stays 0.
    if (auto r = reporter.RatioOf("BM_NativePlanCompile" + arg, "BM_NativePlanFloor" + arg)) {
      std::printf(", ratio %.2f%s", r->real, r->real > 4 ? " (above 4: profile it)" : "");
    }
    std::printf("\n");
  }
  return 0;
}
