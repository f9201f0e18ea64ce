/*
 * Estimates variances for a Boulevard model. fit checks the model, derives sigma^2 and the
 * constants, builds the leaf kernel over the training rows' leaf indices, and factors its ridge
 * system. It keeps holdout rows only when the noise came from a holdout. weight_norms turns each
 * query row's kernel row into the squared length of its weight vector through the solver's weight
 * Gram, working in parallel blocks of QUERY_BLOCK_ROWS rows. intervals scales those norms by
 * sigma^2 and a two-sided z around the model's own prediction. Calibrated intervals call
 * prediction_intervals twice: once on the holdout to score residuals, then on the query rows to be
 * widened.
 */
#include "inference/boulevard.h"

#include <cmath>
#include <limits>
#include <utility>

#include "conformal/quantile.h"
#include "error/error.h"
#include "error/invariant.h"
#include "inference/linalg.h"
#include "parallel/parallel.h"

namespace velmarind::inference {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Half the largest finite f64: below it, l + u cannot overflow.
constexpr double HALF_MAX = 8.988465674311579e307;
// The smallest normal f64, the floor of a holdout half-width.
constexpr double MIN_HALF_WIDTH = 0x1p-1022;

// Halving each end before adding is used only when an end exceeds HALF_MAX. This way
// midpoint(DBL_MAX, DBL_MAX) returns DBL_MAX rather than infinity, while ordinary values keep the
// more accurate (l + u) / 2.
double midpoint(double l, double u) {
  if (std::abs(l) <= HALF_MAX && std::abs(u) <= HALF_MAX) return (l + u) * 0.5;
  return l * 0.5 + u * 0.5;
}

}  // namespace

// With 3 parallel trees, a = 2, ridge = 0.5 and scale = 1.5. With one tree, learning rate 0.1 and
// dropout 0, a = 0.1, ridge = 10 and scale = 11.
BoulevardConstants BoulevardConstants::of(const model::BoostedModel& model) {
  VELMARIND_CHECK(model.boulevard.has_value(), "Boulevard constants need a Boulevard record");
  BoulevardConstants c;
  c.a = model.num_parallel_tree > 1 ? static_cast<double>(model.num_parallel_tree - 1)
                                    : model.boulevard->learning_rate * (1.0 - model.boulevard->dropout);
  c.ridge = 1.0 / c.a;
  c.scale = (c.a + 1.0) / c.a;
  return c;
}

// intercept_from_labels_ is read through model_, which is declared, and so initialised, before it.
// The model must carry a Boulevard record.
BoulevardInference::BoulevardInference(std::shared_ptr<const model::BoostedModel> model, LeafKernel kernel,
                                       RidgeSolver solver, BoulevardConstants constants, double noise_variance,
                                       std::optional<data::DMatrix> holdout)
    : model_(std::move(model)),
      kernel_(std::move(kernel)),
      solver_(std::move(solver)),
      constants_(constants),
      noise_variance_(noise_variance),
      holdout_(std::move(holdout)),
      intercept_from_labels_(model_->boulevard->intercept_from_labels) {}

BoulevardInference BoulevardInference::fit(std::shared_ptr<const model::BoostedModel> model,
                                           const data::DMatrix& train, NoiseVariance noise,
                                           const KernelSolver& solver) {
  VELMARIND_CHECK(model != nullptr, "inference needs a model");
  const model::BoostedModel& m = *model;
  if (!m.boulevard) {
    throw VelmarindError::incompatible_model("model", "not a Boulevard fit: train it with `booster = boulevard`");
  }
  if (m.trees().empty()) {
    throw VelmarindError::incompatible_model("model",
                                             "has no trees (trained for 0 rounds), so its leaf kernel has no rows");
  }
  // The noise is resolved first, then the solver's row limit is checked, before predict_leaf or
  // the kernel walk over every tree.
  const double sigma2 = fit_noise(m, train, noise);
  check_solver_limits(solver, train.n_rows());
  const BoulevardConstants constants = BoulevardConstants::of(m);
  model::LeafIndices leaves = m.predict_leaf(train);
  // The leaf indices are moved into the kernel, so they are not kept twice.
  LeafKernel kernel = LeafKernel::build(m, std::move(leaves.values), train.n_rows(), m.boulevard->reg_lambda,
                                        m.boulevard->subsample);
  RidgeSolver ridge = RidgeSolver::build(kernel, constants.ridge, solver);
  std::optional<data::DMatrix> holdout;
  // noise is taken by value, so its holdout rows can be moved out and kept for calibrated
  // intervals.
  if (auto* h = std::get_if<NoiseVariance::Holdout>(&noise.source)) holdout.emplace(std::move(h->rows));
  return BoulevardInference(std::move(model), std::move(kernel), std::move(ridge), constants, sigma2,
                            std::move(holdout));
}

