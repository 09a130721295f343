/*
 * Drives counters, gauges, histograms and summaries from declaration to exposed text. A test
 * declares a vector, asks it for a handle to one combination of label values, updates that handle,
 * then reads the result through the handle, the vector or a registry. Handle and vector share the
 * series, so an update through one shows up in the other. A bad declaration still yields a
 * collector: it carries its error, and registration and label lookup hand that error back.
 * Exposition is compared as exact text, so ordering, escaping and number formatting are all part
 * of the contract.
 */
#include "zelnor/obs/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::obs {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Uses a fresh registry per call, so a test can expose the same collector repeatedly without
// hitting the duplicate-name error. The series live in the collector, so their values carry over
// from one call to the next.
std::string ExposeOne(const std::shared_ptr<Collector>& c) {
  Registry registry;
  ZELNOR_EXPECT_OK(registry.Register(c));
  return registry.Expose();
}

// ---- exposition of each kind
// ---------------------------------------------------------------------

TEST(MetricsExposition, CounterWithConstAndVariableLabels) {
  auto vec = NewCounterVec({.name = "http_requests_total",
                            .help = "Requests.\nSecond line \\ here",
                            .const_labels = {{"zone", "eu"}}},
                           {"method", "code"});
  // Values are passed in declaration order, method then code, but series are ordered by the sorted
  // label names, so code is compared first. That puts 200/get, 200/post and 500/get in the output
  // although they are created in a different order.
  vec->WithLabelValues("post", "200")->Add(3);
  vec->WithLabelValues("get", "500")->Inc();
  vec->WithLabelValues("get", "200")->Add(1.5);
  // Labels of a series sorted by name; series sorted by their values in that order.
  EXPECT_EQ(ExposeOne(vec),
            "# HELP http_requests_total Requests.\\nSecond line \\\\ here\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",method=\"get\",zone=\"eu\"} 1.5\n"
            "http_requests_total{code=\"200\",method=\"post\",zone=\"eu\"} 3\n"
            "http_requests_total{code=\"500\",method=\"get\",zone=\"eu\"} 1\n");
}

TEST(MetricsExposition, GaugeWithoutLabelsIsVisibleAtZero) {
  // With no label names there is just one possible series, and it exists from the start. The first
  // exposition therefore shows 0 before a handle has been requested.
  auto vec = NewGaugeVec({.name = "queue_depth", .help = "Depth."});
  EXPECT_EQ(ExposeOne(vec), "# HELP queue_depth Depth.\n# TYPE queue_depth gauge\nqueue_depth 0\n");
  Gauge g = *vec->WithLabelValues();
  g.Set(1e6);
  g.Sub(0.5);
  g.Inc();
  // 1e6 - 0.5 + 1 is 1000000.5, which a double holds exactly, so plain equality is enough here.
  EXPECT_EQ(g.Value(), 1000000.5);
  g.Set(1e6);
  EXPECT_EQ(ExposeOne(vec),
            "# HELP queue_depth Depth.\n# TYPE queue_depth gauge\nqueue_depth 1e+06\n");
}

