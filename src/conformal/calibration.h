// The checks and predictions shared by both conformal calibrations.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "data/dmatrix.h"
#include "model/boosted_model.h"

namespace velmarind::conformal {

// A trained model shared with its caller; conformal objects keep their
// models alive through it.
using SharedModel = std::shared_ptr<const model::BoostedModel>;

// Refuses a miscoverage level outside (0, 1) (NaN included).
void check_alpha(double alpha);

// The label column of a calibration matrix: at least one row, labels
// present, one label per row, and no row weight that differs from the
// first (uniform weights of any value are ignored). The span lives as long
// as the matrix.
std::span<const float> calibration_labels(const data::DMatrix& data);

// Refuses a model that has other than one output.
void check_single_output(const model::BoostedModel& model);

// The transformed predictions of `data` over the model's default
// iterations, which must have `width` values per row, every one finite.
model::Predictions<float> checked_predictions(const model::BoostedModel& model, const data::DMatrix& data,
                                              std::size_t width);

// The refusal of a prediction (or band bound) that is not finite, by its
// flat index in the row-major values.
VelmarindError not_finite(std::size_t index, float value);

}  // namespace velmarind::conformal