std::vector<double> BoulevardInference::weight_norms(const data::DMatrix& data) const {
  check_data(*model_, data, "data", false);
  const model::LeafIndices leaves = model_->predict_leaf(data);
  const std::size_t rows = data.n_rows();
  const std::size_t n = kernel_.n_rows();
  const std::size_t trees = kernel_.n_trees();
  // Leaf indices are row-major, one entry per (row, tree), which the subspan at (lo + j) * trees
  // relies on.
  VELMARIND_CHECK(leaves.values.size() == rows * trees, "query leaf indices must be rows x trees");
  const double ridge = constants_.ridge;
  const double scale = constants_.scale;
  const double nd = static_cast<double>(n);
  std::vector<double> out(rows);
  // Each chunk owns its block and writes only out[lo..hi), so the chunks share no mutable state.
  parallel::for_chunks(rows, QUERY_BLOCK_ROWS, [&](std::size_t, std::size_t lo, std::size_t hi) {
    const std::size_t b = hi - lo;
    // The block holds b kernel rows of length n, row-major. add_query_row adds into it, so it must
    // start at zero.
    std::vector<double> block = linalg::zeros(b, n, "the kernel rows of a block of query rows");
    for (std::size_t j = 0; j < b; ++j) {
      kernel_.add_query_row(std::span<const std::uint32_t>(leaves.values).subspan((lo + j) * trees, trees),
                            std::span<double>(block).subspan(j * n, n));
    }
    const WeightGram g = solver_.weight_gram(block, b, ridge);
    for (std::size_t j = 0; j < b; ++j) {
      const double t = g.sums[j];
      // c is chosen so the weights of v sum to 1, since scale t + n c = 1. With the intercept not
      // taken from labels, v = scale w alone.
      const double c = intercept_from_labels_ ? (1.0 - scale * t) / nd : 0.0;
      // This expands |scale w + c 1|^2 = n c^2 + scale^2 |w|^2 + 2 scale c sum(w), using the Gram
      // diagonal for |w|^2 and t for sum(w).
      const double norm = c * nd * c + scale * scale * g.gram[j * b + j] + scale * (c * t + c * t);
      out[lo + j] = norm > 0.0 ? norm : 0.0;  // NaN gives 0
    }
  });
  return out;
}

std::vector<conformal::Interval<double>> BoulevardInference::intervals(const data::DMatrix& data, double alpha,
                                                                       Kind kind) const {
  const double z = two_sided_z(alpha);
  const std::vector<double> s = weight_norms(data);
  const model::Predictions<float> yhat = model_->predict(data, model::Iterations::model_default());
  // Only rows present in both the norms and the predictions get an interval.
  const std::size_t rows = std::min(s.size(), yhat.values.size());
  const double sigma2 = noise_variance_;
  const double two_sigma2 = 2.0 * sigma2;
  std::vector<conformal::Interval<double>> out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    double h = 0.0;
    switch (kind) {
      case Kind::Confidence: h = z * std::sqrt(sigma2 * s[i]); break;
      case Kind::Prediction: h = z * std::sqrt((s[i] + 1.0) * sigma2); break;
      // With z = 1.96, sigma^2 = 4 and s = 0.25, the three half-widths are 1.96, 1.96 sqrt(5) ≈
      // 4.38 and 1.96 sqrt(2) ≈ 2.77.
      case Kind::Reproduction: h = z * std::sqrt(s[i] * two_sigma2); break;
    }
    const double y = static_cast<double>(yhat.values[i]);
    out[i] = {y - h, h + y};
  }
  return out;
}

std::vector<conformal::Interval<double>> BoulevardInference::confidence_intervals(const data::DMatrix& data,
                                                                                  double alpha) const {
  return intervals(data, alpha, Kind::Confidence);
}

std::vector<conformal::Interval<double>> BoulevardInference::prediction_intervals(const data::DMatrix& data,
                                                                                  double alpha) const {
  return intervals(data, alpha, Kind::Prediction);
}

std::vector<conformal::Interval<double>> BoulevardInference::reproduction_intervals(const data::DMatrix& data,
                                                                                    double alpha) const {
  return intervals(data, alpha, Kind::Reproduction);
}

std::vector<conformal::Interval<double>> BoulevardInference::calibrated_prediction_intervals(
    const data::DMatrix& data, double alpha) const {
  if (!holdout_) throw invalid_parameter("noise", "calibrated intervals need `NoiseVariance::Holdout` rows");
  // The holdout's own prediction intervals give the scale against which each residual is measured.
  const std::vector<conformal::Interval<double>> p = prediction_intervals(*holdout_, alpha);
  const std::vector<float>& y = *holdout_->labels();
  const std::size_t n = std::min(y.size(), p.size());
  std::vector<double> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double mid = midpoint(p[i].lower, p[i].upper);
    double half = (p[i].upper - p[i].lower) * 0.5;
    // A zero-width or NaN interval uses the smallest normal half-width, so the division below
    // stays defined.
    if (std::isnan(half) || half < MIN_HALF_WIDTH) half = MIN_HALF_WIDTH;
    // For interval [1, 5] and label 6, the midpoint is 3 and the half-width 2, so the score is
    // 1.5.
    scores[i] = std::abs(static_cast<double>(y[i]) - mid) / half;
  }
  const double q = conformal::conformal_quantile(scores, alpha);
  std::vector<conformal::Interval<double>> out = prediction_intervals(data, alpha);
  for (conformal::Interval<double>& iv : out) {
    // Each half-width is multiplied by q, so with q = 1.5 a half-width of 2 becomes 3, still
    // centred on the old midpoint.
    const double w = q * ((iv.upper - iv.lower) * 0.5);
    if (std::isfinite(w)) {
      const double mid = midpoint(iv.lower, iv.upper);
      iv = {mid - w, w + mid};
    } else {
      // A non-finite width, from an infinite q or interval, gives the whole real line.
      iv = {-INF, INF};
    }
  }
  return out;
}

}  // namespace velmarind::inference
