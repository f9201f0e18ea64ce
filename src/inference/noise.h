// The label noise of the inference objects, the matrix checks they and
// honest refit share, and their normal quantile of a miscoverage level. Inference assumes equal noise on every row,
// so row weights other than 1 and base margins are refused.
#pragma once

#include <string_view>
#include <variant>

#include "data/dmatrix.h"
#include "model/boosted_model.h"

namespace velmarind::inference {

// Where the label noise variance sigma^2 comes from.
struct NoiseVariance {
  // The mean squared residual on labelled rows the model was not trained
  // on; the matrix is a copy that shares the caller's buffers. Only this
  // source makes calibrated intervals possible.
  struct Holdout {
    data::DMatrix rows;
  };
  // The mean squared residual on the training rows.
  struct Train {};
  // A given value.
  struct Known {
    double value = 0.0;
  };
  std::variant<Train, Known, Holdout> source;

  static NoiseVariance holdout(data::DMatrix rows) { return NoiseVariance{Holdout{std::move(rows)}}; }
  static NoiseVariance train() { return NoiseVariance{Train{}}; }
  static NoiseVariance known(double value) { return NoiseVariance{Known{value}}; }

  // The holdout rows, or null.
  const data::DMatrix* holdout_rows() const noexcept {
    const Holdout* h = std::get_if<Holdout>(&source);
    return h ? &h->rows : nullptr;
  }
};

// Refuses, in this order, a matrix without rows, with another feature
// count than the model's, without one label column (when `needs_labels`),
// with a row weight other than 1, or with base margins. `name` names the
// matrix in the messages and must be static text.
void check_data(const model::BoostedModel& model, const data::DMatrix& data, std::string_view name,
                bool needs_labels);

// The mean squared residual of the model's predictions (default iteration
// range) on the labelled rows of `data`: the f64 sum over the rows in
// order, divided by the label count.
double mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& data);

// sigma^2 of `noise` after checking `train` (labels needed for `Train`)
// and the holdout rows; refuses a value that is not finite and > 0.
double fit_noise(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise);

// The standard normal quantile of 1 - alpha / 2, after refusing a
// miscoverage level `alpha` outside (0, 1).
double two_sided_z(double alpha);

}  // namespace velmarind::inference
