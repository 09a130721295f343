#include "zelnor/obs/metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <shared_mutex>
#include <utility>

#include "zelnor/base/strconv.h"

namespace zelnor::obs {

const Error ErrAlreadyRegistered = Error::New("duplicate metrics collector registration attempted");
const Error ErrInvalidMetric = Error::New("invalid metric declaration");
const Error ErrLabelCardinality = Error::New("inconsistent label cardinality");
const Error ErrInvalidLabelValue = Error::New("invalid label value");

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kSummary:
      return "summary";
  }
  return "untyped";
}

std::vector<double> DefaultBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

namespace metrics_internal {

// The checked declaration shared by a vector and its children.
struct Desc {
  std::string name;
  std::string help;
  LabelPairs const_labels;
  std::vector<std::string> label_names;  // variable labels, in declared order
  // Exposition order of the series' labels: each entry is a const label (index into const_labels,
  // is_const) or a variable label (index into the label values).
  struct Slot {
    bool is_const;
    size_t index;
  };
  std::vector<Slot> order;
  Error error;  // nil when valid
};

struct CounterCell {
  std::atomic<double> value{0};
};

struct GaugeCell {
  std::atomic<double> value{0};
};

struct HistogramCell {
  explicit HistogramCell(std::shared_ptr<const std::vector<double>> b)
      : bounds(std::move(b)), counts(bounds->size() + 1, 0) {}
  std::shared_ptr<const std::vector<double>> bounds;
  mutable std::mutex mu;
  std::vector<uint64_t> counts;  // per bucket, not cumulative; the last is (bound, +Inf)
  double sum = 0;
  uint64_t count = 0;
};

}  // namespace metrics_internal

namespace {

using metrics_internal::Desc;

// What each byte may be in a metric or label name: kNameStart bytes (letters, "_") may begin a
// name, kNameRest bytes (those and digits) may follow; kNameColon marks the colon, which metric
// names allow anywhere and label names nowhere. One table look-up per byte, no call.
enum : uint8_t { kNameRest = 1, kNameStart = 2, kNameColon = 4 };

constexpr std::array<uint8_t, 256> kNameBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kNameRest;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kNameStart | kNameRest;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNameStart | kNameRest;
  t['_'] = kNameStart | kNameRest;
  t[':'] = kNameColon;
  return t;
}();

// Whether every byte of name is a name byte (with the colon when colon_ok) and the first may
// begin one.
bool ValidName(std::string_view name, bool colon_ok) {
  if (name.empty()) return false;
  const uint8_t colon = colon_ok ? kNameColon : 0;
  const uint8_t start = kNameStart | colon;
  const uint8_t rest = kNameRest | colon;
  if ((kNameBytes[static_cast<unsigned char>(name[0])] & start) == 0) return false;
  for (char c : name.substr(1)) {
    if ((kNameBytes[static_cast<unsigned char>(c)] & rest) == 0) return false;
  }
  return true;
}

bool ValidMetricName(std::string_view name) { return ValidName(name, true); }

bool ValidLabelName(std::string_view name) {
  if (name.starts_with("__")) return false;  // reserved for internal use
  return ValidName(name, false);
}

