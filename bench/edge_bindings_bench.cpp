// The compiler stages over a plan's edges, on generated node lists of 10,000 and 20,000 nodes in
// three shapes: a chain, a layered graph (three edges from the layer before and one prompt input
// selecting a node two layers up, so about four edges per node), and a fan-in of every image
// producer into one "resources" input. Measured per shape and size: the dependency edges of prompt
// inputs, the reads derived from the edges, and the binding validation; as a floor, building the
// index of the nodes by id alone. Prints the time per node and, per shape and stage, the 20k/10k
// ratio (goal <= 2.2: linear). Also the mention step on prompts of 5 and 10 MB full of "@[" in
// three shapes: with no "]" at all; closed by one "]x" at the end (every "@[" waits on that one
// "]"); and the same closed prompt behind one non-ASCII character, which the pattern itself scans
// (10/5 ratio per shape, goal <= 2.2, and the closed prompt's time against the pattern's).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/paired.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/edge_bindings.h"
#include "zelnor/workflow/prompt_inputs.h"

namespace {

using zelnor::workflow::CompiledPlanEdge;
using zelnor::workflow::CompiledPlanNode;
using zelnor::workflow::NodeSpecRegistry;
using zelnor::workflow::RawMessage;

enum EdgeBenchShape : int64_t { kChain = 0, kLayered = 1, kFanIn = 2 };
constexpr const char* kEdgeBenchShapeNames[] = {"chain", "layered", "fan-in"};
constexpr int64_t kEdgeBenchSizes[] = {10000, 20000};
constexpr int64_t kMentionMegabytes[] = {5, 10};
constexpr int kLayerWidth = 100;

const NodeSpecRegistry& edgeBenchRegistry() {
  static const NodeSpecRegistry registry = zelnor::workflow::NewDefaultNodeSpecRegistry();
  return registry;
}

// One generated graph and what each stage starts from.
struct EdgeBenchGraph {
  std::vector<CompiledPlanNode> nodes;      // writes derived, no reads
  std::vector<CompiledPlanEdge> active;     // the authored edges
  std::vector<CompiledPlanEdge> all;        // with the prompt input dependencies
  std::vector<CompiledPlanNode> withReads;  // after the read derivation
};

std::string edgeBenchID(int64_t i) { return "node_" + std::to_string(i); }

CompiledPlanNode edgeBenchNode(int64_t i, std::string refs) {
  CompiledPlanNode node;
  node.NodeID = edgeBenchID(i);
  node.NodeType = "task";
  node.NodeInterface = "media.generate.image";
  node.InputRefs = RawMessage(std::move(refs));
  return node;
}

CompiledPlanEdge edgeBenchEdge(int64_t from, int64_t to) {
  CompiledPlanEdge edge;
  edge.FromNodeID = edgeBenchID(from);
  edge.ToNodeID = edgeBenchID(to);
  return edge;
}

EdgeBenchGraph edgeBenchBuild(int64_t shape, int64_t n) {
  EdgeBenchGraph g;
  std::mt19937 random(7);
  const std::string plain = R"({"model":"m-1","prompt":"a lighthouse at dusk"})";
  for (int64_t i = 0; i < n; ++i) {
    if (shape == kLayered && i >= 2 * kLayerWidth) {
      const int64_t layer = i / kLayerWidth;
      const int64_t selected =
          (layer - 2) * kLayerWidth + static_cast<int64_t>(random() % kLayerWidth);
      g.nodes.push_back(edgeBenchNode(
          i,
          R"({"model":"m-1","prompt":"see the node above","prompt_inputs":[{"content":{"$ref":["nodes",")" +
              edgeBenchID(selected) + R"(","output","result"]},"label":"up","node_id":")" +
              edgeBenchID(selected) + R"("}]})"));
    } else {
      g.nodes.push_back(edgeBenchNode(i, plain));
    }
    if (shape == kChain && i > 0) g.active.push_back(edgeBenchEdge(i - 1, i));
    if (shape == kLayered && i >= kLayerWidth) {
      const int64_t base = (i / kLayerWidth - 1) * kLayerWidth;
      const int64_t first = static_cast<int64_t>(random() % kLayerWidth);
      for (int64_t k = 0; k < 3; ++k) {
        g.active.push_back(edgeBenchEdge(base + (first + k * 31) % kLayerWidth, i));
      }
    }
    if (shape == kFanIn && i + 1 < n) g.active.push_back(edgeBenchEdge(i, n - 1));
  }
  if (!zelnor::workflow::DeriveWritesFromNodeContracts(g.nodes, &edgeBenchRegistry())) {
    std::fprintf(stderr, "writes do not derive\n");
    std::exit(1);
  }
  auto all = zelnor::workflow::DerivePromptInputDependencyEdges(g.nodes, g.active, {});
  if (!all) {
    std::fprintf(stderr, "dependencies: %s\n", all.error().Text().c_str());
    std::exit(1);
  }
  g.all = std::move(*all);
  g.withReads = g.nodes;
  auto derived = zelnor::workflow::DeriveReadsFromEdges(g.withReads, g.all, &edgeBenchRegistry());
  if (!derived) {
    std::fprintf(stderr, "reads: %s\n", derived.error().Text().c_str());
    std::exit(1);
  }
  auto valid = zelnor::workflow::ValidateStateBindings(g.withReads, g.all);
  if (!valid) {
    std::fprintf(stderr, "bindings: %s\n", valid.error().Text().c_str());
    std::exit(1);
  }
  return g;
}

