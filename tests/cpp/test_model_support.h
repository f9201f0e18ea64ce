// Fixtures shared by the model tests: random forests with missing values,
// categorical splits, deep and symmetric trees; matrices in every storage
// form; and the naive per-row tree walk that every fast path is checked
// against bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "error/error.h"
#include "model/boosted_model.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "test_parallel_support.h"
#include "tree/regtree.h"

namespace velmarind::model::testing {

constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();

inline const std::size_t POOL_SIZES[] = {1, 2, 3, 8};

template <class F>
auto in_pool(std::size_t threads, F&& fn) {
  parallel::ThreadPool pool(threads);
  return parallel::testing::within_deadline([&] { return pool.install(fn); });
}

// The message of the VelmarindError that `fn` throws ("" when none).
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const VelmarindError& e) {
    return e.what();
  }
  return "";
}

struct TreeShape {
  std::size_t n_features = 6;
  std::uint32_t max_depth = 5;
  double categorical = 0.0;             // chance of a categorical split
  double stop = 0.2;                    // chance that a node below the root stays a leaf
  std::size_t leaf_vector = 0;          // >= 2: vector leaves of that length
  std::uint32_t max_category = 0;       // > 0: sets of 1 to 4 categories below this instead
  std::size_t categorical_columns = 0;  // > 0: these first columns split by categories only, the rest by thresholds
};

// A random tree: numeric thresholds drawn from a small grid (so that rows
// hit them exactly), categorical splits over categories 0..7, covers that
// add up from the leaves.
inline tree::RegTree random_tree(rng::Rng& r, const TreeShape& shape) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 0.0f, shape.leaf_vector);
  std::vector<std::pair<std::size_t, std::uint32_t>> frontier{{0, 0}};
  while (!frontier.empty()) {
    const auto [node, depth] = frontier.back();
    frontier.pop_back();
    if (depth >= shape.max_depth || (depth > 0 && r.next_f64() < shape.stop)) continue;
    tree::NodeSplit split;
    split.feature = static_cast<std::uint32_t>(r.below(shape.n_features));
    split.default_left = r.below(2) == 0;
    const bool categorical = shape.categorical_columns > 0 ? split.feature < shape.categorical_columns
                                                           : r.next_f64() < shape.categorical;
    if (categorical) {
      std::vector<std::uint32_t> left;
      if (shape.max_category > 0) {
        const std::size_t n = 1 + r.below(4);
        for (std::size_t i = 0; i < n; ++i) left.push_back(static_cast<std::uint32_t>(r.below(shape.max_category)));
      }
      for (std::uint32_t c = 0; c < 8 && shape.max_category == 0; ++c) {
        if (r.below(2) == 0) left.push_back(c);
      }
      if (left.empty()) left.push_back(static_cast<std::uint32_t>(r.below(8)));
      split.rule.rule = tree::SplitRule::Categories{left};
    } else {
      split.rule.rule = tree::SplitRule::Threshold{static_cast<float>(static_cast<int>(r.below(9)) - 4) * 0.5f};
    }
    const float lv = r.next_f32() * 2.0f - 1.0f;
    const float rv = r.next_f32() * 2.0f - 1.0f;
    const auto [a, b] = t.expand(node, split, lv, 0.0f, rv, 0.0f);
    t.nodes[node].split_gain = r.next_f32() * 4.0f;
    frontier.emplace_back(a, depth + 1);
    frontier.emplace_back(b, depth + 1);
  }
  // Leaf covers and vectors, then covers summed bottom-up (children come
  // after their parent).
  for (std::size_t i = t.nodes.size(); i-- > 0;) {
    tree::Node& n = t.nodes[i];
    if (n.left == -1) {
      n.sum_hess = 0.5f + static_cast<float>(r.below(20));
      for (std::size_t k = 0; k < shape.leaf_vector; ++k) {
        t.leaf_vectors[i * shape.leaf_vector + k] = r.next_f32() * 2.0f - 1.0f;
      }
    } else {
      n.sum_hess =
          t.nodes[static_cast<std::size_t>(n.left)].sum_hess + t.nodes[static_cast<std::size_t>(n.right)].sum_hess;
    }
  }
  return t;
}

