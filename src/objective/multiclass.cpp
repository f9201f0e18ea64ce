/*
 * Implements the softmax loss. row_softmax turns each run of k margins into probabilities and
 * serves the prediction, evaluation and probability transforms. gradient hands rows of k margins
 * to the SIMD softmax kernel through the row driver. base_margins_info derives starting margins
 * from weighted class frequencies, and validate_info rejects any label that is not a class index.
 */
#include "objective/multiclass.h"

#include <algorithm>
#include <cmath>

#include "objective/driver.h"
#include "simd/gradient.h"
#include "simd/scalar.h"

namespace velmarind::objective {

void row_softmax(std::span<float> values, std::size_t k) noexcept {
  if (k == 0) return;
  // Runs start every k values, and the min keeps a short trailing run inside the span; for
  // example, 7 values with k = 3 give runs of 3, 3 and 1.
  for (std::size_t start = 0; start < values.size(); start += k) {
    const std::span<float> run = values.subspan(start, std::min(k, values.size() - start));
    float s = run[0];
    // fmax ignores NaN operands, so s is the largest non-NaN value unless the whole run is NaN.
    // Subtracting it keeps every exponential at most 1, so the sum cannot overflow.
    for (float x : run) s = std::fmax(s, x);
    double sum = 0.0;
    for (float& x : run) {
      x = std::exp(x - s);
      sum += static_cast<double>(x);
    }
    const auto total = static_cast<float>(sum);
    for (float& x : run) x /= total;
  }
}

std::string Softmax::name() const { return prob_ ? "multi:softprob" : "multi:softmax"; }

std::size_t Softmax::n_outputs() const { return num_class_; }

void Softmax::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                       std::span<GradPair> out) const {
  const std::size_t k = num_class_;
  rowwise_cells(k, 1, labels.size(), predictions, labels, weights, out,
                [k](std::size_t, std::span<const float> p, std::span<const float> y, Weights w,
                    std::span<GradPair> o) { simd::softmax_gradient_rows(p, y, w, o, k); });
}

void Softmax::pred_transform(std::span<float> values) const { row_softmax(values, num_class_); }

std::vector<float> Softmax::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = num_class_;
  const std::span<const float> labels = labels_or_empty(info);
  VELMARIND_CHECK(!info.weights || info.weights->size() >= labels.size(), "fewer weights than labels");
  std::vector<float> counts(k, 0.0f);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::uint64_t c = simd::label_class(labels[i]);
    // A label whose class index is not below k adds to no count.
    if (c < k) counts[c] += info.weights ? (*info.weights)[i] : 1.0f;
  }
  double total = 0.0;
  // The total sums every weight, not only the weights of counted labels. Without weights it is the
  // label count rounded through f32.
  if (info.weights) {
    for (float w : *info.weights) total += static_cast<double>(w);
  } else {
    total = static_cast<double>(static_cast<float>(labels.size()));
  }
  const double inv_total = 1.0 / total;
  std::vector<float> v(k);
  const auto kf = static_cast<float>(k);
  float mean = 0.0f;
  for (std::size_t j = 0; j < k; ++j) {
    // Example with k = 3, unit weights and labels {0, 0, 1, 2}: frequencies 0.5, 0.25 and 0.25
    // give logs of about -0.69, -1.39 and -1.39. Their mean is -1.16, so the margins are about
    // 0.46, -0.23 and -0.23. The 1e-6 keeps an empty class's log finite.
    const auto f = static_cast<float>(static_cast<double>(counts[j]) * inv_total);
    v[j] = std::log(f + 1e-6f);
    mean += v[j] / kf;
  }
  // Centring removes an offset shared by every class, which softmax ignores, so the probabilities
  // do not change.
  for (float& x : v) x -= mean;
  return v;
}

void Softmax::eval_transform(std::span<float> values) const { pred_transform(values); }

void Softmax::margins_to_probs(std::span<float> values) const { pred_transform(values); }

void Softmax::validate_info(const data::MetaInfo& info) const {
  const auto k = static_cast<float>(num_class_);
  for (float y : labels_or_empty(info)) {
    // The negated comparison also rejects NaN labels, and trunc rejects fractions such as 1.5.
    if (!(y < k) || y < 0.0f || std::trunc(y) != y) throw label_domain_error();
  }
}

metric::EvalMetric Softmax::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricKind::Mlogloss);
}

}  // namespace velmarind::objective
