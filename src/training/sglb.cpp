#include "training/sglb.h"

#include <utility>

namespace velmarind::training {

std::optional<ShrinkSchedule> ShrinkSchedule::from_params(const config::TrainingParams& params) {
  if (!params.model_shrink) return std::nullopt;
  return ShrinkSchedule{params.model_shrink->model_shrink_rate, params.eta, params.model_shrink->model_shrink_mode};
}

double ShrinkSchedule::coefficient(std::size_t t) const noexcept {
  if (t == 0) return 1.0;
  if (mode == config::ModelShrinkMode::Decreasing) return 1.0 - rate / static_cast<double>(t);
  return 1.0 - rate * eta;
}

void finish_shrinkage(model::BoostedModel& model, std::vector<double> factors, std::vector<float> base_scores) {
  model.shrinkage = model::Shrinkage{std::move(factors), std::move(base_scores)};
  const std::size_t per = model.trees_per_iteration();
  model::ShrinkScaling s = model.shrinkage->scaling(model.trees().size() / per, per);
  model.tree_weights =
      s.weights.empty() ? model::TreeWeights::unit() : model::TreeWeights::of(std::move(s.weights));
  model.base_score = std::move(s.intercepts);
}

}  // namespace velmarind::training