// Builds and checks a declaration. `reserved` is the label name the kind adds itself ("le",
// "quantile"), empty when none.
std::shared_ptr<const Desc> MakeDesc(std::string&& name, std::string&& help,
                                     LabelPairs&& const_labels,
                                     std::vector<std::string>&& label_names,
                                     std::string_view reserved) {
  auto desc = std::make_shared<Desc>();
  desc->name = std::move(name);
  desc->help = std::move(help);
  desc->const_labels = std::move(const_labels);
  desc->label_names = std::move(label_names);
  const size_t consts = desc->const_labels.size();
  const size_t total = consts + desc->label_names.size();
  // The labels in declaration order: the constant ones, then the variable ones.
  auto label_at = [&](size_t i) -> const std::string& {
    return i < consts ? desc->const_labels[i].first : desc->label_names[i - consts];
  };

  // Only the first fault is kept: once there is one, the checks stop.
  if (!ValidMetricName(desc->name)) {
    desc->error = Errorf("%w: %q is not a valid metric name", ErrInvalidMetric, desc->name);
  }
  for (size_t i = 0; i < total && desc->error.IsNil(); ++i) {
    const std::string& label = label_at(i);
    if (!ValidLabelName(label)) {
      desc->error = Errorf("%w: %q is not a valid label name for metric %q", ErrInvalidMetric,
                           label, desc->name);
    } else if (!reserved.empty() && label == reserved) {
      desc->error = Errorf("%w: %q is a reserved label name for metric %q", ErrInvalidMetric, label,
                           desc->name);
    } else {
      for (size_t j = 0; j < i; ++j) {
        if (label_at(j) == label) {
          desc->error = Errorf("%w: duplicate label name %q for metric %q", ErrInvalidMetric, label,
                               desc->name);
          break;
        }
      }
    }
    if (i < consts && desc->error.IsNil() && !ValidUTF8(desc->const_labels[i].second)) {
      desc->error = Errorf("%w: value of constant label %q of metric %q is not valid UTF-8",
                           ErrInvalidMetric, label, desc->name);
    }
  }

  // Exposition order: by label name. A declaration has a handful of labels, so an insertion sort
  // (stable, and without the buffer a library sort allocates) is the cheap one.
  desc->order.reserve(total);
  for (size_t i = 0; i < total; ++i) {
    const Desc::Slot slot = i < consts ? Desc::Slot{true, i} : Desc::Slot{false, i - consts};
    const std::string& label = label_at(i);
    size_t at = desc->order.size();
    desc->order.push_back(slot);
    for (; at > 0; --at) {
      const Desc::Slot& before = desc->order[at - 1];
      if (!(label < label_at(before.is_const ? before.index : consts + before.index))) break;
      desc->order[at] = before;
    }
    desc->order[at] = slot;
  }
  return desc;
}

LabelPairs SeriesLabels(const Desc& desc, const std::vector<std::string>& values) {
  LabelPairs labels;
  labels.reserve(desc.order.size());
  for (const Desc::Slot& s : desc.order) {
    if (s.is_const) {
      labels.push_back(desc.const_labels[s.index]);
    } else {
      labels.emplace_back(desc.label_names[s.index], values[s.index]);
    }
  }
  return labels;
}

void AppendFloat(std::string& out, double v) {
  if (v == 0) {
    out.push_back('0');  // also -0
    return;
  }
  out += FormatFloat(v, 'g', -1, 64);
}

std::string FloatText(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

void AtomicAdd(std::atomic<double>& a, double delta) {
  a.fetch_add(delta, std::memory_order_relaxed);
}

}  // namespace

// ---- handles
// ----------------------------------------------------------------------------------------

void Counter::Add(double delta) const {
  if (cell_ == nullptr || !(delta >= 0)) return;
  AtomicAdd(cell_->value, delta);
}

double Counter::Value() const { return cell_ ? cell_->value.load(std::memory_order_relaxed) : 0; }

void Gauge::Set(double value) const {
  if (cell_) cell_->value.store(value, std::memory_order_relaxed);
}

void Gauge::Add(double delta) const {
  if (cell_) AtomicAdd(cell_->value, delta);
}

double Gauge::Value() const { return cell_ ? cell_->value.load(std::memory_order_relaxed) : 0; }

void Histogram::Observe(double value) const {
  if (cell_ == nullptr || std::isnan(value)) return;
  const std::vector<double>& bounds = *cell_->bounds;
  // The first bucket whose upper bound is >= value ("le" semantics).
  size_t i = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
  std::lock_guard<std::mutex> lock(cell_->mu);
  cell_->counts[i]++;
  cell_->sum += value;
  cell_->count++;
}