TEST(MetricsExposition, Histogram) {
  auto vec =
      NewHistogramVec({.name = "op_seconds", .help = "Latency.", .buckets = {0.25, 1, 10}}, {"op"});
  Histogram h = *vec->WithLabelValues("x");
  // Bucket counts are cumulative. 0.25 falls in the first bucket, 0.5 raises le="1" to 2, 10
  // raises le="10" to 3, and 11 is above the last bound and shows only in +Inf, giving 4. The sum
  // 21.75 is exact in binary.
  for (double v : {0.25, 0.5, 10.0, 11.0}) h.Observe(v);  // a value on a bound counts in it
  EXPECT_EQ(ExposeOne(vec),
            "# HELP op_seconds Latency.\n"
            "# TYPE op_seconds histogram\n"
            "op_seconds_bucket{op=\"x\",le=\"0.25\"} 1\n"
            "op_seconds_bucket{op=\"x\",le=\"1\"} 2\n"
            "op_seconds_bucket{op=\"x\",le=\"10\"} 3\n"
            "op_seconds_bucket{op=\"x\",le=\"+Inf\"} 4\n"
            "op_seconds_sum{op=\"x\"} 21.75\n"
            "op_seconds_count{op=\"x\"} 4\n");
  EXPECT_EQ(h.CumulativeCounts(), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(h.Count(), 4u);
  EXPECT_EQ(h.Sum(), 21.75);
}

TEST(MetricsExposition, Summary) {
  // The objectives are declared with 0.9 first, yet the quantile lines must come out in ascending
  // order.
  auto vec = NewSummaryVec(
      {.name = "call_ms", .help = "Calls.", .objectives = {{0.9, 0.01}, {0.5, 0.05}}}, {"m"});
  Summary s = *vec->WithLabelValues("a");
  // Ten samples are too few for the stream to merge any, so the quantiles are exact. For 0.5 the
  // query stops at rank 5 + 0.05 * 10 = 5.5; the sample 6 reaches rank 6, so its predecessor 5 is
  // returned. For 0.9 the limit is 9.1, the sample 10 passes it, and the answer is 9.
  for (int i = 1; i <= 10; ++i) s.Observe(i);
  (void)vec->WithLabelValues("b");  // no observations: quantiles are NaN
  EXPECT_EQ(ExposeOne(vec),
            "# HELP call_ms Calls.\n"
            "# TYPE call_ms summary\n"
            "call_ms{m=\"a\",quantile=\"0.5\"} 5\n"
            "call_ms{m=\"a\",quantile=\"0.9\"} 9\n"
            "call_ms_sum{m=\"a\"} 55\n"
            "call_ms_count{m=\"a\"} 10\n"
            "call_ms{m=\"b\",quantile=\"0.5\"} NaN\n"
            "call_ms{m=\"b\",quantile=\"0.9\"} NaN\n"
            "call_ms_sum{m=\"b\"} 0\n"
            "call_ms_count{m=\"b\"} 0\n");
}

TEST(MetricsExposition, FamiliesSortedAndEmptyVectorsLeftOut) {
  Registry registry;
  auto b = NewCounterVec({.name = "b_total", .help = "B."});
  auto a = NewGaugeVec({.name = "a", .help = "A."}, {"l"});  // labelled, no series yet
  auto c = NewCounterVec({.name = "c_total", .help = ""}, {"l"});
  // Registration order is b, c, a, so the alphabetical order expected below can't come from
  // insertion order.
  ZELNOR_ASSERT_OK(registry.Register(b));
  ZELNOR_ASSERT_OK(registry.Register(c));
  ZELNOR_ASSERT_OK(registry.Register(a));
  c->WithLabelValues("v")->Inc();
  // Family a has no series and gets no HELP or TYPE lines. An empty help text still produces a
  // HELP line, ending in the space after the name.
  EXPECT_EQ(registry.Expose(),
            "# HELP b_total B.\n# TYPE b_total counter\nb_total 0\n"
            "# HELP c_total \n# TYPE c_total counter\nc_total{l=\"v\"} 1\n");
  // Unlike the text output, gathering keeps the family without samples, so three families come
  // back and a sorts first.
  std::vector<MetricFamily> families = registry.Gather();
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name, "a");
  EXPECT_TRUE(families[0].samples.empty());
}