std::map<std::pair<int64_t, int64_t>, EdgeBenchGraph>& edgeBenchGraphs() {
  static std::map<std::pair<int64_t, int64_t>, EdgeBenchGraph> graphs;
  return graphs;
}

const EdgeBenchGraph& edgeBenchGraph(const benchmark::State& state) {
  return edgeBenchGraphs().at({state.range(0), state.range(1)});
}

void BM_PromptDependencies(benchmark::State& state) {
  const EdgeBenchGraph& g = edgeBenchGraph(state);
  for (auto _ : state) {
    auto all = zelnor::workflow::DerivePromptInputDependencyEdges(g.nodes, g.active, {});
    benchmark::DoNotOptimize(all);
  }
}

void BM_DeriveReads(benchmark::State& state) {
  const EdgeBenchGraph& g = edgeBenchGraph(state);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CompiledPlanNode> nodes = g.nodes;
    state.ResumeTiming();
    auto st = zelnor::workflow::DeriveReadsFromEdges(nodes, g.all, &edgeBenchRegistry());
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    nodes.clear();  // freed outside the measurement
    state.ResumeTiming();
  }
}

void BM_ValidateBindings(benchmark::State& state) {
  const EdgeBenchGraph& g = edgeBenchGraph(state);
  for (auto _ : state) {
    auto st = zelnor::workflow::ValidateStateBindings(g.withReads, g.all);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
  }
}

// The floor: the nodes indexed by id, as every stage does first.
void BM_IndexByID(benchmark::State& state) {
  const EdgeBenchGraph& g = edgeBenchGraph(state);
  for (auto _ : state) {
    std::unordered_map<std::string_view, const CompiledPlanNode*> byID;
    byID.reserve(g.nodes.size());
    for (const CompiledPlanNode& node : g.nodes) byID[node.NodeID] = &node;
    benchmark::DoNotOptimize(byID);
  }
}

enum MentionBenchShape : int64_t { kUnclosed = 0, kClosed = 1, kPatternPath = 2 };
constexpr const char* kMentionBenchShapeNames[] = {"unclosed", "closed by ]x", "pattern path"};

std::map<std::pair<int64_t, int64_t>, std::vector<CompiledPlanNode>>& edgeBenchMentionNodes() {
  static std::map<std::pair<int64_t, int64_t>, std::vector<CompiledPlanNode>> nodes;
  return nodes;
}

std::vector<CompiledPlanNode> edgeBenchMentionGraph(int64_t shape, int64_t megabytes) {
  std::string prompt;
  prompt.reserve((static_cast<size_t>(megabytes) << 20) + 8);
  if (shape == kPatternPath) prompt += "\u00e9";
  while (prompt.size() < (static_cast<size_t>(megabytes) << 20)) prompt += "@[";
  if (shape != kUnclosed) prompt += "]x";
  std::vector<CompiledPlanNode> nodes = {edgeBenchNode(0, R"({"prompt":"a"})"),
                                         edgeBenchNode(1, R"({"prompt":")" + prompt + R"("})")};
  if (!zelnor::workflow::DeriveWritesFromNodeContracts(nodes, &edgeBenchRegistry())) std::exit(1);
  return nodes;
}