// An oblivious tree: every level splits one feature at one threshold;
// some subtrees stop early.
inline tree::RegTree symmetric_tree(rng::Rng& r, std::size_t n_features, std::uint32_t levels, double stop) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  std::vector<std::size_t> frontier{0};
  for (std::uint32_t level = 0; level < levels; ++level) {
    const auto feature = static_cast<std::uint32_t>(r.below(n_features));
    const float threshold = static_cast<float>(static_cast<int>(r.below(7)) - 3) * 0.5f;
    std::vector<std::size_t> next;
    for (std::size_t node : frontier) {
      if (level > 0 && r.next_f64() < stop) continue;
      const auto [a, b] =
          t.expand(node, tree::NodeSplit{feature, true, tree::SplitRule{tree::SplitRule::Threshold{threshold}}},
                   r.next_f32(), 1.0f, -r.next_f32(), 1.0f);
      t.nodes[node].sum_hess = 2.0f;
      next.push_back(a);
      next.push_back(b);
    }
    frontier.swap(next);
  }
  return t;
}

// A chain of `depth` splits on features i % n_features at thresholds i,
// each split's left child the next split, so that a row of -1s walks all
// of it to the leaf `deepest`.
struct Chain {
  tree::RegTree tree;
  std::size_t deepest = 0;
};

inline Chain chain_tree(std::size_t depth, std::uint32_t n_features) {
  Chain c{tree::RegTree::with_root(0.0f, 1.0f), 0};
  for (std::size_t i = 0; i < depth; ++i) {
    const auto [l, r] = c.tree.expand(c.deepest,
                                      tree::NodeSplit{static_cast<std::uint32_t>(i % n_features), true,
                                                      tree::SplitRule{tree::SplitRule::Threshold{float(i)}}},
                                      0.0f, 1.0f, 1.0f, 1.0f);
    c.tree.nodes[c.deepest].sum_hess = 2.0f;
    c.deepest = l;
  }
  return c;
}

struct ModelShape {
  TreeShape tree;
  std::size_t n_outputs = 1;
  std::size_t num_parallel_tree = 1;
  std::size_t rounds = 4;
  bool weighted = true;  // per-tree weights other than 1
};

inline BoostedModel random_model(std::uint64_t seed, const ModelShape& shape) {
  rng::Rng r(seed);
  BoostedModel m;
  m.n_features = shape.tree.n_features;
  m.n_outputs = shape.n_outputs;
  m.num_parallel_tree = shape.num_parallel_tree;
  m.base_score.assign(shape.n_outputs, 0.0f);
  for (float& b : m.base_score) b = r.next_f32() - 0.5f;
  if (shape.n_outputs > 1) {
    m.num_class = shape.n_outputs;
    objective::ObjectiveParts parts;
    parts.num_class = shape.n_outputs;
    m.set_objective(ModelObjective::built_in(*objective::Objective::from_parts("multi:softprob", parts)), 0.0);
  }
  const std::size_t per =
      shape.tree.leaf_vector >= 2 ? shape.num_parallel_tree : shape.n_outputs * shape.num_parallel_tree;
  for (std::size_t i = 0; i < shape.rounds * per; ++i) {
    const float w = shape.weighted ? 0.25f + r.next_f32() : 1.0f;
    m.push_tree_weighted(random_tree(r, shape.tree), w);
  }
  return m;
}

// Dense row-major values in [-2.5, 2.5] on a half grid (hitting thresholds
// exactly), with missing cells, -0.0 and categorical-looking values.
inline std::vector<float> random_values(std::uint64_t seed, std::size_t rows, std::size_t cols,
                                        double missing = 0.2) {
  rng::Rng r(seed);
  std::vector<float> v(rows * cols);
  for (float& x : v) {
    const double u = r.next_f64();
    if (u < missing) {
      x = QNAN;
    } else if (u < missing + 0.05) {
      x = -0.0f;
    } else if (u < missing + 0.15) {
      x = static_cast<float>(r.below(9)) + 0.9f;  // category-like, truncates
    } else {
      x = static_cast<float>(static_cast<int>(r.below(11)) - 5) * 0.5f;
    }
  }
  return v;
}

enum class Storage { Dense, DenseSentinel, Csr, CsrWide };

inline const char* storage_name(Storage s) {
  switch (s) {
    case Storage::Dense: return "dense";
    case Storage::DenseSentinel: return "dense-sentinel";
    case Storage::Csr: return "csr";
    case Storage::CsrWide: return "csr-wide";
  }
  return "";
}

constexpr float SENTINEL = -999.0f;

// `values` (rows x cols, NaN missing) as a CSR matrix of `n_cols` columns,
// column c stored as column c + shift.
inline data::DMatrix csr_matrix(const std::vector<float>& values, std::size_t rows, std::size_t cols,
                                std::size_t n_cols, std::uint32_t shift = 0) {
  std::vector<std::size_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> cells;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const float x = values[r * cols + c];
      if (std::isnan(x)) continue;
      indices.push_back(static_cast<std::uint32_t>(c) + shift);
      cells.push_back(x);
    }
    indptr.push_back(indices.size());
  }
  return data::DMatrix::from_csr(indptr, indices, cells, n_cols);
}

