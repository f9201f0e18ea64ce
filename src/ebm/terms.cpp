// The grid-based operations of the EBM record (declared with `EbmInfo` in
// model/records.h) and the shape functions built on them.
#include <cmath>
#include <limits>
#include <string>

#include "ebm/grid/grid.h"
#include "ebm/shape.h"
#include "error/error.h"
#include "error/invariant.h"
#include "model/records.h"

namespace velmarind::model {

std::vector<const tree::RegTree*> EbmInfo::term_trees(std::span<const tree::RegTree> trees,
                                                      std::size_t term) const {
  // Tree t belongs to term `tree_terms[t]`. Only the first min(trees, tree_terms) trees are
  // paired, and their order is kept so index t here matches `leaf_starts[t]` of a grid built from
  // the same list.
  std::vector<const tree::RegTree*> out;
  const std::size_t n = std::min(trees.size(), tree_terms.size());
  for (std::size_t t = 0; t < n; ++t) {
    if (tree_terms[t] == term) out.push_back(&trees[t]);
  }
  return out;
}

ebm::TermGrid EbmInfo::grid(std::span<const tree::RegTree> trees, std::size_t term) const {
  VELMARIND_CHECK(term < terms.size(), "a grid of a term the record does not have");
  const std::vector<const tree::RegTree*> own = term_trees(trees, term);
  // The grid is built from exactly the trees `raw_values` will walk, so pass this grid there with
  // the same `trees` and `term`.
  return ebm::TermGrid::from_trees(own, terms[term]);
}

std::vector<double> EbmInfo::raw_values(std::span<const tree::RegTree> trees, std::size_t term,
                                        const ebm::TermGrid& grid) const {
  const std::vector<const tree::RegTree*> own = term_trees(trees, term);
  const std::size_t stride = grid.cells_second + 1;
  // The difference table has one extra row and column so that a rectangle ending at the last cell
  // still has corners to write.
  std::vector<double> diff((grid.cells_first + 1) * stride, 0.0);
  for (std::size_t t = 0; t < own.size(); ++t) {
    for (std::size_t l = grid.leaf_starts[t]; l < grid.leaf_starts[t + 1]; ++l) {
      const ebm::Leaf& leaf = grid.leaves[l];
      const double v = own[t]->nodes[leaf.node].leaf_value;
      // A zero leaf would add nothing to any corner.
      if (v == 0.0) continue;
      for (const ebm::CellRect& r : leaf.rects) {
        // The four corner updates put v on every cell of the rectangle after integration. For
        // example, [1, 3) × [0, 1) with stride 2 touches indices 2, 3, 6 and 7, and only
        // first-axis cells 1 and 2 end up with v.
        diff[r.first_begin * stride + r.second_begin] += v;
        diff[r.first_begin * stride + r.second_end] -= v;
        diff[r.first_end * stride + r.second_begin] -= v;
        diff[r.first_end * stride + r.second_end] += v;
      }
    }
  }
  std::vector<double> out;
  ebm::TermGrid::integrate_into(grid.cells_first, grid.cells_second, diff, out);
  return out;
}

std::vector<double> EbmInfo::term_means_on(std::span<const tree::RegTree> trees,
                                           const data::DMatrix& matrix) const {
  std::vector<double> means;
  means.reserve(terms.size());
  const std::size_t n = matrix.n_rows();
  for (std::size_t term = 0; term < terms.size(); ++term) {
    const ebm::TermGrid g = grid(trees, term);
    const std::vector<double> raw = raw_values(trees, term, g);
    // A matrix with no rows gives each term a NaN mean instead of dividing by zero.
    if (n == 0) {
      means.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    double sum = -0.0;
    // Each row reads its cell's summed leaf values, so the mean is taken over the matrix's own
    // rows.
    for (std::size_t r = 0; r < n; ++r) sum += raw[g.cell_of_row(matrix, r)];
    means.push_back(sum / static_cast<double>(n));
  }
  return means;
}

ebm::TermShape EbmInfo::shape(const BoostedModel& model, std::size_t term) const {
  VELMARIND_CHECK(term < terms.size() && term < term_means.size(), "a shape of a term the record does not have");
  const ebm::TermGrid g = grid(model.trees(), term);
  ebm::TermShape s;
  s.values = raw_values(model.trees(), term, g);
  const double mean = term_means[term];
  // Centring by the stored mean leaves intercept plus the shape values equal to the uncentred
  // margin (see `shape_functions`).
  for (double& v : s.values) v -= mean;
  s.features = terms[term];
  for (const ebm::Axis& a : g.axes) s.axes.push_back(a.kind);
  return s;
}

}  // namespace velmarind::model

namespace velmarind::ebm {

namespace {

const model::EbmInfo& ebm_of(const model::BoostedModel& model) {
  if (!model.ebm) {
    throw VelmarindError::incompatible_model("model", "not an EBM: train it with `booster = ebm`");
  }
  return *model.ebm;
}

}  // namespace

std::size_t TermShape::cell(std::span<const float> x) const {
  if (x.size() != axes.size())
    throw VelmarindError::dimension_mismatch("term feature values", axes.size(), x.size());
  std::size_t idx = 0;
  // Row-major with the first axis outermost, matching TermGrid's i × cells_second + k. For
  // example, axes of 4 and 3 cells with cells (2, 1) give 2·3 + 1 = 7.
  for (std::size_t i = 0; i < axes.size(); ++i) idx = axes[i].cell_of(x[i]) + idx * axes[i].cells();
  return idx;
}

TermShape term_shape(const model::BoostedModel& model, std::size_t term) {
  const model::EbmInfo& e = ebm_of(model);
  // Checked here so a bad index is an incompatible-model error rather than the invariant failure
  // inside `shape`.
  if (term >= e.terms.size()) {
    throw VelmarindError::incompatible_model(
        "term", "the model has " + std::to_string(e.terms.size()) + " terms, got " + std::to_string(term));
  }
  return e.shape(model, term);
}

std::pair<double, std::vector<TermShape>> shape_functions(const model::BoostedModel& model) {
  const model::EbmInfo& e = ebm_of(model);
  std::vector<TermShape> shapes;
  shapes.reserve(e.terms.size());
  for (std::size_t t = 0; t < e.terms.size(); ++t) shapes.push_back(e.shape(model, t));
  double intercept = -0.0;
  // Summed from -0.0 like the means; adding them back cancels each shape's centring.
  for (double m : e.term_means) intercept += m;
  // Only the first base score is used.
  intercept += static_cast<double>(model.base_score[0]);
  return {intercept, std::move(shapes)};
}

}  // namespace velmarind::ebm
