// JSON reader and writer throughput on realistic documents of 64 KiB and 4 MiB, and the reader
// with its strict checks (repeated keys refused at every depth, a depth cap, a size cap, invalid
// UTF-8 refused) plus the sorted-key writer against RapidJSON's parse plus a sorted-key write
// (bench/rapidjson_sorted.h) of the same document in the same run; prints RapidJSON's time over
// ours per size (at least 1x on the 4 MiB document is the goal).
//
//   json_bench [benchmark flags]   runs the benchmarks
//   json_bench --dump=DIR          writes the two documents to DIR/doc_64k.json and DIR/doc_4m.json
//                                  and exits (bench/json_compare.py feeds them to Python)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/paired.h"
#include "bench/rapidjson_sorted.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"

namespace {

using zelnor::json::Member;
using zelnor::json::Value;

// splitmix64: a small deterministic generator, so every run sees the same documents.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

constexpr std::string_view kWords[] = {
    "project",  "render",       "image",  "video", "workspace", "pending",     "queued",
    "done",     "model",        "élan",   "naïve", "日本語",    "données",     "Übersicht",
    "señal",    "🙂",           "prompt", "<b>",   "a&b",       "line\nbreak", "tab\tstop",
    "quote\"d", "path/to/file", "Ωmega",  "ключ",
};

std::string Sentence(Rng& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i > 0) s.push_back(' ');
    s.append(kWords[rng.Below(std::size(kWords))]);
  }
  return s;
}

std::string Id(Rng& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s.push_back('-');
    s.push_back(kHex[rng.Below(16)]);
  }
  return s;
}

Value Number(Rng& rng) {
  switch (rng.Below(4)) {
    case 0:
      return Value::Int(static_cast<int64_t>(rng.Below(100000)));
    case 1:
      return Value::Int(-static_cast<int64_t>(rng.Below(1'000'000'000'000)));
    case 2:
      return *Value::Double(static_cast<double>(rng.Below(1'000'000)) / 1000.0);
    default:
      return *Value::Double(static_cast<double>(rng.Below(1000)) * 1e-9);
  }
}