uint64_t Histogram::Count() const {
  if (cell_ == nullptr) return 0;
  std::lock_guard<std::mutex> lock(cell_->mu);
  return cell_->count;
}

double Histogram::Sum() const {
  if (cell_ == nullptr) return 0;
  std::lock_guard<std::mutex> lock(cell_->mu);
  return cell_->sum;
}

std::vector<uint64_t> Histogram::CumulativeCounts() const {
  if (cell_ == nullptr) return {};
  std::lock_guard<std::mutex> lock(cell_->mu);
  std::vector<uint64_t> out(cell_->counts.size());
  uint64_t total = 0;
  for (size_t i = 0; i < out.size(); ++i) out[i] = total += cell_->counts[i];
  return out;
}

// ---- summary cell
// -----------------------------------------------------------------------------------

struct SummaryVec::Config {
  std::vector<QuantileTarget> objectives;  // sorted by quantile
  SummaryOpts::Clock::duration max_age;
  int age_buckets;
  size_t buffer_capacity;
  std::function<SummaryOpts::Clock::time_point()> now;
};

namespace metrics_internal {

// A summary keeps age_buckets quantile streams; every observation goes to all of them, and queries
// read the oldest (head) stream. Every max_age / age_buckets the head stream is cleared and the
// next one becomes the head, so quantiles cover between max_age - step and max_age of recent
// observations. Sum and count are cumulative.
struct SummaryCell {
  using Clock = SummaryOpts::Clock;

  SummaryCell(std::vector<QuantileTarget> objectives, Clock::duration max_age, int age_buckets,
              size_t buffer_capacity, std::function<Clock::time_point()> now_fn)
      : now(std::move(now_fn)),
        step(max_age / age_buckets),
        max_age(max_age),
        buffer_capacity(buffer_capacity) {
    for (int i = 0; i < age_buckets; ++i) streams.emplace_back(objectives, buffer_capacity);
    head_expiry = now() + step;
    buffer.reserve(buffer_capacity);
  }

  void FlushLocked() {
    if (buffer.empty()) return;
    std::sort(buffer.begin(), buffer.end());
    for (QuantileStream& s : streams) s.InsertSorted(buffer);
    buffer.clear();
  }

  void RotateLocked(Clock::time_point t) {
    if (t < head_expiry) return;
    FlushLocked();
    if (t - head_expiry >= max_age) {
      for (QuantileStream& s : streams) s.Reset();
      head = 0;
      head_expiry = t + step;
      return;
    }
    while (t >= head_expiry) {
      streams[head].Reset();
      head = (head + 1) % streams.size();
      head_expiry += step;
    }
  }

  std::function<Clock::time_point()> now;
  const Clock::duration step;
  const Clock::duration max_age;
  const size_t buffer_capacity;

  mutable std::mutex mu;
  std::vector<QuantileStream> streams;
  size_t head = 0;
  Clock::time_point head_expiry;
  std::vector<double> buffer;
  double sum = 0;
  uint64_t count = 0;
};

}  // namespace metrics_internal

void Summary::Observe(double value) const {
  if (cell_ == nullptr || std::isnan(value)) return;
  auto t = cell_->now();
  std::lock_guard<std::mutex> lock(cell_->mu);
  cell_->RotateLocked(t);
  cell_->sum += value;
  cell_->count++;
  cell_->buffer.push_back(value);
  if (cell_->buffer.size() >= cell_->buffer_capacity) cell_->FlushLocked();
}

uint64_t Summary::Count() const {
  if (cell_ == nullptr) return 0;
  std::lock_guard<std::mutex> lock(cell_->mu);
  return cell_->count;
}

double Summary::Sum() const {
  if (cell_ == nullptr) return 0;
  std::lock_guard<std::mutex> lock(cell_->mu);
  return cell_->sum;
}

double Summary::Quantile(double q) const {
  if (cell_ == nullptr) return std::numeric_limits<double>::quiet_NaN();
  auto t = cell_->now();
  std::lock_guard<std::mutex> lock(cell_->mu);
  cell_->RotateLocked(t);
  cell_->FlushLocked();
  return cell_->streams[cell_->head].Query(q);
}

