// What the benchmarks that compare our code with a hand-written baseline share: their pairs run
// interleaved and repeated, so that load on the machine falls on both sides alike.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor::bench {

// benchmark::Initialize with `repetitions` interleaved repetitions and aggregates only; flags on
// the command line come later and win.
inline void InitializePaired(int argc, char** argv, int repetitions) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {reps.data(), interleave.data(), aggregates.data()});
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());
}

// The repetitions the command line asks for (the last --benchmark_repetitions wins), else
// `fallback`: for a program that seeds one block of rows per repetition before the first run.
inline int Repetitions(int argc, char** argv, int fallback) {
  int reps = fallback;
  constexpr std::string_view flag = "--benchmark_repetitions=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(flag)) reps = std::atoi(argv[i] + flag.size());
  }
  return reps > 0 ? reps : fallback;
}

// True under bench/run-smoke (ZELNOR_BENCH_SMOKE=1), which only proves that a program starts and
// finishes: a benchmark whose seed takes minutes seeds a small one then.
inline bool SmokeRun() {
  const char* smoke = std::getenv("ZELNOR_BENCH_SMOKE");
  return smoke != nullptr && std::string_view(smoke) == "1";
}

// The real and CPU time of one benchmark over another's, per iteration.
struct Ratio {
  double real = 0;
  double cpu = 0;
};

// Keeps the console output and remembers, for every benchmark, the time and the counters per
// iteration: the median of the repetitions when there are several, else its one run. Failed runs
// are left out. A program prints its pairs from it once the benchmarks have run:
//
//   RatioReporter reporter;
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   if (auto r = reporter.RatioOf("BM_FooSession", "BM_FooRawLibpq")) std::printf("%.3f", r->real);
//
// Benchmarks are named by their function name (without arguments or repetition suffixes; the last
// run of that function counts), or by their full run name with arguments ("BM_Foo/1").
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double real = 0;  // adjusted real time per iteration, in the benchmark's unit
    double cpu = 0;   // adjusted CPU time per iteration, in the benchmark's unit
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      for (const std::string& name : {r.run_name.function_name, r.run_name.str()}) {
        if (!median && (r.run_type != Run::RT_Iteration || medians_.contains(name))) continue;
        Figures& f = figures_[name];
        f.real = r.GetAdjustedRealTime();
        f.cpu = r.GetAdjustedCPUTime();
        f.counters.clear();
        for (const auto& [counter, value] : r.counters) f.counters[counter] = value.value;
        if (median) medians_.insert(name);
      }
    }
  }

  // The figures of benchmark `name`, or nullptr when it has not run (or failed).
  const Figures* Find(std::string_view name) const {
    auto it = figures_.find(std::string(name));
    return it == figures_.end() ? nullptr : &it->second;
  }

  // `numerator` over `denominator`, or nothing when either has not run or the denominator took no
  // time.
  std::optional<Ratio> RatioOf(std::string_view numerator, std::string_view denominator) const {
    const Figures* a = Find(numerator);
    const Figures* b = Find(denominator);
    if (a == nullptr || b == nullptr || b->real <= 0) return std::nullopt;
    return Ratio{a->real / b->real, b->cpu > 0 ? a->cpu / b->cpu : 0};
  }

  // Counter `counter` of benchmark `name`, or nothing.
  std::optional<double> Counter(std::string_view name, std::string_view counter) const {
    const Figures* f = Find(name);
    if (f == nullptr) return std::nullopt;
    auto it = f->counters.find(std::string(counter));
    if (it == f->counters.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, Figures> figures_;
  std::set<std::string> medians_;
};

}  // namespace zelnor::bench
