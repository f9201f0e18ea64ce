/*
 * Shared guards for conformal calibration: a miscoverage level in (0, 1), a labelled single-target
 * calibration matrix with uniform weights, single-output models, and predictions of the expected
 * width that are all finite. Each guard throws a VelmarindError naming the offending parameter or
 * data.
 */
#include "conformal/calibration.h"

#include <cmath>
#include <string>

#include "error/error.h"
#include "text/number.h"

namespace velmarind::conformal {

void check_alpha(double alpha) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(alpha > 0.0 && alpha < 1.0)) {
    throw invalid_parameter("alpha", "miscoverage level must be in (0, 1), got " + text::format_f64(alpha));
  }
}

std::span<const float> calibration_labels(const data::DMatrix& data) {
  if (data.n_rows() == 0) throw VelmarindError::empty_dataset("conformal calibration set has no rows");
  const auto& labels = data.labels();
  if (!labels) throw VelmarindError::empty_dataset("conformal calibration set has no labels");
  if (data.n_targets() != 1) {
    throw invalid_data("labels", "conformal calibration needs one label per row, got a " +
                                     std::to_string(data.n_targets()) + "-column label matrix");
  }
  if (const auto& w = data.weights()) {
    // Every weight is compared with the first; a single weight or none always passes, and a NaN
    // first weight fails as soon as a second weight exists.
    for (std::size_t i = 1; i < w->size(); ++i) {
      // A NaN weight differs from every weight, itself included.
      if (!((*w)[i] == (*w)[0])) {
        throw invalid_data("weights", "conformal calibration does not support non-uniform instance weights");
      }
    }
  }
  return *labels;
}

void check_single_output(const model::BoostedModel& model) {
  if (model.n_outputs != 1) {
    throw VelmarindError::incompatible_model(
        "model", "expected a single-output model, got " + std::to_string(model.n_outputs) + " outputs");
  }
}

VelmarindError not_finite(std::size_t index, float value) {
  return VelmarindError::incompatible_model(
      "model", "prediction " + std::to_string(index) + " is not finite (" + text::format_f32(value) + ")");
}

model::Predictions<float> checked_predictions(const model::BoostedModel& model, const data::DMatrix& data,
                                              std::size_t width) {
  model::Predictions<float> p = model.predict(data, model::Iterations::model_default());
  // A width mismatch is reported before any value is inspected.
  if (p.width != width) {
    throw VelmarindError::incompatible_model("model", "predictions must have one value per output (" +
                                                          std::to_string(width) + "), got " +
                                                          std::to_string(p.width) + " per row");
  }
  for (std::size_t i = 0; i < p.values.size(); ++i) {
    // The reported index is the flat index into the row-major values, so row r's output k is r *
    // width + k.
    if (!std::isfinite(p.values[i])) throw not_finite(i, p.values[i]);
  }
  return p;
}

}  // namespace velmarind::conformal