// ---- collectors
// -------------------------------------------------------------------------------------

Collector::Collector(MetricType type, std::shared_ptr<const metrics_internal::Desc> desc)
    : type_(type), desc_(std::move(desc)) {}

Collector::~Collector() = default;

const std::string& Collector::Name() const { return desc_->name; }
const std::string& Collector::Help() const { return desc_->help; }
const Error& Collector::DeclarationError() const { return desc_->error; }

MetricFamily Collector::Gather() const {
  MetricFamily family;
  family.name = desc_->name;
  family.help = desc_->help;
  family.type = type_;
  if (desc_->error.IsNil()) CollectInto(family);
  return family;
}

struct MetricVec::Children {
  mutable std::shared_mutex mu;
  std::map<std::vector<std::string>, std::shared_ptr<void>> by_values;
};

MetricVec::MetricVec(MetricType type, std::shared_ptr<const metrics_internal::Desc> desc)
    : Collector(type, std::move(desc)), children_(std::make_unique<Children>()) {}

MetricVec::~MetricVec() = default;

const std::vector<std::string>& MetricVec::LabelNames() const { return desc_->label_names; }

void MetricVec::InitUnlabelled() {
  if (desc_->label_names.empty() && desc_->error.IsNil()) (void)Child({});
}

Result<std::shared_ptr<void>> MetricVec::Child(std::span<const std::string_view> values) {
  if (!desc_->error.IsNil()) return Fail(desc_->error);
  if (values.size() != desc_->label_names.size()) {
    return Fail(Errorf("%w: metric %q has %d label names but got %d values", ErrLabelCardinality,
                       desc_->name, desc_->label_names.size(), values.size()));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (!ValidUTF8(values[i])) {
      return Fail(Errorf("%w: value %q of label %q of metric %q is not valid UTF-8",
                         ErrInvalidLabelValue, values[i], desc_->label_names[i], desc_->name));
    }
  }
  std::vector<std::string> key(values.begin(), values.end());
  {
    std::shared_lock<std::shared_mutex> lock(children_->mu);
    auto it = children_->by_values.find(key);
    if (it != children_->by_values.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> lock(children_->mu);
  auto [it, inserted] = children_->by_values.try_emplace(std::move(key));
  if (inserted) it->second = NewChild();
  return it->second;
}

bool MetricVec::DeleteLabelValues(std::span<const std::string_view> values) {
  std::vector<std::string> key(values.begin(), values.end());
  std::unique_lock<std::shared_mutex> lock(children_->mu);
  return children_->by_values.erase(key) > 0;
}

void MetricVec::Reset() {
  {
    std::unique_lock<std::shared_mutex> lock(children_->mu);
    children_->by_values.clear();
  }
  InitUnlabelled();
}

void MetricVec::CollectInto(MetricFamily& family) const {
  std::vector<std::pair<std::vector<std::string>, std::shared_ptr<void>>> children;
  {
    std::shared_lock<std::shared_mutex> lock(children_->mu);
    children.assign(children_->by_values.begin(), children_->by_values.end());
  }
  std::vector<std::pair<LabelPairs, void*>> series;
  series.reserve(children.size());
  for (const auto& [values, child] : children) {
    series.emplace_back(SeriesLabels(*desc_, values), child.get());
  }
  // Series sorted by their label values in exposition order of the labels.
  std::sort(series.begin(), series.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](const auto& x, const auto& y) { return x.second < y.second; });
  });
  for (const auto& [labels, child] : series) CollectChild(child, labels, family);
}

// Counter

CounterVec::CounterVec(Opts opts, std::vector<std::string> label_names)
    : MetricVec(MetricType::kCounter,
                MakeDesc(std::move(opts.name), std::move(opts.help), std::move(opts.const_labels),
                         std::move(label_names), "")) {
  InitUnlabelled();
}

