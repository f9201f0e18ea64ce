/*
 * Computes standard errors and intervals for a Boulevard EBM. Its terms are grouped into stages,
 * and each stage has its own term kernel over the training rows and its own ridge solver. fit
 * builds one TermPart per term, gathers a stage's parts into a TermKernel with its factored
 * solver, and records in term_parts_ which stage and position hold each term. Queries fill centred
 * kernel rows for blocks of cells or rows and solve them in their own stage. Results of every
 * later stage are passed through through_first_stage before squared lengths are taken, and the
 * noise variance and a two-sided z then give errors, intervals and term bands.
 */
#include "inference/ebm.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <string_view>

#include "error/error.h"
#include "error/invariant.h"
#include "inference/boulevard.h"
#include "inference/linalg.h"
#include "parallel/parallel.h"

namespace velmarind::inference {

namespace {

// Describes the query weight blocks for allocation failures raised by linalg::zeros.
constexpr std::string_view QUERY_WEIGHTS = "the weight vectors of a block of query rows";

// v - (sum of v from -0.0) / len, in place.
void centre(std::span<double> v) {
  // An empty span returns early rather than dividing by zero.
  if (v.empty()) return;
  double sum = -0.0;
  for (double x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  for (double& x : v) x -= mean;
}

// Sum of squares from -0.0, in order.
double squared_length(std::span<const double> v) {
  double s = -0.0;
  for (double x : v) s += x * x;
  return s;
}

// out += k~_p(cell): the part's kernel row of a cell less the part's row
// means, then centred. Uses the scratch's `row`.
void add_centred_row(const TermPart& part, std::size_t cell, TermScratch& scratch, std::span<double> out) {
  const std::size_t n = part.n_rows();
  // add_cell_vector adds into the row, so the row is reset to n zeros first.
  scratch.row.assign(n, 0.0);
  part.add_cell_vector(cell, scratch, scratch.row);
  const std::span<const double> means = part.row_means();
  // Subtracting the part's row means and then centring removes both the row and column means, the
  // double centring k~_p needs.
  for (std::size_t m = 0; m < n; ++m) scratch.row[m] -= means[m];
  centre(scratch.row);
  for (std::size_t m = 0; m < n && m < out.size(); ++m) out[m] += scratch.row[m];
}

}  // namespace

EbmInference EbmInference::fit(std::shared_ptr<const model::BoostedModel> model, const data::DMatrix& train,
                               const NoiseVariance& noise, const KernelSolver& solver) {
  VELMARIND_CHECK(model != nullptr, "inference needs a model");
  const model::BoostedModel& m = *model;
  // Both the EBM record and its Boulevard settings are required before anything is built.
  if (!m.ebm || !m.ebm->boulevard) {
    throw VelmarindError::incompatible_model(
        "model", "not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`");
  }
  const model::EbmInfo& info = *m.ebm;
  if (info.terms.empty()) {
    throw VelmarindError::incompatible_model("model", "has no terms, so its term kernel has no rows");
  }
  // The noise is resolved and the solver limit checked before any TermPart is built.
  const double sigma2 = fit_noise(m, train, noise);
  const std::size_t n = train.n_rows();
  check_solver_limits(solver, n);

  EbmInference out;
  const model::EbmBoulevard& settings = *info.boulevard;
  const double eta = settings.learning_rate;
  // A learning rate of 0.1 gives ridge 10 and scale 11.
  out.ridge_ = 1.0 / eta;
  out.scale_ = (eta + 1.0) / eta;
  out.train_rows_ = n;
  out.noise_variance_ = sigma2;
  // A reg_lambda of 1 and a subsample of 0.5 give a prior of 2 for every part.
  const double prior = settings.reg_lambda / settings.subsample;

  const std::vector<ebm::Stage> stages = info.stages();
  // Each term covered by a stage's range overwrites its {0, 0} placeholder in the loop below.
  out.term_parts_.assign(info.terms.size(), {0, 0});
  out.stages_.reserve(stages.size());
  for (const ebm::Stage& stage : stages) {
    const std::size_t g = out.stages_.size();
    std::vector<TermPart> parts;
    parts.reserve(stage.terms_end - stage.terms_begin);
    for (std::size_t term = stage.terms_begin; term < stage.terms_end; ++term) {
      parts.push_back(TermPart::build(info.term_trees(m.trees(), term), info.terms[term], train, prior));
      // If stage 1 covers terms 3 to 5, then term 4 is recorded as {1, 1}: stage index, then
      // position within the stage.
      out.term_parts_[term] = {g, term - stage.terms_begin};
    }
    TermKernel kernel = TermKernel::from_parts(std::move(parts), n);
    RidgeSolver ridge = RidgeSolver::build(kernel, out.ridge_, solver);
    out.stages_.push_back(Stage{std::move(kernel), std::move(ridge)});
  }
  // The model handle is moved in last, after every use of m, which refers to the same object.
  out.model_ = std::move(model);
  return out;
}

std::pair<std::size_t, std::size_t> EbmInference::part_of(std::size_t term) const {
  const std::size_t terms = model_->ebm->terms.size();
  // With 3 terms, term 3 gives "incompatible model for `term`: the model has 3 terms, got 3".
  if (term >= terms) {
    throw VelmarindError::incompatible_model(
        "term", "the model has " + std::to_string(terms) + " terms, got " + std::to_string(term));
  }
  return term_parts_[term];
}

// For each of the count vectors u, stored row-major with length n, this centres u, forms the
// centred first-stage kernel product, solves that product, and subtracts scale times the solution
// from u.
void EbmInference::through_first_stage(std::span<double> vectors, std::size_t count) const {
  const std::size_t n = train_rows_;
  VELMARIND_CHECK(!stages_.empty() && vectors.size() == linalg::matrix_size(count, n),
                  "vectors for the first stage must be count x n");
  const TermKernel& k0 = stages_[0].kernel;
  std::vector<double> block(vectors.size());
  // The chunk size is n entries, one vector's length. Taking the max with 1 keeps the size nonzero
  // when n is 0.
  parallel::for_chunks(vectors.size(), std::max<std::size_t>(n, 1),
                       [&](std::size_t, std::size_t lo, std::size_t hi) {
                         // The chunk is copied so centring does not change vectors before the
                         // final subtraction.
                         std::vector<double> c(vectors.begin() + static_cast<std::ptrdiff_t>(lo),
                                               vectors.begin() + static_cast<std::ptrdiff_t>(hi));
                         centre(c);
                         const std::span<double> r = std::span<double>(block).subspan(lo, hi - lo);
                         std::vector<double> cell_sums;
                         for (const TermPart& part : k0.parts()) {
                           cell_sums.assign(part.grid().cell_count(), 0.0);
                           const std::span<const std::uint32_t> cells = part.cells();
                           for (std::size_t m = 0; m < c.size() && m < cells.size(); ++m)
                             cell_sums[cells[m]] += c[m];
                           part.add_cell_sums_product(cell_sums, r);
                         }
                         centre(r);
                       });
  // The solve runs in place on all count vectors, after every chunk has written its part of block.
  stages_[0].solver.solve_vectors(block, count, ridge_);
  for (std::size_t i = 0; i < vectors.size(); ++i) vectors[i] -= scale_ * block[i];
}

std::vector<double> EbmInference::cell_standard_errors(std::size_t term, std::span<const std::size_t> cells) const {
  const auto [g, p] = part_of(term);
  const TermPart& part = stages_[g].kernel.parts()[p];
  const RidgeSolver& solver = stages_[g].solver;
  const std::size_t n = train_rows_;
  std::vector<double> out(cells.size());
  // A separate TermScratch and block per chunk lets the chunks run in parallel. g is copied in
  // through an init-capture.
  parallel::for_chunks(cells.size(), QUERY_BLOCK_ROWS, [&, g = g](std::size_t, std::size_t lo, std::size_t hi) {
    const std::size_t b = hi - lo;
    std::vector<double> block = linalg::zeros(b, n, QUERY_WEIGHTS);
    TermScratch scratch;
    for (std::size_t j = 0; j < b; ++j) {
      add_centred_row(part, cells[lo + j], scratch, std::span<double>(block).subspan(j * n, n));
    }
    solver.solve_vectors(block, b, ridge_);
    // A term outside the first stage has its weights passed through the first stage, as
    // prediction_norms does.
    if (g != 0) through_first_stage(block, b);
    for (std::size_t j = 0; j < b; ++j) {
      out[lo + j] = squared_length(std::span<const double>(block).subspan(j * n, n));
    }
  });
  // With scale 11, sigma^2 4 and a squared length of 0.01, the standard error is 11 x 2 x 0.1 =
  // 2.2.
  const double factor = scale_ * std::sqrt(noise_variance_);
  for (double& x : out) x = factor * std::sqrt(x > 0.0 ? x : 0.0);  // NaN gives 0
  return out;
}

std::vector<double> EbmInference::prediction_norms(const data::DMatrix& data) const {
  check_data(*model_, data, "data", false);
  VELMARIND_CHECK(!stages_.empty(), "a fitted EBM inference has a stage");
  // The cells of every query row in every part of every stage.
  std::vector<std::vector<std::vector<std::uint32_t>>> cells(stages_.size());
  for (std::size_t g = 0; g < stages_.size(); ++g) {
    for (const TermPart& part : stages_[g].kernel.parts()) cells[g].push_back(part.cells_of(data));
  }
  const std::size_t rows = data.n_rows();
  const std::size_t n = train_rows_;
  const double nd = static_cast<double>(n);
  const double scale2 = scale_ * scale_;
  std::vector<double> out(rows);
  parallel::for_chunks(rows, QUERY_BLOCK_ROWS, [&](std::size_t, std::size_t lo, std::size_t hi) {
    const std::size_t b = hi - lo;
    TermScratch scratch;
    std::vector<std::vector<double>> blocks(stages_.size());
    for (std::size_t g = 0; g < stages_.size(); ++g) {
      std::vector<double>& block = blocks[g];
      block = linalg::zeros(b, n, QUERY_WEIGHTS);
      const std::span<const TermPart> parts = stages_[g].kernel.parts();
      for (std::size_t j = 0; j < b; ++j) {
        const std::span<double> row = std::span<double>(block).subspan(j * n, n);
        // A row's vector in stage g is the sum of the centred rows of all of that stage's parts.
        for (std::size_t p = 0; p < parts.size(); ++p) add_centred_row(parts[p], cells[g][p][lo + j], scratch, row);
      }
      stages_[g].solver.solve_vectors(block, b, ridge_);
    }
    for (std::size_t g = 1; g < stages_.size(); ++g) {
      through_first_stage(blocks[g], b);
      // Later stages, after passing through the first, are accumulated into the first stage's
      // block, which then holds the full weight vector.
      for (std::size_t i = 0; i < blocks[0].size(); ++i) blocks[0][i] = blocks[g][i] + blocks[0][i];
    }
    for (std::size_t j = 0; j < b; ++j) {
      const double l = squared_length(std::span<const double>(blocks[0]).subspan(j * n, n));
      // With n = 100, scale 11 and l = 0.001, the norm is 0.01 + 0.121 = 0.131. The 1/n term comes
      // from the intercept.
      out[lo + j] = 1.0 / nd + l * scale2;
    }
  });
  return out;
}

std::vector<conformal::Interval<double>> EbmInference::intervals(const data::DMatrix& data, double alpha,
                                                                 Kind kind) const {
  const double z = two_sided_z(alpha);
  const std::vector<double> q = prediction_norms(data);
  const model::Predictions<float> yhat = model_->predict(data, model::Iterations::model_default());
  const std::size_t rows = std::min(q.size(), yhat.values.size());
  const double sigma2 = noise_variance_;
  std::vector<conformal::Interval<double>> out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const double s = q[i] > 0.0 ? q[i] : 0.0;  // NaN gives 0
    // Only two kinds exist here. Any kind other than Confidence gets the prediction half-width z
    // sqrt((s + 1) sigma^2).
    const double h = kind == Kind::Confidence ? z * std::sqrt(sigma2 * s) : z * std::sqrt((s + 1.0) * sigma2);
    const double y = static_cast<double>(yhat.values[i]);
    out[i] = {y - h, h + y};
  }
  return out;
}

std::vector<conformal::Interval<double>> EbmInference::confidence_intervals(const data::DMatrix& data,
                                                                            double alpha) const {
  return intervals(data, alpha, Kind::Confidence);
}

std::vector<conformal::Interval<double>> EbmInference::prediction_intervals(const data::DMatrix& data,
                                                                            double alpha) const {
  return intervals(data, alpha, Kind::Prediction);
}

model::Predictions<double> EbmInference::term_standard_errors(std::size_t term, const data::DMatrix& data) const {
  check_data(*model_, data, "data", false);
  const auto [g, p] = part_of(term);
  const std::vector<std::uint32_t> cells32 = stages_[g].kernel.parts()[p].cells_of(data);
  // Cells are widened to size_t to match cell_standard_errors.
  const std::vector<std::size_t> cells(cells32.begin(), cells32.end());
  model::Predictions<double> out;
  out.values = cell_standard_errors(term, cells);
  // The result is one column with one standard error per data row.
  out.rows = data.n_rows();
  out.width = 1;
  return out;
}

TermBands EbmInference::term_bands(std::size_t term, double alpha) const {
  const double z = two_sided_z(alpha);
  // This is called only for its range check, so a bad term fails before term_shape is computed.
  part_of(term);
  TermBands bands;
  bands.shape = ebm::term_shape(*model_, term);
  std::vector<std::size_t> cells(bands.shape.values.size());
  // Cells 0 to count-1 are taken in the order of the shape's values, giving one standard error per
  // shape value.
  std::iota(cells.begin(), cells.end(), std::size_t{0});
  bands.standard_errors = cell_standard_errors(term, cells);
  bands.lower.resize(cells.size());
  bands.upper.resize(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const double v = bands.shape.values[i];
    const double se = bands.standard_errors[i];
    bands.lower[i] = v - z * se;
    // For v = 0.5, z = 1.96 and se = 0.1, the band is [0.304, 0.696].
    bands.upper[i] = v + z * se;
  }
  return bands;
}

}  // namespace velmarind::inference