TEST(MetricsExposition, Numbers) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of the switch in notation: 0.000123 and 123456 stay plain, while
  // 1e-05 and 1e+06 take an exponent. Negative zero loses its sign, and infinities are spelled
  // with an explicit one.
  const Case cases[] = {
      {1e6, "1e+06"},
      {123456, "123456"},
      {1.23456789e8, "1.23456789e+08"},
      {0.000123, "0.000123"},
      {1e-5, "1e-05"},
      {-0.25, "-0.25"},
      {-0.0, "0"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const Case& c : cases) {
    auto vec = NewGaugeVec({.name = "g", .help = "h"});
    vec->WithLabelValues()->Set(c.value);
    EXPECT_EQ(ExposeOne(vec), std::string("# HELP g h\n# TYPE g gauge\ng ") + c.text + "\n")
        << c.value;
  }
}

// ---- labels -------------------------------------------------------------------------------------

TEST(MetricsLabels, LabelValuesAreEscaped) {
  auto vec = NewCounterVec({.name = "x_total", .help = "h"}, {"v"});
  // The value holds a quote, a backslash and a real newline. Unescaped, the quote would end the
  // label value early and the newline would split the sample over two lines.
  vec->WithLabelValues("a\"b\\c\nd")->Inc();
  EXPECT_EQ(ExposeOne(vec),
            "# HELP x_total h\n# TYPE x_total counter\nx_total{v=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(MetricsLabels, WrongNumberOfValuesIsAnError) {
  auto vec = NewCounterVec({.name = "x_total", .help = "h"}, {"a", "b"});
  auto one = vec->WithLabelValues("only");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().Is(ErrLabelCardinality));
  EXPECT_EQ(one.error().Text(),
            "inconsistent label cardinality: metric \"x_total\" has 2 label names but got 1 "
            "values");
  EXPECT_FALSE(vec->WithLabelValues("1", "2", "3").has_value());
  EXPECT_FALSE(vec->WithLabelValues().has_value());
  // Ignoring the error leaves a handle that does nothing.
  vec->WithLabelValues("only").value_or(Counter()).Inc();
  // Neither the failed lookups nor the increment on the empty handle may leave a series behind;
  // otherwise a caller's mistake would show up in the exposition.
  EXPECT_TRUE(vec->Gather().samples.empty());
}

TEST(MetricsLabels, InvalidUTF8ValueIsAnError) {
  auto vec = NewGaugeVec({.name = "g", .help = "h"}, {"a"});
  // The byte 0xff can't occur in valid UTF-8, so this value is refused whatever surrounds it.
  auto r = vec->WithLabelValues(std::string("bad\xff"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrInvalidLabelValue));
}

TEST(MetricsLabels, SameValuesGiveTheSameSeries) {
  auto vec = NewCounterVec({.name = "x_total", .help = "h"}, {"a"});
  std::vector<std::string> values = {"v"};
  vec->WithLabelValues("v")->Inc();
  // A span of strings, a string literal and a std::string must all resolve to the same series, so
  // the two increments add up to 2 when read through the third form.
  vec->WithLabelValues(std::span<const std::string>(values))->Inc();
  EXPECT_EQ(vec->WithLabelValues(std::string("v"))->Value(), 2);
  EXPECT_TRUE(vec->DeleteLabelValues(std::vector<std::string_view>{"v"}));
  // The second deletion finds nothing and says so by returning false. The lookup that follows
  // creates a new series, which starts at 0 instead of resuming at 2.
  EXPECT_FALSE(vec->DeleteLabelValues(std::vector<std::string_view>{"v"}));
  EXPECT_EQ(vec->WithLabelValues("v")->Value(), 0);
}

TEST(MetricsLabels, ResetKeepsTheUnlabelledSeries) {
  auto labelled = NewCounterVec({.name = "a_total", .help = "h"}, {"a"});
  labelled->WithLabelValues("v")->Inc();
  labelled->Reset();
  EXPECT_TRUE(labelled->Gather().samples.empty());
  auto plain = NewCounterVec({.name = "b_total", .help = "h"});
  plain->WithLabelValues()->Add(5);
  // Resetting drops labelled series, but an unlabelled vector must keep its one series visible, so
  // it comes back with the value 0 rather than disappearing.
  plain->Reset();
  MetricFamily f = plain->Gather();
  ASSERT_EQ(f.samples.size(), 1u);
  EXPECT_EQ(f.samples[0].value, 0);
}

