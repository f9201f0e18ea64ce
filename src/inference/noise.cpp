/*
 * Checks matrices for Boulevard inference and derives the label noise variance sigma^2 from one of
 * three sources: a given value, the mean squared residual on holdout rows, or the mean squared
 * residual on the training rows. fit_noise checks the training matrix first, then any holdout, and
 * refuses a result that is not finite and positive. two_sided_z turns a miscoverage level into a
 * two-sided standard normal quantile.
 */
#include "inference/noise.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "error/error.h"
#include "objective/math_functions.h"
#include "text/number.h"

namespace velmarind::inference {

void check_data(const model::BoostedModel& model, const data::DMatrix& data, std::string_view name,
                bool needs_labels) {
  if (data.n_rows() == 0) throw VelmarindError::empty_dataset(name);
  if (data.n_cols() != model.n_features)
    throw VelmarindError::dimension_mismatch(name, model.n_features, data.n_cols());
  if (needs_labels) {
    if (!data.labels()) throw invalid_data(name, "needs labels");
    if (data.n_targets() != 1) throw invalid_data(name, "needs one label column");
  }
  if (const auto& w = data.weights()) {
    // NaN differs from 1 too.
    if (std::any_of(w->begin(), w->end(), [](float v) { return !(v == 1.0f); })) {
      throw invalid_data(
          name, "row weights other than 1 are not supported: Boulevard inference assumes equal noise per row");
    }
  }
  if (data.base_margin()) throw invalid_data(name, "base margins are not supported by Boulevard inference");
}

double mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& data) {
  // Predictions use the model's default iteration range, so the residual describes the model as it
  // predicts by default.
  const model::Predictions<float> p = model.predict(data, model::Iterations::model_default());
  const std::vector<float>& y = *data.labels();
  const std::size_t n = std::min(y.size(), p.values.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(y[i]) - static_cast<double>(p.values[i]);
    sum += d * d;
  }
  // The divisor is the label count, not the number of summed pairs.
  return sum / static_cast<double>(y.size());
}

double fit_noise(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise) {
  // The training rows need labels only for the Train source; Known needs no residual, and a
  // holdout is checked on its own below with labels required.
  check_data(model, train, "train", std::holds_alternative<NoiseVariance::Train>(noise.source));
  double sigma2 = 0.0;
  if (const auto* known = std::get_if<NoiseVariance::Known>(&noise.source)) {
    sigma2 = known->value;
  } else if (const data::DMatrix* holdout = noise.holdout_rows()) {
    check_data(model, *holdout, "holdout", true);
    sigma2 = mean_squared_residual(model, *holdout);
  } else {
    sigma2 = mean_squared_residual(model, train);
  }
  // The negated test also refuses NaN, since every comparison with NaN is false; a model that fits
  // its rows exactly gives 0 and is refused too.
  if (!(std::isfinite(sigma2) && sigma2 > 0.0)) {
    throw invalid_parameter("noise", "the noise variance must be finite and > 0, got " + text::format_f64(sigma2));
  }
  return sigma2;
}

double two_sided_z(double alpha) {
  if (!(alpha > 0.0 && alpha < 1.0)) {
    throw invalid_parameter("alpha", "must be in (0, 1), got " + text::format_f64(alpha));
  }
  // This is 1 - alpha / 2, so alpha = 0.05 asks for the 0.975 quantile, about 1.96.
  return objective::mathfn::norm_ppf(alpha * -0.5 + 1.0);
}

}  // namespace velmarind::inference
