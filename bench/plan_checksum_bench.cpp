// The plan checksum (encoding plus SHA-256) of generated plans of 1 KB, 1 MB and 10 MB, against
// two baselines in the same run: SHA-256 alone over the same bytes, and the base JSON writer on
// the plan parsed as a generic value. Prints MB/s of each and the ratios against the goals: the
// checksum's throughput at 10 MB at least 0.8 of that at 1 MB, encoding at most 1.5 times the base
// writer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/paired.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/workflow/graph.h"

namespace {

using zelnor::workflow::CompiledPlan;
using zelnor::workflow::CompiledPlanEdge;
using zelnor::workflow::CompiledPlanNode;
using zelnor::workflow::RawMessage;
using zelnor::workflow::WorkflowStateRead;
using zelnor::workflow::WorkflowStateWrite;

// Main builds one input per size up front, encoding each generated plan and parsing that text
// back, and stores the results in a shared map. The four benchmarks only read that map, looking
// their input up by the requested size, so building it is never timed. All of them count the
// length of the encoded plan as bytes processed, which makes their throughputs comparable. After
// the run, main finds the figures again by benchmark name and size and prints the rates and
// ratios.
constexpr int64_t kPlanSizes[] = {1 << 10, 1 << 20, 10 << 20};

// One node as the compiler writes them: authored inputs with a prompt and settings, a few reads,
// a typed write with a small schema, a policy and successors.
CompiledPlanNode planBenchNode(int i) {
  const std::string id = "node_" + std::to_string(i);
  CompiledPlanNode node;
  node.NodeID = id;
  node.NodeType = "task";
  node.NodeInterface = i % 3 == 0 ? "media.generate.image" : "workflow.agent.run";
  node.InputRefs =
      RawMessage("{\"prompt\": \"A lighthouse <at> dusk & waves, shot " + std::to_string(i) +
                 "\", \"gen_type\": \"image\", \"settings\": {\"width\": 1024, \"height\": 768, "
                 "\"guidance\": 7.5, \"seed\": " +
                 std::to_string(1000003 * i) + "}, \"models\": [\"model-a\", \"model-b\"]}");
  WorkflowStateRead prompt;
  prompt.Source = "run_input";
  prompt.Key = "prompt";
  node.Reads["prompt"] = prompt;
  // Node 0 has nothing upstream and reads only the prompt. Later nodes also read their
  // predecessor's result, so node_5 reads from node_4, matching the edge that planBenchPlan adds
  // between them.
  if (i > 0) {
    WorkflowStateRead upstream;
    upstream.SourceNodeID = "node_" + std::to_string(i - 1);
    upstream.OutputKey = "result";
    upstream.Path = {"items", "0"};
    node.Reads["resources"] = upstream;
  }
  zelnor::json::Value schema = zelnor::json::Value::Object();
  schema.Append("type", zelnor::json::Value::String("object"));
  schema.Append("maxItems", zelnor::json::Value::NumberLiteral("20"));
  schema.Append("minimum", zelnor::json::Value::NumberLiteral("0.5"));
  node.Writes["result"] = WorkflowStateWrite{"resource_collection", "image", schema};
  node.Policy = RawMessage("{\"retry\": {\"max\": 2, \"backoff_seconds\": 1.5}}");
  node.TimeoutSeconds = 600;
  node.AllowedNextNodes = {"node_" + std::to_string(i + 1)};
  return node;
}

// A plan whose encoding is at least `bytes` long.
CompiledPlan planBenchPlan(int64_t bytes) {
  CompiledPlan plan;
  plan.SchemaVersion = 1;
  plan.WorkflowID = "wf-bench";
  plan.Version = 3;
  // Edges is optional, so it is set to an empty list here. The push_back through the arrow below
  // needs it to hold a value.
  plan.Edges = std::vector<CompiledPlanEdge>{};
  // A running estimate that decides when to stop, not the exact length of the final encoding.
  // Throughput is computed from the real encoded size instead.
  int64_t size = 100;
  for (int i = 0; size < bytes; ++i) {
    plan.Nodes.push_back(planBenchNode(i));
    // Only the new node is encoded, in a plan of its own. Encoding the whole plan again at each
    // step would make building the large inputs quadratic.
    size += static_cast<int64_t>(zelnor::workflow::EncodeCompiledPlan(
                                     CompiledPlan{1, "", 0, {plan.Nodes.back()}, std::nullopt})
                                     .value()
                                     .size());
    // Edges start with the second node, so n nodes form a chain with n - 1 edges.
    if (i > 0) {
      CompiledPlanEdge edge;
      edge.FromNodeID = "node_" + std::to_string(i - 1);
      edge.ToNodeID = plan.Nodes.back().NodeID;
      edge.SourceHandle = "result";
      edge.TargetHandle = "resources";
      plan.Edges->push_back(edge);
      size += 90;
    }
  }
  return plan;
}

// Three forms of the same plan: the typed plan for checksum and encoding, its encoded text for
// hashing alone and for byte counts, and the generic value for the base writer.
struct PlanBenchInput {
  CompiledPlan plan;
  std::string encoded;
  zelnor::json::Value parsed;
};

// Built before any benchmark runs (repetitions are interleaved in a random order).
std::map<int64_t, PlanBenchInput>& planBenchInputs() {
  static std::map<int64_t, PlanBenchInput> inputs;
  return inputs;
}

// The key is the requested size from kPlanSizes, not the encoded length. A size that main has not
// built makes at() throw.
const PlanBenchInput& planBenchInput(int64_t size) { return planBenchInputs().at(size); }

void BM_PlanChecksum(benchmark::State& state) {
  const PlanBenchInput& in = planBenchInput(state.range(0));
  for (auto _ : state) {
    auto sum = zelnor::workflow::PlanChecksum(&in.plan);
    if (!sum) {
      state.SkipWithError(sum.error().Text().c_str());
      // Leaves before SetBytesProcessed, so a failed run reports no throughput.
      return;
    }
    benchmark::DoNotOptimize(*sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.encoded.size()));
}

void BM_PlanEncode(benchmark::State& state) {
  const PlanBenchInput& in = planBenchInput(state.range(0));
  for (auto _ : state) {
    auto encoded = zelnor::workflow::EncodeCompiledPlan(in.plan);
    if (!encoded) {
      state.SkipWithError(encoded.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(*encoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.encoded.size()));
}

void BM_Sha256Only(benchmark::State& state) {
  const PlanBenchInput& in = planBenchInput(state.range(0));
  // Hashes text encoded beforehand, so the gap to BM_PlanChecksum shows what encoding adds.
  for (auto _ : state) benchmark::DoNotOptimize(zelnor::Sha256Hex(in.encoded));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.encoded.size()));
}

void BM_BaseWriter(benchmark::State& state) {
  const PlanBenchInput& in = planBenchInput(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(zelnor::json::Write(in.parsed));
  // Counts the bytes of the plan encoding, not of the writer's own output, so the rate stays
  // comparable with BM_PlanEncode.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.encoded.size()));
}

void planBenchSizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : kPlanSizes) b->Arg(size);
  // The mbps lambda in main takes the reported times as microseconds, so changing this unit means
  // changing its factor too.
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_PlanChecksum)->Apply(planBenchSizes);
BENCHMARK(BM_PlanEncode)->Apply(planBenchSizes);
BENCHMARK(BM_Sha256Only)->Apply(planBenchSizes);
BENCHMARK(BM_BaseWriter)->Apply(planBenchSizes);

}  // namespace

