// What the tool catalogue costs per call and per build.
//
// (a) Per-call validation: typical arguments of zelnor_generation_audio_start,
//     zelnor_generation_quote and zelnor_canvas_commit go through what a call pays before the
//     gateway (the strict decoder: duplicate and depth checks, the full input schema, the decode
//     into the input record), against a plain parse of the same bytes by the base JSON reader.
//     Goal: at most 5x.
//
// The program prints each pair's ratio of the medians and the ratio of the sums.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "bench/paired.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/capability/capabilitycanvas/records.h"
#include "zelnor/capability/capabilitygeneration/records.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/inputschemas/canvas.h"
#include "zelnor/capabilitymcp/inputschemas/generation.h"
#include "zelnor/capabilitymcp/tools/registration.h"

namespace {

namespace cm = zelnor::capabilitymcp;
namespace generation = zelnor::capabilitygeneration;
namespace canvas = zelnor::capabilitycanvas;
namespace tn = zelnor::toolnames;
namespace json = zelnor::json;

// A custom song with lyrics and a title, in an existing project.
constexpr std::string_view kAudioStart =
    R"({"client_request_id":"c-20261216-0001","project_id":"proj-8f2c1a","model":"music-pro-2",)"
    R"("mode":"music","composition_mode":"custom","prompt":"upbeat synth pop, 120 bpm, bright )"
    R"(female vocals, warm analog pads","lyrics":"Neon lights on the water, we drive until )"
    R"(the dawn\nEvery mile a little louder, every song a little long\nHold the wheel and )"
    R"(hold the moment, let the city fade away","title":"Night Drive","duration_seconds":120,)"
    R"("approval_mode":"auto","output_name":"night-drive"})";

// A frame-to-video estimate with a first frame and explicit parameters.
constexpr std::string_view kQuote =
    R"({"media_type":"video","project_id":"proj-8f2c1a","model":"video-pro-3",)"
    R"("mode":"frame-to-video","prompt":"the camera slowly pushes in while leaves drift across )"
    R"(the frame","first_frame":{"resource_id":"res-51ac","version_id":"ver-0003"},)"
    R"("duration_seconds":8,"aspect_ratio":"16:9","resolution":"1080p","generate_audio":true})";

// Five nodes with their data, four edges and one group.
constexpr std::string_view kCanvasCommit =
    R"({"project_id":"proj-8f2c1a","base_revision":"rev-000042",)"
    R"("groups":[{"id":"g1","label":"Opening","node_ids":["n1","n2"]}],"nodes":[)"
    R"({"id":"n1","type":"Text","position":{"x":0,"y":0},"data":{"text":"A lighthouse at dusk"}},)"
    R"({"id":"n2","type":"Image","position":{"x":320,"y":0},"data":{"model":"image-pro",)"
    R"("aspect_ratio":"16:9","prompt":"a lighthouse at dusk, cinematic"}},)"
    R"({"id":"n3","type":"Video","position":{"x":640,"y":0},"data":{"model":"video-pro-3",)"
    R"("mode":"frame-to-video","duration_seconds":8}},)"
    R"({"id":"n4","type":"Audio","position":{"x":640,"y":240},"data":{"mode":"music",)"
    R"("prompt":"calm piano"}},)"
    R"({"id":"n5","type":"Text","position":{"x":0,"y":240},"data":{"text":"Waves"}}],)"
    R"("edges":[{"id":"e1","source":"n1","target":"n2"},{"id":"e2","source":"n2","target":"n3"},)"
    R"({"id":"e3","source":"n4","target":"n3"},{"id":"e4","source":"n5","target":"n4"}]})";

struct Schemas {
  cm::InputSchemas all;
  Schemas() {
    auto g = cm::generationInputSchemas();
    auto c = cm::canvasInputSchemas();
    if (!g || !c) {
      std::fprintf(stderr, "input schemas: %s\n",
                   (!g ? g.error() : c.error()).Text().c_str());
      std::exit(1);
    }
    all = std::move(*g);
    for (auto& [name, schema] : *c) all.emplace(name, std::move(schema));
  }
  const json::Schema& of(std::string_view tool) const { return all.at(std::string(tool)); }
};

