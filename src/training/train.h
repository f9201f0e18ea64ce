// The request body of a training and the tree-boosting loop.
#pragma once

#include <memory>

#include "model/boosted_model.h"
#include "objective/loss.h"
#include "training/api.h"
#include "training/eval.h"

namespace velmarind::training {

// The request body: validation, the model to extend (continued or new)
// and the dispatch on the booster, with `loss` built for the request.
TrainResult run_request(Trainer&& request, std::shared_ptr<const objective::Loss> loss);

// Tree boosting (`gbtree`, and `dart` without drops): prepares the run and
// grows `num_boost_round` rounds onto `model`, reporting each round to
// `reporter`.
TrainResult train_trees(Run run, model::BoostedModel model, RoundReporter reporter);

}  // namespace velmarind::training
