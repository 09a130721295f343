// Costs of recording: a counter increment through label lookup, histogram and summary observations,
// and formatting a JSON log line.
#include <benchmark/benchmark.h>

#include <string>

#include "zelnor/obs/log.h"
#include "zelnor/obs/metrics.h"

namespace zelnor::obs {
namespace {

// Each function here builds its recording object before the timed loop, so set-up stays out of the
// figures. The counter repeats its label lookup in every iteration and runs on one to eight
// threads, each making its own vector. The histogram and summary resolve theirs once and time
// Observe alone, and the log benchmark reuses one set of fields.
void BM_CounterWithLabelValues(benchmark::State& state) {
  auto vec = NewCounterVec({.name = "bench_total", .help = "h"}, {"operation", "result", "env"});
  for (auto _ : state) vec->WithLabelValues("consume", "success", "prod")->Inc();
}
BENCHMARK(BM_CounterWithLabelValues)->ThreadRange(1, 8);

void BM_HistogramObserve(benchmark::State& state) {
  Histogram h = *NewHistogramVec({.name = "bench_seconds", .help = "h"})->WithLabelValues();
  double v = 0;
  for (auto _ : state) {
    h.Observe(v);
    // Observations climb from 0 in steps of 0.01 and restart after passing 10, so they spread over
    // the buckets.
    v = v > 10 ? 0 : v + 0.01;
  }
}
BENCHMARK(BM_HistogramObserve);

void BM_SummaryObserve(benchmark::State& state) {
  Summary s = *NewSummaryVec({.name = "bench_ms",
                              .help = "h",
                              .objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}})
                   ->WithLabelValues();
  // The xorshift state must start nonzero, since zero would stay zero; the modulo yields values
  // from 0 to 99999.
  uint64_t x = 88172645463325252ull;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s.Observe(static_cast<double>(x % 100000));
  }
}
BENCHMARK(BM_SummaryObserve);

void BM_JSONLogLine(benchmark::State& state) {
  const Time t = Time::Date(2024, 2, 29, 23, 59, 59, 123'000'000, 0);
  auto logger = NewJSONLogger(
      [](std::string_view line) -> Status {
        benchmark::DoNotOptimize(line.data());
        return Ok();
      },
      Level::kInfo, [t] { return t; });
  const Fields fields = {{"event", "plom_credit_operation"},
                         {"operation", "consume"},
                         {"result", "success"},
                         {"user_id", 12345},
                         {"duration_seconds", 0.0123},
                         {"log_id", "abc-123"}};
  for (auto _ : state) logger->Write(Level::kInfo, "[PlomBilling] plom_credit_operation", fields);
}
BENCHMARK(BM_JSONLogLine);

}  // namespace
}  // namespace zelnor::obs

BENCHMARK_MAIN();
