/*
 * Adapts the function objects in CustomLoss::Parts to the Loss interface. The gradient goes
 * straight through, and one optional transform serves prediction, evaluation and
 * margin-to-probability alike. An empty transform leaves values unchanged, and an empty split
 * function yields no reduced split gradient.
 */
#include "objective/custom.h"

#include <string>

#include "error/error.h"
#include "error/invariant.h"

namespace velmarind::objective {

CustomLoss::CustomLoss(Parts parts) : parts_(std::move(parts)) {
  // Checking here lets gradient() call the function without testing it.
  VELMARIND_CHECK(static_cast<bool>(parts_.gradient), "custom loss without a gradient function");
}

std::string CustomLoss::name() const { return parts_.name; }

std::size_t CustomLoss::n_outputs() const { return parts_.n_outputs; }

void CustomLoss::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                          std::span<GradPair> out) const {
  parts_.gradient(predictions, labels, weights, out);
}

void CustomLoss::pred_transform(std::span<float> values) const {
  if (parts_.transform) parts_.transform(values);
}

std::vector<float> CustomLoss::base_margins_info(const data::MetaInfo&) const {
  return std::vector<float>(parts_.n_outputs, parts_.base_value);
}

void CustomLoss::eval_transform(std::span<float> values) const { pred_transform(values); }

void CustomLoss::margins_to_probs(std::span<float> values) const { pred_transform(values); }

void CustomLoss::validate_info(const data::MetaInfo& info) const {
  // E.g. with 3 outputs, label matrices of 1 or 3 columns pass, and 2 columns throw with both
  // counts in the message; no labels at all also pass.
  if (!info.labels || info.n_targets == 1 || info.n_targets == parts_.n_outputs) return;
  throw invalid_data("labels", "a " + std::to_string(info.n_targets) +
                                   "-column label matrix, but custom objective `" + parts_.name + "` has " +
                                   std::to_string(parts_.n_outputs) +
                                   " outputs (one label per row or per output expected)");
}

std::optional<SplitGradient> CustomLoss::split_gradient(std::size_t round, std::span<const GradPair> pairs) const {
  if (!parts_.split) return std::nullopt;
  return parts_.split(round, pairs);
}

metric::EvalMetric CustomLoss::default_metric() const { return parts_.default_metric; }

}  // namespace velmarind::objective
