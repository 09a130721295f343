// The metrics registry: counter, gauge, histogram and summary vectors with label names, registered
// by name, read back as metric families or as the Prometheus text exposition.
//
//   auto calls = NewCounterVec({.name = "credits_call_total", .help = "Total number of credits API
//   calls"},
//                              {"method", "status"});
//   if (Status s = DefaultRegistry().Register(calls); !s) { ... }     // duplicate or invalid: an
//   Error if (auto c = calls->WithLabelValues("consume", "ok")) c->Inc();   // wrong arity: an
//   Error calls->WithLabelValues("consume", "ok").value_or(Counter()).Inc();  // or ignore the
//   error
//
// A declaration is checked when the vector is made (metric and label names, buckets, objectives); a
// bad one is reported by Register and by every WithLabelValues, never by a crash. Every operation
// is safe for concurrent use. NaN observations are ignored, and so are negative counter increments.
//
// Exposition order is deterministic: families by name, series by their label values, the labels of
// a series by name (constant and variable labels together), then "le" or "quantile" last.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/obs/quantile.h"

namespace zelnor::obs {

// "duplicate metrics collector registration attempted": a collector of that name is already
// registered.
extern const Error ErrAlreadyRegistered;
// "invalid metric declaration": a bad metric or label name, bucket list or objective.
extern const Error ErrInvalidMetric;
// "inconsistent label cardinality": WithLabelValues got a different number of values than label
// names.
extern const Error ErrLabelCardinality;
// "invalid label value": a label value that is not valid UTF-8.
extern const Error ErrInvalidLabelValue;

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

enum class MetricType : uint8_t { kCounter, kGauge, kHistogram, kSummary };
// "counter", "gauge", "histogram", "summary".
std::string_view MetricTypeName(MetricType type);

struct Opts {
  std::string name;
  std::string help;
  LabelPairs const_labels;  // fixed labels carried by every series
};

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10.
std::vector<double> DefaultBuckets();

struct HistogramOpts {
  std::string name;
  std::string help;
  LabelPairs const_labels;
  // Upper bounds, strictly increasing; +Inf is implied (and may be given last). Empty:
  // DefaultBuckets().
  std::vector<double> buckets;
};

struct SummaryOpts {
  using Clock = std::chrono::steady_clock;

  std::string name;
  std::string help;
  LabelPairs const_labels;
  // Target quantiles with their allowed rank errors, e.g. {{0.5, 0.05}, {0.9, 0.01}, {0.99,
  // 0.001}}. Empty: the summary reports only its sum and count.
  std::vector<QuantileTarget> objectives;
  // Quantiles cover a sliding window of max_age, kept as age_buckets streams rotated every
  // max_age / age_buckets. Zero values take the defaults: 10 minutes, 5 buckets, 500 buffered
  // values.
  Clock::duration max_age{};
  int age_buckets = 0;
  size_t buffer_capacity = 0;
  // The clock of the window (tests inject one); null: steady_clock::now.
  std::function<Clock::time_point()> now;
};

// One line of the exposition: the sample name (with _bucket, _sum or _count where it applies), its
// labels in exposition order, and its value.
struct Sample {
  std::string name;
  LabelPairs labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<Sample> samples;
};

// The value of the sample with this name and exactly these labels (in any order), or nullopt.
std::optional<double> FindSample(const MetricFamily& family, std::string_view sample_name,
                                 const LabelPairs& labels);
// The Prometheus text format (version 0.0.4) of the families, in the order given. Families without
// samples are left out.
std::string WriteText(std::span<const MetricFamily> families);

namespace metrics_internal {
struct CounterCell;
struct GaugeCell;
struct HistogramCell;
struct SummaryCell;
struct Desc;
}  // namespace metrics_internal

// ---- handles on one series
// -------------------------------------------------------------------------- Cheap to copy. A
// default-constructed handle belongs to no series: writes do nothing, reads give 0.

class Counter {
 public:
  Counter() = default;
  void Inc() const { Add(1); }
  void Add(double delta) const;  // ignored when negative or NaN
  double Value() const;
  bool IsNil() const { return cell_ == nullptr; }

 private:
  friend class CounterVec;
  explicit Counter(std::shared_ptr<metrics_internal::CounterCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<metrics_internal::CounterCell> cell_;
};

class Gauge {
 public:
  Gauge() = default;
  void Set(double value) const;
  void Add(double delta) const;
  void Sub(double delta) const { Add(-delta); }
  void Inc() const { Add(1); }
  void Dec() const { Add(-1); }
  double Value() const;
  bool IsNil() const { return cell_ == nullptr; }

 private:
  friend class GaugeVec;
  explicit Gauge(std::shared_ptr<metrics_internal::GaugeCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<metrics_internal::GaugeCell> cell_;
};

class Histogram {
 public:
  Histogram() = default;
  void Observe(double value) const;
  uint64_t Count() const;
  double Sum() const;
  // Cumulative counts, one per upper bound, the last one for +Inf (equal to Count()).
  std::vector<uint64_t> CumulativeCounts() const;
  bool IsNil() const { return cell_ == nullptr; }

 private:
  friend class HistogramVec;
  explicit Histogram(std::shared_ptr<metrics_internal::HistogramCell> cell)
      : cell_(std::move(cell)) {}
  std::shared_ptr<metrics_internal::HistogramCell> cell_;
};

class Summary {
 public:
  Summary() = default;
  void Observe(double value) const;
  uint64_t Count() const;
  double Sum() const;
  // The estimate of quantile q over the current window (NaN when the window is empty). Any q in [0,
  // 1] may be asked; the error bound holds for the declared objectives.
  double Quantile(double q) const;
  bool IsNil() const { return cell_ == nullptr; }

