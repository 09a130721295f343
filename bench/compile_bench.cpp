// The graph compiler end to end on generated drafts of 1,000, 10,000 and 20,000 nodes in three
// shapes: a chain of image nodes; a layered graph of image nodes with video nodes in the last layer
// (one to eight edges
// from the layer before into "resources", a prompt that mentions a connected producer, every
// fourth node a prompt input selecting a node two layers up: about four edges per node); a fan-in
// of every image producer into one "resources" input. Printed per shape and size: the compile
// time, the time per node and the peak of memory held during one compilation; per shape and size
// the compile's time against a plain read of the same draft's JSON with the project's reader
// (json::Parse), a ratio measured in one run that holds on any machine (goal at 10k: <= 3); per
// shape the 20k/10k ratio (goal <= 2.2: linear). Also decoding the draft's JSON into the records
// and encoding it again; and the catalogue's construction as a share of a 16-node compile.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/paired.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/compiler.h"
#include "zelnor/workflow/graph.h"

// Bytes held through operator new while counting is on, and their high-water mark since the last
// reset. Counting is off in the timed runs: it would add atomic updates to every allocation.
namespace {
std::atomic<bool> compileBenchCounting{false};
std::atomic<int64_t> compileBenchLive{0};
std::atomic<int64_t> compileBenchPeak{0};

void* compileBenchAllocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (!compileBenchCounting.load(std::memory_order_relaxed)) return p;
  const int64_t usable = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = compileBenchLive.fetch_add(usable) + usable;
  int64_t peak = compileBenchPeak.load();
  while (now > peak && !compileBenchPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

// A block freed while counting is on may have been allocated before: the live count may go below
// the level at the reset, which only lowers the measured peak's baseline, never raises it.
void compileBenchRelease(void* p) {
  if (p == nullptr) return;
  if (compileBenchCounting.load(std::memory_order_relaxed)) {
    compileBenchLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  }
  std::free(p);
}
}  // namespace

void* operator new(size_t size) { return compileBenchAllocate(size); }
void* operator new[](size_t size) { return compileBenchAllocate(size); }
void operator delete(void* p) noexcept { compileBenchRelease(p); }
void operator delete[](void* p) noexcept { compileBenchRelease(p); }
void operator delete(void* p, size_t) noexcept { compileBenchRelease(p); }
void operator delete[](void* p, size_t) noexcept { compileBenchRelease(p); }

namespace {

using zelnor::workflow::CompileOption;
using zelnor::workflow::GraphDraft;
using zelnor::workflow::GraphDraftEdge;
using zelnor::workflow::GraphDraftNode;
using zelnor::workflow::RawMessage;

enum CompileBenchShape : int64_t { kChain = 0, kLayered = 1, kFanIn = 2 };
constexpr const char* kCompileBenchShapeNames[] = {"chain", "layered", "fan-in"};
// A tenth of each size under the smoke run, which only proves the program runs.
std::vector<int64_t> compileBenchSizes() {
  if (zelnor::bench::SmokeRun()) return {100, 1000, 2000};
  return {1000, 10000, 20000};
}
constexpr int64_t kCompileBenchLayerWidth = 100;
const CompileOption kCompileBenchOption{"wf-bench", 1};

std::string compileBenchID(int64_t i) { return "node_" + std::to_string(i); }

GraphDraftNode compileBenchNode(int64_t i, const std::string& iface, std::string refs) {
  GraphDraftNode node;
  node.ID = compileBenchID(i);
  node.NodeType = "task";
  node.NodeInterface = iface;
  node.InputRefs = RawMessage(std::move(refs));
  return node;
}

GraphDraftEdge compileBenchEdge(int64_t from, int64_t to, std::string targetHandle = "") {
  GraphDraftEdge edge;
  edge.ID = "e_" + std::to_string(from) + "_" + std::to_string(to);
  edge.Source = compileBenchID(from);
  edge.Target = compileBenchID(to);
  edge.TargetHandle = std::move(targetHandle);
  return edge;
}

GraphDraft compileBenchDraft(int64_t shape, int64_t n) {
  GraphDraft draft;
  std::mt19937 random(11);
  const std::string plain =
      R"({"model":"m-1","prompt":"a lighthouse at dusk","aspect_ratio":"16:9"})";
  for (int64_t i = 0; i < n; ++i) {
    if (shape == kChain) {
      draft.Nodes.push_back(compileBenchNode(i, "media.generate.image", plain));
      if (i > 0) draft.Edges.push_back(compileBenchEdge(i - 1, i));
      continue;
    }
    if (shape == kFanIn) {
      if (i + 1 < n) {
        draft.Nodes.push_back(compileBenchNode(i, "media.generate.image", plain));
        draft.Edges.push_back(compileBenchEdge(i, n - 1, "resources"));
      } else {
        draft.Nodes.push_back(compileBenchNode(i, "media.generate.video",
                                               R"({"model":"m-2","prompt":"all of them"})"));
      }
      continue;
    }
    // Layered.
    const int64_t layer = i / kCompileBenchLayerWidth;
    if (layer == 0) {
      draft.Nodes.push_back(compileBenchNode(i, "media.generate.image", plain));
      continue;
    }
    const int64_t base = (layer - 1) * kCompileBenchLayerWidth;
    const int64_t first = static_cast<int64_t>(random() % kCompileBenchLayerWidth);
    const int64_t fanIn = 1 + static_cast<int64_t>(random() % 8);
    for (int64_t k = 0; k < fanIn; ++k) {
      draft.Edges.push_back(compileBenchEdge(base + (first + k * 13) % kCompileBenchLayerWidth, i));
    }
    const std::string mentioned = compileBenchID(base + first);
    std::string refs =
        "{\"model\":\"m-1\",\"prompt\":\"in the style of @[shot](" + mentioned + ") at dusk\"";
    if (layer >= 2 && i % 4 == 0) {
      const std::string up =
          compileBenchID((layer - 2) * kCompileBenchLayerWidth +
                         static_cast<int64_t>(random() % kCompileBenchLayerWidth));
      refs += R"(,"prompt_inputs":[{"content":{"$ref":["nodes",")" + up +
              R"(","output","result"]},"label":"up","node_id":")" + up + R"("}])";
    }
    draft.Nodes.push_back(compileBenchNode(i,
                                           layer == (n - 1) / kCompileBenchLayerWidth
                                               ? "media.generate.video"
                                               : "media.generate.image",
                                           refs + "}"));
  }
  return draft;
}

