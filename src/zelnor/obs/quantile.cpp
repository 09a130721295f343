#include "zelnor/obs/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zelnor::obs {

QuantileStream::QuantileStream(std::vector<QuantileTarget> targets, size_t buffer_capacity)
    : targets_(std::move(targets)), buffer_capacity_(std::max<size_t>(buffer_capacity, 1)) {
  for (const QuantileTarget& t : targets_) {
    double e = t.error;
    if (t.quantile < 1) {
      double rest = 1 - t.quantile;
      // Beyond rest / 2 the bound is met by the maximum alone; keep the invariant's slope
      // non-negative.
      e = std::min(e * rest / (rest + e), rest / 2);
    }
    invariants_.push_back({t.quantile, e});
  }
  buffer_.reserve(buffer_capacity_);
}

double QuantileStream::Invariant(double rank, double n) const {
  double best = std::numeric_limits<double>::max();
  for (const QuantileTarget& t : invariants_) {
    double f;
    if (t.quantile > 0 && t.quantile * n <= rank) {
      f = 2 * t.error * rank / t.quantile;
    } else if (t.quantile < 1) {
      f = 2 * t.error * (n - rank) / (1 - t.quantile);
    } else {
      f = 2 * t.error * rank;  // quantile 1: only the upper branch exists
    }
    best = std::min(best, f);
  }
  return best;
}

void QuantileStream::Insert(double value) {
  if (std::isnan(value)) return;
  buffer_.push_back(value);
  if (buffer_.size() >= buffer_capacity_) Flush();
}

void QuantileStream::InsertSorted(const std::vector<double>& sorted_values) {
  Flush();
  if (sorted_values.empty()) return;
  Merge(sorted_values);
  Compress();
}

void QuantileStream::Flush() {
  if (buffer_.empty()) return;
  std::sort(buffer_.begin(), buffer_.end());
  Merge(buffer_);
  buffer_.clear();
  Compress();
}

// Merges sorted values into the sample list. A value placed before the first or after the last
// sample knows its rank exactly (delta 0); one placed between samples inherits the uncertainty of
// the sample after it, which satisfies the invariant at that position.
void QuantileStream::Merge(const std::vector<double>& sorted) {
  scratch_.clear();
  scratch_.reserve(samples_.size() + sorted.size());
  size_t i = 0;
  size_t n = count_;
  for (double v : sorted) {
    if (std::isnan(v)) continue;
    while (i < samples_.size() && samples_[i].value <= v) {
      scratch_.push_back(samples_[i]);
      ++i;
    }
    // The new value ranks above everything before it and below the next stored sample, so its rank
    // is at most that sample's highest possible rank.
    double delta = 0;
    if (!scratch_.empty() && i < samples_.size()) {
      delta = std::max(0.0, samples_[i].g + samples_[i].delta - 1);
    }
    scratch_.push_back(Sample{v, 1, delta});
    ++n;
  }
  for (; i < samples_.size(); ++i) scratch_.push_back(samples_[i]);
  count_ = n;
  samples_.swap(scratch_);
}

// Walks from the largest sample down, folding a sample into its successor while the successor's
// combined rank range still satisfies the invariant. The smallest sample is kept so the minimum
// stays exact.
void QuantileStream::Compress() {
  if (samples_.size() < 3) return;
  const double n = static_cast<double>(count_);
  scratch_.clear();
  Sample current = samples_.back();
  double rank = n - current.g;  // sum of g before `current`
  for (size_t k = samples_.size() - 1; k-- > 1;) {
    const Sample& s = samples_[k];
    double rank_before = rank - s.g;
    if (s.g + current.g + current.delta <= Invariant(rank_before, n)) {
      current.g += s.g;
    } else {
      scratch_.push_back(current);
      current = s;
    }
    rank = rank_before;
  }
  scratch_.push_back(current);
  scratch_.push_back(samples_.front());
  std::reverse(scratch_.begin(), scratch_.end());
  samples_.swap(scratch_);
}

double QuantileStream::Query(double q) {
  Flush();
  if (samples_.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(count_);
  const double wanted = q * n;
  double threshold = wanted + Invariant(wanted, n) / 2;
  for (const QuantileTarget& t : targets_) {
    if (t.quantile == q) threshold = wanted + t.error * n;
  }
  double rank = 0;
  for (size_t i = 1; i < samples_.size(); ++i) {
    rank += samples_[i - 1].g;
    const Sample& s = samples_[i];
    if (rank + s.g + s.delta > threshold) return samples_[i - 1].value;
  }
  return samples_.back().value;
}

void QuantileStream::Reset() {
  buffer_.clear();
  samples_.clear();
  count_ = 0;
}

size_t QuantileStream::SampleCount() {
  Flush();
  return samples_.size();
}

}  // namespace zelnor::obs