Result<Counter> CounterVec::WithLabelValues(std::span<const std::string_view> values) {
  auto child = Child(values);
  if (!child) return Fail(child.error());
  return Counter(std::static_pointer_cast<metrics_internal::CounterCell>(*child));
}

std::shared_ptr<void> CounterVec::NewChild() const {
  return std::make_shared<metrics_internal::CounterCell>();
}

void CounterVec::CollectChild(void* child, const LabelPairs& labels, MetricFamily& family) const {
  auto* cell = static_cast<metrics_internal::CounterCell*>(child);
  family.samples.push_back({family.name, labels, cell->value.load(std::memory_order_relaxed)});
}

// Gauge

GaugeVec::GaugeVec(Opts opts, std::vector<std::string> label_names)
    : MetricVec(MetricType::kGauge,
                MakeDesc(std::move(opts.name), std::move(opts.help), std::move(opts.const_labels),
                         std::move(label_names), "")) {
  InitUnlabelled();
}

Result<Gauge> GaugeVec::WithLabelValues(std::span<const std::string_view> values) {
  auto child = Child(values);
  if (!child) return Fail(child.error());
  return Gauge(std::static_pointer_cast<metrics_internal::GaugeCell>(*child));
}

std::shared_ptr<void> GaugeVec::NewChild() const {
  return std::make_shared<metrics_internal::GaugeCell>();
}

void GaugeVec::CollectChild(void* child, const LabelPairs& labels, MetricFamily& family) const {
  auto* cell = static_cast<metrics_internal::GaugeCell*>(child);
  family.samples.push_back({family.name, labels, cell->value.load(std::memory_order_relaxed)});
}

// Histogram

namespace {

std::shared_ptr<const Desc> HistogramDesc(HistogramOpts& opts, std::vector<std::string> label_names,
                                          std::vector<double>& bounds) {
  auto desc = MakeDesc(std::move(opts.name), std::move(opts.help), std::move(opts.const_labels),
                       std::move(label_names), "le");
  bounds = opts.buckets.empty() ? DefaultBuckets() : std::move(opts.buckets);
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  Error error;
  for (size_t i = 0; i < bounds.size() && error.IsNil(); ++i) {
    if (std::isnan(bounds[i])) {
      error = Errorf("%w: histogram %q has a NaN bucket bound", ErrInvalidMetric, desc->name);
    } else if (i > 0 && !(bounds[i - 1] < bounds[i])) {
      error = Errorf("%w: histogram %q buckets must be strictly increasing", ErrInvalidMetric,
                     desc->name);
    }
  }
  if (error.IsNil() || !desc->error.IsNil()) return desc;
  auto copy = std::make_shared<Desc>(*desc);
  copy->error = error;
  return copy;
}

}  // namespace

HistogramVec::HistogramVec(HistogramOpts opts, std::vector<std::string> label_names)
    : MetricVec(MetricType::kHistogram, nullptr) {
  std::vector<double> bounds;
  desc_ = HistogramDesc(opts, std::move(label_names), bounds);
  bounds_ = std::make_shared<const std::vector<double>>(std::move(bounds));
  InitUnlabelled();
}

Result<Histogram> HistogramVec::WithLabelValues(std::span<const std::string_view> values) {
  auto child = Child(values);
  if (!child) return Fail(child.error());
  return Histogram(std::static_pointer_cast<metrics_internal::HistogramCell>(*child));
}

std::shared_ptr<void> HistogramVec::NewChild() const {
  return std::make_shared<metrics_internal::HistogramCell>(bounds_);
}