int main(int argc, char** argv) {
  for (int64_t size : kPlanSizes) {
    PlanBenchInput in;
    in.plan = planBenchPlan(size);
    auto encoded = zelnor::workflow::EncodeCompiledPlan(in.plan);
    // Parsing is tried only after a successful encoding. Otherwise an empty Result stands in, and
    // the check below stops at the failed encoding without looking at it.
    auto parsed = encoded ? zelnor::json::Parse(*encoded) : zelnor::Result<zelnor::json::Value>();
    if (!encoded || !parsed) {
      std::fprintf(stderr, "plan of %lld bytes: cannot be encoded or parsed\n",
                   static_cast<long long>(size));
      return 1;
    }
    in.encoded = std::move(*encoded);
    in.parsed = std::move(*parsed);
    planBenchInputs().emplace(size, std::move(in));
  }
  zelnor::bench::InitializePaired(argc, argv, 5);
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Gives 0 when there is no usable figure, for example for a benchmark that was filtered out. MB
  // here means 10^6 bytes: 1,048,576 bytes in 2,000 microseconds give about 524.3 MB/s.
  auto mbps = [&](const std::string& name, int64_t size) -> double {
    const auto* f = reporter.Find(name + "/" + std::to_string(size));
    if (f == nullptr || f->real <= 0) return 0;
    const double bytes = static_cast<double>(planBenchInput(size).encoded.size());
    return bytes / (f->real * 1e-6) / 1e6;  // real time in microseconds
  };
  for (int64_t size : kPlanSizes) {
    const std::string arg = "/" + std::to_string(size);
    std::printf(
        "plan of %zu bytes: checksum %.1f MB/s, encode %.1f MB/s, SHA-256 alone %.1f MB/s, "
        "base writer %.1f MB/s\n",
        planBenchInput(size).encoded.size(), mbps("BM_PlanChecksum", size),
        mbps("BM_PlanEncode", size), mbps("BM_Sha256Only", size), mbps("BM_BaseWriter", size));
    if (auto r = reporter.RatioOf("BM_PlanChecksum" + arg, "BM_Sha256Only" + arg)) {
      std::printf("  checksum / SHA-256 alone: %.2f\n", r->real);
    }
    // The goal is an upper bound because this compares cost: 1.5 means encoding takes one and a
    // half times as long as the base writer. The last line below compares throughput, so its goal
    // is a lower bound.
    if (auto r = reporter.RatioOf("BM_PlanEncode" + arg, "BM_BaseWriter" + arg)) {
      std::printf("  encoding / base writer: %.2f (goal <= 1.5)\n", r->real);
    }
  }
  // Both sizes must match entries of kPlanSizes, or no figure is found and the comparison is left
  // out. With 400 MB/s at 1 MB and 340 MB/s at 10 MB the printed ratio is 0.85, which meets the
  // goal.
  const double at1 = mbps("BM_PlanChecksum", 1 << 20);
  const double at10 = mbps("BM_PlanChecksum", 10 << 20);
  if (at1 > 0 && at10 > 0) {
    std::printf("checksum throughput at 10 MB / at 1 MB: %.2f (goal >= 0.8)\n", at10 / at1);
  }
  // The goals are only printed. Missing one does not change the exit code, which is 1 only when an
  // input cannot be encoded or parsed.
  return 0;
}
