// What the tool catalogue costs per call and per build.
//
// (a) Per-call validation: typical arguments of zelnor_generation_audio_start,
//     zelnor_generation_quote and zelnor_canvas_commit go through what a call pays before the
//     gateway: the input-schema middleware as the catalogue installs it (the generation and canvas
//     schemas trusted, no patches), then the tool's strict decoder (duplicate and depth checks,
//     the full input schema, the decode into the input record). The baseline is a plain parse of
//     the same argument bytes by the base JSON reader. Goal: at most 5x.
// (b) DefaultPublicTools(): a tool server with every group, served and listed in memory, against
//     decoding the same definitions from their cached JSON form (one {"tools":[...]} document, as a
//     catalogue cache holds it). Goal: under 20 ms per build.
//
// The program prints each pair's ratio of the medians, the ratio of the sums for (a), and the
// build time for (b).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "bench/paired.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/capabilitycanvas/records.h"
#include "zelnor/capability/capabilitygeneration/records.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/catalog/catalog.h"
#include "zelnor/capabilitymcp/inputschemas/canvas.h"
#include "zelnor/capabilitymcp/inputschemas/generation.h"
#include "zelnor/capabilitymcp/schemamiddleware/schema_middleware.h"
#include "zelnor/capabilitymcp/tools/registration.h"
#include "zelnor/capabilitymcp/tools/registration_internal.h"
#include "zelnor/mcp/protocol.h"
#include "zelnor/mcp/server.h"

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
    auto g = cm::GenerationInputSchemas();
    auto c = cm::CanvasInputSchemas();
    if (!g || !c) {
      std::fprintf(stderr, "input schemas: %s\n", (!g ? g.error() : c.error()).Text().c_str());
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

// A tools/call request through the input-schema middleware, whose next handler is the tool's
// strict decode (what the server runs once the middleware lets the call through).
template <class In>
zelnor::mcp::MethodHandler validationChain(std::string_view tool, std::string_view arguments) {
  const json::Schema* schema = &S().of(tool);
  zelnor::mcp::MethodHandler decode =
      [schema, arguments](const zelnor::Context&,
                          const zelnor::mcp::ServerRequest&) -> zelnor::Result<std::string> {
    auto in = cm::strictDecode<In>(arguments, schema);
    if (!in) return zelnor::Fail(in.error());
    benchmark::DoNotOptimize(*in);
    return std::string("{}");
  };
  return cm::InputSchemaMiddleware({}, true, {S().all})(std::move(decode));
}

zelnor::mcp::ServerRequest callRequest(std::string_view tool, std::string_view arguments) {
  zelnor::mcp::ServerRequest request;
  request.method = std::string(zelnor::mcp::kMethodToolsCall);
  request.params =
      R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}";
  return request;
}

template <class In>
void validate(benchmark::State& state, std::string_view tool, std::string_view arguments) {
  const zelnor::mcp::MethodHandler chain = validationChain<In>(tool, arguments);
  const zelnor::mcp::ServerRequest request = callRequest(tool, arguments);
  const zelnor::Context ctx;
  for (auto _ : state) {
    auto answer = chain(ctx, request);
    if (!answer || *answer != "{}") {
      state.SkipWithError(answer ? answer->c_str() : answer.error().Text().c_str());
      break;
    }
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

// ---- (b) the catalogue

// The catalogue as a cache holds it: {"tools":[definition, ...]}.
const std::string& cachedCatalog() {
  static const std::string text = [] {
    auto tools = cm::DefaultPublicTools();
    if (!tools) {
      std::fprintf(stderr, "catalogue: %s\n", tools.error().Text().c_str());
      std::exit(1);
    }
    std::string out = R"({"tools":[)";
    for (size_t i = 0; i < tools->size(); ++i) {
      if (i > 0) out += ',';
      out += (*tools)[i].Encode();
    }
    return out + "]}";
  }();
  return text;
}

void BM_DefaultPublicTools(benchmark::State& state) {
  size_t count = 0;
  for (auto _ : state) {
    auto tools = cm::DefaultPublicTools();
    if (!tools) {
      state.SkipWithError(tools.error().Text().c_str());
      break;
    }
    count = tools->size();
    benchmark::DoNotOptimize(*tools);
  }
  state.counters["tools"] = static_cast<double>(count);
}

void BM_DecodeCachedCatalog(benchmark::State& state) {
  const std::string& cache = cachedCatalog();
  size_t count = 0;
  for (auto _ : state) {
    auto doc = json::Parse(cache);
    const json::Value* items = doc ? doc->Find("tools") : nullptr;
    if (items == nullptr) {
      state.SkipWithError("the cached catalogue does not read back");
      break;
    }
    std::vector<zelnor::mcp::Tool> tools;
    tools.reserve(items->Items().size());
    for (const json::Value& item : items->Items()) {
      auto bytes = json::SourceBytes(cache, item);
      auto tool = bytes ? zelnor::mcp::Tool::FromRaw(*bytes) : zelnor::Fail(bytes.error());
      if (!tool) {
        state.SkipWithError(tool.error().Text().c_str());
        return;
      }
      tools.push_back(std::move(*tool));
    }
    count = tools.size();
    benchmark::DoNotOptimize(tools);
  }
  state.counters["tools"] = static_cast<double>(count);
}

BENCHMARK(BM_DefaultPublicTools)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeCachedCatalog)->Unit(benchmark::kMillisecond)->UseRealTime();

void printCatalogRatio(const zelnor::bench::RatioReporter& reporter) {
  const auto* built = reporter.Find("BM_DefaultPublicTools");
  auto ratio = reporter.RatioOf("BM_DefaultPublicTools", "BM_DecodeCachedCatalog");
  if (built == nullptr || !ratio) return;
  std::printf(
      "DefaultPublicTools over decoding the cached catalogue (%.0f definitions): %.1f; one build "
      "%.2f ms (goal < 20 ms)\n",
      reporter.Counter("BM_DefaultPublicTools", "tools").value_or(0), ratio->real, built->real);
}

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
  if (auto r = cm::strictDecode<generation::AudioRequest>(kAudioStart,
                                                          &S().of(tn::kGenerationAudioStart));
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
  cachedCatalog();
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printValidationRatios(reporter);
  printCatalogRatio(reporter);
  return 0;
}