// ---- declarations and registration -------------------------------------------------------------

TEST(MetricsRegistry, DuplicateNameIsAnError) {
  Registry registry;
  auto first = NewCounterVec({.name = "dup_total", .help = "first"}, {"a"});
  auto second = NewGaugeVec({.name = "dup_total", .help = "second"});
  ZELNOR_ASSERT_OK(registry.Register(first));
  // Registering the very same collector again counts as a duplicate too; it isn't treated as a
  // harmless repeat.
  Status again = registry.Register(first);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrAlreadyRegistered));
  // Names are unique across kinds: a gauge can't take a name that a counter holds. The first
  // collector stays registered, as the gathered help text shows.
  Status other = registry.Register(second);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(ErrAlreadyRegistered));
  EXPECT_EQ(other.error().Text(),
            "duplicate metrics collector registration attempted: \"dup_total\"");
  std::vector<MetricFamily> families = registry.Gather();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].help, "first");
  // After unregistering, the name is free again.
  EXPECT_TRUE(registry.Unregister(*first));
  EXPECT_FALSE(registry.Unregister(*first));
  ZELNOR_EXPECT_OK(registry.Register(second));
}

TEST(MetricsRegistry, InvalidDeclarationsAreErrors) {
  struct Case {
    const char* what;
    std::shared_ptr<Collector> collector;
  };
  // Every row is built without failing at the declaration itself; the fault is stored in the
  // collector and comes out later. The single NaN bucket has no neighbour to be compared with, so
  // a check of the order between bounds alone would not catch it.
  const Case cases[] = {
      {"empty name", NewCounterVec({.name = "", .help = "h"})},
      {"name with dash", NewCounterVec({.name = "a-b", .help = "h"})},
      {"name starting with digit", NewGaugeVec({.name = "1abc", .help = "h"})},
      {"label with colon", NewCounterVec({.name = "a", .help = "h"}, {"a:b"})},
      {"reserved label prefix", NewCounterVec({.name = "a", .help = "h"}, {"__name"})},
      {"empty label", NewCounterVec({.name = "a", .help = "h"}, {""})},
      {"duplicate label", NewCounterVec({.name = "a", .help = "h"}, {"x", "x"})},
      {"const label repeats variable",
       NewCounterVec({.name = "a", .help = "h", .const_labels = {{"x", "1"}}}, {"x"})},
      {"invalid const label name",
       NewGaugeVec({.name = "a", .help = "h", .const_labels = {{"0x", "1"}}})},
      {"histogram le label", NewHistogramVec({.name = "a", .help = "h"}, {"le"})},
      {"histogram le const label",
       NewHistogramVec({.name = "a", .help = "h", .const_labels = {{"le", "1"}}})},
      {"buckets not increasing", NewHistogramVec({.name = "a", .help = "h", .buckets = {1, 1}})},
      {"buckets decreasing", NewHistogramVec({.name = "a", .help = "h", .buckets = {2, 1}})},
      {"NaN bucket", NewHistogramVec({.name = "a", .help = "h", .buckets = {NAN}})},
      {"summary quantile label", NewSummaryVec({.name = "a", .help = "h"}, {"quantile"})},
      {"quantile above 1", NewSummaryVec({.name = "a", .help = "h", .objectives = {{1.5, 0.01}}})},
      {"negative error", NewSummaryVec({.name = "a", .help = "h", .objectives = {{0.5, -1}}})},
      {"repeated quantile",
       NewSummaryVec({.name = "a", .help = "h", .objectives = {{0.5, 0.05}, {0.5, 0.01}}})},
      {"negative max age", NewSummaryVec({.name = "a", .help = "h", .max_age = -seconds(1)})},
  };
  for (const Case& c : cases) {
    Registry registry;
    Status s = registry.Register(c.collector);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_TRUE(s.error().Is(ErrInvalidMetric)) << c.what << ": " << s.error().Text();
    // The error is available from the collector without a registry, and a refused collector must
    // leave the registry empty.
    EXPECT_TRUE(c.collector->DeclarationError().Is(ErrInvalidMetric)) << c.what;
    EXPECT_TRUE(registry.Gather().empty()) << c.what;
  }
}