void BM_Mentions(benchmark::State& state) {
  std::vector<CompiledPlanNode>& nodes =
      edgeBenchMentionNodes().at({state.range(0), state.range(1)});
  const std::vector<CompiledPlanEdge> edges = {edgeBenchEdge(0, 1)};
  for (auto _ : state) {
    auto st = zelnor::workflow::DerivePromptInputsFromMentions(nodes, edges, &edgeBenchRegistry());
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
  }
}

void edgeBenchArgs(benchmark::internal::Benchmark* b) {
  for (int64_t shape : {kChain, kLayered, kFanIn}) {
    for (int64_t n : kEdgeBenchSizes) b->Args({shape, n});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PromptDependencies)->Apply(edgeBenchArgs);
BENCHMARK(BM_DeriveReads)->Apply(edgeBenchArgs);
BENCHMARK(BM_ValidateBindings)->Apply(edgeBenchArgs);
BENCHMARK(BM_IndexByID)->Apply(edgeBenchArgs);
BENCHMARK(BM_Mentions)
    ->ArgsProduct({{kUnclosed, kClosed, kPatternPath},
                   {kMentionMegabytes[0], kMentionMegabytes[1]}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int64_t shape : {kChain, kLayered, kFanIn}) {
    for (int64_t n : kEdgeBenchSizes)
      edgeBenchGraphs().emplace(std::pair(shape, n), edgeBenchBuild(shape, n));
  }
  for (int64_t shape : {kUnclosed, kClosed, kPatternPath}) {
    for (int64_t mb : kMentionMegabytes) {
      edgeBenchMentionNodes().emplace(std::pair(shape, mb), edgeBenchMentionGraph(shape, mb));
    }
  }
  zelnor::bench::InitializePaired(argc, argv, 5);
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const char* stages[] = {"BM_PromptDependencies", "BM_DeriveReads", "BM_ValidateBindings",
                          "BM_IndexByID"};
  for (int64_t shape : {kChain, kLayered, kFanIn}) {
    const std::string big = "/" + std::to_string(shape) + "/" + std::to_string(kEdgeBenchSizes[1]);
    const std::string small =
        "/" + std::to_string(shape) + "/" + std::to_string(kEdgeBenchSizes[0]);
    for (const char* stage : stages) {
      const auto* f = reporter.Find(stage + small);
      const auto* g = reporter.Find(stage + big);
      if (f == nullptr || g == nullptr) continue;
      std::printf("%-8s %-22s %.1f ns per node at 10k, %.1f at 20k", kEdgeBenchShapeNames[shape],
                  stage + 3, f->real * 1e6 / static_cast<double>(kEdgeBenchSizes[0]),
                  g->real * 1e6 / static_cast<double>(kEdgeBenchSizes[1]));
      if (auto r = reporter.RatioOf(stage + big, stage + small)) {
        std::printf(", 20k/10k %.2f (CPU %.2f; goal <= 2.2)", r->real, r->cpu);
      }
      std::printf("\n");
    }
  }
  for (int64_t shape : {kUnclosed, kClosed, kPatternPath}) {
    const std::string name = "BM_Mentions/" + std::to_string(shape) + "/";
    if (auto r = reporter.RatioOf(name + "10", name + "5")) {
      const auto* f = reporter.Find(name + "5");
      std::printf(
          "mentions %-13s %.2f ms per MB of prompt at 5 MB, 10/5 MB %.2f (CPU %.2f; goal <= 2.2)\n",
          kMentionBenchShapeNames[shape], f->real / 5, r->real, r->cpu);
    }
  }
  for (int64_t mb : kMentionMegabytes) {
    const std::string at = "/" + std::to_string(mb);
    if (auto r = reporter.RatioOf("BM_Mentions/1" + at, "BM_Mentions/2" + at)) {
      std::printf("mentions closed by ]x at %lld MB: %.2f times the pattern path's time\n",
                  static_cast<long long>(mb), r->real);
    }
  }
  return 0;
}