 private:
  friend class SummaryVec;
  explicit Summary(std::shared_ptr<metrics_internal::SummaryCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<metrics_internal::SummaryCell> cell_;
};

// ---- collectors
// -------------------------------------------------------------------------------------

// A named metric family that a registry can hold and read.
class Collector {
 public:
  virtual ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const std::string& Name() const;
  const std::string& Help() const;
  MetricType Type() const { return type_; }
  // Nil when the declaration is valid; else why it is not (wrapping ErrInvalidMetric).
  const Error& DeclarationError() const;
  // The family with its current samples, series in exposition order.
  MetricFamily Gather() const;

 protected:
  Collector(MetricType type, std::shared_ptr<const metrics_internal::Desc> desc);

  virtual void CollectInto(MetricFamily& family) const = 0;

  const MetricType type_;
  // Set by the constructor of the concrete kind; never changed afterwards.
  std::shared_ptr<const metrics_internal::Desc> desc_;
};

// The shared part of the four vectors: one child per distinct list of label values.
class MetricVec : public Collector {
 public:
  ~MetricVec() override;
  const std::vector<std::string>& LabelNames() const;
  // Removes the series with these label values; false when there is none.
  bool DeleteLabelValues(std::span<const std::string_view> values);
  // Removes every series (a vector without label names gets its single series back, at zero).
  void Reset();

 protected:
  MetricVec(MetricType type, std::shared_ptr<const metrics_internal::Desc> desc);

  // The child for these values, made on first use.
  Result<std::shared_ptr<void>> Child(std::span<const std::string_view> values);
  virtual std::shared_ptr<void> NewChild() const = 0;
  // Appends the samples of one child; `labels` are the series' labels in exposition order.
  virtual void CollectChild(void* child, const LabelPairs& labels, MetricFamily& family) const = 0;
  void CollectInto(MetricFamily& family) const final;
  // Creates the single series of a vector without label names (call at the end of the constructor).
  void InitUnlabelled();

 private:
  struct Children;
  std::unique_ptr<Children> children_;
};

template <class... S>
concept LabelValueList = (std::convertible_to<const S&, std::string_view> && ...);

#define ZELNOR_OBS_WITH_LABEL_VALUES(Handle)                                            \
  template <class... S>                                                                 \
    requires LabelValueList<S...>                                                       \
  Result<Handle> WithLabelValues(const S&... values) {                                  \
    const std::array<std::string_view, sizeof...(S)> list{std::string_view(values)...}; \
    return WithLabelValues(std::span<const std::string_view>(list));                    \
  }                                                                                     \
  Result<Handle> WithLabelValues(std::span<const std::string> values) {                 \
    std::vector<std::string_view> list(values.begin(), values.end());                   \
    return WithLabelValues(std::span<const std::string_view>(list));                    \
  }                                                                                     \
  Result<Handle> WithLabelValues(std::span<const std::string_view> values)

class CounterVec final : public MetricVec {
 public:
  CounterVec(Opts opts, std::vector<std::string> label_names);
  ZELNOR_OBS_WITH_LABEL_VALUES(Counter);

 private:
  std::shared_ptr<void> NewChild() const override;
  void CollectChild(void* child, const LabelPairs& labels, MetricFamily& family) const override;
};

class GaugeVec final : public MetricVec {
 public:
  GaugeVec(Opts opts, std::vector<std::string> label_names);
  ZELNOR_OBS_WITH_LABEL_VALUES(Gauge);

 private:
  std::shared_ptr<void> NewChild() const override;
  void CollectChild(void* child, const LabelPairs& labels, MetricFamily& family) const override;
};

class HistogramVec final : public MetricVec {
 public:
  HistogramVec(HistogramOpts opts, std::vector<std::string> label_names);
  ZELNOR_OBS_WITH_LABEL_VALUES(Histogram);
  // The upper bounds in use, without +Inf.
  const std::vector<double>& Buckets() const { return *bounds_; }

 private:
  std::shared_ptr<void> NewChild() const override;
  void CollectChild(void* child, const LabelPairs& labels, MetricFamily& family) const override;
  std::shared_ptr<const std::vector<double>> bounds_;
};

class SummaryVec final : public MetricVec {
 public:
  SummaryVec(SummaryOpts opts, std::vector<std::string> label_names);
  ZELNOR_OBS_WITH_LABEL_VALUES(Summary);

 private:
  struct Config;
  std::shared_ptr<void> NewChild() const override;
  void CollectChild(void* child, const LabelPairs& labels, MetricFamily& family) const override;
  std::shared_ptr<const Config> config_;
};

#undef ZELNOR_OBS_WITH_LABEL_VALUES

std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names = {});
std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names = {});
std::shared_ptr<HistogramVec> NewHistogramVec(HistogramOpts opts,
                                              std::vector<std::string> label_names = {});
std::shared_ptr<SummaryVec> NewSummaryVec(SummaryOpts opts,
                                          std::vector<std::string> label_names = {});

// ---- registry
// ---------------------------------------------------------------------------------------

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. Fails with its declaration error when it is invalid, and with
  // ErrAlreadyRegistered when a collector of the same name is registered (the registry is
  // unchanged).
  Status Register(std::shared_ptr<Collector> collector);
  // Removes this collector; false when it was not registered.
  bool Unregister(const Collector& collector);

  // Every registered family, by name.
  std::vector<MetricFamily> Gather() const;
  // The text exposition of Gather().
  std::string Expose() const;
  // The value of one series (test helper): the sample name ("x_total", "x_bucket", "x_sum", "x",
  // ...) and its exact labels, including "le" or "quantile" where they apply.
  std::optional<double> SampleValue(std::string_view sample_name, const LabelPairs& labels) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// The process-wide registry that start-up code registers into.
Registry& DefaultRegistry();

}  // namespace zelnor::obs
