/*
 * Fits the linear booster's per-output bias and feature weights by coordinate descent over sparse
 * feature columns. feature_columns gathers each feature's nonzero, non-missing cells once. Each
 * round the loss refills the gradients, then the Descent state steps each output's bias and then
 * every feature in column order. After each step it patches the gradients and margins, so the next
 * coordinate sees the updated values. At the end of each round the weights, biases and margins are
 * checked for finiteness before the reporter decides whether to stop.
 */
#include "training/gblinear.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "error/error.h"
#include "error/invariant.h"
#include "model/rows.h"
#include "training/finite.h"
#include "training/multi_output.h"

namespace velmarind::training::gblinear {

namespace {

using data::GradPair;

// The larger and the smaller of two values, a NaN operand losing to the
// other one.
double max_of(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }
// In coordinate_step these make a NaN candidate step fall back to the clamp -w instead of NaN.
double min_of(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }

// The descent state of one run: the weights (features x outputs,
// feature-major), the biases, the raw training margins and the gradients
// (rows x outputs, row-major).
struct Descent {
  std::size_t n_rows = 0;
  std::size_t n_outputs = 0;
  double eta = 0.0;
  double lambda = 0.0;
  double alpha = 0.0;
  std::vector<float> weights;
  std::vector<float> bias;
  std::vector<float> margins;
  std::vector<GradPair> grads;

  // The bias step passes weight 0 and no regularisation, so it is plain -g/h times eta: a gradient
  // sum of 4 and a hessian sum of 2 move the bias by -2 eta.
  void step_bias(std::size_t k) {
    if (n_rows == 0) return;
    double g = 0.0;
    double h = 0.0;
    for (std::size_t r = 0; r < n_rows; ++r) {
      g += static_cast<double>(grads[r * n_outputs + k].grad);
      h += static_cast<double>(grads[r * n_outputs + k].hess);
    }
    const double step = eta * coordinate_step(g, h, 0.0, 0.0, 0.0);
    if (step == 0.0 || std::isnan(step)) return;
    const float s = static_cast<float>(step);
    bias[k] = bias[k] + s;
    for (std::size_t r = 0; r < n_rows; ++r) {
      GradPair& p = grads[r * n_outputs + k];
      // Each row's margin rose by s, so its gradient moves by hess times s. This is exact when the
      // hessian is constant and a first-order estimate otherwise.
      p.grad = p.grad + p.hess * s;
      float& m = margins[r * n_outputs + k];
      m = m + s;
    }
  }

  void step_feature(const FeatureColumn& column, std::size_t j, std::size_t k) {
    double g = 0.0;
    double h = 0.0;
    for (std::size_t i = 0; i < column.rows.size(); ++i) {
      const double v = column.values[i];
      const GradPair& p = grads[column.rows[i] * n_outputs + k];
      g += v * static_cast<double>(p.grad);
      // The sums cover only the feature's stored cells; rows where it is missing or 0 add nothing
      // here or to the update below.
      h += v * static_cast<double>(p.hess) * v;
    }
    float& w = weights[j * n_outputs + k];
    const double step = eta * coordinate_step(g, h, static_cast<double>(w), lambda, alpha);
    if (step == 0.0 || std::isnan(step)) return;
    const float s = static_cast<float>(step);
    w = w + s;
    for (std::size_t i = 0; i < column.rows.size(); ++i) {
      const float v = column.values[i];
      const std::size_t cell = column.rows[i] * n_outputs + k;
      GradPair& p = grads[cell];
      // A row's margin moves by its value times the step, so its gradient moves by value times
      // hessian times step.
      p.grad = p.grad + (v * p.hess) * s;
      margins[cell] = margins[cell] + v * s;
    }
  }
};

}  // namespace

std::vector<FeatureColumn> feature_columns(const data::DMatrix& matrix) {
  const std::size_t n_rows = matrix.n_rows();
  const std::size_t n_cols = matrix.n_cols();
  // Rows are later cast to 32-bit indices, which relies on this check of the row count.
  data::check_indexable_rows(n_rows);
  std::vector<FeatureColumn> columns(n_cols);
  auto add = [&](std::size_t r, std::size_t c, float v) {
    // Missing cells and exact zeros contribute nothing to a coordinate step, so they are not
    // stored.
    if (matrix.is_missing(v) || v == 0.0f) return;
    columns[c].rows.push_back(static_cast<std::uint32_t>(r));
    columns[c].values.push_back(v);
  };
  if (matrix.is_dense()) {
    const std::span<const float> values = matrix.dense_values();
    // The row-outer loop keeps each column's rows increasing.
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t c = 0; c < n_cols; ++c) add(r, c, values[r * n_cols + c]);
    }
    return columns;
  }
  // A matrix's CSR rows hold each column at most once, so the stored cells
  // are the cells the lookup finds.
  const std::span<const std::size_t> indptr = matrix.csr_indptr();
  const std::span<const std::uint32_t> indices = matrix.csr_indices();
  const std::span<const float> values = matrix.csr_values();
  for (std::size_t r = 0; r < n_rows; ++r) {
    // Each row's stored cells are appended in row order, so each column's rows again ascend.
    for (std::size_t k = indptr[r]; k < indptr[r + 1]; ++k) {
      VELMARIND_CHECK(indices[k] < n_cols, "a stored cell lies inside the matrix");
      add(r, indices[k], values[k]);
    }
  }
  return columns;
}