TEST(MetricsRegistry, InvalidDeclarationMessagesAndUse) {
  auto vec = NewCounterVec({.name = "ok_total", .help = "h"}, {"bad label"});
  EXPECT_EQ(vec->DeclarationError().Text(),
            "invalid metric declaration: \"bad label\" is not a valid label name for metric "
            "\"ok_total\"");
  // The number of values is right for the one declared label, so the error here is the stored
  // declaration error and not a cardinality error.
  auto child = vec->WithLabelValues("v");
  ASSERT_FALSE(child.has_value());
  EXPECT_TRUE(child.error().Is(ErrInvalidMetric));
  EXPECT_TRUE(vec->Gather().samples.empty());
}

// The first fault found is the one reported: the metric name, then each label in declaration
// order (constant labels first), and for a label its name, then the reserved name, then a repeat.
TEST(MetricsRegistry, FirstDeclarationFaultIsReported) {
  struct Case {
    std::shared_ptr<Collector> collector;
    std::string message;
  };
  // An empty message marks a valid declaration: a single underscore is accepted as a label while
  // the prefix of two is not. Several rows hold more than one fault to pin the order, as in {"x",
  // "y:z", "x"}, where y:z is reached before x repeats. Bucket order is checked after the labels,
  // so "le" wins over {2, 1}. The summary row reports "quantile" and not "le", since "le" is
  // reserved for histograms.
  const Case cases[] = {
      {NewCounterVec({.name = "a-b", .help = "h"}, {"bad label"}),
       "\"a-b\" is not a valid metric name"},
      {NewCounterVec({.name = "", .help = "h"}), "\"\" is not a valid metric name"},
      {NewCounterVec({.name = "a\xff", .help = "h"}), "\"a\\xff\" is not a valid metric name"},
      {NewCounterVec({.name = "a", .help = "h"}, {"x", "y:z", "x"}),
       "\"y:z\" is not a valid label name for metric \"a\""},
      {NewCounterVec({.name = "a", .help = "h"}, {"__x"}),
       "\"__x\" is not a valid label name for metric \"a\""},
      {NewCounterVec({.name = "a", .help = "h"}, {"_"}), ""},
      {NewCounterVec({.name = "a", .help = "h"}, {"x", "y", "x", "y"}),
       "duplicate label name \"x\" for metric \"a\""},
      {NewCounterVec({.name = "a", .help = "h", .const_labels = {{"b", "1"}, {"b", "2"}}}, {"c"}),
       "duplicate label name \"b\" for metric \"a\""},
      {NewCounterVec({.name = "a", .help = "h", .const_labels = {{"b", "\xff"}}}, {"b"}),
       "value of constant label \"b\" of metric \"a\" is not valid UTF-8"},
      {NewCounterVec({.name = "a", .help = "h", .const_labels = {{"1b", "1"}}}, {"1b"}),
       "\"1b\" is not a valid label name for metric \"a\""},
      {NewHistogramVec({.name = "a", .help = "h"}, {"x", "le", "le"}),
       "\"le\" is a reserved label name for metric \"a\""},
      {NewHistogramVec({.name = "a", .help = "h", .buckets = {2, 1}}, {"le"}),
       "\"le\" is a reserved label name for metric \"a\""},
      {NewHistogramVec({.name = "a", .help = "h", .buckets = {2, 1}}, {"x"}),
       "histogram \"a\" buckets must be strictly increasing"},
      {NewSummaryVec({.name = "a", .help = "h"}, {"le", "quantile"}),
       "\"quantile\" is a reserved label name for metric \"a\""},
      {NewGaugeVec({.name = "a:b", .help = "h"}, {"a:b"}),
       "\"a:b\" is not a valid label name for metric \"a:b\""},
  };
  for (const Case& c : cases) {
    const Error& error = c.collector->DeclarationError();
    if (c.message.empty()) {
      EXPECT_TRUE(error.IsNil()) << c.collector->Name() << ": " << error.Text();
    } else {
      EXPECT_EQ(error.Text(), "invalid metric declaration: " + c.message);
    }
  }
}

