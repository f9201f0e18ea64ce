#include "ebm/grid/grid.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>

#include "data/float_order.h"
#include "error/allocation.h"
#include "error/invariant.h"

namespace velmarind::ebm {

std::size_t TermAxis::size() const noexcept {
  return std::visit(
      [](const auto& a) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Numeric>) {
          return a.edges.size();
        } else {
          return a.codes.size();
        }
      },
      value);
}

std::size_t TermAxis::cell_of(float x) const noexcept {
  if (std::isnan(x)) return missing_cell();
  if (const auto* n = std::get_if<Numeric>(&value)) {
    return static_cast<std::size_t>(std::upper_bound(n->edges.begin(), n->edges.end(), x) - n->edges.begin());
  }
  const auto& codes = std::get<Categorical>(value).codes;
  const std::uint32_t code = tree::category_of(x);
  const auto it = std::lower_bound(codes.begin(), codes.end(), code);
  return it != codes.end() && *it == code ? static_cast<std::size_t>(it - codes.begin()) : codes.size();
}

std::optional<float> TermAxis::representative(std::size_t cell) const noexcept {
  if (cell >= missing_cell()) return std::nullopt;
  if (const auto* n = std::get_if<Numeric>(&value)) {
    return cell == 0 ? -INFINITY : n->edges[cell - 1];
  }
  const auto& codes = std::get<Categorical>(value).codes;
  std::uint32_t code = 0;
  if (cell < codes.size()) {
    code = codes[cell];
  } else {
    // The smallest non-negative code not among the (distinct, ascending)
    // codes: the first position whose code is not its own index.
    std::size_t j = 0;
    while (j < codes.size() && codes[j] == j) ++j;
    code = static_cast<std::uint32_t>(j);
  }
  return static_cast<float>(code);  // rounds to nearest above 2^24, as stored categories do
}

namespace {

// The axis of feature `f` over the split nodes of `trees` that test it.
TermAxis axis_of(std::span<const tree::RegTree* const> trees, std::uint32_t f) {
  bool categorical = false;
  for (const tree::RegTree* t : trees) {
    for (const tree::Node& n : t->nodes) {
      if (!n.is_leaf() && n.split_feature == f && n.is_categorical) categorical = true;
    }
  }
  if (categorical) {
    std::vector<std::uint32_t> codes;
    for (const tree::RegTree* t : trees) {
      for (const tree::Node& n : t->nodes) {
        if (n.is_leaf() || n.split_feature != f || !n.is_categorical) continue;
        codes.insert(codes.end(), t->categories.begin() + n.cat_begin, t->categories.begin() + n.cat_end);
      }
    }
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return TermAxis{TermAxis::Categorical{std::move(codes)}};
  }
  std::vector<float> edges;
  for (const tree::RegTree* t : trees) {
    for (const tree::Node& n : t->nodes) {
      if (!n.is_leaf() && n.split_feature == f) edges.push_back(n.split_cond);
    }
  }
  std::sort(edges.begin(), edges.end(), data::total_less);
  // Removing values equal (==) to their predecessor after the total-order
  // sort merges -0.0 and +0.0 into the edge -0.0.
  edges.erase(std::unique(edges.begin(), edges.end(), [](float a, float b) { return a == b; }), edges.end());
  return TermAxis{TermAxis::Numeric{std::move(edges)}};
}

// The cells of one axis that reach a node. A numeric axis keeps a range of
// present cells and the missing cell's flag (a threshold cuts a range into
// two ranges); a categorical axis, and the single cell of a main term's
// second axis, keep the list of their cells, ascending. Masks are shared
// between the entries of the walk and replaced, never changed, so a split
// copies nothing of the other axis. The right masks pending along one path
// are disjoint, and a left mask that stays alive is bounded by its split's
// category list, so the walk holds no more than the tree, its categories
// and the term's cells (flags per pending subtree would hold depth x cells,
// quadratic in a hostile chain of splits).
struct Mask {
  bool listed = false;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t missing_cell = 0;
  bool missing = false;
  std::vector<std::size_t> cells;  // when listed
};
using MaskRef = std::shared_ptr<const Mask>;

MaskRef full_mask(const TermAxis* axis) {
  auto m = std::make_shared<Mask>();
  if (!axis || axis->is_categorical()) {
    m->listed = true;
    m->cells.resize(axis ? axis->cells() : 1);
    std::iota(m->cells.begin(), m->cells.end(), std::size_t{0});
  } else {
    m->end = axis->missing_cell();
    m->missing_cell = axis->missing_cell();
    m->missing = true;
  }
  return m;
}

// The maximal runs [b, e) of the mask's cells, ascending.
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const Mask& m) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  const auto add = [&runs](std::size_t c) {
    if (!runs.empty() && runs.back().second == c) {
      ++runs.back().second;
    } else {
      runs.emplace_back(c, c + 1);
    }
  };
  if (m.listed) {
    for (std::size_t c : m.cells) add(c);
    return runs;
  }
  if (m.begin < m.end) runs.emplace_back(m.begin, m.end);
  if (m.missing) add(m.missing_cell);
  return runs;
}

