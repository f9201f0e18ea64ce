/*
 * Fits a linear model to each leaf of a grown tree. fit_linear_leaves groups training rows by
 * leaf, either from supplied leaf rows or by routing each row through the tree. path_features then
 * gives each leaf its regressors, and fit_leaf_members fits every node in parallel. For each leaf,
 * accumulate builds the hessian-weighted normal equations in one ordered pass, fit_leaf adds the
 * ridge term and the negated gradient sums, and solve eliminates with complete pivoting. The fits
 * are packed into LinearLeaves: one intercept per node, plus offsets that delimit each node's
 * (feature, coeff) terms.
 */
#include "tree/linear_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "error/invariant.h"
#include "parallel/parallel.h"

namespace velmarind::tree::linear_fit {

namespace {

// 2^-52: a pivot at most this times the first pivot times the dimension
// counts as zero.
constexpr double PIVOT_EPSILON = 2.220446049250313e-16;

// The normal equations of one leaf: the packed upper triangle of the n x n
// matrix (row-major over columns j >= i) and the right-hand sum, intercept
// last, with the number of rows that took part.
struct NormalEquations {
  // This is the feature count plus one; the extra regressor is the intercept, stored last.
  std::size_t n = 0;
  // Holds n(n+1)/2 cells. For n = 3 the six cells run (0,0),(0,1),(0,2),(1,1),(1,2),(2,2).
  std::vector<double> triangle;
  std::vector<double> vector;
  std::size_t used = 0;
};

NormalEquations accumulate(std::span<const std::uint32_t> features, std::span<const std::uint32_t> rows,
                           const data::DMatrix& matrix, std::span<const data::GradPair> gradients) {
  NormalEquations eq;
  const std::size_t k = features.size();
  eq.n = k + 1;
  eq.triangle.assign(eq.n * (eq.n + 1) / 2, 0.0);
  eq.vector.assign(eq.n, 0.0);
  // Only the first k slots are overwritten per row, so the last slot stays 1.0 and acts as the
  // intercept regressor.
  std::vector<float> z(eq.n, 1.0f);
  const CellReader cells(matrix);
  // Rows of a leaf are scattered over the matrix: the cells of the row
  // PREFETCH_ROWS ahead are requested before they are read.
  constexpr std::size_t PREFETCH_ROWS = 8;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    const std::uint32_t row = rows[at];
    // Prefetches the gradient and the first and last regressor cells of the row eight positions
    // ahead.
    if (at + PREFETCH_ROWS < rows.size()) {
      const std::uint32_t ahead = rows[at + PREFETCH_ROWS];
      if (ahead < gradients.size()) __builtin_prefetch(gradients.data() + ahead);
      if (k > 0) {
        cells.prefetch(ahead, features[0]);
        cells.prefetch(ahead, features[k - 1]);
      }
    }
    if (row >= matrix.n_rows()) continue;
    bool complete = true;
    // Reading stops at the first missing regressor. The values a skipped row left in z do no harm,
    // because a row only counts after all k slots have been rewritten.
    for (std::size_t i = 0; i < k && complete; ++i) complete = cells.read(row, features[i], z[i]);
    if (!complete) continue;
    VELMARIND_CHECK(row < gradients.size(), "a leaf row lies inside the tree's gradients");
    const double g = gradients[row].grad;
    const double h = gradients[row].hess;
    std::size_t cell = 0;
    // The cell counter walks the packed order of the triangle. Each row adds g·z_i to the vector
    // and h·z_i·z_j to cell (i,j) for every j ≥ i.
    for (std::size_t i = 0; i < eq.n; ++i) {
      const double zi = z[i];
      eq.vector[i] += g * zi;
      const double hz = h * zi;
      for (std::size_t j = i; j < eq.n; ++j) eq.triangle[cell++] += hz * static_cast<double>(z[j]);
    }
    ++eq.used;
  }
  return eq;
}

// Solves m x = f by Gaussian elimination with complete pivoting (the first
// entry of largest magnitude in row-major order wins); none when a pivot is
// at most p0 x 2^-52 x n.
std::optional<std::vector<double>> solve(std::vector<double> m, std::vector<double> f, std::size_t n) {
  // Records column swaps. perm[y] is the original unknown now in column y, so w[perm[y]] = x[y]
  // restores the caller's order.
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  auto at = [&](std::size_t r, std::size_t c) -> double& { return m[r * n + c]; };
  double limit = 0.0;
  for (std::size_t step = 0; step < n; ++step) {
    std::size_t pr = step;
    std::size_t pc = step;
    double best = std::fabs(at(step, step));
    for (std::size_t r = step; r < n; ++r) {
      for (std::size_t c = step; c < n; ++c) {
        const double a = std::fabs(at(r, c));
        if (a > best) {
          best = a;
          pr = r;
          pc = c;
        }
      }
    }
    // The threshold is fixed once, from the first pivot. A first pivot of 4.0 with n = 3 gives 4 ×
    // 2^-52 × 3, about 2.7e-15. An all-zero matrix gives limit 0, so it fails at once.
    if (step == 0) limit = best * PIVOT_EPSILON * static_cast<double>(n);
    if (best <= limit) return std::nullopt;
    if (pr != step) {
      for (std::size_t c = 0; c < n; ++c) std::swap(at(pr, c), at(step, c));
      std::swap(f[pr], f[step]);
    }
    // A column swap reorders unknowns, so perm must follow it; a row swap only reorders equations,
    // so only f moves with it.
    if (pc != step) {
      for (std::size_t r = 0; r < n; ++r) std::swap(at(r, pc), at(r, step));
      std::swap(perm[pc], perm[step]);
    }
    // Clears the entries below the pivot. Rows whose multiplier is exactly zero are left
    // untouched.
    for (std::size_t l = step + 1; l < n; ++l) {
      const double h = at(l, step) / at(step, step);
      if (h == 0.0) continue;
      for (std::size_t j = step; j < n; ++j) at(l, j) -= h * at(step, j);
      f[l] -= h * f[step];
    }
  }
  std::vector<double> x(n, 0.0);
  std::vector<double> w(n, 0.0);
  // Back-substitution runs from the last row upward; the y-- > 0 form counts n-1 down to 0 with an
  // unsigned index.
  for (std::size_t y = n; y-- > 0;) {
    double acc = f[y];
    for (std::size_t j = y + 1; j < n; ++j) acc -= at(y, j) * x[j];
    x[y] = acc / at(y, y);
    w[perm[y]] = x[y];
  }
  return w;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> path_features(std::span<const Node> nodes,
                                                      std::span<const std::uint8_t> feature_types) {
  std::vector<std::vector<std::uint32_t>> out(nodes.size());
  if (nodes.empty()) return out;
  // Each stack entry carries the sorted regressor list of the path that leads to that node.
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> stack;
  stack.emplace_back(0, std::vector<std::uint32_t>{});
  // Every node is pushed at most once in a valid tree; the bound stops a
  // walk of a cyclic one.
  std::size_t visits = 0;
  while (!stack.empty()) {
    auto [node, list] = std::move(stack.back());
    stack.pop_back();
    VELMARIND_CHECK(node < nodes.size() && ++visits <= nodes.size(), "a tree walk stays inside the tree");
    const Node& n = nodes[node];
    if (n.is_leaf()) {
      out[node] = std::move(list);
      continue;
    }
    const std::uint32_t f = n.split_feature;
    // A column counts as categorical when bit 0 of its type byte is set. Columns past the end of
    // feature_types count as numeric.
    const bool categorical_column = f < feature_types.size() && (feature_types[f] & 1u) != 0;
    if (!n.is_categorical && !categorical_column) {
      // Sorted insertion keeps the list ascending and free of duplicates. For example, {2,7} with
      // a split on 5 becomes {2,5,7}, and a later split on 7 leaves it unchanged.
      const auto at = std::lower_bound(list.begin(), list.end(), f);
      if (at == list.end() || *at != f) list.insert(at, f);
    }
    VELMARIND_CHECK(n.left >= 0 && n.right >= 0, "a split node has two children");
    stack.emplace_back(static_cast<std::size_t>(n.left), list);
    // The left child gets a copy and the right child takes the original, since the list is not
    // needed again.
    stack.emplace_back(static_cast<std::size_t>(n.right), std::move(list));
  }
  return out;
}

std::optional<LeafFit> fit_leaf(std::span<const std::uint32_t> features, std::span<const std::uint32_t> rows,
                                const data::DMatrix& matrix, std::span<const data::GradPair> gradients,
                                double lambda) {
  const std::size_t k = features.size();
  const NormalEquations eq = accumulate(features, rows, matrix, gradients);
  // The fit needs at least as many complete rows as unknowns. For example, 2 features need 3 rows.
  if (eq.used < k + 1) return std::nullopt;
  const std::size_t n = eq.n;
  std::vector<double> m(n * n, 0.0);
  std::size_t cell = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      m[i * n + j] = eq.triangle[cell];
      m[j * n + i] = eq.triangle[cell];
      ++cell;
    }
  }
  // The ridge term goes only on the coefficient diagonal; row k, the intercept, is not
  // regularised.
  for (std::size_t i = 0; i < k; ++i) m[i * n + i] += lambda;
  std::vector<double> f(n);
  // With M = Σh·z·zᵀ + λ, setting the gradient of Σg·(w·z) + ½Σh·(w·z)² + ½λ|w|² to zero gives M·w
  // = -Σg·z, the Newton step.
  for (std::size_t i = 0; i < n; ++i) f[i] = -eq.vector[i];
  const std::optional<std::vector<double>> w = solve(std::move(m), std::move(f), n);
  if (!w) return std::nullopt;
  for (double v : *w) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  LeafFit fit;
  fit.intercept = (*w)[k];
  for (std::size_t i = 0; i < k; ++i) {
    // Terms follow the order of features, which is ascending when it comes from path_features.
    // Coefficients of magnitude at most MIN_COEFF are dropped.
    if (std::fabs((*w)[i]) > MIN_COEFF) fit.terms.emplace_back(features[i], (*w)[i]);
  }
  return fit;
}

