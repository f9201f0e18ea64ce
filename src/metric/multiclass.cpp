/*
 * Multiclass scoring. `is_class_index` gates the labels: `validate_info` throws on the first bad
 * label, while `eval` returns NaN for it. After its shape checks, `eval` hands the checked input
 * to the subclass's `row_sums` and divides the sum by the weight sum.
 */
#include "metric/multiclass.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "error/error.h"
#include "simd/sums.h"
#include "text/number.h"

namespace velmarind::metric {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

bool is_class_index(float label, std::size_t k) noexcept {
  // For k 3, labels 0, 1 and 2 pass, while 2.5, -1 and 3 fail.
  if (!std::isfinite(label) || !(label >= 0.0f) || label != std::trunc(label)) return false;
  // Whole values from 2^64 on would saturate to the largest index, which is
  // never below k.
  if (label >= 18446744073709551616.0f) return false;
  return static_cast<std::uint64_t>(label) < k;
}

void ClassMetric::validate_info(const data::MetaInfo& info) const {
  require_labels(name(), info);
  if (!info.labels) return;
  for (float label : *info.labels) {
    if (!is_class_index(label, k_)) {
      throw invalid_data("labels", "metric `" + std::string(name()) + "` reads labels as class indices in 0.." +
                                       std::to_string(k_) + ", got " + text::format_f32(label));
    }
  }
}

double ClassMetric::eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const {
  const std::size_t n = labels.size();
  std::size_t cells = 0;
  // For 4 labels and 3 classes exactly 12 probabilities are read, with row r's at r * 3 through r
  // * 3 + 2. An overflowing product scores NaN.
  if (__builtin_mul_overflow(n, k_, &cells) || preds.size() != cells) return NaN;
  if (weights && weights->size() != n) return NaN;
  for (float label : labels) {
    if (!is_class_index(label, k_)) return NaN;
  }
  const Sums s = row_sums(preds, labels, weights);
  return s.weight > 0.0 ? s.sum / s.weight : 0.0;
}

Sums MLogLoss::row_sums(std::span<const float> probs, std::span<const float> labels, Weights weights) const {
  // All rows of the checked input go to the simd routine in one call.
  return simd::multiclass_log_loss(probs, labels, weights, n_classes(), 0, labels.size());
}

Sums MError::row_sums(std::span<const float> probs, std::span<const float> labels, Weights weights) const {
  const std::size_t k = n_classes();
  Sums out;
  for (std::size_t row = 0; row < labels.size(); ++row) {
    const float* p = probs.data() + row * k;
    std::size_t best = 0;
    float top = p[0];
    for (std::size_t j = 1; j < k; ++j) {
      // If p[0] is NaN, every comparison with it fails, so class 0 wins the row.
      if (p[j] > top) {  // a NaN never becomes the maximum
        top = p[j];
        best = j;
      }
    }
    // The cast is exact because `eval` has already checked that each label is a whole index below
    // k.
    const double t = best != static_cast<std::size_t>(labels[row]) ? 1.0 : 0.0;
    const double w = weights ? static_cast<double>((*weights)[row]) : 1.0;
    out.sum += t * w;
    out.weight += w;
  }
  return out;
}

}  // namespace velmarind::metric
