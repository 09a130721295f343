// What the benchmarks that compare our code with a hand-written baseline share: their pairs run
// interleaved and repeated, so that load on the machine falls on both sides alike.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace zelnor::bench {

// benchmark::Initialize with `repetitions` interleaved repetitions and aggregates only; flags on the
// command line come later and win.
inline void InitializePaired(int argc, char** argv, int repetitions) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {reps.data(), interleave.data(), aggregates.data()});
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());
}

}  // namespace zelnor::bench
