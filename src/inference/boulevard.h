// Variance estimates and intervals of a Boulevard model, which averages
// its trees and so is a kernel ridge regression over its training rows in
// the leaf kernel: the prediction at x is v(x) . y with the weight vector
// v(x) = scale w(x) + c(x) 1, w(x) = (K + ridge I)^-1 k(x), and its
// variance is sigma^2 |v(x)|^2.
//
// The object holds the model and the holdout rows by shared handles; it is
// immutable after `fit` and may serve queries from several threads.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "conformal/interval.h"
#include "data/dmatrix.h"
#include "inference/leaf_kernel.h"
#include "inference/noise.h"
#include "inference/solver.h"
#include "model/boosted_model.h"

namespace velmarind::inference {

// Query rows per block of `weight_norms`.
inline constexpr std::size_t QUERY_BLOCK_ROWS = 32;

// ridge = 1 / a and scale = (a + 1) / a for a = num_parallel_tree - 1 with
// parallel trees, else learning_rate x (1 - dropout).
struct BoulevardConstants {
  double a = 1.0;
  double ridge = 1.0;
  double scale = 2.0;

  static BoulevardConstants of(const model::BoostedModel& model);
};

class BoulevardInference {
 public:
  // The leaf kernel of `model` over `train` (the rows it was trained or
  // refitted on) and its solved ridge system, with sigma^2 from `noise`.
  // The solver's size limit is checked right after the noise, before any
  // pass over the trees.
  static BoulevardInference fit(std::shared_ptr<const model::BoostedModel> model, const data::DMatrix& train,
                                NoiseVariance noise, const KernelSolver& solver);

  double noise_variance() const noexcept { return noise_variance_; }
  double ridge() const noexcept { return constants_.ridge; }
  double scale() const noexcept { return constants_.scale; }
  const LeafKernel& kernel() const noexcept { return kernel_; }
  const RidgeSolver& solver() const noexcept { return solver_; }
  const model::BoostedModel& model() const noexcept { return *model_; }

  // max(|v(x)|^2, 0) per row of `data` (NaN read as 0), in units of sigma^2.
  std::vector<double> weight_norms(const data::DMatrix& data) const;

  // Intervals about the prediction at miscoverage `alpha` in (0, 1), with
  // half-widths z sqrt(sigma^2 s), z sqrt((s + 1) sigma^2) and
  // z sqrt(s 2 sigma^2) for the weight norm s.
  std::vector<conformal::Interval<double>> confidence_intervals(const data::DMatrix& data, double alpha) const;
  std::vector<conformal::Interval<double>> prediction_intervals(const data::DMatrix& data, double alpha) const;
  std::vector<conformal::Interval<double>> reproduction_intervals(const data::DMatrix& data, double alpha) const;
  // Prediction intervals rescaled about their midpoints by the conformal
  // quantile of the holdout rows' normalised residuals.
  std::vector<conformal::Interval<double>> calibrated_prediction_intervals(const data::DMatrix& data,
                                                                           double alpha) const;

 private:
  enum class Kind { Confidence, Prediction, Reproduction };

  BoulevardInference(std::shared_ptr<const model::BoostedModel> model, LeafKernel kernel, RidgeSolver solver,
                     BoulevardConstants constants, double noise_variance, std::optional<data::DMatrix> holdout);
  std::vector<conformal::Interval<double>> intervals(const data::DMatrix& data, double alpha, Kind kind) const;

  std::shared_ptr<const model::BoostedModel> model_;
  LeafKernel kernel_;
  RidgeSolver solver_;
  BoulevardConstants constants_;
  double noise_variance_;
  std::optional<data::DMatrix> holdout_;
  bool intercept_from_labels_;
};

}  // namespace velmarind::inference