// The cells of `in` that split node `n` sends left and right: each cell's
// representative value routed by the tree's own rule.
std::pair<MaskRef, MaskRef> split_mask(const tree::RegTree& t, const tree::Node& n, const TermAxis& axis,
                                       const Mask& in) {
  auto left = std::make_shared<Mask>();
  auto right = std::make_shared<Mask>();
  if (!in.listed) {
    VELMARIND_CHECK(!n.is_categorical, "a categorical split on a numeric axis");
    // Cell 0 (-inf) and the cells c >= 1 whose edge c - 1 is below the
    // threshold go left: the first 1 + (edges below it) cells.
    const auto& edges = std::get<TermAxis::Numeric>(axis.value).edges;
    const std::size_t k =
        1 + static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), n.split_cond) - edges.begin());
    *left = in;
    *right = in;
    left->end = std::max(in.begin, std::min(in.end, k));
    right->begin = std::min(in.end, std::max(in.begin, k));
    (n.default_left ? right : left)->missing = false;
    return {left, right};
  }
  left->listed = right->listed = true;
  for (std::size_t c : in.cells) {
    (tree::RegTree::goes_left(t.categories, n, axis.representative(c)) ? left : right)->cells.push_back(c);
  }
  return {left, right};
}

struct Pending {
  std::size_t node = 0;
  MaskRef first;
  MaskRef second;
};

std::uint32_t leaf_index(std::size_t i) {
  VELMARIND_CHECK(i < NO_LEAF, "a term has more leaves than a grid can number");
  return static_cast<std::uint32_t>(i);
}

// Appends the leaves of `t` to `grid`, walking depth-first (left subtree
// first) with each node's cells along each axis.
void walk_tree(const tree::RegTree& t, TermGrid& grid) {
  const std::size_t base = grid.node_leaf.size();
  grid.node_leaf.resize(base + t.nodes.size(), NO_LEAF);
  std::vector<Pending> stack;
  stack.push_back(
      Pending{0, full_mask(&grid.axes[0].kind), full_mask(grid.axes.size() == 2 ? &grid.axes[1].kind : nullptr)});
  while (!stack.empty()) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    const tree::Node& n = t.nodes[entry.node];
    if (n.is_leaf()) {
      Leaf leaf;
      leaf.node = static_cast<std::uint32_t>(entry.node);
      const auto first_runs = runs_of(*entry.first);
      const auto second_runs = runs_of(*entry.second);
      for (const auto& [b1, e1] : first_runs) {
        for (const auto& [b2, e2] : second_runs) leaf.rects.push_back(CellRect{b1, e1, b2, e2});
      }
      grid.node_leaf[base + entry.node] = leaf_index(grid.leaves.size());
      grid.leaves.push_back(std::move(leaf));
      continue;
    }
    const bool on_first = grid.axes.size() == 1 || n.split_feature == grid.axes[0].feature;
    Pending left{static_cast<std::size_t>(n.left), entry.first, entry.second};
    if (on_first) {
      std::tie(left.first, entry.first) = split_mask(t, n, grid.axes[0].kind, *entry.first);
    } else {
      std::tie(left.second, entry.second) = split_mask(t, n, grid.axes[1].kind, *entry.second);
    }
    entry.node = static_cast<std::size_t>(n.right);
    stack.push_back(std::move(entry));
    stack.push_back(std::move(left));
  }
}

}  // namespace

TermGrid TermGrid::from_trees(std::span<const tree::RegTree* const> trees,
                              std::span<const std::uint32_t> features) {
  VELMARIND_CHECK(features.size() == 1 || features.size() == 2, "a term has one or two features");
  TermGrid grid;
  for (std::uint32_t f : features) grid.axes.push_back(Axis{axis_of(trees, f), f});
  grid.cells_first = grid.axes[0].kind.cells();
  grid.cells_second = grid.axes.size() == 2 ? grid.axes[1].kind.cells() : 1;
  std::size_t cells = 0;
  if (__builtin_mul_overflow(grid.cells_first, grid.cells_second, &cells)) {
    throw AllocationFailure("cannot allocate the grid of a term of " + std::to_string(grid.cells_first) + " x " +
                            std::to_string(grid.cells_second) + " cells");
  }
  for (const tree::RegTree* t : trees) {
    grid.leaf_starts.push_back(grid.leaves.size());
    grid.node_starts.push_back(grid.node_leaf.size());
    walk_tree(*t, grid);
  }
  grid.leaf_starts.push_back(grid.leaves.size());
  grid.node_starts.push_back(grid.node_leaf.size());
  return grid;
}

std::size_t TermGrid::cell_of_row(const data::DMatrix& matrix, std::size_t row) const {
  std::size_t cell = 0;
  for (const Axis& a : axes) {
    const std::optional<float> v = matrix.get(row, a.feature);
    cell = cell * a.kind.cells() + (v ? a.kind.cell_of(*v) : a.kind.missing_cell());
  }
  return cell;
}

std::pair<std::size_t, std::size_t> TermGrid::integrate_into(std::size_t rows, std::size_t cols,
                                                             std::span<const double> diff,
                                                             std::vector<double>& out) {
  out.assign(rows * cols, 0.0);
  for (std::size_t i = 0; i < rows; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < cols; ++k) {
      s += diff[i * (cols + 1) + k];
      out[i * cols + k] = s + (i > 0 ? out[(i - 1) * cols + k] : 0.0);
    }
  }
  return {rows, cols};
}

std::vector<double> TermGrid::prefix(std::size_t rows, std::size_t cols, std::span<const double> values) {
  const std::size_t stride = cols + 1;
  std::vector<double> p((rows + 1) * stride, 0.0);
  for (std::size_t i = 0; i < rows; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < cols; ++j) {
      s += values[i * cols + j];
      p[(i + 1) * stride + j + 1] = s + p[i * stride + j + 1];
    }
  }
  return p;
}

}  // namespace velmarind::ebm
