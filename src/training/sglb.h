// Model shrinkage during training: the schedule of the coefficient that
// multiplies everything built so far at the start of each boosting
// iteration, and the record, weights and intercepts a finished run stores.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "config/params.h"
#include "model/boosted_model.h"

namespace velmarind::training {

struct ShrinkSchedule {
  double rate = 0.0;
  double eta = 0.0;
  config::ModelShrinkMode mode = config::ModelShrinkMode::Constant;

  // The configured model shrinkage, if any.
  static std::optional<ShrinkSchedule> from_params(const config::TrainingParams& params);
  // The coefficient of absolute iteration `t`: 1 for t = 0, else
  // 1 - rate x eta (constant) or 1 - rate / t (decreasing).
  double coefficient(std::size_t t) const noexcept;
};

// Stores the shrinkage record {factors, base scores before the loop} in a
// trained model and replaces its tree weights and intercepts by those the
// record derives. The trees per iteration come from the finished model's
// own layout, never from a count fixed before the first round.
void finish_shrinkage(model::BoostedModel& model, std::vector<double> factors, std::vector<float> base_scores);

}  // namespace velmarind::training
