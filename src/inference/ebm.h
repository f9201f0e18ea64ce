// Variance estimates, intervals and shape-function bands of a Boulevard
// EBM. Each training stage (main terms, then pairs fitted on top of the
// main stage) converges to a kernel ridge regression over the training rows
// in its term kernel, so a prediction is a weight vector over the training
// labels: u(x) = solve_0(k~_0(x)) + F(solve_1(k~_1(x))), where k~_g(x) is
// the centred kernel row of stage g, solve_g applies (K~_g + ridge I)^-1
// and F(v) = v - scale (K~_0 + ridge I)^-1 K_0 v carries the pair stage's
// weights through the main stage it was fitted on. The prediction's
// variance is sigma^2 (1/n + scale^2 |u(x)|^2); a term's contribution has
// the variance sigma^2 scale^2 |u_p(x)|^2 of its own weight vector.
//
// The object holds the model by a shared handle; it is immutable after
// `fit` and may serve queries from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "conformal/interval.h"
#include "data/dmatrix.h"
#include "ebm/shape.h"
#include "inference/noise.h"
#include "inference/solver.h"
#include "inference/term_kernel.h"
#include "model/boosted_model.h"

namespace velmarind::inference {

// A term's shape function with per-cell standard errors and pointwise
// bounds, one value per grid cell in the order of the shape's values.
struct TermBands {
  ebm::TermShape shape;
  std::vector<double> standard_errors;
  std::vector<double> lower;
  std::vector<double> upper;
};

class EbmInference {
 public:
  // One training stage: its term kernel and the solved K + ridge I.
  struct Stage {
    TermKernel kernel;
    RidgeSolver solver;
  };

  // The term kernels of the Boulevard EBM `model` over `train` (the rows it
  // was trained or refitted on) and their solved ridge systems, with
  // sigma^2 from `noise`. Both solver limits are checked right after the
  // noise, before any pass over the terms; every stage draws its Nyström
  // candidates afresh from the same seed.
  static EbmInference fit(std::shared_ptr<const model::BoostedModel> model, const data::DMatrix& train,
                          const NoiseVariance& noise, const KernelSolver& solver);

  double noise_variance() const noexcept { return noise_variance_; }
  std::size_t train_rows() const noexcept { return train_rows_; }
  double ridge() const noexcept { return ridge_; }
  double scale() const noexcept { return scale_; }
  std::span<const Stage> stages() const noexcept { return stages_; }
  const model::BoostedModel& model() const noexcept { return *model_; }

  // q(x) = 1/n + scale^2 |u(x)|^2 per row of `data`: the prediction's
  // variance in units of sigma^2.
  std::vector<double> prediction_norms(const data::DMatrix& data) const;

  // Intervals about the prediction at miscoverage `alpha` in (0, 1), with
  // half-widths z sqrt(sigma^2 q) and z sqrt((q + 1) sigma^2).
  std::vector<conformal::Interval<double>> confidence_intervals(const data::DMatrix& data, double alpha) const;
  std::vector<conformal::Interval<double>> prediction_intervals(const data::DMatrix& data, double alpha) const;

  // The standard error of term `term`'s contribution at every row of `data`
  // (rows x 1).
  model::Predictions<double> term_standard_errors(std::size_t term, const data::DMatrix& data) const;
  // The term's shape with pointwise bands value -/+ z se at every grid cell.
  TermBands term_bands(std::size_t term, double alpha) const;
  // The standard error of the term's contribution at each of `cells`
  // (cells of the term's grid).
  std::vector<double> cell_standard_errors(std::size_t term, std::span<const std::size_t> cells) const;

  // Replaces each of the `count` vectors of n values in `vectors` by
  // F(v) = v - scale (K~_0 + ridge I)^-1 K_0 v, K_0 the first stage's kernel.
  void through_first_stage(std::span<double> vectors, std::size_t count) const;

 private:
  enum class Kind { Confidence, Prediction };

  EbmInference() = default;
  // The stage position and part index of `term`; refuses a term the model
  // does not have.
  std::pair<std::size_t, std::size_t> part_of(std::size_t term) const;
  std::vector<conformal::Interval<double>> intervals(const data::DMatrix& data, double alpha, Kind kind) const;

  std::vector<Stage> stages_;
  // Per term: (position of its stage in `stages_`, its part in that stage).
  std::vector<std::pair<std::size_t, std::size_t>> term_parts_;
  std::shared_ptr<const model::BoostedModel> model_;
  double ridge_ = 1.0;
  double scale_ = 2.0;
  std::size_t train_rows_ = 0;
  double noise_variance_ = 1.0;
};

}  // namespace velmarind::inference
