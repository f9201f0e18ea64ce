/*
 * Default bodies for the operations of `Loss`. Most are no-ops or fixed answers. The gradient
 * family forwards downward: `gradient_info_at` calls `gradient_info`, which calls `gradient` with
 * the view's labels and weights, and `gradient_grouped` also calls `gradient`. `gradient` and
 * `default_metric` fail as invariant checks when a loss does not override them.
 * `base_margins_info` takes the estimate from `stump_at_zero_margins` and passes it through this
 * loss's own transforms.
 */
#include "objective/loss.h"

#include <limits>

#include "error/error.h"
#include "error/invariant.h"
#include "objective/driver.h"

namespace velmarind::objective {

std::size_t Loss::n_outputs() const { return 1; }

void Loss::gradient(std::span<const float>, std::span<const float>, Weights, std::span<GradPair>) const {
  VELMARIND_CHECK(false, "loss `" + name() + "` has no gradient");
}

void Loss::gradient_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                            const data::GroupInfo*, std::span<GradPair> out) const {
  gradient(predictions, labels, weights, out);
}

void Loss::gradient_info(std::span<const float> predictions, const data::MetaInfo& info,
                         std::span<GradPair> out) const {
  gradient(predictions, labels_or_empty(info), info.weights, out);
}

void Loss::gradient_info_at(std::span<const float> predictions, const data::MetaInfo& info, std::span<GradPair> out,
                            std::size_t) const {
  gradient_info(predictions, info, out);
}

bool Loss::const_hess() const { return false; }

void Loss::pred_transform(std::span<float>) const {}

std::vector<float> Loss::base_margins_info(const data::MetaInfo& info) const {
  std::optional<std::vector<float>> v = stump_at_zero_margins(*this, info);
  // A failed estimate gives a single NaN instead of throwing here; the caller's finiteness
  // requirement then rejects it.
  if (!v) return {std::numeric_limits<float>::quiet_NaN()};
  // The order matters: `pred_transform` first moves the estimated margin into output space, then
  // `probs_to_margins` maps it back to a margin the way this loss defines that mapping.
  pred_transform(*v);
  probs_to_margins(*v);
  return *v;
}

void Loss::eval_transform(std::span<float>) const {}

void Loss::probs_to_margins(std::span<float>) const {}

void Loss::validate_base_score(double) const {}

void Loss::margins_to_probs(std::span<float>) const {}

void Loss::validate_info(const data::MetaInfo&) const {}

bool Loss::requires_labels() const { return true; }

std::optional<SplitGradient> Loss::split_gradient(std::size_t, std::span<const GradPair>) const {
  return std::nullopt;
}

std::optional<PointwiseLoss> Loss::pointwise_loss() const { return std::nullopt; }

metric::EvalMetric Loss::default_metric() const {
  VELMARIND_CHECK(false, "loss `" + name() + "` has no default metric");
  // The check above takes the failing path, so this value only gives the function a return on
  // paper.
  return metric::EvalMetric::plain(metric::MetricKind::Rmse);
}

}  // namespace velmarind::objective