void HistogramVec::CollectChild(void* child, const LabelPairs& labels, MetricFamily& family) const {
  auto* cell = static_cast<metrics_internal::HistogramCell*>(child);
  std::vector<uint64_t> counts;
  double sum;
  uint64_t count;
  {
    std::lock_guard<std::mutex> lock(cell->mu);
    counts = cell->counts;
    sum = cell->sum;
    count = cell->count;
  }
  const std::string bucket_name = family.name + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    LabelPairs with_le = labels;
    with_le.emplace_back("le", i < bounds_->size() ? FloatText((*bounds_)[i]) : "+Inf");
    family.samples.push_back({bucket_name, std::move(with_le), static_cast<double>(cumulative)});
  }
  family.samples.push_back({family.name + "_sum", labels, sum});
  family.samples.push_back({family.name + "_count", labels, static_cast<double>(count)});
}

// Summary

SummaryVec::SummaryVec(SummaryOpts opts, std::vector<std::string> label_names)
    : MetricVec(MetricType::kSummary, nullptr) {
  auto desc = MakeDesc(std::move(opts.name), std::move(opts.help), std::move(opts.const_labels),
                       std::move(label_names), "quantile");
  Error error;
  for (const QuantileTarget& t : opts.objectives) {
    if (!(t.quantile >= 0 && t.quantile <= 1)) {
      error = Errorf("%w: summary %q has quantile %v outside [0, 1]", ErrInvalidMetric, desc->name,
                     t.quantile);
    } else if (!(t.error >= 0 && t.error <= 1)) {
      error = Errorf("%w: summary %q has error %v outside [0, 1] for quantile %v", ErrInvalidMetric,
                     desc->name, t.error, t.quantile);
    }
    if (!error.IsNil()) break;
  }
  auto config = std::make_shared<Config>();
  config->objectives = std::move(opts.objectives);
  std::stable_sort(
      config->objectives.begin(), config->objectives.end(),
      [](const QuantileTarget& a, const QuantileTarget& b) { return a.quantile < b.quantile; });
  for (size_t i = 1; i < config->objectives.size() && error.IsNil(); ++i) {
    if (config->objectives[i - 1].quantile == config->objectives[i].quantile) {
      error = Errorf("%w: summary %q lists quantile %v twice", ErrInvalidMetric, desc->name,
                     config->objectives[i].quantile);
    }
  }
  if (opts.max_age < SummaryOpts::Clock::duration::zero() || opts.age_buckets < 0) {
    if (error.IsNil()) {
      error = Errorf("%w: summary %q has a negative window", ErrInvalidMetric, desc->name);
    }
  }
  config->max_age =
      opts.max_age > SummaryOpts::Clock::duration::zero()
          ? opts.max_age
          : std::chrono::duration_cast<SummaryOpts::Clock::duration>(std::chrono::minutes(10));
  config->age_buckets = opts.age_buckets > 0 ? opts.age_buckets : 5;
  config->buffer_capacity = opts.buffer_capacity > 0 ? opts.buffer_capacity : 500;
  config->now = opts.now ? std::move(opts.now) : [] { return SummaryOpts::Clock::now(); };
  if (!error.IsNil() && desc->error.IsNil()) {
    auto copy = std::make_shared<Desc>(*desc);
    copy->error = error;
    desc = copy;
  }
  desc_ = std::move(desc);
  config_ = std::move(config);
  InitUnlabelled();
}

Result<Summary> SummaryVec::WithLabelValues(std::span<const std::string_view> values) {
  auto child = Child(values);
  if (!child) return Fail(child.error());
  return Summary(std::static_pointer_cast<metrics_internal::SummaryCell>(*child));
}

std::shared_ptr<void> SummaryVec::NewChild() const {
  return std::make_shared<metrics_internal::SummaryCell>(config_->objectives, config_->max_age,
                                                         config_->age_buckets,
                                                         config_->buffer_capacity, config_->now);
}

