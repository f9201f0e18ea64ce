// The linear booster (`booster=gblinear`): per output, a bias plus one
// weight per feature, fitted by cyclic coordinate descent with elastic-net
// regularisation. Each round refills the gradients from the loss, then
// steps every output's bias and then its features in order, adjusting the
// gradients and margins in place after each step (exact for the squared
// loss, first-order for others). The descent is strictly sequential, so
// the model does not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/grad_pair.h"
#include "data/meta.h"
#include "model/boosted_model.h"
#include "objective/loss.h"
#include "training/api.h"
#include "training/eval.h"

namespace velmarind::training::gblinear {

// The steps below this hessian sum are 0.
inline constexpr double MIN_HESSIAN = 1e-5;

// The stored cells of one feature that are neither missing nor exactly
// 0.0, in increasing row order.
struct FeatureColumn {
  std::vector<std::uint32_t> rows;
  std::vector<float> values;
};

// The columns of every feature of `matrix`.
std::vector<FeatureColumn> feature_columns(const data::DMatrix& matrix);

// The elastic-net coordinate step of a weight `w` with gradient sum `g`
// and hessian sum `h` (before the learning rate): 0 when `h` is below
// MIN_HESSIAN; never carries the weight across zero.
double coordinate_step(double g, double h, double w, double lambda, double alpha);

// What a linear-booster run reads: the request's parts.
struct LinearRequest {
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  const data::MetaInfo& info;
  const objective::Loss& loss;
  std::span<const EvalSet> evals;
  std::size_t early_stopping_rounds = 0;
  std::size_t num_boost_round = 0;
};

// Trains `num_boost_round` rounds on the prepared `model` (fresh, or a
// continued linear-booster model) and returns it with the reporter's
// result. Callback iterations count from 0 in every run.
TrainResult train_gblinear(const LinearRequest& request, model::BoostedModel model, RoundReporter reporter);

}  // namespace velmarind::training::gblinear