// One record: nested objects, arrays, ids, long strings with non-ASCII text and many numbers, with
// keys in no particular order.
Value Record(Rng& rng, int index) {
  Value r = Value::Object();
  r.Append("id", Value::String(Id(rng)));
  r.Append("index", Value::Int(index));
  r.Append("status", Value::String(std::string(kWords[rng.Below(9)])));
  r.Append("title", Value::String(Sentence(rng, 4 + static_cast<int>(rng.Below(6)))));
  r.Append("description", Value::String(Sentence(rng, 20 + static_cast<int>(rng.Below(40)))));
  r.Append("active", Value::Bool(rng.Below(2) == 0));
  r.Append("deleted_at", Value());
  Value scores = Value::Array();
  int n = 4 + static_cast<int>(rng.Below(12));
  for (int i = 0; i < n; ++i) scores.Push(Number(rng));
  r.Append("scores", std::move(scores));
  Value tags = Value::Array();
  for (int i = 0, m = static_cast<int>(rng.Below(5)); i < m; ++i) {
    tags.Push(Value::String(std::string(kWords[rng.Below(std::size(kWords))])));
  }
  r.Append("tags", std::move(tags));
  Value meta = Value::Object();
  meta.Append("width", Value::Int(static_cast<int64_t>(64 * (1 + rng.Below(32)))));
  meta.Append("height", Value::Int(static_cast<int64_t>(64 * (1 + rng.Below(32)))));
  meta.Append("ratio", Number(rng));
  meta.Append("model", Value::String(std::string(kWords[rng.Below(std::size(kWords))])));
  Value owner = Value::Object();
  owner.Append("workspace_id", Value::String(Id(rng)));
  owner.Append("user", Value::String(Sentence(rng, 2)));
  owner.Append("credits", Number(rng));
  meta.Append("owner", std::move(owner));
  r.Append("meta", std::move(meta));
  Value history = Value::Array();
  for (int i = 0, m = static_cast<int>(rng.Below(4)); i < m; ++i) {
    Value h = Value::Object();
    h.Append("at", Value::Int(static_cast<int64_t>(1'700'000'000 + rng.Below(10'000'000))));
    h.Append("event", Value::String(Sentence(rng, 3)));
    h.Append("delta", Number(rng));
    history.Push(std::move(h));
  }
  r.Append("history", std::move(history));
  return r;
}

std::string MakeDocument(size_t target_bytes, uint64_t seed) {
  Rng rng(seed);
  Value items = Value::Array();
  size_t approx = 0;
  zelnor::json::WriteOptions o;
  o.sort_keys = false;
  o.escape_html = false;
  int index = 0;
  while (approx < target_bytes) {
    Value r = Record(rng, index++);
    approx += zelnor::json::Write(r, o).size() + 1;
    items.Push(std::move(r));
  }
  Value doc = Value::Object();
  doc.Append("version", Value::Int(3));
  doc.Append("generated_by", Value::String("json_bench"));
  doc.Append("items", std::move(items));
  return zelnor::json::Write(doc, o);
}

constexpr int64_t kSmall = 64 << 10;
constexpr int64_t kLarge = 4 << 20;

// The documents, built once: about 64 KiB and 4 MiB.
const std::string& Document(int64_t size) {
  static const std::string small = MakeDocument(kSmall, 1);
  static const std::string large = MakeDocument(kLarge, 2);
  return size == kSmall ? small : large;
}

void SizeArgs(benchmark::internal::Benchmark* b) { b->Arg(kSmall)->Arg(kLarge); }

void BM_Parse(benchmark::State& state) {
  const std::string& doc = Document(state.range(0));
  for (auto _ : state) {
    auto v = zelnor::json::Parse(doc);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse)->Apply(SizeArgs);

void BM_Write(benchmark::State& state) {
  const std::string& doc = Document(state.range(0));
  auto v = zelnor::json::Parse(doc);
  if (!v) {
    state.SkipWithError(v.error().Text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = zelnor::json::Write(*v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Write)->Apply(SizeArgs);

// Read and re-encode in canonical form (what json_compare.py measures against Python).
void BM_ParseCanonicalWrite(benchmark::State& state) {
  const std::string& doc = Document(state.range(0));
  for (auto _ : state) {
    auto out = zelnor::json::Canonicalize(doc);
    if (!out) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseCanonicalWrite)->Apply(SizeArgs);

// The reader's strict policies, as the system's boundaries set them.
zelnor::json::ReadOptions StrictOptions() {
  zelnor::json::ReadOptions options;
  options.duplicates = zelnor::json::Duplicates::kRefuseAll;
  options.max_bytes = 32 << 20;
  options.max_depth = 64;
  options.replace_invalid_utf8 = false;
  return options;
}

// Strict read, then the sorted-key compact write (html characters escaped, as Write does).
void BM_StrictReadSortedWrite(benchmark::State& state) {
  const std::string& doc = Document(state.range(0));
  const zelnor::json::ReadOptions options = StrictOptions();
  std::string out;  // reused, as the baseline reuses its output buffer
  for (auto _ : state) {
    auto v = zelnor::json::Parse(doc, options);
    if (!v) {
      state.SkipWithError(v.error().Text().c_str());
      return;
    }
    out.clear();
    zelnor::json::AppendValue(out, *v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictReadSortedWrite)->Apply(SizeArgs);

void BM_RapidJSONReadSortedWrite(benchmark::State& state) {
  zelnor::bench::MeasureRapidJSONSortedWrite(state, Document(state.range(0)));
}
BENCHMARK(BM_RapidJSONReadSortedWrite)->Apply(SizeArgs);

bool Dump(const std::string& dir) {
  const std::pair<const char*, int64_t> files[] = {{"doc_64k.json", kSmall},
                                                   {"doc_4m.json", kLarge}};
  for (const auto& [name, size] : files) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      std::perror(path.c_str());
      return false;
    }
    const std::string& doc = Document(size);
    bool ok = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
      std::perror(path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump=", 7) == 0) return Dump(argv[i] + 7) ? 0 : 1;
  }
  zelnor::bench::InitializePaired(argc, argv, 5);
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int64_t size : {kSmall, kLarge}) {
    const std::string args = "/" + std::to_string(size);
    auto r =
        reporter.RatioOf("BM_RapidJSONReadSortedWrite" + args, "BM_StrictReadSortedWrite" + args);
    if (!r) continue;
    std::printf(
        "strict read + sorted write, %lld KiB: RapidJSON parse + sorted write time / ours: "
        "%.2fx (target >= 1x at 4096 KiB)\n",
        static_cast<long long>(size >> 10), r->real);
  }
  benchmark::Shutdown();
  return 0;
}
