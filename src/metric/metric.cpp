/*
 * The default behaviour of the metric interface. `eval_info` turns a matrix's meta information
 * into an `eval_grouped` call and turns layout errors into NaN. `require_labels` supplies the
 * label check that `validate_info` and subclasses share, and `CustomMetric::eval` checks shapes
 * before calling the caller's function.
 */
#include "metric/metric.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "error/error.h"

namespace velmarind::metric {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double Metric::eval_grouped(std::span<const float> preds, std::span<const float> labels, Weights weights,
                            const data::GroupInfo*) const {
  return eval(preds, labels, weights);
}

double Metric::eval_info(std::span<const float> preds, const data::MetaInfo& info) const {
  try {
    info.check_layout();
  } catch (const VelmarindError&) {
    // Turning the layout error into NaN keeps scoring from throwing.
    return NaN;
  }
  const std::span<const float> labels = info.labels.value_or(std::span<const float>{});
  if (!info.labels || info.n_targets < 2) {
    return eval_grouped(preds, labels, info.weights, info.groups);
  }
  // The span built below points into this vector, which stays alive in this frame until
  // `eval_grouped` returns.
  std::optional<std::vector<float>> cell_weights;
  try {
    cell_weights = info.cell_weights();
  } catch (const VelmarindError&) {
    return NaN;
  }
  Weights weights;
  if (cell_weights) weights = std::span<const float>(*cell_weights);
  return eval_grouped(preds, labels, weights, nullptr);
}

void require_labels(std::string_view metric_name, const data::MetaInfo& info) {
  // A matrix with no rows passes even without labels. 5 rows with absent or empty labels throw.
  if (info.n_rows == 0 || (info.labels && !info.labels->empty())) return;
  throw invalid_data("labels", "missing; metric `" + std::string(metric_name) + "` needs labels");
}

void Metric::validate_info(const data::MetaInfo& info) const { require_labels(name(), info); }

std::optional<std::size_t> Metric::prediction_width(const data::MetaInfo& info) const {
  return info.labels ? info.n_targets : 1;
}

double CustomMetric::eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const {
  // The empty check comes first, so the modulo never divides by zero. 6 predictions over 3 labels
  // pass, while 4 over 3 score NaN.
  if (labels.empty() || preds.size() < labels.size() || preds.size() % labels.size() != 0) {
    return NaN;
  }
  if (weights && weights->size() != labels.size()) return NaN;
  return function_(preds, labels, weights);
}

}  // namespace velmarind::metric