void SummaryVec::CollectChild(void* child, const LabelPairs& labels, MetricFamily& family) const {
  auto* cell = static_cast<metrics_internal::SummaryCell*>(child);
  std::vector<double> quantiles;
  double sum;
  uint64_t count;
  {
    auto t = cell->now();
    std::lock_guard<std::mutex> lock(cell->mu);
    cell->RotateLocked(t);
    cell->FlushLocked();
    for (const QuantileTarget& o : config_->objectives) {
      quantiles.push_back(cell->streams[cell->head].Query(o.quantile));
    }
    sum = cell->sum;
    count = cell->count;
  }
  for (size_t i = 0; i < quantiles.size(); ++i) {
    LabelPairs with_q = labels;
    with_q.emplace_back("quantile", FloatText(config_->objectives[i].quantile));
    family.samples.push_back({family.name, std::move(with_q), quantiles[i]});
  }
  family.samples.push_back({family.name + "_sum", labels, sum});
  family.samples.push_back({family.name + "_count", labels, static_cast<double>(count)});
}

std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(std::move(opts), std::move(label_names));
}

std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(std::move(opts), std::move(label_names));
}

std::shared_ptr<HistogramVec> NewHistogramVec(HistogramOpts opts,
                                              std::vector<std::string> label_names) {
  return std::make_shared<HistogramVec>(std::move(opts), std::move(label_names));
}

std::shared_ptr<SummaryVec> NewSummaryVec(SummaryOpts opts, std::vector<std::string> label_names) {
  return std::make_shared<SummaryVec>(std::move(opts), std::move(label_names));
}

// ---- reading
// ----------------------------------------------------------------------------------------

std::optional<double> FindSample(const MetricFamily& family, std::string_view sample_name,
                                 const LabelPairs& labels) {
  LabelPairs wanted = labels;
  std::sort(wanted.begin(), wanted.end());
  for (const Sample& s : family.samples) {
    if (s.name != sample_name || s.labels.size() != wanted.size()) continue;
    LabelPairs have = s.labels;
    std::sort(have.begin(), have.end());
    if (have == wanted) return s.value;
  }
  return std::nullopt;
}

namespace {

void AppendEscaped(std::string& out, std::string_view s, bool escape_quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (escape_quote) {
          out += "\\\"";
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

std::string WriteText(std::span<const MetricFamily> families) {
  std::string out;
  for (const MetricFamily& family : families) {
    if (family.samples.empty()) continue;
    out += "# HELP ";
    out += family.name;
    out.push_back(' ');
    AppendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out.push_back(' ');
    out += MetricTypeName(family.type);
    out.push_back('\n');
    for (const Sample& s : family.samples) {
      out += s.name;
      if (!s.labels.empty()) {
        out.push_back('{');
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out.push_back(',');
          out += s.labels[i].first;
          out += "=\"";
          AppendEscaped(out, s.labels[i].second, true);
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      AppendFloat(out, s.value);
      out.push_back('\n');
    }
  }
  return out;
}

// ---- registry
// ---------------------------------------------------------------------------------------

Registry::Registry() = default;
Registry::~Registry() = default;

Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (collector == nullptr) return Errorf("%w: nil collector", ErrInvalidMetric);
  if (!collector->DeclarationError().IsNil()) return collector->DeclarationError();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : collectors_) {
    if (c->Name() == collector->Name()) {
      return Errorf("%w: %q", ErrAlreadyRegistered, collector->Name());
    }
  }
  collectors_.push_back(std::move(collector));
  return Ok();
}

bool Registry::Unregister(const Collector& collector) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&](const auto& c) { return c.get() == &collector; });
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  return true;
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard<std::mutex> lock(mu_);
    collectors = collectors_;
  }
  std::sort(collectors.begin(), collectors.end(),
            [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  std::vector<MetricFamily> families;
  families.reserve(collectors.size());
  for (const auto& c : collectors) families.push_back(c->Gather());
  return families;
}

std::string Registry::Expose() const {
  std::vector<MetricFamily> families = Gather();
  return WriteText(families);
}

std::optional<double> Registry::SampleValue(std::string_view sample_name,
                                            const LabelPairs& labels) const {
  for (const MetricFamily& family : Gather()) {
    if (auto v = FindSample(family, sample_name, labels)) return v;
  }
  return std::nullopt;
}

Registry& DefaultRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace zelnor::obs
