// Streaming estimation of targeted quantiles in bounded memory.
//
// The stream keeps a sorted list of samples (value, g, delta): g is the difference between the
// lowest possible rank of a sample and that of its predecessor, delta the uncertainty of its rank.
// After n observations, a query for a target quantile q with allowed error e answers a value whose
// true rank lies within q*n +- e*n. Samples are merged as long as the invariant
//
//   f(r, n) = min over targets (q, e) of  2*e*r/q          when q*n <= r
//                                         2*e*(n-r)/(1-q)  otherwise
//
// allows it, so memory grows with the targets' accuracy, not with n (the targeted-quantile
// algorithm of Cormode, Korn, Muthukrishnan and Srivastava). Observations are buffered and merged
// in sorted batches; a value that lands between two samples takes the rank uncertainty of the
// sample after it (g + delta - 1), the tightest bound that is known, which keeps merging effective.
//
// With e itself in the invariant, a sample that starts below q*n may span up to 2*e*(n-r)/(1-q)
// ranks, which is more than 2*e*n, so an adversarial order (a descending stream, say) can push the
// answer further than e*n below the target. Each target therefore runs the invariant with the
// narrower error e' = e*(1-q)/(1-q+e), and a query for a declared target stops at rank q*n + e*n;
// then the first sample reaching past that rank starts at or above q*n - e*n, and the answer's
// rank is within the declared error. Other quantiles may be asked, without that guarantee.
//
// Not thread-safe; the summary metric serialises access.
#pragma once

#include <cstddef>
#include <vector>

namespace zelnor::obs {

struct QuantileTarget {
  double quantile;  // in [0, 1]
  double error;     // allowed rank error as a fraction of n, in [0, 1]
};

class QuantileStream {
 public:
  // `targets` must be valid (checked by the caller); `buffer_capacity` observations are buffered
  // before a merge (at least 1).
  explicit QuantileStream(std::vector<QuantileTarget> targets, size_t buffer_capacity = 500);

  void Insert(double value);
  // Inserts a batch that is already sorted ascending.
  void InsertSorted(const std::vector<double>& sorted_values);
  // The estimate for quantile q; NaN when the stream is empty. Merges the buffer first.
  double Query(double q);
  // Forgets every observation.
  void Reset();

  // Observations seen since the last reset.
  size_t Count() const { return count_ + buffer_.size(); }
  // Samples held after merging the buffer (a measure of memory use).
  size_t SampleCount();

 private:
  struct Sample {
    double value;
    double g;
    double delta;
  };

  double Invariant(double rank, double n) const;
  void Flush();
  void Merge(const std::vector<double>& sorted);
  void Compress();

  std::vector<QuantileTarget> targets_;     // as declared
  std::vector<QuantileTarget> invariants_;  // the narrower errors the invariant runs with
  size_t buffer_capacity_;
  std::vector<double> buffer_;
  std::vector<Sample> samples_;
  std::vector<Sample> scratch_;
  size_t count_ = 0;  // observations merged into samples_
};

}  // namespace zelnor::obs
