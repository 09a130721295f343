/*
 * Feeds a QuantileStream known inputs and checks its answers by rank, not by value: the input is
 * kept beside the stream, sorted, and the answer's position in it must lie near the asked
 * quantile. kObjectives serves both as the stream's targets and as the checker's tolerances, so
 * the two cannot drift apart. Further tests pin down the empty stream, NaN input, a reset, targets
 * at 0 and 1, and how the sample count grows with the input.
 */
#include "zelnor/obs/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace zelnor::obs {
namespace {

const std::vector<QuantileTarget> kObjectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};

// The rank bounds of v in a sorted list: the number of elements below it, and below or equal.
std::pair<double, double> RankRange(const std::vector<double>& sorted, double v) {
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  auto hi = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  return {static_cast<double>(lo), static_cast<double>(hi)};
}

void ExpectWithinBounds(const std::vector<double>& input, QuantileStream& stream,
                        const char* what) {
  std::vector<double> sorted = input;
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(sorted.size());
  for (const QuantileTarget& t : kObjectives) {
    double got = stream.Query(t.quantile);
    auto [lo, hi] = RankRange(sorted, got);
    // Some rank of the answer lies within q*n +- e*n.
    double want = t.quantile * n;
    // The extra 1 leaves room for whole ranks where e*n is small: for 1234 values and e = 0.001
    // the slack is 2.234 rather than 1.234.
    double slack = t.error * n + 1;
    // Ties give one answer a whole interval of ranks, so the two intervals need only overlap. In
    // the "ties" input the value 3 covers ranks 21429 to 28572 of 50000, which takes in the
    // median's 25000.
    EXPECT_TRUE(hi >= want - slack && lo <= want + slack)
        << what << " q=" << t.quantile << " got=" << got << " ranks [" << lo << ", " << hi
        << "] want " << want << " +- " << slack;
  }
}

TEST(QuantileStream, EmptyIsNaN) {
  QuantileStream s(kObjectives);
  EXPECT_TRUE(std::isnan(s.Query(0.5)));
  // NaN must leave the stream as empty as before, its count included.
  s.Insert(NAN);
  EXPECT_TRUE(std::isnan(s.Query(0.5)));
  EXPECT_EQ(s.Count(), 0u);
}

TEST(QuantileStream, SingleValue) {
  QuantileStream s(kObjectives);
  s.Insert(3.5);
  for (const auto& t : kObjectives) EXPECT_EQ(s.Query(t.quantile), 3.5);
}

TEST(QuantileStream, StreamsOfSeveralShapes) {
  std::mt19937_64 rng(2024);
  struct Case {
    const char* what;
    std::vector<double> values;
  };
  std::vector<Case> cases;
  {
    std::vector<double> v(50000);
    std::iota(v.begin(), v.end(), 0.0);
    // push_back copies v, so the next two cases can reorder the same 50000 numbers.
    cases.push_back({"ascending", v});
    std::reverse(v.begin(), v.end());
    cases.push_back({"descending", v});
    std::shuffle(v.begin(), v.end(), rng);
    cases.push_back({"shuffled", v});
  }
  {
    std::exponential_distribution<double> exp(1.0);
    std::vector<double> v(50000);
    for (double& x : v) x = exp(rng);
    cases.push_back({"exponential", v});
  }
  {
    std::vector<double> v(50000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 7);  // many ties
    cases.push_back({"ties", v});
  }
  {
    std::vector<double> v(1234);
    std::normal_distribution<double> normal(0, 1);
    for (double& x : v) x = normal(rng);
    cases.push_back({"small normal", v});
  }
  for (const Case& c : cases) {
    QuantileStream s(kObjectives);
    for (double x : c.values) s.Insert(x);
    EXPECT_EQ(s.Count(), c.values.size()) << c.what;
    ExpectWithinBounds(c.values, s, c.what);
  }
}

TEST(QuantileStream, MemoryStaysBounded) {
  QuantileStream s(kObjectives);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(0, 1);
  size_t after_small = 0;
  for (int i = 0; i < 400000; ++i) {
    s.Insert(uniform(rng));
    // Taken after 20001 inserts, as the base for the growth check below.
    if (i == 20000) after_small = s.SampleCount();
  }
  size_t after_large = s.SampleCount();
  // Twenty times the observations must not need anywhere near twenty times the samples.
  EXPECT_LT(after_large, 4000u);
  EXPECT_LT(after_large, after_small * 4);
}

TEST(QuantileStream, ResetForgets) {
  QuantileStream s(kObjectives, 4);
  for (int i = 0; i < 10; ++i) s.Insert(i);
  s.Reset();
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_TRUE(std::isnan(s.Query(0.5)));
  s.Insert(9);
  EXPECT_EQ(s.Query(0.99), 9);
}

TEST(QuantileStream, ExtremeTargets) {
  QuantileStream s({{0, 0.01}, {1, 0.01}});
  for (int i = 1; i <= 1000; ++i) s.Insert(i);
  // An error of 0.01 over 1000 values allows 10 ranks: at most 11 at the low end, at least 990 at
  // the high end.
  EXPECT_LE(s.Query(0), 11);
  EXPECT_GE(s.Query(1), 990);
}

}  // namespace
}  // namespace zelnor::obs