TEST(MetricsExposition, LabelsOfASeriesAreSortedByName) {
  // Constant and variable labels are merged into one sorted list, so b, m and z land between the
  // variable ones. Sorting is by byte value, which puts the uppercase B before a. Values follow
  // their names: y was declared first and keeps v1 although it is printed near the end.
  auto vec =
      NewGaugeVec({.name = "g", .help = "h", .const_labels = {{"m", "1"}, {"b", "2"}, {"z", "3"}}},
                  {"y", "a", "n", "c", "B"});
  vec->WithLabelValues("v1", "v2", "v3", "v4", "v5")->Set(1);
  EXPECT_EQ(ExposeOne(vec),
            "# HELP g h\n# TYPE g gauge\n"
            "g{B=\"v5\",a=\"v2\",b=\"2\",c=\"v4\",m=\"1\",n=\"v3\",y=\"v1\",z=\"3\"} 1\n");
}

TEST(MetricsRegistry, ValidNamesAreAccepted) {
  // Colons are allowed in metric names, even as the first character, though not in label names. A
  // final bucket bound of infinity is also accepted, although +Inf is exposed for histograms
  // anyway.
  Registry registry;
  ZELNOR_EXPECT_OK(registry.Register(NewCounterVec({.name = "a:b_c9", .help = "h"}, {"_x", "Y1"})));
  ZELNOR_EXPECT_OK(registry.Register(NewCounterVec({.name = ":colon_first", .help = "h"})));
  ZELNOR_EXPECT_OK(
      registry.Register(NewHistogramVec({.name = "h", .help = "h", .buckets = {1, INFINITY}})));
}

TEST(MetricsRegistry, SampleValueReadsOneSeries) {
  Registry registry;
  auto hist = NewHistogramVec({.name = "d_seconds", .help = "h"}, {"env"});
  auto sum = NewSummaryVec({.name = "s", .help = "h", .objectives = {{0.5, 0.05}}});
  ZELNOR_ASSERT_OK(registry.Register(hist));
  ZELNOR_ASSERT_OK(registry.Register(sum));
  hist->WithLabelValues("dev")->Observe(0.03);
  sum->WithLabelValues()->Observe(7);
  // The observation 0.03 lies above 0.025 and below 0.05, so the first bucket reads 0 and the next
  // reads 1. The two calls list the labels in opposite orders, which must not matter.
  EXPECT_EQ(registry.SampleValue("d_seconds_bucket", {{"le", "0.025"}, {"env", "dev"}}), 0);
  EXPECT_EQ(registry.SampleValue("d_seconds_bucket", {{"env", "dev"}, {"le", "0.05"}}), 1);
  EXPECT_EQ(registry.SampleValue("d_seconds_count", {{"env", "dev"}}), 1);
  EXPECT_EQ(registry.SampleValue("s", {{"quantile", "0.5"}}), 7);
  EXPECT_EQ(registry.SampleValue("s_sum", {}), 7);
  // A series that doesn't exist gives nullopt, distinct from a series whose value is 0. The label
  // set must match completely: leaving out env doesn't select the dev series.
  EXPECT_EQ(registry.SampleValue("d_seconds_count", {{"env", "prod"}}), std::nullopt);
  EXPECT_EQ(registry.SampleValue("d_seconds_count", {}), std::nullopt);
}