// `values` (NaN missing) stored in form `s`; the wide CSR form pads the
// columns to 4097 with empty ones, so `cols` becomes 4097.
inline data::DMatrix make_matrix(const std::vector<float>& values, std::size_t rows, std::size_t cols, Storage s) {
  switch (s) {
    case Storage::Dense: return data::DMatrix::from_dense_vec(values, rows, cols);
    case Storage::DenseSentinel: {
      std::vector<float> v = values;
      for (float& x : v) {
        if (std::isnan(x)) x = SENTINEL;
      }
      return data::DMatrix::from_dense_with_missing(v, rows, cols, SENTINEL);
    }
    case Storage::Csr:
    case Storage::CsrWide: return csr_matrix(values, rows, cols, s == Storage::CsrWide ? 4097 : cols);
  }
  return data::DMatrix::from_dense_vec(values, rows, cols);
}

// The naive walk: the tree-local id of the leaf a matrix row reaches.
inline std::size_t naive_leaf(const tree::RegTree& t, const data::DMatrix& m, std::size_t row) {
  std::size_t id = 0;
  while (t.nodes[id].left != -1) {
    const tree::Node& n = t.nodes[id];
    std::optional<float> v = m.get(row, n.split_feature);
    if (v && std::isnan(*v)) v.reset();
    id = static_cast<std::size_t>(tree::RegTree::goes_left(t.categories, n, v) ? n.left : n.right);
  }
  return id;
}

// The naive margins of trees [t0, t1): initial margins, then weight x leaf
// value of each tree in order, the product rounded before it is added.
inline std::vector<float> naive_margins(const BoostedModel& m, const data::DMatrix& x, std::size_t t0,
                                        std::size_t t1) {
  std::vector<float> out = initial_margins(m.base_score, Rows::of(x));
  const std::size_t k = m.n_outputs;
  for (std::size_t r = 0; r < x.n_rows(); ++r) {
    for (std::size_t t = t0; t < t1; ++t) {
      const tree::RegTree& tr = m.trees()[t];
      const std::size_t leaf = naive_leaf(tr, x, r);
      const float w = m.tree_weight(t);
      if (tr.size_leaf_vector >= 2) {
        for (std::size_t c = 0; c < k; ++c) {
          const float p = w * tr.leaf_vectors[leaf * tr.size_leaf_vector + c];
          out[r * k + c] = out[r * k + c] + p;
        }
      } else {
        const float p = w * tr.nodes[leaf].leaf_value;
        const std::size_t c = m.output_of_tree(t);
        out[r * k + c] = out[r * k + c] + p;
      }
    }
  }
  return out;
}

// Split columns are moved by this much in `widened`, so that columns from
// 2 on lie beyond the compact encoding's limit of 2^27.
constexpr std::uint32_t WIDE_SHIFT = (1u << 27) - 2;

// `m` with every split column c moved to c + WIDE_SHIFT, and as many more
// features: a model the compact forest cannot hold.
inline BoostedModel widened(const BoostedModel& m) {
  BoostedModel w = m;
  for (tree::RegTree& t : w.trees_mut()) {
    for (tree::Node& n : t.nodes) {
      if (!n.is_leaf()) n.split_feature += WIDE_SHIFT;
    }
  }
  w.n_features = m.n_features + WIDE_SHIFT;
  return w;
}

// The CSR matrix of `values` (rows x cols, NaN missing) with column c at
// c + WIDE_SHIFT, for a `widened` model.
inline data::DMatrix widened_matrix(const std::vector<float>& values, std::size_t rows, std::size_t cols) {
  return csr_matrix(values, rows, cols, cols + WIDE_SHIFT, WIDE_SHIFT);
}

// One stump on column 2^27, the first the compact forest cannot encode.
inline BoostedModel stump_beyond_the_compact_columns() {
  BoostedModel m;
  m.n_features = (1u << 27) + 1;
  tree::RegTree stump = tree::RegTree::with_root(0.0f, 2.0f);
  stump.expand(0, tree::NodeSplit{1u << 27, true, tree::SplitRule{tree::SplitRule::Threshold{0.5f}}}, 1.0f, 1.0f,
               2.0f, 1.0f);
  m.push_tree_weighted(std::move(stump), 1.0f);
  return m;
}

inline ::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "lengths " << a.size() << " and " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
      return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velmarind::model::testing