struct CompileBenchCase {
  GraphDraft draft;
  std::string text;  // the draft as JSON, for the codec floor
  int64_t peakBytes = 0;
};

std::map<std::pair<int64_t, int64_t>, CompileBenchCase>& compileBenchCases() {
  static std::map<std::pair<int64_t, int64_t>, CompileBenchCase> cases;
  return cases;
}

const CompileBenchCase& compileBenchCase(const benchmark::State& state) {
  return compileBenchCases().at({state.range(0), state.range(1)});
}

void BM_Compile(benchmark::State& state) {
  const CompileBenchCase& c = compileBenchCase(state);
  for (auto _ : state) {
    auto got = zelnor::workflow::CompileGraphDraft(&c.draft, &kCompileBenchOption);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  state.counters["peak_MB"] = static_cast<double>(c.peakBytes) / (1 << 20);
}

// The floor: the draft's JSON decoded into the records and encoded again.
void BM_DraftCodec(benchmark::State& state) {
  const CompileBenchCase& c = compileBenchCase(state);
  for (auto _ : state) {
    GraphDraft draft;
    if (!zelnor::json::Unmarshal(c.text, &draft).ok()) {
      state.SkipWithError("draft does not decode");
      return;
    }
    auto text = zelnor::json::Marshal(draft);
    benchmark::DoNotOptimize(text);
  }
}

// The reference: the draft's JSON read into a value with the project's reader, nothing more.
void BM_Parse(benchmark::State& state) {
  const CompileBenchCase& c = compileBenchCase(state);
  for (auto _ : state) {
    auto value = zelnor::json::Parse(c.text);
    if (!value) {
      state.SkipWithError("draft does not parse");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
}

void BM_Catalogue(benchmark::State& state) {
  for (auto _ : state) {
    auto registry = zelnor::workflow::NewDefaultNodeSpecRegistry();
    benchmark::DoNotOptimize(registry);
  }
}

void BM_Compile16(benchmark::State& state) {
  static const GraphDraft draft = [] {
    GraphDraft d = compileBenchDraft(kLayered, 16);
    // Sixteen nodes in one layer of 100 would have no edges: chain them through "resources".
    for (int64_t i = 1; i < 16; ++i) d.Edges.push_back(compileBenchEdge(i - 1, i));
    return d;
  }();
  for (auto _ : state) {
    auto got = zelnor::workflow::CompileGraphDraft(&draft, &kCompileBenchOption);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}

void compileBenchArgs(benchmark::internal::Benchmark* b) {
  for (int64_t shape : {kChain, kLayered, kFanIn}) {
    for (int64_t n : compileBenchSizes()) b->Args({shape, n});
  }
  b->Unit(benchmark::kMillisecond);
  // The range of the repetitions, beside the median: the machine is shared.
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  });
  b->ComputeStatistics("max", [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  });
}

// RatioReporter's medians, plus the fastest and slowest repetition of every benchmark.
class CompileBenchReporter : public zelnor::bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Aggregate) continue;
      if (r.aggregate_name == "min") minima_[r.run_name.str()] = r.GetAdjustedRealTime();
      if (r.aggregate_name == "max") maxima_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
  }
  // The fastest and slowest real time of `name` ("BM_Compile/1/10000"), or the median for both
  // when there was one repetition.
  std::pair<double, double> Range(const std::string& name) const {
    const auto* f = Find(name);
    const double median = f == nullptr ? 0 : f->real;
    auto lo = minima_.find(name);
    auto hi = maxima_.find(name);
    return {lo == minima_.end() ? median : lo->second, hi == maxima_.end() ? median : hi->second};
  }

 private:
  std::map<std::string, double> minima_, maxima_;
};