TEST(MetricsRegistry, DefaultRegistryIsOneInstance) {
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
}

// ---- values -------------------------------------------------------------------------------------

TEST(MetricsValues, CounterIgnoresNegativeAndNaN) {
  // The vector is a temporary that is gone after this statement, so the handle has to keep its
  // series usable on its own.
  Counter c = *NewCounterVec({.name = "c_total", .help = "h"})->WithLabelValues();
  c.Add(2);
  // A counter may not go down, and adding NaN would make its value NaN for good, so both calls
  // must leave the 2 untouched.
  c.Add(-1);
  c.Add(NAN);
  EXPECT_EQ(c.Value(), 2);
}

TEST(MetricsValues, NilHandlesDoNothing) {
  // Default-constructed handles belong to no series. Updates are dropped and reads give zero,
  // except a quantile, which gives NaN because there is no observation to report.
  Counter c;
  Gauge g;
  Histogram h;
  Summary s;
  c.Inc();
  g.Set(3);
  h.Observe(1);
  s.Observe(1);
  EXPECT_TRUE(c.IsNil());
  EXPECT_EQ(c.Value(), 0);
  EXPECT_EQ(g.Value(), 0);
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_TRUE(std::isnan(s.Quantile(0.5)));
}

TEST(MetricsValues, HistogramDefaultsAndNaN) {
  auto vec = NewHistogramVec({.name = "h", .help = "h"});
  EXPECT_EQ(vec->Buckets(), DefaultBuckets());
  Histogram h = *vec->WithLabelValues();
  h.Observe(NAN);
  h.Observe(-5);  // below every bound: first bucket
  h.Observe(100);
  // Twelve counts are eleven default bounds plus +Inf. Index 10 is the last finite bound and still
  // holds just the -5; the 100 appears in the final count. NaN is left out altogether, since it
  // would otherwise turn the sum into NaN instead of 95.
  std::vector<uint64_t> counts = h.CumulativeCounts();
  ASSERT_EQ(counts.size(), 12u);
  EXPECT_EQ(counts.front(), 1u);
  EXPECT_EQ(counts[10], 1u);
  EXPECT_EQ(counts.back(), 2u);
  EXPECT_EQ(h.Sum(), 95);
}

TEST(MetricsValues, SummaryQuantilesWithinTheirErrors) {
  const std::vector<QuantileTarget> objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  const int n = 10000;
  // Fixed seeds keep the shuffled orders repeatable, so a failure can be reproduced from the seed
  // it prints.
  for (uint32_t seed : {1u, 7u, 42u}) {
    std::vector<double> values(n);
    std::iota(values.begin(), values.end(), 1.0);
    std::mt19937 rng(seed);
    std::shuffle(values.begin(), values.end(), rng);
    Summary s =
        *NewSummaryVec({.name = "s", .help = "h", .objectives = objectives})->WithLabelValues();
    for (double v : values) s.Observe(v);
    EXPECT_EQ(s.Count(), static_cast<uint64_t>(n));
    // The product 10000 * 10001 fits in an int, and partial sums of whole numbers this small are
    // exact in a double, so the order of insertion can't change the total of 50005000.
    EXPECT_EQ(s.Sum(), n * (n + 1) / 2.0);
    for (const QuantileTarget& t : objectives) {
      // Values are their own ranks, so the answer's rank error is its distance from q*n.
      double got = s.Quantile(t.quantile);
      EXPECT_LE(std::abs(got - t.quantile * n), t.error * n + 1)
          << "seed " << seed << " q " << t.quantile << " got " << got;
    }
  }
}

