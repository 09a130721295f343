// Linked into every benchmark program of a build for the smoke run only (ZELNOR_BENCH_SMOKE_ONLY):
// the context at the head of the program's output says that its own code was compiled without
// optimisation, so that nobody compares its figures with those of a measuring build.
#include <benchmark/benchmark.h>

namespace {

const bool kNoted = [] {
  benchmark::AddCustomContext("zelnor_build",
                              "smoke run only: the benchmark's own code is unoptimised (-O0), its "
                              "figures are not measurements");
  return true;
}();

}  // namespace