LeafFit fit_leaf_members(const RegTree& tree, std::size_t node, std::span<const std::uint32_t> features,
                         std::span<const std::uint32_t> rows, const data::DMatrix& matrix,
                         std::span<const data::GradPair> gradients, double lambda) {
  VELMARIND_CHECK(node < tree.nodes.size(), "a fitted node lies inside its tree");
  const Node& n = tree.nodes[node];
  // A split node gets intercept 0 and no terms, which keeps its offsets range empty.
  if (!n.is_leaf()) return LeafFit{};
  if (std::optional<LeafFit> fit = fit_leaf(features, rows, matrix, gradients, lambda)) return std::move(*fit);
  return LeafFit{static_cast<double>(n.leaf_value), {}};
}

void fit_linear_leaves(RegTree& tree, const std::vector<builder::LeafRows>* leaf_rows,
                       std::span<const std::uint32_t> rows, const data::DMatrix& matrix,
                       std::span<const data::GradPair> gradients, double lambda) {
  const std::size_t n_nodes = tree.num_nodes();
  // An empty or single-node tree gets no linear leaves at all.
  if (n_nodes <= 1) return;
  std::vector<std::vector<std::uint32_t>> node_rows(n_nodes);
  if (leaf_rows) {
    for (const builder::LeafRows& leaf : *leaf_rows) {
      VELMARIND_CHECK(leaf.node_id < n_nodes, "a leaf of the leaf rows lies inside the tree");
      // Copies the rows of each leaf. If a node_id repeats, the later entry replaces the earlier
      // one.
      node_rows[leaf.node_id] = leaf.rows;
    }
  } else {
    const RegTree& t = tree;
    const std::vector<std::size_t> leaf_of = parallel::map_index(
        rows.size(), [] { return 0; },
        [&](std::size_t i, int&) {
          VELMARIND_CHECK(rows[i] < matrix.n_rows(), "a tree row lies inside the training matrix");
          return t.leaf_of_row(matrix, rows[i]);
        },
        ROUTE_TASK_ROWS);
    VELMARIND_CHECK(leaf_of.size() == rows.size(), "every routed row has its leaf");
    // Rows are appended serially by index, so each leaf keeps the order of rows. accumulate sums
    // in that order.
    for (std::size_t i = 0; i < rows.size(); ++i) node_rows[leaf_of[i]].push_back(rows[i]);
  }
  const std::vector<std::vector<std::uint32_t>> features = path_features(tree.nodes, matrix.feature_types());
  const RegTree& t = tree;
  // Each node's fit reads only its own inputs, so the result does not depend on how work is split
  // across threads.
  const std::vector<LeafFit> fits = parallel::map_index(
      n_nodes, [] { return 0; },
      [&](std::size_t node, int&) {
        return fit_leaf_members(t, node, features[node], node_rows[node], matrix, gradients, lambda);
      });
  VELMARIND_CHECK(fits.size() == n_nodes, "every node has its fit");
  LinearLeaves lin;
  lin.offsets.reserve(n_nodes + 1);
  lin.intercepts.reserve(n_nodes);
  // The offsets hold a running term count. Nodes with 0, 2 and 1 terms give offsets {0,0,2,3}.
  lin.offsets.push_back(0);
  for (const LeafFit& fit : fits) {
    lin.intercepts.push_back(fit.intercept);
    for (const auto& [feature, coeff] : fit.terms) {
      lin.features.push_back(feature);
      lin.coeffs.push_back(coeff);
    }
    VELMARIND_CHECK(lin.features.size() <= std::numeric_limits<std::uint32_t>::max(),
                    "a tree's linear terms fit u32 offsets");
    lin.offsets.push_back(static_cast<std::uint32_t>(lin.features.size()));
  }
  tree.linear = std::move(lin);
}

}  // namespace velmarind::tree::linear_fit
