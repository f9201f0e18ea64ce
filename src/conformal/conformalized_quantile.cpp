/*
 * Builds conformalized quantile intervals from three kinds of band: a pair of single-output
 * models, two outputs of one model, or two quantile levels of a distributional model.
 * QuantileBand::predict dispatches on the kind and returns one (lower, upper) pair per row.
 * Calibration scores each labelled row by how far its label lies outside its band. The conformal
 * quantile of those scores is the single correction, and predict_interval moves every band outward
 * by it. When the calibration set is too small for alpha, the correction is +inf and every
 * interval is unbounded, though the band is still checked against the data.
 */
#include "conformal/conformalized_quantile.h"

#include <cmath>
#include <limits>
#include <string>

#include "conformal/quantile.h"
#include "conformal/rounding.h"
#include "error/error.h"

namespace velmarind::conformal {

namespace {

constexpr float F32_INF = std::numeric_limits<float>::infinity();

// The single-output check and the finite predictions of one model of a
// pair.
model::Predictions<float> single_predictions(const model::BoostedModel& model, const data::DMatrix& data) {
  check_single_output(model);
  return checked_predictions(model, data, 1);
}

std::vector<Interval<float>> distribution_bounds(const QuantileBand::Distribution& d, const data::DMatrix& data) {
  const std::vector<objective::Dist> dists =
      d.model->predict_distribution(data, model::Iterations::model_default());
  std::vector<Interval<float>> out(dists.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The lower quantile is rounded down and the upper one up when narrowed to f32, so the f32
    // band contains the f64 one.
    out[i] = {f32_round_down(dists[i].quantile(d.lower_level)), f32_round_up(dists[i].quantile(d.upper_level))};
  }
  // Checked after all rows, lower before upper: the flat index of the
  // first bound that is not finite.
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each row's lower bound has flat index 2i and its upper bound 2i+1, so a bad upper bound in
    // row 3 reports index 7.
    if (!std::isfinite(out[i].lower)) throw not_finite(2 * i, out[i].lower);
    if (!std::isfinite(out[i].upper)) throw not_finite(2 * i + 1, out[i].upper);
  }
  return out;
}

std::vector<Interval<float>> pair_bounds(const QuantileBand::Pair& p, const data::DMatrix& data) {
  // Each model is checked on its own, the lower one first, so an error names the first model that
  // fails.
  const model::Predictions<float> lo = single_predictions(*p.lower, data);
  const model::Predictions<float> hi = single_predictions(*p.upper, data);
  // Rows are paired by position; both predictions come from the same matrix at width 1.
  std::vector<Interval<float>> out(std::min(lo.values.size(), hi.values.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {lo.values[i], hi.values[i]};
  return out;
}

std::vector<Interval<float>> output_bounds(const QuantileBand::Outputs& o, const data::DMatrix& data) {
  // The expected width is the model's own output count; every value must still be finite.
  const model::Predictions<float> p = checked_predictions(*o.model, data, o.model->n_outputs);
  std::vector<Interval<float>> out(p.rows);
  for (std::size_t i = 0; i < p.rows; ++i) {
    const std::span<const float> row = p.row(i);
    // The output indices were range-checked in calibrate_outputs.
    out[i] = {row[o.lower_output], row[o.upper_output]};
  }
  return out;
}

}  // namespace

std::vector<Interval<float>> QuantileBand::predict(const data::DMatrix& data) const {
  if (const auto* p = std::get_if<Pair>(&kind_)) return pair_bounds(*p, data);
  if (const auto* o = std::get_if<Outputs>(&kind_)) return output_bounds(*o, data);
  // std::get cannot fail here because the kind is neither Pair nor Outputs.
  return distribution_bounds(std::get<Distribution>(kind_), data);
}

void QuantileBand::check(const data::DMatrix& data) const {
  if (const auto* d = std::get_if<Distribution>(&kind_)) {
    (void)d->model->predict_distribution(data, model::Iterations::model_default());
    return;
  }
  (void)predict(data);
}

ConformalizedQuantile ConformalizedQuantile::calibrate_band(QuantileBand band, const data::DMatrix& data,
                                                            double alpha) {
  check_alpha(alpha);
  const std::span<const float> labels = calibration_labels(data);
  const std::size_t n = labels.size();
  // With too few rows for alpha no scores are needed, but the band is still checked so a model
  // that cannot predict this data fails at calibration.
  if (tail_count(n, alpha) == 0) {
    band.check(data);
    return ConformalizedQuantile(std::move(band), alpha, n, std::numeric_limits<double>::infinity());
  }
  const std::vector<Interval<float>> pairs = band.predict(data);
  // One score per labelled row; band_excess is negative when the label lies inside its band.
  std::vector<double> scores(std::min(n, pairs.size()));
  for (std::size_t i = 0; i < scores.size(); ++i)
    scores[i] = band_excess(pairs[i].lower, pairs[i].upper, labels[i]);
  const double correction = conformal_quantile(scores, alpha);
  return ConformalizedQuantile(std::move(band), alpha, n, correction);
}

ConformalizedQuantile ConformalizedQuantile::calibrate_outputs(SharedModel model, std::size_t lower_output,
                                                               std::size_t upper_output, const data::DMatrix& data,
                                                               double alpha) {
  const std::size_t outputs = model->n_outputs;
  const auto out_of_range = [outputs](std::string_view name, std::size_t index) {
    return VelmarindError::incompatible_model(name, "output index " + std::to_string(index) +
                                                        " is out of range for a model with " +
                                                        std::to_string(outputs) + " outputs");
  };
  if (lower_output >= outputs) throw out_of_range("lower_output", lower_output);
  if (upper_output >= outputs) throw out_of_range("upper_output", upper_output);
  // Both indices are checked against the model before check_alpha runs in calibrate_band.
  if (lower_output == upper_output) throw invalid_parameter("upper_output", "must differ from lower_output");
  return calibrate_band(QuantileBand(QuantileBand::Outputs{lower_output, upper_output, std::move(model)}), data,
                        alpha);
}

std::vector<Interval<float>> ConformalizedQuantile::predict_interval(const data::DMatrix& data) const {
  // An infinite correction still runs the band's check, then gives (-inf, +inf) for each row.
  if (correction_ == std::numeric_limits<double>::infinity()) {
    band_.check(data);
    return std::vector<Interval<float>>(data.n_rows(), Interval<float>{-F32_INF, F32_INF});
  }
  std::vector<Interval<float>> out = band_.predict(data);
  for (Interval<float>& b : out) {
    const double lo = b.lower;
    const double hi = b.upper;
    // Widened in f64, then rounded outward to f32: lower 1.0, upper 3.0 and correction 0.5 give
    // [0.5, 3.5]; a negative correction narrows the band and can leave lower above upper, which is
    // kept as is.
    b = {f32_round_down(lo - correction_), f32_round_up(correction_ + hi)};
  }
  return out;
}

}  // namespace velmarind::conformal
