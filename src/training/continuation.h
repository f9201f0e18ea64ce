// Whether a given model may be trained further with a request, and whether
// it may be refreshed in place (`process_type` = `update`). Each check
// throws the first rule broken as a `VelmarindError`.
#pragma once

#include <cstddef>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "objective/loss.h"

namespace velmarind::training::continuation {

// The rules a model to continue must meet: a sound structure, no record of
// a family that cannot continue, the same booster family, objective,
// outputs, features, targets, parallel trees and leaf kind; with
// `process_type` = `update` also `check_update`.
void check_continuation(const model::BoostedModel& model, const config::TrainingParams& params,
                        const objective::Loss& loss, const data::DMatrix& dtrain, std::size_t num_boost_round);

// What a refresh of `model` allows: gbtree, scalar unit-weight trees
// without linear leaves, no monotone constraints, no sampling, growth or
// split-search options, and at most the model's iterations.
void check_update(const model::BoostedModel& model, const config::TrainingParams& params,
                  std::size_t num_boost_round);

}  // namespace velmarind::training::continuation