double coordinate_step(double g, double h, double w, double lambda, double alpha) {
  // Too little curvature yields no step rather than a huge one.
  if (h < MIN_HESSIAN) return 0.0;
  const double g2 = g + lambda * w;
  const double h2 = h + lambda;
  // If the L2-only target w - g2/h2 is nonnegative, alpha pulls toward 0 and the step is at least
  // -w; otherwise it is at most -w. Example: g 4, h 2, w 1, lambda 0, alpha 1 give target -1,
  // candidate -1.5, clamped to -1, so the weight lands exactly on 0.
  if (w - g2 / h2 >= 0.0) return max_of(-(g2 + alpha) / h2, -w);
  return min_of(-(g2 - alpha) / h2, -w);
}

TrainResult train_gblinear(const LinearRequest& request, model::BoostedModel model, RoundReporter reporter) {
  if (!request.evals.empty() || request.early_stopping_rounds != 0) {
    throw invalid_parameter("booster", "gblinear does not yet support evaluation sets or early stopping");
  }
  const config::TrainingParams& p = request.params;
  const data::DMatrix& dtrain = request.dtrain;
  Descent d;
  d.n_rows = dtrain.n_rows();
  d.n_outputs = model.n_outputs;
  d.eta = p.eta;
  d.lambda = p.lambda;
  d.alpha = p.alpha;
  VELMARIND_CHECK(d.n_outputs > 0 && dtrain.n_cols() == model.n_features,
                  "a linear booster's model fits the training matrix");
  // Margins start from the model's initial margins plus every tree it holds, so existing trees
  // stay part of the fit.
  d.margins = model.margin_from_trees(model::Rows::of(dtrain), 0, model.trees().size());
  const std::vector<FeatureColumn> columns = feature_columns(dtrain);
  std::size_t n_weights = 0;
  std::size_t cells = 0;
  // Both products are checked for overflow before the weight and gradient buffers are sized.
  if (__builtin_mul_overflow(columns.size(), d.n_outputs, &n_weights) ||
      __builtin_mul_overflow(d.n_rows, d.n_outputs, &cells)) {
    throw std::bad_array_new_length();
  }
  // A continued model resumes from its stored weights and bias; the check below requires their
  // sizes to match this matrix and output count.
  if (model.linear) {
    d.weights = model.linear->weights;
    d.bias = model.linear->bias;
  } else {
    d.weights.assign(n_weights, 0.0f);
    d.bias.assign(d.n_outputs, 0.0f);
  }
  VELMARIND_CHECK(d.weights.size() == n_weights && d.bias.size() == d.n_outputs,
                  "a continued linear record fits the training matrix");
  d.grads.resize(cells);
  for (std::size_t r = 0; r < request.num_boost_round; ++r) {
    request.loss.gradient_info_at(d.margins, request.info, d.grads, r);
    multi_output::reject_split_gradient(request.loss, r, d.grads);
    // Gradients are refreshed from the loss once per round; within the round, each output steps
    // its bias before its features.
    for (std::size_t k = 0; k < d.n_outputs; ++k) {
      d.step_bias(k);
      for (std::size_t j = 0; j < columns.size(); ++j) d.step_feature(columns[j], j, k);
    }
    check_finite_linear(d.weights, d.bias, d.margins, r);
    // No evaluation margins are passed because evaluation sets are refused above; the reporter
    // still sees each round and may end the loop.
    if (reporter.finish_round(r, {})) break;
  }
  model.linear = model::LinearModel{std::move(d.weights), std::move(d.bias)};
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace velmarind::training::gblinear
