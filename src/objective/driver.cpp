/*
 * Helpers shared by the objectives: a one-step Newton intercept from summed gradient pairs, that
 * intercept taken at all-zero margins, a weighted label mean, label access and the two domain
 * errors.
 */
#include "objective/driver.h"

#include <algorithm>
#include <cmath>

namespace velmarind::objective {

std::vector<float> fit_stump(std::span<const GradPair> pairs, std::size_t k) {
  VELMARIND_CHECK(k != 0, "fit_stump needs at least one output");
  std::vector<double> g(k, 0.0);
  std::vector<double> h(k, 0.0);
  // A trailing partial row of pairs is ignored.
  const std::size_t rows = pairs.size() / k;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < k; ++j) {
      const GradPair& p = pairs[r * k + j];
      g[j] += static_cast<double>(p.grad);
      h[j] += static_cast<double>(p.hess);
    }
  }
  std::vector<float> out(k);
  // Each output gets -G/H with H floored at 1e-6: G = 4, H = 2 gives -2, while G = 4, H = 0 gives
  // -4e6.
  for (std::size_t j = 0; j < k; ++j) out[j] = static_cast<float>(-g[j] / std::fmax(h[j], 1e-6));
  return out;
}

std::optional<std::vector<float>> stump_at_zero_margins(const Loss& loss, const data::MetaInfo& info) {
  try {
    // A layout that fails its check yields no stump instead of an error.
    info.check_layout();
  } catch (const VelmarindError&) {
    return std::nullopt;
  }
  // Margins of zero for a single output, so the stump is fitted with k = 1.
  const std::vector<float> margins(info.n_rows, 0.0f);
  std::vector<GradPair> pairs(info.n_rows);
  loss.gradient_info(margins, info, pairs);
  return fit_stump(pairs, 1);
}

double weighted_label_mean(const data::MetaInfo& info) {
  const std::span<const float> labels = labels_or_empty(info);
  double mean = 0.0;
  if (info.weights) {
    const std::span<const float> weights = *info.weights;
    double total = 0.0;
    for (float w : weights) total += static_cast<double>(w);
    // A weight total that is not > 0 leaves the mean at 0; each label is divided by the total
    // before it is multiplied by its weight.
    if (total > 0.0) {
      const std::size_t rows = std::min(weights.size(), labels.size());
      for (std::size_t i = 0; i < rows; ++i) {
        mean += static_cast<double>(labels[i]) / total * static_cast<double>(weights[i]);
      }
    }
    return mean;
  }
  const double n = static_cast<double>(labels.size());
  // Each label is divided by n before summing; with no labels the loop never runs and the result
  // is 0.
  for (float y : labels) mean += static_cast<double>(y) / n;
  return mean;
}

std::span<const float> labels_or_empty(const data::MetaInfo& info) noexcept {
  return info.labels ? *info.labels : std::span<const float>();
}

VelmarindError label_domain_error() { return invalid_data("labels", "outside the objective's valid domain"); }

VelmarindError base_score_domain_error() {
  return invalid_parameter("base_score", "is outside the objective's valid output domain");
}

}  // namespace velmarind::objective
