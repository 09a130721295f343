// Rendering a node's inputs from state reads and selectors: input refs with 1, 100 and 1,000
// selectors plus as many reads, and one read selecting a 1 MB upstream output whole. Baselines in
// the same run: the generic codec decoding and re-encoding the same input refs, and for the large
// read the same codec on the rendered 1 MB document (what writing the selected value costs at
// least). Prints µs per selector, the ratios to the baselines (goal <= 2) and the 1,000/100 ratio
// (goal <= 11, linear).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/paired.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/state_render.h"

namespace {

using zelnor::workflow::InputSelectorScope;
using zelnor::workflow::WorkflowStateRead;
using zelnor::workflow::WorkflowStateReads;

constexpr int64_t kSelectorCounts[] = {1, 100, 1000};
constexpr int64_t kLarge = 0;  // the benchmark argument of the 1 MB read

struct RenderBenchInput {
  InputSelectorScope scope;
  std::string inputRefs;
  WorkflowStateReads reads;
  std::string rendered;  // what the rendering gives
};

std::map<int64_t, RenderBenchInput>& renderBenchInputs() {
  static std::map<int64_t, RenderBenchInput> inputs;
  return inputs;
}

// n upstream nodes with a typed output each; input refs with n selectors of them and n reads.
RenderBenchInput renderBenchSelectors(int64_t n) {
  RenderBenchInput in;
  in.inputRefs = R"({"model":"m-1","settings":{"width":1024,"height":768},"selected":{)";
  for (int64_t i = 0; i < n; ++i) {
    const std::string node = "node_" + std::to_string(i);
    in.scope.NodeOutputs[node] =
        zelnor::json::Parse(R"({"result":{"kind":"json","value":{"id":)" + std::to_string(i) +
                            R"(,"caption":"a lighthouse at dusk","tags":["sea","light"]}},)"
                            R"("image":{"kind":"resource","resource_id":"img-)" +
                            std::to_string(i) + R"(","media_type":"image"}})")
            .value();
    if (i > 0) in.inputRefs += ",";
    in.inputRefs += "\"s" + std::to_string(i) + R"(":{"$ref":["nodes",")" + node +
                    R"(","output","result","value","caption"]})";
    WorkflowStateRead read;
    read.SourceNodeID = node;
    read.OutputKey = "result";
    in.reads["r" + std::to_string(i)] = read;
  }
  in.inputRefs += "}}";
  return in;
}

RenderBenchInput renderBenchLarge() {
  RenderBenchInput in;
  std::string items;
  for (int i = 0; items.size() < (1 << 20); ++i) {
    if (i > 0) items += ",";
    items += R"({"index":)" + std::to_string(i) +
             R"(,"caption":"frame & <caption>","score":0.125,"tags":["a","b"]})";
  }
  in.scope.NodeOutputs["up"] =
      zelnor::json::Parse(R"({"result":{"kind":"json","value":[)" + items + "]}}").value();
  WorkflowStateRead read;
  read.SourceNodeID = "up";
  read.OutputKey = "result";
  in.reads["data"] = read;
  in.inputRefs = R"({"model":"m-1"})";
  return in;
}

void BM_RenderStateInputs(benchmark::State& state) {
  const RenderBenchInput& in = renderBenchInputs().at(state.range(0));
  for (auto _ : state) {
    auto out = zelnor::workflow::RenderWorkflowStateInputsWithContext(
        zelnor::Context::Background(), in.inputRefs, in.reads, &in.scope);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(*out);
  }
}

// Decoding and re-encoding with the generic codec: the input refs, or for the large read the
// rendered document.
void BM_GenericCodec(benchmark::State& state) {
  const RenderBenchInput& in = renderBenchInputs().at(state.range(0));
  const std::string& text = state.range(0) == kLarge ? in.rendered : in.inputRefs;
  for (auto _ : state) {
    auto decoded = zelnor::workflow::DecodeGenericJSON(text);
    auto encoded = zelnor::workflow::EncodeGenericJSON(*decoded);
    benchmark::DoNotOptimize(*encoded);
  }
}

void renderBenchArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : kSelectorCounts) b->Arg(n);
  b->Arg(kLarge);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_RenderStateInputs)->Apply(renderBenchArgs);
BENCHMARK(BM_GenericCodec)->Apply(renderBenchArgs);

}  // namespace

int main(int argc, char** argv) {
  for (int64_t n : kSelectorCounts) renderBenchInputs().emplace(n, renderBenchSelectors(n));
  renderBenchInputs().emplace(kLarge, renderBenchLarge());
  for (auto& [n, in] : renderBenchInputs()) {
    auto out = zelnor::workflow::RenderWorkflowStateInputsWithContext(
        zelnor::Context::Background(), in.inputRefs, in.reads, &in.scope);
    if (!out) {
      std::fprintf(stderr, "input %lld does not render: %s\n", static_cast<long long>(n),
                   out.error().Text().c_str());
      return 1;
    }
    in.rendered = std::move(*out);
  }
  zelnor::bench::InitializePaired(argc, argv, 5);
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (int64_t n : kSelectorCounts) {
    const std::string arg = "/" + std::to_string(n);
    const auto* f = reporter.Find("BM_RenderStateInputs" + arg);
    if (f == nullptr) continue;
    std::printf("%lld selectors and %lld reads: %.3f us per selector (with its read)",
                static_cast<long long>(n), static_cast<long long>(n),
                f->real / static_cast<double>(n));
    if (auto r = reporter.RatioOf("BM_RenderStateInputs" + arg, "BM_GenericCodec" + arg)) {
      std::printf(", %.2f x the codec on the input refs (goal <= 2)", r->real);
    }
    std::printf("\n");
  }
  if (auto r = reporter.RatioOf("BM_RenderStateInputs/1000", "BM_RenderStateInputs/100")) {
    std::printf("1,000 / 100: %.2f (goal <= 11)\n", r->real);
  }
  if (auto r = reporter.RatioOf("BM_RenderStateInputs/0", "BM_GenericCodec/0")) {
    std::printf(
        "one read of a %zu-byte output: %.2f x the codec on the rendered document (goal <= 2)\n",
        renderBenchInputs().at(kLarge).rendered.size(), r->real);
  }
  return 0;
}
