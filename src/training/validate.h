// The checks a training request passes before any work starts: the
// parameters against the data, the loss, the constraints and the booster,
// and the last structural check of a trained model. Each throws the first
// rule broken as a `VelmarindError`, in the order the rules are listed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "objective/loss.h"
#include "training/eval.h"

namespace velmarind::training {

// What `validate_request` checks.
struct RequestView {
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  std::span<const EvalSet> evals;
  std::size_t early_stopping_rounds = 0;
};

// The shape every matrix of a request must match.
struct ReferenceShape {
  std::size_t n_targets = 1;
  std::size_t n_cols = 0;
  std::size_t n_outputs = 1;
};

namespace validate {

// Parameters, early stopping, bagging, labels, every dataset, constraints,
// booster rules and the iteration size.
void validate_request(const RequestView& request, const objective::Loss& loss);

// Labels, feature count, base margins and the loss's own check of one
// matrix named `name`.
void validate_dataset(const objective::Loss& loss, const data::DMatrix& matrix, const ReferenceShape& reference,
                      std::string_view name);

// `validate_dataset` of the training matrix against its own shape.
void validate_datasets(const objective::Loss& loss, const data::DMatrix& dtrain);

// Builds the loss and checks a request without evaluation sets.
void validate_training_data(const config::TrainingParams& params, const data::DMatrix& dtrain);

// Monotone and interaction constraints against the feature count.
void validate_constraints(const config::TrainingParams& params, std::size_t n_features);

// The rules of the linear booster, refresh, Boulevard and EBM requests.
void validate_booster(const RequestView& request, const objective::Loss& loss);

// The rules of a Boulevard fit; `label` names the setting in messages
// ("booster = boulevard" or "ebm_boulevard").
void validate_boulevard_request(const RequestView& request, const objective::Loss& loss, std::string_view label);

// Model shrinkage and posterior sampling take no base margins.
void validate_shrinkage_margins(const RequestView& request);

// The structural check of a trained model.
void validate_trained_model(const model::BoostedModel& model);

}  // namespace validate
}  // namespace velmarind::training