BENCHMARK(BM_Compile)->Apply(compileBenchArgs);
BENCHMARK(BM_DraftCodec)->Apply(compileBenchArgs);
BENCHMARK(BM_Parse)->Apply(compileBenchArgs);
BENCHMARK(BM_Catalogue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compile16)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the allocator (see the top of the file).
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  for (int64_t shape : {kChain, kLayered, kFanIn}) {
    for (int64_t n : compileBenchSizes()) {
      CompileBenchCase c;
      c.draft = compileBenchDraft(shape, n);
      auto text = zelnor::json::Marshal(c.draft);
      if (!text) {
        std::fprintf(stderr, "%s/%lld: %s\n", kCompileBenchShapeNames[shape],
                     static_cast<long long>(n), text.error().Text().c_str());
        return 1;
      }
      c.text = std::move(*text);
      // One compilation outside the measurements: the memory it holds at its peak.
      const int64_t before = compileBenchLive.load();
      compileBenchPeak.store(before);
      compileBenchCounting.store(true);
      auto got = zelnor::workflow::CompileGraphDraft(&c.draft, &kCompileBenchOption);
      compileBenchCounting.store(false);
      if (!got) {
        std::fprintf(stderr, "%s/%lld: %s\n", kCompileBenchShapeNames[shape],
                     static_cast<long long>(n), got.error().Text().c_str());
        return 1;
      }
      c.peakBytes = compileBenchPeak.load() - before;
      compileBenchCases().emplace(std::pair(shape, n), std::move(c));
    }
  }
  zelnor::bench::InitializePaired(argc, argv, 5);
  CompileBenchReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (int64_t shape : {kChain, kLayered, kFanIn}) {
    for (int64_t n : compileBenchSizes()) {
      const std::string args = "/" + std::to_string(shape) + "/" + std::to_string(n);
      const auto* f = reporter.Find("BM_Compile" + args);
      const auto* floor = reporter.Find("BM_DraftCodec" + args);
      if (f == nullptr) continue;
      const auto [lo, hi] = reporter.Range("BM_Compile" + args);
      std::printf(
          "%-8s %6lld nodes: compile %.2f ms (%.2f to %.2f), %.0f ns per node, peak %.1f MB",
          kCompileBenchShapeNames[shape], static_cast<long long>(n), f->real, lo, hi,
          f->real * 1e6 / static_cast<double>(n),
          static_cast<double>(compileBenchCases().at({shape, n}).peakBytes) / (1 << 20));
      if (floor != nullptr) std::printf("; records decode+encode %.2f ms", floor->real);
      std::printf("\n");
      if (auto r = reporter.RatioOf("BM_Compile" + args, "BM_Parse" + args)) {
        const double fastest = lo / std::max(reporter.Range("BM_Parse" + args).first, 1e-9);
        std::printf(
            "%-8s %6lld nodes: compile / json::Parse %.2f of the medians, %.2f of the "
            "fastest runs (CPU %.2f; parse %.2f ms)%s\n",
            kCompileBenchShapeNames[shape], static_cast<long long>(n), r->real, fastest, r->cpu,
            reporter.Find("BM_Parse" + args)->real,
            n == compileBenchSizes()[1] ? (r->real <= 3 ? "; goal <= 3 met" : "; goal <= 3 NOT met")
                                        : "");
      }
    }
    const std::string big =
        "/" + std::to_string(shape) + "/" + std::to_string(compileBenchSizes()[2]);
    const std::string small =
        "/" + std::to_string(shape) + "/" + std::to_string(compileBenchSizes()[1]);
    if (auto r = reporter.RatioOf("BM_Compile" + big, "BM_Compile" + small)) {
      const double fastest = reporter.Range("BM_Compile" + big).first /
                             std::max(reporter.Range("BM_Compile" + small).first, 1e-9);
      std::printf(
          "%-8s 20k/10k %.2f of the medians, %.2f of the fastest runs (CPU %.2f; goal <= 2.2)\n",
          kCompileBenchShapeNames[shape], r->real, fastest, r->cpu);
    }
  }
  if (auto r = reporter.RatioOf("BM_Catalogue", "BM_Compile16")) {
    std::printf("catalogue construction: %.0f%% of a 16-node compile (built once and shared)\n",
                r->real * 100);
  }
  return 0;
}