const Schemas& S() {
  static const Schemas s;
  return s;
}

template <class In>
void validate(benchmark::State& state, std::string_view tool, std::string_view arguments) {
  const json::Schema& schema = S().of(tool);
  for (auto _ : state) {
    auto in = cm::strictDecode<In>(arguments, &schema);
    if (!in) {
      state.SkipWithError(in.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(*in);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * arguments.size()));
}

void parse(benchmark::State& state, std::string_view arguments) {
  for (auto _ : state) {
    auto v = json::Parse(arguments);
    if (!v) {
      state.SkipWithError(v.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(*v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * arguments.size()));
}

void BM_ValidateAudioStart(benchmark::State& state) {
  validate<generation::AudioRequest>(state, tn::kGenerationAudioStart, kAudioStart);
}
void BM_ParseAudioStart(benchmark::State& state) { parse(state, kAudioStart); }
void BM_ValidateQuote(benchmark::State& state) {
  validate<generation::QuoteRequest>(state, tn::kGenerationQuote, kQuote);
}
void BM_ParseQuote(benchmark::State& state) { parse(state, kQuote); }
void BM_ValidateCanvasCommit(benchmark::State& state) {
  validate<canvas::CommitRequest>(state, tn::kCanvasCommit, kCanvasCommit);
}
void BM_ParseCanvasCommit(benchmark::State& state) { parse(state, kCanvasCommit); }

BENCHMARK(BM_ValidateAudioStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseAudioStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateQuote)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseQuote)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateCanvasCommit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseCanvasCommit)->Unit(benchmark::kMicrosecond);

void printValidationRatios(const zelnor::bench::RatioReporter& reporter) {
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_ValidateAudioStart", "BM_ParseAudioStart"},
      {"BM_ValidateQuote", "BM_ParseQuote"},
      {"BM_ValidateCanvasCommit", "BM_ParseCanvasCommit"},
  };
  double validated = 0;
  double parsed = 0;
  bool all = true;
  for (const auto& [ours, baseline] : pairs) {
    const auto* a = reporter.Find(ours);
    const auto* b = reporter.Find(baseline);
    if (a == nullptr || b == nullptr || b->real <= 0) {
      all = false;
      continue;
    }
    validated += a->real;
    parsed += b->real;
    std::printf("validation/parse, %s: %.2f\n", ours + 11, a->real / b->real);
  }
  if (all && parsed > 0) {
    std::printf("per-call validation over a plain parse (sum of the three): %.2f (goal <= 5)\n",
                validated / parsed);
  }
}

// Every argument set must pass its schema, or the numbers would measure a refusal.
void checkArguments() {
  auto fail = [](std::string_view tool, const zelnor::Error& err) {
    std::fprintf(stderr, "%.*s: typical arguments refused: %s\n", static_cast<int>(tool.size()),
                 tool.data(), err.Text().c_str());
    std::exit(1);
  };
  if (auto r = cm::strictDecode<generation::AudioRequest>(
          kAudioStart, &S().of(tn::kGenerationAudioStart));
      !r) {
    fail(tn::kGenerationAudioStart, r.error());
  }
  if (auto r = cm::strictDecode<generation::QuoteRequest>(kQuote, &S().of(tn::kGenerationQuote));
      !r) {
    fail(tn::kGenerationQuote, r.error());
  }
  if (auto r = cm::strictDecode<canvas::CommitRequest>(kCanvasCommit, &S().of(tn::kCanvasCommit));
      !r) {
    fail(tn::kCanvasCommit, r.error());
  }
}

}  // namespace

int main(int argc, char** argv) {
  zelnor::bench::InitializePaired(argc, argv, 5);
  checkArguments();
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printValidationRatios(reporter);
  return 0;
}