TEST(MetricsValues, SummaryWindowSlides) {
  // The test owns the clock: the lambda shares this time point, so advancing it moves the
  // summary's window without sleeping. Ten minutes over five age buckets makes one rotation every
  // two minutes.
  auto now = std::make_shared<SummaryOpts::Clock::time_point>(SummaryOpts::Clock::time_point{});
  Summary s = *NewSummaryVec({.name = "s",
                              .help = "h",
                              .objectives = {{0.5, 0.05}},
                              .max_age = minutes(10),
                              .age_buckets = 5,
                              .now = [now] { return *now; }})
                   ->WithLabelValues();
  for (int i = 0; i < 100; ++i) s.Observe(1000);
  *now += minutes(3);  // one rotation: the head stream still saw everything
  EXPECT_EQ(s.Quantile(0.5), 1000);
  // These arrive at minute 3. At 10:01 they are 7:01 old and still inside the window, while the
  // 1000s from minute 0 have left it, so the median drops to 1.
  for (int i = 0; i < 100; ++i) s.Observe(1);
  *now += minutes(7) + seconds(1);  // the first 1000s are now older than the window
  EXPECT_EQ(s.Quantile(0.5), 1);
  // Count and sum cover the whole lifetime, not the window: 100 * 1000 + 100 * 1 = 100100 over 200
  // observations.
  EXPECT_EQ(s.Count(), 200u);
  EXPECT_EQ(s.Sum(), 100100);
  *now += minutes(30);  // everything expired; sum and count stay
  EXPECT_TRUE(std::isnan(s.Quantile(0.5)));
  EXPECT_EQ(s.Count(), 200u);
  // After a gap longer than the whole window, a new observation must start from empty streams, so
  // 5 alone decides the median.
  s.Observe(5);
  EXPECT_EQ(s.Quantile(0.5), 5);
}

TEST(MetricsConcurrency, CountersHistogramsAndSummariesFromManyThreads) {
  auto counters = NewCounterVec({.name = "c_total", .help = "h"}, {"parity"});
  auto gauge = NewGaugeVec({.name = "g", .help = "h"});
  auto hist = NewHistogramVec({.name = "h", .help = "h", .buckets = {10}});
  auto summary = NewSummaryVec({.name = "s", .help = "h", .objectives = {{0.5, 0.05}}});
  const int kThreads = 8;
  const int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before those locals go out
    // of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The handle is looked up again on each pass, so threads also race to find or create the
        // same series. Two series for one label value, or a lost increment, would make the totals
        // below fall short.
        counters->WithLabelValues(t % 2 == 0 ? "even" : "odd")->Inc();
        gauge->WithLabelValues()->Add(1);
        hist->WithLabelValues()->Observe(i % 20);
        summary->WithLabelValues()->Observe(i);
        if (i % 1000 == 0) (void)counters->Gather();  // reading while writing
      }
    });
  }
  // Joining first makes the totals final before they are read. A std::thread destroyed while still
  // joinable would also terminate the program.
  for (auto& th : threads) th.join();
  // Four of the eight threads have an even index, so each parity receives 4 * 20000 = 80000
  // increments.
  const double half = kThreads / 2.0 * kPerThread;
  EXPECT_EQ(counters->WithLabelValues("even")->Value(), half);
  EXPECT_EQ(counters->WithLabelValues("odd")->Value(), half);
  EXPECT_EQ(gauge->WithLabelValues()->Value(), kThreads * kPerThread);
  Histogram h = *hist->WithLabelValues();
  EXPECT_EQ(h.Count(), static_cast<uint64_t>(kThreads * kPerThread));
  // i % 20 runs from 0 to 19, and the eleven values 0 to 10 fall within the bound 10. 20000 is a
  // multiple of 20, so the share is exact: 160000 * 11 / 20 = 88000.
  EXPECT_EQ(h.CumulativeCounts()[0], static_cast<uint64_t>(kThreads * kPerThread * 11 / 20));
  EXPECT_EQ(summary->WithLabelValues()->Count(), static_cast<uint64_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zelnor::obs
